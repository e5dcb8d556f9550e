// The builtin operators: each prepare checks the tensors it is given and sets its output's
// dimensions; each eval relies on those checks.

#include "tavrin/inference/loops/FloatVectorLoops.h"
#include "tavrin/inference/loops/MatrixRowLoops.h"
#include "tavrin/inference/support/DelegateMath.h"
#include "tavrin/inference/support/SummationOrders.h"
#include "tavrin/inference/support/KernelSupport.h"
#include "tavrin/inference/support/TypedKernelSupport.h"
#include "tavrin/inference/loops/VectorLoops.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace Inference
{
    namespace
    {
        using namespace KernelSupport;
        using namespace SummationOrders;

        // The vectorised loops' form of a fused activation as activate() applies it.
        eClamp clampOf(int32_t iActivation)
        {
            // Only the three clamping activations have a form in the vectorised loops. Any other
            // value, eActivation_None included, becomes eNone, which leaves the results unclamped.
            switch (iActivation)
            {
            case eActivation_Relu: return eClamp::eRelu;
            case eActivation_Relu6: return eClamp::eRelu6;
            case eActivation_ReluN1To1: return eClamp::eReluN1To1;
            default: return eClamp::eNone;
            }
        }

        // Float operands in runs through the vectorised loops, at memory speed; int32 ones element by
        // element, wrapping, as the stored values of a damaged model may overflow.
        template <typename F>
        void evalArithmetic(cOpContext& c, eFloatArithmetic iFloat, F iOp)
        {
            const cTensor& a = *c.input(0);
            const cTensor& b = *c.input(1);
            cTensor& out = *c.output(0);
            // The int32 path uses iOp and the float path uses iFloat, never both, so a caller must
            // pass an enum value and a lambda that mean the same operation.
            if (a.fType != eTensorType::Float32)
                return evalBinary(c, [&](auto x, auto y) { return wrapping(x, y, iOp); });
            const eClamp clamp = clampOf(appliedActivation(c));
            const float* x = a.floatData();
            const float* y = b.floatData();
            float* z = out.floatData();
            // The lambda gets element offsets n, i and j into the output and the two operands, one
            // set per run, and passes the operand steps straight on to the loop. The clamp goes
            // along with each run, so no second pass over the output is needed.
            forEachBroadcastRun(a, b, out, [&](int64_t n, int64_t i, int64_t j, int64_t iCount, int64_t iStepA, int64_t iStepB) {
                arithmeticRun(iFloat, x + i, iStepA, y + j, iStepB, z + n, iCount, clamp);
            });
        }

        const cKernel kAdd{"ADD", prepareBinary, [](cOpContext& c) {
                               evalArithmetic(c, eFloatArithmetic::eAdd, [](auto a, auto b) { return a + b; });
                           }};
        // Operand order matters here: x always comes from input 0 and y from input 1. Swapping
        // them, say to put the larger operand first, would negate the result.
        const cKernel kSub{"SUB", prepareBinary, [](cOpContext& c) {
                               evalArithmetic(c, eFloatArithmetic::eSub, [](auto a, auto b) { return a - b; });
                           }};
        const cKernel kMul{"MUL", prepareBinary, [](cOpContext& c) {
                               evalArithmetic(c, eFloatArithmetic::eMul, [](auto a, auto b) { return a * b; });
                           }};

        // Element-wise activations ------------------------------------------------------------

        void evalClamp(cOpContext& c, eClamp iClamp)
        {
            // The whole tensor is handled as one run counted by the output's elements, which works
            // because a unary operator's output holds as many values as its input.
            clampRun(c.input(0)->floatData(), c.output(0)->floatData(), c.output(0)->elements(), iClamp);
        }

        const cKernel kRelu{"RELU", prepareUnaryFloat, [](cOpContext& c) { evalClamp(c, eClamp::eRelu); }};
        const cKernel kRelu6{"RELU6", prepareUnaryFloat, [](cOpContext& c) { evalClamp(c, eClamp::eRelu6); }};
        const cKernel kLogistic{"LOGISTIC", prepareUnaryFloat, [](cOpContext& c) { evalUnary(c, DelegateMath::sigmoid); }};
        const cKernel kTanh{"TANH", prepareUnaryFloat,
                            [](cOpContext& c) { evalUnary(c, DelegateMath::tanh); }};

        // Softmax over the last dimension -----------------------------------------------------

        eStatus prepareSoftmax(cOpContext& c)
        {
            // The shared check has to come first, as the next test reads the dimensions of input
            // 0.
            if (prepareUnaryFloat(c) != eStatus::Ok)
                return eStatus::Error;
            // A scalar has no last dimension, and evalSoftmax calls back() on the dimensions,
            // which is undefined for an empty vector.
            if (c.input(0)->fDims.empty())
                return c.fail("softmax needs at least one dimension");
            return eStatus::Ok;
        }

        void evalSoftmax(cOpContext& c)
        {
            const cTensor& in = *c.input(0);
            const int32_t depth = in.fDims.back();
            // With a depth of 0 the division below would be by zero, and max_element would return
            // the end of an empty row, which must not be dereferenced.
            if (depth == 0)
                return;
            // All leading dimensions are flattened into rows: an input of [2, 3, 4] holds 24
            // values, so 24 / 4 = 6 rows of 4 are normalised independently.
            const int64_t rows = in.elements() / depth;
            const float beta = c.fOp.fOptions.fBeta;
            const float* x = in.floatData();
            float* y = c.output(0)->floatData();
            for (int64_t r = 0; r < rows; ++r, x += depth, y += depth)
            {
                // Subtracting the row's largest value keeps exp() from overflowing when beta is
                // positive: no exponent is above 0, and the largest value gives exp(0) = 1, so the
                // sum is at least 1. With beta 1, {1000, 1001} becomes exp(-1) = 0.368 and 1, sum
                // 1.368, hence 0.269 and 0.731, where exp(1000) itself would be infinite.
                const float top = *std::max_element(x, x + depth);
                float sum = 0.0f;
                // The output row first holds the unnormalised exponentials. Each can be divided
                // only in a second pass, once the sum is complete.
                for (int32_t i = 0; i < depth; ++i)
                    sum += (y[i] = std::exp((x[i] - top) * beta));
                for (int32_t i = 0; i < depth; ++i)
                    y[i] /= sum;
            }
        }

        const cKernel kSoftmax{"SOFTMAX", prepareSoftmax, evalSoftmax};

        // Fully connected: out[b][u] = sum_k in[b][k] w[u][k] + bias[u] -------------------------

        eStatus prepareFullyConnected(cOpContext& c)
        {
            // Two or three inputs are accepted, as the bias may be left out. It is then null,
            // which is why each later use of it is guarded.
            if (requireCounts(c, 2, 3, 1) != eStatus::Ok || checkActivation(c) != eStatus::Ok)
                return eStatus::Error;
            const cTensor* in = c.input(0);
            const cTensor* weights = c.input(1);
            // As the converter's runtime, which takes RELU, RELU_N1_TO_1 and RELU6 only, but for its
            // dynamic-range kernel, which applies a TANH to the float results.
            if (c.fOp.fOptions.fActivation == eActivation_Tanh && !hybridInt8(in, weights))
                return c.fail("FULLY_CONNECTED takes no fused TANH");
            if (refuseUnsignedHybrid(c, in, weights, "FULLY_CONNECTED") != eStatus::Ok)
                return eStatus::Error;
            const cTensor* bias = c.input(2);
            cTensor* out = c.output(0);
            if (!isFloat(in) || !isFloat(weights) || !isFloat(out) || (bias && !isFloat(bias)))
                return c.fail("FULLY_CONNECTED runs on float32 tensors");
            // The depth divides the input's count below and again in evalFullyConnected, so 0 must
            // be refused here.
            if (weights->fDims.size() != 2 || weights->fDims[1] == 0)
                return c.fail("FULLY_CONNECTED weights must be [units, depth], are " + dimsText(weights->fDims));
            const int32_t units = weights->fDims[0];
            const int32_t depth = weights->fDims[1];
            if (bias && bias->shapeElements() != units)
                return c.fail("FULLY_CONNECTED bias must hold " + std::to_string(units) + " values");
            // Only the input's number of values matters, not its rank: [2, 3, 4] fits weights of
            // depth 4 (6 batches) and also of depth 12 (2 batches), but not of depth 5.
            if (in->shapeElements() % depth != 0)
                return c.fail("FULLY_CONNECTED input " + dimsText(in->fDims) + " is no multiple of " +
                              std::to_string(depth));
            const int32_t batches = int32_t(in->shapeElements() / depth);
            // The input's leading dimensions survive only if its last one is exactly the depth.
            // With the option set, [2, 3, 4] and depth 4 give [2, 3, units]; with depth 12 the
            // rows span two dimensions, so the result is [2, units] all the same.
            if (c.fOp.fOptions.fKeepNumDims && !in->fDims.empty() && in->fDims.back() == depth)
            {
                out->fDims = in->fDims;
                out->fDims.back() = units;
            }
            else
                out->fDims = {batches, units};
            return eStatus::Ok;
        }

        void evalFullyConnected(cOpContext& c)
        {
            const cTensor& in = *c.input(0);
            const cTensor& weights = *c.input(1);
            const cTensor* bias = c.input(2);
            const int32_t units = weights.fDims[0];
            const int32_t depth = weights.fDims[1];
            // The same division as in prepare, which made sure that the depth is not 0 and that
            // nothing is left over.
            const int64_t batches = in.elements() / depth;
            const float* x = in.floatData();
            const float* w = weights.floatData();
            float* y = c.output(0)->floatData();
            // The operator's own option is used as it stands: a TANH passes prepare only with
            // hybrid weights, and their float results do take it.
            const int32_t activation = c.fOp.fOptions.fActivation;
            const float* biasValues = bias ? bias->floatData() : nullptr;
            // The sums as the default delegate forms them: from the bias, input value by input value
            // into all the outputs at once when their count is a multiple of 8, else in four partial
            // sums per output (dotPackedRows). The weights are kept in the order the loop reads them:
            // in blocks of kDenseBlock outputs, each [depth, outputs of the block] (so a block's
            // weights stream from one place), or packed.
            constexpr int32_t kDenseBlock = 32;
            // This one flag picks both the layout built below and the loop that reads it. The two
            // must agree, since blocks and packed rows hold the same weights in different places.
            const bool inOrder = units % 8 == 0;
            // The weights are rearranged inside the lambda, and weights.fConstant goes along with
            // it because a rearranged copy is only good for as long as the weights themselves stay
            // the same.
            const auto kept = kernelState<std::vector<float>>(c, weights.fConstant, [&] {
                if (!inOrder)
                    return packedRows(w, units, depth);
                std::vector<float> blocks(size_t(units) * size_t(depth));
                // The block of output first starts at first * depth, as the blocks before it hold
                // exactly that many weights; the last may be narrower. With 40 units and depth 3
                // the widths are 32 and 8, and the weight of output 33 at depth 2 moves from w[33
                // * 3 + 2] = w[101] to 96 + 2 * 8 + 1 = 113.
                for (int32_t first = 0; first < units; first += kDenseBlock)
                {
                    const int32_t width = std::min(kDenseBlock, units - first);
                    float* block = blocks.data() + int64_t(first) * depth;
                    for (int32_t d = 0; d < depth; ++d)
                        for (int32_t j = 0; j < width; ++j)
                            block[int64_t(d) * width + j] = w[int64_t(first + j) * depth + d];
                }
                return blocks;
            });
            if (inOrder)
                for (int64_t b = 0; b < batches; b += 4)
                {
                    // Batches go four at a time and the remainder together: 6 batches run as 4 and
                    // then 2.
                    const int32_t together = int32_t(std::min<int64_t>(4, batches - b));
                    // convolveCells expects, for each output cell, an array with one input pointer
                    // per filter cell. A dense layer has a single such cell, so every array is
                    // just one element of column, which must stay in scope during the call.
                    const float* column[4];
                    const float* const* inputs[4];
                    for (int32_t k = 0; k < together; ++k)
                    {
                        // convolveCells adds onto what the output already holds, so each row has
                        // to be set to the bias, or to 0, before the first block. Otherwise the
                        // results of an earlier run would leak into the sums.
                        float* row = y + (b + k) * units;
                        if (biasValues)
                            std::copy(biasValues, biasValues + units, row);
                        else
                            std::fill(row, row + units, 0.0f);
                        column[k] = x + (b + k) * depth;
                        inputs[k] = &column[k];
                    }
                    // One block of weights serves all the batches of the group before the next
                    // block is touched, so it is streamed once for up to four rows.
                    for (int32_t first = 0; first < units; first += kDenseBlock)
                    {
                        const int32_t width = std::min(kDenseBlock, units - first);
                        float* acc[4];
                        for (int32_t k = 0; k < together; ++k)
                            acc[k] = y + (b + k) * units + first;
                        // The arguments say: together output rows, 1 filter cell, depth input
                        // values, width outputs. The width must be the one the block was laid out
                        // with, or the weights would be read at the wrong stride.
                        const float* const block[1] = {kept->data() + int64_t(first) * depth};
                        convolveCells(acc, inputs, block, together, 1, depth, width);
                    }
                }
            else
                for (int64_t b = 0; b < batches; ++b)
                    dotPackedRows(kept->data(), x + b * depth, units, depth, biasValues, y + b * units);
            // The activation waits until every sum is complete; clamping a partial sum would
            // change the final value.
            activateAll(y, batches * units, activation);
        }

        int64_t fullyConnectedWork(const cOpContext& c)
        {
            // Each output value takes one multiply-add per input value of its row, so the factors
            // are the output's extent and the depth: an output of [2, 10] from depth 4 means 80
            // multiply-adds.
            return workOf({loopExtent(c.output(0)->fDims), c.input(1)->fDims[1]});
        }

        const cKernel kFullyConnected{"FULLY_CONNECTED", prepareFullyConnected, evalFullyConnected, false, false, fullyConnectedWork};

        // 2-D convolution, NHWC input, [out channels, height, width, in channels] filter --------

        eStatus prepareConv2D(cOpContext& c)
        {
            if (requireCounts(c, 2, 3, 1) != eStatus::Ok || checkActivation(c) != eStatus::Ok)
                return eStatus::Error;
            const cTensor* in = c.input(0);
            const cTensor* filter = c.input(1);
            const cTensor* bias = c.input(2);
            cTensor* out = c.output(0);
            if (!isFloat(in) || !isFloat(filter) || !isFloat(out) || (bias && !isFloat(bias)))
                return c.fail("CONV_2D runs on float32 tensors");
            if (refuseUnsignedHybrid(c, in, filter, "CONV_2D") != eStatus::Ok)
                return eStatus::Error;
            // This must precede convGeometry, which derives the output size from the strides.
            if (checkStrides(c, "CONV_2D", true) != eStatus::Ok)
                return eStatus::Error;
            const cOperatorOptions& o = c.fOp.fOptions;
            if (in->fDims.size() != 4 || filter->fDims.size() != 4)
                return c.fail("CONV_2D needs a 4-D input and filter");
            // The kernels keep a step for every filter cell: a filter of no weights may not name millions.
            if (filter->shapeElements() <= 0)
                return c.fail("CONV_2D filter " + dimsText(filter->fDims) + " holds no weights");
            // A filter shallower than the input convolves groups of its channels: the input depth
            // a multiple of the filter's, the output channels as many per group. (An input of depth
            // 0 is a multiple of any filter depth, but makes no group.)
            if (filter->fDims[3] <= 0 || in->fDims[3] < filter->fDims[3] || in->fDims[3] % filter->fDims[3] != 0 ||
                filter->fDims[0] % (in->fDims[3] / filter->fDims[3]) != 0)
                return c.fail("CONV_2D filter depth " + std::to_string(filter->fDims[3]) + " and " +
                              std::to_string(filter->fDims[0]) + " output channels make no groups of input depth " +
                              std::to_string(in->fDims[3]));
            if (bias && bias->shapeElements() != filter->fDims[0])
                return c.fail("CONV_2D bias must hold one value per output channel");
            cConvGeometry g{};
            // The geometry gives the output's height and width here. The evals call convGeometry
            // again with the same arguments for the padding as well, and need not test its result
            // because this call succeeded.
            if (!convGeometry(o, in->fDims[1], in->fDims[2], filter->fDims[1], filter->fDims[2], g))
                return c.fail("CONV_2D filter larger than its VALID input");
            out->fDims = {in->fDims[0], g.outH, g.outW, filter->fDims[0]};
            return eStatus::Ok;
        }

        // Grouped: output channel oc sums the filter depth's input channels of its group, from the
        // bias, filter cell by filter cell and channel by channel.
        void evalGroupedConv2D(cOpContext& c)
        {
            const cTensor& in = *c.input(0);
            const cTensor& filter = *c.input(1);
            const cTensor* bias = c.input(2);
            const cOperatorOptions& o = c.fOp.fOptions;
            const int32_t batches = in.fDims[0], inH = in.fDims[1], inW = in.fDims[2], depth = in.fDims[3];
            const int32_t outC = filter.fDims[0], kH = filter.fDims[1], kW = filter.fDims[2], groupDepth = filter.fDims[3];
            // At least 1, since prepare made sure there are output channels and that they divide
            // evenly among the groups; the division by perGroup below relies on it. Input depth 8,
            // filter depth 4 and 6 output channels give 6 / 2 = 3.
            const int32_t perGroup = outC / (depth / groupDepth);
            cConvGeometry g{};
            convGeometry(o, inH, inW, kH, kW, g);
            const float* x = in.floatData();
            const float* w = filter.floatData();
            float* y = c.output(0)->floatData();
            for (int32_t b = 0; b < batches; ++b)
                for (int32_t oy = 0; oy < g.outH; ++oy)
                    for (int32_t ox = 0; ox < g.outW; ++ox)
                    {
                        // The output is laid out as batch, row, column, channel. The index is
                        // widened to 64 bits before the first product, so that large tensors do
                        // not overflow it.
                        float* cell = y + ((int64_t(b) * g.outH + oy) * g.outW + ox) * outC;
                        for (int32_t oc = 0; oc < outC; ++oc)
                        {
                            // The first input channel of this output's group. With 3 outputs per
                            // group and a group depth of 4, output channel 4 is in group 4 / 3 = 1
                            // and reads input channels 4 to 7.
                            const int64_t first = int64_t(oc / perGroup) * groupDepth;
                            float sum = bias ? bias->floatData()[oc] : 0.0f;
                            for (int32_t ky = 0; ky < kH; ++ky)
                            {
                                // The input row under this filter row, which can lie in the
                                // padding: with a top padding of 1, the first output row puts
                                // filter row 0 at -1. Such cells are skipped, which amounts to
                                // padding with zeros.
                                const int64_t iy = int64_t(oy) * o.fStrideH - g.padTop + int64_t(ky) * o.fDilationH;
                                if (iy < 0 || iy >= inH)
                                    continue;
                                for (int32_t kx = 0; kx < kW; ++kx)
                                {
                                    const int64_t ix = int64_t(ox) * o.fStrideW - g.padLeft + int64_t(kx) * o.fDilationW;
                                    if (ix < 0 || ix >= inW)
                                        continue;
                                    // The input advances by its full depth per pixel and then to
                                    // the group's first channel, while the filter advances by the
                                    // group depth only, as it stores no weights for the other
                                    // groups.
                                    const float* px = x + ((int64_t(b) * inH + iy) * inW + ix) * depth + first;
                                    const float* pw = w + ((int64_t(oc) * kH + ky) * kW + kx) * groupDepth;
                                    // The products are added strictly one after another. Float
                                    // addition depends on its order, so splitting this loop into
                                    // partial sums could change the last bits of the result.
                                    for (int32_t d = 0; d < groupDepth; ++d)
                                        sum += px[d] * pw[d];
                                }
                            }
                            cell[oc] = sum;
                        }
                        activateAll(cell, outC, appliedActivation(c));
                    }
        }

        // Output cells convolved at once, each weight read once for them all.
        constexpr int32_t kTogether = 8;

        // Tries four methods, and the order of the tests matters. Grouped filters leave first, as
        // the rest take the filter's depth to be the input's. The 1x1 case comes before the one
        // for fewer than eight channels, since a 1x1 filter with 1 to 7 outputs would match both
        // and the two add their products in different orders. What remains goes through cell walks
        // and convolveCells.
        void evalConv2D(cOpContext& c)
        {
            const cTensor& in = *c.input(0);
            const cTensor& filter = *c.input(1);
            const cTensor* bias = c.input(2);
            const cOperatorOptions& o = c.fOp.fOptions;
            const int32_t batches = in.fDims[0], inH = in.fDims[1], inW = in.fDims[2], depth = in.fDims[3];
            const int32_t outC = filter.fDims[0], kH = filter.fDims[1], kW = filter.fDims[2];
            if (filter.fDims[3] != depth)
                return evalGroupedConv2D(c);
            cConvGeometry g{};
            convGeometry(o, inH, inW, kH, kW, g);
            const float* x = in.floatData();
            float* y = c.output(0)->floatData();
            // A 1x1 filter at stride 1 whose output count is no multiple of 8 the default delegate
            // runs as a dense layer over the pixels, in four partial sums per output (dotPackedRows).
            if (kH == 1 && kW == 1 && o.fStrideH == 1 && o.fStrideW == 1 && outC % 8 != 0)
            {
                const auto packed = kernelState<std::vector<float>>(c, filter.fConstant, [&] {
                    return packedRows(filter.floatData(), outC, depth);
                });
                // A 1x1 filter at stride 1 keeps height and width, so one pixel index serves both
                // tensors: two images of 5 by 5 are 50 pixels, each read at p * depth and written
                // at p * outC.
                const int64_t pixels = int64_t(batches) * inH * inW;
                for (int64_t p = 0; p < pixels; ++p)
                    dotPackedRows(packed->data(), x + p * depth, outC, depth, bias ? bias->floatData() : nullptr, y + p * outC);
                activateAll(y, pixels * outC, appliedActivation(c));
                return;
            }
            // Under eight output channels the default delegate takes a kernel that sums each filter
            // cell's depth in four lanes (by place modulo four, the bias in the first), filter row by
            // row, then column by column, the lanes added first with third and second with fourth,
            // then together. One channel to one it takes as a depthwise layer: column by column.
            if (outC < 8)
            {
                const float* weights = filter.floatData();
                const int32_t activation = appliedActivation(c);
                // With one channel in and one out the walk goes down each filter column before
                // moving to the next. The set of products is the same either way; only the order
                // of addition, and with it the rounding, differs.
                const bool byColumns = depth == 1 && outC == 1;
                for (int32_t b = 0; b < batches; ++b)
                    for (int32_t oy = 0; oy < g.outH; ++oy)
                        for (int32_t ox = 0; ox < g.outW; ++ox)
                        {
                            float* cell = y + ((int64_t(b) * g.outH + oy) * g.outW + ox) * outC;
                            for (int32_t oc = 0; oc < outC; ++oc)
                            {
                                cFourLaneSum sum(bias ? bias->floatData()[oc] : 0.0f);
                                for (int32_t outer = 0; outer < (byColumns ? kW : kH); ++outer)
                                    for (int32_t inner = 0; inner < (byColumns ? kH : kW); ++inner)
                                    {
                                        // Maps the loop counters back to filter row and column.
                                        // For a filter 2 high and 3 wide the column walk visits
                                        // (row, column) as (0,0), (1,0), (0,1), (1,1), (0,2),
                                        // (1,2).
                                        const int32_t ky = byColumns ? inner : outer, kx = byColumns ? outer : inner;
                                        const int64_t iy = int64_t(oy) * o.fStrideH + int64_t(ky) * o.fDilationH - g.padTop;
                                        const int64_t ix = int64_t(ox) * o.fStrideW + int64_t(kx) * o.fDilationW - g.padLeft;
                                        // Filter cells over the padding add nothing, as if the
                                        // input were zero there.
                                        if (iy < 0 || iy >= inH || ix < 0 || ix >= inW)
                                            continue;
                                        const float* px = x + ((int64_t(b) * inH + iy) * inW + ix) * depth;
                                        const float* pw = weights + ((int64_t(oc) * kH + ky) * kW + kx) * depth;
                                        // The whole depth of the pixel is taken at once, which is
                                        // right only because a filter shallower than the input has
                                        // already gone to evalGroupedConv2D.
                                        sum.addProducts(px, pw, depth);
                                    }
                                cell[oc] = sum.total();
                            }
                            activateAll(cell, outC, activation);
                        }
                return;
            }
            // The filter as [kH, kW, depth, out channels]: each input value then scales one
            // contiguous row of weights into the output cell's channels. The cell walks are kept
            // as well, so that invokes allocate nothing.
            struct cKept
            {
                std::vector<float> fWeights;
                // Scratch space that every output cell overwrites, unlike the weights, which stay
                // as they were built. It is mutable so that eval can write to it through the kept
                // state, which also means that two evals must not use the same state at the same
                // time.
                mutable std::vector<cCellWalk<float, float>> fWalks;
            };
            const auto kept = kernelState<cKept>(c, filter.fConstant, [&] {
                // Seen as a matrix, the filter has one row per output channel and is transposed to
                // one row per input value: 8 outputs with a 3x3 filter of depth 16 turn from 8
                // rows of 144 weights into 144 rows of 8. Each of the kTogether walks has room for
                // all the filter's cells.
                return cKept{channelsLast(filter.floatData(), outC, int64_t(kH) * kW * depth),
                             std::vector<cCellWalk<float, float>>(kTogether, cCellWalk<float, float>(kH, kW))};
            });
            const float* w = kept->fWeights.data();
            std::vector<cCellWalk<float, float>>& walks = kept->fWalks;
            const int32_t activation = appliedActivation(c);
            const int64_t rowValues = int64_t(g.outW) * outC;
            for (int32_t b = 0; b < batches; ++b)
                for (int32_t oy = 0; oy < g.outH; ++oy)
                {
                    // The whole output row is set to the bias, or to 0, before any cell is
                    // convolved, because convolveCells adds to what it finds there.
                    float* row = y + (int64_t(b) * g.outH + oy) * rowValues;
                    for (int32_t ox = 0; ox < g.outW; ++ox)
                        if (bias)
                            std::copy(bias->floatData(), bias->floatData() + outC, row + int64_t(ox) * outC);
                        else
                            std::fill(row + int64_t(ox) * outC, row + int64_t(ox + 1) * outC, 0.0f);
                    // Up to eight neighbouring output cells whose filters lie wholly inside the input
                    // across (so they take the same filter cells, their inputs one stride apart) go
                    // together, so each weight is read once for them; those at the edges go alone.
                    const auto inside = [&](int32_t iColumn) {
                        // Tests the leftmost and the rightmost filter column, dilation included.
                        // For an input 10 wide, a filter 3 wide, stride 1 and a left padding of 1,
                        // column 0 starts at -1 and column 9 ends at 10, so both are outside;
                        // columns 1 to 8 are inside and go as one group of eight. Rows need no
                        // test, since all cells of a group share the same output row and so lose
                        // the same filter rows.
                        const int64_t left = int64_t(iColumn) * o.fStrideW - g.padLeft;
                        return left >= 0 && left + int64_t(kW - 1) * o.fDilationW < inW;
                    };
                    // The distance in floats between the inputs of neighbouring output cells:
                    // stride 2 at depth 16 makes 32.
                    const int64_t step = int64_t(o.fStrideW) * depth;
                    for (int32_t ox = 0; ox < g.outW;)
                    {
                        // Only the group's first cell is gathered, into walk 0; cells is how many
                        // filter cells it has to process. The other walks are derived from it
                        // below.
                        const int32_t cells = walks[0].gather(o, g, x, w, b, oy, ox, inH, inW, depth, outC);
                        int32_t together = 1;
                        // A cell that is not inside stays alone, as a filter cut off at the edge
                        // covers other filter cells than its neighbour's does, and shifting its
                        // pointers would lead outside the input row.
                        if (inside(ox))
                            while (together < kTogether && ox + together < g.outW && inside(ox + together))
                                ++together;
                        float* acc[kTogether];
                        const float* const* inputs[kTogether];
                        for (int32_t k = 0; k < together; ++k)
                        {
                            // The other cells take walk 0's input pointers shifted by k strides.
                            // Walk 0 itself is left as gathered, hence the test of k.
                            for (int32_t cell = 0; k > 0 && cell < cells; ++cell)
                                walks[size_t(k)].fInputs[size_t(cell)] = walks[0].fInputs[size_t(cell)] + k * step;
                            acc[k] = row + int64_t(ox + k) * outC;
                            inputs[k] = walks[size_t(k)].fInputs.data();
                        }
                        // Walk 0's weights serve the whole group, and the weight lists of the
                        // other walks are not filled here. This is correct only as long as every
                        // grouped cell covers the same filter cells.
                        convolveCells(acc, inputs, walks[0].fWeights.data(), together, cells, depth, outC);
                        // The group holds at least one cell, so the loop always moves on.
                        ox += together;
                    }
                    // The row is activated once all of its groups are summed.
                    activateAll(row, rowValues, activation);
                }
        }

        int64_t conv2DWork(const cOpContext& c)
        {
            const std::vector<int32_t>& f = c.input(1)->fDims;
            // The last factor is the filter's depth, not the input's, so grouped filters count
            // only the channels they read. An output of [1, 8, 8, 16] with a 3x3 filter of depth 4
            // gives 1024 * 36 = 36864 multiply-adds.
            return workOf({loopExtent(c.output(0)->fDims), f[1], f[2], f[3]});
        }

        const cKernel kConv2D{"CONV_2D", prepareConv2D, evalConv2D, false, false, conv2DWork};

        // Shape operators: the data is copied unchanged ----------------------------------------

        eStatus prepareReshape(cOpContext& c)
        {
            if (requireCounts(c, 1, 2, 1) != eStatus::Ok)
                return eStatus::Error;
            const cTensor* in = c.input(0);
            cTensor* out = c.output(0);
            // The eval copies the data without converting it, so input and output must have the
            // same type.
            if (in->fType != out->fType)
                return c.fail("RESHAPE keeps the type");
            std::vector<int32_t> shape;
            // The shape comes from the first source present: the second input, then the operator's
            // own option, then the dimensions the output already has.
            if (c.input(1))
            {
                // A shape that another operator computes has no values yet, so the preparation is
                // put off until the model runs. Only an int32 tensor of rank 0 or 1 qualifies;
                // anything else has to pass as a constant below.
                if (computedWhileRunning(c.input(1)) && c.input(1)->fType == eTensorType::Int32 &&
                    c.input(1)->fDims.size() <= 1)
                    return c.prepareWhenRunning(false);
                if (!constantInts(c.input(1), shape))
                    return c.fail("RESHAPE needs an int32 shape");
            }
            else if (c.fOp.fOptions.fHasNewShape)
                shape = c.fOp.fOptions.fNewShape;
            else
                shape = out->fDims;
            // known is the product of the dimensions given outright, and free the place of the one
            // -1 allowed, or -1 if there is none.
            int64_t known = 1;
            int free = -1;
            for (size_t i = 0; i < shape.size(); ++i)
            {
                // Only the first -1 is taken as the dimension to infer. A second one finds free
                // already set, falls through to the next test and is refused like any other
                // negative value.
                if (shape[i] == -1 && free < 0)
                    free = int(i);
                else if (shape[i] < 0)
                    return c.fail("RESHAPE shape " + dimsText(shape) + " is invalid");
                else
                {
                    known *= shape[i];
                    // The limit is tested after every factor rather than at the end, so the
                    // product is stopped as soon as it passes the limit. A shape whose early
                    // factors exceed it is therefore refused even if a later dimension is 0.
                    if (known > kMaxTensorElements)
                        return c.fail("RESHAPE shape too large");
                }
            }
            if (free >= 0)
            {
                // If a given dimension is 0, any value would fit the free one, and the division
                // would be by zero. For 24 values, [4, -1, 2] has known = 8 and infers 3, while
                // [5, -1] is refused because 24 is no multiple of 5.
                if (known == 0 || in->shapeElements() % known != 0)
                    return c.fail("RESHAPE cannot infer a dimension of " + dimsText(shape));
                shape[size_t(free)] = int32_t(in->shapeElements() / known);
            }
            // This also covers shapes without a free dimension. evalCopy depends on it, as input
            // and output must hold the same number of values.
            if (elementCount(shape) != in->shapeElements())
                return c.fail("RESHAPE from " + dimsText(in->fDims) + " to " + dimsText(shape) + " changes the count");
            out->fDims = shape;
            return eStatus::Ok;
        }

        const cKernel kReshape{"RESHAPE", prepareReshape, evalCopy};

        eStatus prepareSqueeze(cOpContext& c)
        {
            if (requireCounts(c, 1, 1, 1) != eStatus::Ok)
                return eStatus::Error;
            const cTensor* in = c.input(0);
            cTensor* out = c.output(0);
            if (in->fType != out->fType)
                return c.fail("SQUEEZE keeps the type");
            const int32_t rank = int32_t(in->fDims.size());
            std::vector<bool> drop(size_t(rank), false);
            // Without a list every dimension of 1 goes: [1, 3, 1, 5] becomes [3, 5], and [1, 1]
            // becomes a scalar with no dimensions, which still holds one value.
            if (c.fOp.fOptions.fSqueezeDims.empty())
                for (int32_t i = 0; i < rank; ++i)
                    drop[size_t(i)] = in->fDims[size_t(i)] == 1;
            for (int32_t axis : c.fOp.fOptions.fSqueezeDims)
            {
                // Negative axes count from the end, so -1 at rank 4 means 3. Since axes are only
                // marked in drop, naming one twice, say as 0 and as -4, removes it once.
                const int32_t at = axis < 0 ? axis + rank : axis;
                if (at < 0 || at >= rank || in->fDims[size_t(at)] != 1)
                    return c.fail("SQUEEZE of dimension " + std::to_string(axis) + " of " + dimsText(in->fDims));
                drop[size_t(at)] = true;
            }
            out->fDims.clear();
            for (int32_t i = 0; i < rank; ++i)
                if (!drop[size_t(i)])
                    out->fDims.push_back(in->fDims[size_t(i)]);
            return eStatus::Ok;
        }

        const cKernel kSqueeze{"SQUEEZE", prepareSqueeze, evalCopy};

        // Concatenation along one axis -----------------------------------------------------------

        int32_t concatAxis(const cOpContext& c)
        {
            const int32_t rank = int32_t(c.input(0)->fDims.size());
            const int32_t axis = c.fOp.fOptions.fAxis;
            // Prepare and eval both take the axis from here, so they agree on how a negative one
            // counts. The result may still lie outside the rank, which prepareConcatenation
            // refuses before anything indexes with it.
            return axis < 0 ? axis + rank : axis;
        }

        eStatus prepareConcatenation(cOpContext& c)
        {
            if (requireCounts(c, 1, 1 << 16, 1) != eStatus::Ok || checkActivation(c) != eStatus::Ok)
                return eStatus::Error;
            // As the converter's runtime's kernel (its XNNPACK delegate drops the activation instead).
            if (c.fOp.fOptions.fActivation != eActivation_None)
                return c.fail("CONCATENATION takes no fused activation");
            const cTensor* first = c.input(0);
            cTensor* out = c.output(0);
            const int32_t rank = int32_t(first->fDims.size());
            const int32_t axis = concatAxis(c);
            if (axis < 0 || axis >= rank)
                return c.fail("CONCATENATION axis " + std::to_string(c.fOp.fOptions.fAxis) + " outside the rank");
            // The first input's dimensions are the pattern for the others and for the output; only
            // the entry along the axis is replaced, by the sum of all the inputs: [2, 3] and [2,
            // 5] along axis 1 give [2, 8].
            std::vector<int32_t> dims = first->fDims;
            int64_t along = 0;
            for (size_t i = 0; i < c.inputCount(); ++i)
            {
                // The loop starts at input 0 although it supplied the pattern, because its type
                // must be compared with the output's too and its extent belongs in the sum.
                const cTensor* in = c.input(i);
                if (!in || in->fType != out->fType || int32_t(in->fDims.size()) != rank)
                    return c.fail("CONCATENATION inputs must share type and rank");
                for (int32_t d = 0; d < rank; ++d)
                    if (d != axis && in->fDims[size_t(d)] != dims[size_t(d)])
                        return c.fail("CONCATENATION inputs differ outside the axis");
                // Summed in 64 bits, which at most 65536 inputs of int32 extents cannot overflow,
                // and tested against the int32 range only afterwards.
                along += in->fDims[size_t(axis)];
            }
            if (along > std::numeric_limits<int32_t>::max())
                return c.fail("CONCATENATION result too large");
            dims[size_t(axis)] = int32_t(along);
            out->fDims = dims;
            return eStatus::Ok;
        }

        void evalConcatenation(cOpContext& c)
        {
            cTensor& out = *c.output(0);
            const int32_t axis = concatAxis(c);
            // outer counts the positions before the axis and inner the values behind each position
            // on it. An output of [2, 8, 4] along axis 1 has outer = 2 and inner = 4.
            int64_t outer = 1;
            for (int32_t d = 0; d < axis; ++d)
                outer *= out.fDims[size_t(d)];
            int64_t inner = 1;
            for (size_t d = size_t(axis) + 1; d < out.fDims.size(); ++d)
                inner *= out.fDims[d];
            // Values move as 32-bit words, bit for bit, without regard to their type, so the
            // elements must be four bytes wide.
            uint32_t* y = static_cast<uint32_t*>(out.rawData());
            const bool floats = out.fType == eTensorType::Float32;
            const int32_t activation = c.fOp.fOptions.fActivation;
            for (int64_t o = 0; o < outer; ++o)
                for (size_t i = 0; i < c.inputCount(); ++i)
                {
                    const cTensor& in = *c.input(i);
                    // What this input adds at each outer position. For [2, 3] and [2, 5] along
                    // axis 1 the blocks are 3 and 5 values: the first pass copies both from their
                    // starts, the second from offsets 3 and 5. The output is filled strictly from
                    // front to back, so y just carries on from one copy to the next.
                    const int64_t block = in.fDims[size_t(axis)] * inner;
                    const uint32_t* x = static_cast<const uint32_t*>(in.rawData()) + o * block;
                    y = std::copy_n(x, block, y);
                }
            if (activation != eActivation_None)
                for (int64_t i = 0; i < out.elements(); ++i)
                {
                    if (floats)
                        out.floatData()[i] = activate(out.floatData()[i], activation);
                    else
                        out.intData()[i] = activate(out.intData()[i], activation);
                }
        }

        const cKernel kConcatenation{"CONCATENATION", prepareConcatenation, evalConcatenation};

        // Reductions ------------------------------------------------------------------------

        eStatus prepareMean(cOpContext& c)
        {
            if (requireCounts(c, 2, 2, 1) != eStatus::Ok)
                return eStatus::Error;
            if (!isFloat(c.input(0)) || !isFloat(c.output(0)))
                return c.fail("MEAN and SUM run on float32 tensors");
            // MEAN and SUM share this preparation, as they differ only in the values they compute.
            // When the axes are themselves computed, the output's shape is unknown until the model
            // runs.
            std::vector<int32_t> axes;
            // Float operands only: the quantised forms take their axes while allocating.
            if (computedWhileRunning(c.input(1)) && c.input(1)->fType == eTensorType::Int32 &&
                c.input(1)->fDims.size() <= 1 && c.input(0)->fCopiedFrom == eTensorType::Float32)
                return c.prepareWhenRunning(false);
            if (!reductionAxes(c, axes))
                return c.fail("MEAN and SUM need int32 axes within the rank");
            const std::vector<int32_t>& in = c.input(0)->fDims;
            std::vector<int32_t> dims;
            for (size_t d = 0; d < in.size(); ++d)
            {
                // binary_search needs the axes in ascending order, so reductionAxes must deliver
                // them sorted; the eval relies on this as well. Reducing axis 1 of [2, 3, 4] gives
                // [2, 4], or [2, 1, 4] when the dimensions are kept.
                const bool reduced = std::binary_search(axes.begin(), axes.end(), int32_t(d));
                if (!reduced)
                    dims.push_back(in[d]);
                else if (c.fOp.fOptions.fKeepDims)
                    dims.push_back(1);
            }
            c.output(0)->fDims = dims;
            return eStatus::Ok;
        }

        // How many values one after another each reduced stretch of the input ends in: the product
        // of the trailing reduced dimensions (from oFirst on); 0 when the last dimension is kept.
        int64_t contiguousRun(const std::vector<int32_t>& iDims, const std::vector<int32_t>& iAxes, size_t& oFirst)
        {
            // Walks back from the last dimension for as long as each is reduced. [2, 3, 4] over
            // axes 1 and 2 gives a run of 12 with oFirst = 1; over axis 1 alone the last dimension
            // is kept, so the run is 0 and oFirst = 3. A trailing reduced dimension of size 0 also
            // gives 0.
            int64_t run = 1;
            size_t d = iDims.size();
            for (; d > 0 && std::binary_search(iAxes.begin(), iAxes.end(), int32_t(d - 1)); --d)
                run *= iDims[d - 1];
            oFirst = d;
            return d < iDims.size() ? run : 0;
        }

        void evalReduction(cOpContext& c, bool iMean)
        {
            const cTensor& in = *c.input(0);
            cTensor& out = *c.output(0);
            std::vector<int32_t> axes;
            // The same call succeeded in prepare, so its result need not be tested again.
            reductionAxes(c, axes);
            const size_t rank = in.fDims.size();
            // Output strides over the input's dimensions (0 along reduced ones).
            std::vector<int64_t> strides(rank, 0);
            // Reducing axis 1 of [2, 3, 4] gives the strides {4, 0, 1}: moving along the reduced
            // dimension stays on the same output value. Whether reduced dimensions are kept as 1
            // makes no difference, since they do not move any value.
            int64_t stride = 1;
            for (size_t d = rank; d-- > 0;)
                if (!std::binary_search(axes.begin(), axes.end(), int32_t(d)))
                {
                    strides[d] = stride;
                    stride *= in.fDims[d];
                }
            float* y = out.floatData();
            // Both methods below add onto the output, so it has to start at 0. For an empty input
            // these zeros are also the final result, for a mean too.
            std::fill_n(y, out.elements(), 0.0f);
            const float* x = in.floatData();
            size_t first = rank;
            const int64_t run = contiguousRun(in.fDims, axes, first);
            // A run of 0 would never advance the loop below, and an empty output would make the
            // count a division by zero.
            if (run > 0 && in.elements() > 0 && out.elements() > 0)
            {
                // A sum or mean whose last axis is reduced, as the delegate forms it: each
                // contiguous run summed in its lanes (times the reciprocal of the count for a mean),
                // added onto the result from 0 run by run.
                const float reciprocal = iMean ? 1.0f / float(in.elements() / out.elements()) : 1.0f;
                // Only the dimensions before first are counted, since the run itself covers all
                // those behind it. If every dimension is reduced, index is empty, at stays 0 and a
                // single run spans the whole input.
                std::vector<int32_t> index(first, 0);
                int64_t at = 0;
                for (int64_t start = 0; start < in.elements(); start += run)
                {
                    // For a mean, each run is scaled before it is added, not the total at the end.
                    // Over axes 0 and 2 of [2, 3, 4] there are 6 runs of 4, each times 1/8, and
                    // every one of the 3 outputs receives two of them.
                    y[at] += delegateRunSum(x + start, run) * reciprocal;
                    // Counts up like an odometer, the innermost dimension first, keeping at in
                    // step. In that example the strides are {0, 1}, so at goes 0, 1, 2; the next
                    // step makes it 3, the index reaches its limit, 3 is taken off again, and the
                    // outer dimension moves on with stride 0, back at output 0.
                    for (size_t d = first; d-- > 0;)
                    {
                        at += strides[d];
                        if (++index[d] < in.fDims[d])
                            break;
                        at -= strides[d] * index[d];
                        index[d] = 0;
                    }
                }
                return;
            }
            // The general case visits every input value in storage order and adds it to the output
            // it belongs to. Here the index covers all dimensions: [2, 3] over axis 0 has the
            // strides {0, 1}, so at runs 0, 1, 2, 0, 1, 2.
            std::vector<int32_t> index(rank, 0);
            int64_t at = 0;
            for (int64_t n = 0; n < in.elements(); ++n)
            {
                y[at] += x[n];
                for (size_t d = rank; d-- > 0;)
                {
                    at += strides[d];
                    if (++index[d] < in.fDims[d])
                        break;
                    at -= strides[d] * index[d];
                    index[d] = 0;
                }
            }
            // Each sum from 0 in the input's order, then times the reciprocal of the count in float,
            // as the default delegate of the converter's runtime forms a mean over axes other than
            // the last.
            if (iMean && out.elements() > 0 && in.elements() > 0)
            {
                // The quotient is exact, being the product of the reduced dimensions: 6 input
                // values over 3 outputs give a count of 2 and a factor of 0.5.
                const float reciprocal = 1.0f / float(in.elements() / out.elements());
                for (int64_t i = 0; i < out.elements(); ++i)
                    y[i] *= reciprocal;
            }
        }

        const cKernel kMean{"MEAN", prepareMean, [](cOpContext& c) { evalReduction(c, true); }};
        const cKernel kSum{"SUM", prepareMean, [](cOpContext& c) { evalReduction(c, false); }};

    }

    const std::map<int32_t, const cKernel*>& builtinKernels()
    {
        // Built on the first call and only once, even if several threads arrive together, as the
        // language guarantees for a local static. The map holds plain pointers, which stay valid
        // because the kernels they point to are themselves namespace-scope objects that live until
        // the program ends.
        static const std::map<int32_t, const cKernel*> sKernels = [] {
        std::map<int32_t, const cKernel*> kernels = {
            {eOp_Add, &kAdd},
            {eOp_Sub, &kSub},
            {eOp_Mul, &kMul},
            {eOp_FullyConnected, &kFullyConnected},
            {eOp_Conv2D, &kConv2D},
            {eOp_Relu, &kRelu},
            {eOp_Relu6, &kRelu6},
            {eOp_Logistic, &kLogistic},
            {eOp_Tanh, &kTanh},
            {eOp_Softmax, &kSoftmax},
            {eOp_Reshape, &kReshape},
            {eOp_Squeeze, &kSqueeze},
            {eOp_Concatenation, &kConcatenation},
            {eOp_Mean, &kMean},
            {eOp_Sum, &kSum},
        };
        // Each of these functions receives the map by name after the entries above are in, and
        // after the additions of those called before it. Keep the order unless it is certain that
        // none of them depends on entries already present.
        addElementwiseKernels(kernels);
        addWindowKernels(kernels);
        addLayoutKernels(kernels);
        addTypedKernels(kernels);
        return kernels;
        }();
        // Callers share this one map through a const reference, so they can look kernels up but
        // not replace them.
        return sKernels;
    }
}
