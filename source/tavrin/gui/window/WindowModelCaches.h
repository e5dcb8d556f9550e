#pragma once
// The trained models the window's procedures load on first use and keep until the window closes.
// A model's tensors are shared state, and these procedures may run as jobs on several pool threads
// at once: the beat-variation procedures hold fBeatModelMutex, the smart sample procedures
// fModelCacheMutex, for their whole run (cache lookups and every use of a cached model).

#include "tavrin/TFLiteUtils/AudioEncoderModel.h"
#include "tavrin/TFLiteUtils/BeatVAEModel.h"
#include "tavrin/TFLiteUtils/DenoiseModel.h"
#include "tavrin/TFLiteUtils/SampleClassifierModel.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>

class cWindowModelCaches
{
public:
    // Key: instance tag, full path of the decoder file, full path of the encoder file.
    typedef std::tuple<std::string, std::string, std::string> tBeatModelKey;

    // The cached beat model of the tag and files, read and built on first use (the encoder file
    // first); a failed build caches nothing. The caller holds fBeatModelMutex.
    QVR::cBeatVAEModel& getBeatVAEModel(const std::string& iTag, const std::string& iDomain,
                                        const std::string& iEncoderPath, const std::string& iDecoderPath);

    std::mutex fBeatModelMutex;
    std::map<tBeatModelKey, std::unique_ptr<QVR::cBeatVAEModel>> fBeatModels;

    // Keys hold the model domain too, so a same-named model of another domain is not taken for it.
    // Denoise: (domain, second model path, first model path).
    std::mutex fModelCacheMutex;
    std::map<std::tuple<std::string, std::string, std::string>, std::unique_ptr<QVR::cDenoiseModel>> fDenoiseModels;
    // Classifier and encoder: (domain, model path).
    std::map<std::pair<std::string, std::string>, std::unique_ptr<QVR::cSampleClassifierModel>> fClassifierModels;
    std::map<std::pair<std::string, std::string>, std::unique_ptr<QVR::cAudioEncoderModel>> fEncoderModels;
};

namespace QVR::GUI
{
    // The bytes of a model file of a domain (flat), for the model caches.
    tModelBytes readModelFile(const std::string& iDomain, const std::string& iPath);
}
