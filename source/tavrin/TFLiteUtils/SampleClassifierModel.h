#pragma once
// Scores of labels for segments of a sample: one model invocation per segment, each named output
// of the model's "serving_default" signature scoring the labels of its own list.

#include "SampleSegments.h"
#include "TFLiteModel.h"

#include <map>
#include <string>
#include <unordered_map>
#include <vector>

namespace QVR
{
    class cSampleClassifierModel
    {
    public:
        typedef std::map<std::string, float> tScores;

        // YAMNet mode: 16 kHz, an input of 15600 samples and the labels "yamnet_label_list.txt".
        // Otherwise 44.1 kHz, an input of {1, 16384, 1}, and for every output of the signature its
        // "classifier-<name>.txt" (std::runtime_error "missing label list classifier-<name>.txt").
        cSampleClassifierModel(tModelBytes iModelBytes, bool iYamnet);

        // Output name -> one label -> score map per segment, in segment order.
        std::map<std::string, std::vector<tScores>> classify(const cAudioSample& iAudio,
                                                             std::vector<tSampleSegment> iSegments);

        int32_t fSampleRate;
        std::string fSignatureName;
        cTFLiteModel fModel;
        std::unordered_map<std::string, std::vector<std::string>> fLabels;
    };
}
