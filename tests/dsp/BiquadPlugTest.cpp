// The biquad plug: lengths of its glide and crossfade, neutral bypass, bypass tails and silence.

#include "platform/audio/plugs/BiQuadPlug.h"
#include "platform/common/NumericUtils.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace
{
    // Tests drive the plug through this fixture in 64-frame stereo calls and look at what it does
    // to the buffers and its filter state. Parameters and Prepare are set on fPlug directly, after
    // which each call() renders one block. Filter state, glide position and crossfade position
    // carry over from call to call, so the number of calls made so far is part of every
    // expectation.
    struct cPlugRun
    {
        cAEBiQuadPlug fPlug;
        std::vector<float> fLeft = std::vector<float>(64);
        std::vector<float> fRight = std::vector<float>(64);
        // Running frame count, which keeps the tone's phase continuous across calls so that no
        // block edge adds a click to the filter state.
        int fFrame = 0;
        cDenormalGuard fGuard;

        explicit cPlugRun(int iType) : fPlug(iType) {}

        // A 1 kHz tone on both channels; true when the plug left both buffers as they came.
        bool call(bool iBypass = false)
        {
            // The buffers are refilled here on each call, so output of an earlier call never feeds
            // the next one.
            for (int i = 0; i < 64; ++i)
                fLeft[i] = fRight[i] = 0.5f * std::sin(2.0f * 3.14159265f * 1000.0f * (fFrame + i) / 44100.0f);
            fFrame += 64;
            // One copy serves both channels, as they hold the same tone. The comparison below is
            // exact, so even a tiny change of one sample counts as processed.
            const std::vector<float> dry = fLeft;
            bool silent = false;
            fPlug.Process(64, iBypass, &silent, fLeft.data(), fRight.data());
            return fLeft == dry && fRight == dry;
        }
        // The larger of the two channels' |y1| + |y2|: the plug's measure of a decayed state.
        float ringing() const
        {
            return std::max(std::fabs(fPlug.getState(0).fY1) + std::fabs(fPlug.getState(0).fY2),
                            std::fabs(fPlug.getState(1).fY1) + std::fabs(fPlug.getState(1).fY2));
        }
        // Sums all four values as magnitudes, so opposite signs cannot cancel and zero means that
        // both channels are fully cleared.
        float stateSum() const
        {
            return std::fabs(fPlug.getState(0).fY1) + std::fabs(fPlug.getState(0).fY2) +
                   std::fabs(fPlug.getState(1).fY1) + std::fabs(fPlug.getState(1).fY2);
        }
    };
}

TEST(BiquadPlug, CrossfadeAndGlideLengths)
{
    struct cCase
    {
        float rate;
        int crossfade, glideBase;
    };
    // The crossfades equal 10 ms rounded down to a multiple of 64 frames: 441 becomes 384, 480
    // becomes 448 and 960 stays. The glide base is 75 ms cut to whole frames, so 3307.5 becomes
    // 3307.
    for (const cCase c : {cCase{44100.0f, 384, 3307}, cCase{48000.0f, 448, 3600}, cCase{96000.0f, 960, 7200}})
    {
        cAEBiQuadPlug plug(cAEBiQuadPlug::eType_LowPass);
        plug.Prepare(c.rate, 64, true);
        EXPECT_EQ(plug.getCrossfadeLength(), c.crossfade) << c.rate;
        EXPECT_EQ(plug.getGlideBase(), c.glideBase) << c.rate;
    }
    cAEBiQuadPlug plug(cAEBiQuadPlug::eType_LowPass);
    plug.Prepare(44100.0f, 64, true);
    EXPECT_EQ(plug.getGlideRemaining(), 0) << "the first update after Prepare jumps";
    plug.SetParam(0, 30000.0f);  // above 0.49 of the rate
    // The glide length scales with twice the normalised frequency. 30000 / 44100 is held at 0.49,
    // which gives 0.98 and about 3295 frames.
    EXPECT_EQ(plug.getGlideRemaining(), static_cast<int>(std::pow(0.98f, 0.1771f) * 3307));
    plug.SetParam(0, 441.0f);
    const int lowGlide = plug.getGlideRemaining();
    // 441 / 44100 is 0.01, doubled to 0.02, and the power is close to one half: about 1654 frames.
    // The new length replaces what was left of the previous glide instead of adding to it.
    EXPECT_EQ(lowGlide, static_cast<int>(std::pow(0.02f, 0.1771f) * 3307));
    EXPECT_LT(lowGlide, 3307);
}

TEST(BiquadPlug, GlideMovesCoefficientsOneStepPerCall)
{
    cPlugRun run(cAEBiQuadPlug::eType_LowPass);
    // Set before Prepare, so 1000 Hz is the settled starting point and only the later change to
    // 5000 Hz glides.
    run.fPlug.SetParam(0, 1000.0f);
    run.fPlug.Prepare(44100.0f, 64, true);
    const cAEBiQuadPlug::cCoefficients start = run.fPlug.getCurrent();
    run.fPlug.SetParam(0, 5000.0f);
    const cAEBiQuadPlug::cCoefficients target = run.fPlug.getTarget();
    const int length = run.fPlug.getGlideRemaining();
    run.call();
    // A call advances the glide by its whole block, along a straight line from start to target.
    // With a length of about 2542 frames, the first call covers 64 / 2542, or some 2.5 percent.
    const float t = 64.0f / static_cast<float>(length);
    EXPECT_NEAR(run.fPlug.getCurrent().fB0, start.fB0 + (target.fB0 - start.fB0) * t, 1e-6);
    EXPECT_NEAR(run.fPlug.getCurrent().fA1, start.fA1 + (target.fA1 - start.fA1) * t, 1e-6);
    // The added call covers the remainder of the division, so the glide has ended whatever the
    // length.
    for (int i = 0; i < length / 64 + 1; ++i)
        run.call();
    EXPECT_EQ(run.fPlug.getGlideRemaining(), 0);
    // Exact equality: the glide has to land on the target itself, without leftover rounding from
    // the steps.
    EXPECT_EQ(run.fPlug.getCurrent().fB0, target.fB0);
}

TEST(BiquadPlug, NeutralSettingFadesOutAndBackIn)
{
    cPlugRun run(cAEBiQuadPlug::eType_Peak);
    run.fPlug.SetParam(0, 1000.0f);
    run.fPlug.SetParam(2, 6.0f);
    run.fPlug.Prepare(44100.0f, 64, true);
    EXPECT_FALSE(run.call());
    run.fPlug.SetParam(2, 0.0f);
    // The 384-frame crossfade takes six calls of 64. The flag is read before each call, so it must
    // still be set ahead of the last one.
    for (int i = 0; i < 6; ++i)
    {
        EXPECT_TRUE(run.fPlug.isCrossfading()) << i;
        EXPECT_FALSE(run.call()) << i;
    }
    EXPECT_TRUE(run.fPlug.isNeutralBypassed());
    // The state is cleared once the fade-out ends, so a later fade-in starts without an old tail.
    EXPECT_EQ(run.stateSum(), 0.0f);
    for (int i = 0; i < 4; ++i)
        EXPECT_TRUE(run.call()) << "out of the signal";

    // Leaving neutral takes effect in SetParam itself, before any audio is processed, and starts a
    // fade of the same six calls.
    run.fPlug.SetParam(2, 6.0f);
    EXPECT_FALSE(run.fPlug.isNeutralBypassed());
    EXPECT_TRUE(run.fPlug.isCrossfading());
    for (int i = 0; i < 6; ++i)
        run.call();
    EXPECT_FALSE(run.fPlug.isCrossfading());
    EXPECT_FALSE(run.call());
}

TEST(BiquadPlug, NeutralFromTheStart)
{
    // No parameter is set, so the peak type's defaults are already neutral. Prepare then enters
    // the bypass directly, with no fade.
    cPlugRun peak(cAEBiQuadPlug::eType_Peak);
    peak.fPlug.Prepare(44100.0f, 64, true);
    EXPECT_TRUE(peak.fPlug.isNeutralBypassed());
    EXPECT_FALSE(peak.fPlug.isCrossfading());
    EXPECT_TRUE(peak.call());

    struct cCase
    {
        int type;
        float frequency, q;
        bool neutral;
    };
    // Both frequency and Q decide. A 5 Hz high-pass is neutral at Q 0.707 but not at 1.0, and a
    // low-pass is neutral at 40000 Hz but not at 20000 Hz. A band-pass at 5 Hz never counts, since
    // it removes most of the signal.
    const cCase cases[] = {
        {cAEBiQuadPlug::eType_HighPass, 5.0f, 0.707f, true},  {cAEBiQuadPlug::eType_HighPass, 5.0f, 1.0f, false},
        {cAEBiQuadPlug::eType_LowPass, 40000.0f, 0.71f, true}, {cAEBiQuadPlug::eType_LowPass, 20000.0f, 0.707f, false},
        {cAEBiQuadPlug::eType_Notch, 38000.0f, 0.7f, true},    {cAEBiQuadPlug::eType_BandPass, 5.0f, 0.707f, false},
    };
    for (const cCase& c : cases)
    {
        cAEBiQuadPlug plug(c.type);
        plug.SetParam(0, c.frequency);
        plug.SetParam(1, c.q);
        plug.Prepare(44100.0f, 64, true);
        EXPECT_EQ(plug.isNeutralBypassed(), c.neutral) << c.type << " at " << c.frequency << " q " << c.q;
    }
}

TEST(BiquadPlug, BypassKeepsBuffersWhileTheTailDecays)
{
    cPlugRun run(cAEBiQuadPlug::eType_BandPass);
    run.fPlug.SetParam(0, 1000.0f);
    // A high Q at the tone's own frequency builds up a long ring, which the loop below needs.
    run.fPlug.SetParam(1, 20.0f);
    run.fPlug.Prepare(44100.0f, 64, true);
    for (int i = 0; i < 20; ++i)
        run.call();
    // Without a real tail the loop would end at once and prove nothing, so the test stops here.
    ASSERT_GT(run.stateSum(), 0.001f);
    int calls = 0;
    // The state is measured before each call, so every pass starts with an audible tail. The count
    // only keeps a tail that never decays from hanging the test.
    while (run.ringing() > 0.00001f && calls < 10000)
    {
        std::fill(run.fLeft.begin(), run.fLeft.end(), 0.3f);
        std::fill(run.fRight.begin(), run.fRight.end(), 0.3f);
        // Set to true each time, so a false afterwards can only have been written by Process.
        bool silent = true;
        run.fPlug.Process(64, true, &silent, run.fLeft.data(), run.fRight.data());
        ASSERT_EQ(run.fLeft[17], 0.3f);
        ASSERT_EQ(run.fRight[63], 0.3f);
        EXPECT_FALSE(silent) << "a ringing tail is not silence";
        ++calls;
    }
    EXPECT_GT(calls, 1);
    EXPECT_LT(calls, 10000);
    // With the state below the threshold the flag stays true, although the buffers still hold 0.3:
    // under bypass it follows the caller's flag and the tail, not the samples.
    bool silent = true;
    run.fPlug.Process(64, true, &silent, run.fLeft.data(), run.fRight.data());
    EXPECT_TRUE(silent);
}

TEST(BiquadPlug, SilentInputWithSettledStateReturnsAtOnce)
{
    cPlugRun run(cAEBiQuadPlug::eType_LowPass);
    run.fPlug.SetParam(0, 2000.0f);
    // The last argument selects mono here, where the other tests pass true. Both channel pointers
    // can then name the same buffer.
    run.fPlug.Prepare(44100.0f, 64, false);
    std::vector<float> zeros(64, 0.0f);
    bool silent = true;
    run.fPlug.Process(64, false, &silent, zeros.data(), zeros.data());
    EXPECT_TRUE(silent);

    // A sounding mono call leaves a tail that a silent call still renders.
    std::vector<float> tone(64, 0.5f);
    silent = false;
    run.fPlug.Process(64, false, &silent, tone.data(), tone.data());
    std::vector<float> tail(64, 0.0f);
    silent = true;
    run.fPlug.Process(64, false, &silent, tail.data(), tail.data());
    EXPECT_FALSE(silent);
    // The input is all zeros, so a first sample other than zero can only come from the state left
    // by the tone.
    EXPECT_NE(tail[0], 0.0f);
    EXPECT_EQ(run.fPlug.getState(1).fY1, 0.0f) << "mono uses the left state only";
}
