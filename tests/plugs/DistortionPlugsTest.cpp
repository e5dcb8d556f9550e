// The shaper networks and the two band distortions: names and texts, mix and band arithmetic,
// the static curves, legacy timing at 44.1 kHz and the tail after the input falls silent.

#include "PlugTestSupport.h"
#include "platform/audio/plugs/DistortionShapers.h"
#include "platform/audio/plugs/MagicDistortionPlug.h"
#include "platform/audio/plugs/SingleBandDistortionPlug.h"

#include <gtest/gtest.h>

using PlugTest::cRunner;

namespace
{
    // Spreads the generator's 0 to kTeqRandMax over -0.4 to 0.4. Each call advances the shared
    // random stream, so a run repeats only after teqSrand with the same seed and the same order of
    // draws.
    float noise()
    {
        return (static_cast<float>(teqRand()) / kTeqRandMax - 0.5f) * 0.8f;
    }
    // Left is drawn before right, two draws per frame; the frame number is ignored, so callers may
    // pass 0.
    void noiseSource(long, float* oLeft, float* oRight)
    {
        *oLeft = noise();
        *oRight = noise();
    }
    // Per-sample coefficient of a one-pole low-pass: 300 Hz gives 1 - exp(-0.0427), about 0.042.
    // The rate is fixed at 44100, so the result fits only runners at that rate, and the ratio is
    // capped just below one half.
    float onePole(float iFrequency) { return 1.0f - std::exp(-6.2831855f * std::min(iFrequency / 44100.0f, 0.49999f)); }
}

TEST(ShaperNetworks, SmoothingFilterHasUnitGainAtDc)
{
    cSmoothingFilter filter;
    // A new filter already stands at the value of a 1000 Hz cutoff at 44.1 kHz: 6.2831853 * 1000 /
    // 44100 is 0.14247586.
    EXPECT_FLOAT_EQ(filter.getE(), std::exp(-0.14247586f));
    filter.setCutoff(1000.0f, 44100.0f);
    EXPECT_NEAR(filter.getE(), std::exp(-0.14247586f), 1e-6f);
    EXPECT_FLOAT_EQ(filter.getR(), 0.12f * filter.getL());
    filter.setCutoff(50.0f, 44100.0f);
    // One second of constant input lets the 50 Hz filter settle from zero; unit gain means that it
    // ends on the input itself.
    float y = 0.0f;
    for (int i = 0; i < 44100; ++i)
        y = filter.step(0.7f, 1);
    EXPECT_NEAR(y, 0.7f, 1e-5f);
    // The cutoff is held below 0.499 of the rate.
    filter.setCutoff(40000.0f, 44100.0f);
    // 40000 / 44100 is about 0.907, so the expected value can only come from the clamp.
    EXPECT_NEAR(filter.getE(), std::exp(-0.499f * 6.2831852f), 1e-6f);
}

TEST(ShaperNetworks, NonLegacyTimingEqualsLegacyAt44100)
{
    cDifferentiatingShaper differentiating[2];
    cIntegratingShaper integrating[2];
    // Index 0 gets the rate-dependent timing, index 1 the legacy one.
    for (int legacy = 0; legacy < 2; ++legacy)
    {
        differentiating[legacy].setup(0.6f, 44100.0f, legacy == 1);
        integrating[legacy].setup(0.6f, 44100.0f, legacy == 1);
        differentiating[legacy].clear();
        integrating[legacy].clear();
    }
    // 44100 / 44100 makes the difference span one sample, which is why both timings can agree at
    // this rate.
    EXPECT_NEAR(differentiating[0].getDelay(), 1.0f, 1e-6f);
    EXPECT_EQ(differentiating[0].getLeak(), differentiating[1].getLeak());
    EXPECT_NEAR(integrating[0].getLeak(), integrating[1].getLeak(), 1e-7f);
    teqSrand(3);
    for (int i = 0; i < 4096; ++i)
    {
        // One draw feeds both timings of both shapers, so each pair sees the same history;
        // alternating the channel gives each channel every second value.
        const float x = noise();
        const int channel = i & 1;
        ASSERT_NEAR(differentiating[0].step(x, channel), differentiating[1].step(x, channel), 1e-4f) << i;
        ASSERT_NEAR(integrating[0].step(x, channel), integrating[1].step(x, channel), 1e-4f) << i;
    }

    // At 96 kHz the difference is taken over 96000/44100 samples and scaled back.
    cDifferentiatingShaper fast;
    fast.setup(0.6f, 96000.0f, false);
    // The span is about 2.177 samples and the scale about 0.459. Their product is 1, so for a
    // steady slope the scaled difference equals the change over one sample of the 96 kHz stream.
    EXPECT_NEAR(fast.getDelay(), 96000.0f / 44100.0f, 1e-5f);
    EXPECT_NEAR(fast.getScale(), 44100.0f / 96000.0f, 1e-5f);
}

TEST(ShaperNetworks, AsymmetricShaperTreatsThePolaritiesDifferently)
{
    cAsymmetricShaper shaper;
    shaper.setup(1.0f, 44100.0f);
    shaper.clear();
    // A loud 200 Hz tone: the bent half comes out smaller than the half that passes.
    float highest = 0.0f, lowest = 0.0f;
    for (int i = 0; i < 44100; ++i)
    {
        const float y = shaper.step(4.0f * std::sin(6.2831853f * 200.0f * i / 44100.0f), 0);
        // Only the second half of the second counts, about 100 periods, so the start-up does not
        // enter the peaks.
        if (i > 22050)
        {
            highest = std::max(highest, y);
            lowest = std::min(lowest, y);
        }
    }
    EXPECT_GT(highest, 0.0f);
    EXPECT_LT(lowest, 0.0f);
    // A symmetric curve would leave peaks of nearly equal size; here they must differ by over 5 %
    // of the larger one. Which polarity is bent is left open.
    EXPECT_GT(std::fabs(std::fabs(highest) - std::fabs(lowest)), 0.05f * std::max(highest, -lowest));
}

TEST(MagicDistortion, NamesRangesAndTexts)
{
    cAEMagicDistortion plug;
    // The position in this list is the parameter index; the raw 1, 3, 4 and 8 below are distDB,
    // highFreq, lowFreq and shape.
    const char* const names[] = {"amount", "distDB", "distLP", "highFreq", "lowFreq",
                                 "mix", "passDB", "refLevel", "shape", "useLegacyBehaviour"};
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(plug.GetParamIndex(names[i]), i) << names[i];
    // Names match by case, and an unknown or empty name gives -1.
    EXPECT_EQ(plug.GetParamIndex("Amount"), -1);
    EXPECT_EQ(plug.GetParamIndex("zz"), -1);
    EXPECT_EQ(plug.GetParamIndex(""), -1);
    float lo = 0.0f, hi = 1.0f;
    plug.GetParamRange(3, &lo, &hi);
    EXPECT_EQ(lo, 20.0f);
    EXPECT_EQ(hi, 20000.0f);
    lo = 0.0f, hi = 1.0f;
    // Index 10 is one past the last name; hi has to read the 1.0 it was preset to.
    plug.GetParamRange(10, &lo, &hi);
    EXPECT_EQ(hi, 1.0f);
    std::string text;
    ASSERT_TRUE(plug.GetParamText(1, -6.004f, &text));
    EXPECT_EQ(text, "-6.00");
    ASSERT_TRUE(plug.GetParamText(4, 440.4f, &text));
    EXPECT_EQ(text, "440");
    EXPECT_FALSE(plug.GetParamText(8, 1.0f, &text));
    EXPECT_EQ(plug.getShape(), 3);
    cAESingleBandDistortion single;
    EXPECT_EQ(single.GetParamIndex("useLegacyBehaviour"), 9);
    EXPECT_EQ(single.getShape(), 0);
}

TEST(MagicDistortion, MixZeroPassesTheInput)
{
    cAEMagicDistortion plug;
    plug.SetParam(cAEMagicDistortion::eParam_Mix, 0.0f);
    plug.SetParam(cAEMagicDistortion::eParam_Amount, 80.0f);
    cRunner run(plug);
    teqSrand(5);
    for (int call = 0; call < 20; ++call)
    {
        std::vector<float> left(64), right(64);
        // The source records what it feeds in. The frame number counts the whole stream, so i & 63
        // gives the place within the 64-frame batch.
        run.call([&](long i, float* l, float* r) {
            noiseSource(i, l, r);
            left[i & 63] = *l;
            right[i & 63] = *r;
        });
        ASSERT_EQ(run.fLeft, left);
        ASSERT_EQ(run.fRight, right);
    }
}

TEST(MagicDistortion, NoDriveAndNoBandIsABandReject)
{
    cAEMagicDistortion plug;
    plug.SetParam(cAEMagicDistortion::eParam_Shape, 0.0f);
    // -100 dB scales the distorted band to 1e-5 of its level, leaving in effect the input minus
    // the band.
    plug.SetParam(cAEMagicDistortion::eParam_DistDb, -100.0f);
    plug.SetParam(cAEMagicDistortion::eParam_LowFreq, 300.0f);
    plug.SetParam(cAEMagicDistortion::eParam_HighFreq, 3000.0f);
    cRunner run(plug, 44100.0f, false);
    const float kLow = onePole(300.0f), kHigh = onePole(3000.0f);
    float low = 0.0f, band = 0.0f;
    teqSrand(9);
    float worst = 0.0f;
    for (int call = 0; call < 1400; ++call)
    {
        std::vector<float> expected(64);
        run.call([&](long i, float* l, float* r) {
            const float x = noise();
            *l = *r = x;
            // The order matters: low is updated first, and band then filters x minus the new low.
            // Adding and subtracting 0.0001 rounds tiny float differences to zero, so the states
            // do not creep on in ever smaller steps; simplifying it away would change the
            // arithmetic.
            low = low + ((x - low) + 0.0001f - 0.0001f) * kLow;
            band = band + (((x - low) - band) + 0.0001f - 0.0001f) * kHigh;
            expected[i & 63] = x - band;
        });
        // The reference runs from frame 0 even while nothing is compared, since its filter
        // memories need the same history as the plug's. Calls 1001 to 1399 are measured.
        if (call > 1000)  // the 50 Hz mix smoother has settled
            for (int i = 0; i < 64; ++i)
                worst = std::max(worst, std::fabs(run.fLeft[i] - expected[i]));
    }
    EXPECT_LT(worst, 1e-3f);

    // The band's upper edge follows lowFreq when that is the higher one.
    plug.SetParam(cAEMagicDistortion::eParam_LowFreq, 5000.0f);
    run.callConstant(0.1f, 0.1f);
    // highFreq is still 3000, so the edge in use is max(3000, 5000) = 5000 Hz.
    EXPECT_FLOAT_EQ(plug.getHighCoefficient(), onePole(5000.0f));
}

TEST(MagicDistortion, LegacyShapeThreeEqualsNonLegacyAt44100)
{
    cAEMagicDistortion plugs[2];
    plugs[1].SetParam(cAEMagicDistortion::eParam_UseLegacy, 1.0f);
    cRunner runs[2] = {cRunner(plugs[0]), cRunner(plugs[1])};
    for (int p = 0; p < 2; ++p)
        plugs[p].SetParam(cAEMagicDistortion::eParam_Amount, 70.0f);
    for (int call = 0; call < 100; ++call)
    {
        std::vector<float> left(64), right(64);
        // The noise is drawn once and replayed to both plugs; drawing inside the callback would
        // give each a different signal. No seed is set, as the plugs are only compared with each
        // other.
        for (int i = 0; i < 64; ++i)
            noiseSource(0, &left[i], &right[i]);
        for (cRunner& run : runs)
            run.call([&](long i, float* l, float* r) { *l = left[i & 63], *r = right[i & 63]; });
        for (int i = 0; i < 64; ++i)
        {
            ASSERT_NEAR(runs[0].fLeft[i], runs[1].fLeft[i], 1e-4f);
            ASSERT_NEAR(runs[0].fRight[i], runs[1].fRight[i], 1e-4f);
        }
    }
}

TEST(MagicDistortion, TailRunsUntilTheBandMemoriesDecay)
{
    // The unary plus turns each lambda into a plain function pointer, giving both list entries one
    // type; without it the list's type could not be deduced.
    for (auto makePlug : {+[]() -> iAEPlug* { return new cAEMagicDistortion; },
                          +[]() -> iAEPlug* { return new cAESingleBandDistortion; }})
    {
        std::unique_ptr<iAEPlug> plug(makePlug());
        plug->SetParam(abcAEBandDistortion::eParam_Amount, 50.0f);
        cRunner run(*plug);
        run.callConstant(0.5f, -0.5f);
        int tail = 0;
        // tail counts the silent batches that are not answered with silence; the cap ends the loop
        // if the plug never gets there.
        while (!run.callSilent() && tail < 100000)
            ++tail;
        EXPECT_GT(tail, 10);
        // Staying under the cap shows that the loop ended on silence.
        EXPECT_LT(tail, 100000);
        // From then on silent batches stay silent and untouched.
        EXPECT_TRUE(run.callSilent());
        EXPECT_EQ(run.fLeft[0], 0.0f);
    }
}

TEST(SingleBandDistortion, MixZeroIsExactlyTheInput)
{
    for (int shape = 0; shape < 4; ++shape)
    {
        cAESingleBandDistortion plug;
        plug.SetParam(cAESingleBandDistortion::eParam_Shape, static_cast<float>(shape));
        plug.SetParam(cAESingleBandDistortion::eParam_Mix, 0.0f);
        plug.SetParam(cAESingleBandDistortion::eParam_Amount, 90.0f);
        cRunner run(plug);
        teqSrand(11);
        std::vector<float> left(64);
        // Only one batch runs, so mix 0 has to hold from the first frame, with no glide from
        // another mix.
        run.call([&](long i, float* l, float* r) {
            noiseSource(i, l, r);
            left[i & 63] = *l;
        });
        EXPECT_EQ(run.fLeft, left) << shape;
    }
}

TEST(SingleBandDistortion, StaticCurves)
{
    struct cCase
    {
        int shape;
        float amount, band, expected;
    };
    // Weight of one of n steps: sqrt(2 n^2 / ((2n + 1)(n + 1))) / n, which keeps the rms of the n
    // weighted levels at 1/sqrt(3). n = 64 gives about 0.01544, so the top level 64 * w64 is about
    // 0.988; n = 1 gives w1, about 0.577.
    const float w64 = std::sqrt(2.0f * 64 * 64 / (129.0f * 65.0f)) / 64.0f;
    const float w1 = std::sqrt(2.0f / 6.0f);
    // Amount 10 gives 0.5 * 50^0.1, about 0.739. The drive is then 0.81 * 0.739 + 1, about 1.599,
    // so 0.1 becomes 0.16, while 3.0 would reach 4.8 and is held at 1.
    const float c10 = 0.5f * std::pow(50.0f, 0.1f);
    const cCase cases[] = {
        {0, 10.0f, 0.1f, (0.81f * c10 + 1.0f) * 0.1f},  // c below 1: gain 1
        {0, 10.0f, 3.0f, 1.0f},                          // clamped
        {1, 50.0f, 0.0f, 0.0f},                          // the offset cancels
        {2, 0.0f, 0.0f, 0.0f},
        {2, 0.0f, 1.25f, 0.707f},  // the fold's crest
        {2, 0.0f, 3.75f, -0.707f},
        {3, 0.0f, 0.5f / 64.0f + 0.0001f, 1.0f * w64},
        {3, 0.0f, 0.99f, 64.0f * w64},
        {3, 100.0f, 0.5f, w1},
        {3, 100.0f, -0.5f, -w1},
        {3, 100.0f, 0.0005f, 0.0f},
    };
    for (const cCase& c : cases)
    {
        cAESingleBandDistortion plug;
        plug.SetParam(cAESingleBandDistortion::eParam_Shape, static_cast<float>(c.shape));
        plug.SetParam(cAESingleBandDistortion::eParam_Amount, c.amount);
        cRunner run(plug);
        run.callSilent(true);  // the set-up runs before the bypass test
        EXPECT_NEAR(plug.shapeSample(c.band), c.expected, 1e-5f) << c.shape << " " << c.amount << " " << c.band;
    }
    // Staircase with amount 0: 64 steps per unit of the band value.
    cAESingleBandDistortion plug;
    plug.SetParam(cAESingleBandDistortion::eParam_Shape, 3.0f);
    cRunner run(plug);
    run.callSilent(true);
    std::vector<float> levels;
    // About 100 inputs fall on each step. Zero is left out, and a level is stored only when it
    // differs from the one before, so the size counts the stairs.
    for (int i = 1; i < 6400; ++i)
    {
        const float y = plug.shapeSample(static_cast<float>(i) / 6400.0f);
        if (levels.empty() || y != levels.back())
            levels.push_back(y);
    }
    EXPECT_EQ(levels.size(), 64u);
}

TEST(SingleBandDistortion, ReciprocalEstimateFollowsExactDivision)
{
    // Shape 1 runs groups of four through the refined estimate; the curve with exact division
    // is the yardstick.
    cAESingleBandDistortion plug;
    plug.SetParam(cAESingleBandDistortion::eParam_Shape, 1.0f);
    plug.SetParam(cAESingleBandDistortion::eParam_Amount, 60.0f);
    plug.SetParam(cAESingleBandDistortion::eParam_DistLp, 20000.0f);
    cRunner run(plug, 44100.0f, false);
    run.callSilent(true);  // runs the set-up the reference curve needs
    // 20 and 20000 Hz are not set above, so they have to match the plug's own lowFreq and highFreq
    // defaults.
    const float kLow = onePole(20.0f), kHigh = onePole(20000.0f), kDist = onePole(20000.0f);
    float low = 0.0f, band = 0.0f, dist = 0.0f;
    teqSrand(4);
    for (int call = 0; call < 50; ++call)
    {
        std::vector<float> expected(64);
        run.call([&](long i, float* l, float* r) {
            const float x = noise();
            *l = *r = x;
            low = low + ((x - low) + 0.0001f - 0.0001f) * kLow;
            band = band + (((x - low) - band) + 0.0001f - 0.0001f) * kHigh;
            // The distorted band has its own low-pass; here the 0.0001 is added to the whole new
            // state, not to the difference as in the two lines above.
            dist = (dist + (plug.shapeSample(band) - dist) * kDist + 0.0001f) - 0.0001f;
            expected[i & 63] = (x - band) + dist;
        });
        for (int i = 0; i < 64; ++i)
            ASSERT_NEAR(run.fLeft[i], expected[i], 2e-4f) << call << " " << i;
    }
}

TEST(SingleBandDistortion, LegacySwitchIsIgnored)
{
    cAESingleBandDistortion plug;
    plug.SetParam(9, 1.0f);
    EXPECT_EQ(plug.getParam(9), 0.0f);
    // The fraction is cut off, not rounded: 2.7 selects shape 2.
    plug.SetParam(8, 2.7f);
    EXPECT_EQ(plug.getShape(), 2);
}
