// The flutter block in a rendered graph: defaults, wear and its pan, drop-outs, the oscillators.

#include "EffectTestSupport.h"

#include "platform/audio/effects/FlutterBlock.h"

#include <gtest/gtest.h>

#include <cmath>

using EffectTest::cEffectRig;

namespace
{
    // Compares signed values and, unlike EffectTest::maxAbs, does not stop at the end of the
    // samples: iTo must not exceed their number. An empty range returns the start value 1e30.
    float minOf(const std::vector<float>& iSamples, size_t iFrom, size_t iTo)
    {
        float best = 1e30f;
        for (size_t i = iFrom; i < iTo; ++i)
            best = std::min(best, iSamples[i]);
        return best;
    }
    float maxOf(const std::vector<float>& iSamples, size_t iFrom, size_t iTo)
    {
        float best = -1e30f;
        for (size_t i = iFrom; i < iTo; ++i)
            best = std::max(best, iSamples[i]);
        return best;
    }
}

TEST(FlutterBlock, DefaultsFlutterAQuarterDeepOnTheWearFloor)
{
    cEffectRig rig("cFlutter");
    rig.fSource->fGenerator = EffectTest::constant(1.0f);
    rig.prepare();
    // 8 Hz has a period of 5512.5 frames. The window from batch 100 to 200 spans 6400, so it holds
    // a full cycle with both its highest and lowest gain.
    rig.render(200);
    EXPECT_NEAR(rig.block<Block::cFlutterBlock>().getOscillator(0).fFrequency, 8.0f, 1e-4f);
    EXPECT_NEAR(rig.get("Rate"), 0.5f, 1e-6f);  // the knob position of 8 Hz
    // Depth 0.25 after the steering, makeup 0.25 * 0.41253754, wear at its floor 0.031.
    const float makeup = 1.0f + 0.25f * 0.41253754f;
    const std::vector<float>& out = rig.out(0);
    // The makeup is 1.1031, so a constant input of 1 swings between 0.0342 and three quarters of
    // that, 0.0256.
    EXPECT_NEAR(maxOf(out, 100 * 64, 200 * 64), makeup * 0.031f, 2e-5f);
    EXPECT_NEAR(minOf(out, 100 * 64, 200 * 64), 0.75f * makeup * 0.031f, 2e-5f);
}

TEST(FlutterBlock, PassesWhenOffAndLeavesSilenceAlone)
{
    for (const auto& setting : {std::make_pair("Enable", 0.4f), std::make_pair("Depth", 0.0f)})
    {
        cEffectRig rig("cFlutter");
        rig.set(setting.first, setting.second);
        // Depth 0 alone would not pass the input unchanged, because the wear floor of 0.031 still
        // scales it; the wear has to be off as well.
        if (std::string(setting.first) == "Depth")
            rig.set("WearDepth", 0.0f);
        rig.fSource->fGenerator = EffectTest::noise();
        rig.prepare();
        rig.render(2);
        const auto expected = EffectTest::noise();
        for (int k = 0; k < 128; ++k)
            ASSERT_EQ(rig.out(1)[k], expected(1, k)) << setting.first;
    }

    cEffectRig rig("cFlutter");
    rig.fSource->fGenerator = EffectTest::constant(1.0f);
    // Frame 256 starts the fifth batch, so the first render below is all sound and the second all
    // silence.
    rig.fSource->fSilentFrom = 64 * 4;
    rig.prepare();
    rig.render(4);
    const float phase = rig.block<Block::cFlutterBlock>().getOscillator(0).fPhase;
    rig.render(3);
    EXPECT_EQ(rig.fGains.back(), 0.0f);
    // The phase is compared exactly: the oscillator stands still while the input is silent.
    EXPECT_EQ(rig.block<Block::cFlutterBlock>().getOscillator(0).fPhase, phase);
}

TEST(FlutterBlock, StereoPhaseSetsTheOscillatorsApart)
{
    for (const float stereoPhase : {0.0f, 1.0f})
    {
        cEffectRig rig("cFlutter");
        rig.set("StereoPhase", stereoPhase);
        rig.fSource->fGenerator = EffectTest::constant(1.0f);
        rig.prepare();
        rig.render(3);
        auto& flutter = rig.block<Block::cFlutterBlock>();
        // Phases run from 0 to 1 and wrap, so the difference can come out negative: 0.2 - 0.7 =
        // -0.5, which one added cycle turns into 0.5. A StereoPhase of 1 means half a cycle apart.
        float apart = flutter.getOscillator(1).fPhase - flutter.getOscillator(0).fPhase;
        if (apart < 0.0f)
            apart += 1.0f;
        EXPECT_NEAR(apart, stereoPhase * 0.5f, 1e-4f);
    }
}

TEST(FlutterBlock, WearPanWearsOneSide)
{
    for (const float pan : {1.0f, -1.0f})
    {
        cEffectRig rig("cFlutter");
        // With the flutter depth at 0 and an input of 1, the output is the wear gain itself.
        rig.set("Depth", 0.0f);
        rig.set("WearPanEnable", 1.0f);
        rig.set("WearPan", pan);
        rig.fSource->fGenerator = EffectTest::constant(1.0f);
        rig.prepare();
        rig.render(3);
        const float left = rig.out(0).back();
        const float right = rig.out(1).back();
        // A positive pan leaves the left channel at 1 and wears the right down to the floor of
        // 0.031; a negative pan does the reverse.
        EXPECT_NEAR(pan > 0.0f ? left : right, 1.0f, 1e-6f) << pan;
        EXPECT_NEAR(pan > 0.0f ? right : left, 0.031f, 1e-6f) << pan;
    }
    // A mono block never pans its wear.
    cEffectRig mono("cFlutter", "mono", 1);
    // In stereo this pan would leave the first channel at full level. Here it has to show the wear
    // floor instead.
    mono.set("Depth", 0.0f);
    mono.set("WearPanEnable", 1.0f);
    mono.set("WearPan", 1.0f);
    mono.fSource->fGenerator = EffectTest::constant(1.0f);
    mono.prepare();
    mono.render(3);
    EXPECT_NEAR(mono.out(0).back(), 0.031f, 1e-6f);
}

// The steering is placed between the two thresholds: at or below the minimum the gain is 0, above
// the maximum 1, and 0.5 between 0.2 and 0.8 gives (0.5 - 0.2) / 0.6 = 0.5.
TEST(FlutterBlock, DropOutsFollowTheSteeringBetweenThresholds)
{
    const struct
    {
        float min;
        float max;
        float steer;
        float gain;
    } cases[] = {
        {0.2f, 0.8f, 0.1f, 0.0f}, {0.2f, 0.8f, 0.2f, 0.0f}, {0.2f, 0.8f, 0.5f, 0.5f}, {0.2f, 0.8f, 0.9f, 1.0f},
        // Equal thresholds: a switch at the threshold instead of a division by zero.
        {0.5f, 0.5f, 0.3f, 0.0f}, {0.5f, 0.5f, 0.7f, 1.0f},
    };
    for (const auto& c : cases)
    {
        cEffectRig rig("cFlutter");
        rig.set("Depth", 0.0f);
        // No makeup gain and next to no wear, so with an input of 1 the last sample reads as the
        // drop-out gain.
        rig.set("WearGain", 0.0f);
        rig.set("WearDepth", 1e-7f);  // on, but all but transparent
        rig.set("DropOutsAmount", 1.0f);
        rig.set("DropOutsMin", c.min);
        rig.set("DropOutsMax", c.max);
        rig.set("DropOutSteerSig", c.steer);
        rig.fSource->fGenerator = EffectTest::constant(1.0f);
        rig.prepare();
        rig.render(4);
        EXPECT_NEAR(rig.out(0).back(), c.gain, 1e-4f) << c.min << " " << c.max << " " << c.steer;
        // Looks at the second channel too, since a zero range between equal thresholds could
        // otherwise surface there as NaN or infinity.
        EXPECT_TRUE(std::isfinite(rig.out(1).back()));
    }
}

TEST(FlutterBlock, SizeInConfigDeclaresTheHistories)
{
    // The histories exist only with a usable positive number after "size"; the loop at the end
    // checks that a missing, non-numeric or negative one declares none.
    cEffectRig rig("cFlutter", "size,100");
    EXPECT_TRUE(rig.block<Block::cFlutterBlock>().hasHistories());
    EXPECT_NE(rig.id("AudioVizHistory_1"), -1);
    EXPECT_NE(rig.id("AudioVizHistory_2"), -1);
    rig.fSource->fGenerator = EffectTest::constant(1.0f);
    rig.prepare();
    EXPECT_EQ(rig.block<Block::cFlutterBlock>().getHistory(0).fFramesPerPoint, 512);
    // 20 batches are 1280 frames, enough for two whole points of 512.
    rig.render(20);
    EXPECT_GT(rig.fContext.fModel->getFloat(rig.fContext.fModel->find("P_AudioVizNonSilenceTick_1")), 1.0f);

    for (const char* config : {"", "size", "size,x", "size,-3"})
    {
        cEffectRig plain("cFlutter", config);
        EXPECT_FALSE(plain.block<Block::cFlutterBlock>().hasHistories()) << config;
    }
}
