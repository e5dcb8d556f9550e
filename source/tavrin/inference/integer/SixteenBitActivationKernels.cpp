// The int16 forms of LOGISTIC, TANH and SOFTMAX (symmetric 16-bit activations, as 16x8 models store
// them), computed as the converter's runtime computes them: the logistic and tanh interpolate one
// table of the logistic function, the softmax looks its exponentials and its reciprocal up in two
// interpolated tables of 513 entries, so the results match that runtime's bit for bit.

#include "tavrin/inference/support/IntegerKernelSupport.h"

#include <cmath>

namespace Inference::IntegerKernels
{
    namespace
    {
        // 65536 sigmoid(i / 24) for i in [0, 256), as that runtime tabulates it: a few entries are a
        // step off the nearest (the table was fitted for interpolation), so they are listed, not
        // computed. tanh(x) = 2 sigmoid(2x) - 1 reads the same table.
        constexpr uint16_t kSigmoid[256] = {
            32768, 33451, 34133, 34813, 35493, 36169, 36843, 37513, 38180, 38841, 39498, 40149, 40794, 41432, 42064, 42688,
            43304, 43912, 44511, 45102, 45683, 46255, 46817, 47369, 47911, 48443, 48964, 49475, 49975, 50464, 50942, 51409,
            51865, 52311, 52745, 53169, 53581, 53983, 54374, 54755, 55125, 55485, 55834, 56174, 56503, 56823, 57133, 57433,
            57724, 58007, 58280, 58544, 58800, 59048, 59288, 59519, 59743, 59959, 60168, 60370, 60565, 60753, 60935, 61110,
            61279, 61441, 61599, 61750, 61896, 62036, 62172, 62302, 62428, 62549, 62666, 62778, 62886, 62990, 63090, 63186,
            63279, 63368, 63454, 63536, 63615, 63691, 63765, 63835, 63903, 63968, 64030, 64090, 64148, 64204, 64257, 64308,
            64357, 64405, 64450, 64494, 64536, 64576, 64614, 64652, 64687, 64721, 64754, 64786, 64816, 64845, 64873, 64900,
            64926, 64950, 64974, 64997, 65019, 65039, 65060, 65079, 65097, 65115, 65132, 65149, 65164, 65179, 65194, 65208,
            65221, 65234, 65246, 65258, 65269, 65280, 65291, 65301, 65310, 65319, 65328, 65337, 65345, 65352, 65360, 65367,
            65374, 65381, 65387, 65393, 65399, 65404, 65410, 65415, 65420, 65425, 65429, 65433, 65438, 65442, 65445, 65449,
            65453, 65456, 65459, 65462, 65465, 65468, 65471, 65474, 65476, 65479, 65481, 65483, 65485, 65488, 65489, 65491,
            65493, 65495, 65497, 65498, 65500, 65501, 65503, 65504, 65505, 65507, 65508, 65509, 65510, 65511, 65512, 65513,
            65514, 65515, 65516, 65517, 65517, 65518, 65519, 65520, 65520, 65521, 65522, 65522, 65523, 65523, 65524, 65524,
            65525, 65525, 65526, 65526, 65526, 65527, 65527, 65528, 65528, 65528, 65529, 65529, 65529, 65529, 65530, 65530,
            65530, 65530, 65531, 65531, 65531, 65531, 65531, 65532, 65532, 65532, 65532, 65532, 65532, 65533, 65533, 65533,
            65533, 65533, 65533, 65533, 65533, 65534, 65534, 65534, 65534, 65534, 65534, 65534, 65534, 65534, 65534, 65535,
        };

        // Input scales of a power of two near 2^-12 -------------------------------------------

        // 16-bit fixed point as gemmlowp computes it: values of n integer bits are raw / 2^(15 - n);
        // sums and differences wrap as 16-bit ones do; products round and saturate.
        namespace Fixed16
        {
            inline int16_t add(int32_t a, int32_t b) { return int16_t(a + b); }
            inline int16_t sub(int32_t a, int32_t b) { return int16_t(a - b); }
            inline int16_t saturatingAdd(int32_t a, int32_t b) { return int16_t(std::min(32767, std::max(-32768, a + b))); }
            // The high half of 2 a b, rounded to nearest; -1 * -1 saturates.
            inline int16_t mul(int16_t a, int16_t b)
            {
                if (a == INT16_MIN && b == INT16_MIN)
                    return INT16_MAX;
                const int32_t ab = int32_t(a) * int32_t(b);
                return int16_t((ab + (ab >= 0 ? 1 << 14 : 1 - (1 << 14))) / (1 << 15));
            }
            inline int16_t halfSum(int32_t a, int32_t b)
            {
                const int32_t sum = a + b;
                return int16_t((sum + (sum >= 0 ? 1 : -1)) / 2);
            }
            // x * 2^e: rounding to nearest for e < 0, saturating for e > 0.
            inline int16_t timesPowerOfTwo(int16_t x, int e)
            {
                if (e < 0)
                {
                    const int32_t mask = (1 << -e) - 1;
                    const int32_t threshold = (mask >> 1) + (x < 0 ? 1 : 0);
                    return int16_t((x >> -e) + ((x & mask) > threshold ? 1 : 0));
                }
                const int32_t limit = (1 << (15 - e)) - 1;
                return x > limit ? INT16_MAX : x < -limit ? INT16_MIN : int16_t(x * (1 << e));
            }
            // A constant written with 31 fractional bits, rounded to 15.
            inline int16_t constant(int32_t iRaw31) { return int16_t(roundingDivideByPOT(iRaw31, 16)); }

            // exp(a) for a in [-1/4, 0), 0 integer bits: a Taylor expansion around -1/8.
            int16_t expNearZero(int16_t a)
            {
                const int16_t expEighth = constant(1895147668), third = constant(715827883);
                const int16_t x = add(a, 1 << 12);
                const int16_t x2 = mul(x, x), x3 = mul(x2, x), x4 = mul(x2, x2);
                const int16_t rest = timesPowerOfTwo(add(mul(add(timesPowerOfTwo(x4, -2), x3), third), x2), -1);
                return saturatingAdd(expEighth, mul(expEighth, add(x, rest)));
            }

            // exp(a) for a < 0 of iBits integer bits: the last quarter step from the expansion, each
            // further bit of -a a factor exp(-2^k).
            int16_t expOfNegative(int16_t a, int iBits)
            {
                const int fraction = 15 - iBits;
                const int16_t quarter = int16_t(1 << (fraction - 2));
                const int16_t inQuarter = sub(a & (quarter - 1), quarter);
                int16_t result = expNearZero(timesPowerOfTwo(inQuarter, iBits));
                const int16_t remainder = sub(inQuarter, a);
                static const int32_t kFactors[7] = {1672461947, 1302514674, 790015084, 290630308, 39332535, 720401, 242};
                for (int e = -2; e <= 4 && e < iBits; ++e)
                    if (remainder & (1 << (fraction + e)))
                        result = mul(result, constant(kFactors[e + 2]));
                return a == 0 ? INT16_MAX : result;
            }

            // Newton-Raphson for 1 / (1 + a), a in [0, 1), in 2 integer bits; the result of 2 bits.
            int16_t reciprocalOfOnePlus(int16_t a)
            {
                const int16_t halfDenominator = halfSum(a, INT16_MAX);
                int16_t x = add(constant(1515870810), mul(halfDenominator, constant(-1010580540)));
                for (int i = 0; i < 3; ++i)
                    x = add(x, timesPowerOfTwo(mul(x, sub(1 << 13, mul(halfDenominator, x))), 2));
                return x;
            }

            // The logistic of a (3 integer bits), 0 integer bits.
            int16_t logistic(int16_t a)
            {
                if (a == 0)
                    return constant(1 << 30);
                const int16_t magnitude = a > 0 ? a : int16_t(-a);
                const int16_t positive = timesPowerOfTwo(reciprocalOfOnePlus(expOfNegative(int16_t(-magnitude), 3)), 1);
                return a > 0 ? positive : sub(INT16_MAX, positive);
            }

            // The tanh of a (3 integer bits): (1 - exp(-2|a|)) / (1 + exp(-2|a|)), 0 integer bits.
            int16_t tanh(int16_t a)
            {
                if (a == 0)
                    return 0;
                const int16_t negative = a < 0 ? a : int16_t(-a);
                const int16_t t = timesPowerOfTwo(sub(reciprocalOfOnePlus(expOfNegative(negative, 4)), 1 << 13), 2);
                return a < 0 ? int16_t(-t) : t;
            }
        }

        // The input's steps as 2^-12 (a shift of 0) or 2^-11 (1, the tanh only), or -1.
        int32_t fixedPointShift(float iScale, bool iTanh)
        {
            int32_t exponent = 0;
            if (!powerOfTwo(iScale, exponent))
                return -1;
            return exponent == -12 ? 0 : iTanh && exponent == -11 ? 1 : -1;
        }

        void fixedPointFunction(cOpContext& c, bool iTanh)
        {
            const int32_t shift = fixedPointShift(scaleOf(*c.input(0)), iTanh);
            const int16_t* x = c.input(0)->int16Data();
            int16_t* y = c.output(0)->int16Data();
            for (int64_t i = 0; i < c.output(0)->elements(); ++i)
            {
                const int16_t in = shift == 1 ? Fixed16::timesPowerOfTwo(x[i], 1) : x[i];
                y[i] = iTanh ? Fixed16::tanh(in) : Fixed16::logistic(in);
            }
        }

        // The input brought to steps of 1/(3 * 4096) (the table's): x * fMultiplier, rounded, >> fShift.
        struct cTableInput
        {
            int32_t fMultiplier = 0;
            int32_t fShift = 0;
        };

        // False where the product would overflow 32 bits.
        bool tableInput(float iScale, cTableInput& oInput)
        {
            double multiplier = double(iScale) * 4096.0 * 3.0;
            int32_t shift = 0;
            while (multiplier <= 32767.0 / 2.0 && shift <= 30)
            {
                ++shift;
                multiplier *= 2.0;
            }
            if (!(multiplier < 32768.0))
                return false;
            oInput = {int32_t(multiplier), shift};
            return true;
        }

        bool takesTableFunction(const cOpContext& c, bool iTanh)
        {
            const cTensor* in = c.input(0);
            const cTensor* out = c.output(0);
            if (!symmetric16(in) || !symmetric16(out))
                return false;
            int32_t exponent = 0;
            if (iTanh ? !powerOfTwo(scaleOf(*out), exponent) || exponent != -15 : scaleOf(*out) != 1.0f / 32768.0f)
                return false;
            cTableInput table;
            return fixedPointShift(scaleOf(*in), iTanh) >= 0 || tableInput(scaleOf(*in), table);
        }

        void tableFunction(cOpContext& c, bool iTanh)
        {
            const cTensor& in = *c.input(0);
            cTensor& out = *c.output(0);
            if (fixedPointShift(scaleOf(in), iTanh) >= 0)
                return fixedPointFunction(c, iTanh);
            cTableInput t;
            tableInput(scaleOf(in), t);
            const int32_t round = t.fShift > 0 ? 1 << (t.fShift - 1) : 0;
            // The logistic reads the table at steps of 1/24 (512 input steps), the tanh at half those.
            const int32_t fraction = iTanh ? 8 : 9;
            const int16_t* x = in.int16Data();
            int16_t* y = out.int16Data();
            for (int64_t i = 0; i < out.elements(); ++i)
            {
                const int32_t value = (int32_t(x[i]) * t.fMultiplier + round) >> t.fShift;
                const uint32_t magnitude = uint32_t(std::abs(value));
                const uint32_t at = magnitude >> fraction;
                int32_t result;
                if (at >= 255)
                    result = iTanh ? 0xFFFF << 8 : 0x7FFF << 10;
                else
                {
                    const int32_t low = kSigmoid[at], high = kSigmoid[at + 1];
                    const int32_t part = int32_t(magnitude & ((1u << fraction) - 1u));
                    result = (low << fraction) + part * (high - low);
                }
                if (iTanh)
                    result = (value >= 0 ? result - (1 << 23) + (1 << 7) : -result + (1 << 23) + (1 << 7) - 1) >> 8;
                else
                    result = (value >= 0 ? result + (1 << 9) : (1 << 25) - result + (1 << 9) - 1) >> 10;
                y[i] = int16_t(result);
            }
        }

        // Softmax ------------------------------------------------------------------------------

        // f over the stored values of [-32768, 32767] read as iInScale * (q - iInZero), in 512
        // steps and one more entry for the last slope, each entry moved by half the error its
        // interpolation would make at the step's middle; results in steps of 2/65535 of [-1, 1].
        template <typename F>
        void fillTable(double iInScale, int32_t iInZero, F iFunction, int16_t* oTable)
        {
            const double outScale = 2.0 / 65535.0;
            const double inMin = iInScale * double(-32768 - iInZero);
            const double inMax = iInScale * double(32767 - iInZero);
            const double outMin = outScale * -32768.0, outMax = outScale * 32767.0;
            const double step = (inMax - inMin) / 512;
            const double halfStep = step / 2;
            const double inverse = 65536.0 / (outMax - outMin);
            auto stored = [](double v) { return int16_t(std::min(std::max(v, -32768.0), 32767.0)); };
            for (int i = 0; i < 512; ++i)
            {
                const double value = iFunction(inMin + i * step);
                const double middle = iFunction(inMin + i * step + halfStep);
                const double next = iFunction(inMin + (i + 1) * step);
                const double sample = std::round(value * inverse);
                const double interpolated = std::round((next * inverse + std::round(value * inverse)) / 2);
                const double bias = std::round((interpolated - std::round(middle * inverse)) / 2);
                oTable[i] = stored(sample - bias);
            }
            oTable[512] = stored(std::round(iFunction(inMax) * inverse));
        }

        int16_t lookUp(int16_t iValue, const int16_t* iTable)
        {
            const int32_t at = 256 + (iValue >> 7);
            const int32_t offset = iValue & 0x7f;
            const int32_t slope = iTable[at + 1] - iTable[at];
            return int16_t(iTable[at] + ((slope * offset + 64) >> 7));
        }

        int16_t saturate16(int32_t iValue) { return int16_t(std::min(std::max(iValue, -32768), 32767)); }

        struct cSoftmaxTables
        {
            int16_t fExp[513];
            int16_t fReciprocal[513];  // 1 / (1 + x) for x in [0, 1]
            cQuantizedMultiplier fInput;  // input steps times beta to steps of 10/65535

            explicit cSoftmaxTables(const cOpContext& c)
            {
                fillTable(10.0 / 65535.0, 32767, [](double v) { return std::exp(v); }, fExp);
                fillTable(1.0 / 65535.0, -32768, [](double v) { return 1.0 / (1.0 + v); }, fReciprocal);
                fInput = quantizeMultiplier(double(scaleOf(*c.input(0))) * double(c.fOp.fOptions.fBeta) / (10.0 / 65535.0));
            }
        };
    }

    bool takesSixteenBitLogistic(const cOpContext& c) { return takesTableFunction(c, false); }
    bool takesSixteenBitTanh(const cOpContext& c) { return takesTableFunction(c, true); }
    void sixteenBitLogistic(cOpContext& c) { tableFunction(c, false); }
    void sixteenBitTanh(cOpContext& c) { tableFunction(c, true); }

    // Ranks 1 to 4, zero points 0, the output in steps of 1/32768; rows short enough that the sum of
    // their exponentials (each below 2^15) stays within 31 bits.
    bool takesSixteenBitSoftmax(const cOpContext& c)
    {
        const cTensor* in = c.input(0);
        const cTensor* out = c.output(0);
        if (!symmetric16(in) || !symmetric16(out) || in->fDims.empty() || in->fDims.size() > 4)
            return false;
        const cQuantizedMultiplier m = quantizeMultiplier(double(scaleOf(*in)) * double(c.fOp.fOptions.fBeta) / (10.0 / 65535.0));
        return std::fabs(scaleOf(*out) - 1.0f / 32768.0f) <= 0.001f / 32768.0f && in->fDims.back() <= 65536 &&
               m.fMultiplier != 0;
    }

    void sixteenBitSoftmax(cOpContext& c)
    {
        const cTensor& in = *c.input(0);
        cTensor& out = *c.output(0);
        const int32_t depth = in.fDims.back();
        if (depth == 0)
            return;
        const auto tables = KernelSupport::kernelState<cSoftmaxTables>(c, true, [&] { return cSoftmaxTables(c); });
        const int64_t rows = in.elements() / depth;
        const int16_t* x = in.int16Data();
        int16_t* y = out.int16Data();
        for (int64_t r = 0; r < rows; ++r, x += depth, y += depth)
        {
            const int32_t top = *std::max_element(x, x + depth);
            int32_t sum = 0;
            for (int32_t i = 0; i < depth; ++i)
            {
                // The distance below the row's largest value scaled so that [-65535, 0] is [-10, 0],
                // then moved to [-32768, 32767] for the table.
                const int32_t scaled = multiplyByQuantizedMultiplier(int32_t(x[i]) - top, tables->fInput);
                y[i] = lookUp(saturate16(scaled + 32767), tables->fExp);
                sum += y[i];
            }
            // 1 / sum: the sum normalised to [1, 2) in steps of 2^-15, less one, moved to the
            // table's range; the shift left undoes the normalisation.
            const int32_t headroom = leadingZeros(uint32_t(sum));
            const int32_t shifted = int32_t(((int64_t(sum) << (headroom - 1)) + (1 << 13)) >> 14);
            const int16_t reciprocal = lookUp(saturate16(shifted - (1 << 15) - (1 << 16)), tables->fReciprocal);
            const int32_t shift = 31 - headroom;
            const int64_t round = int64_t(1) << (shift - 1);
            for (int32_t i = 0; i < depth; ++i)
            {
                const int64_t value = (int64_t(y[i]) * reciprocal + round) >> shift;
                y[i] = int16_t(std::min<int64_t>(std::max<int64_t>(value, 0), 32767));
            }
        }
    }
}
