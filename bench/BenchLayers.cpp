/*
 * Builds a fixed set of layers with random but repeatable weights, and input values to run them
 * on. The layers are made once, on the first request, and shared by reference after that, while
 * inputs are generated anew on each call. Every generator has a constant seed, so two runtimes
 * that ask separately work on identical numbers. A layer fills either its float vectors or its
 * int8 weights, int32 biases and scales, and the other group stays empty.
 */
#include "BenchLayers.h"

#include <cmath>
#include <random>

namespace QVRBench
{
    namespace
    {
        tBenchLayer makeLayer(const std::string& iName, eLayerKind iKind, bool iInt8, int32_t iSide, int32_t iDepth,
                              int32_t iChannels, uint32_t iSeed)
        {
            tBenchLayer layer{iName, iKind, iInt8, iSide, iDepth, iChannels, {}, {}, {}, {}, {}};
            std::mt19937 rng(iSeed);
            const std::vector<int32_t> dims = layer.filterDims();
            // The product of the filter's dimensions: 32 * 3 * 3 * 16 = 4608 weights for the
            // convolution.
            int64_t count = 1;
            for (int32_t d : dims)
                count *= d;
            // Fan-in is the number of inputs that feed one output, and it sets the weight range: 9
            // * 16 = 144 gives sqrt(6 / 144), about 0.204.
            const int32_t fanIn = iKind == eLayerKind::eConv ? 9 * iDepth : iKind == eLayerKind::eDepthwise ? 9 : iDepth;
            const int32_t outC = iKind == eLayerKind::eDepthwise ? iDepth : iChannels;
            const float range = std::sqrt(6.0f / float(fanIn));
            if (!iInt8)
            {
                std::uniform_real_distribution<float> weight(-range, range), bias(-0.1f, 0.1f);
                for (int64_t i = 0; i < count; ++i)
                    layer.fFloatWeights.push_back(weight(rng));
                for (int32_t c = 0; c < outC; ++c)
                    layer.fFloatBias.push_back(bias(rng));
                return layer;
            }
            // Weights leave out -128 to stay symmetric around zero. They are drawn as int32_t
            // because the standard distribution does not accept int8_t.
            std::uniform_int_distribution<int32_t> weight(-127, 127), bias(-2000, 2000);
            std::uniform_real_distribution<float> spread(0.9f, 1.3f);
            for (int64_t i = 0; i < count; ++i)
                layer.fWeights.push_back(int8_t(weight(rng)));
            for (int32_t c = 0; c < outC; ++c)
                layer.fBias.push_back(bias(rng));
            const int32_t scales = iKind == eLayerKind::eDense ? 1 : outC;
            // Each scale maps 127 to roughly the float range, varied by 0.9 to 1.3 so that
            // channels differ.
            for (int32_t c = 0; c < scales; ++c)
                layer.fWeightScales.push_back(range * spread(rng) / 127.0f);
            // With these two values -128 stands for 0 and 127 for 6, the span of RELU6.
            layer.fInputScale = 6.0f / 255.0f;
            layer.fInputZero = -128;
            layer.fOutputScale = 0.15f;
            layer.fOutputZero = 3;
            return layer;
        }
    }

    const std::vector<tBenchLayer>& benchLayers()
    {
        static const std::vector<tBenchLayer> sLayers = {
            makeLayer("conv 3x3 64x64x16->32 float", eLayerKind::eConv, false, 64, 16, 32, 1),
            makeLayer("conv 3x3 64x64x16->32 int8", eLayerKind::eConv, true, 64, 16, 32, 2),
            makeLayer("depthwise 3x3 32x32x32 float", eLayerKind::eDepthwise, false, 32, 32, 32, 3),
            makeLayer("depthwise 3x3 32x32x32 int8", eLayerKind::eDepthwise, true, 32, 32, 32, 4),
            makeLayer("dense 1024->512 float", eLayerKind::eDense, false, 1, 1024, 512, 5),
            makeLayer("dense 1024->512 int8", eLayerKind::eDense, true, 1, 1024, 512, 6),
        };
        return sLayers;
    }

    std::vector<float> benchLayerFloatInput(const tBenchLayer& iLayer)
    {
        std::mt19937 rng(9);
        std::uniform_real_distribution<float> value(-1.0f, 1.0f);
        std::vector<float> values(size_t(iLayer.inputElements()));
        for (float& v : values)
            v = value(rng);
        return values;
    }

    // Draws from the full int8 range, -128 included, unlike the weights.
    std::vector<int8_t> benchLayerInt8Input(const tBenchLayer& iLayer)
    {
        std::mt19937 rng(9);
        std::uniform_int_distribution<int32_t> value(-128, 127);
        std::vector<int8_t> values(size_t(iLayer.inputElements()));
        for (int8_t& v : values)
            v = int8_t(value(rng));
        return values;
    }
}
