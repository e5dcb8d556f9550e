/*
 * Reads model files through the services object and hands out beat models from a map, building a
 * model from its two files when the key is new.
 */
#include "WindowModelCaches.h"

#include "WindowProcBinding.h"

namespace QVR::GUI
{
    tModelBytes readModelFile(const std::string& iDomain, const std::string& iPath)
    {
        auto bytes = std::make_shared<std::vector<uint8_t>>();
        requireServices()->getRawResource(iDomain.c_str(), iPath.c_str(), true, *bytes);
        return bytes;
    }
}

QVR::cBeatVAEModel& cWindowModelCaches::getBeatVAEModel(const std::string& iTag, const std::string& iDomain,
                                                         const std::string& iEncoderPath,
                                                         const std::string& iDecoderPath)
{
    const std::shared_ptr<iTavrinGlobals> globals = QVR::GUI::requireServices();
    // The decoder path precedes the encoder path, the reverse of the parameter order. Both are
    // strings, so a swap would compile unnoticed.
    tBeatModelKey key{iTag, globals->getFullPath(iDomain.c_str(), iDecoderPath.c_str(), true),
                      globals->getFullPath(iDomain.c_str(), iEncoderPath.c_str(), true)};
    auto found = fBeatModels.find(key);
    if (found != fBeatModels.end())
        return *found->second;
    QVR::tModelBytes encoder = QVR::GUI::readModelFile(iDomain, iEncoderPath);
    QVR::tModelBytes decoder = QVR::GUI::readModelFile(iDomain, iDecoderPath);
    auto model = std::make_unique<QVR::cBeatVAEModel>(std::move(encoder), std::move(decoder));
    // The map owns the model and does not move it when other entries are added, so the reference
    // stays valid while this entry exists.
    return *fBeatModels.emplace(std::move(key), std::move(model)).first->second;
}
