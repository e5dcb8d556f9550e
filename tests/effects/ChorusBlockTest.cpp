// The LFO shapes and the chorus block in a rendered graph.

#include "EffectTestSupport.h"

#include "platform/audio/dsp/Lfo.h"
#include "platform/audio/dsp/SlewLimiter.h"
#include "platform/audio/effects/ChorusBlock.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using EffectTest::cEffectRig;

// Dividing by 10001 keeps the last phase, 10000 / 10001, below 1, so the sweep covers one whole
// cycle without reaching the next.
TEST(LfoShapes, SineWithin0p001)
{
    for (int i = 0; i <= 10000; ++i)
    {
        const float x = static_cast<float>(i) / 10001.0f;
        ASSERT_NEAR(lfoSine(x, nullptr), std::sin(2.0 * 3.14159265358979 * x), 0.001) << x;
    }
    EXPECT_NEAR(lfoSine(0.75f, nullptr), -1.0f, 0.001f);
}

TEST(LfoShapes, LfoRecordWrapsEvenWithRunawayIncrements)
{
    cLfo lfo;
    EXPECT_EQ(lfo.fShape, &lfoSine);
    EXPECT_FLOAT_EQ(lfo.fIncrement, 20.0f / 44100.0f);
    // The phase carries over from one increment to the next. A NaN phase would fail too, since
    // every ordered comparison with NaN is false.
    for (const float increment : {0.3f, 7.5f, -0.2f, -3.7f, std::numeric_limits<float>::infinity(), std::nanf("")})
    {
        lfo.fIncrement = increment;
        for (int i = 0; i < 5; ++i)
        {
            lfo.next();
            ASSERT_GE(lfo.fPhase, 0.0f) << increment;
            ASSERT_LT(lfo.fPhase, 1.0f) << increment;
        }
    }
}

// Differences are counted in units of 1/16384; each step takes the share fK of the distance,
// limited to fMaxStep units. The calls build on each other, as each starts from the value the last
// one returned.
TEST(SlewLimiter, JumpsFirstThenSteps)
{
    cSlewLimiter slew;
    slew.fMaxStep = 100.0f;
    slew.fK = 0.5f;
    // The first call has nothing to glide from and takes its target at once.
    EXPECT_FLOAT_EQ(slew.step(1.0f), 1.0f);
    // 16384 units away, half of that is more than the maximum step.
    EXPECT_FLOAT_EQ(slew.step(2.0f), 1.0f + 100.0f / 16384.0f);
    slew.fMaxStep = 1e9f;
    // The value stands 100 units above the target and half of that is 50, so it ends 50 units
    // above 1.
    EXPECT_FLOAT_EQ(slew.step(1.0f), 1.0f + 50.0f / 16384.0f);
    // A difference below the minimum step is taken whole.
    slew.fK = 1.0f;
    // With fK at 1 the whole distance is taken, which puts the value exactly at 0.5 for the next
    // check.
    slew.step(0.5f);
    EXPECT_FLOAT_EQ(slew.step(0.5f + 1e-7f), 0.5f + 1e-7f);
    // A NaN target leaves the value where it was.
    EXPECT_FLOAT_EQ(slew.step(std::nanf("")), 0.5f + 1e-7f);
}

TEST(ChorusBlock, MixZeroIsTransparentOnceSettled)
{
    cEffectRig rig("cChorus");
    rig.set("Enable", 1.0f);
    rig.set("Mix", 0.0f);
    rig.fSource->fGenerator = EffectTest::sine(440.0f);
    rig.prepare();
    rig.render(400);
    const auto expected = EffectTest::sine(440.0f);
    // Compares only the last of 400 batches, after the gains have had time to reach their targets.
    for (int k = 399 * 64; k < 400 * 64; ++k)
        ASSERT_NEAR(rig.out(0)[static_cast<size_t>(k)], expected(0, k), 1e-5f) << k;
}

// Halves round up, so 2.5 gives 3, and the result is held to 1..8: 0.4 rounds to 0 and becomes 1.
// NaN counts as the minimum, while the infinities land on the end of their sign.
TEST(ChorusBlock, VoiceCountIsRoundedAndClamped)
{
    const float inf = std::numeric_limits<float>::infinity();
    const struct
    {
        float voices;
        int count;
    } cases[] = {{0.0f, 1}, {0.4f, 1}, {2.5f, 3}, {7.6f, 8}, {100.0f, 8}, {std::nanf(""), 1}, {inf, 8}, {-inf, 1}};
    for (const auto& c : cases)
    {
        cEffectRig rig("cChorus");
        rig.set("Enable", 1.0f);
        rig.set("Voices", c.voices);
        rig.fSource->fGenerator = EffectTest::noise();
        rig.prepare();
        rig.render(2);
        EXPECT_EQ(rig.block<Block::cChorusBlock>().getVoiceCount(), c.count) << c.voices;
        EXPECT_TRUE(std::isfinite(rig.out(0).back()));
    }
}

// With no depth and one voice the wet path is a fixed delay of 0.013 * 44100 = 573.3 samples. The
// impulse at frame 6400 starts batch 100 of the 120 rendered.
TEST(ChorusBlock, DepthZeroReadsOneTapThirteenMillisecondsLate)
{
    cEffectRig rig("cChorus");
    rig.set("Enable", 1.0f);
    rig.set("Voices", 1.0f);
    rig.set("Depth", 0.0f);
    rig.set("Mix", 1.0f);
    rig.set("StereoWidth", 0.0f);
    rig.fSource->fGenerator = EffectTest::impulse(6400);
    rig.prepare();
    // 1024 is the smallest power of two that holds 573.3 samples.
    EXPECT_EQ(rig.block<Block::cChorusBlock>().getRingSize(), 1024);
    rig.render(120);
    // Let the wet gain settle before the impulse, then find it 573.3 samples later.
    const std::vector<float>& out = rig.out(0);
    const size_t peak = EffectTest::argMaxAbs(out, 6400, 7400);
    // The delay falls between two samples, so interpolation spreads the impulse over neighbours
    // and either may be the larger.
    EXPECT_TRUE(peak == 6400 + 573 || peak == 6400 + 574) << peak;
    float sum = 0.0f;
    for (size_t k = 6400 + 570; k < 6400 + 578; ++k)
        sum += out[k];
    // The interpolation weights add up to one, so the sum shows unit wet gain wherever the peak
    // lies.
    EXPECT_NEAR(sum, 1.0f, 1e-3f);
}

// At full width even voices sound only on the right and odd ones only on the left, at 1.35 each. A
// one-channel graph must not spread, whatever the width.
TEST(ChorusBlock, StereoWidthPlacesVoicesByParity)
{
    cEffectRig rig("cChorus");
    rig.set("Enable", 1.0f);
    rig.set("Voices", 4.0f);
    rig.set("StereoWidth", 1.0f);
    rig.fSource->fGenerator = EffectTest::noise();
    rig.prepare();
    rig.render(1);
    auto& chorus = rig.block<Block::cChorusBlock>();
    ASSERT_TRUE(chorus.isSpread());
    for (int i = 0; i < 4; ++i)
    {
        EXPECT_FLOAT_EQ(chorus.getSpreadLeft(i), i % 2 == 0 ? 0.0f : 1.35f) << i;
        EXPECT_FLOAT_EQ(chorus.getSpreadRight(i), i % 2 == 0 ? 1.35f : 0.0f) << i;
    }

    cEffectRig mono("cChorus", "mono", 1);
    mono.set("Enable", 1.0f);
    mono.set("StereoWidth", 1.0f);
    mono.fSource->fGenerator = EffectTest::noise();
    mono.prepare();
    mono.render(1);
    EXPECT_FALSE(mono.block<Block::cChorusBlock>().isSpread());
}

// The cases fit a knob that runs from -1 to 1 and scales XMod before it is added to the mix. With
// XMod at 1, 0.2 + 1 is held to 1 and leaves no dry signal, 0.8 - 1 is held to 0, and the middle
// setting adds nothing.
TEST(ChorusBlock, XModPushesTheMix)
{
    const struct
    {
        float xmodToMix;
        float mix;
        float dry;  // target dry gain; wet is the other end
    } cases[] = {{1.0f, 0.2f, 0.0f}, {0.0f, 0.8f, 1.0f}, {0.5f, 0.0f, 1.0f}};
    for (const auto& c : cases)
    {
        cEffectRig rig("cChorus");
        rig.set("Enable", 1.0f);
        rig.set("Mix", c.mix);
        rig.set("XMod2Mix", c.xmodToMix);
        rig.setGlobal("XMod", 1.0f);
        rig.fSource->fGenerator = EffectTest::noise();
        rig.prepare();
        rig.render(1);
        auto& chorus = rig.block<Block::cChorusBlock>();
        EXPECT_NEAR(chorus.getDryTarget(), c.dry, 1e-6f) << c.xmodToMix;
        if (c.dry == 0.0f)
        {
            EXPECT_NEAR(chorus.getWetTarget(), 1.0f / std::sqrt(5.0f), 1e-6f);
        }
    }
}

// Each voice runs at half the rate of the one before, from 32 Hz down to 0.25 Hz. After one batch
// a phase of 64 increments shows a start at zero; even the fastest has reached only about 0.046,
// so nothing has wrapped.
TEST(ChorusBlock, AlternateRunsOctaveRatesFromPhaseZero)
{
    cEffectRig rig("cChorus");
    rig.set("Enable", 1.0f);
    rig.set("Voices", 8.0f);
    rig.set("Alternate", 1.0f);
    rig.set("Rate", 1.0f);
    rig.fSource->fGenerator = EffectTest::noise();
    rig.prepare();
    rig.render(1);
    auto& chorus = rig.block<Block::cChorusBlock>();
    for (int i = 0; i < 8; ++i)
    {
        EXPECT_NEAR(chorus.getLfo(i).fFrequency, 32.0f / float(1 << i), 1e-4f) << i;
        EXPECT_NEAR(chorus.getLfo(i).fPhase, 64.0f * chorus.getLfo(i).fIncrement, 1e-5f) << i;
    }
}

TEST(ChorusBlock, TailLastsDepthPlusBaseDelay)
{
    cEffectRig rig("cChorus");
    rig.set("Enable", 1.0f);
    rig.fSource->fGenerator = EffectTest::noise();
    // Frame 640 is the end of batch 10, so the silence begins exactly where the tail count starts.
    rig.fSource->fSilentFrom = 640;
    rig.prepare();
    rig.render(10);
    // Depth 0.5 is 1 ms: trunc(44.1 + 573.3) = 617 samples, ten batches.
    EXPECT_EQ(rig.renderUntilSilent(100), 10);
    // A silent first batch after enabling stays silent.
    cEffectRig quiet("cChorus");
    quiet.set("Enable", 1.0f);
    quiet.fSource->fSilentFrom = 0;
    quiet.prepare();
    EXPECT_EQ(quiet.renderUntilSilent(3), 0);
}
