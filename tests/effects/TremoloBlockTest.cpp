// The tremolo block in a rendered graph: depth, rates, panner, filter resonance and XMod pushes.

#include "EffectTestSupport.h"

#include "platform/audio/effects/TremoloBlock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

using EffectTest::cEffectRig;

TEST(TremoloBlock, SquareAtFullDepthSwingsBetweenSilenceAndUnity)
{
    cEffectRig rig("cTremolo");
    rig.set("Enable", 1.0f);
    rig.set("Depth", 1.0f);
    rig.set("Shape", 2.0f);
    rig.set("Rate", 1.0f);
    rig.fSource->fGenerator = EffectTest::constant(1.0f);
    rig.prepare();
    rig.render(700);
    const std::vector<float>& out = rig.out(0);
    // The first 200 batches of 64 samples are left out while the block settles; the other 500,
    // 32000 samples, must reach both ends of the square.
    EXPECT_NEAR(*std::max_element(out.begin() + 200 * 64, out.end()), 1.0f, 0.01f);
    EXPECT_NEAR(*std::min_element(out.begin() + 200 * 64, out.end()), 0.0f, 0.01f);
    // The amount is half the swing: 0.5 to either side of a gain of 0.5 spans 0 to 1.
    EXPECT_FLOAT_EQ(rig.block<Block::cTremoloBlock>().getAmount(), 0.5f);
}

TEST(TremoloBlock, RatesFreeAndOnTheTempo)
{
    const struct
    {
        float rate;
        float sync;
        // Free, the ends of the Rate knob are 0.01 and 12 Hz; with TempoSync on, the same top
        // position gives 0.5 Hz.
        float frequency;
    } cases[] = {{0.0f, 0.0f, 0.01f}, {1.0f, 0.0f, 12.0f}, {1.0f, 1.0f, 0.5f}};
    for (const auto& c : cases)
    {
        cEffectRig rig("cTremolo");
        rig.set("Enable", 1.0f);
        rig.set("Rate", c.rate);
        rig.set("TempoSync", c.sync);
        rig.fSource->fGenerator = EffectTest::noise();
        rig.prepare();
        rig.render(2);
        auto& tremolo = rig.block<Block::cTremoloBlock>();
        EXPECT_NEAR(tremolo.getLfo().fFrequency, c.frequency, 1e-5f) << c.rate << " " << c.sync;
        // The pan oscillator runs on half the sample rate: half the cycles.
        EXPECT_NEAR(tremolo.getPanLfo().fIncrement, 0.5f * tremolo.getLfo().fIncrement, 1e-9f);
    }
}

TEST(TremoloBlock, PannerMovesTheSignalAcrossAndMonoNeverPans)
{
    cEffectRig rig("cTremolo");
    rig.set("Enable", 1.0f);
    // Depth 0 keeps the tremolo itself out of the levels, so the channels differ by the panner
    // alone.
    rig.set("Depth", 0.0f);
    rig.set("Shape", 2.0f);
    // A free rate of 0 is 0.01 Hz, a cycle of 100 s. The 400 batches last about 0.6 s at 44.1 kHz,
    // so the square stays on its first side and the last sample shows a full pan.
    rig.set("Rate", 0.0f);
    rig.set("PannerDepth", 1.0f);
    rig.fSource->fGenerator = EffectTest::constant(0.5f);
    rig.prepare();
    rig.render(400);
    EXPECT_NEAR(rig.out(0).back(), 0.0f, 1e-3f);
    // The side panned to is raised by 4/3: 0.5 becomes about 0.667.
    EXPECT_NEAR(rig.out(1).back(), 0.5f * 4.0f / 3.0f, 1e-3f);

    cEffectRig mono("cTremolo", "mono", 1);
    mono.set("Enable", 1.0f);
    mono.set("Depth", 0.0f);
    mono.set("PannerDepth", 1.0f);
    mono.fSource->fGenerator = EffectTest::constant(0.5f);
    mono.prepare();
    mono.render(100);
    // A pan gain of 0 or 4/3 would show here as 0 or 0.667.
    EXPECT_FLOAT_EQ(mono.out(0).back(), 0.5f);
}

TEST(TremoloBlock, FilterDepthHalfGivesItsResonanceUnswept)
{
    cEffectRig rig("cTremolo");
    rig.set("Enable", 1.0f);
    rig.set("FilterEnable", 1.0f);
    rig.set("FilterDepth", 0.5f);
    rig.fSource->fGenerator = EffectTest::noise();
    rig.prepare();
    rig.render(50);
    EXPECT_NEAR(rig.block<Block::cTremoloBlock>().getResonance(), 0.625f, 1e-5f);
    for (float sample : rig.out(0))
        ASSERT_TRUE(std::isfinite(sample));
}

TEST(TremoloBlock, XModTurnsTheDepthFullOrOff)
{
    for (const auto& c : {std::make_pair(1.0f, 0.5f), std::make_pair(0.0f, 0.0f)})
    {
        cEffectRig rig("cTremolo");
        rig.set("Enable", 1.0f);
        // 0.3 lies between the ends, so an amount of 0.5 or 0 must come from the XMod push and not
        // from this knob.
        rig.set("Depth", 0.3f);
        rig.set("XMod2Depth", c.first);
        rig.setGlobal("XMod", 1.0f);
        rig.fSource->fGenerator = EffectTest::noise();
        rig.prepare();
        rig.render(50);
        EXPECT_NEAR(rig.block<Block::cTremoloBlock>().getAmount(), c.second, 1e-6f) << c.first;
    }
}
