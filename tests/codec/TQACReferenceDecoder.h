#pragma once
// The plain frame-by-frame form of the block arithmetic, against which the vector kernels and the
// reader are checked to the bit: one code, one residual and one sum after the other.

#include "TQACTestWriter.h"

#include <cstdint>
#include <vector>

namespace TQACTest
{
    const uint8_t* referenceDecodeBlock(const uint8_t* iData, int iFirstKind, int iSecondKind, float iFirstStep,
                                        float iSecondStep, float iFirstBase, float iSecondBase,
                                        float iFirstStartSlope, float iSecondStartSlope, float* oLeft,
                                        float* oRight);

    // Blocks as a cluster stores them, channel headers included, start slopes 0.
    const uint8_t* referenceDecodeBlocks(const uint8_t* iData, int iBlockCount, int iFirstKind, int iSecondKind,
                                         float* oLeft, float* oRight);

    // Every cluster of a file spec: planar left and right, whole clusters.
    void referenceDecodeFile(const cFileSpec& iSpec, std::vector<float>& oLeft, std::vector<float>& oRight);
}
