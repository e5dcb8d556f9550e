// The simple compressor and the simple reverb in rendered graphs.

#include "EffectTestSupport.h"

#include "platform/audio/effects/SimpleCompBlock.h"
#include "platform/audio/effects/SimpleReverbBlock.h"

#include <gtest/gtest.h>

#include <cmath>

using EffectTest::cEffectRig;

TEST(SimpleCompBlock, RatioZeroAndEnableHalfPassUnchanged)
{
    for (const auto& setting : {std::make_pair("Ratio", 0.0f), std::make_pair("Enable", 0.5f)})
    {
        cEffectRig rig("cSimpleComp");
        rig.set("Threshold", 1.0f);
        rig.set(setting.first, setting.second);
        rig.fSource->fGenerator = EffectTest::sine(200.0f, 0.9f);
        rig.prepare();
        rig.render(20);
        const auto input = EffectTest::sine(200.0f, 0.9f);
        for (int n = 0; n < 20 * 64; ++n)
            ASSERT_EQ(rig.out(0)[n], input(0, n)) << setting.first;
    }
}

// The figures fit M = T * s / 4, as -48 * -0.875 / 4 = 10.5 dB, a factor of about 3.35. Only the
// last of 40 batches is compared.
TEST(SimpleCompBlock, MakeupBelowTheThreshold)
{
    // T = -48 dB, s = -0.875, M = 10.5 dB; a signal at -60 dB is not reduced.
    cEffectRig rig("cSimpleComp");
    rig.set("Threshold", 1.0f);
    rig.set("Ratio", 1.0f);
    rig.fSource->fGenerator = EffectTest::sine(200.0f, 0.001f);
    rig.prepare();
    rig.render(40);
    const auto input = EffectTest::sine(200.0f, 0.001f);
    const float makeup = std::pow(10.0f, 10.5f / 20.0f);
    for (int n = 39 * 64; n < 40 * 64; ++n)
        ASSERT_NEAR(rig.out(0)[n], input(0, n) * makeup, 1e-6f);
}

// Checks the reduction in decibels and the meter value written to "GuiFeedback" after 800 batches,
// about 1.2 seconds. The tolerances allow for the ripple of a detector that follows a sine.
TEST(SimpleCompBlock, LoudSineSettlesAndMeters)
{
    cEffectRig rig("cSimpleComp", "mono", 1);
    rig.set("Threshold", 0.5f);
    rig.set("Ratio", 1.0f);
    rig.setGlobal("GuiWindowIsOpen", 1.0f);
    rig.fSource->fGenerator = EffectTest::sine(200.0f, 1.0f);
    rig.prepare();
    rig.render(800);
    auto& comp = rig.block<Block::cSimpleCompBlock>();
    EXPECT_NEAR(comp.getLastReduction(), -18.4f, 0.6f);
    EXPECT_NEAR(rig.get("GuiFeedback"), 0.51f, 0.02f);
}

// The main signal peaks at only -40 dB, so the reduction has to come from the full-scale side
// signal. That one stops at batch 300, exactly where the first render ends.
TEST(SimpleCompBlock, SilentSidechainReleasesTheReduction)
{
    cEffectRig rig("cSimpleComp", "sidechain");
    auto side = std::make_shared<EffectTest::cGeneratorBlock>(rig.fContext.args("Root/Side"), 2);
    side->fGenerator = EffectTest::sine(200.0f, 1.0f);
    side->fSilentFrom = 64 * 300;
    // The side source must be in the graph and connected before prepare() runs.
    rig.fRoot->addBlock("Side", side);
    rig.fRoot->connect("Side.out", "Fx.inSidechain");
    rig.set("Threshold", 0.5f);
    rig.set("Ratio", 1.0f);
    rig.set("GainComp", 0.0f);
    rig.fSource->fGenerator = EffectTest::sine(300.0f, 0.01f);
    rig.prepare();
    rig.render(300);
    // Shows that there is a reduction to release; otherwise the next check could pass with an idle
    // compressor.
    EXPECT_LT(rig.block<Block::cSimpleCompBlock>().getLastReduction(), -10.0f);
    rig.render(600);
    EXPECT_GT(rig.block<Block::cSimpleCompBlock>().getLastReduction(), -0.01f);
    // The main input still sounds, so a silent sidechain must not mark the output as silent.
    EXPECT_EQ(rig.fGains.back(), 1.0f);
}

// The second half of each table repeats the first with slightly longer delays: 22 or 23 samples
// more for the combs, 22 to 24 for the all-passes.
TEST(SimpleReverbBlock, TuningAtFortyFourKilohertz)
{
    cEffectRig rig("cSimpleReverb");
    rig.prepare();
    auto& reverb = rig.block<Block::cSimpleReverbBlock>();
    const int combs[] = {1105, 1177, 1266, 1345, 1411, 1480, 1546, 1606, 1128, 1200, 1289, 1367, 1434, 1503, 1569, 1628};
    for (int j = 0; j < 16; ++j)
        EXPECT_EQ(reverb.getCombDelay(j), combs[j]) << j;
    const int allPasses[] = {545, 429, 330, 214, 568, 453, 353, 236};
    for (int k = 0; k < 8; ++k)
        EXPECT_EQ(reverb.getAllPassDelay(k), allPasses[k]) << k;
}

// Covers the bit-exact bypass at mix zero first, then one impulse followed through the longest
// pre-delay into the tail. 400 batches are 25600 frames, enough to pass the first echo at frame
// 23154.
TEST(SimpleReverbBlock, MixPreDelayRoomSizeAndTail)
{
    {
        cEffectRig rig("cSimpleReverb");
        rig.set("Mix", 0.0f);
        rig.fSource->fGenerator = EffectTest::noise();
        rig.prepare();
        rig.render(5);
        const auto input = EffectTest::noise();
        for (int n = 0; n < 320; ++n)
            ASSERT_EQ(rig.out(1)[n], input(1, n));
    }
    cEffectRig rig("cSimpleReverb");
    rig.set("PreDelay", 1.0f);
    rig.set("RoomSize", 1.0f);
    rig.fSource->fGenerator = EffectTest::impulse(0);
    rig.fSource->fSilentFrom = 64;
    rig.prepare();
    rig.render(400);
    auto& reverb = rig.block<Block::cSimpleReverbBlock>();
    EXPECT_EQ(reverb.getPreDelay(), 22050);
    EXPECT_FLOAT_EQ(reverb.getCombFeedback(), 0.98f);
    // Half a second minus a sample of pre-delay, then the shortest comb.
    EXPECT_EQ(EffectTest::maxAbs(rig.out(0), 1, 22049 + 1105), 0.0f);
    EXPECT_GT(EffectTest::maxAbs(rig.out(0), 22049 + 1105, 22049 + 1106), 0.0f);
    // Silent input: unit-gain batches carry the tail; below 0.5 "Enable" stops it.
    EXPECT_EQ(rig.fGains.back(), 1.0f);
    rig.set("Enable", 0.4f);
    rig.clearOutput();
    rig.render(2);
    EXPECT_EQ(rig.fGains.back(), 0.0f);
}
