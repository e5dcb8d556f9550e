// The limiter and the envelope-trigger blocks in rendered graphs.

#include "EffectTestSupport.h"

#include "platform/audio/effects/EnvelopeTrigBlock.h"
#include "platform/audio/effects/LimiterBlock.h"

#include <gtest/gtest.h>

#include <cmath>

using EffectTest::cEffectRig;

TEST(LimiterBlock, ThresholdSetsDriveAndMakeup)
{
    const struct
    {
        float threshold;
        float drive;
        float makeup;
    } cases[] = {{0.5f, 0.72538453f, 1.0f}, {1.0f, 0.2294f, 3.1623f}, {0.0f, 2.2939f, 0.3162f}};
    for (const auto& c : cases)
    {
        cEffectRig rig("cLimiter");
        rig.set("Threshold", c.threshold);
        rig.fSource->fGenerator = EffectTest::constant(1.0f);
        rig.prepare();
        rig.render(1);
        auto& limiter = rig.block<Block::cLimiterBlock>();
        EXPECT_NEAR(limiter.getDrive(), c.drive, 1e-4f);
        EXPECT_NEAR(limiter.getMakeup(), c.makeup, 1e-4f);
        // Only at 0.5 is the makeup 1, so the output is the bare shaping curve.
        if (c.threshold == 0.5f)
        {
            // The driven sample is rounded to steps of 1 / 1048576 before the cubic. For y =
            // 0.72538 the curve gives 1.1171 - 0.2061 = 0.9110.
            const float y = (std::round(0.72538453 * 1048576.0) / 1048576.0);
            EXPECT_NEAR(rig.out(0)[0], 1.54f * y - 0.54f * y * y * y, 1e-6f);
        }
    }
}

TEST(LimiterBlock, NeverAboveItsCeilingAndMetersWithTheWindowOpen)
{
    cEffectRig rig("cLimiter");
    rig.set("Threshold", 0.0f);
    rig.fSource->fGenerator = EffectTest::sine(200.0f, 4.0f);
    rig.prepare();
    rig.render(32);
    // The cubic peaks at 1.0015 just below the clip point; beyond it the output is the make-up exactly.
    const float makeup = rig.block<Block::cLimiterBlock>().getMakeup();
    EXPECT_LE(EffectTest::maxAbs(rig.out(0), 0, 32 * 64), makeup * 1.0016f);
    // Integer division: 220 frames a cycle, a quarter of which is 55. There the input of about 4
    // times the drive of 2.2939 reaches roughly 9.2.
    const size_t crest = 44100 / 200 / 4;  // the sine's first peak, far beyond the clip point
    EXPECT_FLOAT_EQ(rig.out(0)[crest], makeup);
    // The signal has been clipping all along, yet the meter reads 0 until GuiWindowIsOpen is set.
    EXPECT_EQ(rig.get("Saturation"), 0.0f);
    rig.setGlobal("GuiWindowIsOpen", 1.0f);
    rig.render(16);
    EXPECT_EQ(rig.get("Saturation"), 1.0f);

    cEffectRig quiet("cLimiter");
    // The window is open from the start, so the 0 below comes from the signal level and not from a
    // meter at rest.
    quiet.setGlobal("GuiWindowIsOpen", 1.0f);
    quiet.fSource->fGenerator = EffectTest::sine(200.0f, 0.4f);
    quiet.prepare();
    quiet.render(32);
    EXPECT_EQ(quiet.get("Saturation"), 0.0f);
}

namespace
{
    // Moves the host position by iTicks a batch, as the engine's transport does.
    void renderMoving(cEffectRig& ioRig, int iBatches, float& ioPosition, float iTicks)
    {
        // The position moves before each batch, so the first one already sees a step. It is passed
        // by reference so that a later call goes on from there without a jump.
        for (int b = 0; b < iBatches; ++b)
        {
            ioPosition += iTicks;
            ioRig.setGlobal("HostPosition", ioPosition);
            ioRig.render(1);
        }
    }
}

TEST(EnvelopeTrigBlock, DefaultsPassAndArmedSlotWaitsForItsCycle)
{
    cEffectRig rig("cEnvelopeTrig");
    rig.setGlobal("HostTempo", 120.0f);
    rig.set("SyncToHost", 1.0f);
    rig.fSource->fGenerator = EffectTest::constant(0.5f);
    // Port "out" is 1001: the rig's root pulls it by name.
    EXPECT_EQ(rig.fBlock->getPortManager()->findPort("out"), Block::kFirstOutputPort + 1);
    rig.prepare();
    float position = 0.0f;
    // At 120 the host moves 120 * 32 / 44100 = 0.0871 ticks a sample, or about 5.57 in a batch of
    // 64, so this is normal playback speed.
    renderMoving(rig, 4, position, 5.57f);
    EXPECT_FLOAT_EQ(rig.out(0).back(), 0.5f);
    EXPECT_FALSE(rig.block<Block::cEnvelopeTrigBlock>().isArmed(0));

    rig.set("1_AmpEnvEnable", 1.0f);
    rig.set("1_AmpEnvDecayLevel", 1.0f);
    rig.clearOutput();
    renderMoving(rig, 2, position, 5.57f);
    EXPECT_TRUE(rig.block<Block::cEnvelopeTrigBlock>().isArmed(0));
    // Six batches reach only about 33 ticks, so no cycle has wrapped yet and the armed slot holds
    // the output at 0, even with a decay level of 1.
    EXPECT_EQ(rig.out(0).back(), 0.0f);
}

TEST(EnvelopeTrigBlock, CycleWrapTriggersAtItsOffset)
{
    cEffectRig rig("cEnvelopeTrig");
    rig.setGlobal("HostTempo", 120.0f);
    rig.set("SyncToHost", 1.0f);
    rig.set("1_AmpEnvEnable", 1.0f);
    rig.set("1_AmpEnvPreAttackLevel", 1.0f);
    rig.set("1_AmpEnvAttackLevel", 1.0f);
    rig.set("1_AmpEnvDecayLevel", 1.0f);
    rig.fSource->fGenerator = EffectTest::constant(0.5f);
    rig.prepare();
    // 0.25 of a whole note at 120: 1920 ticks. From 1900 to 1.5 wraps; a tick is 0.087 samples.
    rig.setGlobal("HostPosition", 1900.0f);
    rig.render(1);
    EXPECT_EQ(rig.block<Block::cEnvelopeTrigBlock>().getNumPoints(0), 5);
    rig.clearOutput();
    rig.setGlobal("HostPosition", 1.5f);
    rig.render(1);
    // The new position lies 1.5 ticks into the cycle. At 0.0871 ticks a sample that is 17.2
    // samples, cut to 17.
    const int offset = int(1.5f / (120.0f * 32.0f / 44100.0f));
    ASSERT_EQ(offset, 17);
    for (int k = 0; k < offset; ++k)
        ASSERT_EQ(rig.out(0)[k], 0.5f) << "not shaped before the offset " << k;
    // Levels of 1 keep the shaped samples near the input, but they go through the envelope
    // arithmetic, hence a tolerance here and exact equality before the offset.
    for (int k = offset; k < 64; ++k)
        ASSERT_NEAR(rig.out(0)[k], 0.5f, 1e-5f) << "levels of 1 throughout " << k;

    // The same position again leaves the input unshaped.
    rig.clearOutput();
    rig.render(1);
    EXPECT_EQ(rig.out(0)[3], 0.5f);
}

TEST(EnvelopeTrigBlock, SustainOnlyArmsThreePointsAndQuietLevelsSilence)
{
    cEffectRig rig("cEnvelopeTrig");
    // With attack, decay and release off, the envelope shrinks from the five points of the test
    // above to three.
    for (const char* name : {"1_AmpEnvAttackEnable", "1_AmpEnvDecayEnable", "1_AmpEnvReleaseEnable"})
        rig.set(name, 0.0f);
    rig.set("1_AmpEnvEnable", 1.0f);
    rig.set("1_AmpEnvDecayLevel", 0.01f);
    rig.prepare();
    rig.render(1);
    auto& block = rig.block<Block::cEnvelopeTrigBlock>();
    EXPECT_TRUE(block.isArmed(0));
    EXPECT_EQ(block.getNumPoints(0), 3);
    // The decay level of 0.01 set above is low enough to be taken as exactly 0.
    EXPECT_EQ(block.getLevel(0, 2), 0.0f);
    // A segment of time 0 is crossed at rate 100.
    EXPECT_EQ(block.getRate(0, 0), 100.0f);
}

TEST(EnvelopeTrigBlock, OddTempoAndCycleValuesStayInTheBatch)
{
    const float inf = std::numeric_limits<float>::infinity();
    for (const float value : {0.0f, -5.0f, std::nanf(""), inf, 3e38f})
    {
        cEffectRig rig("cEnvelopeTrig");
        rig.set("SyncToHost", 1.0f);
        rig.setGlobal("HostTempo", value);
        rig.set("1_AmpEnvEnable", 1.0f);
        // Makes the cycle almost or exactly zero long, so that the odd tempo meets an extreme
        // cycle length as well.
        rig.set("1_AmpEnvTimeSync", value == inf ? 0.0f : 1e-6f);
        rig.fSource->fGenerator = EffectTest::constant(0.5f);
        rig.prepare();
        float position = 100.0f;
        for (int b = 0; b < 6; ++b)
        {
            // Jumps both ways and through negative positions: 433, -433, -100, 100, 433. The last
            // batch then uses the odd value itself as the position.
            position = b % 2 == 0 ? position + 333.0f : -position;
            rig.setGlobal("HostPosition", b == 5 ? value : position);
            rig.render(1);
        }
        for (float sample : rig.out(1))
            ASSERT_TRUE(std::isfinite(sample)) << value;
    }
}
