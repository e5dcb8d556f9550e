// The indexed LFO shapes and the phaser block in a rendered graph.

#include "EffectTestSupport.h"

#include "platform/audio/dsp/Lfo.h"
#include "platform/audio/effects/PhaserBlock.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>

using EffectTest::cEffectRig;

TEST(LfoShapes, IndexedShapesAtKnownPhases)
{
    // Several phases sit on a step's edge, where the later step applies: 0.5 is already -1 for the
    // square, and 0.25 is already 0.33 for the four steps. Others fall inside a step: 0.4 is in
    // the third sixth, so the six steps give 0.2.
    const float phases[] = {0.0f, 0.125f, 0.25f, 0.4f, 0.5f, 0.6f, 0.75f, 0.9f};
    const float expected[7][8] = {
        {1.0f, 0.5f, 0.0f, -0.6f, -1.0f, -0.6f, 0.0f, 0.6f},        // triangle
        {1.0f, 0.7071f, 0.0f, -0.809f, -1.0f, -0.809f, 0.0f, 0.809f},  // cosine
        {1.0f, 1.0f, 1.0f, 1.0f, -1.0f, -1.0f, -1.0f, -1.0f},         // square
        {1.0f, 0.75f, 0.5f, 0.2f, 0.0f, -0.2f, -0.5f, -0.8f},        // falling ramp
        {1.0f, 1.0f, 1.0f, 0.0f, 0.0f, 0.0f, -1.0f, -1.0f},          // three steps
        {1.0f, 1.0f, 0.33f, 0.33f, -0.33f, -0.33f, -1.0f, -1.0f},     // four steps
        {1.0f, 1.0f, 0.6f, 0.2f, -0.2f, -0.2f, -0.6f, -1.0f},        // six steps
    };
    for (uint32_t index = 0; index < 7; ++index)
        for (int i = 0; i < 8; ++i)
        {
            // The shapes take a two-value memory; a fresh one for each phase keeps the results
            // independent of the order of calls.
            float memory[2] = {-0.5f, 0.0f};
            const float value = lfoShapeByIndex(index, false)(phases[i], memory);
            EXPECT_NEAR(value, expected[index][i], 0.002f) << index << " at " << phases[i];
            const float inverted = lfoShapeByIndex(index, true)(phases[i], memory);
            // The inverted ramp rises from -1: the negation, like the others.
            EXPECT_NEAR(inverted, -expected[index][i], 0.002f) << index << " inverted at " << phases[i];
        }
    // The table has the indices 0 to 7. Beyond it the lookup returns null, also for the largest
    // unsigned value, so a caller has to check before calling the shape.
    EXPECT_EQ(lfoShapeByIndex(8, false), nullptr);
    EXPECT_EQ(lfoShapeByIndex(0xFFFFFFFFu, true), nullptr);
}

TEST(LfoShapes, IndexedSampleAndHoldStepsOncePerCycle)
{
    const tLfoShape shape = lfoShapeByIndex(7, false);
    // Inversion makes no difference to this shape: both lookups return the same function.
    EXPECT_EQ(shape, lfoShapeByIndex(7, true));
    float memory[2] = {-0.5f, 0.0f};
    std::set<float> levels;
    for (int cycle = 0; cycle < 20; ++cycle)
    {
        const float held = shape(0.0f, memory);
        // The held level lives in memory, which has to be the same across calls. Phase 0 begins
        // the next cycle and may change it; the later phases have to return it as it is.
        for (float x = 0.05f; x < 1.0f; x += 0.05f)
            ASSERT_EQ(shape(x, memory), held);
        EXPECT_GE(held, -1.0f);
        EXPECT_LE(held, 1.0f);
        levels.insert(held);
    }
    // More than 15 different levels in 20 cycles allows for a few chance repeats but not for a
    // stuck generator.
    EXPECT_GT(levels.size(), 15u);
}

namespace
{
    // Turns the block on, feeds it noise and prepares the graph last, so values set before the
    // call are in place when prepare() runs.
    void enable(cEffectRig& ioRig, float iRate = 44100.0f)
    {
        ioRig.set("Enable", 1.0f);
        ioRig.fSource->fGenerator = EffectTest::noise();
        ioRig.prepare(iRate);
    }
}

TEST(PhaserBlock, DefaultsAt44100)
{
    cEffectRig rig("cPhaser");
    enable(rig);
    rig.render(200);
    auto& phaser = rig.block<Block::cPhaserBlock>();
    EXPECT_EQ(phaser.getStageCount(), 20u);
    EXPECT_NEAR(phaser.getBaseAmount(), 0.528f, 1e-6f);
    EXPECT_NEAR(phaser.getDepth(), 1.4f, 1e-6f);
    EXPECT_NEAR(phaser.getDry(), 0.0f, 1e-6f);
    EXPECT_NEAR(phaser.getWet(), std::pow(1.75f, -0.2f), 1e-5f);
    EXPECT_NEAR(phaser.getLfo(0).fFrequency, 0.9f, 1e-5f);
    // Phases wrap at 1, so the difference can come out negative: 0.1 - 0.85 is -0.75, and adding 1
    // gives the true lead of 0.25.
    float ahead = phaser.getLfo(1).fPhase - phaser.getLfo(0).fPhase;
    if (ahead < 0.0f)
        ahead += 1.0f;
    EXPECT_NEAR(ahead, 0.25f, 1e-4f);
    EXPECT_TRUE(std::isfinite(rig.out(0).back()));
}

TEST(PhaserBlock, StagesFollowTheSampleRate)
{
    cEffectRig rig("cPhaser");
    enable(rig, 48000.0f);
    rig.render(1);
    // The stage count grows with the rate: 20 x 48000 / 44100 is 21.77, rounded to 22.
    EXPECT_EQ(rig.block<Block::cPhaserBlock>().getStageCount(), 22u);
    rig.set("Stages", 500.0f);
    rig.render(1);
    // A request of 500 is cut to a ceiling, which is 104 at this rate.
    EXPECT_EQ(rig.block<Block::cPhaserBlock>().getStageCount(), 104u);
}

TEST(PhaserBlock, SquareInStereoRunsAtHalfRateAQuarterApart)
{
    cEffectRig rig("cPhaser");
    rig.set("ModShape", 2.0f);
    enable(rig);
    rig.render(3);
    auto& phaser = rig.block<Block::cPhaserBlock>();
    // Half of the default 0.9 Hz that DefaultsAt44100 checks.
    EXPECT_NEAR(phaser.getLfo(0).fFrequency, 0.45f, 1e-5f);
    float ahead = phaser.getLfo(1).fPhase - phaser.getLfo(0).fPhase;
    if (ahead < 0.0f)
        ahead += 1.0f;
    EXPECT_NEAR(ahead, 0.25f, 1e-4f);
    // An index out of the table keeps the waveform.
    rig.set("ModShape", 12.0f);
    rig.render(1);
    EXPECT_EQ(phaser.getLfo(0).fShape, lfoShapeByIndex(2, false));
}

TEST(PhaserBlock, XModPushesFeedbackToItsCeiling)
{
    cEffectRig rig("cPhaser");
    rig.set("XMod2Feedback", 1.0f);
    rig.setGlobal("XMod", 1.0f);
    enable(rig);
    rig.render(100);
    // The ceiling is below 1, so the signal fed back still loses level on each pass.
    EXPECT_NEAR(rig.block<Block::cPhaserBlock>().getFeedback(), 0.97f, 1e-6f);
}

TEST(PhaserBlock, TempoSyncTakesBarsPerCycle)
{
    cEffectRig rig("cPhaser");
    rig.setGlobal("HostTempo", 120.0f);
    rig.set("TempoSync", 1.0f);
    rig.set("ModRate", 1.0f);
    // Shape 1 is the cosine. The square, shape 2, would halve the rate and spoil the figure below.
    rig.set("ModShape", 1.0f);
    enable(rig);
    rig.render(2);
    // 120 quarter notes a minute: half a bar a second.
    EXPECT_NEAR(rig.block<Block::cPhaserBlock>().getLfo(0).fFrequency, 0.5f, 1e-5f);
}

TEST(PhaserBlock, TailIsStagesTimesPhase)
{
    cEffectRig rig("cPhaser");
    rig.fSource->fSilentFrom = 64 * 3;
    enable(rig);
    rig.render(3);
    // trunc(20 * 0.33 + 0.99) = 7 samples: one more batch.
    EXPECT_EQ(rig.renderUntilSilent(10), 1);

    cEffectRig quiet("cPhaser");
    // With no sound before the silence there is no tail to carry, so the first batch is already
    // silent and the count is 0.
    quiet.fSource->fSilentFrom = 0;
    enable(quiet);
    EXPECT_EQ(quiet.renderUntilSilent(3), 0);
}
