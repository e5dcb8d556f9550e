// The pan and width plug: pan laws, the six routing types, texts, the glide and mono chains.

#include "PlugTestSupport.h"
#include "platform/audio/plugs/PanWidthPlug.h"

#include <gtest/gtest.h>

using PlugTest::cRunner;

namespace
{
    // Even frames carry 1 on the left and odd frames 1 on the right, so frame 0 shows what left
    // sends to each output and frame 1 what right sends. This needs the matrix to stand on its
    // target from the first frame of the first call, as a glide would falsify the readings. The
    // result is ordered L->L, R->L, L->R, R->R.
    std::vector<float> matrixOf(float iPan, float iWidth, float iType, bool iInvert = false)
    {
        cAEPanWidthPlug plug;
        plug.SetParam(cAEPanWidthPlug::eParam_Pan, iPan);
        plug.SetParam(cAEPanWidthPlug::eParam_Width, iWidth);
        plug.SetParam(cAEPanWidthPlug::eParam_Type, iType);
        plug.SetParam(cAEPanWidthPlug::eParam_PhaseInvert, iInvert ? 1.0f : 0.0f);
        cRunner run(plug);
        // Unit impulses on one channel at a time read the matrix out of the audio.
        run.call([](long i, float* l, float* r) { *l = (i & 1) == 0 ? 1.0f : 0.0f, *r = (i & 1) ? 1.0f : 0.0f; });
        return {run.fLeft[0], run.fLeft[1], run.fRight[0], run.fRight[1]};
    }
}

TEST(PanWidthPlug, PanLaws)
{
    // The two laws mirror each other: 1 at the own side, 0 at the far side and 0.75, about -2.5
    // dB, in the centre.
    EXPECT_FLOAT_EQ(cAEPanWidthPlug::panLeft(-1.0f), 1.0f);
    EXPECT_FLOAT_EQ(cAEPanWidthPlug::panRight(1.0f), 1.0f);
    EXPECT_FLOAT_EQ(cAEPanWidthPlug::panLeft(0.0f), 0.75f);
    EXPECT_FLOAT_EQ(cAEPanWidthPlug::panRight(0.0f), 0.75f);
    EXPECT_FLOAT_EQ(cAEPanWidthPlug::panLeft(1.0f), 0.0f);
    EXPECT_FLOAT_EQ(cAEPanWidthPlug::panRight(-1.0f), 0.0f);
}

TEST(PanWidthPlug, MatricesOfTheRoutingTypes)
{
    // Used for pan 0.8 with width 0.5: the width is held to 1 - 0.8 = 0.2, so left sits at 0.8 -
    // 0.2 = 0.6 and right at 1.0, where panLeft is 0 and panRight is 1.
    const float pl6 = cAEPanWidthPlug::panLeft(0.6f), pr6 = cAEPanWidthPlug::panRight(0.6f);
    struct cCase
    {
        float pan, width, type;
        bool invert;
        std::vector<float> matrix;  // m0 (L->L), m1 (R->L), m2 (L->R), m3 (R->R)
    };
    // Types 1 and 5 run the width in opposite directions: width 1 is straight in type 1 and
    // swapped in type 5. Type 5.7 counts as 5, the fraction being cut off.
    const cCase cases[] = {
        {0.0f, 0.0f, 0.0f, false, {0.75f, 0.75f, 0.75f, 0.75f}},
        {0.8f, 0.5f, 0.0f, false, {pl6, 0.0f, pr6, 1.0f}},  // width limited to 0.2: inputs at 0.6 and 1.0
        {0.0f, 1.0f, 1.0f, false, {0.75f, 0.0f, 0.0f, 0.75f}},
        {0.0f, 0.0f, 1.0f, false, {0.0f, 0.75f, 0.75f, 0.0f}},
        {0.0f, 0.0f, 2.0f, false, {0.0f, 0.75f, 0.75f, 0.0f}},
        {-1.0f, 0.0f, 3.0f, false, {1.0f, 0.0f, 0.0f, 0.0f}},
        {1.0f, 0.0f, 4.0f, false, {0.0f, 0.0f, 0.0f, 1.0f}},
        {0.0f, 0.0f, 5.0f, false, {0.75f, 0.0f, 0.0f, 0.75f}},
        {0.0f, 1.0f, 5.7f, false, {0.0f, 0.75f, 0.75f, 0.0f}},
        {0.0f, 0.0f, 0.0f, true, {-0.75f, -0.75f, -0.75f, -0.75f}},
    };
    for (const cCase& c : cases)
    {
        const std::vector<float> m = matrixOf(c.pan, c.width, c.type, c.invert);
        for (int k = 0; k < 4; ++k)
            EXPECT_NEAR(m[k], c.matrix[k], 1e-6f) << "type " << c.type << " pan " << c.pan << " entry " << k;
    }
}

TEST(PanWidthPlug, Texts)
{
    cAEPanWidthPlug plug;
    struct cCase
    {
        int index;
        float value;
        const char* text;
    };
    // Pan and width print in percent; a centred pan has a leading space in place of the arrow.
    const cCase cases[] = {{0, -0.25f, "<25"}, {0, 0.5f, ">50"},        {0, 0.0f, " 0"},
                           {1, 0.5f, "+50"},   {1, -1.0f, "-100"},      {2, 0.0f, "CrossMix"},
                           {2, 3.0f, "Only Left Source"}, {2, 5.0f, "Stereo"}, {3, 0.7f, "Inverted"},
                           {3, 0.2f, "Normal"}};
    for (const cCase& c : cases)
    {
        std::string text;
        ASSERT_TRUE(plug.GetParamText(c.index, c.value, &text));
        EXPECT_EQ(text, c.text);
    }
    std::string text = "kept";
    // A type number beyond the list returns true yet writes nothing, so true alone does not prove
    // that the text is new.
    EXPECT_TRUE(plug.GetParamText(2, 9.0f, &text));
    EXPECT_EQ(text, "kept");
    EXPECT_FALSE(plug.GetParamText(4, 1.0f, &text));
}

TEST(PanWidthPlug, ChangesGlideOnEverySecondFrame)
{
    cAEPanWidthPlug plug;
    plug.SetParam(cAEPanWidthPlug::eParam_Type, 1.0f);
    plug.SetParam(cAEPanWidthPlug::eParam_Width, 1.0f);
    cRunner run(plug);
    run.callConstant(1.0f, 0.0f);
    EXPECT_FLOAT_EQ(run.fLeft[63], 0.75f);

    // Phase invert glides through zero rather than jumping: 32 steps per 64 frames.
    plug.SetParam(cAEPanWidthPlug::eParam_PhaseInvert, 1.0f);
    run.callConstant(1.0f, 0.0f);
    const float s = plug.getSmoothingCoefficient();
    // The target is now -0.75, a distance of 1.5. The first step is taken before frame 0 is
    // written, and after 32 steps 1.5 * (1 - s)^32 of it is left.
    EXPECT_FLOAT_EQ(run.fLeft[0], 0.75f - 1.5f * s);
    EXPECT_FLOAT_EQ(run.fLeft[1], run.fLeft[0]) << "both frames of a pair share a step";
    EXPECT_NEAR(plug.getCurrentMatrix()[0], -0.75f + 1.5f * std::pow(1.0f - s, 32.0f), 1e-5f);
    for (int i = 1; i < 64; ++i)
        ASSERT_LE(run.fLeft[i], run.fLeft[i - 1]);

    // Bypass touches no audio but the glide goes on.
    const float before = plug.getCurrentMatrix()[0];
    run.callConstant(1.0f, 0.0f, true);
    EXPECT_EQ(run.fLeft[5], 1.0f);
    // Another 32 steps shrink what was left of the distance, as in a sounding call.
    EXPECT_NEAR(plug.getCurrentMatrix()[0], -0.75f + (before + 0.75f) * std::pow(1.0f - s, 32.0f), 1e-5f);

    // After a silent call the next one starts on the target.
    plug.SetParam(cAEPanWidthPlug::eParam_PhaseInvert, 0.0f);
    run.callSilent();
    run.callConstant(1.0f, 0.0f);
    EXPECT_FLOAT_EQ(run.fLeft[0], 0.75f);
}

TEST(PanWidthPlug, MonoChainIsUntouched)
{
    cAEPanWidthPlug plug;
    plug.SetParam(cAEPanWidthPlug::eParam_Pan, 0.7f);
    cRunner run(plug, 44100.0f, false);
    // In stereo a pan of 0.7 would change the left level; a mono chain has to keep the sample
    // exactly.
    EXPECT_FALSE(run.callConstant(0.4f, 0.0f));
    EXPECT_EQ(run.fLeft[9], 0.4f);
}
