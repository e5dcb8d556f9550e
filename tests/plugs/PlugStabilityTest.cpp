// Every plug the factory builds: an impulse stays finite and bounded over 10 s of audio, and
// parameter changes mid-stream glide instead of stepping, where the plug smooths them.

#include "PlugTestSupport.h"
#include "platform/audio/plugs/PlugFactory.h"

#include <gtest/gtest.h>

#include <memory>

using PlugTest::cRunner;

namespace
{
    // Each test finds a plug's parameters by name, applies a list of settings through the iAEPlug
    // interface and then lets cRunner push 64-frame batches through the plug. The impulse test
    // watches peak, finiteness and what is left at the end. The glide test takes the largest
    // sample-to-sample step before a parameter change as the limit for the steps after it.
    // Settings go in before cRunner is built, because its constructor calls Prepare.
    struct cSetting
    {
        const char* fName;
        float fValue;
    };

    // ASSERT_GE returns from this helper only, not from the calling test. An unknown name
    // therefore fails the test, but the stream still runs, without that setting and those after
    // it.
    void applySettings(iAEPlug& ioPlug, const std::vector<cSetting>& iSettings)
    {
        for (const cSetting& setting : iSettings)
        {
            const int index = ioPlug.GetParamIndex(setting.fName);
            ASSERT_GE(index, 0) << setting.fName;
            ioPlug.SetParam(index, setting.fValue);
        }
    }

    // Settings that make each plug work hard: strong drive, long tails, heavy feedback.
    std::vector<cSetting> hardSettings(const std::string& iType)
    {
        if (iType == "gain")
            return {{"db", 12.0f}};
        if (iType == "qzgain")
            return {{"x", 1.0f}, {"n", 25.0f}, {"k", -24.0f}};
        if (iType == "delay")
            return {{"time", 30.0f}};
        if (iType == "panWidth")
            return {{"width", 0.5f}, {"pan", -0.3f}};
        if (iType == "distort" || iType == "magicDistort")
            return {{"amount", 100.0f}, {"distDB", 12.0f}, {"lowFreq", 100.0f}, {"highFreq", 5000.0f}};
        if (iType == "modernSoftComp")
            return {{"Threshold", -30.0f}, {"Ratio", 8.0f}, {"Make-up", 1.0f}};
        if (iType == "tapeSat")
            return {{"Drive", 1.0f}, {"HighComp", 1.0f}, {"LowWarmth", 1.0f}};
        // Matches names that end in "Verb" with something in front. The size check comes first
        // because size() - 4 would wrap for shorter names and compare would then throw.
        if (iType.size() > 4 && iType.compare(iType.size() - 4, 4, "Verb") == 0)
            return {{"Decay", 1.0f}, {"Damp", 0.0f}, {"Diffusion", 1.0f}};
        if (iType == "satLimit")
            return {{"threshold", -20.0f}};
        // A type without a branch above runs on its default settings.
        return {};
    }
}

TEST(PlugStability, ImpulseStaysFiniteAndBoundedFor10Seconds)
{
    for (const std::string& type : plugTypeNames())
    {
        for (const bool stereo : {true, false})
        {
            std::shared_ptr<iAEPlug> plug = createAEPlug(type);
            if (!plug)
                continue;
            SCOPED_TRACE(type + (stereo ? " stereo" : " mono"));
            applySettings(*plug, hardSettings(type));
            cRunner run(*plug, 44100.0f, stereo);
            float peak = 0.0f;
            bool finite = true;
            // Integer division: 441000 / 64 gives 6890 batches, which is 440960 frames.
            const int calls = 10 * 44100 / 64;
            for (int call = 0; call < calls && finite; ++call)
            {
                // The index is the stream position, so the 1.0 occurs once in the whole run. Later
                // batches are zeros without the silent flag, unlike those of callSilent.
                run.call([](long i, float* l, float* r) { *l = *r = i == 0 ? 1.0f : 0.0f; });
                for (int i = 0; i < 64; ++i)
                {
                    // Finiteness needs its own flag: a NaN loses the comparison inside std::max
                    // and would leave the peak unchanged.
                    finite = finite && std::isfinite(run.fLeft[i]) && std::isfinite(run.fRight[i]);
                    // In the mono run the plug gets only fLeft, so fRight keeps the source values
                    // and the peak is at least 1.
                    peak = std::max(peak, std::max(std::fabs(run.fLeft[i]), std::fabs(run.fRight[i])));
                }
            }
            EXPECT_TRUE(finite);
            EXPECT_LT(peak, 16.0f);
            // The last second holds no more than a faint tail.
            EXPECT_LT(std::fabs(run.fLeft[63]) + std::fabs(run.fRight[63]), 0.01f);
        }
    }
}

TEST(PlugStability, ParameterChangesMidStreamDoNotStep)
{
    struct cCase
    {
        const char* type;
        std::vector<cSetting> before, after;
    };
    // The after list must not be empty, since the trace below reads its first entry. An empty
    // before list keeps the defaults.
    const cCase cases[] = {
        {"gain", {{"gain", 1.0f}}, {{"gain", 0.1f}}},
        {"gain", {{"db", 0.0f}}, {{"db", -40.0f}}},
        {"qzgain", {{"x", 1.0f}, {"n", 25.0f}, {"k", -24.0f}}, {{"x", 0.3f}}},
        {"panWidth", {{"type", 1.0f}, {"width", 1.0f}}, {{"width", 0.0f}}},
        {"panWidth", {}, {{"phaseinv", 1.0f}}},
        {"magicDistort", {{"mix", 100.0f}, {"amount", 40.0f}}, {{"mix", 0.0f}}},
        {"modernSoftComp", {{"Output", 0.0f}}, {{"Output", -30.0f}}},
        {"tapeSat", {{"Drive", 0.125f}}, {{"Drive", 0.0f}}},
    };
    for (const cCase& c : cases)
    {
        std::shared_ptr<iAEPlug> plug = createAEPlug(c.type);
        if (!plug)
            continue;
        SCOPED_TRACE(std::string(c.type) + " " + c.after[0].fName);
        applySettings(*plug, c.before);
        cRunner run(*plug);
        // A 110 Hz tone on the left, its double on the right: the largest step from one sample to
        // the next before the change is the yardstick after it.
        const auto tone = [](long i, float* l, float* r) {
            *l = 0.5f * std::sin(6.2831853f * 110.0f * static_cast<float>(i) / 44100.0f);
            *r = 0.5f * std::sin(6.2831853f * 220.0f * static_cast<float>(i) / 44100.0f);
        };
        // The previous samples carry over from batch to batch, so a jump exactly at a batch
        // border, where the change is made, is measured too.
        float previousLeft = 0.0f, previousRight = 0.0f, stepBefore = 0.0f, stepAfter = 0.0f;
        // Batches 0 to 99 let the plug settle and are not measured, 100 to 199 give the yardstick,
        // and 200 to 399 are compared with it.
        for (int call = 0; call < 400; ++call)
        {
            if (call == 200)
                applySettings(*plug, c.after);
            run.call(tone);
            for (int i = 0; i < 64; ++i)
            {
                const float step = std::max(std::fabs(run.fLeft[i] - previousLeft), std::fabs(run.fRight[i] - previousRight));
                previousLeft = run.fLeft[i];
                previousRight = run.fRight[i];
                if (call >= 100 && call < 200)
                    stepBefore = std::max(stepBefore, step);
                else if (call >= 200)
                    stepAfter = std::max(stepAfter, step);
            }
        }
        // A mute plug would have no steps at all and make the comparison meaningless.
        EXPECT_GT(stepBefore, 0.0f);
        // If the output equals the input, the 220 Hz side steps by at most about 0.0157, which
        // allows about 0.0197. A sudden gain change from 1 to 0.1 at a crest of 0.5 would jump by
        // 0.45.
        EXPECT_LE(stepAfter, stepBefore * 1.25f + 1e-4f);
    }
}
