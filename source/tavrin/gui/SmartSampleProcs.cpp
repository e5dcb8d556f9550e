// The smart sample procedures: trained models over a sample of a resource domain. Each holds the
// window's model-cache lock for its whole run, so at most one runs at a time per window.

#include "LuaGGUIWindow.h"
#include "MediaProcSupport.h"
#include "ProcArgs.h"
#include "ProcGroups.h"
#include "ProgressHandler.h"
#include "WindowModelCaches.h"
#include "WindowProcBinding.h"
#include "platform/common/Exceptions.h"
#include "tavrin/TavrinAudioUtils/AudioResources.h"

#include <stdexcept>

using namespace QVR::GUI::Media;
using QVR::GUI::procArg;

namespace
{
    typedef Lua::LuaValueList tArgs;

    // The job table's "modelPrefix" when it is a string; the progress values go under it.
    std::string progressPrefix(const Lua::LuaValueMap& iOptions)
    {
        // A missing key and a value of another type, such as a number, both end in the default
        // prefix; the type is tested first so that asString is called on strings only.
        auto found = iOptions.find(Lua::LuaValue("modelPrefix"));
        if (found != iOptions.end() && found->second.type() == Lua::eLuaType_string)
            return found->second.asString();
        return "SmartDenoise";
    }

    // The suffix becomes part of a file name: nothing that could name another folder.
    void checkSuffix(const std::string& iSuffix)
    {
        // The search for ".." matches at any position, so "v1..2" is refused while "v1.2" passes.
        // An empty suffix passes too.
        if (iSuffix.find('/') != std::string::npos || iSuffix.find('\\') != std::string::npos ||
            iSuffix.find("..") != std::string::npos)
            THROW(std::invalid_argument("smartDenoise: the suffix must not hold '/', '\\' or '..': " + iSuffix));
    }

    // Stem and extension of the path's file name; the saved files are WAV data, so any other
    // extension becomes ".wav".
    std::pair<std::string, std::string> outputNameParts(const std::string& iPath)
    {
        // Both separators count, whatever the platform: "kits/Loop.AIF" gives the name "Loop.AIF",
        // the stem "Loop" and the extension ".wav".
        const size_t slash = iPath.find_last_of("/\\");
        const std::string name = slash == std::string::npos ? iPath : iPath.substr(slash + 1);
        // The last dot splits the name, so "a.b.wav" has the stem "a.b"; without a dot the whole
        // name is the stem and ".wav" is added.
        const size_t dot = name.find_last_of('.');
        const std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
        std::string extension = dot == std::string::npos ? "" : name.substr(dot);
        // The lower-case copy serves the comparison only: "Kick.WAV" keeps ".WAV".
        std::string lower = extension;
        // tolower is undefined for negative values other than EOF, and a plain char above 0x7F can
        // be negative, hence the cast.
        for (char& c : lower)
            c = char(std::tolower(static_cast<unsigned char>(c)));
        if (lower != ".wav" && lower != ".wave")
            extension = ".wav";
        return {stem, extension};
    }

    void saveWav(const std::string& iDomain, const std::string& iName, const QVR::cAudioSample& iSample)
    {
        // The whole file is built in memory first; an empty result counts as a failure and throws
        // before the resource is written.
        const std::vector<uint8_t> bytes = iSample.toWavFileData(0, -1, 24);
        if (bytes.empty())
            THROW(std::runtime_error("smartDenoise: no WAV file can be written for " + iName));
        QVR::GUI::requireServices()->saveRawResource(iDomain.c_str(), iName.c_str(), false, bytes.data(),
                                                     bytes.size(), false);
    }

    void procSmartDenoise(cLuaGGUIWindow& ioWindow, const tArgs& iArguments, tArgs& oResults)
    {
        // The arguments are read and the suffix is checked before the lock is taken, so a bad call
        // fails without waiting for a running one.
        const Lua::LuaValueMap& options = procArg(iArguments, 0).asTable();
        const std::string& sampleDomain = textArg(iArguments, 1);
        const std::string& samplePath = textArg(iArguments, 2);
        const std::string& modelDomain = textArg(iArguments, 3);
        const std::string& maskPath = textArg(iArguments, 4);
        const std::string& framePath = textArg(iArguments, 5);
        const int32_t frameSize = intArg("smartDenoise", iArguments, 6);
        const int32_t hop = intArg("smartDenoise", iArguments, 7);
        const std::string& suffix = textArg(iArguments, 8);
        const std::string& outputDomain = textArg(iArguments, 9);
        checkSuffix(suffix);

        cWindowModelCaches& caches = ioWindow.getModelCaches();
        // Guards the model map and the model taken from it, so `found` stays usable until the
        // function returns.
        std::lock_guard<std::mutex> hold(caches.fModelCacheMutex);
        Model::cProgressHandler progress(ioWindow.getStore(), progressPrefix(options), ioWindow.getObserverHandle(),
                                         &ioWindow.getCheckStop());
        // The frame size and hop are not in the key because they go to denoise on each call: one
        // loaded model serves different sizes.
        auto key = std::make_tuple(modelDomain, framePath, maskPath);
        auto found = caches.fDenoiseModels.find(key);
        if (found == caches.fDenoiseModels.end())
        {
            // Both files are read before the map changes, so a failed read leaves no entry and the
            // next call tries again.
            QVR::tModelBytes mask = QVR::GUI::readModelFile(modelDomain, maskPath);
            QVR::tModelBytes frame = QVR::GUI::readModelFile(modelDomain, framePath);
            found = caches.fDenoiseModels
                        .emplace(std::move(key), std::make_unique<QVR::cDenoiseModel>(std::move(mask), std::move(frame)))
                        .first;
        }
        const QVR::cAudioSample sample = QVR::getAudioSampleFromTavrinResource(sampleDomain, samplePath, false, 0, -1,
                                                                              -1, -1);
        const QVR::cAudioSample denoised = found->second->denoise(sample, frameSize, hop, progress);
        const QVR::cAudioSample noise = sample - denoised;

        const auto [stem, extension] = outputNameParts(samplePath);
        // For "takes/Vox.wav" and the suffix "_a" the names are "Vox_denoised_a.wav" and
        // "Vox_diff_a.wav"; the source folder is dropped.
        const std::string denoisedName = stem + "_denoised" + suffix + extension;
        const std::string noiseName = stem + "_diff" + suffix + extension;
        // The results are pushed after both saves; if the second save throws, the first file is
        // already stored.
        saveWav(outputDomain, denoisedName, denoised);
        saveWav(outputDomain, noiseName, noise);
        oResults.push_back(Lua::LuaValue(outputDomain));
        oResults.push_back(Lua::LuaValue(denoisedName));
        oResults.push_back(Lua::LuaValue(noiseName));
    }
}

namespace QVR::GUI::ProcGroups
{
    void addSmartSampleProcs(cLuaGGUIWindow& iWindow, cProcHandlerSet& ioHandlers)
    {
        ioHandlers.add("smartDenoise", bindWindowProc(iWindow, procSmartDenoise));
    }
}
