#pragma once
// What the dynamic-range ("hybrid") kernels share: float rows quantised to int8 while running, as the
// converter's runtime quantises them (symmetrically: the largest magnitude over 127 steps; or
// asymmetrically: the range including 0 over 255 steps with a zero point of its own), and int8 weight
// rows packed once for the row loops, whose sums with a quantised row less its zero point wrap modulo
// 2^32 as the runtime's int32 sums do.

#include "tavrin/inference/model/Tensor.h"

#include <cstdint>
#include <vector>

namespace Inference::IntegerKernels
{
    // Weights the hybrid kernels take: int8 constants quantised symmetrically (per tensor or per
    // channel along iChannelDim, iChannels scales), every scale finite.
    bool hybridWeights(const cTensor* iWeights, int32_t iChannelDim, int32_t iChannels);
    // One weight scale per output channel (the one scale repeated when per tensor); true when they
    // differ (the runtime's per-channel form).
    bool channelScales(const cTensor& iWeights, int32_t iChannels, std::vector<float>& oScales);

    // Quantises n values into q; returns the scale, oOffset the zero point. A row of zeros has scale 1
    // and zero point 0; values that are not finite land on the int8 range's ends.
    float quantiseAsymmetric(const float* x, int64_t n, int8_t* q, int32_t& oOffset);
    float quantiseSymmetric(const float* x, int64_t n, int8_t* q);
    // The default delegate's form of the asymmetric one, all in float: the steps per unit 255 over the
    // range including 0 (1 for a range of nothing), the zero point taken from the end whose error is
    // smaller, clamped and rounded half to even; each value times the steps per unit, rounded half to
    // even, plus the zero point, clamped to int8; the scale returned is the reciprocal of the steps.
    float quantiseAsTheDelegate(const float* x, int64_t n, int8_t* q, int32_t& oOffset);

    // Which of those forms a row is quantised with.
    enum class eRowQuantisation
    {
        Symmetric,
        Asymmetric,
        AsTheDelegate,
    };
    inline eRowQuantisation rowQuantisation(bool iAsymmetric)
    {
        return iAsymmetric ? eRowQuantisation::Asymmetric : eRowQuantisation::Symmetric;
    }

    // Rows of float values, each quantised with a scale (and, asymmetrically, a zero point) of its own.
    struct cQuantisedRows
    {
        std::vector<int8_t> fValues;
        std::vector<float> fScales;
        std::vector<int32_t> fOffsets;

        cQuantisedRows() = default;
        cQuantisedRows(const float* x, int64_t iRows, int64_t iLength, eRowQuantisation iForm)
        {
            quantise(x, iRows, iLength, iForm);
        }
        cQuantisedRows(const float* x, int64_t iRows, int64_t iLength, bool iAsymmetric)
            : cQuantisedRows(x, iRows, iLength, rowQuantisation(iAsymmetric))
        {
        }
        void quantise(const float* x, int64_t iRows, int64_t iLength, eRowQuantisation iForm);
        const int8_t* row(int64_t iRow, int64_t iLength) const { return fValues.data() + iRow * iLength; }
    };

    // The rows of an int8 [rows, depth] weight matrix packed for dotPackedRows, with each row's sum.
    struct cHybridRows
    {
        std::vector<int8_t> fPacked;
        std::vector<int32_t> fSums;
        int32_t fRows = 0;
        int64_t fDepth = 0;

        cHybridRows() = default;
        cHybridRows(const int8_t* iWeights, int32_t iRows, int64_t iDepth);
        // oDots[r] = sum_k w[r][k] (x[k] - iOffset), wrapping modulo 2^32.
        void dots(const int8_t* x, int32_t iOffset, int32_t* oDots) const;
    };
}
