#pragma once
// Small models written at run time for the model tests.

#include "tavrin/TFLiteUtils/TFLiteModel.h"
#include "tavrin/inference/ModelWriter.h"

#include <memory>
#include <string>
#include <vector>

namespace QVR::Test
{
    using Inference::cModelWriter;
    using Inference::eTensorType;

    inline tModelBytes bytesOf(const std::vector<uint8_t>& iBytes)
    {
        return std::make_shared<const std::vector<uint8_t>>(iBytes);
    }

    inline std::vector<float> ramp(size_t iCount, float iStart, float iStep)
    {
        std::vector<float> values(iCount);
        for (size_t i = 0; i < iCount; ++i)
            values[i] = iStart + iStep * float(i);
        return values;
    }

    // input [1, iIn] -> FULLY_CONNECTED (weights [iOut, iIn], bias) -> output [1, iOut].
    inline std::vector<uint8_t> denseModel(int32_t iIn, int32_t iOut, const std::vector<float>& iWeights,
                                           const std::vector<float>& iBias, int32_t iActivation = 0)
    {
        cModelWriter w;
        const int32_t in = w.addTensor("in", eTensorType::Float32, {1, iIn});
        const int32_t weights = w.addConstant("w", {iOut, iIn}, iWeights);
        const int32_t bias = w.addConstant("b", {iOut}, iBias);
        const int32_t out = w.addTensor("out", eTensorType::Float32, {1, iOut});
        Inference::cOperatorOptions options;
        options.fActivation = iActivation;
        w.addOperator(Inference::eOp_FullyConnected, {in, weights, bias}, {out}, options);
        w.setInputs({in});
        w.setOutputs({out});
        return w.finish();
    }
}
