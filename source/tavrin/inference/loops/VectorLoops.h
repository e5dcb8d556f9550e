#pragma once
// The inner loops of the kernels, compiled for AVX2 as well as for any x86-64 and chosen when the
// program starts by what the processor has. Integer loops over int8 or uint8 values add in wrapping
// 32-bit arithmetic (as the accumulators of the stored model are), so any order gives one result;
// float sums of products keep partial sums in several lanes, which changes only the rounding.

#include <cstdint>

namespace Inference
{
    int32_t sumOf(const int8_t* iValues, int64_t iCount);
    int32_t sumOf(const uint8_t* iValues, int64_t iCount);
    // sum a[i] b[i]
    int32_t dotOf(const int8_t* a, const int8_t* b, int64_t iCount);
    int32_t dotOf(const uint8_t* a, const uint8_t* b, int64_t iCount);

    // sum a[i] b[i], in 32 partial sums added pairwise at the end.
    float dotOf(const float* a, const float* b, int64_t iCount);

    // Each value limited to [iLow, iHigh] (NaN stays NaN).
    void clampAll(float* ioValues, int64_t iCount, float iLow, float iHigh);
}
