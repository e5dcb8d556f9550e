// Integer forms of element-wise quantised operators that rescale each value with fixed-point
// multipliers, as the converter's runtime computes them: RELU, RELU6, RELU_N1_TO_1 and RELU_0_TO_1
// (one multiplier, then the bounds; RELU and RELU6 of symmetric int16 as well), ABS (the distance from the zero point, rescaled where the scales
// differ), PRELU (one multiplier for values at or above the zero point, another for the product with
// alpha below it) and SQUARED_DIFFERENCE (both operands at a common scale with 7 bits of headroom, the
// difference squared and scaled to the output), RSQRT and L2_NORMALIZATION (a fixed-point inverse
// square root) and SQRT (a table of every stored value).

#include "tavrin/inference/support/IntegerKernelSupport.h"

#include <type_traits>

// A namespace of their own: in a batched build the other integer kernels' names are in scope.
namespace Inference::IntegerKernels::Elementwise
{
    namespace
    {
        using namespace KernelSupport;

        // The factor from input steps to output steps, worked out in float as that runtime does.
        cQuantizedMultiplier rescaling(const cTensor& iIn, const cTensor& iOut)
        {
            return quantizeMultiplier(double(scaleOf(iIn) / scaleOf(iOut)));
        }

        // RELU, RELU6, RELU_N1_TO_1, RELU_0_TO_1 ----------------------------------------------------

        eStatus takeClamp(cOpContext& c)
        {
            return perTensor(c.input(0)) && perTensor(c.output(0)) && sameType({c.input(0), c.output(0)}) ? kTakes : kDeclines;
        }

        // RELU and RELU6 take symmetric int16 operands as well (the other clamps have no int16 form
        // in that runtime).
        eStatus takeReluOrRelu6(cOpContext& c)
        {
            return symmetric16(c.input(0)) && symmetric16(c.output(0)) ? kTakes : takeClamp(c);
        }

        // The stored bounds of each clamp: its real bounds quantised with the output's parameters.
        template <typename T>
        cActivationRange clampRange(int32_t iCode, const cTensor& iOut)
        {
            switch (iCode)
            {
            case eOp_Relu: return rangeOf<T>(iOut, eActivation_Relu);
            case eOp_Relu6: return rangeOf<T>(iOut, eActivation_Relu6);
            case eOp_ReluN1To1: return rangeOf<T>(iOut, eActivation_ReluN1To1);
            default: return {rangeOf<T>(iOut, eActivation_Relu).fMin, rangeOf<T>(iOut, eActivation_ReluN1To1).fMax};
            }
        }

        template <typename T>
        void clamp(cOpContext& c)
        {
            const cTensor& in = *c.input(0);
            cTensor& out = *c.output(0);
            const cQuantizedMultiplier m = rescaling(in, out);
            const cActivationRange range = clampRange<T>(c.fOp.fCode, out);
            const T* x = dataOf<T>(in);
            T* y = dataOf<T>(out);
            for (int64_t i = 0; i < out.elements(); ++i)
                y[i] = T(requantise(int32_t(x[i]) - zeroOf(in), m, zeroOf(out), range));
        }

        void evalClamp(cOpContext& c)
        {
            withAnyStoredType(c.input(0)->fType, [&](auto t) { clamp<decltype(t)>(c); });
        }

        // ABS ---------------------------------------------------------------------------------

        template <typename T>
        void absolute(cOpContext& c)
        {
            const cTensor& in = *c.input(0);
            cTensor& out = *c.output(0);
            // Equal scales leave the distance as it is (the zero points may still differ).
            const bool rescales = scaleOf(in) != scaleOf(out);
            const cQuantizedMultiplier m = rescaling(in, out);
            const T* x = dataOf<T>(in);
            T* y = dataOf<T>(out);
            for (int64_t i = 0; i < out.elements(); ++i)
            {
                const int32_t distance = std::abs(int32_t(x[i]) - zeroOf(in));
                const int32_t steps = rescales ? multiplyByQuantizedMultiplier(distance, m) : distance;
                y[i] = T(std::min(std::max(steps + zeroOf(out), kLow<T>), kHigh<T>));
            }
        }

        // PRELU -------------------------------------------------------------------------------

        eStatus takePrelu(cOpContext& c)
        {
            const cTensor* in = c.input(0);
            const cTensor* alpha = c.input(1);
            const cTensor* out = c.output(0);
            return perTensor(in) && perTensor(alpha) && perTensor(out) && sameType({in, alpha, out}) ? kTakes : kDeclines;
        }

        template <typename T>
        void prelu(cOpContext& c)
        {
            const cTensor& in = *c.input(0);
            const cTensor& alpha = *c.input(1);
            cTensor& out = *c.output(0);
            const cQuantizedMultiplier identity = rescaling(in, out);
            const cQuantizedMultiplier scaled = quantizeMultiplier(double(scaleOf(in) * scaleOf(alpha) / scaleOf(out)));
            const cActivationRange whole{kLow<T>, kHigh<T>};
            const T* x = dataOf<T>(in);
            const T* a = dataOf<T>(alpha);
            T* y = dataOf<T>(out);
            forEachBroadcast(in, alpha, out, [&](int64_t n, int64_t i, int64_t j) {
                const int32_t v = int32_t(x[i]) - zeroOf(in);
                y[n] = T(v >= 0 ? requantise(v, identity, zeroOf(out), whole)
                                : requantise(v * (int32_t(a[j]) - zeroOf(alpha)), scaled, zeroOf(out), whole));
            });
        }

        // SQUARED_DIFFERENCE ------------------------------------------------------------------

        eStatus takeSquaredDifference(cOpContext& c)
        {
            const cTensor* a = c.input(0);
            const cTensor* b = c.input(1);
            const cTensor* out = c.output(0);
            return perTensor(a) && perTensor(b) && perTensor(out) && sameType({a, b, out}) ? kTakes : kDeclines;
        }

        // Each operand's steps times 2^7 at half the larger scale (both multipliers at most one half),
        // so the squared difference stays within 31 bits.
        constexpr int32_t kHeadroom = 7;

        template <typename T>
        void squaredDifference(cOpContext& c)
        {
            const cTensor& a = *c.input(0);
            const cTensor& b = *c.input(1);
            cTensor& out = *c.output(0);
            const double twiceMax = double(2.0f * std::max(scaleOf(a), scaleOf(b)));
            const cQuantizedMultiplier ma = quantizeMultiplier(double(scaleOf(a)) / twiceMax);
            const cQuantizedMultiplier mb = quantizeMultiplier(double(scaleOf(b)) / twiceMax);
            const cQuantizedMultiplier mOut =
                quantizeMultiplier(twiceMax * twiceMax / (double(1 << (2 * kHeadroom)) * double(scaleOf(out))));
            const cActivationRange whole{kLow<T>, kHigh<T>};
            const T* pa = dataOf<T>(a);
            const T* pb = dataOf<T>(b);
            T* y = dataOf<T>(out);
            forEachBroadcast(a, b, out, [&](int64_t n, int64_t i, int64_t j) {
                const int32_t sa = multiplyByQuantizedMultiplier((int32_t(pa[i]) - zeroOf(a)) * (1 << kHeadroom), ma);
                const int32_t sb = multiplyByQuantizedMultiplier((int32_t(pb[j]) - zeroOf(b)) * (1 << kHeadroom), mb);
                // Zero points beyond the stored range (which that runtime refuses) wrap rather than trap.
                const uint32_t difference = uint32_t(sa - sb);
                y[n] = T(requantise(int32_t(difference * difference), mOut, zeroOf(out), whole));
            });
        }

        // RSQRT of int8 operands --------------------------------------------------------------

        // The inverse square root of each value's steps carries 20 fractional bits into the
        // multiplier 1 / (sqrt(input scale) output scale); that runtime takes no uint8 form.
        constexpr int32_t kRsqrtBits = 20;

        cQuantizedMultiplier rsqrtScale(const cTensor& iIn, const cTensor& iOut)
        {
            return quantizeMultiplier(1.0 / double(std::sqrt(scaleOf(iIn)) * scaleOf(iOut)));
        }

        eStatus takeRsqrt(cOpContext& c)
        {
            const cTensor* in = c.input(0);
            const cTensor* out = c.output(0);
            if (!perTensor(in) || !perTensor(out) || !sameType({in, out}) || in->fType != eTensorType::Int8)
                return kDeclines;
            const cQuantizedMultiplier m = rsqrtScale(*in, *out);
            return m.fMultiplier > 0 && m.fShift - kRsqrtBits >= -31 ? kTakes : kDeclines;
        }

        // A value at the zero point gives the largest stored value; values below it (where that
        // runtime fails the invoke) are taken as one step.
        void rsqrt(cOpContext& c)
        {
            const cTensor& in = *c.input(0);
            cTensor& out = *c.output(0);
            const cQuantizedMultiplier m = rsqrtScale(in, out);
            const int8_t* x = dataOf<int8_t>(in);
            int8_t* y = dataOf<int8_t>(out);
            for (int64_t i = 0; i < out.elements(); ++i)
            {
                const int32_t steps = int32_t(x[i]) - zeroOf(in);
                if (steps == 0)
                {
                    y[i] = int8_t(kHigh<int8_t>);
                    continue;
                }
                const cQuantizedMultiplier inverse = inverseSqrtMultiplier(steps);
                const int32_t fixed = multiplyByQuantizedMultiplier(1, inverse.fMultiplier, inverse.fShift + kRsqrtBits);
                const int32_t value = multiplyByQuantizedMultiplier(fixed, m.fMultiplier, m.fShift - kRsqrtBits) + zeroOf(out);
                y[i] = int8_t(std::min(std::max(value, kLow<int8_t>), kHigh<int8_t>));
            }
        }

        // SQRT of int8 operands ---------------------------------------------------------------

        eStatus takeSqrt(cOpContext& c)
        {
            const cTensor* in = c.input(0);
            const cTensor* out = c.output(0);
            return perTensor(in) && perTensor(out) && sameType({in, out}) && in->fType == eTensorType::Int8 ? kTakes
                                                                                                           : kDeclines;
        }

        // That runtime works each stored value's root out in float and drops the fraction of its
        // steps (it does not round); values below the zero point, which have no real root, give the
        // output's zero point.
        void squareRoot(cOpContext& c)
        {
            const cTensor& in = *c.input(0);
            cTensor& out = *c.output(0);
            int8_t table[256];
            for (int32_t v = kLow<int8_t>; v <= kHigh<int8_t>; ++v)
            {
                const float root = std::sqrt(std::max(0.0f, scaleOf(in) * float(v - zeroOf(in))));
                const float steps = std::min(1e9f, root / scaleOf(out));
                table[v - kLow<int8_t>] = int8_t(std::min(std::max(int32_t(steps) + zeroOf(out), kLow<int8_t>), kHigh<int8_t>));
            }
            const int8_t* x = dataOf<int8_t>(in);
            int8_t* y = dataOf<int8_t>(out);
            for (int64_t i = 0; i < out.elements(); ++i)
                y[i] = table[int32_t(x[i]) - kLow<int8_t>];
        }

        // L2_NORMALIZATION with results in steps of 1/128 ----------------------------------------

        // The only output that runtime takes: scale 1/128, zero point 0 (int8) or 128 (uint8).
        eStatus takeL2Normalization(cOpContext& c)
        {
            const cTensor* in = c.input(0);
            const cTensor* out = c.output(0);
            if (!perTensor(in) || !perTensor(out) || !sameType({in, out}) || in->fDims.empty())
                return kDeclines;
            const int32_t zero = out->fType == eTensorType::Int8 ? 0 : 128;
            return scaleOf(*out) == 1.0f / 128.0f && zeroOf(*out) == zero ? kTakes : kDeclines;
        }

        // Each row's sum of squared steps (wrapping in 32 bits as there) gives one inverse square
        // root; each value's steps times 128 are scaled by it.
        template <typename T>
        void l2Normalization(cOpContext& c)
        {
            const cTensor& in = *c.input(0);
            cTensor& out = *c.output(0);
            const int64_t depth = in.fDims.back();
            if (depth == 0)
                return;
            const T* x = dataOf<T>(in);
            T* y = dataOf<T>(out);
            for (int64_t row = 0; row < in.elements() / depth; ++row, x += depth, y += depth)
            {
                uint32_t sum = 0;
                for (int64_t k = 0; k < depth; ++k)
                {
                    const int32_t steps = int32_t(x[k]) - zeroOf(in);
                    sum += uint32_t(steps * steps);
                }
                const cQuantizedMultiplier inverse = inverseSqrtMultiplier(int32_t(sum));
                for (int64_t k = 0; k < depth; ++k)
                {
                    const int32_t steps = int32_t(x[k]) - zeroOf(in);
                    // int8 folds the factor 128 into the shift, uint8 multiplies the steps by it.
                    const int32_t value =
                        (std::is_same_v<T, int8_t> ? multiplyByQuantizedMultiplier(steps, inverse.fMultiplier, inverse.fShift + 7)
                                                   : multiplyByQuantizedMultiplier(steps * 128, inverse)) +
                        zeroOf(out);
                    y[k] = T(std::min(std::max(value, kLow<T>), kHigh<T>));
                }
            }
        }

        const cKernel kRelu{"RELU", takeReluOrRelu6, evalClamp};
        const cKernel kRelu6{"RELU6", takeReluOrRelu6, evalClamp};
        const cKernel kReluN1To1{"RELU_N1_TO_1", takeClamp, evalClamp};
        const cKernel kRelu0To1{"RELU_0_TO_1", takeClamp, evalClamp};
        const cKernel kAbs{"ABS", takeClamp,
                           [](cOpContext& c) { withStoredType(c.input(0)->fType, [&](auto t) { absolute<decltype(t)>(c); }); }};
        const cKernel kPrelu{"PRELU", takePrelu,
                             [](cOpContext& c) { withStoredType(c.input(0)->fType, [&](auto t) { prelu<decltype(t)>(c); }); }};
        const cKernel kSquaredDifference{"SQUARED_DIFFERENCE", takeSquaredDifference, [](cOpContext& c) {
                                             withStoredType(c.input(0)->fType,
                                                            [&](auto t) { squaredDifference<decltype(t)>(c); });
                                         }};
        const cKernel kRsqrt{"RSQRT", takeRsqrt, rsqrt};
        const cKernel kSqrt{"SQRT", takeSqrt, squareRoot};
        const cKernel kL2Normalization{"L2_NORMALIZATION", takeL2Normalization, [](cOpContext& c) {
                                           withStoredType(c.input(0)->fType, [&](auto t) { l2Normalization<decltype(t)>(c); });
                                       }};
    }
}

namespace Inference::IntegerKernels
{
    void addIntegerElementwiseKernels(std::map<int32_t, const cKernel*>& ioKernels)
    {
        ioKernels[eOp_Relu] = &Elementwise::kRelu;
        ioKernels[eOp_Relu6] = &Elementwise::kRelu6;
        ioKernels[eOp_ReluN1To1] = &Elementwise::kReluN1To1;
        ioKernels[eOp_Relu0To1] = &Elementwise::kRelu0To1;
        ioKernels[eOp_Abs] = &Elementwise::kAbs;
        ioKernels[eOp_Prelu] = &Elementwise::kPrelu;
        ioKernels[eOp_SquaredDifference] = &Elementwise::kSquaredDifference;
        ioKernels[eOp_Rsqrt] = &Elementwise::kRsqrt;
        ioKernels[eOp_Sqrt] = &Elementwise::kSqrt;
        ioKernels[eOp_L2Normalization] = &Elementwise::kL2Normalization;
    }
}
