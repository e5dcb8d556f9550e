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

    // Encoder: [1, 16, 4] -> RESHAPE [1, 64] -> FULLY_CONNECTED -> [1, 2]; decoder: [1, 2] -> FULLY_CONNECTED -> [1, 64].
    inline const std::vector<float> kEncoderWeights = ramp(128, -0.3f, 0.005f);
    inline const std::vector<float> kDecoderWeights = ramp(128, 0.2f, -0.003f);
    inline const std::vector<float> kDecoderBias = ramp(64, -0.1f, 0.002f);

    inline std::vector<uint8_t> beatEncoder(bool iWithMetadata)
    {
        cModelWriter w;
        const int32_t in = w.addTensor("pattern", eTensorType::Float32, {1, 16, 4});
        const int32_t flat = w.addTensor("flat", eTensorType::Float32, {});
        const int32_t out = w.addTensor("latent", eTensorType::Float32, {});
        w.addOperator(Inference::eOp_Reshape, {in, w.addIntConstant("shape", {2}, {1, 64})}, {flat});
        w.addOperator(Inference::eOp_FullyConnected, {flat, w.addConstant("w", {2, 64}, kEncoderWeights), -1}, {out});
        w.setInputs({in});
        w.setOutputs({out});
        const std::vector<uint8_t> model = w.finish();
        return iWithMetadata ? packModelFiles(model, {{"metadata.json", "{\"latent_dim\": 2}"}}) : model;
    }

    inline std::vector<uint8_t> beatDecoder()
    {
        return denseModel(2, 64, kDecoderWeights, kDecoderBias);
    }

    inline std::vector<float> decodeDirect(float z0, float z1)
    {
        std::vector<float> out(64);
        for (size_t u = 0; u < 64; ++u)
            out[u] = kDecoderWeights[u * 2] * z0 + kDecoderWeights[u * 2 + 1] * z1 + kDecoderBias[u];
        return out;
    }
}
