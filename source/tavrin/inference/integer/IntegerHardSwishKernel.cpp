// HARD_SWISH, x relu6(x + 3) / 6, of int8 or uint8 operands in 16-bit fixed point, as the converter's
// runtime computes it: the input at 2^7 times its resolution, brought once to the output's scale and
// once to a "relu-ish" factor in [0, 1] (x + 3 over 6, saturating), multiplied with truncation.

#include "tavrin/inference/support/IntegerKernelSupport.h"

namespace Inference::IntegerKernels
{
    namespace
    {
        struct cHardSwishScales
        {
            int16_t fOutput = 0, fReluish = 0;  // 15 fractional bits
            int32_t fOutputShift = 0, fReluishShift = 0;
        };

        // A 31-bit multiplier rounded to 15 bits.
        int16_t narrowed(int32_t iMultiplier)
        {
            return iMultiplier >= INT32_MAX - (1 << 15) ? INT16_MAX : int16_t((iMultiplier + (1 << 15)) >> 16);
        }

        // The scales in float, as that runtime works them out; false where it refuses the operator (an
        // output multiplier above one) or the shifts leave 32 bits.
        bool hardSwishScales(const cTensor& iIn, const cTensor& iOut, cHardSwishScales& oScales)
        {
            const float hires = (1.0f / 128.0f) * scaleOf(iIn);
            const cQuantizedMultiplier output = quantizeMultiplier(double(hires / scaleOf(iOut)));
            const cQuantizedMultiplier reluish = quantizeMultiplier(double(hires / (3.0f / 32768.0f)));
            if (output.fMultiplier <= 0 || reluish.fMultiplier <= 0 || output.fShift > 0 || output.fShift < -31 ||
                reluish.fShift < -31)
                return false;
            oScales = {narrowed(output.fMultiplier), narrowed(reluish.fMultiplier), output.fShift, reluish.fShift};
            return true;
        }

        int16_t saturatingShiftLeft(int16_t x, int32_t iAmount)
        {
            return int16_t(std::min<int64_t>(std::max<int64_t>(int64_t(x) * (int64_t(1) << iAmount), INT16_MIN), INT16_MAX));
        }
        int16_t roundingHighMul(int16_t a, int16_t b)
        {
            if (a == INT16_MIN && b == INT16_MIN)
                return INT16_MAX;
            const int32_t ab = int32_t(a) * b;
            return int16_t((ab + (ab >= 0 ? 1 << 14 : 1 - (1 << 14))) / (1 << 15));
        }
        // As above, truncating towards zero.
        int16_t truncatingHighMul(int16_t a, int16_t b)
        {
            if (a == INT16_MIN && b == INT16_MIN)
                return INT16_MAX;
            return int16_t((int32_t(a) * b) / (1 << 15));
        }
        // x / 2^e, rounded to nearest, halves away from zero; e in [0, 31] (the mask a 16-bit one).
        int16_t dividedByPowerOfTwo16(int16_t x, int32_t e)
        {
            const int16_t mask = int16_t((int64_t(1) << e) - 1);
            const int32_t threshold = (mask >> 1) + (x < 0 ? 1 : 0);
            return int16_t((int32_t(x) >> e) + ((x & mask) > threshold ? 1 : 0));
        }

        eStatus takeHardSwish(cOpContext& c)
        {
            const cTensor* in = c.input(0);
            const cTensor* out = c.output(0);
            cHardSwishScales scales;
            return perTensor(in) && perTensor(out) && sameType({in, out}) && hardSwishScales(*in, *out, scales) ? kTakes
                                                                                                                : kDeclines;
        }

        template <typename T>
        void hardSwish(cOpContext& c)
        {
            const cTensor& in = *c.input(0);
            cTensor& out = *c.output(0);
            cHardSwishScales s;
            hardSwishScales(in, out, s);
            const T* x = dataOf<T>(in);
            T* y = dataOf<T>(out);
            for (int64_t i = 0; i < out.elements(); ++i)
            {
                // 16-bit arithmetic throughout: a zero point far off the stored range wraps here as there.
                const int16_t hires = int16_t((int32_t(x[i]) - zeroOf(in)) * 128);
                const int16_t onOutputScale = roundingHighMul(hires, s.fOutput);
                int16_t reluish = hires;
                if (s.fReluishShift > 0)
                    reluish = saturatingShiftLeft(reluish, s.fReluishShift - 1);
                reluish = roundingHighMul(reluish, s.fReluish);
                if (s.fReluishShift > 0)
                    reluish = saturatingShiftLeft(reluish, 1);
                else if (s.fReluishShift < 0)
                    reluish = dividedByPowerOfTwo16(reluish, -s.fReluishShift);
                // From [-1, 1] to [0, 1].
                reluish = int16_t((int32_t(reluish) + (1 << 15)) >> 1);
                const int16_t value =
                    int16_t(dividedByPowerOfTwo16(truncatingHighMul(reluish, onOutputScale), -s.fOutputShift) + zeroOf(out));
                y[i] = T(std::min<int32_t>(std::max<int32_t>(value, kLow<T>), kHigh<T>));
            }
        }

        const cKernel kHardSwish{"HARD_SWISH", takeHardSwish,
                                 [](cOpContext& c) { withStoredType(c.input(0)->fType, [&](auto t) { hardSwish<decltype(t)>(c); }); }};
    }

    const cKernel& integerHardSwish() { return kHardSwish; }
}
