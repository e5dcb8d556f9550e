// The plug factory's vocabulary and the plugs built so far.

#include "platform/audio/plugs/BiQuadPlug.h"
#include "platform/audio/plugs/OnePolePlug.h"
#include "platform/audio/plugs/PlugFactory.h"
#include "platform/audio/plugs/SaturatingLimiterPlug.h"
#include "platform/common/NumericUtils.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <vector>

// Compares the factory's list of names and the plugs it creates with a fixed table, then exercises
// single plugs without a chain around them. Names go through createAEPlug, and a dynamic_cast
// shows which class came back. The last test constructs the one-pole and limiter plugs directly
// and calls Prepare before the first Process. It reuses buffers that are processed in place, so
// what one call leaves behind can be the input of the next.
TEST(PlugFactory, TwentyTwoNames)
{
    struct cEntry
    {
        const char* name;
        int biquadType;  // -1: another class
        bool stereo;
        int params;
        int feedbacks;
        bool built;
    };
    // The order matters as well as the contents, because entry i is compared with
    // plugTypeNames()[i]. A new plug name needs a row at the same position and a new count in the
    // two places that say 22.
    const cEntry table[] = {
        {"gain", -1, true, 3, 0, true},           {"qzgain", -1, true, 3, 0, true},
        {"delay", -1, true, 4, 0, true},          {"panWidth", -1, true, 5, 0, true},
        {"lp6", -1, false, 1, 0, true},           {"hp6", -1, false, 1, 0, true},
        {"lp12", 0, true, 3, 0, true},            {"bp12", 1, true, 3, 0, true},
        {"hp12", 2, true, 3, 0, true},            {"notch12", 3, true, 3, 0, true},
        {"lpShelf", 5, true, 3, 0, true},         {"hpShelf", 6, true, 3, 0, true},
        {"bpPeak", 4, true, 3, 0, true},          {"satLimit", -1, true, 2, 1, true},
        {"distort", -1, true, 10, 0, true},      {"modernSoftComp", -1, true, 10, 1, true},
        {"tapeSat", -1, true, 9, 1, true},        {"roomVerb", -1, true, 4, 0, true},
        {"hallVerb", -1, true, 4, 0, true},      {"plateVerb", -1, true, 4, 0, true},
        {"ambienceVerb", -1, true, 4, 0, true},  {"magicDistort", -1, true, 10, 0, true},
    };
    // Stops the test on a different size, since the loop below indexes both lists up to 21.
    ASSERT_EQ(plugTypeNames().size(), 22u);
    for (size_t i = 0; i < 22; ++i)
    {
        const cEntry& entry = table[i];
        SCOPED_TRACE(entry.name);
        EXPECT_EQ(plugTypeNames()[i], entry.name);
        const std::shared_ptr<iAEPlug> plug = createAEPlug(entry.name);
        // Plugs of the vocabulary that are not built into this program yet answer as unknown names do.
        ASSERT_EQ(plug != nullptr, entry.built);
        if (!plug)
            continue;
        EXPECT_EQ(plug->IsStereo(), entry.stereo);
        EXPECT_EQ(plug->GetNumParams(), entry.params);
        EXPECT_EQ(plug->GetNumFeedbacks(), entry.feedbacks);
        EXPECT_FALSE(plug->Reserved1());
        EXPECT_EQ(plug->Reserved2(), 0);
        auto* biquad = dynamic_cast<cAEBiQuadPlug*>(plug.get());
        // Works in both directions: an entry with a type must be a biquad, and an entry with -1
        // must not be one.
        EXPECT_EQ(biquad != nullptr, entry.biquadType >= 0);
        if (biquad != nullptr)
        {
            EXPECT_EQ(biquad->getType(), entry.biquadType);
        }
    }
    // lp6 and hp6 share a class and have equal counts in the table, so only the mode tells them
    // apart.
    EXPECT_EQ(dynamic_cast<cAELHP6Plug*>(createAEPlug("hp6").get())->getMode(), cAELHP6Plug::eMode_HighPass);
}

TEST(PlugFactory, ExactNamesAndNewInstances)
{
    // Names match exactly: a change of case or a trailing blank makes a different name, and the
    // answer is null, not an exception.
    for (const char* name : {"LP12", "", "lp12 ", "Lp6", "reverb"})
        EXPECT_EQ(createAEPlug(name), nullptr) << "'" << name << "'";
    const auto first = createAEPlug("lp12");
    const auto second = createAEPlug("lp12");
    ASSERT_NE(first, nullptr);
    // Each call has to give a new object, as a chain may use the same plug name twice with
    // different settings.
    EXPECT_NE(first, second);
    first->SetParam(0, 500.0f);
    std::string text;
    // The text is rounded for display: freq to whole numbers, 499.6 to "500", and q to two
    // decimals, 0.7071 to "0.71".
    EXPECT_TRUE(first->GetParamText(0, 499.6f, &text));
    EXPECT_EQ(text, "500");
    EXPECT_TRUE(first->GetParamText(1, 0.7071f, &text));
    EXPECT_EQ(text, "0.71");
    text = "kept";
    // Index 3 is one past the last of the three parameters; the call returns false and must leave
    // the caller's string alone.
    EXPECT_FALSE(first->GetParamText(3, 1.0f, &text));
    EXPECT_EQ(text, "kept");
    // "db" exists only for the gain-dependent types.
    EXPECT_EQ(first->GetParamIndex("db"), -1);
    EXPECT_EQ(createAEPlug("bpPeak")->GetParamIndex("db"), 2);
    EXPECT_EQ(createAEPlug("hpShelf")->GetParamIndex("freq"), 0);
    EXPECT_EQ(createAEPlug("hpShelf")->GetParamIndex("Freq"), -1);
}

TEST(PlugFactory, OnePoleAndLimiterPlugs)
{
    cDenormalGuard guard;
    // hp6 at 20 Hz passes the signal and goes idle; at 1000 Hz it subtracts its low-passed copy.
    cAELHP6Plug highPass(cAELHP6Plug::eMode_HighPass);
    highPass.SetParam(0, 20.0f);
    highPass.Prepare(44100.0f, 64, false);
    std::vector<float> buffer(64, 0.5f);
    bool silent = false;
    // Runs until the plug reports idle, with 400 blocks as a limit so that a plug that never
    // settles fails the check instead of hanging the test. The plug is mono, hence the same buffer
    // for both sides.
    for (int i = 0; i < 400 && !highPass.isIdle(); ++i)
        highPass.Process(64, false, &silent, buffer.data(), buffer.data());
    EXPECT_TRUE(highPass.isIdle());
    // Refilled because the earlier blocks were filtered in place. An idle plug must then return
    // exactly 0.5.
    std::fill(buffer.begin(), buffer.end(), 0.5f);
    highPass.Process(64, false, &silent, buffer.data(), buffer.data());
    EXPECT_EQ(buffer[10], 0.5f);
    highPass.SetParam(0, 1000.0f);
    // A new frequency has to end the idle state, or the plug would go on passing the signal
    // unfiltered.
    EXPECT_FALSE(highPass.isIdle());

    cAELHP6Plug lowPass(cAELHP6Plug::eMode_LowPass);
    lowPass.Prepare(44100.0f, 64, false);
    silent = false;
    // The input is what the idle high-pass left in the buffer, which charges the low-pass state.
    lowPass.Process(64, false, &silent, buffer.data(), buffer.data());
    EXPECT_GT(std::fabs(lowPass.getState()), 1e-6f);
    for (int i = 0; i < 200; ++i)
    {
        // Both are renewed for every block, because Process can clear the flag and write its
        // decaying tail into the buffer.
        silent = true;
        std::fill(buffer.begin(), buffer.end(), 0.0f);
        lowPass.Process(64, false, &silent, buffer.data(), buffer.data());
    }
    EXPECT_TRUE(silent) << "a decayed state leaves silence silent";
    // Exactly zero, not merely small: the state is cut off at the end of its decay.
    EXPECT_EQ(lowPass.getState(), 0.0f);

    // The limiter at 0 dB: 1 becomes 1.54 d - 0.54 d^3 with d = 0.72538453 and shaves nothing off.
    cAESaturatingLimiter limiter;
    limiter.SetParam(0, 0.0f);
    limiter.Prepare(44100.0f, 64, true);
    EXPECT_FLOAT_EQ(limiter.GetFeedback(0), -250.0f);
    std::vector<float> left(64, 1.0f), right(64, 1.0f);
    silent = false;
    limiter.Process(64, false, &silent, left.data(), right.data());
    const float d = 0.72538453f;
    // Comes to about 1.11709 - 0.20611 = 0.91098, so full scale is already shaped a little below
    // 1.
    EXPECT_NEAR(left[0], 1.54f * d - 0.54f * d * d * d, 1e-6);
    EXPECT_EQ(limiter.getMeter(), 0.0f);
    std::fill(left.begin(), left.end(), 4.0f);
    limiter.Process(64, false, &silent, left.data(), right.data());
    // At d = 1 the curve gives 1.54 - 0.54 = 1, the ceiling that an input of 4 is held to. Only
    // the left channel is refilled, so one loud side is enough to move the meter.
    EXPECT_FLOAT_EQ(left[0], 1.0f);
    EXPECT_GT(limiter.GetFeedback(0), -250.0f);
    EXPECT_NEAR(limiter.getBlockDecay(), std::pow(10.0, -2.4 * 128 / 22050), 1e-5);
}
