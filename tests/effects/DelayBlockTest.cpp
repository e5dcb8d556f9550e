// The delay block in a rendered graph: echo times and levels, ping-pong, tempo sync, the tail
// after the input falls silent and the reset counter.

#include "EffectTestSupport.h"

#include "platform/audio/effects/DelayBlock.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using EffectTest::cEffectRig;

namespace
{
    // An enabled delay fed one impulse at frame 0, silent from iSilentFrom on (-1: never).
    void setUpImpulse(cEffectRig& ioRig, float iTime, int64_t iSilentFrom = -1)
    {
        // These values are only written to the Model here; the first rendered batch delivers them
        // to the block.
        ioRig.set("Enable", 1.0f);
        ioRig.set("Time", iTime);
        ioRig.fSource->fGenerator = EffectTest::impulse(0);
        ioRig.fSource->fSilentFrom = iSilentFrom;
        ioRig.prepare();
    }
}

// Enable is not set, and the block passes its input in that state. noise() depends only on channel
// and frame, so a second generator repeats the input exactly and the comparison can demand equal
// bits over 3 batches of 64 frames.
TEST(DelayBlock, DisabledPassesBitForBit)
{
    cEffectRig rig("cDelay");
    rig.fSource->fGenerator = EffectTest::noise();
    rig.prepare();
    rig.render(3);
    const auto expected = EffectTest::noise();
    for (int k = 0; k < 192; ++k)
    {
        ASSERT_EQ(rig.out(0)[k], expected(0, k));
        ASSERT_EQ(rig.out(1)[k], expected(1, k));
    }
}

// A Time of 0.5 gives a spacing of 0.25 s, or 11025 samples at 44100 Hz, so echoes fall at 11025,
// 22050 and 33075. At the default Level each is 0.67 times the one before: 1, 0.67, 0.4489.
TEST(DelayBlock, ImpulseEchoTimes)
{
    cEffectRig rig("cDelay");
    setUpImpulse(rig, 0.5f);
    // The division rounds down to 546 batches, or 34944 frames, which still takes in the third
    // echo at 33075.
    rig.render(35000 / 64);
    EXPECT_FLOAT_EQ(rig.block<Block::cDelayBlock>().getEchoSpacing(), 0.25f);
    for (int c = 0; c < 2; ++c)
    {
        SCOPED_TRACE(c);
        const std::vector<float>& out = rig.out(c);
        // The dry impulse does not come through an enabled block; only its echoes do.
        EXPECT_EQ(out[0], 0.0f);
        EXPECT_EQ(EffectTest::maxAbs(out, 0, 11000), 0.0f);
        const size_t first = EffectTest::argMaxAbs(out, 11000, 12000);
        EXPECT_NEAR(double(first), 11025.0, 1.0);
        EXPECT_NEAR(out[first], 1.0f, 1e-4f);
        const size_t second = EffectTest::argMaxAbs(out, 21000, 23000);
        EXPECT_NEAR(double(second), 22050.0, 1.0);
        EXPECT_NEAR(out[second], 0.67f, 1e-4f);
        const size_t third = EffectTest::argMaxAbs(out, 32000, 34000);
        EXPECT_NEAR(double(third), 33075.0, 1.0);
        EXPECT_NEAR(out[third], 0.67f * 0.67f, 1e-4f);
    }
}

TEST(DelayBlock, PingPongAndLevelZeroPlaceTheEchoes)
{
    {
        SCOPED_TRACE("PingPong 1: even echoes left, odd ones right");
        cEffectRig rig("cDelay");
        rig.set("PingPong", 1.0f);
        setUpImpulse(rig, 0.5f);
        rig.render(35000 / 64);
        EXPECT_EQ(EffectTest::maxAbs(rig.out(0), 10000, 12000), 0.0f);
        // With P = 1 the first echo is weighted 2 (1 - 1) = 0 left and 2 right, and the sides then
        // swap at each echo. The second is 2 * 0.67 = 1.34 on the left, the third 2 * 0.4489 =
        // 0.898 on the right.
        EXPECT_NEAR(EffectTest::maxAbs(rig.out(1), 10000, 12000), 2.0f, 1e-4f);
        EXPECT_NEAR(EffectTest::maxAbs(rig.out(0), 21000, 23000), 2.0f * 0.67f, 1e-4f);
        EXPECT_EQ(EffectTest::maxAbs(rig.out(1), 21000, 23000), 0.0f);
        EXPECT_GT(EffectTest::maxAbs(rig.out(1), 32000, 34000), 0.5f);
        EXPECT_EQ(EffectTest::maxAbs(rig.out(0), 32000, 34000), 0.0f);
    }
    {
        SCOPED_TRACE("Level 0: only the first echo, weighted 2 (1 - P) and 2 P");
        cEffectRig rig("cDelay");
        rig.set("Level", 0.0f);
        rig.set("PingPong", 0.25f);
        setUpImpulse(rig, 0.5f);
        rig.render(35000 / 64);
        // P = 0.25 gives 2 * 0.75 = 1.5 left and 2 * 0.25 = 0.5 right.
        EXPECT_NEAR(EffectTest::maxAbs(rig.out(0), 10000, 12000), 1.5f, 1e-5f);
        EXPECT_NEAR(EffectTest::maxAbs(rig.out(1), 10000, 12000), 0.5f, 1e-5f);
        EXPECT_EQ(EffectTest::maxAbs(rig.out(0), 12000, 35000), 0.0f);
    }
    {
        SCOPED_TRACE("mono block: the first channel's share");
        cEffectRig rig("cDelay", "mono", 1);
        rig.set("PingPong", 1.0f);
        setUpImpulse(rig, 0.5f);
        // 359 batches make 22976 frames, just past the second echo at 22050.
        rig.render(23000 / 64);
        EXPECT_EQ(EffectTest::maxAbs(rig.out(0), 10000, 12000), 0.0f);
        EXPECT_NEAR(EffectTest::maxAbs(rig.out(0), 21000, 23000), 2.0f * 0.67f, 1e-4f);
    }
}

TEST(DelayBlock, TimeZeroGivesTheShortestLines)
{
    cEffectRig rig("cDelay");
    setUpImpulse(rig, 0.0f);
    rig.render(1);
    EXPECT_FLOAT_EQ(rig.block<Block::cDelayBlock>().getEchoSpacing(), 0.00005f);
    // Echo lines of 4 samples, a pre-delay line of 2 (written before it is read: 1 sample).
    const std::vector<float>& out = rig.out(0);
    EXPECT_EQ(out[0], 0.0f);
    // The first echo shows the pre-delay of 1 sample alone. The echo line adds 3 more, which puts
    // the second echo at 1 + 3 = 4.
    EXPECT_NEAR(out[1], 1.0f, 1e-5f);
    EXPECT_EQ(out[2], 0.0f);
    EXPECT_EQ(out[3], 0.0f);
    EXPECT_NEAR(out[4], 0.67f, 1e-5f);
}

TEST(DelayBlock, TempoSyncReadsTheTempoInUse)
{
    const float nan = std::nanf("");
    // Synced, a time of 0.25 is a quarter of a whole note: 0.5 s at 120, 1 s at 60, 0.25 s at 240.
    // useHost picks between the two tempos, and a NaN there selects the MIDI one.
    const struct
    {
        float useHost;
        float hostTempo;
        float midiTempo;
        float time;
        float spacing;
    } cases[] = {
        {0.0f, 90.0f, 120.0f, 0.25f, 0.5f},
        {1.0f, 60.0f, 120.0f, 0.25f, 1.0f},
        {0.0f, 120.0f, 0.0f, 0.25f, 0.5f},  // a tempo of 0 reads as 120
        {0.0f, 120.0f, nan, 0.25f, 0.5f},
        {nan, 120.0f, 240.0f, 0.25f, 0.25f},
    };
    for (const auto& c : cases)
    {
        cEffectRig rig("cDelay");
        rig.setGlobal("HostTempo", c.hostTempo);
        rig.setGlobal("UseHostTempoRead", c.useHost);
        rig.setGlobal("MidiPlayerTempoRead", c.midiTempo);
        rig.set("TempoSync", 1.0f);
        setUpImpulse(rig, c.time);
        rig.render(2);
        EXPECT_FLOAT_EQ(rig.block<Block::cDelayBlock>().getEchoSpacing(), c.spacing)
            << c.useHost << " " << c.hostTempo << " " << c.midiTempo;
    }
}

TEST(DelayBlock, TailEndsAfterTheEchoesDecay)
{
    cEffectRig rig("cDelay");
    rig.set("Level", 0.5f);
    setUpImpulse(rig, 0.5f, 64);
    // This batch carries the impulse; the source is silent from frame 64, so the count below
    // covers the tail alone.
    rig.render(1);
    const int tail = rig.renderUntilSilent(20000);
    // ln(1e-6) / ln(0.5) spacings of 11025 samples plus the swing offset (also 11025).
    const int expected = (static_cast<int>(std::log(1e-6) / std::log(0.5) * 11025.0) + 11025 + 63) / 64;
    // About 19.93 spacings of 11025 samples, plus the offset, come to 3606 batches.
    EXPECT_NEAR(tail, expected, 2);
    // Once spent, the block stays silent.
    rig.render(3);
    EXPECT_EQ(rig.fGains.back(), 0.0f);

    cEffectRig endless("cDelay");
    endless.set("Level", 0.999f);
    setUpImpulse(endless, 0.5f, 64);
    // By the same formula a Level of 0.999 needs over two million batches, so 6000 must run out
    // first and give -1.
    EXPECT_EQ(endless.renderUntilSilent(6000), -1);
}

TEST(DelayBlock, ResetCounterClearsTheLines)
{
    cEffectRig rig("cDelay");
    setUpImpulse(rig, 0.5f);
    // 100 batches are 6400 frames: the impulse is in the lines, but its first echo at 11025 has
    // not come out yet. Any sound after the reset would be content that survived it.
    rig.render(100);
    rig.setGlobal("FX_ResetCounter", 1.0f);
    rig.render(35000 / 64 - 100);
    EXPECT_EQ(EffectTest::maxAbs(rig.out(0), 0, 35000), 0.0f);
}
