#include "SamplerTestSupport.h"

#include "platform/audio/samplers/LooperBlock.h"

using namespace SamplerTest;
using Block::cAudioBatchBuffer;

namespace
{
    struct LooperBlock : ::testing::Test, cSamplerGraph
    {
        std::shared_ptr<Block::cLooperBlock> fLooper;
        cAudioBatchBuffer fOut{2};

        void SetUp() override
        {
            add<AudioTest::cMidiSourceBlock>("Midi");
            fLooper = std::dynamic_pointer_cast<Block::cLooperBlock>(make("Loop", "cLooper", ""));
            ASSERT_TRUE(fLooper);
            connect("Midi.outMidi", "Loop.inMidi");
            connect("Loop.out", "out");
            fRoot->prepare(44100.0f);
        }
        float count() { return get("Loop_SampleSourcePtrCount"); }
    };
}

TEST_F(LooperBlock, AcknowledgesNewList)
{
    batch(fOut);
    EXPECT_TRUE(fOut.isSilent()) << "no list: silent";
    EXPECT_EQ(count(), 0.0f) << "an empty list at the start is no new list";

    const auto first = rampBuffer(1000);
    publish("Loop", first);
    batch(fOut);
    EXPECT_EQ(count(), 1.0f);
    batch(fOut);
    EXPECT_EQ(count(), 1.0f) << "the same list again is not new";

    const auto second = rampBuffer(1000);  // the same audio in another buffer
    publish("Loop", second);
    batch(fOut);
    EXPECT_EQ(count(), 2.0f);
    EXPECT_EQ(fOut.fChannels[0][0], first->getChannel(0)[0]) << "a new list restarts at frame 0";
}

TEST_F(LooperBlock, LoopsShortBuffersInsideOneBatchAndFallsSilentWhenEmptied)
{
    const auto buffer = rampBuffer(24);
    publish("Loop", buffer);
    batch(fOut);
    ASSERT_EQ(fOut.fGain, 1.0f);
    for (int k = 0; k < 64; ++k)
    {
        ASSERT_EQ(fOut.fChannels[0][k], buffer->getChannel(0)[k % 24]) << k;
        ASSERT_EQ(fOut.fChannels[1][k], buffer->getChannel(1)[k % 24]) << k;
    }
    batch(fOut);
    EXPECT_EQ(fOut.fChannels[0][0], buffer->getChannel(0)[64 % 24]) << "the position survives the batch";

    publish("Loop", nullptr);
    batch(fOut);
    EXPECT_TRUE(fOut.isSilent());
    // The silent looper is no longer pulled; a new list must still be heard.
    publish("Loop", buffer);
    batch(fOut);
    EXPECT_EQ(fOut.fGain, 1.0f);
    EXPECT_EQ(fOut.fChannels[0][0], buffer->getChannel(0)[0]);
}

TEST_F(LooperBlock, MonoListPlaysOnBothSides)
{
    const auto buffer = rampBuffer(100, 1);
    publish("Loop", buffer);
    batch(fOut);
    EXPECT_EQ(fOut.fChannels[0][5], buffer->getChannel(0)[5]);
    EXPECT_EQ(fOut.fChannels[1][5], buffer->getChannel(0)[5]);
}
