// The delay plug: delays in samples, rounding, ring sizes, the glide, silence and bypass.

#include "PlugTestSupport.h"
#include "platform/audio/plugs/DelayPlug.h"

#include <gtest/gtest.h>

using PlugTest::cRunner;

namespace
{
    // Each sample holds its own stream position (exact in float up to 2^24), so the output shows
    // the delay of every frame directly; the right channel is negated.
    void counter(long iFrame, float* oLeft, float* oRight)
    {
        *oLeft = static_cast<float>(iFrame + 1);
        *oRight = -static_cast<float>(iFrame + 1);
    }
}

TEST(DelayPlug, DelaysInSamplesAndRingSizes)
{
    struct cCase
    {
        float time, maxTime, roundTo;
        bool stereo;
        float delay;
        int length, size;
    };
    const cCase cases[] = {
        {100.0f, 500.0f, 0.0f, false, 4410.0f, 22050 + 64, 32768},
        {100.0f, 500.0f, 64.0f, true, 4416.0f, (22080 + 64) * 2, 65536},
        {800.0f, 500.0f, 0.0f, false, 22050.0f, 22050 + 64, 32768},  // time above max time
        // One second and more is rounded in samples of the rate too.
        {2000.0f, 2000.0f, 64.0f, false, 88256.0f, 88256 + 64, 131072},
        {-5.0f, 10.0f, 64.0f, false, 0.0f, 448 + 64, 512},  // negative time: none
    };
    for (const cCase& c : cases)
    {
        cAEDelayPlug plug;
        plug.SetParam(cAEDelayPlug::eParam_Time, c.time);
        plug.SetParam(cAEDelayPlug::eParam_MaxTime, c.maxTime);
        plug.SetParam(cAEDelayPlug::eParam_RoundTo, c.roundTo);
        plug.Prepare(44100.0f, 64, c.stereo);
        SCOPED_TRACE(c.time);
        EXPECT_EQ(plug.getTargetDelay(), c.delay);
        EXPECT_EQ(plug.getCurrentDelay(), c.delay);
        EXPECT_EQ(plug.getLine().getLength(), c.length);
        EXPECT_EQ(plug.getLine().getSize(), c.size);
    }
}

TEST(DelayPlug, FramesArriveDelayedOnBothChannels)
{
    for (const bool stereo : {true, false})
    {
        cAEDelayPlug plug;
        plug.SetParam(cAEDelayPlug::eParam_Time, 1.0f);  // 44 samples
        cRunner run(plug, 44100.0f, stereo);
        run.call(counter);
        EXPECT_EQ(run.fLeft[43], 0.0f);
        EXPECT_EQ(run.fLeft[44], 1.0f);
        for (int call = 0; call < 3; ++call)
            run.call(counter);
        for (int i = 0; i < 64; ++i)
        {
            const float expected = static_cast<float>(run.fFrame - 64 + i + 1 - 44);
            ASSERT_EQ(run.fLeft[i], expected) << i;
            if (stereo)
            {
                ASSERT_EQ(run.fRight[i], -expected) << i;
            }
        }
    }
}

TEST(DelayPlug, GlideMovesTheReadPositionLinearlyInsideACall)
{
    cAEDelayPlug plug;
    cRunner run(plug);
    for (int call = 0; call < 80; ++call)
        run.call(counter);
    plug.SetParam(cAEDelayPlug::eParam_Time, 200.0f);
    const float coefficient = 1.0f - std::exp(-6.2831855f * 64.0f * 5.0f / 44100.0f);
    EXPECT_FLOAT_EQ(plug.getGlideCoefficient(), coefficient);
    run.call(counter);
    const float old = 4410.0f;
    const float current = old + 4410.0f * coefficient;
    EXPECT_NEAR(plug.getCurrentDelay(), current, 0.01f);
    for (int i = 0; i < 64; i += 9)
    {
        const int d = static_cast<int>((plug.getCurrentDelay() - old) * i / 64.0f + old);
        EXPECT_EQ(run.fLeft[i], static_cast<float>(run.fFrame - 64 + i + 1 - d)) << i;
    }
    // The glide closes the distance and settles on 8820 samples.
    for (int call = 0; call < 400; ++call)
        run.call(counter);
    EXPECT_EQ(run.fLeft[0], static_cast<float>(run.fFrame - 64 + 1 - 8820));
}

TEST(DelayPlug, SilenceBypassAndZeroTime)
{
    cAEDelayPlug plug;
    plug.SetParam(cAEDelayPlug::eParam_Time, 2.0f);  // 88 samples
    cRunner run(plug);
    run.callConstant(0.5f, 0.5f);
    // The tail plays out; once the silent run covers delay plus block the plug answers silence.
    EXPECT_FALSE(run.callSilent());
    EXPECT_EQ(run.fLeft[23], 0.0f);
    EXPECT_EQ(run.fLeft[24], 0.5f);
    EXPECT_FALSE(run.callSilent());
    EXPECT_TRUE(run.callSilent());
    EXPECT_TRUE(run.callSilent());

    // Bypass passes the input and still records it.
    EXPECT_FALSE(run.call(counter, true));
    EXPECT_EQ(run.fLeft[7], static_cast<float>(run.fFrame - 64 + 8));
    run.call(counter);
    EXPECT_EQ(run.fLeft[63], static_cast<float>(run.fFrame - 88)) << "the bypassed batch was recorded";

    // Time 0 passes the input once the glide reached 0.
    plug.SetParam(cAEDelayPlug::eParam_Time, 0.0f);
    for (int call = 0; call < 300; ++call)
        run.call(counter);
    EXPECT_EQ(run.fLeft[20], static_cast<float>(run.fFrame - 64 + 21));
    EXPECT_EQ(run.fRight[20], -static_cast<float>(run.fFrame - 64 + 21));

    // Reset clears the line and ends a glide at once.
    plug.SetParam(cAEDelayPlug::eParam_Time, 100.0f);
    plug.Reset();
    EXPECT_EQ(plug.getCurrentDelay(), 4410.0f);
    EXPECT_TRUE(run.callSilent());
}
