#pragma once
// The single layers the model runtime benchmark times in our interpreter and in XNNPACK with the
// same weights: a 3x3 convolution, a 3x3 depthwise convolution and a dense layer, in float32 and
// in int8 (convolution weights per channel, dense weights per tensor as the converter writes them,
// biases in int32, the input's steps as a RELU6 layer gives them).

#include <cstdint>
#include <string>
#include <vector>

namespace QVRBench
{
    enum class eLayerKind
    {
        eConv,       // [1, side, side, depth] -> 3x3 SAME x channels
        eDepthwise,  // [1, side, side, depth] -> 3x3 SAME, one output channel per input channel
        eDense,      // [1, depth] -> channels
    };

    struct tBenchLayer
    {
        std::string fName;
        eLayerKind fKind;
        bool fInt8;
        int32_t fSide, fDepth, fChannels;
        // The filter as the model file holds it: conv [channels, 3, 3, depth], depthwise [1, 3, 3, depth],
        // dense [channels, depth].
        std::vector<float> fFloatWeights, fFloatBias;
        std::vector<int8_t> fWeights;
        std::vector<int32_t> fBias;
        std::vector<float> fWeightScales;  // one per output channel, or one for the whole filter
        float fInputScale = 0.0f, fOutputScale = 0.0f;
        int32_t fInputZero = 0, fOutputZero = 0;

        int64_t inputElements() const { return fKind == eLayerKind::eDense ? fDepth : int64_t(fSide) * fSide * fDepth; }
        int64_t outputElements() const
        {
            return fKind == eLayerKind::eDense ? fChannels : int64_t(fSide) * fSide * fChannels;
        }
        std::vector<int32_t> inputDims() const
        {
            return fKind == eLayerKind::eDense ? std::vector<int32_t>{1, fDepth} : std::vector<int32_t>{1, fSide, fSide, fDepth};
        }
        std::vector<int32_t> filterDims() const
        {
            switch (fKind)
            {
            case eLayerKind::eConv: return {fChannels, 3, 3, fDepth};
            case eLayerKind::eDepthwise: return {1, 3, 3, fDepth};
            default: return {fChannels, fDepth};
            }
        }
    };

    // conv 64x64x16 -> 32, depthwise 32x32x32, dense 1024 -> 512, each float32 then int8.
    const std::vector<tBenchLayer>& benchLayers();

    // The same input values for both runtimes (float in [-1, 1] or any int8 value).
    std::vector<float> benchLayerFloatInput(const tBenchLayer& iLayer);
    std::vector<int8_t> benchLayerInt8Input(const tBenchLayer& iLayer);
}
