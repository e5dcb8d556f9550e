// The host-synced phase, the multi-segment envelope and the parameter ramp.

#include "platform/audio/dsp/ModulationHelpers.h"
#include "platform/common/NumericUtils.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace
{
    // A Model store holding the three host values the phase looks up by name. fModel must stay the
    // first member: initialisers run in declaration order, and declare() uses the store while the
    // ids are being set.
    struct cHostModel
    {
        Model::tStore fModel = Model::makeStore(100);
        int fTempo = declare("HostTempo", 120.0f);
        int fBeat = declare("HostPositionBeat", 0.0f);
        int fFrac = declare("HostPositionFrac", 0.0f);

        int declare(const char* iName, float iValue)
        {
            const int id = fModel->declare(iName, Model::kKindFloat);
            fModel->setFloat(id, iValue);
            return id;
        }
    };
}

TEST(ModulationHelpers, HostPhaseRunsOnAndResyncsOnlyOnLargeJumps)
{
    cHostModel host;
    cHostSyncedPhase phase(host.fModel);
    EXPECT_EQ(phase.advance(64), 0.0);
    // The phase is counted in bars: 120 quarter notes a minute are two a second, which is half a
    // bar of four.
    EXPECT_NEAR(phase.fPhase, 64.0 / 44100.0 * 0.5, 1e-12);
    const double before = phase.fPhase;
    EXPECT_EQ(phase.advance(64), before);  // the phase before the move

    struct cCase
    {
        double running;
        double expected;
    };
    // Beat 4 + 0.5 is 1.125 bars.
    for (const cCase c : {cCase{1.11, 1.11}, cCase{1.09, 1.125}, cCase{1.2, 1.125}})
    {
        // A fresh object for each case has not seen a host position yet, so the same beat counts
        // as new every time.
        cHostSyncedPhase p(host.fModel);
        host.fModel->setFloat(host.fBeat, 4.0f);
        host.fModel->setFloat(host.fFrac, 0.5f);
        p.fPhase = c.running;
        // Advancing by 0 samples shows the resync alone. 1.11 is 0.015 bars from 1.125 and is left
        // to run on, while 1.09 and 1.2 are 0.035 and 0.075 away and snap to the host.
        EXPECT_DOUBLE_EQ(p.advance(0), c.expected) << c.running;
        // An unchanged host position does not pull the phase again.
        p.fPhase = c.running - 0.5;
        EXPECT_DOUBLE_EQ(p.advance(0), c.running - 0.5);
    }
}

TEST(ModulationHelpers, HostPhaseWithoutEngineValues)
{
    Model::tStore empty = Model::makeStore(10);
    cHostSyncedPhase phase(empty);
    EXPECT_EQ(phase.fTempoId, -1);
    // The store has no tempo to find, so the id stays -1 and the phase runs at 120. One second at
    // 48 kHz is then half a bar.
    phase.fSampleTime = 1.0 / 48000.0;
    phase.advance(48000);
    EXPECT_NEAR(phase.fPhase, 0.5, 1e-12);  // 120 quarter notes a minute: half a bar a second
}

namespace
{
    // An envelope together with its point tables and its last outputs. The three tables must have
    // equal length, because step() passes raw pointers and takes the point count from levels.
    // Copying the struct copies the whole running state, which the batched comparison relies on.
    struct cEnvelopeRun
    {
        std::vector<float> levels, rates, shapes;
        int loopStart = 0, loopEnd = 0;
        float scale = 1.0f;
        cMultiSegmentEnvelope env;
        float level = 0, phase = 0;
        int segment = 0;

        // Puts the envelope at the beginning of the first point. The tables have to be filled
        // first, since levels[0] becomes both the start level and the output.
        void start(bool iLoop)
        {
            env.fPhase = 0;
            env.fSegment = 0;
            env.fStartLevel = env.fOutput = levels[0];
            env.fCurve = 1;
            env.fLoop = iLoop;
        }
        void step(int iCalls = 1)
        {
            for (int i = 0; i < iCalls; ++i)
                env.advance(static_cast<int>(levels.size()), loopStart, loopEnd, scale, levels.data(), rates.data(),
                            shapes.data(), level, phase, segment);
        }
    };
}

TEST(ModulationHelpers, EnvelopeStraightSegmentAndEnd)
{
    cDenormalGuard guard;
    cEnvelopeRun run;
    run.levels = {0.0f, 1.0f};
    run.rates = {0.01f, 0.0f};
    run.shapes = {0.5f, 0.5f};
    run.start(false);
    run.step(50);
    EXPECT_NEAR(run.env.fPhase, 0.5f, 1e-4);
    EXPECT_NEAR(run.level, 0.5f, 1e-4);
    // 101 calls in all, one more than 1 / 0.01, so rounding in the summed phase cannot leave the
    // envelope just short of the next point.
    run.step(51);
    // Point 1 is the last one: the envelope rests there with its level and a phase of 0.
    EXPECT_EQ(run.segment, 1);
    EXPECT_EQ(run.level, 1.0f);
    EXPECT_EQ(run.phase, 0.0f);

    run.env.fSegment = -1;  // stopped: the output holds
    run.env.fOutput = 0.25f;
    run.step();
    EXPECT_EQ(run.level, 0.25f);
    EXPECT_EQ(run.segment, -1);
}

TEST(ModulationHelpers, EnvelopeStepLimitCurvesAndLoopHold)
{
    cDenormalGuard guard;
    // Rate 100 moves at most 16 segments in one call.
    cEnvelopeRun fast;
    fast.levels.assign(8, 0.0f);
    fast.levels[7] = 1.0f;
    fast.rates.assign(8, 100.0f);
    fast.shapes.assign(8, 0.5f);
    fast.start(false);
    // One call crosses seven segments to the last of the eight points and stops there, although
    // the rate would carry it much further.
    fast.step();
    EXPECT_EQ(fast.segment, 7);
    EXPECT_EQ(fast.level, 1.0f);

    // A bent segment still runs from its start level to the next, monotonically.
    for (const float shape : {0.2f, 0.8f, 0.0f, 1.0f})
    {
        cEnvelopeRun bent;
        bent.levels = {0.0f, 1.0f, 1.0f};
        bent.rates = {0.05f, 0.0f, 0.0f};
        bent.shapes = {shape, 0.5f, 0.5f};
        bent.start(false);
        float last = 0.0f;
        // 19 steps of 0.05 stay inside the first segment, and the two after the loop take it past
        // the end. Point 1 has rate 0, so the envelope does not move on from there.
        for (int i = 0; i < 19; ++i)
        {
            bent.step();
            ASSERT_TRUE(std::isfinite(bent.level)) << shape;
            EXPECT_GE(bent.level, last - 1e-6f) << shape;
            last = bent.level;
        }
        bent.step(2);
        EXPECT_EQ(bent.segment, 1) << shape;
        EXPECT_NEAR(bent.level, 1.0f, 1e-3) << shape;
    }

    // Loop start = loop end holds that point's level.
    cEnvelopeRun hold;
    hold.levels = {0.0f, 0.6f, 0.1f, 0.0f};
    hold.rates = {0.25f, 0.25f, 0.25f, 0.0f};
    hold.shapes = {0.5f, 0.5f, 0.5f, 0.5f};
    hold.loopStart = hold.loopEnd = 1;
    hold.start(true);
    // At 0.25 a call, point 1 is reached after about 4 calls and the last point would follow about
    // 8 later, so 40 calls show that the loop holds although point 1 has a rate of its own.
    hold.step(40);
    EXPECT_EQ(hold.segment, 1);
    EXPECT_FLOAT_EQ(hold.level, 0.6f);
}

// Steps taken together give the same bits as one advance each, through curved and straight
// segments, loops, the end and a stopped envelope, on random points.
TEST(ModulationHelpers, EnvelopeStepsEqualOneAdvanceEach)
{
    cDenormalGuard guard;
    uint32_t seed = 5;
    // A fixed seed makes every run use the same points. The top 24 bits fit a float exactly, so
    // the result lies in [0, 1) and never rounds up to 1.
    auto next = [&seed]() {
        seed = seed * 1664525u + 1013904223u;
        return float(seed >> 8) / float(1u << 24);
    };
    for (int trial = 0; trial < 40; ++trial)
    {
        cEnvelopeRun single, batched;
        const int points = 2 + trial % 7;
        for (int i = 0; i < points; ++i)
        {
            single.levels.push_back(next());
            single.rates.push_back(next() * next() * 0.3f);
            // Every third shape straight, the others curved (some outside (0, 1)).
            single.shapes.push_back(i % 3 == 0 ? 0.5f : next() * 1.2f - 0.1f);
        }
        single.loopStart = trial % points;
        // The loop end is held at the last point, so the loop covers one to three points and stays
        // inside the tables.
        single.loopEnd = std::min(points - 1, single.loopStart + trial % 3);
        single.scale = trial % 5 == 0 ? 40.0f : 1.0f;  // steps up to the limit
        single.start(trial % 2 == 0);
        // Trials 10, 21 and 32 run with a stopped envelope.
        if (trial % 11 == 10)
            single.env.fSegment = -1;
        // Copied after start() and the stop, so both envelopes begin from identical state.
        batched = single;
        for (int call = 0; call < 12; ++call)
        {
            // Step counts range from 1 to 32, which is also the size of the output buffer.
            const int steps = 1 + (call * 7 + trial) % 32;
            std::vector<float> levels(32);
            batched.env.advanceSteps(steps, points, batched.loopStart, batched.loopEnd, batched.scale,
                                     batched.levels.data(), batched.rates.data(), batched.shapes.data(), levels.data());
            for (int i = 0; i < steps; ++i)
            {
                single.step();
                ASSERT_EQ(std::memcmp(&levels[size_t(i)], &single.level, sizeof(float)), 0)
                    << "trial " << trial << " call " << call << " step " << i;
            }
            // The next call continues from this state, so it is compared after every call and not
            // just at the end; advanceSteps returns levels alone, which leaves phase and segment
            // to be checked here.
            const cMultiSegmentEnvelope &a = batched.env, &b = single.env;
            // Bit for bit, so a NaN would show as a difference too.
            auto same = [](const auto& x, const auto& y) { return std::memcmp(&x, &y, sizeof(x)) == 0; };
            ASSERT_TRUE(same(a.fPhase, b.fPhase) && a.fSegment == b.fSegment && same(a.fStartLevel, b.fStartLevel) &&
                        same(a.fOutput, b.fOutput) && same(a.fShape, b.fShape) && same(a.fStep, b.fStep) &&
                        same(a.fRatio, b.fRatio) && same(a.fOffset, b.fOffset) && same(a.fCurve, b.fCurve) &&
                        a.fLoop == b.fLoop)
                << "trial " << trial << " call " << call;
        }
    }
}

TEST(ModulationHelpers, RampTable)
{
    struct cCase
    {
        int steps;
        float maxStep, threshold, target;
        std::vector<float> outputs;  // after the starting jump to 0
    };
    // fSteps = 3 spreads a change over four calls, so 0 to 4 moves by 1. A largest step of 0.5
    // stretches that to eight calls in either direction. A threshold of 2 makes the change of 4
    // jump at once, while a threshold of 0 turns jumping off.
    const cCase cases[] = {
        {3, 100.0f, 0.0f, 4.0f, {1, 2, 3, 4, 4}},
        {3, 0.5f, 0.0f, 4.0f, {0.5f, 1, 1.5f, 2, 2.5f, 3, 3.5f, 4, 4}},
        {3, 0.5f, 0.0f, -2.0f, {-0.5f, -1, -1.5f, -2, -2}},
        {3, 100.0f, 2.0f, 4.0f, {4, 4}},
    };
    for (const cCase& c : cases)
    {
        cParamRamp ramp;
        ramp.fSteps = c.steps;
        ramp.fMaxStep = c.maxStep;
        ramp.fJumpThreshold = c.threshold;
        float value = -1.0f;
        // The first call takes the target directly, with no ramp from -1, and returns false even
        // though the value was set.
        EXPECT_FALSE(ramp.next(0.0f, value));
        EXPECT_EQ(value, 0.0f);
        for (size_t i = 0; i < c.outputs.size(); ++i)
        {
            const bool changed = ramp.next(c.target, value);
            EXPECT_FLOAT_EQ(value, c.outputs[i]) << "call " << i;
            // True for every call that moves the value, including the one that reaches the target;
            // the last listed output repeats the target and returns false.
            EXPECT_EQ(changed, i + 1 < c.outputs.size()) << "call " << i;
        }
    }
    // A new target mid-ramp starts from where the value is.
    cParamRamp ramp;
    ramp.fSteps = 1;
    float value = 0;
    ramp.next(0.0f, value);
    ramp.next(2.0f, value);
    EXPECT_FLOAT_EQ(value, 1.0f);
    // The distance is taken anew from 1 to 0 and halved, giving 0.5, rather than going on with the
    // old step or starting from the old target.
    ramp.next(0.0f, value);
    EXPECT_FLOAT_EQ(value, 0.5f);
}
