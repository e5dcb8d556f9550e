// The tape saturation plug: drive range, the clipper and its meter, the gate, rates and indices.

#include "PlugTestSupport.h"
#include "platform/audio/plugs/TapeSatPlug.h"

#include <gtest/gtest.h>

using PlugTest::cRunner;

namespace
{
    // Constant blocks go through the plug, and its output, gain reduction meter, gate counter and
    // drive are compared with values worked out from the clipper's formula. The clipper and meter
    // tests switch the low and high sections off here first, so that only the drive and the
    // clipper shape the signal. A plug becomes active with its first processed block, so the
    // smoothed drive is read after a block has run, while the drive target can be read right after
    // SetParam.
    void sectionsOff(TapeSatPlugIn& ioPlug)
    {
        ioPlug.SetParam(TapeSatPlugIn::eParam_LowStatus, 0.0f);
        ioPlug.SetParam(TapeSatPlugIn::eParam_HighStatus, 0.0f);
    }
}

TEST(TapeSatPlug, DriveAndCubicClipper)
{
    struct cCase
    {
        float drive, input, output;
    };
    // The drive gain g multiplies the input, and the clipper returns x - 0.15 * x^3 for x = g *
    // input. At full drive 0.01 becomes 1.28 and leaves as about 0.965, while 0.5 becomes 64 and
    // is held at kClipOutput with the input's sign.
    const cCase cases[] = {
        {0.0f, 0.5f, 0.25f - 0.15f * 0.25f * 0.25f * 0.25f},  // gain 0.5
        {0.0f, -1.0f, -(0.5f - 0.15f * 0.125f)},
        {1.0f, 0.01f, 1.28f - 0.15f * 1.28f * 1.28f * 1.28f},  // gain 128
        {1.0f, 0.5f, TapeSatPlugIn::kClipOutput},
        {1.0f, -0.5f, -TapeSatPlugIn::kClipOutput},
    };
    for (const cCase& c : cases)
    {
        TapeSatPlugIn plug;
        sectionsOff(plug);
        plug.SetParam(TapeSatPlugIn::eParam_Drive, c.drive);
        cRunner run(plug);
        run.callConstant(c.input, c.input);
        EXPECT_FLOAT_EQ(plug.getDrive(), c.drive == 0.0f ? 0.5f : 128.0f);
        EXPECT_NEAR(run.fLeft[40], c.output, 1e-6f) << c.drive << " " << c.input;
        EXPECT_NEAR(run.fRight[40], c.output, 1e-6f);
    }
}

TEST(TapeSatPlug, MeterDropsAtOnceAndRecoversSlowly)
{
    TapeSatPlugIn plug;
    sectionsOff(plug);
    cRunner run(plug);
    run.callConstant(0.1f, 0.1f);
    // The meter is the clipper's output over its input, after the drive, in dB: 0.1 becomes 0.05,
    // which reads about -0.003 dB. The 1e-4 on both sides keeps the ratio defined for silence,
    // where it gives 0 dB.
    EXPECT_NEAR(plug.GetFeedback(0), 20.0f * std::log10((0.05f - 0.15f * 0.05f * 0.05f * 0.05f + 1e-4f) / (0.05f + 1e-4f)),
                1e-3f);
    run.callConstant(4.0f, 4.0f);  // 2 after the drive: clipped
    const float clipped = plug.GetFeedback(0);
    EXPECT_NEAR(clipped, 20.0f * std::log10((TapeSatPlugIn::kClipOutput + 1e-4f) / (2.0f + 1e-4f)), 1e-3f);
    run.callConstant(0.1f, 0.1f);
    // Both readings are negative, so smaller means more reduction. If the clipped block read -6
    // dB, the next one would have to lie between -6 and -5.4.
    EXPECT_LT(plug.GetFeedback(0), 0.9f * clipped) << "the recovery is slow";
    EXPECT_GT(plug.GetFeedback(0), clipped);
}

TEST(TapeSatPlug, SilenceAndTheGate)
{
    TapeSatPlugIn plug;
    cRunner run(plug);
    run.callConstant(0.3f, -0.3f);
    // A block flagged silent is not processed.
    EXPECT_TRUE(run.callSilent());
    // Unflagged quiet input keeps being processed until 11025 quiet samples have passed.
    int calls = 0;
    bool exact = false;
    // The loop ends when a whole block is exactly zero on both sides. The limit of 1000 batches
    // keeps a gate that never closes from hanging the test.
    while (!exact && calls < 1000)
    {
        run.callConstant(0.0f, 0.0f);
        ++calls;
        exact = std::all_of(run.fLeft.begin(), run.fLeft.end(), [](float v) { return v == 0.0f; }) &&
                std::all_of(run.fRight.begin(), run.fRight.end(), [](float v) { return v == 0.0f; });
    }
    EXPECT_TRUE(plug.IsGateClosed());
    // 11025 frames are 172.3 batches, so the gate can show as closed after 173 batches at the
    // earliest; the upper limit below allows 236.
    EXPECT_GE(calls * 64, 11025);
    EXPECT_LE(calls * 64, 11025 + 2 * 64 + 4000);
    EXPECT_FALSE(run.fSilent) << "processed blocks clear the flag";
    // Signal opens it again at once.
    run.callConstant(0.3f, 0.3f);
    // The very first sample has to pass, so opening the gate may not cost a block.
    EXPECT_NE(run.fLeft[0], 0.0f);
    // Signal puts the counter back to its full 11025, and the quiet stretch has to start over.
    EXPECT_EQ(plug.getGateCounter(), 11025);
}

TEST(TapeSatPlug, RatesOutsideTheRangeCountAs44100)
{
    // The rates on either side of the range fall back to 44100; 48000 shows that a rate within it
    // is kept.
    for (const float rate : {8000.0f, 384000.0f, 48000.0f})
    {
        TapeSatPlugIn plug;
        plug.Prepare(rate, 64, true);
        EXPECT_FLOAT_EQ(plug.getSamplePeriod(), 1.0f / (rate == 48000.0f ? 48000.0f : 44100.0f)) << rate;
    }
}

TEST(TapeSatPlug, IndicesNamesAndActivation)
{
    TapeSatPlugIn plug;
    EXPECT_EQ(plug.GetParamIndex("G.R."), 8);
    EXPECT_EQ(plug.GetParamIndex("LowWarmth"), 3);
    // Names are case-sensitive: the parameter is called "Drive".
    EXPECT_EQ(plug.GetParamIndex("drive"), -1);
    plug.SetParam(TapeSatPlugIn::eParam_Drive, 0.5f);
    const float target = plug.getDriveTarget();
    // Drive grows by ratio, not by equal steps: 0.5 * 256^drive gives 0.5, 8 and 128 for 0, 0.5
    // and 1.
    EXPECT_FLOAT_EQ(target, 8.0f);
    plug.SetParam(8, 1.0f);
    plug.SetParam(9, 1.0f);
    plug.SetParam(TapeSatPlugIn::eParam_Drive, 7.0f);  // clamped to 1
    EXPECT_FLOAT_EQ(plug.getDriveTarget(), 128.0f);

    // Bypass deactivates; the next block activates again and the smoothed drive starts on target.
    cRunner run(plug);
    EXPECT_FALSE(plug.isActive());
    run.callConstant(0.001f, 0.001f);
    EXPECT_TRUE(plug.isActive());
    // The first block starts on the target instead of gliding up from an old value; only a change
    // while active, as below, is smoothed.
    EXPECT_FLOAT_EQ(plug.getDrive(), 128.0f);
    plug.SetParam(TapeSatPlugIn::eParam_Drive, 0.0f);
    run.callConstant(0.001f, 0.001f);
    EXPECT_LT(plug.getDrive(), 128.0f) << "the drive glides";
    EXPECT_GT(plug.getDrive(), 0.5f);
    run.callConstant(0.001f, 0.001f, true);
    EXPECT_FALSE(plug.isActive());
    // Bypass also resets the meter, so no old reduction stays on display.
    EXPECT_FLOAT_EQ(plug.GetFeedback(0), 0.0f);

    // The shared curve table: row 0 is the identity in units of 1/64, row 15 bends by 0.5946.
    EXPECT_FLOAT_EQ(TapeSatPlugIn::curveRow(0)[128], 2.0f);
    // Entry 256 stands for 256 / 64 = 4, and 4^0.5946 is about 2.28.
    EXPECT_NEAR(TapeSatPlugIn::curveRow(15)[256], std::pow(4.0f, 0.5946f), 1e-5f);
}
