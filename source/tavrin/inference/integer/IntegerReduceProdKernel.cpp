// REDUCE_PROD of int8 or int16 operands as the converter's runtime computes it: the first factor's
// steps as they are, each further product and the final one rescaled by input scale over the n-th
// root of the output scale (n the reduced elements per result, so n rescalings in all), in 64 bits
// with the multiplier rounded to 16 bits, keeping the low 32 bits (large products wrap there).

#include "tavrin/inference/support/IntegerKernelSupport.h"
#include "tavrin/inference/support/TypedKernelSupport.h"

namespace Inference::ReductionKernels
{
    // The sorted distinct axes of a reduction (ReductionKernels.cpp).
    eStatus axesOf(cOpContext& c, const cTensor& iInput, std::vector<int32_t>& oAxes);
}

namespace Inference::IntegerKernels
{
    namespace
    {
        cQuantizedMultiplier productScaling(const cTensor& iIn, const cTensor& iOut)
        {
            const double reduced = double(iIn.shapeElements() / iOut.shapeElements());
            return quantizeMultiplier(double(scaleOf(iIn)) / std::pow(double(scaleOf(iOut)), 1.0 / reduced));
        }

        // int8 per tensor or symmetric int16 (that runtime multiplies uint8 products in float);
        // a multiplier its 64-bit rescaling takes.
        eStatus takeReduceProd(cOpContext& c)
        {
            const cTensor* in = c.input(0);
            const cTensor* out = c.output(0);
            const bool int8 = perTensor(in) && perTensor(out) && in->fType == eTensorType::Int8;
            if (!(int8 || (symmetric16(in) && symmetric16(out))) || !sameType({in, out}) || out->shapeElements() == 0 ||
                in->shapeElements() == 0)
                return kDeclines;
            const cQuantizedMultiplier m = productScaling(*in, *out);
            return m.fMultiplier > 0 && m.fShift >= -31 && m.fShift < 8 ? kTakes : kDeclines;
        }

        template <typename T>
        void reduceProd(cOpContext& c)
        {
            const cTensor& in = *c.input(0);
            cTensor& out = *c.output(0);
            std::vector<int32_t> axes;
            ReductionKernels::axesOf(c, in, axes);
            const cQuantizedMultiplier m = productScaling(in, out);
            std::vector<int32_t> product(size_t(out.elements()));
            std::vector<bool> started(product.size(), false);
            std::vector<int32_t> kept = in.fDims;
            for (int32_t axis : axes)
                kept[size_t(axis)] = 1;
            const T* x = dataOf<T>(in);
            TypedSupport::forEachBroadcast<1>(in.fDims, {&kept}, [&](int64_t n, const std::array<int64_t, 1>& at) {
                const int32_t steps = int32_t(x[n]) - zeroOf(in);
                const size_t k = size_t(at[0]);
                product[k] = started[k] ? int32_t(uint32_t(rescaled64(int64_t(product[k]) * steps, m))) : steps;
                started[k] = true;
            });
            T* y = dataOf<T>(out);
            for (size_t k = 0; k < product.size(); ++k)
            {
                const int32_t value = int32_t(uint32_t(rescaled64(product[k], m))) + zeroOf(out);
                y[k] = T(std::min(std::max(value, kLow<T>), kHigh<T>));
            }
        }

        const cKernel kReduceProd{"REDUCE_PROD", takeReduceProd, [](cOpContext& c) {
                                      if (c.input(0)->fType == eTensorType::Int16)
                                          reduceProd<int16_t>(c);
                                      else
                                          reduceProd<int8_t>(c);
                                  }};
    }

    const cKernel& integerReduceProd() { return kReduceProd; }
}
