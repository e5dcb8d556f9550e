// The bit-colour block in a rendered graph.

#include "EffectTestSupport.h"

#include "platform/audio/effects/BitColorBlock.h"

#include <gtest/gtest.h>

#include <cmath>

using EffectTest::cEffectRig;

// Both ways of doing nothing: without "Enable" the samples must match bit for bit, and with a
// silent source the block must report zero gain and leave its ring at the initial 1.0.
TEST(BitColorBlock, PassesWhenOffOrSilent)
{
    cEffectRig rig("cBitColor");
    rig.fSource->fGenerator = EffectTest::noise();
    rig.prepare();
    rig.render(3);
    const auto input = EffectTest::noise();
    for (int n = 0; n < 192; ++n)
        ASSERT_EQ(rig.out(0)[n], input(0, n));

    cEffectRig quiet("cBitColor");
    quiet.set("Enable", 1.0f);
    quiet.fSource->fSilentFrom = 0;
    quiet.prepare();
    quiet.render(2);
    EXPECT_EQ(quiet.fGains.back(), 0.0f);
    EXPECT_EQ(quiet.block<Block::cBitColorBlock>().getRingSlot(0, 5), 1.0f);
}

// The first half proves that the effect is audible, so that the transparency checked in the second
// half means something.
TEST(BitColorBlock, ColoursTheSignalAndMixZeroIsTransparent)
{
    cEffectRig rig("cBitColor");
    rig.set("Enable", 1.0f);
    rig.set("BitDepth", 0.1f);  // a few bits
    rig.fSource->fGenerator = EffectTest::sine(440.0f);
    rig.prepare();
    rig.render(50);
    const auto input = EffectTest::sine(440.0f);
    double difference = 0.0;
    // Batches 40 to 49, frames 2560 to 3199, leave the start of the signal out of the comparison.
    for (int n = 40 * 64; n < 50 * 64; ++n)
        difference = std::max(difference, std::fabs(double(rig.out(0)[n]) - input(0, n)));
    EXPECT_GT(difference, 0.01);
    for (float sample : rig.out(1))
        ASSERT_TRUE(std::isfinite(sample));

    rig.set("Mix", 0.0f);
    rig.clearOutput();
    // Clearing restarts the output index at zero while the source runs on, so output n matches
    // input from + n.
    const int64_t from = rig.fStamp;
    rig.render(2000);
    // Only the last of 2000 batches is compared, which gives the mix time to settle.
    for (int n = 1999 * 64; n < 2000 * 64; ++n)
        ASSERT_NEAR(rig.out(0)[n], input(0, from + n), 1e-5f) << n;
}

// "Mix" stays at its default here, so the zero target comes from the two knobs at their top.
TEST(BitColorBlock, FullRateAndDepthFadeTheEffectOut)
{
    cEffectRig rig("cBitColor");
    rig.set("Enable", 1.0f);
    rig.set("DegradeSR", 1.0f);
    rig.set("BitDepth", 1.0f);
    rig.fSource->fGenerator = EffectTest::sine(440.0f);
    rig.prepare();
    rig.render(20);
    EXPECT_NEAR(rig.block<Block::cBitColorBlock>().getMixTarget(), 0.0f, 1e-6f);
}

// Each pair is the knob and its expected offset. The three points fit 0.5 - 0.499 * (2 * knob -
// 1): 1 gives 0.001 and 0 gives 0.999.
TEST(BitColorBlock, RoundErrorSetsTheRoundingOffset)
{
    // The knob scales from -1 to 1: its middle rounds half away from zero, its top nearly truncates.
    for (const auto& c : {std::make_pair(0.5f, 0.5f), std::make_pair(1.0f, 0.001f), std::make_pair(0.0f, 0.999f)})
    {
        cEffectRig rig("cBitColor");
        rig.set("Enable", 1.0f);
        rig.set("RoundError", c.first);
        rig.fSource->fGenerator = EffectTest::noise();
        rig.prepare();
        rig.render(1);
        EXPECT_NEAR(rig.block<Block::cBitColorBlock>().getRoundingOffset(), c.second, 1e-6f) << c.first;
    }
}

TEST(BitColorBlock, ResetCounterRestoresSilentRings)
{
    cEffectRig rig("cBitColor");
    rig.set("Enable", 1.0f);
    rig.set("DegradeSR", 0.9f);
    rig.fSource->fGenerator = EffectTest::sine(440.0f, 0.9f);
    rig.prepare();
    rig.render(20);
    auto& block = rig.block<Block::cBitColorBlock>();
    bool moved = false;
    for (int s = 0; s < 32; ++s)
        moved = moved || block.getRingSlot(0, s) != 1.0f;
    // Without this check the reset could pass on a ring that had never left 1.0.
    EXPECT_TRUE(moved);
    rig.setGlobal("FX_ResetCounter", 1.0f);
    // Delivers the changed global without rendering, so no new audio can refill the ring before it
    // is read.
    rig.fContext.deliver();
    for (int s = 0; s < 32; ++s)
        ASSERT_EQ(block.getRingSlot(1, s), 1.0f);
    EXPECT_EQ(block.getClockPhase(1), 0.5f);
}
