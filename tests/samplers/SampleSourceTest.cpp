// Sample source lists: what a reader takes from the Model, and lists that name nothing it may read.

#include "SamplerTestSupport.h"


using namespace SamplerTest;
using Block::cSampleSourceReader;

TEST(SampleSource, ReaderResolvesListsOfLiveBuffers)
{
    AudioTest::cGraphContext context;
    cSampleSourceReader reader;
    reader.bind(context.fModel, "S_", "S");
    const int listId = context.fModel->find("S_SampleSourcePtr");
    ASSERT_GE(listId, 0);
    EXPECT_GE(context.fModel->find("S_SampleSourcePtrCount"), 0);
    EXPECT_FALSE(reader.refresh()) << "an empty list is what the reader starts with";
    EXPECT_TRUE(reader.isEmpty());

    const auto buffer = rampBuffer(300);
    Block::publishSampleSource(context.fModel, listId, buffer);
    ASSERT_TRUE(reader.refresh());
    EXPECT_EQ(reader.getNumChannels(), 2);
    EXPECT_EQ(reader.getNumFrames(), 300);
    EXPECT_EQ(reader.getChannel(1), buffer->getChannel(1));
    EXPECT_EQ(reader.getChannel(5), buffer->getChannel(0)) << "beyond the channels: channel 0";
    EXPECT_FALSE(reader.refresh());

    reader.acknowledge();
    EXPECT_EQ(context.fModel->getFloat(context.fModel->find("S_SampleSourcePtrCount")), 1.0f);
}

TEST(SampleSource, ReaderKeepsItsBufferAliveAfterThePublisherDropsIt)
{
    AudioTest::cGraphContext context;
    cSampleSourceReader reader;
    reader.bind(context.fModel, "S_", "S");
    auto buffer = rampBuffer(64);
    const float first = buffer->getChannel(0)[0];
    Block::publishSampleSource(context.fModel, context.fModel->find("S_SampleSourcePtr"), buffer);
    ASSERT_TRUE(reader.refresh());
    buffer.reset();
    EXPECT_EQ(reader.getChannel(0)[0], first);
}

TEST(SampleSource, StaleOrForgedListsStayHarmless)
{
    // Lists a script could write: raw addresses, tokens never handed out or withdrawn, channels a
    // buffer does not have, half a pair. Each plays as silence and is not acknowledged twice.
    auto stale = rampBuffer(64);
    const uint64_t staleToken = stale->getToken();
    stale.reset();
    const auto live = rampBuffer(64, 1);
    const auto shorter = rampBuffer(32);
    float local[64] = {};
    const uint64_t address = reinterpret_cast<uint64_t>(&local[0]);
    struct cCase
    {
        const char* fWhat;
        std::vector<uint64_t> fEntries;
    };
    const cCase cases[] = {
        {"raw addresses", {address, address + sizeof(local)}},
        {"a withdrawn token", {staleToken, 0}},
        {"a token never handed out", {staleToken + 1000000, 0}},
        {"a channel the buffer lacks", {live->getToken(), 1}},
        {"half a pair", {live->getToken()}},
        {"a second channel shorter than the first", {live->getToken(), 0, shorter->getToken(), 0}},
    };
    for (const cCase& c : cases)
    {
        SCOPED_TRACE(c.fWhat);
        cSamplerGraph graph;
        graph.add<AudioTest::cMidiSourceBlock>("Midi");
        ASSERT_TRUE(graph.make("Loop", "cLooper", ""));
        graph.connect("Midi.outMidi", "Loop.inMidi");
        graph.connect("Loop.out", "out");
        graph.fRoot->prepare(44100.0f);
        Block::cAudioBatchBuffer out(2);
        graph.writeList("Loop", c.fEntries);
        graph.batch(out);
        EXPECT_TRUE(out.isSilent());
        EXPECT_EQ(graph.get("Loop_SampleSourcePtrCount"), 1.0f) << "taken over once, as silence";
        graph.batch(out);
        EXPECT_EQ(graph.get("Loop_SampleSourcePtrCount"), 1.0f);
    }
}
