#pragma once
// What the operator tests against a second runtime share: random graph inputs and the comparison
// of one result with the other runtime's bytes.

#include "tavrin/inference/model/Tensor.h"

#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace QVR::Test
{
    // The name TensorFlow Lite's JavaScript wrapper gives the element type ("float32", "int8", ...);
    // empty for the types that are never a graph input or output of the tests' models.
    const char* liteRtTypeName(Inference::eTensorType iType);

    // iCount values uniform within [iLow, iHigh) (floats) or [iLow, iHigh] (integers), for weights and inputs.
    std::vector<float> uniform(std::mt19937& ioRng, size_t iCount, float iLow, float iHigh);
    std::vector<int32_t> uniformInts(std::mt19937& ioRng, size_t iCount, int32_t iLow, int32_t iHigh);

    // Float inputs uniform within the range; integer and quantised ones over their whole type.
    void fillInput(Inference::cTensor& ioTensor, std::pair<float, float> iRange, std::mt19937& ioRng);

    // The first disagreement, or an empty text: float within 1e-5 of the largest magnitude of the
    // other runtime's result, quantised values within iSteps, plain integers equal.
    std::string compareResult(const Inference::cTensor& iOurs, const std::vector<uint8_t>& iTheirs, int iSteps,
                              const std::string& iRuntime);
}
