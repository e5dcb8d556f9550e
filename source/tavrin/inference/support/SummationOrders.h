#pragma once
// The orders in which the converter's runtime adds up the float sums of its kernels, one helper for
// each, so that every kernel that follows one order takes it from here. Each product is rounded
// before it is added (no multiply-add fused), as the WebAssembly build the oracle tests run does.

#include <cstdint>

namespace Inference::SummationOrders
{
    // The default delegate's kernels of under eight output channels: a sum kept in four lanes across
    // the filter cells, each product going to the lane of its place modulo four (the first lane
    // starting from the bias), the lanes joined first with third and second with fourth, then the
    // two together.
    class cFourLaneSum
    {
    public:
        explicit cFourLaneSum(float iStart) : fLanes{iStart, 0.0f, 0.0f, 0.0f} {}

        void addProducts(const float* x, const float* w, int32_t iCount)
        {
            for (int32_t d = 0; d < iCount; ++d)
                fLanes[d % 4] += x[d] * w[d];
        }

        float total() const { return (fLanes[0] + fLanes[2]) + (fLanes[1] + fLanes[3]); }

    private:
        float fLanes[4];
    };

    // One sum from zero, place by place.
    inline float sequentialDot(const float* x, const float* w, int32_t iCount)
    {
        float sum = 0.0f;
        for (int32_t d = 0; d < iCount; ++d)
            sum += x[d] * w[d];
        return sum;
    }

    // TensorFlow Lite's own kernels' matrix products: two sums (even and odd places) over the whole
    // blocks of eight, added together before the rest is added one by one.
    inline float pairedDot(const float* x, const float* w, int32_t iCount)
    {
        const int32_t blocks = iCount / 8 * 8;
        float even = 0.0f, odd = 0.0f;
        int32_t d = 0;
        for (; d < blocks; d += 2)
        {
            even += x[d] * w[d];
            odd += x[d + 1] * w[d + 1];
        }
        float sum = even + odd;
        for (; d < iCount; ++d)
            sum += x[d] * w[d];
        return sum;
    }

    // The default delegate's sum of a contiguous run: sixteen values a round into four vectors of
    // four lanes, the whole vectors left over into the first three in turn, the vectors halved
    // together (first with third, second with fourth, then the two), the lanes likewise (first with
    // third, second with fourth), a pair of values left over onto those two, the two added, a last
    // value added.
    inline float delegateRunSum(const float* x, int64_t iCount)
    {
        float acc[4][4] = {};
        int64_t i = 0;
        for (; iCount - i >= 16; i += 16)
            for (int v = 0; v < 4; ++v)
                for (int l = 0; l < 4; ++l)
                    acc[v][l] += x[i + 4 * v + l];
        for (int v = 0; v < 3 && iCount - i >= 4; ++v, i += 4)
            for (int l = 0; l < 4; ++l)
                acc[v][l] += x[i + l];
        for (int l = 0; l < 4; ++l)
        {
            acc[0][l] += acc[2][l];
            acc[1][l] += acc[3][l];
        }
        for (int l = 0; l < 4; ++l)
            acc[0][l] += acc[1][l];
        float even = acc[0][0] + acc[0][2], odd = acc[0][1] + acc[0][3];
        if ((iCount - i) & 2)
        {
            even += x[i];
            odd += x[i + 1];
            i += 2;
        }
        float sum = even + odd;
        if ((iCount - i) & 1)
            sum += x[i];
        return sum;
    }
}
