// Element-wise operators beyond the arithmetic of Kernels.cpp, quantisation boundaries and fake quantisation, L2
// normalisation and batched matrix products (float, and the integer form of int8 ones).

#include "tavrin/inference/support/IntegerKernelSupport.h"
#include "tavrin/inference/support/KernelSupport.h"

namespace Inference
{
    namespace
    {
        using namespace KernelSupport;

        const cKernel kMaximum{"MAXIMUM", prepareBinary,
                               [](cOpContext& c) { evalBinary(c, [](auto x, auto y) { return std::max(x, y); }); }};
        const cKernel kMinimum{"MINIMUM", prepareBinary,
                               [](cOpContext& c) { evalBinary(c, [](auto x, auto y) { return std::min(x, y); }); }};
        // An int32 division by zero gives 0 (and the one overflowing quotient wraps) rather than a trap.
        const cKernel kDiv{"DIV", prepareBinary, [](cOpContext& c) {
                               evalBinary(c, [](auto x, auto y) {
                                   if constexpr (std::is_integral_v<decltype(x)>)
                                   {
                                       if (y == 0)
                                           return decltype(x)(0);
                                       if (y == -1)
                                           return decltype(x)(0u - uint32_t(x));
                                   }
                                   return decltype(x)(x / y);
                               });
                           }};

        const cKernel kLeakyRelu{"LEAKY_RELU", prepareUnaryFloat, [](cOpContext& c) {
                                     const float alpha = c.fOp.fOptions.fAlpha;
                                     evalUnary(c, [alpha](float x) { return x >= 0.0f ? x : alpha * x; });
                                 }};
        // As the default delegate computes it: x times (x times the rounded sixth plus a half)
        // limited to [0, 1].
        const cKernel kHardSwish{"HARD_SWISH", prepareUnaryFloat, [](cOpContext& c) {
                                     evalUnary(c, [](float x) {
                                         return x * std::min(1.0f, std::max(0.0f, x * (1.0f / 6.0f) + 0.5f));
                                     });
                                 }};
        const cKernel kExp{"EXP", prepareUnaryFloat, [](cOpContext& c) { evalUnary(c, [](float x) { return std::exp(x); }); }};
        const cKernel kNeg{"NEG", prepareUnaryFloat, [](cOpContext& c) { evalUnary(c, [](float x) { return -x; }); }};

        // FAKE_QUANT: values clamped to the range and rounded to its 2^bits levels, the range first
        // moved so that zero is a level exactly. The narrow range (the lowest level unused) is refused:
        // what TensorFlow Lite's kernel computes for it is not settled here.
        struct cFakeLevels
        {
            float fScale, fLow, fHigh;
        };

        cFakeLevels fakeLevels(const cOperatorOptions& o)
        {
            const float lowest = 0.0f, highest = float((1 << o.fNumBits) - 1);
            const float scale = (o.fQuantMax - o.fQuantMin) / (highest - lowest);
            const float zeroFromMin = lowest - o.fQuantMin / scale;
            const float zero = zeroFromMin < lowest ? lowest : zeroFromMin > highest ? highest : std::round(zeroFromMin);
            return {scale, (lowest - zero) * scale, (highest - zero) * scale};
        }

        eStatus prepareFakeQuant(cOpContext& c)
        {
            if (prepareUnaryFloat(c) != eStatus::Ok)
                return eStatus::Error;
            const cOperatorOptions& o = c.fOp.fOptions;
            if (o.fNumBits < 2 || o.fNumBits > 16)
                return c.fail("fake quantisation takes 2 to 16 bits, not " + std::to_string(o.fNumBits));
            if (o.fNarrowRange)
                return c.fail("fake quantisation over the narrow range is not supported");
            if (!(o.fQuantMin < o.fQuantMax) || !std::isfinite(o.fQuantMax - o.fQuantMin))
                return c.fail("fake quantisation needs a finite range whose minimum is below its maximum");
            return eStatus::Ok;
        }

        void evalFakeQuant(cOpContext& c)
        {
            const cFakeLevels l = fakeLevels(c.fOp.fOptions);
            const float inverse = 1.0f / l.fScale;
            evalUnary(c, [&](float x) {
                const float shifted = std::min(l.fHigh, std::max(l.fLow, x)) - l.fLow;
                return std::round(shifted * inverse) * l.fScale + l.fLow;
            });
        }

        const cKernel kFakeQuant{"FAKE_QUANT", prepareFakeQuant, evalFakeQuant};

        // QUANTIZE runs on the float copies of its quantised operands (Interpreter.h), where it is a
        // copy: the interpreter's copying in and out does its work (DEQUANTIZE: TypedKernels.cpp).
        const cKernel kQuantize{"QUANTIZE", prepareUnaryFloat, evalCopy};

        // x / max(|x|, 1e-6) along the last dimension.
        eStatus prepareL2Normalization(cOpContext& c)
        {
            if (prepareUnaryFloat(c) != eStatus::Ok || checkActivation(c) != eStatus::Ok)
                return eStatus::Error;
            if (c.input(0)->fDims.empty())
                return c.fail("L2_NORMALIZATION needs at least one dimension");
            return eStatus::Ok;
        }

        void evalL2Normalization(cOpContext& c)
        {
            const cTensor& in = *c.input(0);
            const int32_t depth = in.fDims.back();
            if (depth == 0)
                return;
            const int64_t rows = in.elements() / depth;
            const float* x = in.floatData();
            float* y = c.output(0)->floatData();
            const int32_t activation = c.fOp.fOptions.fActivation;
            for (int64_t r = 0; r < rows; ++r, x += depth, y += depth)
            {
                float squares = 0.0f;
                for (int32_t i = 0; i < depth; ++i)
                    squares += x[i] * x[i];
                const float norm = std::max(std::sqrt(squares), 1e-6f);
                for (int32_t i = 0; i < depth; ++i)
                    y[i] = activate(x[i] / norm, activation);
            }
        }

        const cKernel kL2Normalization{"L2_NORMALIZATION", prepareL2Normalization, evalL2Normalization};

        // BATCH_MATMUL: [..., M, K] x [..., K, N] (either side transposed by its adjoint flag), the
        // leading dimensions broadcast.
        struct cMatMulShape
        {
            int32_t m, k, n;
            std::vector<int32_t> batch;
        };

        bool matMulShape(const cOpContext& c, cMatMulShape& oShape)
        {
            const std::vector<int32_t>& a = c.input(0)->fDims;
            const std::vector<int32_t>& b = c.input(1)->fDims;
            if (a.size() < 2 || b.size() < 2 || a.size() > 6 || b.size() > 6)
                return false;
            const cOperatorOptions& o = c.fOp.fOptions;
            const int32_t aRows = a[a.size() - 2], aCols = a.back(), bRows = b[b.size() - 2], bCols = b.back();
            oShape.m = o.fAdjX ? aCols : aRows;
            oShape.k = o.fAdjX ? aRows : aCols;
            oShape.n = o.fAdjY ? bRows : bCols;
            if ((o.fAdjY ? bCols : bRows) != oShape.k)
                return false;
            const size_t rank = std::max(a.size(), b.size()) - 2;
            oShape.batch.assign(rank, 1);
            for (size_t i = 0; i < rank; ++i)
            {
                const size_t fromEnd = rank - i;  // 1 = the last batch dimension
                const int32_t da = fromEnd <= a.size() - 2 ? a[a.size() - 2 - fromEnd] : 1;
                const int32_t db = fromEnd <= b.size() - 2 ? b[b.size() - 2 - fromEnd] : 1;
                if (da != db && da != 1 && db != 1)
                    return false;
                oShape.batch[i] = da == 1 ? db : da;
            }
            return true;
        }

        eStatus prepareBatchMatMul(cOpContext& c)
        {
            if (requireCounts(c, 2, 2, 1) != eStatus::Ok)
                return eStatus::Error;
            if (!isFloat(c.input(0)) || !isFloat(c.input(1)) || !isFloat(c.output(0)))
                return c.fail("BATCH_MATMUL runs on float32 tensors");
            if (refuseUnsignedHybrid(c, c.input(0), c.input(1), "BATCH_MATMUL") != eStatus::Ok)
                return eStatus::Error;
            cMatMulShape shape;
            if (!matMulShape(c, shape))
                return c.fail("BATCH_MATMUL of " + dimsText(c.input(0)->fDims) + " and " + dimsText(c.input(1)->fDims) +
                              " does not fit");
            std::vector<int32_t> dims = shape.batch;
            dims.push_back(shape.m);
            dims.push_back(shape.n);
            c.output(0)->fDims = dims;
            return eStatus::Ok;
        }

        // Each result sums a(i, k) + iOffsetA times b(k, j) + iOffsetB in A and stores iFinish of the sum.
        template <typename T, typename A, typename F>
        void batchMatMul(cOpContext& c, A iOffsetA, A iOffsetB, F iFinish)
        {
            const cTensor& ta = *c.input(0);
            const cTensor& tb = *c.input(1);
            cMatMulShape s;
            matMulShape(c, s);
            const cOperatorOptions& o = c.fOp.fOptions;
            // Strides of each operand's matrices over the broadcast batch.
            auto batchStrides = [&](const std::vector<int32_t>& iDims) {
                std::vector<int32_t> lead(iDims.begin(), iDims.end() - 2);
                std::vector<int64_t> strides = broadcastStrides(lead, s.batch.size());
                const int64_t matrix = int64_t(iDims[iDims.size() - 2]) * iDims.back();
                for (int64_t& stride : strides)
                    stride *= matrix;
                return strides;
            };
            const std::vector<int64_t> sa = batchStrides(ta.fDims), sb = batchStrides(tb.fDims);
            int64_t batches = 1;
            for (int32_t d : s.batch)
                batches *= d;
            const T* a = static_cast<const T*>(ta.rawData());
            const T* b = static_cast<const T*>(tb.rawData());
            T* y = static_cast<T*>(c.output(0)->rawData());
            // a(i, k) and b(k, j) of one batch, through the adjoint flags.
            const int64_t aRow = o.fAdjX ? 1 : s.k, aCol = o.fAdjX ? s.m : 1;
            const int64_t bRow = o.fAdjY ? 1 : s.n, bCol = o.fAdjY ? s.k : 1;
            for (int64_t batch = 0; batch < batches; ++batch)
            {
                int64_t offsetA = 0, offsetB = 0, rest = batch;
                for (size_t d = s.batch.size(); d-- > 0;)
                {
                    const int64_t at = rest % s.batch[d];
                    rest /= s.batch[d];
                    offsetA += at * sa[d];
                    offsetB += at * sb[d];
                }
                const T* pa = a + offsetA;
                const T* pb = b + offsetB;
                T* py = y + batch * int64_t(s.m) * s.n;
                for (int32_t i = 0; i < s.m; ++i)
                    for (int32_t j = 0; j < s.n; ++j)
                    {
                        A sum = 0;
                        for (int32_t k = 0; k < s.k; ++k)
                            sum += (A(pa[i * aRow + k * aCol]) + iOffsetA) * (A(pb[k * bRow + j * bCol]) + iOffsetB);
                        py[int64_t(i) * s.n + j] = iFinish(sum);
                    }
            }
        }

        void evalBatchMatMul(cOpContext& c)
        {
            batchMatMul<float>(c, 0.0f, 0.0f, [](float iSum) { return iSum; });
        }

        // int8 operands and result quantised per tensor: int32 sums of the stored values less their
        // zero points, scaled to the output's steps by a fixed-point multiplier and clamped; or
        // symmetric int16 ones.
        eStatus takeIntegerBatchMatMul(cOpContext& c)
        {
            using namespace IntegerKernels;
            const cTensor* a = c.input(0);
            const cTensor* b = c.input(1);
            const cTensor* out = c.output(0);
            const bool sixteen = symmetric16(a) && symmetric16(b) && symmetric16(out);
            return sixteen || (perTensor(a) && perTensor(b) && perTensor(out) && a->fType == eTensorType::Int8 &&
                               sameType({a, b, out}))
                       ? kTakes
                       : kDeclines;
        }

        void evalIntegerBatchMatMul(cOpContext& c)
        {
            using namespace IntegerKernels;
            const cTensor& a = *c.input(0);
            const cTensor& b = *c.input(1);
            const cTensor& out = *c.output(0);
            const cQuantizedMultiplier m =
                quantizeMultiplier(double(scaleOf(a)) * double(scaleOf(b)) / double(scaleOf(out)));
            if (a.fType == eTensorType::Int16)
            {
                // int16 operands: 64-bit sums, scaled by the multiplier rounded to 16 bits.
                batchMatMul<int16_t>(c, int64_t(0), int64_t(0), [&](int64_t iSum) {
                    return int16_t(std::min(std::max(multiplyByQuantizedMultiplier64(iSum, m), kLow<int16_t>), kHigh<int16_t>));
                });
                return;
            }
            const cActivationRange whole{kLow<int8_t>, kHigh<int8_t>};
            // Sums of damaged models wrap as 32-bit ones do rather than trap.
            batchMatMul<int8_t>(c, int64_t(-zeroOf(a)), int64_t(-zeroOf(b)), [&](int64_t iSum) {
                return int8_t(requantise(int32_t(uint32_t(uint64_t(iSum))), m, zeroOf(out), whole));
            });
        }

        // Each result sums along the shared dimension, one of the first operand's last two.
        int64_t batchMatMulWork(const cOpContext& c)
        {
            const std::vector<int32_t>& a = c.input(0)->fDims;
            const int32_t shared = a.size() < 2 ? 1 : std::max(a[a.size() - 1], a[a.size() - 2]);
            return workOf({loopExtent(c.output(0)->fDims), shared});
        }

        const cKernel kBatchMatMul{"BATCH_MATMUL", prepareBatchMatMul, evalBatchMatMul, false, false, batchMatMulWork};
        const cKernel kIntegerBatchMatMul{"BATCH_MATMUL", takeIntegerBatchMatMul, evalIntegerBatchMatMul};
    }

    const cKernel& IntegerKernels::integerBatchMatMul() { return kIntegerBatchMatMul; }

    void addElementwiseKernels(std::map<int32_t, const cKernel*>& ioKernels)
    {
        ioKernels[eOp_Maximum] = &kMaximum;
        ioKernels[eOp_Minimum] = &kMinimum;
        ioKernels[eOp_Div] = &kDiv;
        ioKernels[eOp_LeakyRelu] = &kLeakyRelu;
        ioKernels[eOp_HardSwish] = &kHardSwish;
        ioKernels[eOp_Exp] = &kExp;
        ioKernels[eOp_Neg] = &kNeg;
        ioKernels[eOp_Quantize] = &kQuantize;
        ioKernels[eOp_FakeQuant] = &kFakeQuant;
        ioKernels[eOp_L2Normalization] = &kL2Normalization;
        ioKernels[eOp_BatchMatMul] = &kBatchMatMul;
    }
}
