// The fixed delay line, its fractional form, and the knob helpers.

#include "platform/audio/dsp/FixedDelayLine.h"
#include "platform/audio/dsp/TimeShapes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

// Drives a delay line and two knob conversions with known input and compares the results with
// values worked out by hand. The loops read before they write, so a delay of n returns the sample
// written n steps earlier: length 5 gives five zeros, then 1. Whole lengths are held between 1 and
// the capacity, and a fractional length splits into whole samples plus a remainder for an all-pass
// filter.
TEST(FixedDelayLine, ReadThenWriteDelaysByTheLength)
{
    cFixedDelayLineBase<int> line;
    line.setCapacity(8);
    EXPECT_EQ(line.getDelay(), 1);
    line.setDelay(5);
    std::vector<int> out;
    for (int i = 1; i <= 12; ++i)
    {
        out.push_back(line.read());
        line.write(i);
    }
    EXPECT_EQ(out, (std::vector<int>{0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7}));

    line.setDelay(100);
    // Taking the address needs read() to return a reference into the storage; reading twice
    // without a write does not move the line on.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(&line.read()) % 16, 0u) << "storage is 16-byte aligned";
    EXPECT_EQ(line.getDelay(), 8);
    EXPECT_EQ(line.read(), 0);
    line.setCapacity(-3);
    EXPECT_EQ(line.getCapacity(), 1);
    EXPECT_EQ(line.getDelay(), 1);
}

TEST(FixedDelayLine, FractionalDelayAndAllPass)
{
    cFixedDelayLine line;
    line.setCapacity(64);
    EXPECT_EQ(line.getFraction(), 0.0f);
    EXPECT_EQ(line.getAllPassCoefficient(), 1.0f);

    // 10.25 with interpolation: 9 whole samples and 1.25 in the all-pass.
    line.setFractionalDelay(10.25f, true, 0);
    EXPECT_EQ(line.getDelay(), 9);
    EXPECT_FLOAT_EQ(line.getFraction(), 1.25f);
    EXPECT_FLOAT_EQ(line.getAllPassCoefficient(), (1 - 1.25f) / (1 + 1.25f));

    // A slow ramp through the all-pass comes out about 10.25 samples late.
    float last = 0.0f;
    for (int i = 0; i < 200; ++i)
    {
        last = line.readAllPass();
        line.write(static_cast<float>(i) * 0.001f);
    }
    // The last read comes before 199 is written, so the ideal value is 188.75 * 0.001. The
    // tolerance is a fifth of one ramp step, so being a whole sample out fails.
    EXPECT_NEAR(last, (199 - 9 - 1.25f) * 0.001f, 2e-4);

    line.setFractionalDelay(1000.0f, false, 0);
    // The fractional form stops one short of the capacity, at 63 of 64, while setDelay can use all
    // of it.
    EXPECT_EQ(line.getDelay(), 63);
    line.setFractionalDelay(0.2f, false, 0);
    EXPECT_EQ(line.getDelay(), 1);
}

TEST(FixedDelayLine, RelengtheningFadesTheComingElements)
{
    cFixedDelayLine line;
    line.setCapacity(16);
    line.setDelay(6);
    for (int i = 1; i <= 8; ++i)  // ring now delivers 3, 4, 5, 6, 7, 8
    {
        line.read();
        line.write(static_cast<float>(i));
    }
    line.setFractionalDelay(10.0f, false, 4);
    EXPECT_EQ(line.getDelay(), 10);
    std::vector<float> out;
    for (int i = 0; i < 10; ++i)
    {
        out.push_back(line.read());
        line.write(0.0f);
    }
    // The fade weights are 1, 0.75, 0.5 and 0.25; the old 7 and 8 lie past the fade and come out
    // as 0.
    EXPECT_EQ(out, (std::vector<float>{3.0f, 4.0f * 0.75f, 5.0f * 0.5f, 6.0f * 0.25f, 0, 0, 0, 0, 0, 0}));
    // The same length again changes nothing, not even a clear.
    line.write(9.0f);
    line.setFractionalDelay(10.0f, false, 4);
    EXPECT_EQ(line.getDelay(), 10);
}

TEST(KnobHelpers, TimeSpecToSamples)
{
    struct cCase
    {
        float spec, rate;
        int expected;
    };
    // Positive specs are seconds. Negative ones give whole batches of 64: -0.01 s is 441 samples
    // and becomes 7 batches, 448, while -3 means three batches, 192.
    const cCase cases[] = {
        {0.004f, 44100.0f, 176}, {0.0f, 44100.0f, 0},   {1.0f, 48000.0f, 48000},
        {-0.01f, 44100.0f, 448}, {-3.0f, 44100.0f, 192}, {-1.0f, 44100.0f, 64},
    };
    for (const cCase& c : cases)
        EXPECT_EQ(timeSpecToSamples(c.spec, c.rate, 64), c.expected) << c.spec;
}

TEST(KnobHelpers, FivePointCurvePassesItsPoints)
{
    const float ys[] = {0.0125f, 0.23809525f, 1.0f, 4.0f, 40.0f};
    for (int i = 0; i < 5; ++i)
        EXPECT_NEAR(fivePointCurve(0.25f * i, ys[0], ys[1], ys[2], ys[3], ys[4]), ys[i], ys[i] * 1e-5) << i;
    EXPECT_NEAR(fivePointCurve(0.3f, 0, 0.25f, 0.5f, 0.75f, 1), 0.3f, 1e-6);  // evenly spaced points: a line
}
