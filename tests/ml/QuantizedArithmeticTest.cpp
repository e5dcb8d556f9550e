// The fixed-point arithmetic of the integer kernels on values worked out by hand: multipliers and
// their shifts, the two roundings (which differ on negative halves), saturation and the clamps of
// fused activations.

#include "tavrin/inference/model/ModelGraph.h"
#include "tavrin/inference/model/Quantization.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

namespace
{
    using namespace Inference;

    // The real factor is fMultiplier / 2^31 * 2^fShift, with the fraction kept in [0.5, 1) to use
    // all 31 bits: 1.0 is stored as 0.5 * 2^1, and 0.75 as 0.75 * 2^31 = 1610612736 without a
    // shift.
    TEST(QuantizedArithmetic, MultipliersSplitIntoThirtyOneBitsAndAShift)
    {
        struct cCase
        {
            double fReal;
            int32_t fMultiplier, fShift;
        };
        const cCase cases[] = {
            {0.5, 1 << 30, 0},
            {1.0, 1 << 30, 1},
            {0.75, 1610612736, 0},
            {1.0 - std::ldexp(1.0, -40), 1 << 30, 1},  // rounds up to 2^31: halved, shift + 1
            {std::ldexp(1.0, -40), 0, 0},              // every bit would shift out
            {std::ldexp(1.0, 40), INT32_MAX, 30},      // saturates instead of shifting into the sign
            {0.0, 0, 0},
            {std::nan(""), 0, 0},
        };
        for (const cCase& c : cases)
        {
            const cQuantizedMultiplier m = quantizeMultiplier(c.fReal);
            // The pair is checked field by field, as different pairs can describe the same real
            // factor and only the normalised one is expected.
            EXPECT_EQ(m.fMultiplier, c.fMultiplier) << c.fReal;
            EXPECT_EQ(m.fShift, c.fShift) << c.fReal;
        }
    }

    TEST(QuantizedArithmetic, HighMultiplyAndPowerOfTwoDivideRoundDifferentlyOnNegativeHalves)
    {
        // The high multiply yields a * b / 2^31, so 1 << 30 halves its operand. Halves go upwards,
        // which is away from zero for 1.5 but towards it for -1.5.
        EXPECT_EQ(saturatingRoundingDoublingHighMul(3, 1 << 30), 2);    // 1.5
        EXPECT_EQ(saturatingRoundingDoublingHighMul(-3, 1 << 30), -1);  // -1.5
        // The one product that does not fit: 2^62 / 2^31 is 2^31, one more than INT32_MAX.
        EXPECT_EQ(saturatingRoundingDoublingHighMul(INT32_MIN, INT32_MIN), INT32_MAX);
        // The divide by 2^n takes halves away from zero on both sides: 2.5 to 3, -2.5 to -3. Exact
        // quotients such as -4 / 2 must not be nudged by that correction.
        EXPECT_EQ(roundingDivideByPOT(5, 1), 3);
        EXPECT_EQ(roundingDivideByPOT(-5, 1), -3);
        EXPECT_EQ(roundingDivideByPOT(-3, 1), -2);
        EXPECT_EQ(roundingDivideByPOT(-4, 1), -2);
        EXPECT_EQ(roundingDivideByPOT(7, 0), 7);
        // The largest shift, where the quotient is exactly -1.
        EXPECT_EQ(roundingDivideByPOT(INT32_MIN, 31), -1);
    }

    TEST(QuantizedArithmetic, QuantizedMultipliersScaleByTheirReal)
    {
        EXPECT_EQ(multiplyByQuantizedMultiplier(100, 1 << 30, 0), 50);
        EXPECT_EQ(multiplyByQuantizedMultiplier(3, 1 << 30, -1), 1);  // 0.75: the high multiply rounds first
        // A positive shift scales up: 0.5 * 2^2 doubles the value.
        EXPECT_EQ(multiplyByQuantizedMultiplier(1000, 1 << 30, 2), 2000);
        // 0.25 is 0.5 with a shift of -1, so there are two roundings. -1001 becomes -500.5, then
        // -500 in the high multiply, then exactly -250; -1002 becomes -501 exactly, then -250.5,
        // which the divide takes to -251.
        EXPECT_EQ(multiplyByQuantizedMultiplier(-1001, quantizeMultiplier(0.25)), -250);
        EXPECT_EQ(multiplyByQuantizedMultiplier(-1002, quantizeMultiplier(0.25)), -251);
        // 64-bit accumulators: the multiplier rounded to 16 bits, one rounding shift.
        EXPECT_EQ(multiplyByQuantizedMultiplier64(1000, {1 << 30, 0}), 500);
        // -1.5 goes upwards here too, to -1, as in the 32-bit high multiply.
        EXPECT_EQ(multiplyByQuantizedMultiplier64(-3, {1 << 30, 0}), -1);
        // The scaled value, 2^39, exceeds the 32-bit result and saturates instead of losing its
        // upper bits.
        EXPECT_EQ(multiplyByQuantizedMultiplier64(int64_t(1) << 40, {1 << 30, 0}), INT32_MAX);
    }

    // A real bound becomes the stored value zero point + bound / scale, rounded, and is then
    // limited to the type's own range, here that of int8.
    TEST(QuantizedArithmetic, FusedActivationsClampAtTheirBoundsQuantised)
    {
        struct cCase
        {
            int32_t fActivation;
            float fScale;
            int32_t fZero, fMin, fMax;
        };
        // RELU6 at scale 0.05 spans 120 steps, from -128 to -8. RELU has only a lower bound, its
        // zero point. For -1 to 1, a scale of 0.001 puts the bounds at -1000 and 1000, so the int8
        // limits win, while 0.1 around zero point 3 gives 3 - 10 and 3 + 10.
        const cCase cases[] = {
            {eActivation_None, 0.05f, -128, -128, 127},
            {eActivation_Relu6, 0.05f, -128, -128, -8},
            {eActivation_Relu, 1.0f, 10, 10, 127},
            {eActivation_ReluN1To1, 0.001f, 0, -128, 127},
            {eActivation_ReluN1To1, 0.1f, 3, -7, 13},
        };
        for (const cCase& c : cases)
        {
            const cActivationRange r = quantizedActivationRange(c.fActivation, c.fScale, c.fZero, -128, 127);
            EXPECT_EQ(r.fMin, c.fMin) << c.fActivation << " " << c.fScale;
            EXPECT_EQ(r.fMax, c.fMax) << c.fActivation << " " << c.fScale;
        }
    }
}
