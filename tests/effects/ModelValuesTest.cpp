// Every Model value that a block turns into a count, an index or a length, given values a script
// may write (not numbers, infinities, huge and negative ones): the blocks keep rendering finite
// audio and stay within their storage.

#include "EffectTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using EffectTest::cEffectRig;

TEST(EffectModelValues, CountsAndIndicesSurviveOddValues)
{
    const float inf = std::numeric_limits<float>::infinity();
    const float oddValues[] = {std::nanf(""), inf, -inf, 3e38f, -3e38f, 1e9f, -1.0f};
    const struct
    {
        const char* type;
        const char* param;
    } cases[] = {
        {"cChorus", "Voices"},       {"cPhaser", "Stages"},      {"cPhaser", "ModShape"},
        {"cPhaser", "ModShapeInvert"}, {"cReso12", "Transpose"}, {"cDelay", "Time"},
        {"cTransientShaperFX", "Nat_Latency"}, {"cFlutter", "StereoPhase"}, {"cResoX", "StereoDetune"},
        {"cTremolo", "Shape"},       {"cSmoothDelay", "StereoMode"}, {"cSmoothDelay", "Time"},
        {"cEnvelopeTrig", "1_AmpEnvTimeSync"}, {"cBitColor", "BitDepth"}, {"cWobbler", "Rate"},
        {"cSampleDegrader", "LfoShape"}, {"cSampleDegrader", "BitDepth"}, {"cSampleDegrader", "SampleRate"},
    };
    for (const auto& c : cases)
        for (const float value : oddValues)
        {
            SCOPED_TRACE(std::string(c.type) + "." + c.param + " = " + std::to_string(value));
            cEffectRig rig(c.type);
            ASSERT_TRUE(rig.fBlock);
            rig.set("Enable", 1.0f);
            rig.set("HiddenEnable", 1.0f);
            rig.fSource->fGenerator = EffectTest::sine(220.0f);
            rig.prepare();
            rig.render(3);
            rig.set(c.param, value);
            rig.render(6);
            for (int ch = 0; ch < 2; ++ch)
                for (size_t n = 3 * 64; n < rig.out(ch).size(); ++n)
                    ASSERT_TRUE(std::isfinite(rig.out(ch)[n])) << n;
        }
}

TEST(EffectModelValues, EveryBlockIsMadeByTheFactoryAndRendersSilenceToSilence)
{
    // The simple reverb is left out: it turns silence into unit-gain batches for its tail, always.
    const char* types[] = {"cGain",     "cDelay",       "cChorus",  "cFlutter",      "cPhaser",     "cTransientShaper",
                           "cTransientShaperFX", "cReso12", "cReso1", "cResoX",  "cBitColor",   "cClickFix",
                           "cEnvelopeTrig", "cLimiter", "cStereoWidth", "cSmoothDelay", "cTremolo", "cWobbler",
                           "cSimpleComp", "cSampleDegrader"};
    for (const char* type : types)
    {
        SCOPED_TRACE(type);
        cEffectRig rig(type);
        ASSERT_TRUE(rig.fBlock);
        rig.set("Enable", 1.0f);
        rig.set("HiddenEnable", 1.0f);
        rig.fSource->fGenerator = EffectTest::noise();
        rig.fSource->fSilentFrom = 64 * 20;
        rig.prepare();
        rig.render(20);
        // Decay tails of the resonators run for seconds; a short one keeps the test quick.
        rig.set("Decay", 0.2f);
        EXPECT_NE(rig.renderUntilSilent(20000), -1);
    }
}
