// The integer forms of the quantised operators: int8 and uint8 tensors with int32 biases, and int16
// activations with int8 weights (16x8) for the weighted ones, computed
// as the converter's runtime computes them (fixed-point multipliers, rounding, saturation), so
// their results match it exactly. The float kernel's prepare has set every shape; the prepare here
// only says whether it takes the operands as they are, reporting nothing.

#include "tavrin/inference/support/IntegerKernelSupport.h"
#include "tavrin/inference/loops/IntegerVectorLoops.h"
#include "tavrin/inference/loops/MatrixRowLoops.h"
#include "tavrin/inference/loops/VectorLoops.h"

#include <cmath>
#include <cstring>
#include <limits>

// A namespace of their own: in a batched build the float kernels' names are in scope.
namespace Inference::IntegerKernels
{
    namespace
    {
        using namespace KernelSupport;

        // Weighted operators: FULLY_CONNECTED, CONV_2D, DEPTHWISE_CONV_2D ------------------------

        // int8 weights quantised per tensor or per channel of iChannelDim, uint8 per tensor; the same
        // type as the input and output, an int32 bias, per-channel zero points in range.
        bool weightedOperands(const cOpContext& c, int32_t iChannelDim)
        {
            const cTensor* in = c.input(0);
            const cTensor* weights = c.input(1);
            const cTensor* bias = c.input(2);
            const cTensor* out = c.output(0);
            if (!perTensor(in) || !perTensor(out) || !sameType({in, weights, out}))
                return false;
            if (bias && bias->fType != eTensorType::Int32)
                return false;
            const cQuantization& q = weights->fQuantization;
            if (q.fScales.size() > 1 && (in->fType != eTensorType::Int8 || q.fDimension != iChannelDim))
                return false;
            if (q.fScales.empty())
                return false;
            for (int32_t zero : q.fZeroPoints)
                if (zero < -256 || zero > 256)
                    return false;
            return checkActivation(const_cast<cOpContext&>(c)) == eStatus::Ok;
        }

        // 16x8: int16 activations with zero point 0, int8 weights (per tensor or per channel of
        // iChannelDim) with zero points 0, an int64 or int32 bias; 64-bit accumulators.
        bool sixteenByEight(const cOpContext& c, int32_t iChannelDim)
        {
            const cTensor* in = c.input(0);
            const cTensor* weights = c.input(1);
            const cTensor* bias = c.input(2);
            const cTensor* out = c.output(0);
            if (!symmetric16(in) || !symmetric16(out) || !weights || weights->fType != eTensorType::Int8)
                return false;
            if (bias && bias->fType != eTensorType::Int64 && bias->fType != eTensorType::Int32)
                return false;
            const cQuantization& q = weights->fQuantization;
            if (q.fScales.empty() || (q.fScales.size() > 1 && q.fDimension != iChannelDim))
                return false;
            for (int32_t zero : q.fZeroPoints)
                if (zero != 0)
                    return false;
            return checkActivation(const_cast<cOpContext&>(c)) == eStatus::Ok;
        }

        int64_t wideBiasOf(const cTensor* iBias, int32_t iChannel)
        {
            if (!iBias)
                return 0;
            return iBias->fType == eTensorType::Int64 ? iBias->int64Data()[iChannel] : iBias->intData()[iChannel];
        }

        inline int16_t requantise16(int64_t iAccumulator, const cQuantizedMultiplier& iM, const cActivationRange& iRange)
        {
            const int32_t value = multiplyByQuantizedMultiplier64(iAccumulator, iM);
            return int16_t(std::min(std::max(value, iRange.fMin), iRange.fMax));
        }

        // Per output channel: the multiplier from accumulator steps (input scale * weight scale) to
        // output steps, worked out in double, and the weights' zero point. The multipliers' parts
        // also apart, as a row is requantised.
        // The int8 and uint8 operators with constant weights are scaled in float instead, as the
        // default CPU delegate (XNNPACK) of the converter's runtime scales them.
        struct cChannelScales
        {
            std::vector<cQuantizedMultiplier> fMultipliers;
            std::vector<int32_t> fWeightZeros;
            std::vector<int32_t> fFixedMultipliers, fShifts;
            bool fInFloat = false;
            std::vector<float> fFloatScales;

            cChannelScales(const cTensor& iIn, const cTensor& iWeights, const cTensor& iOut, int32_t iChannels,
                           int32_t iActivation = eActivation_None)
            {
                fInFloat = delegateFuses(iActivation) && iWeights.fConstant && (iIn.fType == eTensorType::Int8 || iIn.fType == eTensorType::UInt8);
                const cQuantization& q = iWeights.fQuantization;
                fMultipliers.resize(size_t(iChannels));
                fWeightZeros.resize(size_t(iChannels));
                for (int32_t ch = 0; ch < iChannels; ++ch)
                {
                    const size_t at = q.fScales.size() == 1 ? 0 : size_t(ch);
                    const double product = double(scaleOf(iIn)) * double(q.fScales[at]);
                    fMultipliers[size_t(ch)] = quantizeMultiplier(product / double(scaleOf(iOut)));
                    fWeightZeros[size_t(ch)] = q.fZeroPoints.size() == 1 ? q.fZeroPoints[0] : q.fZeroPoints[at];
                    fFixedMultipliers.push_back(fMultipliers[size_t(ch)].fMultiplier);
                    fShifts.push_back(fMultipliers[size_t(ch)].fShift);
                    fFloatScales.push_back(delegateScale(scaleOf(iIn), q.fScales[at], scaleOf(iOut)));
                }
            }

            // iCells output cells of iChannels accumulators each, one after another (a run along a row).
            template <typename T>
            void requantise(const int32_t* iAcc, int32_t iZero, const cActivationRange& iRange, int32_t iChannels, T* oOut,
                            int32_t iCells = 1) const
            {
                if (fInFloat)
                    return requantiseCellsInFloat(iAcc, fFloatScales.data(), iChannels, iCells, iZero, iRange.fMin, iRange.fMax, oOut);
                for (int32_t k = 0; k < iCells; ++k)
                    requantiseRow(iAcc + int64_t(k) * iChannels, fFixedMultipliers.data(), fShifts.data(), iZero, iRange.fMin,
                                  iRange.fMax, iChannels, oOut + int64_t(k) * iChannels);
            }
        };

        // Accumulators starting from the bias (or zero).
        inline void startFromBias(int32_t* oAcc, int32_t iCount, const cTensor* iBias)
        {
            if (iBias)
                std::memcpy(oAcc, iBias->intData(), size_t(iCount) * sizeof(int32_t));
            else
                std::fill_n(oAcc, iCount, 0);
        }

        int32_t biasOf(const cTensor* iBias, int32_t iChannel) { return iBias ? iBias->intData()[iChannel] : 0; }

        eStatus takeFullyConnected(cOpContext& c)
        {
            return weightedOperands(c, 0) || sixteenByEight(c, 0) ? kTakes : kDeclines;
        }

        void fullyConnected16(cOpContext& c)
        {
            const cTensor& in = *c.input(0);
            const cTensor& weights = *c.input(1);
            const cTensor* bias = c.input(2);
            cTensor& out = *c.output(0);
            const int32_t units = weights.fDims[0], depth = weights.fDims[1];
            const int64_t batches = in.elements() / depth;
            const auto scales = kernelState<cChannelScales>(c, true, [&] { return cChannelScales(in, weights, out, units); });
            const cActivationRange range = rangeOf<int16_t>(out, c.fOp.fOptions.fActivation);
            const int16_t* x = in.int16Data();
            const int8_t* w = weights.int8Data();
            int16_t* y = out.int16Data();
            for (int64_t b = 0; b < batches; ++b)
                for (int32_t u = 0; u < units; ++u)
                {
                    const int8_t* row = w + int64_t(u) * depth;
                    const int16_t* column = x + b * depth;
                    int64_t acc = 0;
                    for (int32_t k = 0; k < depth; ++k)
                        acc += int64_t(row[k]) * column[k];
                    // Scaled as a 32-bit sum (wrapping) with the whole 31-bit multiplier, as the
                    // converter's runtime scales dense layers of 16x8 (its convolutions differ).
                    const uint32_t sum = uint32_t(uint64_t(acc) + uint64_t(wideBiasOf(bias, u)));
                    y[b * units + u] = int16_t(requantise(int32_t(sum), scales->fMultipliers[size_t(u)], 0, range));
                }
        }

        template <typename T>
        void fullyConnected(cOpContext& c)
        {
            const cTensor& in = *c.input(0);
            const cTensor& weights = *c.input(1);
            const cTensor* bias = c.input(2);
            cTensor& out = *c.output(0);
            const int32_t units = weights.fDims[0], depth = weights.fDims[1];
            const int64_t batches = in.elements() / depth;
            const cActivationRange range = rangeOf<T>(out, c.fOp.fOptions.fActivation);
            const int32_t inZero = zeroOf(in), outZero = zeroOf(out);
            const T* x = dataOf<T>(in);
            const T* w = dataOf<T>(weights);
            T* y = dataOf<T>(out);
            // sum (w - wz)(x - xz) = sum w x - xz sum w - wz sum x + depth wz xz, in wrapping 32 bits.
            // The weights packed in the order the rows' loop reads them; the rows' sums of products
            // are kept as well, so that invokes allocate nothing.
            struct cKept
            {
                cChannelScales fScales;
                std::vector<int32_t> fWeightSums;
                std::vector<T> fPacked;
                mutable std::vector<int32_t> fDots;
            };
            const auto kept = kernelState<cKept>(c, weights.fConstant, [&] {
                cKept k{cChannelScales(in, weights, out, units, c.fOp.fOptions.fActivation), std::vector<int32_t>(size_t(units), 0),
                        packedRows(w, units, depth), std::vector<int32_t>(size_t(units), 0)};
                for (int32_t u = 0; u < units; ++u)
                    k.fWeightSums[size_t(u)] = sumOf(w + int64_t(u) * depth, depth);
                return k;
            });
            const cChannelScales& scales = kept->fScales;
            const std::vector<int32_t>& weightSums = kept->fWeightSums;
            for (int64_t b = 0; b < batches; ++b)
            {
                const T* column = x + b * depth;
                const uint32_t inputSum = uint32_t(sumOf(column, depth));
                int32_t* dots = kept->fDots.data();
                dotPackedRows(kept->fPacked.data(), column, units, depth, dots);
                for (int32_t u = 0; u < units; ++u)
                {
                    const uint32_t wz = uint32_t(scales.fWeightZeros[size_t(u)]);
                    uint32_t acc = uint32_t(dots[u]);
                    acc -= uint32_t(inZero) * uint32_t(weightSums[size_t(u)]);
                    acc -= wz * inputSum;
                    acc += uint32_t(depth) * wz * uint32_t(inZero);
                    acc += uint32_t(biasOf(bias, u));
                    dots[u] = int32_t(acc);
                }
                scales.requantise(dots, outZero, range, units, y + b * units);
            }
        }

        void evalFullyConnected(cOpContext& c)
        {
            if (c.input(0)->fType == eTensorType::Int16)
                fullyConnected16(c);
            else if (c.input(0)->fType == eTensorType::Int8)
                fullyConnected<int8_t>(c);
            else
                fullyConnected<uint8_t>(c);
        }

        // 16x8 convolutions take whole filters only (a grouped one runs in float).
        eStatus takeConv2D(cOpContext& c)
        {
            const bool whole = c.input(1)->fDims[3] == c.input(0)->fDims[3];
            return weightedOperands(c, 0) || (whole && sixteenByEight(c, 0)) ? kTakes : kDeclines;
        }

        // 16x8 convolutions, plain and depthwise (iDepthwise: filter [1, kH, kW, channels]).
        void convolution16(cOpContext& c, bool iDepthwise)
        {
            const cTensor& in = *c.input(0);
            const cTensor& filter = *c.input(1);
            const cTensor* bias = c.input(2);
            cTensor& out = *c.output(0);
            const cOperatorOptions& o = c.fOp.fOptions;
            const int32_t batches = in.fDims[0], inH = in.fDims[1], inW = in.fDims[2], depth = in.fDims[3];
            const int32_t kH = filter.fDims[1], kW = filter.fDims[2];
            const int32_t outC = iDepthwise ? filter.fDims[3] : filter.fDims[0];
            const int32_t multiplier = iDepthwise ? outC / depth : 1;
            cConvGeometry g;
            convGeometry(o, inH, inW, kH, kW, g);
            const auto scales = kernelState<cChannelScales>(c, true, [&] { return cChannelScales(in, filter, out, outC); });
            const cActivationRange range = rangeOf<int16_t>(out, o.fActivation);
            const int16_t* x = in.int16Data();
            const int8_t* w = filter.int8Data();
            int16_t* y = out.int16Data();
            for (int32_t b = 0; b < batches; ++b)
                for (int32_t oy = 0; oy < g.outH; ++oy)
                    for (int32_t ox = 0; ox < g.outW; ++ox)
                        for (int32_t oc = 0; oc < outC; ++oc)
                        {
                            int64_t acc = 0;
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
                                    const int16_t* px = x + ((int64_t(b) * inH + iy) * inW + ix) * depth;
                                    if (iDepthwise)
                                        acc += int64_t(w[(int64_t(ky) * kW + kx) * outC + oc]) * px[oc / multiplier];
                                    else
                                    {
                                        const int8_t* pw = w + ((int64_t(oc) * kH + ky) * kW + kx) * depth;
                                        for (int32_t d = 0; d < depth; ++d)
                                            acc += int64_t(pw[d]) * px[d];
                                    }
                                }
                            }
                            acc = int64_t(uint64_t(acc) + uint64_t(wideBiasOf(bias, oc)));  // a damaged bias wraps
                            y[((int64_t(b) * g.outH + oy) * g.outW + ox) * outC + oc] =
                                requantise16(acc, scales->fMultipliers[size_t(oc)], range);
                        }
        }

        // Grouped int8 or uint8: each output channel sums (x - input zero) (w - its weight zero) over
        // the filter depth's input channels of its group, from the bias, then requantises.
        template <typename T>
        void groupedConv2D(cOpContext& c)
        {
            const cTensor& in = *c.input(0);
            const cTensor& filter = *c.input(1);
            const cTensor* bias = c.input(2);
            cTensor& out = *c.output(0);
            const cOperatorOptions& o = c.fOp.fOptions;
            const int32_t batches = in.fDims[0], inH = in.fDims[1], inW = in.fDims[2], depth = in.fDims[3];
            const int32_t outC = filter.fDims[0], kH = filter.fDims[1], kW = filter.fDims[2], groupDepth = filter.fDims[3];
            const int32_t perGroup = outC / (depth / groupDepth);
            cConvGeometry g;
            convGeometry(o, inH, inW, kH, kW, g);
            const cActivationRange range = rangeOf<T>(out, o.fActivation);
            const int32_t inZero = zeroOf(in), outZero = zeroOf(out);
            const auto scales = kernelState<cChannelScales>(c, true, [&] { return cChannelScales(in, filter, out, outC); });
            const T* x = dataOf<T>(in);
            const T* w = dataOf<T>(filter);
            T* y = dataOf<T>(out);
            std::vector<int32_t> acc(static_cast<size_t>(outC));
            for (int32_t b = 0; b < batches; ++b)
                for (int32_t oy = 0; oy < g.outH; ++oy)
                    for (int32_t ox = 0; ox < g.outW; ++ox)
                    {
                        startFromBias(acc.data(), outC, bias);
                        for (int32_t oc = 0; oc < outC; ++oc)
                        {
                            const int64_t first = int64_t(oc / perGroup) * groupDepth;
                            const int32_t weightZero = scales->fWeightZeros[size_t(oc)];
                            uint32_t sum = uint32_t(acc[size_t(oc)]);  // wraps as the accumulators do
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
                                    const T* px = x + ((int64_t(b) * inH + iy) * inW + ix) * depth + first;
                                    const T* pw = w + ((int64_t(oc) * kH + ky) * kW + kx) * groupDepth;
                                    for (int32_t d = 0; d < groupDepth; ++d)
                                        sum += uint32_t((int32_t(px[d]) - inZero) * (int32_t(pw[d]) - weightZero));
                                }
                            }
                            acc[size_t(oc)] = int32_t(sum);
                        }
                        scales->requantise(acc.data(), outZero, range, outC, y + ((int64_t(b) * g.outH + oy) * g.outW + ox) * outC);
                    }
        }

        template <typename T>
        void conv2D(cOpContext& c)
        {
            if (c.input(1)->fDims[3] != c.input(0)->fDims[3])
                return groupedConv2D<T>(c);
            const cTensor& in = *c.input(0);
            const cTensor& filter = *c.input(1);
            const cTensor* bias = c.input(2);
            cTensor& out = *c.output(0);
            const cOperatorOptions& o = c.fOp.fOptions;
            const int32_t batches = in.fDims[0], inH = in.fDims[1], inW = in.fDims[2], depth = in.fDims[3];
            const int32_t outC = filter.fDims[0], kH = filter.fDims[1], kW = filter.fDims[2];
            cConvGeometry g;
            convGeometry(o, inH, inW, kH, kW, g);
            const cActivationRange range = rangeOf<T>(out, o.fActivation);
            const int32_t inZero = zeroOf(in), outZero = zeroOf(out);
            const T* x = dataOf<T>(in);
            T* y = dataOf<T>(out);
            // Cells outside the input add nothing (as an input at its zero point would). The filter
            // as [kH, kW, depth pairs, out channels, 2] less the weights' zero points and the input
            // less its own, the depth padded to pairs with zeros: each pair of input values scales
            // one contiguous row of weight pairs into the output cell's accumulators.
            const int32_t pairs = (depth + 1) / 2, cellValues = kH * kW;
            // The offset input and the accumulators are kept as well, so that invokes allocate nothing.
            struct cKept
            {
                cChannelScales fScales;
                std::vector<int16_t> fWeights;
                mutable std::vector<int16_t> fInput;
                mutable std::vector<int32_t> fAcc;
            };
            const auto kept = kernelState<cKept>(c, filter.fConstant, [&] {
                cKept k{cChannelScales(in, filter, out, outC, c.fOp.fOptions.fActivation), std::vector<int16_t>(size_t(cellValues) * size_t(pairs) * 2 * size_t(outC), 0),
                        {}, std::vector<int32_t>(8 * size_t(outC))};
                const T* w = dataOf<T>(filter);
                for (int32_t oc = 0; oc < outC; ++oc)
                    for (int32_t cell = 0; cell < cellValues; ++cell)
                        for (int32_t d = 0; d < depth; ++d)
                            k.fWeights[((size_t(cell) * size_t(pairs) + size_t(d / 2)) * size_t(outC) + size_t(oc)) * 2 + size_t(d % 2)] =
                                int16_t(int32_t(w[(int64_t(oc) * cellValues + cell) * depth + d]) - k.fScales.fWeightZeros[size_t(oc)]);
                return k;
            });
            const cChannelScales& scales = kept->fScales;
            const int64_t pixels = int64_t(batches) * inH * inW;
            std::vector<int16_t>& offsetInput = kept->fInput;
            offsetInput.resize(size_t(pixels) * 2 * size_t(pairs));
            if (depth % 2 == 0)
                offsetValues(x, offsetInput.data(), pixels * depth, inZero);
            else
                for (int64_t p = 0; p < pixels; ++p)
                {
                    offsetValues(x + p * depth, offsetInput.data() + p * 2 * pairs, depth, inZero);
                    offsetInput[size_t(p * 2 * pairs + depth)] = 0;
                }
            // Up to eight neighbouring output cells whose filters lie wholly inside the input across
            // (so they take the same filter cells, their inputs one stride apart) go together, so
            // each weight is read once for them; those at the edges go alone.
            constexpr int kTogether = 8;
            int32_t* acc[kTogether];
            for (int k = 0; k < kTogether; ++k)
                acc[k] = kept->fAcc.data() + size_t(k) * size_t(outC);
            std::vector<cCellWalk<int16_t, int16_t>> walks(kTogether, cCellWalk<int16_t, int16_t>(kH, kW));
            const auto inside = [&](int32_t iColumn) {
                const int64_t left = int64_t(iColumn) * o.fStrideW - g.padLeft;
                return left >= 0 && left + int64_t(kW - 1) * o.fDilationW < inW;
            };
            const int64_t step = int64_t(o.fStrideW) * 2 * pairs;
            for (int32_t b = 0; b < batches; ++b)
                for (int32_t oy = 0; oy < g.outH; ++oy)
                    for (int32_t ox = 0; ox < g.outW;)
                    {
                        const int32_t cells = walks[0].gather(o, g, offsetInput.data(), kept->fWeights.data(), b, oy, ox, inH,
                                                              inW, 2 * pairs, outC);
                        int together = 1;
                        if (inside(ox))
                            while (together < kTogether && ox + together < g.outW && inside(ox + together))
                                ++together;
                        for (int k = 1; k < together; ++k)
                            for (int32_t cell = 0; cell < cells; ++cell)
                                walks[size_t(k)].fInputs[size_t(cell)] = walks[0].fInputs[size_t(cell)] + k * step;
                        for (int k = 0; k < together; ++k)
                            startFromBias(acc[k], outC, bias);
                        const int16_t* const* inputs[kTogether];
                        for (int k = 0; k < together; ++k)
                            inputs[k] = walks[size_t(k)].fInputs.data();
                        convolveCellPairs(acc, inputs, walks[0].fWeights.data(), together, cells, pairs, outC);
                        // The cells' accumulators lie one after another, as their outputs do.
                        scales.requantise(acc[0], outZero, range, outC, y + ((int64_t(b) * g.outH + oy) * g.outW + ox) * outC, together);
                        ox += together;
                    }
        }

        void evalConv2D(cOpContext& c)
        {
            if (c.input(0)->fType == eTensorType::Int16)
                convolution16(c, false);
            else if (c.input(0)->fType == eTensorType::Int8)
                conv2D<int8_t>(c);
            else
                conv2D<uint8_t>(c);
        }

        eStatus takeDepthwiseConv2D(cOpContext& c)
        {
            return weightedOperands(c, 3) || sixteenByEight(c, 3) ? kTakes : kDeclines;
        }

        template <typename T>
        void depthwiseConv2D(cOpContext& c)
        {
            const cTensor& in = *c.input(0);
            const cTensor& filter = *c.input(1);
            const cTensor* bias = c.input(2);
            cTensor& out = *c.output(0);
            const cOperatorOptions& o = c.fOp.fOptions;
            const int32_t batches = in.fDims[0], inH = in.fDims[1], inW = in.fDims[2], depth = in.fDims[3];
            const int32_t kH = filter.fDims[1], kW = filter.fDims[2], outC = filter.fDims[3];
            const int32_t multiplier = outC / depth;
            cConvGeometry g;
            convGeometry(o, inH, inW, kH, kW, g);
            const cActivationRange range = rangeOf<T>(out, o.fActivation);
            const int32_t inZero = zeroOf(in), outZero = zeroOf(out);
            const T* x = dataOf<T>(in);
            T* y = dataOf<T>(out);
            // The filter as [kH kW, channels, 2], each weight less its zero point and followed by a 0
            // (the pair the vector loop multiplies beside a widened input value); the accumulators of
            // a row of output cells and the cell walk are kept as well, so that invokes allocate nothing.
            struct cKept
            {
                cChannelScales fScales;
                std::vector<int16_t> fWeights;
                mutable std::vector<int32_t> fAcc;
                mutable cCellWalk<T, int16_t> fWalk;
            };
            const auto kept = kernelState<cKept>(c, filter.fConstant, [&] {
                const size_t weights = size_t(kH) * size_t(kW) * size_t(outC);
                cKept k{cChannelScales(in, filter, out, outC, c.fOp.fOptions.fActivation), std::vector<int16_t>(2 * weights, 0), {}, cCellWalk<T, int16_t>(kH, kW)};
                const T* w = dataOf<T>(filter);
                for (size_t i = 0; i < weights; ++i)
                    k.fWeights[2 * i] = int16_t(int32_t(w[i]) - k.fScales.fWeightZeros[i % size_t(outC)]);
                return k;
            });
            const cChannelScales& scales = kept->fScales;
            // The row's width follows the input, which may change between invokes.
            kept->fAcc.resize(size_t(g.outW) * size_t(outC));
            int32_t* acc = kept->fAcc.data();
            cCellWalk<T, int16_t>& walk = kept->fWalk;
            // Neighbouring output cells whose filters lie wholly inside the input across take the same
            // filter cells, their inputs one stride apart, so they go together; those at the edges go alone.
            const auto inside = [&](int32_t iColumn) {
                const int64_t left = int64_t(iColumn) * o.fStrideW - g.padLeft;
                return left >= 0 && left + int64_t(kW - 1) * o.fDilationW < inW;
            };
            const int64_t step = int64_t(o.fStrideW) * depth;
            for (int32_t b = 0; b < batches; ++b)
                for (int32_t oy = 0; oy < g.outH; ++oy)
                    for (int32_t ox = 0; ox < g.outW;)
                    {
                        // The filter cells lie 2 outC apart, the input's pixels depth apart.
                        const int32_t cells = walk.gather(o, g, x, kept->fWeights.data(), b, oy, ox, inH, inW, depth, 2 * multiplier);
                        const T* const* inputs = walk.fInputs.data();
                        const int16_t* const* weights = walk.fWeights.data();
                        int32_t together = 1;
                        if (multiplier == 1 && inside(ox))
                            while (ox + together < g.outW && inside(ox + together))
                                ++together;
                        if (multiplier == 1)
                            depthwiseCells(acc, bias ? bias->intData() : nullptr, inputs, weights, cells, outC, together,
                                           step, inZero);
                        else
                        {
                            startFromBias(acc, outC, bias);
                            for (int32_t cell = 0; cell < cells; ++cell)
                                for (int32_t oc = 0; oc < outC; ++oc)
                                    acc[oc] = int32_t(uint32_t(acc[oc]) +
                                                      uint32_t(weights[cell][2 * oc] * (int32_t(inputs[cell][oc / multiplier]) - inZero)));
                        }
                        scales.requantise(acc, outZero, range, outC, y + ((int64_t(b) * g.outH + oy) * g.outW + ox) * outC, together);
                        ox += together;
                    }
        }

        void evalDepthwiseConv2D(cOpContext& c)
        {
            if (c.input(0)->fType == eTensorType::Int16)
                convolution16(c, true);
            else if (c.input(0)->fType == eTensorType::Int8)
                depthwiseConv2D<int8_t>(c);
            else
                depthwiseConv2D<uint8_t>(c);
        }

        // ADD, SUB, MUL with broadcasting ----------------------------------------------------------

        eStatus takeBinary(cOpContext& c)
        {
            const cTensor* a = c.input(0);
            const cTensor* b = c.input(1);
            const cTensor* out = c.output(0);
            if (symmetric16(a) && symmetric16(b) && symmetric16(out))
            {
                // Sums of power-of-two scales are shifted, not multiplied, by the converter's runtime
                // (unless the options say otherwise); the shifts it cannot make are left to the float kernel.
                int32_t exponent = 0;
                const bool shifted = c.fOp.fOptions.fPotScaleInt16 && powerOfTwo(scaleOf(*a), exponent) &&
                                     powerOfTwo(scaleOf(*b), exponent) && powerOfTwo(scaleOf(*out), exponent);
                return c.fOp.fCode == eOp_Mul || !shifted || takesShiftedSixteenBitSum(c) ? kTakes : kDeclines;
            }
            return perTensor(a) && perTensor(b) && perTensor(out) && sameType({a, b, out}) ? kTakes : kDeclines;
        }

        // Both operands are brought to a common scale with 20 bits of headroom (15 for int16; each
        // multiplier below one), added or subtracted, and the sum scaled to the output.
        struct cAddScales
        {
            int32_t fLeftShift;
            cQuantizedMultiplier fA, fB, fOut;

            cAddScales(const cTensor& iA, const cTensor& iB, const cTensor& iOut)
                : fLeftShift(iOut.fType == eTensorType::Int16 ? 15 : 20)
            {
                const double twiceMax = 2.0 * double(std::max(scaleOf(iA), scaleOf(iB)));
                fA = quantizeMultiplier(double(scaleOf(iA)) / twiceMax);
                fB = quantizeMultiplier(double(scaleOf(iB)) / twiceMax);
                fOut = quantizeMultiplier(twiceMax / (double(1 << fLeftShift) * double(scaleOf(iOut))));
            }
        };

        template <typename T, typename F>
        void binary(cOpContext& c, F iOp)
        {
            const cTensor& a = *c.input(0);
            const cTensor& b = *c.input(1);
            cTensor& out = *c.output(0);
            const cActivationRange range = rangeOf<T>(out, c.fOp.fOptions.fActivation);
            const T* pa = dataOf<T>(a);
            const T* pb = dataOf<T>(b);
            T* py = dataOf<T>(out);
            forEachBroadcast(a, b, out, [&](int64_t n, int64_t i, int64_t j) {
                const int64_t value = int64_t(iOp(int32_t(pa[i]) - zeroOf(a), int32_t(pb[j]) - zeroOf(b))) + zeroOf(out);
                py[n] = T(std::min<int64_t>(std::max<int64_t>(value, range.fMin), range.fMax));
            });
        }

        template <typename T>
        void addOrSub(cOpContext& c, bool iSubtract)
        {
            if (std::is_same<T, int16_t>::value && takesShiftedSixteenBitSum(c))
                return shiftedSixteenBitSum(c, iSubtract);
            // As the default CPU delegate adds int8 and uint8 values: each side's ratio to the output
            // scale as a multiplier of 20 to 21 bits, the sum shifted back rounding halves upwards.
            const float aRatio = scaleOf(*c.input(0)) / scaleOf(*c.output(0));
            const float bRatio = scaleOf(*c.input(1)) / scaleOf(*c.output(0));
            const float larger = std::max(aRatio, bRatio);
            if (!std::is_same<T, int16_t>::value && delegateFuses(c.fOp.fOptions.fActivation) &&
                std::min(aRatio, bRatio) >= 0x1.0p-10f && larger < 0x1.0p+8f)
            {
                int exponent = 0;
                std::frexp(larger, &exponent);  // larger = m 2^exponent, m in [0.5, 1)
                const int32_t shift = 20 - (exponent - 1);
                const int64_t aMultiplier = std::lrint(std::ldexp(aRatio, shift));
                const int64_t bMultiplier = std::lrint(std::ldexp(bRatio, shift)) * (iSubtract ? -1 : 1);
                const int64_t rounding = int64_t(1) << (shift - 1);
                return binary<T>(c, [&](int32_t x, int32_t y) {
                    return int32_t((rounding + x * aMultiplier + y * bMultiplier) >> shift);
                });
            }
            const cAddScales s(*c.input(0), *c.input(1), *c.output(0));
            binary<T>(c, [&](int32_t x, int32_t y) {
                const int32_t sx = multiplyByQuantizedMultiplier(x * (1 << s.fLeftShift), s.fA);
                const int32_t sy = multiplyByQuantizedMultiplier(y * (1 << s.fLeftShift), s.fB);
                return multiplyByQuantizedMultiplier(iSubtract ? sx - sy : sx + sy, s.fOut);
            });
        }

        template <typename T>
        void mul(cOpContext& c)
        {
            if (!std::is_same<T, int16_t>::value && delegateFuses(c.fOp.fOptions.fActivation))
            {
                // As the default CPU delegate multiplies int8 and uint8 values: the product scaled in
                // float (beyond the stored range it is clamped anyway).
                const float scale = delegateScale(scaleOf(*c.input(0)), scaleOf(*c.input(1)), scaleOf(*c.output(0)));
                return binary<T>(c, [&](int32_t x, int32_t y) { return roundedWithin(float(x * y) * scale, -65536.0f, 65536.0f); });
            }
            const double real = double(scaleOf(*c.input(0))) * double(scaleOf(*c.input(1))) / double(scaleOf(*c.output(0)));
            const cQuantizedMultiplier m = quantizeMultiplier(real);
            binary<T>(c, [&](int32_t x, int32_t y) { return multiplyByQuantizedMultiplier(x * y, m); });
        }

        template <template <typename> class F>
        void byType(cOpContext& c)
        {
            if (c.input(0)->fType == eTensorType::Int8)
                F<int8_t>::run(c);
            else if (c.input(0)->fType == eTensorType::Int16)
                F<int16_t>::run(c);
            else
                F<uint8_t>::run(c);
        }
        template <typename T>
        struct cAdd
        {
            static void run(cOpContext& c) { addOrSub<T>(c, false); }
        };
        template <typename T>
        struct cSub
        {
            static void run(cOpContext& c) { addOrSub<T>(c, true); }
        };
        template <typename T>
        struct cMul
        {
            static void run(cOpContext& c) { mul<T>(c); }
        };

        // Pools: the input's scale and zero point carry over (int16: any scale) -------------------

        // int16 pools keep the stored values whatever the result's scale, as the converter's runtime's
        // do.
        eStatus takePool(cOpContext& c)
        {
            const cTensor* in = c.input(0);
            const cTensor* out = c.output(0);
            if (symmetric16(in) && symmetric16(out))
                return kTakes;
            return perTensor(in) && perTensor(out) && sameType({in, out}) && scaleOf(*in) == scaleOf(*out) &&
                           zeroOf(*in) == zeroOf(*out)
                       ? kTakes
                       : kDeclines;
        }

        template <typename T>
        void pool(cOpContext& c, bool iAverage)
        {
            const cTensor& in = *c.input(0);
            cTensor& out = *c.output(0);
            const cOperatorOptions& o = c.fOp.fOptions;
            const int32_t batches = in.fDims[0], inH = in.fDims[1], inW = in.fDims[2], depth = in.fDims[3];
            cConvGeometry g;
            convGeometry(o, inH, inW, o.fFilterH, o.fFilterW, g);
            const cActivationRange range = rangeOf<T>(out, o.fActivation);
            const T* x = dataOf<T>(in);
            T* y = dataOf<T>(out);
            for (int32_t b = 0; b < batches; ++b)
                for (int32_t oy = 0; oy < g.outH; ++oy)
                    for (int32_t ox = 0; ox < g.outW; ++ox)
                    {
                        const int64_t y0 = std::max<int64_t>(0, int64_t(oy) * o.fStrideH - g.padTop);
                        const int64_t y1 = std::min<int64_t>(inH, int64_t(oy) * o.fStrideH - g.padTop + o.fFilterH);
                        const int64_t x0 = std::max<int64_t>(0, int64_t(ox) * o.fStrideW - g.padLeft);
                        const int64_t x1 = std::min<int64_t>(inW, int64_t(ox) * o.fStrideW - g.padLeft + o.fFilterW);
                        const int64_t cells = std::max<int64_t>(0, (y1 - y0) * (x1 - x0));
                        T* py = y + ((int64_t(b) * g.outH + oy) * g.outW + ox) * depth;
                        for (int32_t d = 0; d < depth; ++d)
                        {
                            int64_t value = iAverage ? 0 : kLow<T>;
                            for (int64_t iy = y0; iy < y1; ++iy)
                                for (int64_t ix = x0; ix < x1; ++ix)
                                {
                                    const int64_t v = x[((int64_t(b) * inH + iy) * inW + ix) * depth + d];
                                    value = iAverage ? value + v : std::max(value, v);
                                }
                            // The average rounds halves away from zero; an empty window gives the zero point.
                            if (iAverage)
                                value = cells == 0 ? zeroOf(out)
                                        : value > 0 ? (value + cells / 2) / cells
                                                    : (value - cells / 2) / cells;
                            py[d] = T(std::min<int64_t>(std::max<int64_t>(value, range.fMin), range.fMax));
                        }
                    }
        }

        void evalAveragePool(cOpContext& c)
        {
            withAnyStoredType(c.input(0)->fType, [&](auto t) { pool<decltype(t)>(c, true); });
        }

        void evalMaxPool(cOpContext& c)
        {
            withAnyStoredType(c.input(0)->fType, [&](auto t) { pool<decltype(t)>(c, false); });
        }

        // Element-wise functions through a table of every stored value ------------------------

        eStatus takeUnary(cOpContext& c)
        {
            return perTensor(c.input(0)) && perTensor(c.output(0)) && sameType({c.input(0), c.output(0)}) ? kTakes
                                                                                                         : kDeclines;
        }

        // The table holds f of each stored input value, dequantised in float, quantised with the
        // output's scale (multiplying by its inverse) and clamped.
        template <typename T, typename F>
        void throughTable(cOpContext& c, F iFunction)
        {
            const cTensor& in = *c.input(0);
            cTensor& out = *c.output(0);
            int32_t table[256];
            const float inverse = 1.0f / scaleOf(out);
            for (int32_t v = kLow<T>; v <= kHigh<T>; ++v)
            {
                const float real = scaleOf(in) * float(v - zeroOf(in));
                const float steps = std::round(iFunction(real) * inverse);
                const int32_t q = int32_t(std::max(-1e9f, std::min(1e9f, steps))) + zeroOf(out);
                table[v - kLow<T>] = std::min(kHigh<T>, std::max(kLow<T>, q));
            }
            const T* x = dataOf<T>(in);
            T* y = dataOf<T>(out);
            for (int64_t i = 0; i < out.elements(); ++i)
                y[i] = T(table[int32_t(x[i]) - kLow<T>]);
        }

        // The table as the default CPU delegate builds it for the int8 and uint8 operators it takes:
        // f of each value scaled to output steps, the zero point added, clamped, rounded to nearest
        // even.
        template <typename T, typename F>
        void throughDelegateTable(cOpContext& c, F iFunction)
        {
            const cTensor& in = *c.input(0);
            cTensor& out = *c.output(0);
            T table[256];
            const float inverse = 1.0f / scaleOf(out);
            for (int32_t v = kLow<T>; v <= kHigh<T>; ++v)
            {
                const float real = float(v - zeroOf(in)) * scaleOf(in);
                const float steps = iFunction(real) * inverse + float(zeroOf(out));
                table[v - kLow<T>] = T(roundedWithin(steps, float(kLow<T>), float(kHigh<T>)));
            }
            const T* x = dataOf<T>(in);
            T* y = dataOf<T>(out);
            for (int64_t i = 0; i < out.elements(); ++i)
                y[i] = table[int32_t(x[i]) - kLow<T>];
        }

        template <typename F>
        void evalThroughDelegateTable(cOpContext& c, F iFunction)
        {
            if (c.input(0)->fType == eTensorType::Int8)
                throughDelegateTable<int8_t>(c, iFunction);
            else
                throughDelegateTable<uint8_t>(c, iFunction);
        }

        // The delegate's table functions: the logistic in double precision, rounded once to float
        // (so that an entry a hair's breadth from half a step falls as the delegate's does), and
        // the tanh of the C library the delegate is built with (e^2|x| - 1 by expm1, one of three
        // forms by the size of |x|).
        float tabulatedLogistic(float x) { return float(1.0 / (1.0 + std::exp(-double(x)))); }

        float tabulatedTanh(float x)
        {
            const float a = std::fabs(x);
            float t;
            if (!(a <= 10.0f))
                t = std::isnan(a) ? a : 1.0f;
            else if (a > 0.549306154f)  // log(3) / 2
            {
                t = std::expm1(2.0f * a);
                t = 1.0f - 2.0f / (t + 2.0f);
            }
            else if (a > 0.255412817f)  // log(5 / 3) / 2
            {
                t = std::expm1(2.0f * a);
                t = t / (t + 2.0f);
            }
            else if (a >= std::numeric_limits<float>::min())
            {
                t = std::expm1(-2.0f * a);
                t = -t / (t + 2.0f);
            }
            else
                t = a;
            return std::signbit(x) ? -t : t;
        }

        // The exact GELU as the converter's runtime tabulates it: by the complementary error function.
        float tabulatedGelu(float x) { return 0.5f * x * std::erfc(x * -0.70710678118654752440f); }

        template <typename F>
        void evalThroughTable(cOpContext& c, F iFunction)
        {
            if (c.input(0)->fType == eTensorType::Int8)
                throughTable<int8_t>(c, iFunction);
            else
                throughTable<uint8_t>(c, iFunction);
        }

        // Softmax: exponentials of the distance below the row's largest value, from a table of
        // every distance, summed in float and scaled to the output's steps.
        template <typename T>
        void softmax(cOpContext& c)
        {
            const cTensor& in = *c.input(0);
            cTensor& out = *c.output(0);
            const int32_t depth = in.fDims.back();
            if (depth == 0)
                return;
            float table[256];
            const float scale = -scaleOf(in) * c.fOp.fOptions.fBeta;
            for (int32_t d = 0; d < 256; ++d)
                table[d] = std::exp(scale * float(d));
            const int64_t rows = in.elements() / depth;
            const T* x = dataOf<T>(in);
            T* y = dataOf<T>(out);
            for (int64_t r = 0; r < rows; ++r, x += depth, y += depth)
            {
                const int32_t top = *std::max_element(x, x + depth);
                float sum = 0.0f;
                for (int32_t i = 0; i < depth; ++i)
                    sum += table[top - x[i]];
                const float inverse = 1.0f / (sum * scaleOf(out));
                for (int32_t i = 0; i < depth; ++i)
                {
                    const int32_t q = int32_t(table[top - x[i]] * inverse + 0.5f) + zeroOf(out);
                    y[i] = T(std::min(kHigh<T>, std::max(kLow<T>, q)));
                }
            }
        }

        // The table and the quotient stay finite, and the result within int32 before it is
        // clamped, only for a non-negative finite beta times the input's scale, an output scale of
        // at least 2^-24 and an output zero point of the type: other files run through float copies.
        eStatus takeSoftmax(cOpContext& c)
        {
            if (takeUnary(c) != kTakes)
                return kDeclines;
            const float exponent = scaleOf(*c.input(0)) * c.fOp.fOptions.fBeta;
            const bool int8 = c.output(0)->fType == eTensorType::Int8;
            const int32_t zero = zeroOf(*c.output(0));
            const bool zeroFits = int8 ? zero >= kLow<int8_t> && zero <= kHigh<int8_t>
                                       : zero >= kLow<uint8_t> && zero <= kHigh<uint8_t>;
            return exponent >= 0.0f && exponent <= std::numeric_limits<float>::max() &&
                           scaleOf(*c.output(0)) >= 0x1p-24f && zeroFits
                       ? kTakes
                       : kDeclines;
        }

        void evalSoftmax(cOpContext& c)
        {
            if (c.input(0)->fType == eTensorType::Int8)
                softmax<int8_t>(c);
            else
                softmax<uint8_t>(c);
        }

        // Shape operators move the stored values as they are, whatever the parameters say -------

        eStatus takeCopy(cOpContext& c)
        {
            const eTensorType type = c.input(0)->fType;
            return (isQuantisedType(type) || type == eTensorType::Int16) && type == c.output(0)->fType ? kTakes : kDeclines;
        }

        // Concatenation copies values whose parameters agree with the output's and brings the others
        // to its scale in float, rounding halves away from zero (as the converter's runtime does);
        // int16 values it copies as they are, whatever their parameters (that runtime has no int16
        // rescaling).
        eStatus takeConcatenation(cOpContext& c)
        {
            const cTensor* out = c.output(0);
            if (!storedInteger(out) || c.fOp.fOptions.fActivation != eActivation_None)
                return kDeclines;
            for (size_t i = 0; i < c.inputCount(); ++i)
            {
                const cTensor* in = c.input(i);
                if (!storedInteger(in) || in->fType != out->fType)
                    return kDeclines;
            }
            return kTakes;
        }

        template <typename T>
        void concatenation(cOpContext& c)
        {
            cTensor& out = *c.output(0);
            const int32_t rank = int32_t(out.fDims.size());
            const int32_t axis = c.fOp.fOptions.fAxis < 0 ? c.fOp.fOptions.fAxis + rank : c.fOp.fOptions.fAxis;
            int64_t outer = 1, inner = 1;
            for (int32_t d = 0; d < axis; ++d)
                outer *= out.fDims[size_t(d)];
            for (size_t d = size_t(axis) + 1; d < out.fDims.size(); ++d)
                inner *= out.fDims[d];
            const float inverse = 1.0f / scaleOf(out);
            T* y = dataOf<T>(out);
            for (int64_t o = 0; o < outer; ++o)
                for (size_t i = 0; i < c.inputCount(); ++i)
                {
                    const cTensor& in = *c.input(i);
                    const int64_t block = in.fDims[size_t(axis)] * inner;
                    const T* x = dataOf<T>(in) + o * block;
                    if (std::is_same<T, int16_t>::value || (scaleOf(in) == scaleOf(out) && zeroOf(in) == zeroOf(out)))
                    {
                        y = std::copy_n(x, block, y);
                        continue;
                    }
                    const float scale = scaleOf(in) * inverse;
                    const float bias = float(-zeroOf(in)) * scale;
                    for (int64_t k = 0; k < block; ++k)
                    {
                        const float steps = std::round(float(x[k]) * scale + bias);
                        const int32_t q = int32_t(std::max(-1e9f, std::min(1e9f, steps))) + zeroOf(out);
                        *y++ = T(std::min(kHigh<T>, std::max(kLow<T>, q)));
                    }
                }
        }

        void evalConcatenation(cOpContext& c)
        {
            withAnyStoredType(c.output(0)->fType, [&](auto t) { concatenation<decltype(t)>(c); });
        }

        const cKernel kFullyConnected{"FULLY_CONNECTED", takeFullyConnected, evalFullyConnected};
        const cKernel kConv2D{"CONV_2D", takeConv2D, evalConv2D};
        const cKernel kDepthwiseConv2D{"DEPTHWISE_CONV_2D", takeDepthwiseConv2D, evalDepthwiseConv2D};
        const cKernel kAdd{"ADD", takeBinary, byType<cAdd>};
        const cKernel kSub{"SUB", takeBinary, byType<cSub>};
        const cKernel kMul{"MUL", takeBinary, byType<cMul>};
        const cKernel kAveragePool2D{"AVERAGE_POOL_2D", takePool, evalAveragePool};
        const cKernel kMaxPool2D{"MAX_POOL_2D", takePool, evalMaxPool};
        const cKernel kLogistic{"LOGISTIC",
                                [](cOpContext& c) { return takesSixteenBitLogistic(c) ? kTakes : takeUnary(c); },
                                [](cOpContext& c) {
                                    if (c.input(0)->fType == eTensorType::Int16)
                                        return sixteenBitLogistic(c);
                                    evalThroughDelegateTable(c, tabulatedLogistic);
                                }};
        const cKernel kTanh{"TANH", [](cOpContext& c) { return takesSixteenBitTanh(c) ? kTakes : takeUnary(c); },
                            [](cOpContext& c) {
                                if (c.input(0)->fType == eTensorType::Int16)
                                    return sixteenBitTanh(c);
                                evalThroughDelegateTable(c, tabulatedTanh);
                            }};
        const cKernel kSoftmax{"SOFTMAX", [](cOpContext& c) { return takesSixteenBitSoftmax(c) ? kTakes : takeSoftmax(c); },
                               [](cOpContext& c) {
                                   if (c.input(0)->fType == eTensorType::Int16)
                                       return sixteenBitSoftmax(c);
                                   evalSoftmax(c);
                               }};
        // The table's function as that runtime writes it: exp(x) - 1, not expm1; int8 as its default
        // CPU delegate computes it, with expm1.
        const cKernel kElu{"ELU", takeUnary, [](cOpContext& c) {
                               if (c.input(0)->fType == eTensorType::Int8)
                                   return throughDelegateTable<int8_t>(c, [](float x) { return std::signbit(x) ? std::expm1(x) : x; });
                               evalThroughTable(c, [](float x) { return x < 0.0f ? std::exp(x) - 1.0f : x; });
                           }};
        const cKernel kExp{"EXP", takeUnary, [](cOpContext& c) { evalThroughTable(c, [](float x) { return std::exp(x); }); }};
        // Below zero the logarithm's table holds the lowest value, as that runtime's does.
        const cKernel kLog{"LOG", takeUnary, [](cOpContext& c) {
                               evalThroughTable(c, [](float x) {
                                   return x < 0.0f ? -std::numeric_limits<float>::infinity() : std::log(x);
                               });
                           }};
        const cKernel kGelu{"GELU", takeUnary, [](cOpContext& c) {
                                const bool approximate = c.fOp.fOptions.fApproximate;
                                evalThroughTable(c, [=](float x) { return approximate ? gelu(x, true) : tabulatedGelu(x); });
                            }};
        const cKernel kReshape{"RESHAPE", takeCopy, evalCopy};
        const cKernel kSqueeze{"SQUEEZE", takeCopy, evalCopy};
        const cKernel kConcatenation{"CONCATENATION", takeConcatenation, evalConcatenation};
    }
}

namespace Inference
{
    const std::map<int32_t, const cKernel*>& integerKernels()
    {
        static const std::map<int32_t, const cKernel*> sKernels = [] {
            std::map<int32_t, const cKernel*> kernels = {
                {eOp_FullyConnected, &IntegerKernels::kFullyConnected},
                {eOp_Conv2D, &IntegerKernels::kConv2D},
                {eOp_DepthwiseConv2D, &IntegerKernels::kDepthwiseConv2D},
                {eOp_Add, &IntegerKernels::kAdd},
                {eOp_Sub, &IntegerKernels::kSub},
                {eOp_Mul, &IntegerKernels::kMul},
                {eOp_AveragePool2D, &IntegerKernels::kAveragePool2D},
                {eOp_MaxPool2D, &IntegerKernels::kMaxPool2D},
                {eOp_Logistic, &IntegerKernels::kLogistic},
                {eOp_Tanh, &IntegerKernels::kTanh},
                {eOp_Softmax, &IntegerKernels::kSoftmax},
                {eOp_Reshape, &IntegerKernels::kReshape},
                {eOp_Squeeze, &IntegerKernels::kSqueeze},
                {eOp_Concatenation, &IntegerKernels::kConcatenation},
            };
            IntegerKernels::addRequantisingKernels(kernels);
            kernels[eOp_BatchMatMul] = &IntegerKernels::integerBatchMatMul();
            kernels[eOp_TransposeConv] = &IntegerKernels::integerTransposeConv();
            kernels[eOp_Div] = &IntegerKernels::integerDiv();
            kernels[eOp_HardSwish] = &IntegerKernels::integerHardSwish();
            kernels[eOp_ResizeBilinear] = &IntegerKernels::integerResizeBilinear();
            IntegerKernels::addIntegerElementwiseKernels(kernels);
            kernels[eOp_Elu] = &IntegerKernels::kElu;
            kernels[eOp_Exp] = &IntegerKernels::kExp;
            kernels[eOp_Log] = &IntegerKernels::kLog;
            kernels[eOp_Gelu] = &IntegerKernels::kGelu;
            IntegerKernels::addMovingKernels(kernels);
            kernels[eOp_LogSoftmax] = &IntegerKernels::integerLogSoftmax();
            kernels[eOp_ReduceProd] = &IntegerKernels::integerReduceProd();
            IntegerKernels::addHybridKernels(kernels);
            IntegerKernels::addHybridRecurrentKernels(kernels);
            return kernels;
        }();
        return sKernels;
    }
}
