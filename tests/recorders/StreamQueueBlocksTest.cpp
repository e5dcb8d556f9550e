/*
 * Checks the two queues that carry mono audio batches between the render path and other consumers.
 * One block plays what was queued into it, the other queues what it records and hands it out
 * again. Tests pull named root ports with stamps of their own choice: one port moves audio,
 * another fills or drains the queue. Since the ramp's samples depend on the stamp at which the
 * source was pulled, they prove the order of batches and that they came out of the queue. The last
 * test joins both ends through a file in SQLite.
 */
#include "RecorderTestSupport.h"

#include "TavrinGlobalsTestBase.h"
#include "TestSupport.h"

#include "platform/audio/recorders/StreamQueueBlocks.h"
#include "tavrin/storage/SQLiteBackend.h"

using namespace RecorderTest;
using Block::cAudioBatchBuffer;

namespace
{
    // Knows a single domain. Any other name gets null, which tells a block that there is no
    // backend.
    class cOneDomainServices : public QVR::Test::cTavrinGlobalsTestBase
    {
    public:
        std::shared_ptr<iIOBackend> getIOBackend(const std::string& iDomain) override
        {
            return iDomain == "takes" ? fBackend : nullptr;
        }
        std::shared_ptr<iIOBackend> fBackend;
    };

    struct StreamQueueBlocks : ::testing::Test, RecorderTest::cRootGraph
    {
        cAudioBatchBuffer fOut{1};

        // Builds the block by hand because the services must be in the arguments at construction.
        // The name also becomes the parameter prefix, so "Player" owns "Player_Playing". If the
        // factory makes nothing, the graph stays as it was and the caller gets null.
        std::shared_ptr<Block::iBlock> makeBlock(const std::string& iName, const std::string& iType,
                                                 const std::shared_ptr<iTavrinGlobals>& iServices = nullptr)
        {
            Block::cBlockConstructArgs args = fContext.args("Root/" + iName, iType, "", iName + "_");
            args.fServices = iServices;
            std::shared_ptr<Block::iBlock> block;
            Block::makeBlockFactory()->createBlock(block, args);
            if (block)
                add(iName, block);
            return block;
        }
        // Presets "no data" and gain 0 before the pull, so that leftovers of an earlier pull
        // cannot pass for the block's answer. The stamp is given explicitly and fStamp is left
        // alone.
        void pull(const std::string& iPort, int32_t iStamp)
        {
            fOut.fFlag = true;
            fOut.fGain = 0.0f;
            AudioTest::pullPort(fRoot, iPort, fOut, iStamp);
        }
    };
}

TEST_F(StreamQueueBlocks, PlayerPlaysItsQueueAndStopsWhenDry)
{
    auto source = add<cRampSource>("Src");
    source->fScale = 1.0f;
    auto player = std::dynamic_pointer_cast<Block::cStreamPlayerBlock>(makeBlock("Player", "cStreamPlayer"));
    ASSERT_TRUE(player);
    connect("Src.out", "Player.inBuffer");
    connect("Player.outBuffer", "outFill");
    connect("Player.out", "out");
    fRoot->prepare(44100.0f);
    for (int32_t k = 0; k < 3; ++k)
        pull("outFill", k * 64);
    EXPECT_EQ(get("Player_Available"), 8192.0f - 3.0f);
    // Three batches are waiting, but this pull must not use one up: the first batch played below
    // still begins with sample 1.
    pull("out", 0);
    EXPECT_EQ(fOut.fGain, 0.0f) << "silent until playing";

    set("Player_Playing", 1.0f);
    for (int32_t k = 0; k < 3; ++k)
    {
        // The source would give 1001 at this stamp. The expected 1, 65 and 129 can only come from
        // the batches queued at stamps 0, 64 and 128.
        pull("out", 1000 + k * 64);
        EXPECT_EQ(fOut.fGain, 1.0f);
        EXPECT_EQ(fOut.fChannels[0][0], static_cast<float>(k * 64 + 1)) << "in order";
    }
    // The queue is empty now, so the player answers with silence and resets its own Playing
    // parameter.
    pull("out", 2000);
    EXPECT_EQ(fOut.fGain, 0.0f);
    EXPECT_EQ(get("Player_Playing"), 0.0f);

    // A purge stops and empties the queue within the notification.
    pull("outFill", 3000);
    set("Player_Playing", 1.0f);
    set("Player_Purge", 1.0f);
    EXPECT_EQ(get("Player_Playing"), 0.0f);
    EXPECT_EQ(get("Player_Purge"), 0.0f);
    EXPECT_EQ(player->getQueued(), 0u);

    // A full queue takes nothing more: gain 1, no data, nothing available.
    for (size_t k = 0; k < Block::kStreamPlayerQueueBatches; ++k)
        pull("outFill", 4000 + static_cast<int32_t>(k) * 64);
    // pull() has preset gain 0, so the gain of 1 is the player's own answer.
    pull("outFill", 1 << 24);
    EXPECT_EQ(fOut.fGain, 1.0f);
    EXPECT_TRUE(fOut.fFlag);
    EXPECT_EQ(get("Player_Available"), 0.0f);
    EXPECT_EQ(player->getQueued(), Block::kStreamPlayerQueueBatches);
}

TEST_F(StreamQueueBlocks, RecorderQueuesWhileRecordingAndHandsBatchesOut)
{
    auto source = add<cRampSource>("Src");
    source->fScale = 1.0f;
    auto recorder = std::dynamic_pointer_cast<Block::cStreamRecorderBlock>(makeBlock("Rec", "cStreamRecorder"));
    ASSERT_TRUE(recorder);
    connect("Src.out", "Rec.in");
    connect("Rec.out", "out");
    connect("Rec.outBuffer", "outBuffer");
    fRoot->prepare(44100.0f);
    EXPECT_EQ(get("Rec_Stopped"), 1.0f);
    pull("out", 0);
    EXPECT_EQ(recorder->getQueued(), 0u) << "not recording yet";

    set("TimeStampHigh", 3.0f);
    set("Rec_Recording", 1.0f);
    EXPECT_EQ(get("Rec_Stopped"), 0.0f);
    pull("out", 640);
    EXPECT_EQ(fOut.fChannels[0][0], 641.0f) << "passes the input on";
    pull("out", 704);
    // The second batch at 704 must not move the start stamp. The high part is copied from the
    // TimeStampHigh parameter.
    EXPECT_EQ(get("Rec_RecordingStartTimeStamp"), 640.0f) << "the first recorded batch, once";
    EXPECT_EQ(get("Rec_RecordingStartTimeStampHigh"), 3.0f);
    // The queue holds 8065 batches, and two of them are taken.
    EXPECT_EQ(get("Rec_Available"), 8065.0f - 2.0f);

    // The batch comes out with the samples it was recorded with, starting at 641, although this
    // pull has stamp 0.
    pull("outBuffer", 0);
    EXPECT_FALSE(fOut.fFlag);
    EXPECT_EQ(fOut.fChannels[0][0], 641.0f);
    pull("outBuffer", 64);
    EXPECT_EQ(fOut.fChannels[0][0], 705.0f);
    pull("outBuffer", 128);
    EXPECT_TRUE(fOut.fFlag) << "an empty queue hands out no data";
    EXPECT_EQ(fOut.fGain, 1.0f);

    // A full queue loses the batch and says so; the next append that fits clears it.
    for (size_t k = 0; k < Block::kStreamRecorderQueueBatches; ++k)
        pull("out", 1000 + static_cast<int32_t>(k) * 64);
    // Both earlier batches were handed out, so the loop started on an empty queue and filled it to
    // the last place without losing any.
    EXPECT_EQ(get("Rec_BufferOverflow"), 0.0f);
    pull("out", 1 << 22);
    EXPECT_EQ(get("Rec_BufferOverflow"), 1.0f);
    EXPECT_EQ(get("Rec_Available"), 0.0f);
    // Handing out one batch makes room for exactly one, so the next append fits and leaves the
    // queue full again.
    pull("outBuffer", 0);
    pull("out", (1 << 22) + 64);
    EXPECT_EQ(get("Rec_BufferOverflow"), 0.0f);

    // A purge stops recording at once; the queue is emptied at the next hand-out.
    set("Rec_Purge", 1.0f);
    EXPECT_EQ(get("Rec_Recording"), 0.0f);
    fContext.deliver();  // the block's own write of "Recording" arrives as the next notification
    EXPECT_EQ(get("Rec_Stopped"), 1.0f);
    pull("out", (1 << 22) + 128);
    // The queue was full before the purge, and it still is: the recording side does not empty it.
    EXPECT_EQ(recorder->getQueued(), Block::kStreamRecorderQueueBatches) << "nothing recorded, nothing purged yet";
    // The side that reads the queue carries out the purge. It gives no batch away and then resets
    // the trigger.
    pull("outBuffer", 1 << 23);
    EXPECT_TRUE(fOut.fFlag);
    EXPECT_EQ(recorder->getQueued(), 0u);
    EXPECT_EQ(get("Rec_Purge"), 0.0f);
}

// Recorder, file of a real SQLite domain, reader and player: the same samples come out.
TEST_F(StreamQueueBlocks, RecordedStreamPlaysBackThroughAFile)
{
    auto services = std::make_shared<cOneDomainServices>();
    auto store = std::make_shared<cSQLiteBackend>(QVR::Test::makeTempDir() + "/takes.sqlite");
    services->fBackend = store;
    auto source = add<cRampSource>("Src");
    // A power of two keeps the ramp exact in a float, so samples can be compared for equality. The
    // last one is 384/256 = 1.5, which shows that this path does not clamp to 1.
    source->fScale = 1.0f / 256.0f;
    makeBlock("Rec", "cStreamRecorder");
    makeBlock("To", "cStreamToResource", services);
    makeBlock("From", "cStreamFromResource", services);
    makeBlock("Player", "cStreamPlayer");
    connect("Src.out", "Rec.in");
    connect("Rec.out", "out");
    connect("Rec.outBuffer", "To.in");
    connect("To.out", "outFile");
    connect("From.out", "Player.inBuffer");
    connect("Player.outBuffer", "outFill");
    connect("Player.out", "outPlay");
    fRoot->prepare(44100.0f);
    for (const char* block : {"To", "From"})
    {
        fContext.fModel->setString(id(std::string(block) + "_Domain"), "takes", -1);
        fContext.fModel->setString(id(std::string(block) + "_Path"), "session/take.raw", -1);
    }
    set("From_SampleEnd", 1000000.0f);
    set("Rec_Recording", 1.0f);
    const int32_t first = 64;
    for (int32_t k = 0; k < 5; ++k)
    {
        // Each round records one batch and at once writes it to the file, so the queue never holds
        // more than one here.
        pull("out", first + k * 64);
        pull("outFile", k * 64);
    }
    pull("outFile", 5 * 64);  // nothing queued: nothing written
    // Five batches of 64 floats with 4 bytes each are 1280 bytes; the sixth pull added none.
    ASSERT_EQ(store->getPathSize("session/take.raw"), 5u * 256u);

    // The file gives five batches. The two extra pulls reach its end and must queue nothing, or
    // the player would not run dry at the sixth pull below.
    for (int32_t k = 0; k < 7; ++k)
        pull("outFill", 10000 + k * 64);
    set("Player_Playing", 1.0f);
    for (int32_t k = 0; k < 5; ++k)
    {
        pull("outPlay", 20000 + k * 64);
        ASSERT_EQ(fOut.fGain, 1.0f) << k;
        for (int frame = 0; frame < 64; ++frame)
            ASSERT_EQ(fOut.fChannels[0][frame], cRampSource::expected(first + k * 64 + frame, source->fScale))
                << k << ":" << frame;
    }
    pull("outPlay", 30000);
    EXPECT_EQ(fOut.fGain, 0.0f);
    EXPECT_EQ(get("Player_Playing"), 0.0f);
}
