// RESIZE_BILINEAR of quantised operands on their stored values, as the converter's runtime computes
// it (the output keeps the input's scale there, so the stored values are interpolated as they are):
// int8 as its default CPU delegate does (positions in float, weights in steps of 2^-11, across then
// down); int16 (and int8 the delegate leaves) with source positions and weights in steps of 2^-10
// and one rounding of the 2^-20 sum; uint8 with float weights, a half added and the fraction dropped.

#include "tavrin/inference/support/IntegerKernelSupport.h"

#include <cmath>
#include <vector>

namespace Inference::IntegerKernels
{
    namespace
    {
        using KernelSupport::resizeScale;

        struct cResizeGeometry
        {
            int32_t batches, inH, inW, depth, outH, outW;
            bool fAlignCorners, fHalfPixel;

            explicit cResizeGeometry(const cOpContext& c)
                : batches(c.input(0)->fDims[0]), inH(c.input(0)->fDims[1]), inW(c.input(0)->fDims[2]),
                  depth(c.input(0)->fDims[3]), outH(c.output(0)->fDims[1]), outW(c.output(0)->fDims[2]),
                  fAlignCorners(c.fOp.fOptions.fAlignCorners), fHalfPixel(c.fOp.fOptions.fHalfPixelCenters)
            {
            }
            int64_t inAt(int32_t b, int32_t y, int32_t x) const { return ((int64_t(b) * inH + y) * inW + x) * depth; }
            int64_t outAt(int32_t b, int32_t y, int32_t x) const { return ((int64_t(b) * outH + y) * outW + x) * depth; }
        };

        // Positions in steps of 2^-10 of the input; the two cells around one, within the input.
        int32_t scaleInSteps(int32_t iIn, int32_t iOut, bool iAlignCorners)
        {
            if (iAlignCorners && iOut > 1)
                return ((1 << 10) * (iIn - 1) + (iOut - 1) / 2) / (iOut - 1);
            return ((1 << 10) * iIn + iOut / 2) / iOut;
        }
        void sourceInSteps(int32_t iAt, int32_t iScale, bool iHalfPixel, int32_t iSize, int32_t& oPosition, int32_t& oLow,
                           int32_t& oHigh)
        {
            oPosition = iHalfPixel ? iAt * iScale + iScale / 2 - (1 << 9) : iAt * iScale;
            oLow = std::max(oPosition / (1 << 10), 0);
            oHigh = std::min((oPosition + (1 << 10) - 1) / (1 << 10), iSize - 1);
        }

        template <typename T>
        void resizeInSteps(cOpContext& c)
        {
            const cResizeGeometry g(c);
            const int32_t scaleY = scaleInSteps(g.inH, g.outH, g.fAlignCorners);
            const int32_t scaleX = scaleInSteps(g.inW, g.outW, g.fAlignCorners);
            const T* x = dataOf<T>(*c.input(0));
            T* out = dataOf<T>(*c.output(0));
            for (int32_t b = 0; b < g.batches; ++b)
                for (int32_t oy = 0; oy < g.outH; ++oy)
                {
                    int32_t sy, y0, y1;
                    sourceInSteps(oy, scaleY, g.fHalfPixel, g.inH, sy, y0, y1);
                    const int64_t dy = sy - (1 << 10) * y0;
                    for (int32_t ox = 0; ox < g.outW; ++ox)
                    {
                        int32_t sx, x0, x1;
                        sourceInSteps(ox, scaleX, g.fHalfPixel, g.inW, sx, x0, x1);
                        const int64_t dx = sx - (1 << 10) * x0;
                        const T *p00 = x + g.inAt(b, y0, x0), *p01 = x + g.inAt(b, y0, x1);
                        const T *p10 = x + g.inAt(b, y1, x0), *p11 = x + g.inAt(b, y1, x1);
                        T* py = out + g.outAt(b, oy, ox);
                        for (int32_t d = 0; d < g.depth; ++d)
                        {
                            const int64_t sum = int64_t(p00[d]) * ((1 << 10) - dy) * ((1 << 10) - dx) +
                                                int64_t(p10[d]) * dy * ((1 << 10) - dx) +
                                                int64_t(p01[d]) * ((1 << 10) - dy) * dx + int64_t(p11[d]) * dy * dx;
                            // Halves away from zero; positions outside the input (half-pixel centres at
                            // the edges) extrapolate, and a result beyond the type wraps as there.
                            py[d] = T((sum + (sum > 0 ? 1 << 19 : -(1 << 19))) / (1 << 20));
                        }
                    }
                }
        }

        // A source position as the default CPU delegate works it out for int8 values: the float
        // position's fraction in steps of 2^-11, rounded to nearest even.
        struct cDelegateSource
        {
            int32_t fLow, fHigh, fFraction;
        };

        cDelegateSource delegateSource(int32_t iAt, float iScale, bool iCentred, int32_t iSize)
        {
            const KernelSupport::cDelegateResizeSource at = KernelSupport::delegateResizeSource(iAt, iScale, iCentred, iSize);
            return {at.fLow, at.fHigh, int32_t(std::nearbyint(at.fFraction * 2048.0f))};
        }

        // int8 as the delegate interpolates: across the row first, then down, each in steps of 2^-11
        // in wrapping 32 bits, the 2^-22 sum rounded half upwards.
        void resizeInt8AsTheDelegate(cOpContext& c)
        {
            const cResizeGeometry g(c);
            const bool centred = g.fHalfPixel && !g.fAlignCorners;
            const float scaleY = resizeScale(g.inH, g.outH, g.fAlignCorners);
            const float scaleX = resizeScale(g.inW, g.outW, g.fAlignCorners);
            std::vector<cDelegateSource> columns(size_t(g.outW));
            for (int32_t ox = 0; ox < g.outW; ++ox)
                columns[size_t(ox)] = delegateSource(ox, scaleX, centred, g.inW);
            const int8_t* x = dataOf<int8_t>(*c.input(0));
            int8_t* out = dataOf<int8_t>(*c.output(0));
            for (int32_t b = 0; b < g.batches; ++b)
                for (int32_t oy = 0; oy < g.outH; ++oy)
                {
                    const cDelegateSource row = delegateSource(oy, scaleY, centred, g.inH);
                    const uint32_t down = uint32_t(row.fFraction);
                    for (int32_t ox = 0; ox < g.outW; ++ox)
                    {
                        const cDelegateSource& column = columns[size_t(ox)];
                        const uint32_t across = uint32_t(column.fFraction);
                        const int8_t *tl = x + g.inAt(b, row.fLow, column.fLow), *tr = x + g.inAt(b, row.fLow, column.fHigh);
                        const int8_t *bl = x + g.inAt(b, row.fHigh, column.fLow), *br = x + g.inAt(b, row.fHigh, column.fHigh);
                        int8_t* py = out + g.outAt(b, oy, ox);
                        for (int32_t d = 0; d < g.depth; ++d)
                        {
                            const uint32_t top = (uint32_t(int32_t(tl[d])) << 11) + uint32_t(int32_t(tr[d]) - tl[d]) * across;
                            const uint32_t bottom = (uint32_t(int32_t(bl[d])) << 11) + uint32_t(int32_t(br[d]) - bl[d]) * across;
                            const uint32_t sum = (top << 11) + (bottom - top) * down + (1u << 21);
                            py[d] = int8_t(int32_t(sum) >> 22);
                        }
                    }
                }
        }

        void source(int32_t iAt, float iScale, bool iHalfPixel, int32_t iSize, float& oValue, int32_t& oLow, int32_t& oHigh)
        {
            oValue = iHalfPixel ? (float(iAt) + 0.5f) * iScale - 0.5f : float(iAt) * iScale;
            oLow = std::max(int32_t(std::floor(oValue)), 0);
            oHigh = std::min(int32_t(std::ceil(oValue)), iSize - 1);
        }

        void resizeUInt8(cOpContext& c)
        {
            const cResizeGeometry g(c);
            const float scaleY = resizeScale(g.inH, g.outH, g.fAlignCorners);
            const float scaleX = resizeScale(g.inW, g.outW, g.fAlignCorners);
            const uint8_t* x = dataOf<uint8_t>(*c.input(0));
            uint8_t* out = dataOf<uint8_t>(*c.output(0));
            for (int32_t b = 0; b < g.batches; ++b)
                for (int32_t oy = 0; oy < g.outH; ++oy)
                {
                    float sy;
                    int32_t y0, y1;
                    source(oy, scaleY, g.fHalfPixel, g.inH, sy, y0, y1);
                    for (int32_t ox = 0; ox < g.outW; ++ox)
                    {
                        float sx;
                        int32_t x0, x1;
                        source(ox, scaleX, g.fHalfPixel, g.inW, sx, x0, x1);
                        const float w00 = (1 - (sy - float(y0))) * (1 - (sx - float(x0)));
                        const float w01 = (1 - (sy - float(y0))) * (sx - float(x0));
                        const float w10 = (sy - float(y0)) * (1 - (sx - float(x0)));
                        const float w11 = (sy - float(y0)) * (sx - float(x0));
                        const uint8_t *p00 = x + g.inAt(b, y0, x0), *p01 = x + g.inAt(b, y0, x1);
                        const uint8_t *p10 = x + g.inAt(b, y1, x0), *p11 = x + g.inAt(b, y1, x1);
                        uint8_t* py = out + g.outAt(b, oy, ox);
                        for (int32_t d = 0; d < g.depth; ++d)
                        {
                            const float value = float(p00[d]) * w00 + float(p01[d]) * w01 + float(p10[d]) * w10 +
                                                float(p11[d]) * w11 + 0.5f;
                            py[d] = uint8_t(int32_t(std::min(std::max(value, -1e9f), 1e9f)));
                        }
                    }
                }
        }

        // Stored values of one type and parameters on both sides; sizes whose positions in steps of
        // 2^-10 stay within 32 bits. A uint8 resize by exactly eight in both directions takes another
        // path there and is left to the float kernel.
        eStatus takeResize(cOpContext& c)
        {
            const cTensor* in = c.input(0);
            const cTensor* out = c.output(0);
            const bool stored = (perTensor(in) || (in && in->fType == eTensorType::Int16 && in->fQuantization.fScales.size() == 1)) &&
                                sameType({in, out}) && out->fQuantization.fScales.size() == 1;
            if (!stored || in->fDims.size() != 4 || out->fDims.size() != 4)
                return kDeclines;
            const cResizeGeometry g(c);
            if (std::max({g.inH, g.inW, g.outH, g.outW}) >= (1 << 20))
                return kDeclines;
            const bool eightfold = g.outH == 8 * g.inH && g.outW == 8 * g.inW && g.outH >= 8 && g.outW >= 8;
            return in->fType == eTensorType::UInt8 && eightfold ? kDeclines : kTakes;
        }

        // The delegate takes int8 resizes that keep the input's parameters, other than those with
        // both aligned corners and half-pixel centres.
        bool asTheDelegate(const cOpContext& c)
        {
            const cTensor* in = c.input(0);
            const cTensor* out = c.output(0);
            return in->fQuantization.fScales == out->fQuantization.fScales &&
                   in->fQuantization.fZeroPoints == out->fQuantization.fZeroPoints &&
                   !(c.fOp.fOptions.fAlignCorners && c.fOp.fOptions.fHalfPixelCenters);
        }

        void evalResize(cOpContext& c)
        {
            switch (c.input(0)->fType)
            {
            case eTensorType::Int8:
                if (asTheDelegate(c))
                    return resizeInt8AsTheDelegate(c);
                return resizeInSteps<int8_t>(c);
            case eTensorType::Int16: return resizeInSteps<int16_t>(c);
            default: return resizeUInt8(c);
            }
        }

        const cKernel kResizeBilinear{"RESIZE_BILINEAR", takeResize, evalResize};
    }

    const cKernel& integerResizeBilinear() { return kResizeBilinear; }
}
