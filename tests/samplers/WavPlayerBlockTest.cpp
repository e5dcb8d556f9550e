/*
 * Plays a published sample buffer through the wav player block in batches of 64 stereo frames and
 * checks region ends, looping, rate conversion and stopping. Tests publish a buffer, set the
 * "Wav_" values and run batches, then compare the output with the values written back and the
 * frame positions held by the block. Region positions are fractions of the buffer length. The
 * output rate stays at 44100, so the source rate sets the ratio.
 */
#include "SamplerTestSupport.h"

#include "platform/audio/samplers/WavPlayerBlock.h"

#include <chrono>
#include <cmath>
#include <future>

using namespace SamplerTest;
using Block::cAudioBatchBuffer;

namespace
{
    struct WavPlayerBlock : ::testing::Test, cSamplerGraph
    {
        std::shared_ptr<Block::cWavPlayerBlock> fPlayer;
        cAudioBatchBuffer fOut{2};

        void SetUp() override
        {
            fPlayer = std::dynamic_pointer_cast<Block::cWavPlayerBlock>(make("Wav", "cWavPlayer", ""));
            ASSERT_TRUE(fPlayer);
            connect("Wav.out", "out");
            fRoot->prepare(44100.0f);
        }
    };
}

TEST_F(WavPlayerBlock, EqualRatesCopyAndARegionEndStopsPlay)
{
    // Frame n holds (n + 1) / 1024, which a float stores exactly and no other frame repeats, so an
    // equal value proves the right frame was read. No frame is 0, so zeros cannot be sample data.
    const auto buffer = rampBuffer(1000);
    publish("Wav", buffer);
    set("Wav_StartPos", 0.1f);  // frame 100
    set("Wav_EndPos", 0.2f);    // frame 200
    set("Wav_Play", 1.0f);
    batch(fOut);
    EXPECT_EQ(get("Wav_SampleSourcePtrCount"), 1.0f);
    ASSERT_EQ(fOut.fGain, 1.0f);
    for (int k = 0; k < 64; ++k)
    {
        ASSERT_EQ(fOut.fChannels[0][k], buffer->getChannel(0)[100 + k]) << k;
        ASSERT_EQ(fOut.fChannels[1][k], buffer->getChannel(1)[100 + k]) << k;
    }
    EXPECT_FLOAT_EQ(get("Wav_PlayPos"), 164.0f / 1000.0f);
    batch(fOut);  // frames 164 .. 199, then zeros
    EXPECT_EQ(fOut.fGain, 1.0f);
    // After the first 64 of the region's 100 frames 36 are left, so index 35 is the last sample
    // and index 36 the first zero.
    EXPECT_EQ(fOut.fChannels[0][35], buffer->getChannel(0)[199]);
    EXPECT_EQ(fOut.fChannels[0][36], 0.0f);
    EXPECT_EQ(fOut.fChannels[1][63], 0.0f);
    EXPECT_EQ(get("Wav_Play"), 0.0f);
    EXPECT_FLOAT_EQ(get("Wav_PlayPos"), 0.2f);
}

TEST_F(WavPlayerBlock, LoopsTheRegionAndMonoPlaysOnBothSides)
{
    const auto buffer = rampBuffer(100, 1);
    publish("Wav", buffer);
    set("Wav_Loop", 1.0f);
    set("Wav_EndPos", 0.4f);  // 40 frames
    set("Wav_Play", 1.0f);
    batch(fOut);
    // The 40-frame region wraps inside the batch: output 40 is frame 0 again and output 63 is
    // frame 23.
    for (int k = 0; k < 64; ++k)
    {
        ASSERT_EQ(fOut.fChannels[0][k], buffer->getChannel(0)[k % 40]) << k;
        ASSERT_EQ(fOut.fChannels[1][k], buffer->getChannel(0)[k % 40]) << k;
    }
    EXPECT_EQ(get("Wav_Play"), 1.0f);
}

TEST_F(WavPlayerBlock, OtherRatesInterpolate)
{
    // A slow sine, so the interpolated values stay close to the source between its frames.
    std::vector<float> sine(4000);
    for (size_t k = 0; k < sine.size(); ++k)
        sine[k] = std::sin(0.01f * static_cast<float>(k));
    publish("Wav", Block::cSampleSourceBuffer::create({sine}));
    set("Wav_SampleRate", 22050.0f);  // half speed
    set("Wav_Play", 1.0f);
    batch(fOut);
    batch(fOut);
    // After 128 outputs at ratio 0.5 the interpolator used about 64 source frames (and lags by two).
    EXPECT_NEAR(fPlayer->getPosition(), 64, 3);
    for (int k = 8; k < 64; k += 8)
        EXPECT_NEAR(fOut.fChannels[0][k], std::sin(0.01f * (0.5f * (64 + k) - 2.0f)), 0.02f) << k;

    // Near the region end the last piece is cut to what the region holds and "Play" ends.
    set("Wav_SampleRate", 48000.0f);
    set("Wav_EndPos", 0.05f);  // 200 frames
    set("Wav_Play", 0.0f);
    set("Wav_Play", 1.0f);
    // Three batches also show that play restarted at frame 0: going on from about 64, the 136
    // frames left would make about 125 outputs, which fit in two.
    int batches = 0;
    while (get("Wav_Play") == 1.0f && batches < 100)
    {
        batch(fOut);
        ++batches;
        ASSERT_LE(fPlayer->getPosition(), 200);
    }
    EXPECT_EQ(batches, 3) << "200 frames at 48/44.1 make 183 outputs";
}

TEST_F(WavPlayerBlock, MovingTheEndBelowThePositionStopsAndRewinds)
{
    publish("Wav", rampBuffer(1000));
    set("Wav_Play", 1.0f);
    batch(fOut);
    batch(fOut);
    ASSERT_EQ(fPlayer->getPosition(), 128);
    set("Wav_EndPos", 0.1f);  // frame 100, below the position
    // No batch runs after the new end is set, so the change itself has to stop and rewind.
    EXPECT_EQ(get("Wav_Play"), 0.0f);
    EXPECT_EQ(fPlayer->getPosition(), 0);
    EXPECT_EQ(fPlayer->getEndFrame(), 100);

    // Positions outside 0 .. 1 are held to the buffer.
    set("Wav_StartPos", -3.0f);
    set("Wav_EndPos", 7.0f);
    EXPECT_EQ(fPlayer->getStartFrame(), 0);
    EXPECT_EQ(fPlayer->getEndFrame(), 1000);
}

TEST_F(WavPlayerBlock, LoopingEmptyRegionReturns)
{
    publish("Wav", rampBuffer(1000));
    set("Wav_Loop", 1.0f);
    set("Wav_StartPos", 0.5f);
    set("Wav_EndPos", 0.5f);
    set("Wav_Play", 1.0f);
    // Start and end both fall on frame 500, so a loop that goes on until the batch is full would
    // never finish. The rates give ratios of 1, about 0.68 and 1000 source frames per output.
    for (const float rate : {44100.0f, 30000.0f, 44100.0f * 1000.0f})
    {
        SCOPED_TRACE(rate);
        set("Wav_SampleRate", rate);
        auto done = std::async(std::launch::async, [this] { batch(fOut); });
        ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the batch never ended";
        EXPECT_TRUE(fOut.isSilent());
        EXPECT_EQ(get("Wav_Play"), 1.0f) << "the switch stays as it is";
        fPlayer->activate(0, static_cast<uint32_t>(fStamp));
    }
    // A rate of 0 gives nothing to play either.
    set("Wav_EndPos", 1.0f);
    set("Wav_SampleRate", 0.0f);
    // The region now holds 500 frames, so the silence comes from the rate alone.
    batch(fOut);
    EXPECT_TRUE(fOut.isSilent());
}
