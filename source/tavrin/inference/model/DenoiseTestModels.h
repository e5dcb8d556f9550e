#pragma once
// Stand-in models of the spectral denoiser's two kinds, for tests and benchmarks: a mask model
// whose mask is all ones (optionally through a dense layer of its magnitudes) and a frame model that
// passes its frame on plus a multiple of its frame counter. Both states count frames.

#include <cstdint>
#include <vector>

namespace Inference
{
    // Input 0 state [1, 1], input 1 magnitudes [1, N/2 + 1]; output 0 mask, output 1 state + 1.
    // With iDense the mask is logistic(weights x magnitudes) of a fixed [N/2 + 1, N/2 + 1] layer.
    std::vector<uint8_t> writeUnitMaskModel(int32_t iFrameSize, bool iDense = false);
    // Input 0 frame [1, N], input 1 state [1, 1]; output 0 state + 1, output 1 frame + gain x state.
    std::vector<uint8_t> writePassFrameModel(int32_t iFrameSize, float iStateGain);
}
