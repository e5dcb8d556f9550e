// DIV of int8 or uint8 operands in integer arithmetic, as the converter's runtime computes it: the
// divisor's reciprocal by Newton-Raphson in 32-bit fixed point, the dividend normalised to its
// headroom, their product scaled once to the output's steps.

#include "tavrin/inference/support/IntegerKernelSupport.h"

namespace Inference::IntegerKernels
{
    namespace
    {
        using namespace KernelSupport;

        // The bits below the sign bit that repeat it (31 for 0).
        int32_t leadingSignBits(int32_t iValue)
        {
            return leadingZeros(uint32_t(iValue < 0 ? ~iValue : iValue)) - 1;
        }

        // 32-bit fixed point: sums wrap, products round and saturate.
        int32_t add(int32_t a, int32_t b) { return int32_t(uint32_t(a) + uint32_t(b)); }
        int32_t sub(int32_t a, int32_t b) { return int32_t(uint32_t(a) - uint32_t(b)); }
        int32_t mul(int32_t a, int32_t b) { return saturatingRoundingDoublingHighMul(a, b); }
        int32_t timesFour(int32_t x)
        {
            const int32_t limit = (1 << 29) - 1;
            return x > limit ? INT32_MAX : x < -limit ? INT32_MIN : int32_t(uint32_t(x) << 2);
        }
        int32_t timesTwo(int32_t x)
        {
            const int32_t limit = (1 << 30) - 1;
            return x > limit ? INT32_MAX : x < -limit ? INT32_MIN : int32_t(uint32_t(x) << 1);
        }

        // 1 / (1 + a) for a in [0, 1) (31 fractional bits): three Newton-Raphson steps from 48/17 -
        // 32/17 d in 2 integer bits, on half the denominator d.
        int32_t reciprocalOfOnePlus(int32_t a)
        {
            const int64_t sum = int64_t(a) + INT32_MAX;
            const int32_t halfDenominator = int32_t((sum + (sum >= 0 ? 1 : -1)) / 2);
            int32_t x = add(1515870810, mul(halfDenominator, -1010580540));
            for (int i = 0; i < 3; ++i)
                x = add(x, timesFour(mul(x, sub(1 << 29, mul(halfDenominator, x)))));
            return timesTwo(x);
        }

        // 1 / x for x > 0 as a multiplier of 31 fractional bits and the power of two it is to be
        // divided by again.
        int32_t reciprocal(int32_t x, int32_t& oShift)
        {
            const int32_t headroom = leadingZeros(uint32_t(x));
            oShift = 31 - headroom;
            return reciprocalOfOnePlus(int32_t((uint32_t(x) << headroom) - (1u << 31)));
        }

        // x / 2^e rounded to nearest, halves away from zero. The runtime's rounding shift is also
        // reached with e beyond [0, 31] (a dividend of 0 has 31 bits of headroom): there its shift
        // counts wrap as the machine's do (32-bit shifts modulo 32, the 64-bit mask's modulo 64),
        // which adds one to 0 for shifts of 32 to 63; that is the result it gives, so it is kept.
        int32_t dividedByPowerOfTwo(int32_t x, int32_t e)
        {
            const int32_t mask = int32_t(uint32_t((uint64_t(1) << (uint32_t(e) & 63u)) - 1u));
            const int32_t threshold = (mask >> 1) + (x < 0 ? 1 : 0);
            return (x >> (uint32_t(e) & 31u)) + ((x & mask) > threshold ? 1 : 0);
        }

        eStatus takeDiv(cOpContext& c)
        {
            const cTensor* a = c.input(0);
            const cTensor* b = c.input(1);
            const cTensor* out = c.output(0);
            if (!perTensor(a) || !perTensor(b) || !perTensor(out) || !sameType({a, b, out}))
                return kDeclines;
            const cQuantizedMultiplier m = quantizeMultiplier(double(scaleOf(*a) / (scaleOf(*b) * scaleOf(*out))));
            return m.fMultiplier > 0 ? kTakes : kDeclines;
        }

        template <typename T>
        void div(cOpContext& c)
        {
            const cTensor& a = *c.input(0);
            const cTensor& b = *c.input(1);
            cTensor& out = *c.output(0);
            const cQuantizedMultiplier m = quantizeMultiplier(double(scaleOf(a) / (scaleOf(b) * scaleOf(out))));
            const cActivationRange range = rangeOf<T>(out, c.fOp.fOptions.fActivation);
            const T* pa = dataOf<T>(a);
            const T* pb = dataOf<T>(b);
            T* py = dataOf<T>(out);
            forEachBroadcast(a, b, out, [&](int64_t n, int64_t i, int64_t j) {
                int32_t dividend = int32_t(pa[i]) - zeroOf(a), divisor = int32_t(pb[j]) - zeroOf(b);
                // A division by zero gives 0, as the int32 DIV does (TensorFlow Lite fails the invoke).
                if (divisor == 0)
                {
                    py[n] = T(std::min(std::max(zeroOf(out), range.fMin), range.fMax));
                    return;
                }
                if (divisor < 0)
                {
                    dividend = -dividend;
                    divisor = -divisor;
                }
                int32_t reciprocalShift = 0;
                const int32_t inverse = reciprocal(divisor, reciprocalShift);
                const int32_t headroom = leadingSignBits(dividend);
                const int32_t quotient = mul(int32_t(uint32_t(dividend) << headroom), inverse);
                const int32_t shift = m.fShift - reciprocalShift - headroom;
                const int64_t value = int64_t(dividedByPowerOfTwo(mul(quotient, m.fMultiplier), -shift)) + zeroOf(out);
                py[n] = T(std::min<int64_t>(std::max<int64_t>(value, range.fMin), range.fMax));
            });
        }

        const cKernel kDiv{"DIV", takeDiv, [](cOpContext& c) { withStoredType(c.input(0)->fType, [&](auto t) { div<decltype(t)>(c); }); }};
    }

    const cKernel& integerDiv() { return kDiv; }
}
