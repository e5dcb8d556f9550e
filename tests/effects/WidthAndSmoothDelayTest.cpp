// The stereo width and smooth delay blocks in rendered graphs.

#include "EffectTestSupport.h"

#include "platform/audio/effects/SmoothDelayBlock.h"
#include "platform/audio/effects/StereoWidthBlock.h"

#include <gtest/gtest.h>

#include <cmath>

using EffectTest::cEffectRig;

TEST(StereoWidthBlock, WidthFoldsKeepsOrWidens)
{
    // The generator gives the same value for the same channel and sample, so it serves both as the
    // source and as the expected input.
    const auto input = EffectTest::noise();
    {
        cEffectRig rig("cStereoWidth");
        rig.fSource->fGenerator = input;
        rig.prepare();
        rig.render(3);
        // With Width left at its default the output is bit for bit the input, over all 3 batches
        // of 64.
        for (int n = 0; n < 192; ++n)
            ASSERT_EQ(rig.out(1)[n], input(1, n));
    }
    {
        cEffectRig rig("cStereoWidth");
        rig.set("Width", 0.0f);
        rig.fSource->fGenerator = input;
        rig.prepare();
        rig.render(100);
        // Just the last of the 100 batches is compared, once the width has had time to reach its
        // new value.
        for (int n = 99 * 64; n < 100 * 64; ++n)
        {
            // Both channels carry the mean: 0.6 on the left and 0.2 on the right both become 0.4.
            ASSERT_NEAR(rig.out(0)[n], (input(0, n) + input(1, n)) * 0.5f, 1e-6f);
            ASSERT_NEAR(rig.out(1)[n], rig.out(0)[n], 1e-6f);
        }
    }
    {
        cEffectRig rig("cStereoWidth");
        rig.set("Width", 1.0f);
        rig.fSource->fGenerator = input;
        rig.prepare();
        rig.render(100);
        // -12 dB is a factor of about 0.251. Left 0.5 and right 0.3 then give 0.8 * 0.251 + 0.2,
        // about 0.401, on the left.
        const float mid = std::pow(10.0f, -12.0f / 20.0f);
        for (int n = 99 * 64; n < 100 * 64; ++n)
        {
            const float l = input(0, n);
            const float r = input(1, n);
            ASSERT_NEAR(rig.out(0)[n], (l + r) * mid - (r - l), 1e-5f);
        }
    }
    // Enable counts as on well below the middle of its range: 0.3 folds the channels, 0 passes
    // them.
    for (const float enable : {0.0f, 0.3f})
    {
        cEffectRig rig("cStereoWidth");
        rig.set("Width", 0.0f);
        rig.set("Enable", enable);
        rig.fSource->fGenerator = input;
        rig.prepare();
        rig.render(50);
        const bool untouched = rig.out(0).back() == input(0, 50 * 64 - 1);
        EXPECT_EQ(untouched, enable == 0.0f) << enable;
    }
}

TEST(SmoothDelayBlock, StereoModePicksTheDelayedChannel)
{
    cEffectRig rig("cSmoothDelay");
    rig.set("Enable", 1.0f);
    rig.set("Time", 0.01f);
    rig.set("StereoMode", 1.0f / 3.0f);  // mode 1: the left channel only
    rig.fSource->fGenerator = EffectTest::impulse(6400);
    rig.prepare();
    EXPECT_EQ(rig.block<Block::cSmoothDelayBlock>().getRingSize(0), 262144);
    rig.render(120);
    // 0.01 s is 441 samples at 44.1 kHz. The search window holds both 6400 and 6841, so a pulse
    // delayed on the wrong channel would be found as well.
    EXPECT_NEAR(double(EffectTest::argMaxAbs(rig.out(0), 6000, 7400)), 6400.0 + 441.0, 1.0);
    EXPECT_EQ(EffectTest::argMaxAbs(rig.out(1), 6000, 7400), 6400u);
    EXPECT_NEAR(rig.block<Block::cSmoothDelayBlock>().getDelay(0), 441.0f, 0.01f);
}

TEST(SmoothDelayBlock, ModeZeroPassesAndKeepsHistoryThenDrains)
{
    cEffectRig rig("cSmoothDelay");
    rig.set("Enable", 1.0f);
    rig.set("StereoMode", 0.0f);
    rig.set("Time", 0.1f);
    rig.fSource->fGenerator = EffectTest::noise();
    rig.prepare(48000.0f);
    rig.render(10);
    const auto input = EffectTest::noise();
    for (int n = 0; n < 640; ++n)
        ASSERT_EQ(rig.out(0)[n], input(0, n));

    rig.set("StereoMode", 1.0f);
    rig.fSource->fSilentFrom = 64 * 400;
    // 10 + 390 batches end at sample 25600, just where the source falls silent, so the count below
    // is the tail alone.
    rig.render(390);
    // 0.1 s at 48 kHz: 4800 samples, 75 whole batches of tail.
    EXPECT_EQ(rig.renderUntilSilent(200), 75);
}

TEST(SmoothDelayBlock, DefaultModeDelaysBothChannels)
{
    cEffectRig rig("cSmoothDelay");
    EXPECT_NEAR(rig.get("StereoMode"), 1.0f, 1e-6f);  // the knob position of mode 3
    rig.set("Enable", 1.0f);
    rig.fSource->fGenerator = EffectTest::impulse(6400);
    rig.prepare();
    rig.render(120);
    // Time 0.018: 793.8 samples.
    for (int c = 0; c < 2; ++c)
        EXPECT_NEAR(double(EffectTest::argMaxAbs(rig.out(c), 6000, 8000)), 6400.0 + 793.8, 1.0) << c;
}
