// LOG_SOFTMAX of int8 or uint8 operands as the converter's runtime computes it: the exponentials of
// each value's distance below its row's largest from a float table of every distance, summed in
// float, the sum's logarithm subtracted in the output's steps and rounded to even.

#include "tavrin/inference/support/IntegerKernelSupport.h"

namespace Inference::IntegerKernels
{
    namespace
    {
        // The only output that runtime takes: steps of 16/256 below the type's largest value.
        eStatus takeLogSoftmax(cOpContext& c)
        {
            const cTensor* in = c.input(0);
            const cTensor* out = c.output(0);
            if (!perTensor(in) || !perTensor(out) || !sameType({in, out}) || in->fDims.empty())
                return kDeclines;
            const int32_t zero = out->fType == eTensorType::Int8 ? 127 : 255;
            return scaleOf(*out) == 16.0f / 256.0f && zeroOf(*out) == zero ? kTakes : kDeclines;
        }

        template <typename T>
        void logSoftmax(cOpContext& c)
        {
            const cTensor& in = *c.input(0);
            cTensor& out = *c.output(0);
            const int64_t depth = in.fDims.back();
            if (depth == 0)
                return;
            float table[256];
            for (int32_t d = 0; d < 256; ++d)
                table[d] = std::exp(-scaleOf(in) * float(d));
            // The zero point cancels: stored values are scaled as they are.
            const float scale = scaleOf(in) / scaleOf(out);
            const T* x = dataOf<T>(in);
            T* y = dataOf<T>(out);
            for (int64_t row = 0; row < in.elements() / depth; ++row, x += depth, y += depth)
            {
                const int32_t top = *std::max_element(x, x + depth);
                float sum = 0.0f;
                for (int64_t k = 0; k < depth; ++k)
                    sum += table[top - int32_t(x[k])];
                const float offset = (scaleOf(in) * float(top) + std::log(sum)) / scaleOf(out);
                for (int64_t k = 0; k < depth; ++k)
                {
                    const float steps = std::max(-1e9f, std::min(1e9f, scale * float(x[k]) - offset));
                    const int32_t value = int32_t(std::nearbyint(steps)) + zeroOf(out);
                    y[k] = T(std::min(std::max(value, kLow<T>), kHigh<T>));
                }
            }
        }

        const cKernel kLogSoftmax{"LOG_SOFTMAX", takeLogSoftmax,
                                  [](cOpContext& c) { withStoredType(c.input(0)->fType, [&](auto t) { logSoftmax<decltype(t)>(c); }); }};
    }

    const cKernel& integerLogSoftmax() { return kLogSoftmax; }
}
