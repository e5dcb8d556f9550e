#pragma once
// Moving values between quantised tensors and their float copies: real = scale * (q - zero point),
// and back by rounding to nearest (halves away from zero) and clamping to the stored type's range.
// Also the fixed-point arithmetic of the integer kernels: a real factor becomes a 31-bit multiplier
// with a power-of-two shift, applied by a rounding doubling high multiply and a rounding right
// shift, so quantised results come out as the converter's own runtime computes them; and the
// single-precision scaling its default CPU delegate uses instead.

#include "Tensor.h"

#include <cmath>
#include <cstdint>

namespace Inference
{
    inline bool isQuantisedType(eTensorType iType) { return iType == eTensorType::Int8 || iType == eTensorType::UInt8; }

    // int8, uint8, int16, int32 and int64 with scales (int32 and int64: the biases of quantised
    // models); without them they are plain integers.
    bool holdsQuantisedValues(const cTensor& iTensor);

    // A tensor of the same name, dimensions and constness that holds real values: float32 for a
    // quantised tensor, else of the tensor's own type; no storage yet.
    cTensor dequantisedShape(const cTensor& iTensor);

    // Copies the values of one tensor into another of the same element count, dequantising or
    // quantising when exactly one of them holds quantised values.
    void copyOperand(const cTensor& iFrom, cTensor& ioTo);

    // Fixed-point helpers --------------------------------------------------------------------

    // real ~= fMultiplier * 2^(fShift - 31), fMultiplier in [2^30, 2^31) (0 for a zero or non-finite
    // factor). Shifts below -31 would shift every bit out and give 0; shifts above 30 saturate the
    // factor, so no later shift reaches the sign bit.
    struct cQuantizedMultiplier
    {
        int32_t fMultiplier = 0;
        int32_t fShift = 0;
    };
    cQuantizedMultiplier quantizeMultiplier(double iReal);

    // The high 32 bits of 2 a b, rounded to nearest (a half upwards, -1.5 giving -1); saturates the one
    // overflowing case (both INT32_MIN).
    inline int32_t saturatingRoundingDoublingHighMul(int32_t a, int32_t b)
    {
        if (a == INT32_MIN && b == INT32_MIN)
            return INT32_MAX;
        const int64_t ab = int64_t(a) * int64_t(b);
        const int64_t nudge = ab >= 0 ? (int64_t(1) << 30) : 1 - (int64_t(1) << 30);
        return int32_t((ab + nudge) / (int64_t(1) << 31));
    }

    // The zero bits above the highest one (32 for 0).
    inline int32_t leadingZeros(uint32_t iValue)
    {
        int32_t count = 0;
        for (uint32_t bit = 1u << 31; bit != 0 && (iValue & bit) == 0; bit >>= 1)
            ++count;
        return count;
    }

    // x / 2^exponent rounded to nearest, halves away from zero; exponent in [0, 31].
    inline int32_t roundingDivideByPOT(int32_t x, int iExponent)
    {
        const int32_t mask = int32_t((uint32_t(1) << iExponent) - 1u);
        const int32_t remainder = x & mask;
        const int32_t threshold = (mask >> 1) + (x < 0 ? 1 : 0);
        return (x >> iExponent) + (remainder > threshold ? 1 : 0);
    }

    // x * multiplier * 2^(shift - 31): a left shift first for shifts above 0 (wrapping as 32-bit
    // arithmetic does), then the rounding high multiply and the rounding right shift.
    inline int32_t multiplyByQuantizedMultiplier(int32_t x, int32_t iMultiplier, int32_t iShift)
    {
        const int32_t left = iShift > 0 ? iShift : 0;
        const int32_t right = iShift > 0 ? 0 : -iShift;
        return roundingDivideByPOT(saturatingRoundingDoublingHighMul(int32_t(uint32_t(x) << left), iMultiplier), right);
    }
    inline int32_t multiplyByQuantizedMultiplier(int32_t x, const cQuantizedMultiplier& iM)
    {
        return multiplyByQuantizedMultiplier(x, iM.fMultiplier, iM.fShift);
    }

    // The 64-bit accumulators of 16-bit activations: the multiplier rounded to 16 bits, one
    // multiply and one rounding shift; the result saturates to 32 bits.
    int32_t multiplyByQuantizedMultiplier64(int64_t x, const cQuantizedMultiplier& iM);
    // The same before it saturates (for the kernels that keep its low 32 bits, as that runtime does).
    int64_t rescaled64(int64_t x, const cQuantizedMultiplier& iM);

    // 1 / sqrt(iValue) as a multiplier and a shift of at most 0 (iValue at most 1 gives the largest
    // multiplier), computed as the converter's runtime does: the value normalised to [2^26, 2^29) in
    // pairs of bits, five Newton steps in fixed point with 3 integer bits, times sqrt(2) / 2.
    cQuantizedMultiplier inverseSqrtMultiplier(int32_t iValue);

    // The stored range a fused activation leaves of an output type's range [iLow, iHigh]:
    // RELU, RELU6 and RELU_N1_TO_1 clamp at their bounds quantised with the output's scale and zero
    // point; no activation keeps the whole range.
    struct cActivationRange
    {
        int32_t fMin;
        int32_t fMax;
    };
    cActivationRange quantizedActivationRange(int32_t iActivation, float iScale, int32_t iZeroPoint, int32_t iLow,
                                              int32_t iHigh);

    // Single-precision scaling ----------------------------------------------------------------

    // A real value limited to [iLow, iHigh] (NaN, from scales whose quotient overflows, to iHigh),
    // rounded to nearest even.
    inline int32_t roundedWithin(float iValue, float iLow, float iHigh)
    {
        iValue = iValue < iHigh ? iValue : iHigh;
        iValue = iValue > iLow ? iValue : iLow;
        return int32_t(std::nearbyint(iValue));
    }

    // An accumulator scaled as the default CPU delegate (XNNPACK) scales the int8 and uint8
    // convolutions and dense layers it takes: by the single-precision factor iScale (input scale *
    // weight scale / output scale, each step in float), clamped to the range less the zero point,
    // rounded to nearest even, the zero point added.
    inline int32_t requantiseInFloat(int32_t iAccumulator, float iScale, int32_t iZero, const cActivationRange& iRange)
    {
        return roundedWithin(float(iAccumulator) * iScale, float(iRange.fMin - iZero), float(iRange.fMax - iZero)) + iZero;
    }
}
