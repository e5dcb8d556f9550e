// The sample degrader block in a rendered graph.

#include "EffectTestSupport.h"

#include "platform/audio/effects/SampleDegraderBlock.h"

#include <gtest/gtest.h>

#include <cmath>

using EffectTest::cEffectRig;

TEST(SampleDegraderBlock, DefaultsHoldSevenOrEightFramesOnAHundredTwentyEightLevels)
{
    cEffectRig rig("cSampleDegrader");
    rig.fSource->fGenerator = EffectTest::noise();
    rig.prepare();
    rig.render(20);
    auto& degrader = rig.block<Block::cSampleDegraderBlock>();
    EXPECT_FLOAT_EQ(degrader.getLevels(), 128.0f);
    // The hold is in frames: 44100 / 7.35 is a rate of 6000 Hz. As the fraction carries over, held
    // runs are 7 or 8 frames long and average 7.35.
    EXPECT_NEAR(degrader.getHold(), 7.35f, 1e-4f);
    const std::vector<float>& out = rig.out(0);
    size_t run = 1;
    // Starts inside the second batch, and run lengths count only after frame 128, because the
    // first run seen may have begun before the loop.
    for (size_t n = 65; n < out.size(); ++n)
    {
        const float scaled = out[n] * 128.0f;
        // With 128 levels each output sample is a whole multiple of 1/128, which a float holds
        // exactly, so no tolerance is needed.
        ASSERT_EQ(scaled, std::trunc(scaled)) << n;
        if (out[n] == out[n - 1])
            ++run;
        else
        {
            // Two neighbouring holds that fell on the same level would merge into one run of 14 to
            // 16 frames, so the check relies on noise that changes level at every new hold.
            if (n > 128)
            {
                ASSERT_TRUE(run == 7 || run == 8) << run << " at " << n;
            }
            run = 1;
        }
    }
}

TEST(SampleDegraderBlock, PassesWhenOffSilentOrAtFullRate)
{
    const auto input = EffectTest::noise();
    {
        cEffectRig rig("cSampleDegrader");
        rig.set("Enable", 0.0f);
        rig.fSource->fGenerator = input;
        rig.prepare();
        rig.render(3);
        for (int n = 0; n < 192; ++n)
            ASSERT_EQ(rig.out(0)[n], input(0, n));
    }
    {
        cEffectRig rig("cSampleDegrader");
        rig.set("SampleRate", 1.0f);
        rig.set("BitDepthEnable", 0.0f);
        rig.fSource->fGenerator = input;
        rig.prepare();
        rig.render(3);
        // A hold shorter than one frame takes a new sample every frame. With the bit depth stage
        // off as well, the output must equal the input exactly.
        EXPECT_LT(rig.block<Block::cSampleDegraderBlock>().getHold(), 1.0f);
        for (int n = 0; n < 192; ++n)
            ASSERT_EQ(rig.out(1)[n], input(1, n));
    }
}

TEST(SampleDegraderBlock, SquareLfoSweepsSixteenfoldEachWay)
{
    cEffectRig rig("cSampleDegrader");
    rig.set("LfoDepth", 1.0f);
    rig.set("LfoShape", 2.0f);
    rig.set("LfoRate", 0.1f);
    rig.fSource->fGenerator = EffectTest::sine(300.0f);
    rig.prepare();
    float most = 0.0f;
    float least = 1e9f;
    for (int b = 0; b < 1200; ++b)
    {
        rig.render(1);
        const float levels = rig.block<Block::cSampleDegraderBlock>().getEffectiveLevels();
        most = std::max(most, levels);
        least = std::min(least, levels);
    }
    // Full depth multiplies and divides the default 128 levels by 16, giving 2048 and 8. The 1200
    // batches, about 1.7 seconds, have to include both halves of the square.
    EXPECT_NEAR(most, 128.0f * 16.0f, 1.0f);
    EXPECT_NEAR(least, 128.0f / 16.0f, 0.01f);
}

TEST(SampleDegraderBlock, DetectorAndChannelConfiguration)
{
    cEffectRig steady("cSampleDegrader");
    steady.fSource->fGenerator = EffectTest::sine(300.0f);
    steady.prepare();
    steady.render(10);
    // With the depths left at their defaults, a steady tone must not move the number of levels at
    // all.
    EXPECT_FLOAT_EQ(steady.block<Block::cSampleDegraderBlock>().getEffectiveLevels(), 128.0f);

    cEffectRig rig("cSampleDegrader", "ch,1");
    EXPECT_EQ(rig.block<Block::cSampleDegraderBlock>().getDetectorChannels(), 1);
    rig.set("AttackDepth", 1.0f);
    rig.fSource->fGenerator = [](int, int64_t iFrame) { return iFrame >= 3200 ? 0.8f : 0.0f; };
    rig.prepare();
    // The step comes at frame 3200, the start of batch 50 counting from 0. These 49 batches and
    // the first of the next two are silent, so the levels are read right after the first batch of
    // the hit.
    rig.render(49);
    rig.render(2);
    // A hit raises the attack ratio: more levels, a shorter hold.
    EXPECT_GT(rig.block<Block::cSampleDegraderBlock>().getEffectiveLevels(), 128.0f * 1.5f);
}
