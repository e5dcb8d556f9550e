// Operators over spatial windows of NHWC tensors: depthwise and transposed convolution, average
// and max pooling, and bilinear and nearest-neighbour resizing.

#include "tavrin/inference/loops/FloatVectorLoops.h"
#include "tavrin/inference/support/IntegerKernelSupport.h"
#include "tavrin/inference/support/KernelSupport.h"
#include "tavrin/inference/support/SummationOrders.h"
#include "tavrin/inference/loops/VectorLoops.h"

namespace Inference
{
    namespace
    {
        using namespace KernelSupport;
        using namespace SummationOrders;

        // Depthwise convolution: filter [1, kH, kW, C * multiplier]; output channel c * multiplier + m
        // sees input channel c only.
        eStatus prepareDepthwiseConv2D(cOpContext& c)
        {
            if (requireCounts(c, 2, 3, 1) != eStatus::Ok || checkActivation(c) != eStatus::Ok ||
                checkStrides(c, "DEPTHWISE_CONV_2D", true) != eStatus::Ok)
                return eStatus::Error;
            const cTensor* in = c.input(0);
            const cTensor* filter = c.input(1);
            const cTensor* bias = c.input(2);
            if (!isFloat(in) || !isFloat(filter) || !isFloat(c.output(0)) || (bias && !isFloat(bias)))
                return c.fail("DEPTHWISE_CONV_2D runs on float32 tensors");
            if (refuseUnsignedHybrid(c, in, filter, "DEPTHWISE_CONV_2D") != eStatus::Ok)
                return eStatus::Error;
            if (in->fDims.size() != 4 || filter->fDims.size() != 4 || filter->fDims[0] != 1)
                return c.fail("DEPTHWISE_CONV_2D needs a 4-D input and a [1, h, w, channels] filter");
            // The kernels keep a step for every filter cell: a filter of no weights may not name millions.
            if (filter->shapeElements() <= 0)
                return c.fail("DEPTHWISE_CONV_2D filter " + dimsText(filter->fDims) + " holds no weights");
            const int32_t depth = in->fDims[3], outC = filter->fDims[3];
            if (depth == 0 || outC % depth != 0)
                return c.fail("DEPTHWISE_CONV_2D filter channels " + std::to_string(outC) +
                              " are no multiple of the input's " + std::to_string(depth));
            if (bias && bias->shapeElements() != outC)
                return c.fail("DEPTHWISE_CONV_2D bias must hold one value per output channel");
            cConvGeometry g{};
            if (!convGeometry(c.fOp.fOptions, in->fDims[1], in->fDims[2], filter->fDims[1], filter->fDims[2], g))
                return c.fail("DEPTHWISE_CONV_2D filter larger than its VALID input");
            c.output(0)->fDims = {in->fDims[0], g.outH, g.outW, outC};
            return eStatus::Ok;
        }

        void evalDepthwiseConv2D(cOpContext& c)
        {
            const cTensor& in = *c.input(0);
            const cTensor& filter = *c.input(1);
            const cTensor* bias = c.input(2);
            const cOperatorOptions& o = c.fOp.fOptions;
            const int32_t batches = in.fDims[0], inH = in.fDims[1], inW = in.fDims[2], depth = in.fDims[3];
            const int32_t kH = filter.fDims[1], kW = filter.fDims[2], outC = filter.fDims[3];
            const int32_t multiplier = outC / depth;
            cConvGeometry g{};
            convGeometry(o, inH, inW, kH, kW, g);
            const float* x = in.floatData();
            const float* w = filter.floatData();
            float* y = c.output(0)->floatData();
            const int32_t activation = appliedActivation(c);
            if (multiplier == 1)
            {
                // Each output cell's sums start from the bias and take the filter cells inside the
                // input column by column (as the default delegate sums them, each product rounded
                // before it is added), then the activation is applied. Neighbouring output cells
                // whose filters lie wholly inside the input across take the same filter cells, their
                // inputs one stride apart, so they go together; those at the edges go alone. The
                // cell walk is kept, so that invokes allocate nothing.
                struct cKept
                {
                    mutable cCellWalk<float, float> fWalk;
                };
                const auto kept = kernelState<cKept>(c, filter.fConstant, [&] { return cKept{cCellWalk<float, float>(kH, kW)}; });
                cCellWalk<float, float>& walk = kept->fWalk;
                float low, high;
                activationLimits(activation, low, high);
                const float* biasValues = bias ? bias->floatData() : nullptr;
                const auto inside = [&](int32_t iColumn) {
                    const int64_t left = int64_t(iColumn) * o.fStrideW - g.padLeft;
                    return left >= 0 && left + int64_t(kW - 1) * o.fDilationW < inW;
                };
                const int64_t step = int64_t(o.fStrideW) * depth;
                for (int32_t b = 0; b < batches; ++b)
                    for (int32_t oy = 0; oy < g.outH; ++oy)
                    {
                        float* row = y + (int64_t(b) * g.outH + oy) * int64_t(g.outW) * outC;
                        for (int32_t ox = 0; ox < g.outW;)
                        {
                            // With one output channel per input channel the filter cells lie outC apart.
                            const int32_t cells = walk.gather(o, g, x, w, b, oy, ox, inH, inW, depth, 1, true);
                            int32_t together = 1;
                            if (inside(ox))
                                while (ox + together < g.outW && inside(ox + together))
                                    ++together;
                            depthwiseCells(row + int64_t(ox) * outC, walk.fInputs.data(), walk.fWeights.data(), cells, outC,
                                           together, step, biasValues, low, high);
                            ox += together;
                        }
                    }
                return;
            }
            std::vector<float> sums(size_t(outC), 0.0f);
            for (int32_t b = 0; b < batches; ++b)
                for (int32_t oy = 0; oy < g.outH; ++oy)
                    for (int32_t ox = 0; ox < g.outW; ++ox)
                    {
                        // From the bias, row by row: the delegate runs a depthwise layer of several
                        // output channels per input channel as a convolution of one-channel groups.
                        for (int32_t oc = 0; oc < outC; ++oc)
                            sums[size_t(oc)] = bias ? bias->floatData()[oc] : 0.0f;
                        for (int32_t ky = 0; ky < kH; ++ky)
                        {
                            const int64_t iy = int64_t(oy) * o.fStrideH - g.padTop + int64_t(ky) * o.fDilationH;
                            if (iy < 0 || iy >= inH)
                                continue;
                            for (int32_t kx = 0; kx < kW; ++kx)
                            {
                                const int64_t ix = int64_t(ox) * o.fStrideW - g.padLeft + int64_t(kx) * o.fDilationW;
                                if (ix < 0 || ix >= inW)
                                    continue;
                                const float* px = x + ((int64_t(b) * inH + iy) * inW + ix) * depth;
                                const float* pw = w + (int64_t(ky) * kW + kx) * outC;
                                for (int32_t oc = 0; oc < outC; ++oc)
                                    sums[size_t(oc)] += px[oc / multiplier] * pw[oc];
                            }
                        }
                        float* py = y + ((int64_t(b) * g.outH + oy) * g.outW + ox) * outC;
                        std::copy(sums.begin(), sums.end(), py);
                        activateAll(py, outC, activation);
                    }
        }

        int64_t depthwiseWork(const cOpContext& c)
        {
            return workOf({loopExtent(c.output(0)->fDims), c.input(1)->fDims[1], c.input(1)->fDims[2]});
        }

        const cKernel kDepthwiseConv2D{"DEPTHWISE_CONV_2D", prepareDepthwiseConv2D, evalDepthwiseConv2D, false, false, depthwiseWork};

        // Pools over filter-sized windows; the average (and the L2 pool's mean of squares) counts only the
        // window's cells inside the input.
        eStatus preparePool(cOpContext& c)
        {
            if (requireCounts(c, 1, 1, 1) != eStatus::Ok || checkActivation(c) != eStatus::Ok ||
                checkStrides(c, "pool", false) != eStatus::Ok)
                return eStatus::Error;
            const cTensor* in = c.input(0);
            const cOperatorOptions& o = c.fOp.fOptions;
            if (!isFloat(in) || !isFloat(c.output(0)) || in->fDims.size() != 4)
                return c.fail("pools run on 4-D float32 tensors");
            if (o.fFilterW < 1 || o.fFilterH < 1)
                return c.fail("pool filters must be at least 1 by 1");
            // Pools read no dilation: it stays 1.
            cConvGeometry g{};
            if (!convGeometry(o, in->fDims[1], in->fDims[2], o.fFilterH, o.fFilterW, g))
                return c.fail("pool filter larger than its VALID input");
            c.output(0)->fDims = {in->fDims[0], g.outH, g.outW, in->fDims[3]};
            return eStatus::Ok;
        }

        enum class ePool
        {
            Max,
            L2,
        };

        // What a pool reads before its loops: the input's shape, its windows' geometry and both buffers.
        struct cPoolFrame
        {
            int32_t batches, inH, inW, depth;
            cConvGeometry g;
            const float* x;
            float* y;
        };

        cPoolFrame poolFrame(cOpContext& c)
        {
            const cTensor& in = *c.input(0);
            const cOperatorOptions& o = c.fOp.fOptions;
            cPoolFrame f{in.fDims[0], in.fDims[1], in.fDims[2], in.fDims[3], {}, in.floatData(), c.output(0)->floatData()};
            convGeometry(o, f.inH, f.inW, o.fFilterH, o.fFilterW, f.g);
            return f;
        }

        void evalPool(cOpContext& c, ePool iPool)
        {
            const cOperatorOptions& o = c.fOp.fOptions;
            const auto [batches, inH, inW, depth, g, x, y] = poolFrame(c);
            for (int32_t b = 0; b < batches; ++b)
                for (int32_t oy = 0; oy < g.outH; ++oy)
                    for (int32_t ox = 0; ox < g.outW; ++ox)
                    {
                        const int64_t y0 = std::max<int64_t>(0, int64_t(oy) * o.fStrideH - g.padTop);
                        const int64_t y1 = std::min<int64_t>(inH, int64_t(oy) * o.fStrideH - g.padTop + o.fFilterH);
                        const int64_t x0 = std::max<int64_t>(0, int64_t(ox) * o.fStrideW - g.padLeft);
                        const int64_t x1 = std::min<int64_t>(inW, int64_t(ox) * o.fStrideW - g.padLeft + o.fFilterW);
                        const float cells = float(std::max<int64_t>(0, (y1 - y0) * (x1 - x0)));
                        float* py = y + ((int64_t(b) * g.outH + oy) * g.outW + ox) * depth;
                        for (int32_t d = 0; d < depth; ++d)
                        {
                            float value = iPool == ePool::Max ? -std::numeric_limits<float>::infinity() : 0.0f;
                            for (int64_t iy = y0; iy < y1; ++iy)
                                for (int64_t ix = x0; ix < x1; ++ix)
                                {
                                    const float v = x[((int64_t(b) * inH + iy) * inW + ix) * depth + d];
                                    value = iPool == ePool::L2 ? value + v * v : std::max(value, v);
                                }
                            if (iPool != ePool::Max)
                                value = cells > 0.0f ? value / cells : 0.0f;
                            if (iPool == ePool::L2)
                                value = std::sqrt(value);
                            py[d] = activate(value, appliedActivation(c));
                        }
                    }
        }

        // The default delegate's average: the window's cells column by column (a cell in the padding
        // as a zero in its place), added nine at a time in a fixed tree, each nine onto the sum so
        // far, times the reciprocal of the count of cells inside the input.
        float delegateWindowSum(const float* iCells, size_t iCount)
        {
            float sum = 0.0f;
            for (size_t k = 0; k < iCount; k += 9)
            {
                auto at = [&](size_t i) { return k + i < iCount ? iCells[k + i] : 0.0f; };
                const float s018 = (at(0) + at(1)) + at(8), s23 = at(2) + at(3), s45 = at(4) + at(5), s67 = at(6) + at(7);
                sum += (s23 + s45) + (s018 + s67);
            }
            return sum;
        }

        void averagePoolAsTheDelegate(cOpContext& c)
        {
            const cOperatorOptions& o = c.fOp.fOptions;
            const auto [batches, inH, inW, depth, g, x, y] = poolFrame(c);
            const bool single = o.fFilterH == 1 && o.fFilterW == 1;
            std::vector<float> cells(size_t(o.fFilterH) * size_t(o.fFilterW));
            for (int32_t b = 0; b < batches; ++b)
                for (int32_t oy = 0; oy < g.outH; ++oy)
                    for (int32_t ox = 0; ox < g.outW; ++ox)
                    {
                        const int64_t top = int64_t(oy) * o.fStrideH - g.padTop, left = int64_t(ox) * o.fStrideW - g.padLeft;
                        const int64_t inside = (std::min<int64_t>(inH, top + o.fFilterH) - std::max<int64_t>(0, top)) *
                                               (std::min<int64_t>(inW, left + o.fFilterW) - std::max<int64_t>(0, left));
                        const float scale = 1.0f / float(std::max<int64_t>(1, inside));
                        float* py = y + ((int64_t(b) * g.outH + oy) * g.outW + ox) * depth;
                        for (int32_t d = 0; d < depth; ++d)
                        {
                            size_t n = 0;
                            for (int32_t fx = 0; fx < o.fFilterW; ++fx)
                                for (int32_t fy = 0; fy < o.fFilterH; ++fy)
                                {
                                    const int64_t iy = top + fy, ix = left + fx;
                                    const bool within = iy >= 0 && iy < inH && ix >= 0 && ix < inW;
                                    cells[n++] = within ? x[((int64_t(b) * inH + iy) * inW + ix) * depth + d] : 0.0f;
                                }
                            // A window of one cell is a copy there.
                            const float value = single ? cells[0] : delegateWindowSum(cells.data(), n) * scale;
                            py[d] = activate(value, appliedActivation(c));
                        }
                    }
        }

        int64_t poolWork(const cOpContext& c)
        {
            return workOf({loopExtent(c.output(0)->fDims), c.fOp.fOptions.fFilterH, c.fOp.fOptions.fFilterW});
        }

        const cKernel kAveragePool2D{"AVERAGE_POOL_2D", preparePool, averagePoolAsTheDelegate,
                                     false, false, poolWork};
        const cKernel kMaxPool2D{"MAX_POOL_2D", preparePool, [](cOpContext& c) { evalPool(c, ePool::Max); }, false, false, poolWork};
        const cKernel kL2Pool2D{"L2_POOL_2D", preparePool, [](cOpContext& c) { evalPool(c, ePool::L2); }, false, false, poolWork};

        // Transposed convolution: inputs output shape (constant [4]), filter [out channels, kH, kW, in
        // channels], input, optional bias. Each input cell adds its filter-weighted values into the
        // output window it came from; padding as for the convolution whose input the output is.
        eStatus prepareTransposeConv(cOpContext& c)
        {
            if (requireCounts(c, 3, 4, 1) != eStatus::Ok || checkActivation(c) != eStatus::Ok ||
                checkStrides(c, "TRANSPOSE_CONV", false) != eStatus::Ok)
                return eStatus::Error;
            std::vector<int32_t> shape;
            if (!constantInts(c.input(0), shape) || shape.size() != 4)
                return c.fail("TRANSPOSE_CONV needs a constant int32 output shape of 4 values");
            const cTensor* filter = c.input(1);
            const cTensor* in = c.input(2);
            const cTensor* bias = c.input(3);
            if (!isFloat(in) || !isFloat(filter) || !isFloat(c.output(0)) || (bias && !isFloat(bias)))
                return c.fail("TRANSPOSE_CONV runs on float32 tensors");
            if (in->fDims.size() != 4 || filter->fDims.size() != 4 || filter->fDims[3] != in->fDims[3])
                return c.fail("TRANSPOSE_CONV needs a 4-D input and a filter of its depth");
            if (shape[0] != in->fDims[0] || shape[3] != filter->fDims[0] || shape[1] < 0 || shape[2] < 0)
                return c.fail("TRANSPOSE_CONV output shape " + dimsText(shape) + " does not fit its input and filter");
            if (bias && bias->shapeElements() != filter->fDims[0])
                return c.fail("TRANSPOSE_CONV bias must hold one value per output channel");
            if (elementCount(shape) < 0)
                return c.fail("TRANSPOSE_CONV output shape too large");
            c.output(0)->fDims = shape;
            return eStatus::Ok;
        }

        // Adds each input cell's dot product with every tap, iDot(cell, tap's weights, output
        // channel, cell's place in its image), where the tap lands in y, of the output's shape;
        // cells in order, weights of type W.
        template <typename T, typename A, typename W, typename D>
        void transposeConvTaps(cOpContext& c, D iDot, A* y)
        {
            const cTensor& filter = *c.input(1);
            const cTensor& in = *c.input(2);
            const cTensor& out = *c.output(0);
            const cOperatorOptions& o = c.fOp.fOptions;
            const int32_t batches = in.fDims[0], inH = in.fDims[1], inW = in.fDims[2], depth = in.fDims[3];
            const int32_t outH = out.fDims[1], outW = out.fDims[2], outC = out.fDims[3];
            const int32_t kH = filter.fDims[1], kW = filter.fDims[2];
            // Padded as the convolution from this output back to the input (no dilation here).
            cConvGeometry g{};
            if (!o.fPaddingValid)
                convGeometry(o, outH, outW, kH, kW, g);
            const T* x = static_cast<const T*>(in.rawData());
            const W* w = static_cast<const W*>(filter.rawData());
            for (int32_t b = 0; b < batches; ++b)
                for (int32_t iy = 0; iy < inH; ++iy)
                    for (int32_t ix = 0; ix < inW; ++ix)
                    {
                        const T* px = x + ((int64_t(b) * inH + iy) * inW + ix) * depth;
                        for (int32_t ky = 0; ky < kH; ++ky)
                        {
                            const int64_t oy = int64_t(iy) * o.fStrideH + ky - g.padTop;
                            if (oy < 0 || oy >= outH)
                                continue;
                            for (int32_t kx = 0; kx < kW; ++kx)
                            {
                                const int64_t ox = int64_t(ix) * o.fStrideW + kx - g.padLeft;
                                if (ox < 0 || ox >= outW)
                                    continue;
                                A* py = y + ((int64_t(b) * outH + oy) * outW + ox) * outC;
                                for (int32_t oc = 0; oc < outC; ++oc)
                                    py[oc] += iDot(px, w + ((int64_t(oc) * kH + ky) * kW + kx) * depth, oc, int64_t(iy) * inW + ix);
                            }
                        }
                    }
        }

        // Adds each input cell's filter-weighted values (the input less iInZero, each weight less the
        // zero point of its output channel) into y, of the output's shape; weights of type W.
        template <typename T, typename A, typename W = T, typename Z>
        void transposeConvSums(cOpContext& c, A iInZero, Z iWeightZero, A* y)
        {
            const int32_t depth = c.input(2)->fDims[3];
            transposeConvTaps<T, A, W>(
                c,
                [&](const T* px, const W* pw, int32_t oc, int64_t) {
                    const A weightZero = A(iWeightZero(oc));
                    A sum = 0;
                    for (int32_t d = 0; d < depth; ++d)
                        sum += (A(px[d]) - iInZero) * (A(pw[d]) - weightZero);
                    return sum;
                },
                y);
        }

        // Where each input pixel's taps land in the output of a float TRANSPOSE_CONV.
        struct cTransposeGeometry
        {
            int32_t batches, inH, inW, depth, outH, outW, outC, kH, kW;
            int64_t padTop = 0, padLeft = 0;
        };

        cTransposeGeometry transposeGeometry(cOpContext& c)
        {
            const cTensor& filter = *c.input(1);
            const cTensor& in = *c.input(2);
            const cTensor& out = *c.output(0);
            cTransposeGeometry t{in.fDims[0], in.fDims[1], in.fDims[2], in.fDims[3], out.fDims[1], out.fDims[2],
                                 out.fDims[3], filter.fDims[1], filter.fDims[2]};
            // Padded as the convolution from this output back to the input (no dilation here).
            cConvGeometry g{};
            if (!c.fOp.fOptions.fPaddingValid && convGeometry(c.fOp.fOptions, t.outH, t.outW, t.kH, t.kW, g))
            {
                t.padTop = g.padTop;
                t.padLeft = g.padLeft;
            }
            return t;
        }

        // TensorFlow Lite's own kernel: the output from zero, each input pixel's dot products with
        // every tap added where they land (pixels in order), the bias last. Its matrix product takes
        // the pixels in groups of four in paired sums; those past the last whole group take one sum.
        void transposeConvAsItsKernel(cOpContext& c, const cTransposeGeometry& t, float* y)
        {
            const cTensor* bias = c.input(3);
            const int64_t paired = int64_t(t.inH) * t.inW / 4 * 4;
            std::fill(y, y + int64_t(t.batches) * t.outH * t.outW * t.outC, 0.0f);
            transposeConvTaps<float, float, float>(
                c,
                [&](const float* px, const float* pw, int32_t, int64_t iPixel) {
                    return iPixel < paired ? pairedDot(px, pw, t.depth) : sequentialDot(px, pw, t.depth);
                },
                y);
            if (bias)
                for (int64_t i = 0, n = int64_t(t.batches) * t.outH * t.outW * t.outC; i < n; ++i)
                    y[i] += bias->floatData()[i % t.outC];
        }

        // The default delegate's form: each output from its bias, adding the products of the taps
        // that reach it (filter rows, then columns) depth by depth. Under eight output channels it
        // takes a kernel that sums each tap's depth in four lanes (by place modulo four, the bias in
        // the first), the lanes added first with third and second with fourth, then together.
        void transposeConvAsTheDelegate(cOpContext& c, const cTransposeGeometry& t, float* y)
        {
            const bool inLanes = t.outC < 8;
            const cTensor* bias = c.input(3);
            const cOperatorOptions& o = c.fOp.fOptions;
            const float* x = c.input(2)->floatData();
            const float* w = c.input(1)->floatData();
            for (int32_t b = 0; b < t.batches; ++b)
                for (int64_t oy = 0; oy < t.outH; ++oy)
                    for (int64_t ox = 0; ox < t.outW; ++ox)
                    {
                        float* py = y + ((int64_t(b) * t.outH + oy) * t.outW + ox) * t.outC;
                        for (int32_t oc = 0; oc < t.outC; ++oc)
                        {
                            const float start = bias ? bias->floatData()[oc] : 0.0f;
                            cFourLaneSum lanes(start);
                            float sum = start;
                            for (int32_t ky = 0; ky < t.kH; ++ky)
                            {
                                const int64_t sy = oy + t.padTop - ky;
                                if (sy < 0 || sy % o.fStrideH != 0 || sy / o.fStrideH >= t.inH)
                                    continue;
                                for (int32_t kx = 0; kx < t.kW; ++kx)
                                {
                                    const int64_t sx = ox + t.padLeft - kx;
                                    if (sx < 0 || sx % o.fStrideW != 0 || sx / o.fStrideW >= t.inW)
                                        continue;
                                    const float* px = x + ((int64_t(b) * t.inH + sy / o.fStrideH) * t.inW + sx / o.fStrideW) * t.depth;
                                    const float* pw = w + ((int64_t(oc) * t.kH + ky) * t.kW + kx) * t.depth;
                                    if (inLanes)
                                        lanes.addProducts(px, pw, t.depth);
                                    else
                                        for (int32_t d = 0; d < t.depth; ++d)
                                            sum += px[d] * pw[d];
                                }
                            }
                            py[oc] = inLanes ? lanes.total() : sum;
                        }
                    }
        }

        // The default delegate takes a TRANSPOSE_CONV whose output shape, filter and bias are the
        // file's constants and whose fused activation is a clamp; one whose shape is computed (even
        // from constants), or with a fused TANH, runs on TensorFlow Lite's own kernel. Both clamp
        // the sums with the bias added, as CONV_2D does, and leave a TANH out.
        void evalTransposeConv(cOpContext& c)
        {
            const cTensor* bias = c.input(3);
            const cTransposeGeometry t = transposeGeometry(c);
            float* y = c.output(0)->floatData();
            if (IntegerKernels::delegateFuses(c.fOp.fOptions.fActivation) && c.input(0)->fConstant && c.input(1)->fConstant &&
                (!bias || bias->fConstant))
                transposeConvAsTheDelegate(c, t, y);
            else
                transposeConvAsItsKernel(c, t, y);
            activateAll(y, c.output(0)->elements(), appliedActivation(c));
        }

        // The integer form: int8 (weights per tensor or per output channel, zero points 0) or uint8
        // (per tensor) operands, an int32 bias; int32 sums, each output channel scaled to the
        // output's steps by its fixed-point multiplier.
        eStatus takeIntegerTransposeConv(cOpContext& c)
        {
            using namespace IntegerKernels;
            const cTensor* filter = c.input(1);
            const cTensor* in = c.input(2);
            const cTensor* bias = c.input(3);
            const cTensor* out = c.output(0);
            if (!filter || checkActivation(c) != eStatus::Ok)
                return kDeclines;
            const cQuantization& q = filter->fQuantization;
            const size_t channels = size_t(out->fDims[3]);
            if (symmetric16(in) && symmetric16(out) && filter->fType == eTensorType::Int8)
            {
                // 16x8: int8 weights of zero points 0, an int64 or int32 bias.
                if (bias && bias->fType != eTensorType::Int64 && bias->fType != eTensorType::Int32)
                    return kDeclines;
                if (q.fScales.empty() || (q.fScales.size() > 1 && (q.fScales.size() != channels || q.fDimension != 0)))
                    return kDeclines;
                for (int32_t zero : q.fZeroPoints)
                    if (zero != 0)
                        return kDeclines;
                return kTakes;
            }
            if (!perTensor(in) || !perTensor(out) || !sameType({in, filter, out}) ||
                (bias && bias->fType != eTensorType::Int32))
                return kDeclines;
            if (q.fScales.empty() || (q.fScales.size() > 1 && (q.fScales.size() != channels || q.fDimension != 0 ||
                                                               in->fType != eTensorType::Int8)))
                return kDeclines;
            for (int32_t zero : q.fZeroPoints)
                if (zero < -256 || zero > 256)
                    return kDeclines;
            return kTakes;
        }

        // Per output channel: input scale * weight scale over the output's scale.
        std::vector<cQuantizedMultiplier> transposeConvMultipliers(const cTensor& iIn, const cTensor& iFilter, const cTensor& iOut)
        {
            using namespace IntegerKernels;
            const cQuantization& q = iFilter.fQuantization;
            std::vector<cQuantizedMultiplier> multipliers(static_cast<size_t>(iOut.fDims[3]));
            for (size_t oc = 0; oc < multipliers.size(); ++oc)
                multipliers[oc] = quantizeMultiplier(double(scaleOf(iIn)) * double(q.fScales[q.fScales.size() == 1 ? 0 : oc]) /
                                                     double(scaleOf(iOut)));
            return multipliers;
        }

        // 16x8: 64-bit sums, scaled by the multipliers rounded to 16 bits.
        void sixteenBitTransposeConv(cOpContext& c)
        {
            using namespace IntegerKernels;
            const cTensor* bias = c.input(3);
            cTensor& out = *c.output(0);
            const int32_t outC = out.fDims[3];
            const std::vector<cQuantizedMultiplier> multipliers = transposeConvMultipliers(*c.input(2), *c.input(1), out);
            std::vector<int64_t> sums(size_t(out.elements()), 0);
            transposeConvSums<int16_t, int64_t, int8_t>(c, int64_t(0), [](int32_t) { return 0; }, sums.data());
            const cActivationRange range = rangeOf<int16_t>(out, c.fOp.fOptions.fActivation);
            int16_t* y = out.int16Data();
            for (size_t i = 0; i < sums.size(); ++i)
            {
                const int32_t oc = int32_t(i % size_t(outC));
                const int64_t b = !bias ? 0 : bias->fType == eTensorType::Int64 ? bias->int64Data()[oc] : bias->intData()[oc];
                const int64_t sum = int64_t(uint64_t(sums[i]) + uint64_t(b));  // a damaged bias wraps
                y[i] = int16_t(std::min(std::max(multiplyByQuantizedMultiplier64(sum, multipliers[size_t(oc)]), range.fMin),
                                        range.fMax));
            }
        }

        template <typename T>
        void integerTransposeConv(cOpContext& c)
        {
            using namespace IntegerKernels;
            const cTensor& filter = *c.input(1);
            const cTensor& in = *c.input(2);
            const cTensor* bias = c.input(3);
            cTensor& out = *c.output(0);
            const cQuantization& q = filter.fQuantization;
            const int32_t outC = out.fDims[3];
            const std::vector<cQuantizedMultiplier> multipliers = transposeConvMultipliers(in, filter, out);
            auto weightZero = [&](int32_t iChannel) {
                return q.fZeroPoints.size() == 1 ? q.fZeroPoints[0] : q.fZeroPoints[size_t(iChannel)];
            };
            // Sums wrap as 32-bit ones do: a damaged model's weights give values, not a trap.
            std::vector<int64_t> sums(size_t(out.elements()), 0);
            transposeConvSums<T>(c, int64_t(zeroOf(in)), weightZero, sums.data());
            const cActivationRange range = rangeOf<T>(out, c.fOp.fOptions.fActivation);
            T* y = dataOf<T>(out);
            // Constant weights and bias the default CPU delegate takes, scaling each sum in single
            // precision as it does its convolutions; otherwise the runtime's own fixed-point scaling.
            const bool inFloat = delegateFuses(c.fOp.fOptions.fActivation) && filter.fConstant && (!bias || bias->fConstant);
            std::vector<float> floatScales;
            for (int32_t oc = 0; inFloat && oc < outC; ++oc)
                floatScales.push_back(delegateScale(scaleOf(in), q.fScales[q.fScales.size() == 1 ? 0 : size_t(oc)], scaleOf(out)));
            for (size_t i = 0; i < sums.size(); ++i)
            {
                const int32_t oc = int32_t(i % size_t(outC));
                const uint64_t sum = uint64_t(sums[i]) + uint64_t(int64_t(bias ? bias->intData()[oc] : 0));
                y[i] = T(inFloat ? requantiseInFloat(int32_t(uint32_t(sum)), floatScales[size_t(oc)], zeroOf(out), range)
                                 : requantise(int32_t(uint32_t(sum)), multipliers[size_t(oc)], zeroOf(out), range));
            }
        }

        int64_t transposeConvWork(const cOpContext& c)
        {
            const std::vector<int32_t>& f = c.input(1)->fDims;
            return workOf({loopExtent(c.input(2)->fDims), f[0], f[1], f[2]});
        }

        const cKernel kTransposeConv{"TRANSPOSE_CONV", prepareTransposeConv, evalTransposeConv, false, false, transposeConvWork};
        const cKernel kIntegerTransposeConv{"TRANSPOSE_CONV", takeIntegerTransposeConv, [](cOpContext& c) {
                                                if (c.input(2)->fType == eTensorType::Int16)
                                                    return sixteenBitTransposeConv(c);
                                                IntegerKernels::withStoredType(c.input(2)->fType, [&](auto t) {
                                                    integerTransposeConv<decltype(t)>(c);
                                                });
                                            }};

        // Resizes of [b, h, w, c] to a constant [new h, new w].
        eStatus prepareResize(cOpContext& c)
        {
            if (requireCounts(c, 2, 2, 1) != eStatus::Ok)
                return eStatus::Error;
            const cTensor* in = c.input(0);
            std::vector<int32_t> size;
            if (!isFloat(in) || !isFloat(c.output(0)) || in->fDims.size() != 4)
                return c.fail("resizes run on 4-D float32 tensors");
            if (!constantInts(c.input(1), size) || size.size() != 2 || size[0] < 1 || size[1] < 1)
                return c.fail("resizes need a constant int32 size of two positive values");
            if (in->fDims[1] < 1 || in->fDims[2] < 1)
                return c.fail("resizes need a non-empty input");
            const std::vector<int32_t> dims = {in->fDims[0], size[0], size[1], in->fDims[3]};
            if (elementCount(dims) < 0)
                return c.fail("resize output too large");
            c.output(0)->fDims = dims;
            return eStatus::Ok;
        }

        // As the default delegate interpolates floats: across each row first, then down, each as
        // the first value plus the difference times the fraction.
        void evalResizeBilinear(cOpContext& c)
        {
            const cTensor& in = *c.input(0);
            cTensor& out = *c.output(0);
            const cOperatorOptions& o = c.fOp.fOptions;
            const int32_t batches = in.fDims[0], inH = in.fDims[1], inW = in.fDims[2], depth = in.fDims[3];
            const int32_t outH = out.fDims[1], outW = out.fDims[2];
            const bool centred = o.fHalfPixelCenters && !o.fAlignCorners;
            const float scaleY = resizeScale(inH, outH, o.fAlignCorners);
            const float scaleX = resizeScale(inW, outW, o.fAlignCorners);
            std::vector<cDelegateResizeSource> columns(static_cast<size_t>(outW));
            for (int32_t ox = 0; ox < outW; ++ox)
                columns[size_t(ox)] = delegateResizeSource(ox, scaleX, centred, inW);
            const float* x = in.floatData();
            float* y = out.floatData();
            for (int32_t b = 0; b < batches; ++b)
                for (int32_t oy = 0; oy < outH; ++oy)
                {
                    const cDelegateResizeSource row = delegateResizeSource(oy, scaleY, centred, inH);
                    for (int32_t ox = 0; ox < outW; ++ox)
                    {
                        const cDelegateResizeSource& column = columns[size_t(ox)];
                        auto at = [&](int32_t iy, int32_t ix) { return x + ((int64_t(b) * inH + iy) * inW + ix) * depth; };
                        const float *tl = at(row.fLow, column.fLow), *tr = at(row.fLow, column.fHigh);
                        const float *bl = at(row.fHigh, column.fLow), *br = at(row.fHigh, column.fHigh);
                        float* py = y + ((int64_t(b) * outH + oy) * outW + ox) * depth;
                        for (int32_t d = 0; d < depth; ++d)
                        {
                            const float top = tl[d] + (tr[d] - tl[d]) * column.fFraction;
                            const float bottom = bl[d] + (br[d] - bl[d]) * column.fFraction;
                            py[d] = top + (bottom - top) * row.fFraction;
                        }
                    }
                }
        }

        void evalResizeNearest(cOpContext& c)
        {
            const cTensor& in = *c.input(0);
            cTensor& out = *c.output(0);
            const cOperatorOptions& o = c.fOp.fOptions;
            const int32_t batches = in.fDims[0], inH = in.fDims[1], inW = in.fDims[2], depth = in.fDims[3];
            const int32_t outH = out.fDims[1], outW = out.fDims[2];
            auto nearest = [&](int32_t iAt, int32_t iIn, int32_t iOut) {
                const float scale = resizeScale(iIn, iOut, o.fAlignCorners);
                const float offset = o.fHalfPixelCenters ? 0.5f : 0.0f;
                const float position = (float(iAt) + offset) * scale;
                int32_t value = std::min(o.fAlignCorners ? int32_t(std::round(position)) : int32_t(std::floor(position)),
                                         iIn - 1);
                return std::max(value, 0);
            };
            const float* x = in.floatData();
            float* y = out.floatData();
            for (int32_t b = 0; b < batches; ++b)
                for (int32_t oy = 0; oy < outH; ++oy)
                {
                    const int32_t iy = nearest(oy, inH, outH);
                    for (int32_t ox = 0; ox < outW; ++ox)
                    {
                        const int32_t ix = nearest(ox, inW, outW);
                        std::copy_n(x + ((int64_t(b) * inH + iy) * inW + ix) * depth, depth,
                                    y + ((int64_t(b) * outH + oy) * outW + ox) * depth);
                    }
                }
        }

        const cKernel kResizeBilinear{"RESIZE_BILINEAR", prepareResize, evalResizeBilinear};
        const cKernel kResizeNearest{"RESIZE_NEAREST_NEIGHBOR", prepareResize, evalResizeNearest};
    }

    const cKernel& IntegerKernels::integerTransposeConv() { return kIntegerTransposeConv; }

    void addWindowKernels(std::map<int32_t, const cKernel*>& ioKernels)
    {
        ioKernels[eOp_DepthwiseConv2D] = &kDepthwiseConv2D;
        ioKernels[eOp_AveragePool2D] = &kAveragePool2D;
        ioKernels[eOp_MaxPool2D] = &kMaxPool2D;
        ioKernels[eOp_L2Pool2D] = &kL2Pool2D;
        ioKernels[eOp_TransposeConv] = &kTransposeConv;
        ioKernels[eOp_ResizeBilinear] = &kResizeBilinear;
        ioKernels[eOp_ResizeNearestNeighbor] = &kResizeNearest;
    }
}
