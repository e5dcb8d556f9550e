#include "platform/common/Crc32.h"
#include "platform/common/NumericUtils.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <thread>
#include <algorithm>
#include <vector>

#if defined(__x86_64__) || defined(__SSE__)
#include <xmmintrin.h>
#endif

TEST(NumericUtilsCrc32, CheckValue)
{
    const char text[] = "123456789";
    EXPECT_EQ(crc32Update(text, text + 9, 0), 0xCBF43926u);
    EXPECT_EQ(crc32Update(text, text, 0), 0u);
    EXPECT_EQ(crc32Update(text, text, 0x12345678u), 0x12345678u) << "an empty range keeps the previous value";
}

TEST(NumericUtilsCrc32, AgreesWithZlibOverLengthsOffsetsAndSplits)
{
    std::mt19937 random(1234);
    std::vector<uint8_t> data(300);
    for (auto& byte : data)
        byte = static_cast<uint8_t>(random());
    for (size_t offset = 0; offset < 4; ++offset)
        for (size_t length = 0; length + offset <= 70; ++length)
        {
            const uint8_t* begin = data.data() + offset;
            const uint32_t expected = static_cast<uint32_t>(::crc32(0, begin, static_cast<uInt>(length)));
            ASSERT_EQ(crc32Update(begin, begin + length, 0), expected) << offset << "+" << length;
            const size_t split = length / 3;
            const uint32_t head = crc32Update(begin, begin + split, 0);
            ASSERT_EQ(crc32Update(begin + split, begin + length, head), expected) << "continued at " << split;
        }
    const uint32_t whole = static_cast<uint32_t>(::crc32(0, data.data(), static_cast<uInt>(data.size())));
    EXPECT_EQ(crc32Update(data.data(), data.data() + data.size(), 0), whole);
}

TEST(NumericUtils, FaderToGain)
{
    EXPECT_EQ(faderToGain(1.0f), 1.0f) << "exactly 0 dB";
    for (float below : {0.019f, 0.0f, -1.0f})
        EXPECT_EQ(faderToGain(below), 0.0f) << below;
    for (float position : {0.02f, 0.1f, 0.5f, 0.75f, 1.2f})
    {
        const double decibels = 25.0 * position - 24.0 - 1.0 / position;
        const double expected = std::pow(10.0, decibels / 20.0);
        EXPECT_NEAR(faderToGain(position), expected, expected * 1e-5) << position;
    }
    EXPECT_NEAR(faderToGain(0.02f), 0.000211, 0.0000005) << "-73.5 dB";
}

TEST(NumericUtils, SignedSqrt)
{
    const struct
    {
        float in, out;
    } cases[] = {{-4.0f, -2.0f}, {0.0f, 0.0f}, {9.0f, 3.0f}, {-0.25f, -0.5f}, {2.0f, std::sqrt(2.0f)}};
    for (const auto& c : cases)
        EXPECT_EQ(signedSqrt(c.in), c.out) << c.in;
}

#if defined(__x86_64__) || defined(__SSE__)
TEST(NumericUtils, DenormalGuardFlushesAndRestoresNestedState)
{
    const auto flushesDenormals = [] {
        volatile float tiny = 1e-39f;  // a denormal
        volatile float one = 1.0f;
        return tiny * one == 0.0f;
    };
    // The low six bits are sticky exception flags that arithmetic sets; only the controls count.
    const auto controls = [] { return _mm_getcsr() & ~0x3Fu; };
    const unsigned original = controls();
    ASSERT_FALSE(flushesDenormals());
    {
        cDenormalGuard outer;
        EXPECT_EQ(controls(), original | 0x8040u);
        EXPECT_TRUE(flushesDenormals());
        // The inner guard saves a state with the bits set; its end must not clear them.
        {
            cDenormalGuard inner;
            EXPECT_TRUE(flushesDenormals());
        }
        EXPECT_EQ(controls(), original | 0x8040u);
        EXPECT_TRUE(flushesDenormals());
    }
    EXPECT_EQ(controls(), original);
    EXPECT_FALSE(flushesDenormals());
}
#endif

TEST(NumericUtils, TruncToInt32IsDefinedForEveryFloat)
{
    struct cCase
    {
        float fIn;
        int32_t fOut;
    };
    const cCase cases[] = {
        {2.9f, 2},
        {-2.9f, -2},
        {-0.0f, 0},
        {std::nanf(""), 0},
        {INFINITY, INT32_MAX},
        {-INFINITY, INT32_MIN},
        {3.0e9f, INT32_MAX},
        {-3.0e9f, INT32_MIN},
        {2147483520.0f, 2147483520},  // the largest float below 2^31 converts exactly
    };
    for (const cCase& c : cases)
        EXPECT_EQ(truncToInt32(c.fIn), c.fOut) << c.fIn;
    EXPECT_EQ(truncToInt32(-2147483648.0), INT32_MIN);
    EXPECT_EQ(truncToInt32(2147483646.9), 2147483646);
}

TEST(NumericUtils, TeqRandGivesTheClassicSequencePerThread)
{
    const int expected[] = {41, 18467, 6334, 26500, 19169, 15724, 11478, 29358};
    std::vector<int> inThread;
    std::thread([&] {
        for (size_t k = 0; k < 8; ++k)
            inThread.push_back(teqRand());  // a new thread starts from seed 1
    }).join();
    EXPECT_EQ(inThread, std::vector<int>(std::begin(expected), std::end(expected)));

    teqSrand(1);
    for (int value : expected)
        EXPECT_EQ(teqRand(), value);
    teqSrand(12345);
    int maximum = 0;
    for (int k = 0; k < 100000; ++k)
    {
        const int value = teqRand();
        ASSERT_GE(value, 0);
        maximum = std::max(maximum, value);
    }
    EXPECT_EQ(maximum, kTeqRandMax);
}
