#pragma once
// What the kernels share: operand checks, fused activations, broadcasting element-wise operators,
// unary float operators, convolution geometry, constant axes and plain copies.

#include "tavrin/inference/interpreter/Interpreter.h"
#include "tavrin/inference/loops/VectorLoops.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

namespace Inference
{
    // The kernels of ElementwiseKernels.cpp, WindowKernels.cpp and LayoutKernels.cpp.
    void addElementwiseKernels(std::map<int32_t, const cKernel*>& ioKernels);
    void addWindowKernels(std::map<int32_t, const cKernel*>& ioKernels);
    void addLayoutKernels(std::map<int32_t, const cKernel*>& ioKernels);
}

namespace Inference::KernelSupport
{
    inline std::string dimsText(const std::vector<int32_t>& iDims)
    {
        std::string text = "[";
        for (size_t i = 0; i < iDims.size(); ++i)
            text += (i ? "," : "") + std::to_string(iDims[i]);
        return text + "]";
    }

    inline bool isFloat(const cTensor* iTensor) { return iTensor && iTensor->fType == eTensorType::Float32; }

    inline eStatus requireCounts(cOpContext& c, size_t iMinInputs, size_t iMaxInputs, size_t iOutputs)
    {
        if (c.fOp.fInputs.size() < iMinInputs || c.fOp.fInputs.size() > iMaxInputs ||
            c.fOp.fOutputs.size() != iOutputs)
            return c.fail("wrong number of inputs or outputs");
        for (size_t i = 0; i < iMinInputs; ++i)
            if (!c.input(i))
                return c.fail("a required input is missing");
        return eStatus::Ok;
    }

    // A dynamic-range layer: float input, the weights the float copy of int8 values.
    inline bool hybridInt8(const cTensor* iInput, const cTensor* iWeights)
    {
        return iInput && iInput->fCopiedFrom == eTensorType::Float32 && iWeights && iWeights->fCopiedFrom == eTensorType::Int8;
    }

    // Refuses uint8 weights under a float input: the converter's runtime reads their bytes as int8
    // whatever their zero point says, so its results are not those of the values the file holds,
    // and neither form is run here.
    inline eStatus refuseUnsignedHybrid(const cOpContext& c, const cTensor* iInput, const cTensor* iWeights, const char* iName)
    {
        if (iInput && iInput->fCopiedFrom == eTensorType::Float32 && iWeights && iWeights->fCopiedFrom == eTensorType::UInt8)
            return c.fail(std::string(iName) +
                          ": uint8 weights under a float input are not run (their bytes would be read as int8, "
                          "whatever their zero point)");
        return eStatus::Ok;
    }

    inline eStatus checkActivation(cOpContext& c)
    {
        const int32_t activation = c.fOp.fOptions.fActivation;
        if (activation < eActivation_None || activation > eActivation_Tanh)
            return c.fail("unsupported fused activation " + std::to_string(activation));
        return eStatus::Ok;
    }

    // The step between source positions of a resize (corners aligned: from the first to the last).
    inline float resizeScale(int32_t iIn, int32_t iOut, bool iAlignCorners)
    {
        return iAlignCorners && iOut > 1 ? float(iIn - 1) / float(iOut - 1) : float(iIn) / float(iOut);
    }

    // A resize's source position as the default CPU delegate works it out, in float: half-pixel
    // positions offset by half a scale less a half and kept within the input, others kept below its
    // last cell; the two cells around it and the fraction of the way from the first to the second.
    struct cDelegateResizeSource
    {
        int32_t fLow, fHigh;
        float fFraction;
    };

    inline cDelegateResizeSource delegateResizeSource(int32_t iAt, float iScale, bool iCentred, int32_t iSize)
    {
        const float largest = float(iSize - 1);
        const float at = iCentred ? std::min(std::max(float(iAt) * iScale + (0.5f * iScale - 0.5f), 0.0f), largest)
                                  : std::min(float(iAt) * iScale, largest);
        const int32_t low = int32_t(at);
        return {low, std::min(low + 1, iSize - 1), at - float(low)};
    }

    // The fused activation an operator's results get as the converter's runtime applies it: it
    // clamps them to the activation's range and has none for TANH, which it leaves out. (The
    // recurrent operators' activation is their cell's, applied in full; they read it themselves.)
    inline int32_t appliedActivation(const cOpContext& c)
    {
        const int32_t activation = c.fOp.fOptions.fActivation;
        return activation == eActivation_Tanh ? eActivation_None : activation;
    }

    inline float activate(float x, int32_t iActivation)
    {
        switch (iActivation)
        {
        case eActivation_Relu:
            return std::max(0.0f, x);
        case eActivation_ReluN1To1:
            return std::min(1.0f, std::max(-1.0f, x));
        case eActivation_Relu6:
            return std::min(6.0f, std::max(0.0f, x));
        case eActivation_Tanh:
            return std::tanh(x);
        default:
            return x;
        }
    }

    // The limits of a fused RELU, RELU_N1_TO_1 or RELU6 (false, and no limits, for the others).
    inline bool activationLimits(int32_t iActivation, float& oLow, float& oHigh)
    {
        constexpr float kInfinity = std::numeric_limits<float>::infinity();
        oLow = -kInfinity;
        oHigh = kInfinity;
        switch (iActivation)
        {
        case eActivation_Relu: oLow = 0.0f; return true;
        case eActivation_ReluN1To1: oLow = -1.0f; oHigh = 1.0f; return true;
        case eActivation_Relu6: oLow = 0.0f; oHigh = 6.0f; return true;
        default: return false;
        }
    }

    // A fused activation over a run of results, the clamps vectorised (they keep a NaN).
    inline void activateAll(float* ioValues, int64_t iCount, int32_t iActivation)
    {
        float low, high;
        if (activationLimits(iActivation, low, high))
            return clampAll(ioValues, iCount, low, high);
        switch (iActivation)
        {
        case eActivation_Tanh:
            for (int64_t i = 0; i < iCount; ++i)
                ioValues[i] = std::tanh(ioValues[i]);
            return;
        default:
            return;
        }
    }

    inline int32_t activate(int32_t x, int32_t iActivation)
    {
        switch (iActivation)
        {
        case eActivation_Relu:
            return std::max(0, x);
        case eActivation_ReluN1To1:
            return std::min(1, std::max(-1, x));
        case eActivation_Relu6:
            return std::min(6, std::max(0, x));
        default:
            return x;
        }
    }

    // The values of a constant int32 tensor (axes, shapes), or of one computed from constants while
    // tensors were allocated.
    inline bool constantInts(const cTensor* iTensor, std::vector<int32_t>& oValues)
    {
        if (!iTensor || !(iTensor->fConstant || iTensor->fKnown) || iTensor->fType != eTensorType::Int32 ||
            iTensor->elements() != iTensor->shapeElements())
            return false;
        oValues.assign(iTensor->intData(), iTensor->intData() + iTensor->elements());
        return true;
    }

    // An operand whose values are neither constant nor known while allocating: computed only while
    // running (from a loop's counter, from a graph input). A prepare that needs them defers to
    // cOpContext::prepareWhenRunning, and runs again on them before each run.
    inline bool computedWhileRunning(const cTensor* iTensor) { return iTensor && !iTensor->fConstant && !iTensor->fKnown; }

    // An int32 operand of iCount values, for a prepare that defers to its values while running.
    inline bool intsOfCount(const cTensor* iTensor, int64_t iCount)
    {
        return iTensor && iTensor->fType == eTensorType::Int32 && iTensor->shapeElements() == iCount;
    }

    // Integer arithmetic in unsigned 32 bits (defined on overflow), float as it is.
    template <typename T, typename F>
    T wrapping(T x, T y, F iOp)
    {
        if constexpr (std::is_integral_v<T>)
            return T(iOp(uint32_t(x), uint32_t(y)));
        else
            return iOp(x, y);
    }

    // Element-wise with broadcasting -------------------------------------------------------

    inline eStatus prepareBinary(cOpContext& c)
    {
        if (requireCounts(c, 2, 2, 1) != eStatus::Ok || checkActivation(c) != eStatus::Ok)
            return eStatus::Error;
        const cTensor* a = c.input(0);
        const cTensor* b = c.input(1);
        cTensor* out = c.output(0);
        if (a->fType != b->fType || out->fType != a->fType)
            return c.fail("the operands and the result must have one type");
        const size_t rank = std::max(a->fDims.size(), b->fDims.size());
        std::vector<int32_t> dims(rank);
        for (size_t i = 0; i < rank; ++i)
        {
            const int32_t da = i < rank - a->fDims.size() ? 1 : a->fDims[i - (rank - a->fDims.size())];
            const int32_t db = i < rank - b->fDims.size() ? 1 : b->fDims[i - (rank - b->fDims.size())];
            if (da != db && da != 1 && db != 1)
                return c.fail("shapes " + dimsText(a->fDims) + " and " + dimsText(b->fDims) + " do not broadcast");
            dims[i] = da == 1 ? db : da;
        }
        out->fDims = dims;
        return eStatus::Ok;
    }

    // Strides of an operand within the broadcast result (0 along a broadcast dimension).
    inline std::vector<int64_t> broadcastStrides(const std::vector<int32_t>& iDims, size_t iRank)
    {
        std::vector<int64_t> strides(iRank, 0);
        int64_t stride = 1;
        for (size_t i = iDims.size(); i-- > 0;)
        {
            const size_t at = i + (iRank - iDims.size());
            strides[at] = iDims[i] == 1 ? 0 : stride;
            stride *= iDims[i];
        }
        return strides;
    }

    // Steps the index over the first iCount dimensions of the result (the last fastest), moving the two
    // operands' offsets with it.
    inline void nextBroadcastIndex(const std::vector<int32_t>& iDims, const std::vector<int64_t>& iStridesA,
                                   const std::vector<int64_t>& iStridesB, size_t iCount, std::vector<int32_t>& ioIndex,
                                   int64_t& ioOffsetA, int64_t& ioOffsetB)
    {
        for (size_t d = iCount; d-- > 0;)
        {
            ioOffsetA += iStridesA[d];
            ioOffsetB += iStridesB[d];
            if (++ioIndex[d] < iDims[d])
                return;
            ioOffsetA -= iStridesA[d] * ioIndex[d];
            ioOffsetB -= iStridesB[d] * ioIndex[d];
            ioIndex[d] = 0;
        }
    }

    // Calls iStep(result index, index into a, index into b) for every element of the broadcast result.
    template <typename F>
    void forEachBroadcast(const cTensor& ta, const cTensor& tb, const cTensor& tOut, F iStep)
    {
        const size_t rank = tOut.fDims.size();
        const std::vector<int64_t> sa = broadcastStrides(ta.fDims, rank);
        const std::vector<int64_t> sb = broadcastStrides(tb.fDims, rank);
        std::vector<int32_t> index(rank, 0);
        const int64_t total = tOut.elements();
        int64_t offsetA = 0, offsetB = 0;
        for (int64_t n = 0; n < total; ++n)
        {
            iStep(n, offsetA, offsetB);
            nextBroadcastIndex(tOut.fDims, sa, sb, rank, index, offsetA, offsetB);
        }
    }

    // Calls iRun(result index, index into a, index into b, count, a's step, b's step) for runs of the
    // broadcast result along which each operand steps by one element (1) or stays on one (0): the
    // trailing dimensions over which each operand is either whole or broadcast make one run.
    template <typename F>
    void forEachBroadcastRun(const cTensor& ta, const cTensor& tb, const cTensor& tOut, F iRun)
    {
        const size_t rank = tOut.fDims.size();
        const int64_t total = tOut.elements();
        if (total <= 0)
            return;
        const std::vector<int64_t> sa = broadcastStrides(ta.fDims, rank);
        const std::vector<int64_t> sb = broadcastStrides(tb.fDims, rank);
        size_t split = rank;
        int64_t run = 1, stepA = -1, stepB = -1;
        for (; split > 0; --split)
        {
            const size_t d = split - 1;
            if (tOut.fDims[d] == 1)
                continue;
            const int64_t a = sa[d] == 0 ? 0 : 1, b = sb[d] == 0 ? 0 : 1;
            if ((stepA >= 0 && a != stepA) || (stepB >= 0 && b != stepB) || (a && sa[d] != run) || (b && sb[d] != run))
                break;
            stepA = a;
            stepB = b;
            run *= tOut.fDims[d];
        }
        stepA = std::max<int64_t>(stepA, 0);
        stepB = std::max<int64_t>(stepB, 0);
        std::vector<int32_t> index(split, 0);
        int64_t offsetA = 0, offsetB = 0;
        for (int64_t n = 0; n < total; n += run)
        {
            iRun(n, offsetA, offsetB, run, stepA, stepB);
            nextBroadcastIndex(tOut.fDims, sa, sb, split, index, offsetA, offsetB);
        }
    }

    template <typename T, typename F>
    void evalBinaryTyped(const T* a, const T* b, T* out, const cTensor& ta, const cTensor& tb, const cTensor& tOut,
                         int32_t iActivation, F iOp)
    {
        forEachBroadcast(ta, tb, tOut, [&](int64_t n, int64_t i, int64_t j) { out[n] = activate(iOp(a[i], b[j]), iActivation); });
    }

    template <typename F>
    void evalBinary(cOpContext& c, F iOp)
    {
        cTensor& a = *c.input(0);
        cTensor& b = *c.input(1);
        cTensor& out = *c.output(0);
        const int32_t activation = appliedActivation(c);
        if (a.fType == eTensorType::Float32)
            evalBinaryTyped(a.floatData(), b.floatData(), out.floatData(), a, b, out, activation, iOp);
        else
            evalBinaryTyped(a.intData(), b.intData(), out.intData(), a, b, out, activation, iOp);
    }

    // GELU: the exact form with the error function, or the tanh approximation.
    inline float gelu(float x, bool iApproximate)
    {
        if (!iApproximate)
            return 0.5f * x * (1.0f + std::erf(x * 0.7071067811865476f));
        const float kAlpha = 0.7978845608028654f;  // sqrt(2 / pi)
        return 0.5f * x * (1.0f + std::tanh(kAlpha * (x + 0.044715f * x * x * x)));
    }

    inline eStatus prepareUnaryFloat(cOpContext& c)
    {
        if (requireCounts(c, 1, 1, 1) != eStatus::Ok)
            return eStatus::Error;
        if (!isFloat(c.input(0)) || !isFloat(c.output(0)))
            return c.fail("float32 tensors expected");
        c.output(0)->fDims = c.input(0)->fDims;
        return eStatus::Ok;
    }

    template <typename F>
    void evalUnary(cOpContext& c, F iOp)
    {
        const float* in = c.input(0)->floatData();
        float* out = c.output(0)->floatData();
        const int64_t count = c.output(0)->elements();
        for (int64_t i = 0; i < count; ++i)
            out[i] = iOp(in[i]);
    }

    inline eStatus checkStrides(cOpContext& c, const char* iName, bool iDilations)
    {
        const cOperatorOptions& o = c.fOp.fOptions;
        if (o.fStrideW < 1 || o.fStrideH < 1 || (iDilations && (o.fDilationW < 1 || o.fDilationH < 1)))
            return c.fail(std::string(iName) + " strides and dilations must be at least 1");
        return eStatus::Ok;
    }

    struct cConvGeometry
    {
        int32_t outH, outW;
        int64_t padTop, padLeft;  // wide: huge dilations give pads beyond 32 bits
    };

    inline bool convGeometry(const cOperatorOptions& o, int32_t inH, int32_t inW, int32_t kH, int32_t kW, cConvGeometry& g)
    {
        const int64_t effH = int64_t(kH - 1) * o.fDilationH + 1;
        const int64_t effW = int64_t(kW - 1) * o.fDilationW + 1;
        if (o.fPaddingValid)
        {
            if (effH > inH || effW > inW)
                return false;
            g.outH = int32_t((inH - effH) / o.fStrideH + 1);
            g.outW = int32_t((inW - effW) / o.fStrideW + 1);
            g.padTop = g.padLeft = 0;
        }
        else
        {
            g.outH = int32_t((int64_t(inH) + o.fStrideH - 1) / o.fStrideH);
            g.outW = int32_t((int64_t(inW) + o.fStrideW - 1) / o.fStrideW);
            g.padTop = std::max<int64_t>(0, (int64_t(g.outH) - 1) * o.fStrideH + effH - inH) / 2;
            g.padLeft = std::max<int64_t>(0, (int64_t(g.outW) - 1) * o.fStrideW + effW - inW) / 2;
        }
        return true;
    }

    // The product of element counts and sizes as a count of multiply-adds, saturating just above
    // the largest bound of one invoke (so no product overflows). Each factor counts at least one:
    // the loops around an empty one still run.
    inline int64_t workOf(std::initializer_list<int64_t> iFactors)
    {
        double product = 1.0;
        for (int64_t factor : iFactors)
            product *= double(std::max<int64_t>(1, factor));
        return product > double(kMaxInvokeWorkCeiling) ? kMaxInvokeWorkCeiling + 1 : int64_t(product);
    }

    // The filter cells of one output cell of a convolution that fall inside the input: where their
    // input values start and where their rows of a filter with its output channels last start.
    template <typename T, typename W>
    struct cCellWalk
    {
        std::vector<const T*> fInputs;
        std::vector<const W*> fWeights;
        int32_t fKH, fKW;

        cCellWalk(int32_t iKH, int32_t iKW) : fInputs(size_t(iKH) * size_t(iKW)), fWeights(size_t(iKH) * size_t(iKW)), fKH(iKH), fKW(iKW) {}

        // The filter cells inside the input, row by row (or, iColumnsFirst, column by column: the
        // order in which the default delegate's depthwise kernels sum them).
        int32_t gather(const cOperatorOptions& o, const cConvGeometry& g, const T* x, const W* w, int32_t b, int32_t oy,
                       int32_t ox, int32_t inH, int32_t inW, int32_t depth, int32_t outC, bool iColumnsFirst = false)
        {
            int32_t cells = 0;
            const int32_t outer = iColumnsFirst ? fKW : fKH, inner = iColumnsFirst ? fKH : fKW;
            for (int32_t a = 0; a < outer; ++a)
                for (int32_t i = 0; i < inner; ++i)
                {
                    const int32_t ky = iColumnsFirst ? i : a, kx = iColumnsFirst ? a : i;
                    const int64_t iy = int64_t(oy) * o.fStrideH - g.padTop + int64_t(ky) * o.fDilationH;
                    const int64_t ix = int64_t(ox) * o.fStrideW - g.padLeft + int64_t(kx) * o.fDilationW;
                    if (iy < 0 || iy >= inH || ix < 0 || ix >= inW)
                        continue;
                    fInputs[size_t(cells)] = x + ((int64_t(b) * inH + iy) * inW + ix) * depth;
                    fWeights[size_t(cells)] = w + (int64_t(ky) * fKW + kx) * depth * outC;
                    ++cells;
                }
            return cells;
        }
    };

    // The kernel's state for this operator: made by iMake once and kept between invokes when
    // iKeep (it depends only on constants), else made for this invoke alone.
    template <typename S, typename F>
    std::shared_ptr<const S> kernelState(cOpContext& c, bool iKeep, F iMake)
    {
        if (!iKeep || !c.fState)
            return std::make_shared<const S>(iMake());
        if (!*c.fState)
            *c.fState = std::make_shared<S>(iMake());
        return std::static_pointer_cast<const S>(*c.fState);
    }

    // A [rows, columns] matrix transposed to [columns, rows] (a filter with its output channels last).
    template <typename T>
    std::vector<T> channelsLast(const T* iValues, int64_t iRows, int64_t iColumns)
    {
        std::vector<T> out(size_t(iRows * iColumns));
        for (int64_t r = 0; r < iRows; ++r)
            for (int64_t k = 0; k < iColumns; ++k)
                out[size_t(k * iRows + r)] = iValues[r * iColumns + k];
        return out;
    }

    inline void evalCopy(cOpContext& c)
    {
        if (std::min(c.input(0)->bytes(), c.output(0)->bytes()) > 0)  // empty tensors may have no storage
            std::memcpy(c.output(0)->rawData(), c.input(0)->rawData(), std::min(c.input(0)->bytes(), c.output(0)->bytes()));
    }

    // Normalised, sorted, distinct axes of a constant axis input.
    inline bool reductionAxes(cOpContext& c, std::vector<int32_t>& oAxes)
    {
        std::vector<int32_t> axes;
        if (!constantInts(c.input(1), axes))
            return false;
        const int32_t rank = int32_t(c.input(0)->fDims.size());
        oAxes.clear();
        for (int32_t axis : axes)
        {
            const int32_t at = axis < 0 ? axis + rank : axis;
            if (at < 0 || at >= rank)
                return false;
            oAxes.push_back(at);
        }
        std::sort(oAxes.begin(), oAxes.end());
        oAxes.erase(std::unique(oAxes.begin(), oAxes.end()), oAxes.end());
        return true;
    }

}
