// The running chain: scale mapping, enable votes, the stereo twin of a mono plug, feedbacks.

#include "PlugChainTestSupport.h"

#include "platform/audio/plugs/OnePolePlug.h"
#include "platform/common/NumericUtils.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using PlugTest::cChainContext;

// Checks what a built chain does with changing Model values and audio blocks. MapValue is called
// directly on hand-made bindings, while the other tests build chains from inline tables and drive
// them through cChainContext::set, Prepare and Process. The silent flag of Process is both input
// and output, so the tests set it anew where the input changes and read it back afterwards. Plugs
// keep state between blocks, which makes the order of the Process calls part of what is tested.
TEST(PlugChainRuntime, MapValueTable)
{
    struct cCase
    {
        int scale;
        float lo, hi, curve, plugMin, plugMax, t, expected, tolerance;
    };
    // Wide enough that the plug's range does not limit the result, leaving only the row's own
    // mapping.
    const float big = 1e9f;
    // A tolerance of 0 asks for the exact value. The curves keep the sign: sqr over -1..1 at 0.25
    // is halfway to the lower end, and -(0.5 * 0.5) = -0.25. For sym the curve is the normalized
    // value at t = 0.5, so 0.5 is a straight line: 2 + 0.3 * 4 = 3.2. logcut overshoots on purpose
    // of its formula and is not clamped to the plug's 20..20000: its ends come to about 5.6 and
    // 37760.
    const cCase cases[] = {
        {eScale_lin, 10, 0, 0, -big, big, 0, 10, 0},
        {eScale_lin, 10, 0, 0, -big, big, 1, 0, 0},
        {eScale_lin, 10, 0, 0, -big, big, 1.5f, 0, 0},      // clamped into the row's range
        {eScale_lin, 10, 0, 0, 2, 8, 0, 8, 0},               // and into the plug's
        {eScale_log, 20, 20000, 0, 20, 20000, 0.5f, 632.456f, 0.01f},
        {eScale_log, 20, 20000, 0, 20, 500, 0.5f, 500, 0},
        {eScale_plog, 1, 100, 0, 0, 1, 0, 0, 0},             // plog ignores the plug's range
        {eScale_plog, 1, 100, 0, 0, 1, 1, 100, 0.001f},
        {eScale_plog, 100, 1, 0, 0, 1, 0, 100, 0.001f},
        {eScale_plog, 100, 1, 0, 0, 1, 1, 0, 0},
        {eScale_plog, -1, -100, 0, 0, 1, 1, -100, 0.001f},
        {eScale_plog, -1, -100, 0, 0, 1, 0, 0, 0},
        {eScale_sqr, 0, 1, 0, -big, big, 0.5f, 0.25f, 1e-6f},
        {eScale_sqr, -1, 1, 0, -big, big, 0.25f, -0.25f, 1e-6f},
        {eScale_cube, 0, 8, 0, -big, big, 0.5f, 1, 1e-5f},
        {eScale_cube, -8, 8, 0, -big, big, 0.75f, 1, 1e-5f},
        {eScale_sym, 2, 6, 0.5f, -big, big, 0.3f, 3.2f, 1e-6f},
        {eScale_sym, 0, 1, 0.8f, -big, big, 0.5f, 0.8f, 1e-6f},
        {eScale_logcut, 20, 20000, 0, 20, 20000, 0, 20 * std::pow(1000.0f, -0.184f), 0.01f},
        {eScale_logcut, 20, 20000, 0, 20, 20000, 1, 20 * std::pow(1000.0f, 1.092f), 5},
        {eScale_logcut, 20, 20000, 0, 20, 20000, 0.5f, 632.456f, 0.01f},
    };
    for (const cCase& c : cases)
    {
        cParamBinding binding;
        binding.fScale = c.scale;
        binding.fMin = c.lo;
        binding.fMax = c.hi;
        binding.fCurve = c.curve;
        binding.fPlugMin = c.plugMin;
        binding.fPlugMax = c.plugMax;
        EXPECT_NEAR(scAEPlugChain::MapValue(binding, c.t), c.expected, c.tolerance)
            << "scale " << c.scale << " " << c.lo << ".." << c.hi << " at " << c.t;
    }
}

TEST(PlugChainRuntime, EnableVotes)
{
    cChainContext context;
    // The first vote has no min or max and uses the window 0.5 to 1; the second has its own, 0.5
    // to 0.9. Both rows vote on the same plug.
    const auto chain = context.make("lp12\tfreq\t1000\n-\t[enabled]\ton\n-\t[enabled]\ton2\t0.5\t0.9\n");
    // 0.7 lies inside the second window and takes that row's vote back, so one vote remains, from
    // P_on at 0.
    context.set("P_on2", 0.7f);
    struct cStep
    {
        const char* name;
        float value;
        int expectedCount;
    };
    // Starting from 0 on both: the first row votes off (0 < 0.5), the second off (0 < 0.5).
    EXPECT_EQ(chain->getDisableCount(0), 1);
    // The steps build on each other and must stay in order. The count is the number of rows voting
    // off: repeating 0.49 leaves it at 1, and P_on = 0.2 while P_on2 = 0.9 makes it 2. The upper
    // bound is excluded, so 0.9 votes off in the 0.5..0.9 row, but a bound of 1 includes 1.0.
    const cStep steps[] = {
        {"P_on", 0.5f, 0}, {"P_on", 1.0f, 0}, {"P_on", 1.01f, 1}, {"P_on", 0.49f, 1}, {"P_on", 0.49f, 1},
        {"P_on", 0.75f, 0}, {"P_on2", 0.9f, 1}, {"P_on", 0.2f, 2}, {"P_on2", 0.89f, 1}, {"P_on", 1.0f, 0},
    };
    for (const cStep& s : steps)
    {
        context.set(s.name, s.value);
        EXPECT_EQ(chain->getDisableCount(0), s.expectedCount) << s.name << " = " << s.value;
    }
    EXPECT_TRUE(scAEPlugChain::EnableVote(1.0f, 0.5f, 1.0f));
    EXPECT_FALSE(scAEPlugChain::EnableVote(0.9f, 0.5f, 0.9f));

    // A switched-off plug runs with bypass: the buffers pass untouched.
    chain->Prepare(44100.0f, 64, true);
    // P_on2 was left at 0.89, inside its window, so P_on alone now switches the plug.
    context.set("P_on", 0.0f);
    std::vector<float> left(64, 0.5f), right(64, 0.5f);
    bool silent = false;
    chain->Process(64, false, &silent, left.data(), right.data());
    EXPECT_EQ(left[20], 0.5f);
    context.set("P_on", 1.0f);
    chain->Process(64, false, &silent, left.data(), right.data());
    EXPECT_NE(left[20], 0.5f);
}

TEST(PlugChainRuntime, MonoPlugTwinInStereoChain)
{
    cDenormalGuard guard;
    cChainContext context;
    const auto chain = context.make("lp6\tfreq\tcut\t20\t20000\tlog\n");
    chain->Prepare(44100.0f, 64, true);
    // The change arrives after Prepare and has to reach both twins through the single table row.
    context.set("P_cut", 0.5f);
    auto* left = dynamic_cast<cAELHP6Plug*>(chain->getPlug(0).get());
    auto* right = dynamic_cast<cAELHP6Plug*>(chain->getRightPlug(0).get());
    ASSERT_NE(left, right);
    EXPECT_NEAR(left->getFrequency(), 632.456f, 0.01f);
    EXPECT_EQ(right->getFrequency(), left->getFrequency());

    // The left side sounds while the right side is silent.
    std::vector<float> l(64, 0.5f), r(64, 0.0f);
    bool silent = false;
    chain->Process(64, false, &silent, l.data(), r.data());
    EXPECT_FALSE(silent);
    EXPECT_GT(left->getState(), 0.0f);
    // Each twin keeps its own filter state; a shared one would carry the left signal into the
    // right channel.
    EXPECT_EQ(right->getState(), 0.0f);
    std::fill(l.begin(), l.end(), 0.0f);
    std::fill(r.begin(), r.end(), 9.0f);  // what a stale buffer might hold
    // With silent set, the buffer contents do not count as input. The 9.0 in the right buffer
    // would show up in the output if it were read.
    silent = true;
    chain->Process(64, false, &silent, l.data(), r.data());
    EXPECT_FALSE(silent) << "the left tail sounds";
    EXPECT_GT(l[0], 0.0f);
    for (float sample : r)
        ASSERT_EQ(sample, 0.0f) << "the silent right side is written as zeros";

    // Bypassing the whole chain leaves both buffers alone.
    std::fill(l.begin(), l.end(), 0.25f);
    std::fill(r.begin(), r.end(), 0.25f);
    silent = false;
    chain->Process(64, true, &silent, l.data(), r.data());
    EXPECT_EQ(l[5], 0.25f);
    EXPECT_EQ(r[5], 0.25f);
}

TEST(PlugChainRuntime, FeedbacksMappedToUnitRange)
{
    cDenormalGuard guard;
    cChainContext context;
    // The two feedback rows read the same meter of the limiter and differ only in target and
    // range.
    const auto chain = context.make("satLimit\tthreshold\t0\n-\t<0\tclip\t-60\t0\n-\t<0\tflat\t3\t3\n");
    chain->Prepare(44100.0f, 64, true);
    // Starting values that no correct answer has, so an output left unwritten is noticed.
    int id = -1;
    float value = -1.0f;
    chain->GetFeedback(0, &id, &value);
    EXPECT_EQ(id, context.id("P_clip"));
    EXPECT_EQ(value, 0.0f) << "-250 dB is below the row's range";

    std::vector<float> left(64), right(64);
    for (int round = 0; round < 4; ++round)
    {
        // Peaks of 3 lie well above the 0 dB threshold and make the limiter work, which lifts the
        // meter from its resting value.
        for (int i = 0; i < 64; ++i)
            left[i] = right[i] = (i % 2 ? 3.0f : -3.0f);
        bool silent = false;
        chain->Process(64, false, &silent, left.data(), right.data());
    }
    const float level = chain->getPlug(0)->GetFeedback(0);
    // The level must lie strictly inside -60..0, or clamping would hide a wrong mapping. A level
    // of -30 would read (-30 + 60) / 60 = 0.5.
    ASSERT_GT(level, -60.0f);
    ASSERT_LT(level, 0.0f);
    chain->GetFeedback(0, &id, &value);
    EXPECT_NEAR(value, (level + 60.0f) / 60.0f, 1e-6);
    // A row whose min equals its max reads 0 rather than dividing by zero.
    chain->GetFeedback(1, &id, &value);
    EXPECT_EQ(id, context.id("P_flat"));
    EXPECT_EQ(value, 0.0f);
}
