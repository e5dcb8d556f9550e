// The gain and fader-law gain plugs: targets, the two glide speeds, silence after a zero gain.

#include "PlugTestSupport.h"
#include "platform/audio/plugs/GainPlugs.h"

#include <gtest/gtest.h>

using PlugTest::cRunner;

TEST(GainPlugs, TargetsFromGainAndDb)
{
    struct cCase
    {
        float gain, db, target;
    };
    // The target is gain * 10^(dB / 20): 0.5 at 6 dB gives 0.5 * 1.99526 = 0.99763. The tolerance
    // is relative, because a fixed one could let a 0 pass for the 1e-5 of the -100 dB case.
    for (const cCase c : {cCase{0.5f, 6.0f, 0.99763f}, cCase{1.0f, -100.0f, 1e-5f}, cCase{2.0f, 0.0f, 2.0f}})
    {
        cAEGainPlug plug;
        plug.SetParam(cAEGainPlug::eParam_Gain, c.gain);
        plug.SetParam(cAEGainPlug::eParam_Db, c.db);
        EXPECT_NEAR(plug.getTarget(), c.target, c.target * 1e-4f) << c.gain << " " << c.db;
        // The first call after Prepare jumps to the target: every frame gets it.
        cRunner run(plug);
        run.callConstant(1.0f, -1.0f);
        EXPECT_FLOAT_EQ(run.fLeft[0], plug.getTarget());
        EXPECT_FLOAT_EQ(run.fRight[63], -plug.getTarget());
    }
}

TEST(GainPlugs, GlideFastWhileSoundingSlowWhileBypassed)
{
    cAEGainPlug plug;
    cRunner run(plug);
    run.callConstant(1.0f, 1.0f);
    plug.SetParam(cAEGainPlug::eParam_Gain, 0.5f);
    const float fast = plug.getFastCoefficient();
    // The coefficient applies per group of four frames: each group covers about 0.00568 of the
    // remaining distance.
    EXPECT_NEAR(fast, 1.0f - std::exp(-6.2831855f * 40.0f / 44100.0f), 1e-7f);
    run.callConstant(1.0f, 1.0f);
    // Group 0 runs from 1 in quarter steps; group 1 starts one step closer to 0.5.
    const float step0 = (0.5f - 1.0f) * fast;
    EXPECT_FLOAT_EQ(run.fLeft[0], 1.0f);
    // step0 is -0.5 * 0.00568 = -0.00284. Frame 2 is two quarters into it, at about 0.99858, and
    // frame 4 opens group 1 at about 0.99716.
    EXPECT_FLOAT_EQ(run.fLeft[2], 1.0f + 0.5f * step0);
    EXPECT_FLOAT_EQ(run.fRight[4], 1.0f + step0);
    EXPECT_LT(run.fLeft[63], run.fLeft[60]);

    const float before = plug.getCurrent();
    run.callConstant(1.0f, 1.0f, true);
    EXPECT_EQ(run.fLeft[10], 1.0f) << "bypass leaves the buffers";
    // A bypassed call moves the gain by one slow step for the whole batch, so it goes on
    // approaching 0.5 unheard.
    EXPECT_FLOAT_EQ(plug.getCurrent(), before + (0.5f - before) * plug.getSlowCoefficient());
}

TEST(GainPlugs, ZeroGainSilencesAndTheNextCallJumps)
{
    cAEGainPlug plug;
    plug.SetParam(cAEGainPlug::eParam_Gain, 0.0f);
    cRunner run(plug);
    // A zero gain reports silence although the input is not silent.
    EXPECT_TRUE(run.callConstant(0.3f, 0.3f));
    EXPECT_EQ(run.fLeft[5], 0.0f);
    EXPECT_EQ(run.fRight[5], 0.0f);
    plug.SetParam(cAEGainPlug::eParam_Gain, 0.8f);
    EXPECT_FALSE(run.callConstant(1.0f, 1.0f));
    EXPECT_FLOAT_EQ(run.fLeft[0], 0.8f) << "no glide up from silence";

    // With legacyReset the gain glides instead.
    cAEGainPlug legacy;
    legacy.SetParam(cAEGainPlug::eParam_LegacyReset, 1.0f);
    legacy.SetParam(cAEGainPlug::eParam_Gain, 0.0f);
    cRunner legacyRun(legacy);
    legacyRun.callConstant(1.0f, 1.0f);
    legacy.SetParam(cAEGainPlug::eParam_Gain, 0.8f);
    // The first frame still has the old gain of 0, and the rise follows within the batch.
    legacyRun.callConstant(1.0f, 1.0f);
    EXPECT_EQ(legacyRun.fLeft[0], 0.0f);
    EXPECT_GT(legacyRun.fLeft[63], 0.0f);
}

TEST(GainPlugs, FaderLawGainAndText)
{
    cAEQZGainPlug plug;
    plug.SetParam(cAEQZGainPlug::eParam_N, 25.0f);
    plug.SetParam(cAEQZGainPlug::eParam_K, -24.0f);
    std::string text;
    struct cCase
    {
        float x;
        const char* text;
    };
    // 0.004 is not zero but already reads as minus infinity: the bottom of the law covers a small
    // range above 0.
    for (const cCase c : {cCase{0.5f, "-13.50"}, cCase{1.0f, "0.00"}, cCase{0.0f, "-oo"}, cCase{0.004f, "-oo"}})
    {
        ASSERT_TRUE(plug.GetParamText(cAEQZGainPlug::eParam_X, c.x, &text));
        EXPECT_EQ(text, c.text) << c.x;
    }
    text = "kept";
    // A parameter without a text returns false and must leave the caller's string alone.
    EXPECT_FALSE(plug.GetParamText(cAEQZGainPlug::eParam_N, 1.0f, &text));
    EXPECT_EQ(text, "kept");

    // x 1 is 0 dB: the buffers pass untouched; x 0 silences.
    plug.SetParam(cAEQZGainPlug::eParam_X, 1.0f);
    cRunner run(plug);
    EXPECT_FALSE(run.callConstant(0.25f, -0.25f));
    EXPECT_EQ(run.fLeft[3], 0.25f);
    plug.SetParam(cAEQZGainPlug::eParam_X, 1.0f);
    EXPECT_FALSE(plug.isDirty()) << "a repeated value recomputes nothing";
    plug.SetParam(cAEQZGainPlug::eParam_X, 0.0f);
    EXPECT_TRUE(plug.isDirty());
    // After this Prepare the pending x 0 is in force, so the very next call reports silence with
    // no glide down.
    plug.Prepare(44100.0f, 64, true);
    EXPECT_TRUE(run.callConstant(0.25f, -0.25f));
    EXPECT_EQ(run.fRight[3], 0.0f);
}
