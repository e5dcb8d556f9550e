/*
 * Plays a counting sample through a player block in a small graph and checks which frames come
 * out, and at which gain, in batches of 64 frames. build registers the sample and wires the player
 * to the output, select then names the sample in the model and delivers the change, and batch
 * renders the next 64 frames into fOut. As frame n of the sample holds n + 1, an output value
 * tells where the reader stands.
 */
#include "SamplerTestSupport.h"

#include "platform/audio/samplers/AudioPlayerBlock.h"
#include "TestSupport.h"
#include "platform/common/LogUtils.h"

using namespace SamplerTest;
using Block::cAudioBatchBuffer;

namespace
{
    struct AudioPlayerBlock : ::testing::Test, cSamplerGraph
    {
        std::shared_ptr<AudioTest::cFakeSupplier> fSample;
        std::shared_ptr<Block::cAudioPlayerBlock> fPlayer;
        cAudioBatchBuffer fOut{2};

        void build(int32_t iFrames = 1000)
        {
            // The sample goes to the manager under the name that select uses later; a name it does
            // not hold leaves the player without sample.
            fSample = fServices->fManager->add(std::make_shared<AudioTest::cFakeSupplier>(
                "kick", iFrames, 44100.0f, [](int32_t iFrame) { return static_cast<float>(iFrame + 1); }));
            fPlayer = std::dynamic_pointer_cast<Block::cAudioPlayerBlock>(make("Player", "cAudioPlayer", ""));
            ASSERT_TRUE(fPlayer);
            connect("Player.out", "out");
            fRoot->prepare(44100.0f);
        }
        void select(const std::string& iName)
        {
            fContext.fModel->setString(id("Player_File"), iName.c_str(), -1);
            fContext.deliver();
        }
    };
}

TEST_F(AudioPlayerBlock, PlaysFadesOutAndRewinds)
{
    build();
    batch(fOut);
    EXPECT_TRUE(fOut.isSilent()) << "stopped";
    select("kick");
    EXPECT_EQ(fSample->fUses, 1);
    set("Player_Gain", 0.5f);
    set("Player_Play", 1.0f);
    batch(fOut);
    ASSERT_EQ(fOut.fGain, 0.5f) << "the gain is the batch's";
    // The samples stay unscaled, 1 and not 0.5, because the gain travels beside them in the batch.
    // Channel 1 carries the negated sample.
    EXPECT_EQ(fOut.fChannels[0][0], 1.0f);
    EXPECT_EQ(fOut.fChannels[1][63], -64.0f);

    set("Player_Play", 0.0f);
    batch(fOut);  // one faded batch: frames 64 .. 127 falling from 64/65 to 1/65
    ASSERT_EQ(fOut.fGain, 0.5f);
    // 0.015384615 is 1/65. Frame 64 holds 65, so the first faded value is 65 * 64 / 65 = 64.
    EXPECT_FLOAT_EQ(fOut.fChannels[0][0], 65.0f * 64.0f * 0.015384615f);
    EXPECT_FLOAT_EQ(fOut.fChannels[0][63], 128.0f * 0.015384615f);
    batch(fOut);
    EXPECT_TRUE(fOut.isSilent());

    set("Player_Play", 1.0f);
    batch(fOut);
    // Without the rewind this would be frame 128, value 129.
    EXPECT_EQ(fOut.fChannels[0][0], 1.0f) << "rewound by the fade-out";
}

TEST_F(AudioPlayerBlock, StopWhileGainIsZeroKeepsThePosition)
{
    build();
    select("kick");
    set("Player_Play", 1.0f);
    batch(fOut);
    set("Player_Gain", 0.0f);
    batch(fOut);
    EXPECT_TRUE(fOut.isSilent()) << "gain 0: silent, the reader stands";
    // The silent batch switched the output off; the switch-off batch must still run.
    set("Player_Play", 0.0f);
    // Wakes the output at the start of the coming batch; otherwise the player would not be
    // rendered and could not take note of the stop.
    fPlayer->activate(0, static_cast<uint32_t>(fStamp));
    batch(fOut);
    EXPECT_TRUE(fOut.isSilent());
    set("Player_Gain", 1.0f);
    // "Play" at exactly 0.5 plays, but only a value above 0.5 wakes the switched-off output.
    set("Player_Play", 0.5f);
    batch(fOut);
    EXPECT_TRUE(fOut.isSilent()) << "the output was not woken";
    fPlayer->activate(0, static_cast<uint32_t>(fStamp));
    batch(fOut);
    EXPECT_EQ(fOut.fChannels[0][0], 65.0f) << "no fade, no rewind: it goes on where it stopped";
}

TEST_F(AudioPlayerBlock, EndOfSampleSwitchesPlayOffAndLoopTakesEffectOnSelection)
{
    build(100);
    select("kick");
    set("Player_Play", 1.0f);
    batch(fOut);
    batch(fOut);  // frames 64 .. 99, then zeros
    EXPECT_EQ(fOut.fGain, 1.0f);
    // The second batch has 100 - 64 = 36 frames left, so index 35 is the last one with sound.
    EXPECT_EQ(fOut.fChannels[0][35], 100.0f);
    EXPECT_EQ(fOut.fChannels[0][36], 0.0f);
    EXPECT_EQ(get("Player_Play"), 0.0f);

    set("Player_Loop", 1.0f);  // read only when "File" changes
    set("Player_Play", 1.0f);
    batch(fOut);
    batch(fOut);
    EXPECT_EQ(get("Player_Play"), 0.0f) << "still not looping";
    // Clearing the name first makes the second select a real change; naming the same sample again
    // would not be one.
    select("");
    select("kick");
    set("Player_Play", 1.0f);
    // 256 frames pass the end of the 100-frame sample twice.
    for (int k = 0; k < 4; ++k)
        batch(fOut);
    EXPECT_EQ(get("Player_Play"), 1.0f) << "looping since the sample was selected again";
}

TEST_F(AudioPlayerBlock, NoSampleGivesZerosAtGainOne)
{
    build();
    select("unknown");
    set("Player_Play", 1.0f);
    set("Player_Gain", 0.25f);
    batch(fOut);
    // The player ignores the 0.25 set above here and hands on a batch of zeros at gain 1.
    EXPECT_EQ(fOut.fGain, 1.0f);
    EXPECT_EQ(fOut.fChannels[0][10], 0.0f);

    // Without a sample manager the player is made all the same and stays without sample.
    fServices->fManager.reset();
    auto other = make("Other", "cAudioPlayer", "");
    ASSERT_TRUE(other);
}

TEST_F(AudioPlayerBlock, CreatorTraceScope)
{
    QVR::Test::cCapturedLog log;
    // Tracing is on only while the block is made, so the captured text holds the creation scope
    // with its opening and closing brace.
    setTraceEnabled(true);
    build();
    setTraceEnabled(false);
    const std::string text = log.text();
    const size_t at = text.find("Block::createAudioPlayerBlock");
    ASSERT_NE(at, std::string::npos) << text;
    EXPECT_NE(text.find('{', at), std::string::npos);
    EXPECT_NE(text.find('}', at), std::string::npos);
}
