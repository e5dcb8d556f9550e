#pragma once
// What the integer kernels of quantised operators share: whether they take an operator's operands
// (their prepare reports nothing, it only accepts or declines), the parameters of per-tensor
// quantised operands, and scaling an accumulator to the output's steps.

#include "KernelSupport.h"
#include "tavrin/inference/model/Quantization.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <map>

namespace Inference::IntegerKernels
{
    constexpr eStatus kTakes = eStatus::Ok;
    constexpr eStatus kDeclines = eStatus::Error;

    template <typename T>
    constexpr int32_t kLow = int32_t(std::numeric_limits<T>::lowest());
    template <typename T>
    constexpr int32_t kHigh = int32_t(std::numeric_limits<T>::max());

    // One scale and a zero point a stored value can be offset by without overflow.
    inline bool perTensor(const cTensor* iTensor)
    {
        if (!iTensor || !isQuantisedType(iTensor->fType) || iTensor->fQuantization.fScales.size() != 1)
            return false;
        const int32_t zero = iTensor->fQuantization.fZeroPoints[0];
        return zero >= -256 && zero <= 256;
    }
    // int16 quantised symmetrically (zero point 0), one scale.
    inline bool symmetric16(const cTensor* iTensor)
    {
        return iTensor && iTensor->fType == eTensorType::Int16 && iTensor->fQuantization.fScales.size() == 1 &&
               iTensor->fQuantization.fZeroPoints[0] == 0;
    }
    // An operand an int8, uint8 or 16x8 integer kernel takes: per tensor, or int16 symmetric.
    inline bool storedInteger(const cTensor* iTensor) { return perTensor(iTensor) || symmetric16(iTensor); }
    inline float scaleOf(const cTensor& iTensor) { return iTensor.fQuantization.fScales[0]; }
    inline int32_t zeroOf(const cTensor& iTensor) { return iTensor.fQuantization.fZeroPoints[0]; }

    // The power of two a scale is (within 1e-3 of an integer exponent), as the converter's runtime
    // checks it.
    inline bool powerOfTwo(float iScale, int32_t& oExponent)
    {
        const float exponent = std::log(iScale) * (1.0f / std::log(2.0f));
        const float rounded = std::round(exponent);
        if (!std::isfinite(rounded))
            return false;
        oExponent = int32_t(rounded);
        return std::fabs(exponent - rounded) < 1e-3f;
    }

    template <typename T>
    const T* dataOf(const cTensor& iTensor)
    {
        return static_cast<const T*>(iTensor.rawData());
    }
    template <typename T>
    T* dataOf(cTensor& iTensor)
    {
        return static_cast<T*>(iTensor.rawData());
    }

    inline bool sameType(std::initializer_list<const cTensor*> iTensors)
    {
        const cTensor* first = *iTensors.begin();
        for (const cTensor* tensor : iTensors)
            if (!tensor || tensor->fType != first->fType)
                return false;
        return true;
    }

    template <typename T>
    cActivationRange rangeOf(const cTensor& iOut, int32_t iActivation)
    {
        return quantizedActivationRange(iActivation, scaleOf(iOut), zeroOf(iOut), kLow<T>, kHigh<T>);
    }

    // An accumulator scaled to the output's steps, offset by its zero point and clamped.
    inline int32_t requantise(int32_t iAccumulator, const cQuantizedMultiplier& iM, int32_t iZero,
                              const cActivationRange& iRange)
    {
        const int64_t value = int64_t(multiplyByQuantizedMultiplier(iAccumulator, iM)) + iZero;
        return int32_t(std::min<int64_t>(std::max<int64_t>(value, iRange.fMin), iRange.fMax));
    }

    // The delegate's factor for requantiseInFloat (Quantization.h), multiplied and divided in float
    // as the delegate works it out.
    inline float delegateScale(float iInput, float iWeights, float iOutput) { return iInput * iWeights / iOutput; }

    // The delegate fuses only the clamps: an operator with another fused activation (TANH, SIGN_BIT)
    // stays with the runtime's own kernel.
    inline bool delegateFuses(int32_t iActivation)
    {
        return iActivation == eActivation_None || iActivation == eActivation_Relu || iActivation == eActivation_ReluN1To1 ||
               iActivation == eActivation_Relu6;
    }

    // The int8 or uint8 form of a kernel body templated on the stored type.
    template <typename F>
    void withStoredType(eTensorType iType, F iBody)
    {
        if (iType == eTensorType::Int8)
            iBody(int8_t());
        else
            iBody(uint8_t());
    }

    // The same with the int16 form as well, for the kernels that have one.
    template <typename F>
    void withAnyStoredType(eTensorType iType, F iBody)
    {
        if (iType == eTensorType::Int16)
            iBody(int16_t());
        else
            withStoredType(iType, iBody);
    }

    // The integer kernels of MEAN, SUM, LEAKY_RELU and QUANTIZE between quantised types
    // (RequantisingKernels.cpp).
    void addRequantisingKernels(std::map<int32_t, const cKernel*>& ioKernels);
    // BATCH_MATMUL of int8 operands, beside the float one (ElementwiseKernels.cpp).
    const cKernel& integerBatchMatMul();
    // TRANSPOSE_CONV of int8 or uint8 operands, beside the float one (WindowKernels.cpp).
    const cKernel& integerTransposeConv();
    // The int16 forms of LOGISTIC, TANH and SOFTMAX (SixteenBitActivationKernels.cpp): whether they
    // take the operands, and their evaluation.
    bool takesSixteenBitLogistic(const cOpContext& c);
    bool takesSixteenBitTanh(const cOpContext& c);
    bool takesSixteenBitSoftmax(const cOpContext& c);
    void sixteenBitLogistic(cOpContext& c);
    void sixteenBitTanh(cOpContext& c);
    void sixteenBitSoftmax(cOpContext& c);
    // DIV of int8 or uint8 operands, beside the float one (IntegerDivKernel.cpp).
    const cKernel& integerDiv();
    // HARD_SWISH of int8 or uint8 operands (IntegerHardSwishKernel.cpp).
    const cKernel& integerHardSwish();
    // RESIZE_BILINEAR of int8, uint8 or int16 operands (IntegerResizeKernel.cpp).
    const cKernel& integerResizeBilinear();
    // RELU, RELU6, RELU_N1_TO_1, RELU_0_TO_1, ABS, PRELU, SQUARED_DIFFERENCE, RSQRT, SQRT and
    // L2_NORMALIZATION of int8 or uint8 operands, RELU and RELU6 of int16 ones as well
    // (IntegerElementwiseKernels.cpp).
    void addIntegerElementwiseKernels(std::map<int32_t, const cKernel*>& ioKernels);
    // LOG_SOFTMAX of int8 or uint8 operands (IntegerLogSoftmaxKernel.cpp).
    const cKernel& integerLogSoftmax();
    // REDUCE_PROD of int8 or int16 operands (IntegerReduceProdKernel.cpp).
    const cKernel& integerReduceProd();
    // ADD and SUB of int16 operands whose scales are all powers of two, which the converter's
    // runtime shifts rather than multiplies (SixteenBitShiftedSums.cpp): whether they take the
    // operands, and their evaluation.
    bool takesShiftedSixteenBitSum(const cOpContext& c);
    void shiftedSixteenBitSum(cOpContext& c, bool iSubtract);
    // The hybrid forms (float inputs, int8 weights) of FULLY_CONNECTED, CONV_2D, DEPTHWISE_CONV_2D and
    // BATCH_MATMUL,
    // each beside the integer form already in the table (HybridKernels.cpp).
    void addHybridKernels(std::map<int32_t, const cKernel*>& ioKernels);
    // The hybrid forms of LSTM, RNN and SVDF and their sequence forms (HybridRecurrentKernels.cpp).
    void addHybridRecurrentKernels(std::map<int32_t, const cKernel*>& ioKernels);
    // The operators that only move elements, on stored values (IntegerMovingKernels.cpp).
    void addMovingKernels(std::map<int32_t, const cKernel*>& ioKernels);
}
