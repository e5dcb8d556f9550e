// The modern compressor: its curve table, curve points, make-up gain, envelope, meter, resets.

#include "PlugTestSupport.h"
#include "platform/audio/plugs/ModernCompPlug.h"

#include <gtest/gtest.h>

using PlugTest::cRunner;

TEST(ModernCompPlug, CurveTableKnee)
{
    for (int k = 0; k < ModernCompPlugIn::kCurveCount; ++k)
    {
        SCOPED_TRACE(k);
        const float s = std::exp(std::log(0.125f) * k * 0.032258064f);
        // Continuous where the knee meets the identity and the compressed part.
        for (const float x : {0.5f, 1.5f})
            EXPECT_NEAR(ModernCompPlugIn::curveValue(s, x - 1e-4f), ModernCompPlugIn::curveValue(s, x + 1e-4f), 5e-4f)
                << x;
        const float* curve = ModernCompPlugIn::curve(k);
        EXPECT_FLOAT_EQ(curve[1], 0.25f);
        EXPECT_FLOAT_EQ(curve[2], 0.5f);
        EXPECT_NEAR(curve[6], std::pow(1.5f, s), 1e-5f);
        EXPECT_NEAR(curve[40], std::pow(10.0f, s), 1e-4f);
        for (int j = 1; j < ModernCompPlugIn::kCurveLength; ++j)
            ASSERT_GT(curve[j], curve[j - 1]) << j;
    }
    // Curve 0 is the identity; curve 31 has slope 1/8.
    for (int j = 0; j < ModernCompPlugIn::kCurveLength; j += 7)
        ASSERT_NEAR(ModernCompPlugIn::curve(0)[j], j / 4.0f, j * 1e-6f + 1e-6f);
    EXPECT_NEAR(ModernCompPlugIn::curve(31)[1023], std::pow(255.75f, 0.125f), 1e-4f);
}

TEST(ModernCompPlug, CurveByRatio)
{
    struct cCase
    {
        float ratio;
        int curve;
    };
    for (const cCase c : {cCase{1.0f, 0}, cCase{2.0f, 10}, cCase{8.0f, 31}, cCase{20.0f, 31}, cCase{0.5f, 0}})
    {
        ModernCompPlugIn plug;
        plug.SetParam(ModernCompPlugIn::eParam_Ratio, c.ratio);
        plug.Prepare(44100.0f, 64, true);
        EXPECT_EQ(plug.getCurveIndex(), c.curve) << c.ratio;
    }
}

TEST(ModernCompPlug, SteadyLevelsFollowTheCurve)
{
    struct cCase
    {
        float threshold, ratio, input, output;
    };
    const cCase cases[] = {
        // 20 dB over the threshold at 8:1 comes out 2.5 dB over it.
        {-20.0f, 8.0f, 1.0f, 0.1f * std::pow(10.0f, 0.125f)},
        // Ratio 1 leaves the level; below the knee nothing changes either.
        {-20.0f, 1.0f, 1.0f, 1.0f},
        {0.0f, 8.0f, 0.25f, 0.25f},
    };
    for (const cCase& c : cases)
    {
        ModernCompPlugIn plug;
        plug.SetParam(ModernCompPlugIn::eParam_Threshold, c.threshold);
        plug.SetParam(ModernCompPlugIn::eParam_Ratio, c.ratio);
        cRunner run(plug);
        for (int call = 0; call < 200; ++call)
            run.callConstant(c.input, -c.input);
        EXPECT_NEAR(run.fLeft[63], c.output, c.output * 2e-3f) << c.threshold << " " << c.ratio;
        EXPECT_NEAR(run.fRight[63], -c.output, c.output * 2e-3f);
    }
}

TEST(ModernCompPlug, MakeUpGainOnlyBelowZeroThreshold)
{
    ModernCompPlugIn plug;
    plug.SetParam(ModernCompPlugIn::eParam_MakeUp, 1.0f);
    plug.SetParam(ModernCompPlugIn::eParam_Ratio, 4.0f);
    plug.SetParam(ModernCompPlugIn::eParam_Output, -6.0f);
    plug.Prepare(44100.0f, 64, true);
    EXPECT_NEAR(plug.getOutputGain(), std::pow(10.0f, -0.3f), 1e-6f);
    plug.SetParam(ModernCompPlugIn::eParam_Threshold, 12.0f);
    plug.UpdateCoefficients();
    EXPECT_NEAR(plug.getOutputGain(), std::pow(10.0f, -0.3f), 1e-6f);
    plug.SetParam(ModernCompPlugIn::eParam_Threshold, -24.0f);
    plug.UpdateCoefficients();
    // h = 0.9 - 0.9 (0.5)^2 = 0.675; b = u (both terms to the power 0); m = (u^0.75)^h.
    const float u = std::pow(10.0f, 1.2f);
    EXPECT_NEAR(plug.getOutputGain(), std::pow(10.0f, -0.3f) * std::pow(std::pow(u, 0.75f), 0.675f), 1e-3f);
    EXPECT_NEAR(plug.getDetectorGain(), u, 1e-3f);
}

TEST(ModernCompPlug, MeterSilenceBypassAndBlockLength)
{
    ModernCompPlugIn plug;
    plug.SetParam(ModernCompPlugIn::eParam_Threshold, -20.0f);
    plug.SetParam(ModernCompPlugIn::eParam_Ratio, 8.0f);
    cRunner run(plug);
    EXPECT_FLOAT_EQ(plug.GetFeedback(0), 0.0f);
    // A silent block with no envelope is left as it came.
    EXPECT_TRUE(run.callSilent());
    EXPECT_FLOAT_EQ(plug.getEnvelope(), 1e-9f);

    // Reduction shows at once and recovers slowly.
    for (int call = 0; call < 20; ++call)
        run.callConstant(1.0f, 1.0f);
    const float reduced = plug.GetFeedback(0);
    EXPECT_LT(reduced, -15.0f);
    run.callConstant(0.001f, 0.001f);
    EXPECT_LT(plug.GetFeedback(0), reduced * 0.9f);
    // A silent block with a live envelope is processed and clears the flag.
    EXPECT_FALSE(run.callSilent());

    // Bypass leaves the buffers and resets the run state.
    run.callConstant(1.0f, 1.0f, true);
    EXPECT_EQ(run.fLeft[0], 1.0f);
    EXPECT_FLOAT_EQ(plug.GetFeedback(0), 0.0f);

    // A new block length marks the coefficients dirty: the block smoothing follows it.
    const float smoothing64 = plug.getBlockSmoothing();
    std::vector<float> left(32, 0.5f), right(32, 0.5f);
    bool silent = false;
    plug.Process(32, false, &silent, left.data(), right.data());
    EXPECT_NEAR(plug.getBlockSmoothing(), 1.0f - std::exp(-6.2831855f * 32.0f * 160.0f / 44100.0f), 1e-6f);
    EXPECT_LT(plug.getBlockSmoothing(), smoothing64);
}

TEST(ModernCompPlug, NamesAndTexts)
{
    ModernCompPlugIn plug;
    EXPECT_EQ(plug.GetParamIndex("Make-upRelease"), 9);
    EXPECT_EQ(plug.GetParamIndex("ratio"), -1);
    std::string text;
    ASSERT_TRUE(plug.GetParamText(1, 4.0f, &text));
    EXPECT_EQ(text, "4.00 : 1");
    ASSERT_TRUE(plug.GetParamText(5, 0.7f, &text));
    EXPECT_EQ(text, "In");
    ASSERT_TRUE(plug.GetParamText(5, 0.2f, &text));
    EXPECT_EQ(text, "Out");
    text = "kept";
    for (int index : {0, 2, 3, 4, 6, 7, 8, 9, 10})
        EXPECT_FALSE(plug.GetParamText(index, 1.0f, &text)) << index;
    EXPECT_EQ(text, "kept");
    // The attack's fast ramp: a 0.01 ms attack reaches the target within the first frame.
    plug.SetParam(ModernCompPlugIn::eParam_Attack, 0.01f);
    plug.Prepare(44100.0f, 64, true);
    EXPECT_GT(plug.getAttack(), 0.25f);
}
