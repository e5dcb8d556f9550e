#pragma once
// The variational beat model: an encoder from a pattern of 16 steps by 4 lanes to a latent
// vector, and a decoder from a latent vector, moved by sliders within ranges, back to a pattern.

#include "TFLiteModel.h"

#include <vector>

namespace QVR
{
    class cBeatVAEModel
    {
    public:
        static constexpr int32_t kSteps = 16;
        static constexpr int32_t kLanes = 4;

        // The latent size comes from the encoder's "latent_dim" (0 without metadata).
        cBeatVAEModel(tModelBytes iEncoderBytes, tModelBytes iDecoderBytes);

        // iLatent holds latentSize() values. At most latentSize() sliders, each with a {low, high}
        // range: std::invalid_argument otherwise. 4 lanes of 16 values.
        std::vector<std::vector<float>> decode(const float* iLatent, const std::vector<float>& iSliders,
                                               const std::vector<std::vector<float>>& iRanges);
        // At most 4 lanes of at most 16 values (std::invalid_argument otherwise); cells not given
        // keep what the encoder's input held before.
        std::vector<std::vector<float>> variation(const std::vector<std::vector<float>>& iLanes,
                                                  const std::vector<float>& iSliders,
                                                  const std::vector<std::vector<float>>& iRanges, bool iLatentOnly);

        int32_t latentSize() const { return fLatentShape[0]; }
        const juce::var& metadata() const { return fEncoder.fMetadata; }

        cTFLiteModel fEncoder;
        cTFLiteModel fDecoder;
        std::vector<int32_t> fPatternShape;
        std::vector<int32_t> fLatentShape;
    };
}
