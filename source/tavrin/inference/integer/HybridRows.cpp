// Quantising float rows while running and the packed weight rows of the hybrid kernels.

#include "tavrin/inference/support/HybridRows.h"

#include "tavrin/inference/loops/MatrixRowLoops.h"
#include "tavrin/inference/loops/VectorLoops.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace Inference::IntegerKernels
{
    // Turns float rows into int8 values while running and multiplies them with packed int8 weight
    // rows, leaving integer sums for the caller to scale back to float. Weights that pass the
    // check here have what the rest relies on: at least one finite scale and zero points of 0.
    // Packing also sums each weight row, and the integer products later need those sums to remove
    // a row's offset. Each input row gets its own scale and offset, so one row's range does not
    // coarsen another's.
    bool hybridWeights(const cTensor* iWeights, int32_t iChannelDim, int32_t iChannels)
    {
        if (!iWeights || iWeights->fType != eTensorType::Int8 || !iWeights->fConstant)
            return false;
        const cQuantization& q = iWeights->fQuantization;
        if (q.fScales.empty() || q.fZeroPoints.size() != q.fScales.size())
            return false;
        // The products correct only for the input row's offset, so a weight zero point other than
        // 0 would go uncorrected.
        for (int32_t zero : q.fZeroPoints)
            if (zero != 0)
                return false;
        for (float scale : q.fScales)
            if (!std::isfinite(scale))
                return false;
        // Several scales must lie along the asked dimension and match its size, since
        // channelScales reads one per channel.
        return q.fScales.size() == 1 || (q.fDimension == iChannelDim && int64_t(q.fScales.size()) == iChannels);
    }

    // Spreads a single scale over the channels or copies one for each, and returns whether any
    // differs from the first. Needs at least one scale.
    bool channelScales(const cTensor& iWeights, int32_t iChannels, std::vector<float>& oScales)
    {
        const std::vector<float>& s = iWeights.fQuantization.fScales;
        oScales.assign(size_t(iChannels), s[0]);
        bool differ = false;
        if (s.size() > 1)
            for (int32_t ch = 0; ch < iChannels; ++ch)
            {
                oScales[size_t(ch)] = s[size_t(ch)];
                differ = differ || s[size_t(ch)] != s[0];
            }
        return differ;
    }

    // The zero point is taken from the end it errs least at (in double), rounded and clamped to int8.
    float quantiseAsymmetric(const float* x, int64_t n, int8_t* q, int32_t& oOffset)
    {
        float low = x[0], high = x[0];
        for (int64_t i = 1; i < n; ++i)
        {
            low = std::min(low, x[i]);
            high = std::max(high, x[i]);
        }
        // The range is widened to include 0, so a row spanning 2 to 6 is treated as 0 to 6.
        const double rmin = std::fmin(0.0, double(low));
        const double rmax = std::fmax(0.0, double(high));
        if (rmin == rmax)
        {
            std::memset(q, 0, size_t(n));
            oOffset = 0;
            return 1.0f;
        }
        const double qmin = -128.0, qmax = 127.0;
        const double scale = (rmax - rmin) / (qmax - qmin);
        const double fromMin = qmin - rmin / scale, fromMax = qmax - rmax / scale;
        const double errorMin = std::fabs(qmin) + std::fabs(rmin / scale);
        const double errorMax = std::fabs(qmax) + std::fabs(rmax / scale);
        // For a row from -1 to 3 the scale is 4/255, the errors are 191.75 and 318.25, and fromMin
        // gives -64.25, stored as -64.
        const double zero = errorMin < errorMax ? fromMin : fromMax;
        // (Written so that values that are not finite land on a bound rather than converting.)
        oOffset = !(zero > qmin) ? -128 : !(zero < qmax) ? 127 : int32_t(std::round(zero));
        const float stored = float(scale);
        // Inverted from the scale already narrowed to float, the same one the caller multiplies
        // back with.
        const float inverse = float(1.0 / double(stored));
        for (int64_t i = 0; i < n; ++i)
        {
            // The offset is added before rounding, which matters for ties: with offset -64, a
            // scaled 1.5 gives -62.5 and so -63.
            const float value = std::round(float(oOffset) + x[i] * inverse);
            q[i] = int8_t(std::min(127.0f, std::max(-128.0f, value)));
        }
        return stored;
    }

    // Scale and its inverse in float, as the runtime works them out; values rounded half away from
    // zero and clamped to [-127, 127].
    float quantiseSymmetric(const float* x, int64_t n, int8_t* q)
    {
        float low = x[0], high = x[0];
        for (int64_t i = 1; i < n; ++i)
        {
            low = std::min(low, x[i]);
            high = std::max(high, x[i]);
        }
        const float range = std::max(std::fabs(low), std::fabs(high));
        if (range == 0.0f)
        {
            std::memset(q, 0, size_t(n));
            return 1.0f;
        }
        // For a row {-2, 0.5} the inverse is 63.5, giving -127 and 32 with a scale of 2/127.
        const float inverse = 127.0f / range;
        for (int64_t i = 0; i < n; ++i)
        {
            const float value = std::round(x[i] * inverse);
            q[i] = int8_t(std::min(127.0f, std::max(-127.0f, value)));
        }
        return range / 127.0f;
    }

    // Works in float throughout. An all-zero row needs no early exit: steps is 1, and both offset
    // and values become 127, which still stand for 0.
    float quantiseAsTheDelegate(const float* x, int64_t n, int8_t* q, int32_t& oOffset)
    {
        float low = x[0], high = x[0];
        for (int64_t i = 1; i < n; ++i)
        {
            low = std::min(low, x[i]);
            high = std::max(high, x[i]);
        }
        const float qmin = -128.0f, qmax = 127.0f;
        const float rmin = std::min(0.0f, low), rmax = std::max(0.0f, high);
        const float steps = rmin == rmax ? 1.0f : (qmax - qmin) / (rmax - rmin);
        const float fromMin = rmin * steps, fromMax = rmax * steps;
        const float zero = (qmin + fromMin) + (qmax + fromMax) > 0.0f ? qmin - fromMin : qmax - fromMax;
        // (Written so that values that are not finite land on a bound rather than converting.)
        oOffset = !(zero > qmin) ? -128 : !(zero < qmax) ? 127 : int32_t(std::nearbyint(zero));
        for (int64_t i = 0; i < n; ++i)
        {
            // Rounds before adding the offset, so under the default rounding mode a scaled 1.5
            // with offset -64 gives -62, not -63 as in quantiseAsymmetric.
            const float value = std::nearbyint(x[i] * steps) + float(oOffset);
            q[i] = int8_t(!(value > -128.0f) ? -128.0f : !(value < 127.0f) ? 127.0f : value);
        }
        return 1.0f / steps;
    }

    void cQuantisedRows::quantise(const float* x, int64_t iRows, int64_t iLength, eRowQuantisation iForm)
    {
        fValues.resize(size_t(iRows * iLength));
        fScales.resize(size_t(iRows));
        fOffsets.assign(size_t(iRows), 0);
        for (int64_t r = 0; r < iRows; ++r)
        {
            const float* row = x + r * iLength;
            int8_t* q = fValues.data() + r * iLength;
            // The quantisers read x[0] first, so an empty row must not reach them.
            if (iLength == 0)
                fScales[size_t(r)] = 1.0f;
            else if (iForm == eRowQuantisation::Symmetric)
                fScales[size_t(r)] = quantiseSymmetric(row, iLength, q);
            else if (iForm == eRowQuantisation::Asymmetric)
                fScales[size_t(r)] = quantiseAsymmetric(row, iLength, q, fOffsets[size_t(r)]);
            else
                fScales[size_t(r)] = quantiseAsTheDelegate(row, iLength, q, fOffsets[size_t(r)]);
        }
    }

    cHybridRows::cHybridRows(const int8_t* iWeights, int32_t iRows, int64_t iDepth)
        : fPacked(packedRows(iWeights, iRows, iDepth)), fSums(size_t(iRows), 0), fRows(iRows), fDepth(iDepth)
    {
        for (int32_t r = 0; r < iRows; ++r)
            fSums[size_t(r)] = sumOf(iWeights + int64_t(r) * iDepth, iDepth);
    }

    void cHybridRows::dots(const int8_t* x, int32_t iOffset, int32_t* oDots) const
    {
        dotPackedRows(fPacked.data(), x, fRows, fDepth, oDots);
        // Takes off the offset times the weight sum: weights {2, 3}, values {10, 20} and offset 4
        // give 80 - 4 * 5 = 60, the same as 2 * 6 + 3 * 16. Unsigned arithmetic makes an overflow
        // wrap instead of being undefined.
        if (iOffset != 0)
            for (int32_t r = 0; r < fRows; ++r)
                oDots[r] = int32_t(uint32_t(oDots[r]) - uint32_t(iOffset) * uint32_t(fSums[size_t(r)]));
    }
}
