// The tables and the block kernels: telling table values, the worked blocks, and every pair of
// kinds against the plain reference decoder, to the bit.

#include "TQACReferenceDecoder.h"
#include "TQACTestWriter.h"
#include "tavrin/codec/TQACBlockDecoder.h"
#include "tavrin/codec/TQACFormat.h"
#include "tavrin/codec/TQACTables.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace
{
    using namespace TQACTest;

    // Checks the step and base tables against known values and rules, then runs the block kernels
    // over hand-worked blocks, closed-form curves and random data that a reference decoder must
    // match bit for bit. For decodeTQACBlock a test works out each channel's step and base itself
    // and passes residual bytes only, while decodeTQACBlocks is given whole blocks with their
    // headers. Output lands in cOutputs, whose guard zones reveal writes outside the frames. The
    // random tests use fixed seeds, so a failure comes back with the same data.
    uint32_t bitsOf(float iValue)
    {
        uint32_t bits;
        std::memcpy(&bits, &iValue, sizeof(bits));
        return bits;
    }

    std::string pairName(int iFirst, int iSecond) { return std::to_string(iFirst) + "/" + std::to_string(iSecond); }

    // The table value for the header's index, scaled down by the kind's code width: kind 4 at
    // index 40 gives 0.5 / 16 = 0.03125.
    float stepOf(int iKind, int iIndex) { return kTQACStepTable()[iIndex] * kTQACKindStepFactor[iKind]; }

    // Output buffers with a guard zone either side: a kernel writes exactly 64 x blocks values.
    struct cOutputs
    {
        // Values kept free before and after the frames of each side; one block makes vectors of 64
        // + 2 * 8 = 80 floats.
        static constexpr size_t kGuard = 8;
        std::vector<float> fLeft, fRight;
        explicit cOutputs(int iBlocks)
            : fLeft(static_cast<size_t>(iBlocks) * 64 + 2 * kGuard, -123.0f),
              fRight(static_cast<size_t>(iBlocks) * 64 + 2 * kGuard, -123.0f)
        {
        }
        // Skips the front guard, so a kernel's frame 0 is element 8 of the vector.
        float* left() { return fLeft.data() + kGuard; }
        float* right() { return fRight.data() + kGuard; }
        bool guardsIntact() const
        {
            // Each pass checks one guard value from the front and its mirror from the back, on
            // both sides.
            for (size_t i = 0; i < kGuard; ++i)
                for (const std::vector<float>* side : {&fLeft, &fRight})
                    if ((*side)[i] != -123.0f || (*side)[side->size() - 1 - i] != -123.0f)
                        return false;
            return true;
        }
    };
}

TEST(TqacTables, TellingValues)
{
    const auto& step = kTQACStepTable();
    const auto& base = kTQACBaseTable();
    const std::pair<int, float> steps[] = {{0, 8.0f},       {10, 4.0f},      {20, 2.0f},
                                           {30, 1.0f},      {40, 0.5f},      {50, 0.25f},
                                           {100, 0.0078125f}, {200, std::ldexp(1.0f, -17)}};
    // Ten indices halve the step and index 30 is 1, so multiples of ten are exact powers of two
    // and can be compared with ==.
    for (const auto& [index, value] : steps)
        EXPECT_EQ(step[index], value) << "step " << index;
    // Index 255 stands for 2^-22.5, which no float holds exactly, so the expected rounding is
    // given as bits.
    EXPECT_EQ(bitsOf(step[255]), 0x343504F3u);
    // The double-then-single rule differs from the nearest single at exactly these 26 indices.
    for (int i = 0; i < kTQACTableSize; ++i)
    {
        // Computed in double and rounded to single once, as the yardstick for the table's own
        // rounding.
        const float nearest = static_cast<float>(std::pow(2.0, -(i - 30) / 10.0));
        EXPECT_EQ(step[i] != nearest, i % 10 == 1) << "step " << i;
    }

    EXPECT_EQ(base[0], 0.0f);
    EXPECT_EQ(base[1], -1.0f);
    EXPECT_EQ(base[255], 1.0f);
    EXPECT_EQ(base[128], 1.52587890625e-05f);
    EXPECT_EQ(bitsOf(base[127]), 0xB78BAE25u);
    EXPECT_EQ(base[129], -base[127]);
    // k stops at 127 because entry 0 is zero and has no mirror: its partner would be index 256,
    // which no header byte can reach. Entry 128, the centre, is small but not zero.
    for (int k = 1; k < 128; ++k)
        EXPECT_EQ(base[128 + k], -base[128 - k]) << "base 128 +- " << k;

    EXPECT_EQ(kTQACKindStepFactor[0], 0.0f);
    // A step factor of 2^-width makes the whole code range span one table step, whatever the
    // width.
    for (int kind = 1; kind < kTQACKindCount; ++kind)
        EXPECT_EQ(kTQACKindStepFactor[kind], std::ldexp(1.0f, -tqacCodeWidth(kind))) << "kind " << kind;
}

TEST(TqacKernel, WorkedBlocks)
{
    struct cCase
    {
        int fFirst, fSecond;
        std::vector<uint8_t> fHeaders;
        std::vector<uint8_t> fGroup;  // repeated for all 16 groups
        float fLeft0, fLeft63, fRight0, fRight63;
    };
    // Codes count from the middle of their range. Case one: (15 - 7.5) / 16 plus base 128 is
    // 0.46876526, on both sides as the second channel is absent. Case two: the channels are +127.5
    // / 256 and -127.5 / 256; left is their sum, 0, and right their difference, 0.99609375. Case
    // three: code 8 adds half of 0.03125 per frame, reaching 1.0 at frame 63.
    const cCase cases[] = {
        {1, 0, {30, 128}, {0xFF, 0xFF}, 0.4687652587890625f, 0.4687652587890625f, 0.4687652587890625f,
         0.4687652587890625f},
        {3, 3, {30, 0, 30, 0}, {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}, 0.0f, 0.0f, 0.99609375f, 0.99609375f},
        {4, 0, {40, 0}, {0x88, 0x88}, 0.015625f, 1.0f, 0.015625f, 1.0f},
    };
    for (const cCase& example : cases)
    {
        SCOPED_TRACE(pairName(example.fFirst, example.fSecond));
        std::vector<uint8_t> block = example.fHeaders;
        for (int g = 0; g < 16; ++g)
            block.insert(block.end(), example.fGroup.begin(), example.fGroup.end());

        // As the cluster decoder calls it: headers read here, residuals to the kernel.
        float steps[2] = {}, bases[2] = {};
        // Moves past the headers, two bytes for each channel present: step index, then base index.
        // A channel of kind 0 has none, so afterwards this is the offset of the first residual
        // byte.
        size_t at = 0;
        const int kinds[2] = {example.fFirst, example.fSecond};
        for (int c = 0; c < 2; ++c)
            if (kinds[c] != 0)
            {
                steps[c] = stepOf(kinds[c], block[at]);
                bases[c] = kTQACBaseTable()[block[at + 1]];
                at += 2;
            }
        cOutputs single(1);
        const uint8_t* end = decodeTQACBlock(block.data() + at, 64, example.fFirst, example.fSecond, steps[0],
                                             steps[1], bases[0], bases[1], 0.0f, 0.0f, single.left(), single.right());
        // Ending exactly at the block's end shows that the kernel stepped over all 16 groups and
        // nothing more.
        EXPECT_EQ(end, block.data() + block.size());
        EXPECT_EQ(single.left()[0], example.fLeft0);
        EXPECT_EQ(single.left()[63], example.fLeft63);
        EXPECT_EQ(single.right()[0], example.fRight0);
        EXPECT_EQ(single.right()[63], example.fRight63);
        if (example.fFirst == 4)
        {
            // Kind 4 adds up its residuals, so the frames climb in a straight line; checking each
            // one catches a sum that goes wrong between the two ends tested above.
            for (int n = 0; n < 64; ++n)
                EXPECT_EQ(single.left()[n], 0.015625f * (n + 1)) << "frame " << n;
        }

        // Four of them side by side (one per lane) give the same frames.
        std::vector<uint8_t> four;
        for (int b = 0; b < 4; ++b)
            four.insert(four.end(), block.begin(), block.end());
        cOutputs lanes(4);
        // Unlike the single call, this one gets the headers too and has to find each block's step
        // and base itself.
        EXPECT_EQ(decodeTQACBlocks(four.data(), 4, example.fFirst, example.fSecond, lanes.left(), lanes.right()),
                  four.data() + four.size());
        for (int b = 0; b < 4; ++b)
        {
            // The blocks are identical, so each must equal the single result; a sum carried from
            // one block into the next would show here.
            EXPECT_EQ(0, std::memcmp(lanes.left() + 64 * b, single.left(), 64 * sizeof(float))) << "block " << b;
            EXPECT_EQ(0, std::memcmp(lanes.right() + 64 * b, single.right(), 64 * sizeof(float))) << "block " << b;
        }
        EXPECT_TRUE(lanes.guardsIntact());
    }
}

TEST(TqacKernel, AllKindPairsMatchScalarReference)
{
    std::mt19937 random(20261215);
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_real_distribution<float> slope(-0.01f, 0.01f);
    for (int first = 0; first < kTQACKindCount; ++first)
        for (int second = 0; second < kTQACKindCount; ++second)
        {
            SCOPED_TRACE(pairName(first, second));
            const int residualBytes = tqacResidualBytes(first) + tqacResidualBytes(second);
            for (int trial = 0; trial < 16; ++trial)
            {
                // Sixteen more random bytes follow the residuals. They must not count as consumed:
                // the end checks below expect the position right after the residuals.
                std::vector<uint8_t> data(static_cast<size_t>(residualBytes) + 16);
                for (uint8_t& value : data)
                    value = static_cast<uint8_t>(byte(random));
                // An absent channel gets step and base 0 and draws no random number.
                const float steps[2] = {first ? stepOf(first, byte(random)) : 0.0f,
                                        second ? stepOf(second, byte(random)) : 0.0f};
                const float bases[2] = {first ? kTQACBaseTable()[byte(random)] : 0.0f,
                                        second ? kTQACBaseTable()[byte(random)] : 0.0f};
                // Even trials start with slope 0, odd ones with a random slope, so both cases are
                // covered for every pair.
                const float slopes[2] = {trial % 2 ? slope(random) : 0.0f, trial % 2 ? slope(random) : 0.0f};

                cOutputs kernel(1), reference(1);
                const uint8_t* end = decodeTQACBlock(data.data(), 64, first, second, steps[0], steps[1], bases[0],
                                                     bases[1], slopes[0], slopes[1], kernel.left(), kernel.right());
                const uint8_t* referenceEnd =
                    referenceDecodeBlock(data.data(), first, second, steps[0], steps[1], bases[0], bases[1],
                                         slopes[0], slopes[1], reference.left(), reference.right());
                ASSERT_EQ(end - data.data(), residualBytes);
                ASSERT_EQ(referenceEnd, end);
                // Compares whole vectors, guards included, as bytes (4 per float), so even 0
                // against -0 would fail.
                ASSERT_EQ(0, std::memcmp(kernel.fLeft.data(), reference.fLeft.data(), kernel.fLeft.size() * 4));
                ASSERT_EQ(0, std::memcmp(kernel.fRight.data(), reference.fRight.data(), kernel.fRight.size() * 4));
                ASSERT_TRUE(kernel.guardsIntact());
                for (int n = 0; n < 64; ++n)
                {
                    if (second == 0)
                    {
                        // With no second channel, left and right are the same sum and must agree
                        // to the bit.
                        ASSERT_EQ(bitsOf(kernel.right()[n]), bitsOf(kernel.left()[n])) << "frame " << n;
                    }
                    if (first == 0)
                    {
                        // With no first channel, right is the negative of left. This compares
                        // values rather than bits because a zero frame may be 0 on one side where
                        // negation gives -0.
                        ASSERT_EQ(kernel.right()[n], -kernel.left()[n]) << "frame " << n;
                    }
                }
            }
        }
}

TEST(TqacKernel, ClusterBlocksMatchScalarReference)
{
    // Whole blocks with random headers, in the counts that exercise the four-lane groups and the
    // blocks left over after them.
    std::mt19937 random(31);
    std::uniform_int_distribution<int> byte(0, 255);
    for (int first = 0; first < kTQACKindCount; ++first)
        for (int second = 0; second < kTQACKindCount; ++second)
        {
            SCOPED_TRACE(pairName(first, second));
            // Bytes from one block to the next, headers included, unlike the residual count in the
            // test above.
            const int stride = tqacBlockStride(first, second);
            std::vector<uint8_t> data(static_cast<size_t>(stride) * kTQACBlocksPerCluster);
            for (uint8_t& value : data)
                value = static_cast<uint8_t>(byte(random));
            // In lanes of four: 1 and 3 fill no group, 4 is one group, 7 is one group and three
            // blocks over, 32 is eight groups. No count may exceed kTQACBlocksPerCluster, which is
            // all that data holds.
            for (int count : {1, 3, 4, 7, 32})
            {
                cOutputs kernel(count), reference(count);
                const uint8_t* end = decodeTQACBlocks(data.data(), count, first, second, kernel.left(), kernel.right());
                referenceDecodeBlocks(data.data(), count, first, second, reference.left(), reference.right());
                ASSERT_EQ(end - data.data(), stride * count) << count << " blocks";
                ASSERT_EQ(0, std::memcmp(kernel.fLeft.data(), reference.fLeft.data(), kernel.fLeft.size() * 4))
                    << count << " blocks";
                ASSERT_EQ(0, std::memcmp(kernel.fRight.data(), reference.fRight.data(), kernel.fRight.size() * 4))
                    << count << " blocks";
            }
        }
}

TEST(TqacKernel, ChannelShapes)
{
    // One channel (mid) with every code alike; the step is a power of two, so every value is exact.
    struct cCase
    {
        const char* fName;
        int fKind;
        uint8_t fCode;
        float fStartSlope;
        // Closed form of the curve in double, with iFrame from 0; the result is rounded to float
        // only for the comparison.
        double (*fExpected)(int iFrame, double iBase, double iStep, double iSlope);
    };
    // The middle lies between two codes, so 127 and 128 give -0.5 and +0.5 steps. Code 0 of the
    // six-bit kinds is -31.5: kind 5 sums it once, giving n + 1 times that, and kind 8 twice,
    // giving (n + 1)(n + 2) / 2 times. In kind 7 the start slope is added once per frame on top of
    // the double sum.
    const cCase cases[] = {
        {"order 0, codes 127: half a step below", 3, 127, 0.0f,
         [](int, double base, double step, double) { return base - 0.5 * step; }},
        {"order 0, codes 128: half a step above", 3, 128, 0.0f,
         [](int, double base, double step, double) { return base + 0.5 * step; }},
        {"kind 5, codes 0: a falling line", 5, 0, 0.0f,
         [](int n, double base, double step, double) { return base - 31.5 * step * (n + 1); }},
        {"kind 8, codes 0: a parabola", 8, 0, 0.0f,
         [](int n, double base, double step, double) { return base - 31.5 * step * (n + 1) * (n + 2) / 2; }},
        {"kind 7 with a start slope", 7, 8, 0.25f,
         [](int n, double base, double step, double slope) { return base + (n + 1) * (slope + 0.5 * step * (n + 2) / 2); }},
    };
    for (const cCase& shape : cases)
    {
        SCOPED_TRACE(shape.fName);
        const double step = stepOf(shape.fKind, 30);  // 2^-width
        const double base = kTQACBaseTable()[255];    // 1.0
        std::vector<uint8_t> data;
        cChannelCodes codes;
        codes.fCodes.fill(shape.fCode);
        appendBlock(data, shape.fKind, 0, codes, codes);
        cOutputs out(1);
        // The + 2 skips the block's header, since step and base are passed directly here.
        decodeTQACBlock(data.data() + 2, 64, shape.fKind, 0, static_cast<float>(step), 0.0f,
                        static_cast<float>(base), 0.0f, shape.fStartSlope, 0.0f, out.left(), out.right());
        for (int n = 0; n < 64; ++n)
            ASSERT_EQ(out.left()[n], static_cast<float>(shape.fExpected(n, base, step, shape.fStartSlope)))
                << "frame " << n;
        if (shape.fKind == 8)
        {
            // At frame 63 the double sum is 64 * 65 / 2 = 2080, and 2080 * 31.5 = 65520.
            EXPECT_EQ(base - out.left()[63], 65520 * step);
        }
    }
}

TEST(TqacKernel, UnknownKindsGiveNoPosition)
{
    std::vector<uint8_t> data(512, 0x5A);
    cOutputs out(4);
    // The bad kind sits in either channel, above the range or negative, and beside a valid kind or
    // an absent one.
    for (auto [first, second] : {std::pair{10, 0}, std::pair{0, 10}, std::pair{3, 255}, std::pair{-1, 3}})
    {
        SCOPED_TRACE(pairName(first, second));
        // A null end is how both entry points report a kind they don't know, so a caller must test
        // for it before moving on through the data.
        EXPECT_EQ(decodeTQACBlock(data.data(), 64, first, second, 1, 1, 0, 0, 0, 0, out.left(), out.right()), nullptr);
        EXPECT_EQ(decodeTQACBlocks(data.data(), 4, first, second, out.left(), out.right()), nullptr);
    }
    // Pair 0/0 is silence and reads nothing.
    EXPECT_EQ(decodeTQACBlock(data.data(), 64, 0, 0, 1, 1, 1, 1, 0, 0, out.left(), out.right()), data.data());
    // Step and base were passed as 1 for both channels, yet the frames are zero: kind 0 ignores
    // them.
    for (int n = 0; n < 64; ++n)
        ASSERT_TRUE(out.left()[n] == 0.0f && out.right()[n] == 0.0f);
    // Checked last, so it also covers the calls with unknown kinds above.
    EXPECT_TRUE(out.guardsIntact());
}
