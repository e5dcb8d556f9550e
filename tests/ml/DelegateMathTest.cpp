// The default delegate's float functions as the model runtime computes them (support/DelegateMath.h),
// without the second runtime: within a few units of float precision of the C library's functions
// over the whole range of normal floats, and the library's answers at the values where the
// delegate's range reduction does not hold (subnormal inputs, infinity, NaN, a scaling that
// overflows), where the delegate itself would give a wrong finite value. The bits of the usual
// values are compared with TensorFlow Lite's in DelegateArithmeticOracleTest.

#include "tavrin/inference/support/DelegateMath.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>

namespace
{
    using namespace Inference;

    // How many floats lie between the two (both finite, of one sign).
    int64_t unitsApart(float a, float b)
    {
        int32_t x, y;
        std::memcpy(&x, &a, sizeof x);
        std::memcpy(&y, &b, sizeof y);
        return std::llabs(int64_t(x) - int64_t(y));
    }

    TEST(DelegateMath, LogIsWithinAFewUnitsOfTheLibrarysOverTheNormalFloats)
    {
        std::mt19937 rng(2);
        std::uniform_int_distribution<uint32_t> bits(0x00800000u, 0x7f7fffffu);
        for (int i = 0; i < 200000; ++i)
        {
            const float x = DelegateMath::fromBits(bits(rng));
            const float ours = DelegateMath::log(x), library = std::log(x);
            // The approximation errs by a few units of log(2) times the float precision, so near
            // 1, where the result is near 0, its error is that in absolute terms.
            if (std::fabs(library) < 1.0f)
                EXPECT_NEAR(ours, library, 4 * std::numeric_limits<float>::epsilon()) << x;
            else
                EXPECT_LE(unitsApart(ours, library), 4) << x << ": " << ours << " vs " << library;
        }
    }

    TEST(DelegateMath, LogGivesTheLibrarysAnswerWhereTheDelegatesReductionFails)
    {
        constexpr float kInfinity = std::numeric_limits<float>::infinity();
        const float nan = std::numeric_limits<float>::quiet_NaN();
        EXPECT_EQ(DelegateMath::log(0.0f), -kInfinity);
        EXPECT_EQ(DelegateMath::log(-0.0f), -kInfinity);
        EXPECT_TRUE(std::isnan(DelegateMath::log(-1.0f)));
        EXPECT_TRUE(std::isnan(DelegateMath::log(nan)));
        EXPECT_EQ(DelegateMath::log(kInfinity), kInfinity);
        for (const float x : {std::numeric_limits<float>::denorm_min(), 1e-40f, 1e-39f,
                              std::numeric_limits<float>::max(), 3e38f})
            EXPECT_EQ(DelegateMath::log(x), std::log(x)) << x;
    }

    TEST(DelegateMath, SigmoidIsWithinAFewUnitsOfTheDefinition)
    {
        std::mt19937 rng(3);
        std::uniform_real_distribution<float> value(-90.0f, 90.0f);
        for (int i = 0; i < 200000; ++i)
        {
            const float x = value(rng);
            const double exact = 1.0 / (1.0 + std::exp(-double(x)));
            const float ours = DelegateMath::sigmoid(x);
            // Beyond |x| 87.3 the delegate gives 0 (or 1) for values below the normal floats.
            EXPECT_NEAR(ours, exact, std::max(4.0 * std::numeric_limits<float>::epsilon() * exact, 1.2e-38)) << x;
        }
        EXPECT_EQ(DelegateMath::sigmoid(0.0f), 0.5f);
        EXPECT_EQ(DelegateMath::sigmoid(std::numeric_limits<float>::infinity()), 1.0f);
        EXPECT_EQ(DelegateMath::sigmoid(-std::numeric_limits<float>::infinity()), 0.0f);
        EXPECT_TRUE(std::isnan(DelegateMath::sigmoid(std::numeric_limits<float>::quiet_NaN())));
    }
}
