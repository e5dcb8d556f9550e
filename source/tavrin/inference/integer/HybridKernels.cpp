// Hybrid (dynamic-range) forms of the weighted operators: float32 activations with int8 weights
// (zero points 0) and float results, computed as the converter's runtime with its default delegate
// computes them. The float input is quantised to int8 while running, asymmetrically: the range of
// the values including 0 over 255 steps, with a zero point of its own (worked out in float as the
// delegate does for the layers it takes, in double as the runtime's own kernel does for depthwise
// layers). The products are summed in int32 and each sum is scaled back to float by the input's
// scale and then the weights' (per channel where they have one), then the bias is added and the
// fused activation applied. Which values share a scale follows that runtime: FULLY_CONNECTED and
// BATCH_MATMUL (a constant right-hand side) quantise each row of their input (whatever the
// options' asymmetric_quantize_inputs say: the delegate takes every such layer, scales per channel
// included), CONV_2D each batch element's whole image, or each pixel for a 1x1 filter at stride 1
// (which the delegate runs as a fully connected layer over the pixels), DEPTHWISE_CONV_2D (left to
// the runtime's own kernel) each image.

#include "tavrin/inference/support/IntegerKernelSupport.h"

#include <cmath>
#include <cstring>

namespace Inference::IntegerKernels
{
    namespace
    {
        using namespace KernelSupport;

        // Weights the hybrid kernels take: int8 constants quantised symmetrically (per tensor or per
        // channel along iChannelDim, iChannels scales).
        bool hybridWeights(const cTensor* iWeights, int32_t iChannelDim, int32_t iChannels)
        {
            if (!iWeights || iWeights->fType != eTensorType::Int8 || !iWeights->fConstant)
                return false;
            const cQuantization& q = iWeights->fQuantization;
            if (q.fScales.empty() || q.fZeroPoints.size() != q.fScales.size())
                return false;
            for (int32_t zero : q.fZeroPoints)
                if (zero != 0)
                    return false;
            for (float scale : q.fScales)
                if (!std::isfinite(scale))
                    return false;
            return q.fScales.size() == 1 || (q.fDimension == iChannelDim && int64_t(q.fScales.size()) == iChannels);
        }

        // One weight scale per output channel; true when they differ (the runtime's per-channel form).
        bool channelScales(const cTensor& iWeights, int32_t iChannels, std::vector<float>& oScales)
        {
            const std::vector<float>& s = iWeights.fQuantization.fScales;
            oScales.assign(size_t(iChannels), s[0]);
            bool differ = false;
            if (s.size() > 1)
                for (int32_t ch = 0; ch < iChannels; ++ch)
                {
                    oScales[size_t(ch)] = s[size_t(ch)];
                    differ = differ || s[size_t(ch)] != s[0];
                }
            return differ;
        }

        // The range including 0 over 255 steps, the zero point taken from the end it errs least at
        // (in double), rounded and clamped to int8; a row of zeros has scale 1 and zero point 0.
        float quantiseAsymmetric(const float* x, int64_t n, int8_t* q, int32_t& oOffset)
        {
            float low = x[0], high = x[0];
            for (int64_t i = 1; i < n; ++i)
            {
                low = std::min(low, x[i]);
                high = std::max(high, x[i]);
            }
            const double rmin = std::fmin(0.0, double(low));
            const double rmax = std::fmax(0.0, double(high));
            if (rmin == rmax)
            {
                std::memset(q, 0, size_t(n));
                oOffset = 0;
                return 1.0f;
            }
            const double qmin = -128.0, qmax = 127.0;
            const double scale = (rmax - rmin) / (qmax - qmin);
            const double fromMin = qmin - rmin / scale, fromMax = qmax - rmax / scale;
            const double errorMin = std::fabs(qmin) + std::fabs(rmin / scale);
            const double errorMax = std::fabs(qmax) + std::fabs(rmax / scale);
            const double zero = errorMin < errorMax ? fromMin : fromMax;
            // (Written so that values that are not finite land on a bound rather than converting.)
            oOffset = !(zero > qmin) ? -128 : !(zero < qmax) ? 127 : int32_t(std::round(zero));
            const float stored = float(scale);
            const float inverse = float(1.0 / double(stored));
            for (int64_t i = 0; i < n; ++i)
            {
                const float value = std::round(float(oOffset) + x[i] * inverse);
                q[i] = int8_t(std::min(127.0f, std::max(-128.0f, value)));
            }
            return stored;
        }

        // The default delegate's form of the same: all in float, the steps per unit 255 over the
        // range including 0 (1 for a range of nothing), the zero point taken from the end whose
        // error is smaller, clamped and rounded half to even; each value times the steps per unit,
        // rounded half to even, plus the zero point, clamped to int8; the scale kept for the sums
        // is the reciprocal of the steps.
        float quantiseAsTheDelegate(const float* x, int64_t n, int8_t* q, int32_t& oOffset)
        {
            float low = x[0], high = x[0];
            for (int64_t i = 1; i < n; ++i)
            {
                low = std::min(low, x[i]);
                high = std::max(high, x[i]);
            }
            const float qmin = -128.0f, qmax = 127.0f;
            const float rmin = std::min(0.0f, low), rmax = std::max(0.0f, high);
            const float steps = rmin == rmax ? 1.0f : (qmax - qmin) / (rmax - rmin);
            const float fromMin = rmin * steps, fromMax = rmax * steps;
            const float zero = (qmin + fromMin) + (qmax + fromMax) > 0.0f ? qmin - fromMin : qmax - fromMax;
            // (Written so that values that are not finite land on a bound rather than converting.)
            oOffset = !(zero > qmin) ? -128 : !(zero < qmax) ? 127 : int32_t(std::nearbyint(zero));
            for (int64_t i = 0; i < n; ++i)
            {
                const float value = std::nearbyint(x[i] * steps) + float(oOffset);
                q[i] = int8_t(!(value > -128.0f) ? -128.0f : !(value < 127.0f) ? 127.0f : value);
            }
            return 1.0f / steps;
        }

        // Rows of float values, each quantised with a scale and zero point of its own: as the
        // default delegate quantises them (iDelegate, for the layers it takes) or as the runtime's
        // own hybrid kernels do.
        struct cQuantisedRows
        {
            std::vector<int8_t> fValues;
            std::vector<float> fScales;
            std::vector<int32_t> fOffsets;

            cQuantisedRows(const float* x, int64_t iRows, int64_t iLength, bool iDelegate)
                : fValues(size_t(iRows * iLength)), fScales(size_t(iRows)), fOffsets(size_t(iRows), 0)
            {
                for (int64_t r = 0; r < iRows; ++r)
                    fScales[size_t(r)] = (iDelegate ? quantiseAsTheDelegate : quantiseAsymmetric)(
                        x + r * iLength, iLength, fValues.data() + r * iLength, fOffsets[size_t(r)]);
            }
        };

        // A sum scaled back as the delegate does it: by the input's scale, then the weights', then
        // the bias.
        float realOf(int32_t iSum, float iInputScale, float iWeightScale, const cTensor* iBias, int32_t iChannel)
        {
            return float(iSum) * iInputScale * iWeightScale + (iBias ? iBias->floatData()[iChannel] : 0.0f);
        }

        float activated(float x, int32_t iActivation) { return activate(x, iActivation); }

        // FULLY_CONNECTED ----------------------------------------------------------------------

        bool takesHybridFullyConnected(const cOpContext& c)
        {
            const cTensor* in = c.input(0);
            const cTensor* weights = c.input(1);
            const cTensor* bias = c.input(2);
            return isFloat(in) && isFloat(c.output(0)) && (!bias || isFloat(bias)) && weights &&
                   weights->fDims.size() == 2 && hybridWeights(weights, 0, weights->fDims[0]);
        }

        void hybridFullyConnected(cOpContext& c)
        {
            const cTensor& in = *c.input(0);
            const cTensor& weights = *c.input(1);
            const cTensor* bias = c.input(2);
            const int32_t units = weights.fDims[0], depth = weights.fDims[1];
            const int64_t batches = in.elements() / depth;
            float* y = c.output(0)->floatData();
            const int32_t activation = appliedActivation(c);
            std::vector<float> scales;
            channelScales(weights, units, scales);
            const cQuantisedRows rows(in.floatData(), batches, depth, true);
            const int8_t* w = dataOf<int8_t>(weights);
            for (int64_t b = 0; b < batches; ++b)
            {
                const int8_t* x = rows.fValues.data() + b * depth;
                const int32_t offset = rows.fOffsets[size_t(b)];
                for (int32_t u = 0; u < units; ++u)
                {
                    const int8_t* row = w + int64_t(u) * depth;
                    uint32_t sum = 0;  // wraps modulo 2^32, as the runtime's int32 sums do
                    for (int32_t k = 0; k < depth; ++k)
                        sum += uint32_t(int32_t(row[k]) * (int32_t(x[k]) - offset));
                    y[b * units + u] = activated(realOf(int32_t(sum), rows.fScales[size_t(b)], scales[size_t(u)], bias, u), activation);
                }
            }
        }

        // CONV_2D ------------------------------------------------------------------------------

        bool takesHybridConv2D(const cOpContext& c)
        {
            const cTensor* in = c.input(0);
            const cTensor* filter = c.input(1);
            const cTensor* bias = c.input(2);
            return isFloat(in) && in->fDims.size() == 4 && isFloat(c.output(0)) && (!bias || isFloat(bias)) && filter &&
                   filter->fDims.size() == 4 && hybridWeights(filter, 0, filter->fDims[0]);
        }

        // Each output cell's sum over the filter cells inside the input (those outside add nothing,
        // as an input at its zero point would), the input less its zero point.
        void hybridConv2D(cOpContext& c)
        {
            const cTensor& in = *c.input(0);
            const cTensor& filter = *c.input(1);
            const cTensor* bias = c.input(2);
            const cOperatorOptions& o = c.fOp.fOptions;
            const int32_t batches = in.fDims[0], inH = in.fDims[1], inW = in.fDims[2], depth = in.fDims[3];
            const int32_t outC = filter.fDims[0], kH = filter.fDims[1], kW = filter.fDims[2], groupDepth = filter.fDims[3];
            const int32_t perGroup = outC / (depth / groupDepth);
            cConvGeometry g{};
            convGeometry(o, inH, inW, kH, kW, g);
            std::vector<float> scales;
            channelScales(filter, outC, scales);
            const int64_t image = int64_t(inH) * inW * depth;
            const bool perPixel = kH == 1 && kW == 1 && o.fStrideH == 1 && o.fStrideW == 1 && groupDepth == depth;
            const cQuantisedRows images(in.floatData(), perPixel ? int64_t(batches) * inH * inW : batches,
                                        perPixel ? depth : image, true);
            const int8_t* w = dataOf<int8_t>(filter);
            float* y = c.output(0)->floatData();
            const int32_t activation = appliedActivation(c);
            for (int32_t b = 0; b < batches; ++b)
            {
                const int8_t* x = images.fValues.data() + b * image;
                int32_t offset = images.fOffsets[size_t(b)];
                float imageScale = images.fScales[size_t(b)];
                for (int32_t oy = 0; oy < g.outH; ++oy)
                    for (int32_t ox = 0; ox < g.outW; ++ox)
                        for (int32_t oc = 0; oc < outC; ++oc)
                        {
                            if (perPixel)
                            {
                                const size_t pixel = size_t((int64_t(b) * inH + oy) * inW + ox);
                                offset = images.fOffsets[pixel];
                                imageScale = images.fScales[pixel];
                            }
                            uint32_t sum = 0;  // wraps modulo 2^32, as the runtime's int32 sums do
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
                                    const int8_t* cell = x + (iy * inW + ix) * depth + int64_t(oc / perGroup) * groupDepth;
                                    const int8_t* weights = w + ((int64_t(oc) * kH + ky) * kW + kx) * groupDepth;
                                    for (int32_t d = 0; d < groupDepth; ++d)
                                        sum += uint32_t(int32_t(weights[d]) * (int32_t(cell[d]) - offset));
                                }
                            }
                            y[((int64_t(b) * g.outH + oy) * g.outW + ox) * outC + oc] =
                                activated(realOf(int32_t(sum), imageScale, scales[size_t(oc)], bias, oc), activation);
                        }
            }
        }

        // DEPTHWISE_CONV_2D --------------------------------------------------------------------

        bool takesHybridDepthwise(const cOpContext& c)
        {
            const cTensor* in = c.input(0);
            const cTensor* filter = c.input(1);
            const cTensor* bias = c.input(2);
            return isFloat(in) && in->fDims.size() == 4 && isFloat(c.output(0)) && (!bias || isFloat(bias)) && filter &&
                   filter->fDims.size() == 4 && hybridWeights(filter, 3, filter->fDims[3]);
        }

        void hybridDepthwise(cOpContext& c)
        {
            const cTensor& in = *c.input(0);
            const cTensor& filter = *c.input(1);
            const cTensor* bias = c.input(2);
            const cOperatorOptions& o = c.fOp.fOptions;
            const int32_t batches = in.fDims[0], inH = in.fDims[1], inW = in.fDims[2], depth = in.fDims[3];
            const int32_t kH = filter.fDims[1], kW = filter.fDims[2], outC = filter.fDims[3];
            const int32_t multiplier = outC / std::max(1, depth);
            cConvGeometry g{};
            convGeometry(o, inH, inW, kH, kW, g);
            std::vector<float> scales;
            channelScales(filter, outC, scales);
            const int64_t image = int64_t(inH) * inW * depth;
            const cQuantisedRows images(in.floatData(), batches, image, false);
            const int8_t* w = dataOf<int8_t>(filter);
            float* y = c.output(0)->floatData();
            const int32_t activation = appliedActivation(c);
            for (int32_t b = 0; b < batches; ++b)
            {
                const int8_t* x = images.fValues.data() + b * image;
                const int32_t offset = images.fOffsets[size_t(b)];
                const float imageScale = images.fScales[size_t(b)];
                for (int32_t oy = 0; oy < g.outH; ++oy)
                    for (int32_t ox = 0; ox < g.outW; ++ox)
                        for (int32_t oc = 0; oc < outC; ++oc)
                        {
                            const int32_t ic = oc / multiplier;
                            uint32_t sum = 0;  // wraps modulo 2^32, as the runtime's int32 sums do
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
                                    sum += uint32_t(int32_t(w[(int64_t(ky) * kW + kx) * outC + oc]) *
                                                    (int32_t(x[(iy * inW + ix) * depth + ic]) - offset));
                                }
                            }
                            y[((int64_t(b) * g.outH + oy) * g.outW + ox) * outC + oc] =
                                activated(realOf(int32_t(sum), imageScale, scales[size_t(oc)], bias, oc), activation);
                        }
            }
        }

        // BATCH_MATMUL [..., M, K] x a constant [K, N] (or [N, K] with adj_y) -----------------

        bool takesHybridBatchMatMul(const cOpContext& c)
        {
            const cTensor* in = c.input(0);
            const cTensor* rhs = c.input(1);
            if (!isFloat(in) || in->fDims.size() < 2 || !isFloat(c.output(0)) || c.fOp.fOptions.fAdjX || !rhs ||
                rhs->fDims.size() < 2)
                return false;
            for (size_t d = 0; d + 2 < rhs->fDims.size(); ++d)
                if (rhs->fDims[d] != 1)
                    return false;
            const size_t r = rhs->fDims.size();
            const int32_t columns = c.fOp.fOptions.fAdjY ? rhs->fDims[r - 2] : rhs->fDims[r - 1];
            return hybridWeights(rhs, int32_t(r) - (c.fOp.fOptions.fAdjY ? 2 : 1), columns);
        }

        void hybridBatchMatMul(cOpContext& c)
        {
            const cTensor& in = *c.input(0);
            const cTensor& rhs = *c.input(1);
            const size_t r = rhs.fDims.size();
            const bool adjY = c.fOp.fOptions.fAdjY;
            const int32_t depth = in.fDims.back();
            const int32_t columns = adjY ? rhs.fDims[r - 2] : rhs.fDims[r - 1];
            const int64_t rows = in.elements() / std::max(1, depth);
            std::vector<float> scales;
            channelScales(rhs, columns, scales);
            const cQuantisedRows quantised(in.floatData(), rows, depth, true);
            const int8_t* w = dataOf<int8_t>(rhs);
            float* y = c.output(0)->floatData();
            for (int64_t row = 0; row < rows; ++row)
            {
                const int8_t* x = quantised.fValues.data() + row * depth;
                const int32_t offset = quantised.fOffsets[size_t(row)];
                for (int32_t n = 0; n < columns; ++n)
                {
                    uint32_t sum = 0;  // wraps modulo 2^32, as the runtime's int32 sums do
                    for (int32_t k = 0; k < depth; ++k)
                        sum += uint32_t(int32_t(w[adjY ? int64_t(n) * depth + k : int64_t(k) * columns + n]) * (int32_t(x[k]) - offset));
                    y[row * columns + n] = realOf(int32_t(sum), quantised.fScales[size_t(row)], scales[size_t(n)], nullptr, n);
                }
            }
        }

        // The hybrid form beside an operator's integer one: the hybrid form takes float inputs,
        // the integer form (when there is one) quantised ones.
        struct cHybridPair
        {
            bool (*fTakes)(const cOpContext&);
            void (*fEval)(cOpContext&);
            const cKernel* fInteger = nullptr;
        };
        template <int kCode>
        cHybridPair sPairs;

        template <int kCode>
        eStatus takeEither(cOpContext& c)
        {
            if (sPairs<kCode>.fTakes(c))
                return kTakes;
            return sPairs<kCode>.fInteger ? sPairs<kCode>.fInteger->fPrepare(c) : kDeclines;
        }
        template <int kCode>
        void evalEither(cOpContext& c)
        {
            if (isFloat(c.input(0)))
                sPairs<kCode>.fEval(c);
            else
                sPairs<kCode>.fInteger->fEval(c);
        }

        template <int kCode>
        void addPair(std::map<int32_t, const cKernel*>& ioKernels, const char* iName, bool (*iTakes)(const cOpContext&),
                     void (*iEval)(cOpContext&))
        {
            auto found = ioKernels.find(kCode);
            sPairs<kCode> = {iTakes, iEval, found == ioKernels.end() ? nullptr : found->second};
            static const cKernel sKernel{iName, takeEither<kCode>, evalEither<kCode>};
            ioKernels[kCode] = &sKernel;
        }
    }

    void addHybridKernels(std::map<int32_t, const cKernel*>& ioKernels)
    {
        addPair<eOp_FullyConnected>(ioKernels, "FULLY_CONNECTED", takesHybridFullyConnected, hybridFullyConnected);
        addPair<eOp_Conv2D>(ioKernels, "CONV_2D", takesHybridConv2D, hybridConv2D);
        addPair<eOp_DepthwiseConv2D>(ioKernels, "DEPTHWISE_CONV_2D", takesHybridDepthwise, hybridDepthwise);
        addPair<eOp_BatchMatMul>(ioKernels, "BATCH_MATMUL", takesHybridBatchMatMul, hybridBatchMatMul);
    }
}
