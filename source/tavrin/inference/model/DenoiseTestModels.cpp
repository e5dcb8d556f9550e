#include "DenoiseTestModels.h"

#include "ModelWriter.h"

namespace Inference
{
    std::vector<uint8_t> writeUnitMaskModel(int32_t iFrameSize, bool iDense)
    {
        const int32_t bins = iFrameSize / 2 + 1;
        cModelWriter w;
        const int32_t state = w.addTensor("state", eTensorType::Float32, {1, 1});
        const int32_t magnitudes = w.addTensor("magnitudes", eTensorType::Float32, {1, bins});
        const int32_t mask = w.addTensor("mask", eTensorType::Float32, {});
        const int32_t nextState = w.addTensor("next_state", eTensorType::Float32, {});
        const int32_t one = w.addConstant("one", {1}, {1.0f});
        if (iDense)
        {
            std::vector<float> weights(size_t(bins) * size_t(bins));
            for (size_t i = 0; i < weights.size(); ++i)
                weights[i] = float(int(i % 7) - 3) * 1e-3f;
            const int32_t dense = w.addTensor("dense", eTensorType::Float32, {});
            w.addOperator(eOp_FullyConnected, {magnitudes, w.addConstant("w", {bins, bins}, weights), -1}, {dense});
            w.addOperator(eOp_Logistic, {dense}, {mask});
        }
        else
        {
            const int32_t zeroed = w.addTensor("zeroed", eTensorType::Float32, {});
            w.addOperator(eOp_Mul, {magnitudes, w.addConstant("zero", {1}, {0.0f})}, {zeroed});
            w.addOperator(eOp_Add, {zeroed, one}, {mask});
        }
        w.addOperator(eOp_Add, {state, one}, {nextState});
        w.setInputs({state, magnitudes});
        w.setOutputs({mask, nextState});
        return w.finish();
    }

    std::vector<uint8_t> writePassFrameModel(int32_t iFrameSize, float iStateGain)
    {
        cModelWriter w;
        const int32_t frame = w.addTensor("frame", eTensorType::Float32, {1, iFrameSize});
        const int32_t state = w.addTensor("state", eTensorType::Float32, {1, 1});
        const int32_t nextState = w.addTensor("next_state", eTensorType::Float32, {});
        const int32_t scaled = w.addTensor("scaled_state", eTensorType::Float32, {});
        const int32_t refined = w.addTensor("refined", eTensorType::Float32, {});
        w.addOperator(eOp_Add, {state, w.addConstant("one", {1}, {1.0f})}, {nextState});
        w.addOperator(eOp_Mul, {state, w.addConstant("gain", {1}, {iStateGain})}, {scaled});
        w.addOperator(eOp_Add, {frame, scaled}, {refined});
        w.setInputs({frame, state});
        w.setOutputs({nextState, refined});
        return w.finish();
    }
}
