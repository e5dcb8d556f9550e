#pragma once
// One integer per segment of a sample (a cluster number): all segments in one batch through the
// model, at the rate and length its metadata names.

#include "SampleSegments.h"
#include "TFLiteModel.h"

#include <vector>

namespace QVR
{
    class cAudioEncoderModel
    {
    public:
        // Rate from metadata "encoder"/"sample_rate", length = rate x "input_data_duration" (0 and 0
        // without metadata); a rate or length beyond what audio can hold is refused.
        explicit cAudioEncoderModel(tModelBytes iModelBytes);

        std::vector<int32_t> encode(const cAudioSample& iAudio, std::vector<tSampleSegment> iSegments);

        int32_t fInputLength;
        int32_t fSampleRate;
        cTFLiteModel fModel;
    };
}
