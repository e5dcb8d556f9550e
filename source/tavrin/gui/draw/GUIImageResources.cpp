#include "GUIImageResources.h"

#include "platform/common/Exceptions.h"
#include "platform/common/LogUtils.h"
#include "tavrin/globals/TavrinGlobalsInterface.h"
#include "tavrin/globals/UserResource.h"

#include <mutex>
#include <stdexcept>
#include <unordered_map>

namespace
{
    // Found paths by lookup key; an empty path is a remembered failure.
    std::mutex gImagePathLock;
    std::unordered_map<std::string, std::string>& imagePaths()
    {
        static std::unordered_map<std::string, std::string> sPaths;
        return sPaths;
    }

    bool startsWith(const std::string& iText, const char* iPrefix, size_t& oRestAt)
    {
        const std::string prefix = iPrefix;
        if (iText.compare(0, prefix.size(), prefix) != 0)
            return false;
        oRestAt = prefix.size();
        return true;
    }
}

bool getImageResourcePath(iTavrinGlobals& iServices, const std::string& iDomain, const std::string& iPath,
                          bool iFlat, std::string& oPath, bool iRetina)
{
    std::string key = iFlat ? "F" : "";
    if (iRetina)
        key += "R";
    key += iDomain + ":" + iPath;
    {
        std::lock_guard<std::mutex> hold(gImagePathLock);
        const auto known = imagePaths().find(key);
        if (known != imagePaths().end())
        {
            oPath = known->second;
            return !oPath.empty();
        }
    }
    LOG_DEBUG("getImageResourcePath: %s", key.c_str());
    const size_t length = iPath.size();
    const std::string base = length > 4 && iPath[length - 4] == '.' ? iPath.substr(0, length - 4) : iPath;
    static const char* const kNormal[] = {".png", ".jpg", ".tga"};
    static const char* const kRetina[] = {"_2x.png", "_2x.jpg", "_2x.tga"};
    std::string found;
    for (const char* suffix : iRetina ? kRetina : kNormal)
    {
        const std::string candidate = base + suffix;
        if (iServices.resourceExists(iDomain.c_str(), candidate.c_str(), iFlat))
        {
            found = candidate;
            break;
        }
    }
    {
        std::lock_guard<std::mutex> hold(gImagePathLock);
        imagePaths()[key] = found;
    }
    oPath = found;
    return !found.empty();
}

void forgetImageResourcePathsForTesting()
{
    std::lock_guard<std::mutex> hold(gImagePathLock);
    imagePaths().clear();
}

void parseBitmapCommandSpec(iTavrinGlobals& iServices, const std::string& iSpec, std::string& oName,
                            std::string& oProcessedKey, bool iRetinaResize, bool* oResized, bool iHalveFirst)
{
    oProcessedKey.clear();
    if (oResized)
        *oResized = false;
    size_t start = 0;
    size_t bar = iSpec.find('|');
    oName = iSpec.substr(0, bar);
    if (iHalveFirst)
        oProcessedKey = iServices.makeProcessedUserResourceKey(eBitmapProcessor_halve, std::string(), oProcessedKey);
    while (bar != std::string::npos)
    {
        start = bar + 1;
        bar = iSpec.find('|', start);
        const std::string piece = iSpec.substr(start, bar == std::string::npos ? std::string::npos : bar - start);
        size_t restAt = 0;
        int processor = -1;
        if (startsWith(piece, "resize ", restAt))
        {
            processor = iRetinaResize ? eBitmapProcessor_resize2x : eBitmapProcessor_resize;
            if (oResized)
                *oResized = true;
        }
        else if (startsWith(piece, "color ", restAt))
            processor = eBitmapProcessor_colour;
        else if (startsWith(piece, "colorMul ", restAt))
            processor = eBitmapProcessor_tint;
        else if (startsWith(piece, "halfRes ", restAt))
            processor = eBitmapProcessor_halve;
        if (processor < 0)
        {
            logPrintf(eLogLevel_Error, "parseBitmapCommandSpec() unknown command:  %s", iSpec.c_str());
            continue;
        }
        oProcessedKey = iServices.makeProcessedUserResourceKey(processor, piece.substr(restAt), oProcessedKey);
    }
}

int32_t getPotentialRetinaResource(int32_t iId, bool iRetina)
{
    if (iId == -1)
        return -1;
    if ((iId & 1) != 0)
        THROW(std::runtime_error("getPotentialRetinaResource() unexpected id"));
    return iId + (iRetina ? 1 : 0);
}
