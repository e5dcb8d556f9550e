/*
 * Encodes a beat pattern to latent values, shifts those values with sliders and decodes them to a
 * new pattern. variation runs the encoder and passes its result to decode, which can also be
 * called alone with a latent vector. Both tensors store a pattern step by step, while callers see
 * it lane by lane, so each direction transposes. The input tensors are members' state that lasts
 * between calls.
 */
#include "BeatVAEModel.h"

#include "platform/common/Exceptions.h"

#include <algorithm>

namespace QVR
{
    cBeatVAEModel::cBeatVAEModel(tModelBytes iEncoderBytes, tModelBytes iDecoderBytes)
        : fEncoder(std::move(iEncoderBytes)),
          fDecoder(std::move(iDecoderBytes)),
          fPatternShape{kSteps, kLanes},
          fLatentShape{24}
    {
        fEncoder.fMetadata = readModelMetadata(fEncoder);
        fEncoder.resizeInput(0, {1, kSteps, kLanes});
        fEncoder.allocate();
        // The encoder has to be read first, because its latent_dim sizes the decoder's input. The
        // initial 24 in fLatentShape is always replaced here or the constructor throws.
        const int latent = int(fEncoder.fMetadata["latent_dim"]);
        if (latent < 0 || int64_t(latent) > Inference::kMaxTensorElements)
            THROW(std::runtime_error("the beat model's latent_dim is out of range"));
        fLatentShape[0] = latent;
        fDecoder.resizeInput(0, {1, latent});
        fDecoder.allocate();
    }

    std::vector<std::vector<float>> cBeatVAEModel::decode(const float* iLatent, const std::vector<float>& iSliders,
                                                          const std::vector<std::vector<float>>& iRanges)
    {
        const size_t latent = size_t(latentSize());
        if (iSliders.size() > latent)
            THROW(std::invalid_argument("more sliders than latent values"));
        if (iRanges.size() < iSliders.size())
            THROW(std::invalid_argument("a slider without its range"));
        // All arguments are checked before the decoder's input is written, so a refused call
        // leaves it unchanged.
        for (size_t i = 0; i < iSliders.size(); ++i)
            if (iRanges[i].size() < 2)
                THROW(std::invalid_argument("a range needs a low and a high value"));
        float* input = fDecoder.floatInput(0, latent);
        std::copy_n(iLatent, latent, input);
        for (size_t i = 0; i < iSliders.size(); ++i)
        {
            // A slider at 0.5 keeps the value, 0 moves it to lo and 1 to hi, linearly on each
            // side. With x = 1, lo = -1 and hi = 3, s = 0.25 gives 1 + (-2) * 0.5 = 0 and s = 0.75
            // gives 1 + 2 * 2 * 0.25 = 2. Latent values without a slider pass through as given.
            const float s = iSliders[i];
            const float x = input[i];
            const float lo = iRanges[i][0];
            const float hi = iRanges[i][1];
            if (s < 0.5f)
                input[i] = x + (lo - x) * (1.0f - 2.0f * s);
            else if (s > 0.5f)
                input[i] = x + (hi - x) * 2.0f * (s - 0.5f);
        }
        fDecoder.invoke();
        const float* output = fDecoder.floatOutput(0, size_t(kSteps * kLanes));
        std::vector<std::vector<float>> lanes(kLanes, std::vector<float>(kSteps));
        // The four lanes of one step lie next to each other: lane 1 of step 2 is output[9].
        for (int32_t l = 0; l < kLanes; ++l)
            for (int32_t t = 0; t < kSteps; ++t)
                lanes[size_t(l)][size_t(t)] = output[t * kLanes + l];
        return lanes;
    }

    std::vector<std::vector<float>> cBeatVAEModel::variation(const std::vector<std::vector<float>>& iLanes,
                                                             const std::vector<float>& iSliders,
                                                             const std::vector<std::vector<float>>& iRanges,
                                                             bool iLatentOnly)
    {
        if (iLanes.size() > size_t(kLanes))
            THROW(std::invalid_argument("a beat pattern holds at most 4 lanes"));
        for (const std::vector<float>& lane : iLanes)
            if (lane.size() > size_t(kSteps))
                THROW(std::invalid_argument("a beat pattern lane holds at most 16 steps"));
        float* input = fEncoder.floatInput(0, size_t(kSteps * kLanes));
        for (size_t l = 0; l < iLanes.size(); ++l)
            for (size_t t = 0; t < iLanes[l].size(); ++t)
                input[t * kLanes + l] = iLanes[l][t];
        fEncoder.invoke();
        const size_t latent = size_t(latentSize());
        const float* output = fEncoder.floatOutput(0, latent);
        std::vector<float> values(output, output + latent);
        // Returns a single row of latentSize() values instead of four lanes; sliders and ranges
        // are then neither checked nor used.
        if (iLatentOnly)
            return {values};
        return decode(values.data(), iSliders, iRanges);
    }
}
