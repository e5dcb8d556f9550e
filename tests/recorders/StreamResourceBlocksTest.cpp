/*
 * Checks the blocks that stream mono float samples between the audio graph and a file in a named
 * IO backend. The fixture's services map domain names to backends, and a block picks its file by
 * its Domain and Path parameters. Parameter changes are delivered first and show their effect at
 * the next pull, where the block opens, reads, appends or flushes. A batch says through fFlag
 * whether it has no data, and gain 1 still comes with it. Files are written with numbered samples,
 * so a value read back tells its position.
 */
#include "RecorderTestSupport.h"

#include "TavrinGlobalsTestBase.h"
#include "TestSupport.h"

#include "platform/audio/recorders/StreamResourceBlocks.h"
#include "tavrin/storage/BufferedBackend.h"
#include "tavrin/storage/SQLiteBackend.h"

#include <map>

using namespace RecorderTest;
using Block::cAudioBatchBuffer;

namespace
{
    // The services object as the stream blocks see it: IO backends by domain name.
    class cBackendServices : public QVR::Test::cTavrinGlobalsTestBase
    {
    public:
        // An unknown domain gets null, so a block without a backend can be tested by name alone.
        std::shared_ptr<iIOBackend> getIOBackend(const std::string& iDomain) override
        {
            const auto found = fBackends.find(iDomain);
            return found != fBackends.end() ? found->second : nullptr;
        }
        std::map<std::string, std::shared_ptr<iIOBackend>> fBackends;
    };

    // Fails every operation the stream blocks use, as a broken store would.
    class cFailingBackend : public iIOBackend
    {
    public:
        // Answers yes so that a block that asks first still goes on to the call that throws.
        bool pathExists(const char*) override { return true; }
        std::unique_ptr<iIOStream> streamFromPath(const char* iPath) override { throw xReadError(iPath); }
        void appendPath(const char* iPath, const uint8_t*, uint64_t) override { throw xWriteError(iPath); }
        void flush() override { throw xWriteError("flush"); }
    };

    // Gives raw 4-byte floats counting up from iFirst. With iFirst 0, the sample at position n has
    // the value n.
    std::string floatBytes(int iCount, float iFirst)
    {
        std::string bytes(static_cast<size_t>(iCount) * 4, '\0');
        for (int k = 0; k < iCount; ++k)
        {
            const float value = iFirst + static_cast<float>(k);
            std::memcpy(&bytes[static_cast<size_t>(k) * 4], &value, 4);
        }
        return bytes;
    }

    struct StreamResourceBlocks : ::testing::Test, RecorderTest::cRootGraph
    {
        // Initialised here because the constructor body already adds the store to its map.
        std::shared_ptr<cBackendServices> fServices = std::make_shared<cBackendServices>();
        std::shared_ptr<cSQLiteBackend> fStore;
        cAudioBatchBuffer fOut{1};

        StreamResourceBlocks()
        {
            fStore = std::make_shared<cSQLiteBackend>(QVR::Test::makeTempDir() + "/streams.sqlite");
            fServices->fBackends["takes"] = fStore;
        }
        std::shared_ptr<Block::iBlock> makeBlock(const std::string& iName, const std::string& iType,
                                                 const std::string& iConfig = "")
        {
            Block::cBlockConstructArgs args = fContext.args("Root/" + iName, iType, iConfig, iName + "_");
            args.fServices = fServices;
            std::shared_ptr<Block::iBlock> block;
            Block::makeBlockFactory()->createBlock(block, args);
            if (block)
                add(iName, block);
            return block;
        }
        // Delivers the change right away, so the block knows the new text before the next pull.
        void setText(const std::string& iName, const std::string& iText)
        {
            fContext.fModel->setString(id(iName), iText.c_str(), -1);
            fContext.deliver();
        }
        void pull(const std::string& iPort)
        {
            fOut.fFlag = true;  // as the port data does before it pulls
            fOut.fGain = 0.0f;
            AudioTest::pullPort(fRoot, iPort, fOut, fStamp);
            fStamp += 64;
        }
        // Sets the range before the domain and path, so it already stands once the block has a
        // file to open. It prepares the root again, which also covers graphs that were running
        // before.
        std::shared_ptr<Block::iBlock> reader(const std::string& iPath, float iStart, float iEnd)
        {
            auto block = makeBlock("From", "cStreamFromResource");
            connect("From.out", "out");
            fRoot->prepare(44100.0f);
            set("From_SampleStart", iStart);
            set("From_SampleEnd", iEnd);
            setText("From_Domain", "takes");
            setText("From_Path", iPath);
            return block;
        }
    };
}

TEST_F(StreamResourceBlocks, PositionPairsCarry64BitPositions)
{
    Model::cFloatParam low, high;
    // The pair is position = high * 2^24 + low, as a float holds whole numbers exactly up to 2^24.
    // So 16777221 splits into 5 and 1, and 2^40 + 3 into 3 and 65536.
    const struct
    {
        uint64_t fPosition;
        float fLow, fHigh;
    } cases[] = {{0, 0.0f, 0.0f}, {16777216 + 5, 5.0f, 1.0f}, {(uint64_t(1) << 40) + 3, 3.0f, 65536.0f}};
    low.bind(fContext.fModel, "P", -1, fContext.fBindingHandle, "", false, false);
    high.bind(fContext.fModel, "PHigh", -1, fContext.fBindingHandle, "", false, false);
    for (const auto& c : cases)
    {
        Block::writePositionPair(low, high, c.fPosition);
        EXPECT_EQ(get("P"), c.fLow);
        EXPECT_EQ(get("PHigh"), c.fHigh);
        // get() sees the written values at once; the bound parameters are read back after the
        // delivery.
        fContext.deliver();
        EXPECT_EQ(Block::readPositionPair(low, high), c.fPosition);
    }
}

TEST_F(StreamResourceBlocks, PlaysBetweenStartAndEndThenNoData)
{
    fStore->writePath("day1/take.raw", floatBytes(1000, 0.0f));
    auto from = reader("day1/take.raw", 0.0f, 100.0f);  // a path with a folder streams too
    pull("out");
    EXPECT_FALSE(fOut.fFlag);
    EXPECT_EQ(fOut.fGain, 1.0f);
    EXPECT_EQ(fOut.fChannels[0][0], 0.0f);
    EXPECT_EQ(fOut.fChannels[0][63], 63.0f);
    // Only samples 64 to 99 are left before the end at 100. They fill the first 36 places of this
    // batch.
    pull("out");
    EXPECT_FALSE(fOut.fFlag);
    EXPECT_EQ(fOut.fChannels[0][35], 99.0f);
    EXPECT_EQ(fOut.fChannels[0][36], 0.0f) << "the rest of the batch is zero";
    pull("out");
    EXPECT_TRUE(fOut.fFlag);
    EXPECT_EQ(fOut.fGain, 1.0f);
    EXPECT_EQ(get("From_SamplePos"), 100.0f);

    // Moving the start jumps there; beyond the end the stream reads on until the file ends.
    set("From_SampleStart", 990.0f);
    // The new start of 990 lies past the end of 100, so that end no longer limits reading. The
    // file has ten samples left, which fill places 0 to 9.
    pull("out");
    EXPECT_FALSE(fOut.fFlag);
    EXPECT_EQ(fOut.fChannels[0][9], 999.0f);
    EXPECT_EQ(fOut.fChannels[0][10], 0.0f);
    pull("out");
    EXPECT_TRUE(fOut.fFlag);

    // The reload trigger reopens at the start and is back at 0 after that batch.
    fStore->appendPath("day1/take.raw", floatBytes(10, 1000.0f));
    set("From_ReloadTrig", 1.0f);
    pull("out");
    EXPECT_EQ(get("From_ReloadTrig"), 0.0f);
    // Reopening goes back to 990 and sees the appended samples too: 20 in all, from 990 to 1009,
    // which puts the position at 1010.
    EXPECT_EQ(fOut.fChannels[0][0], 990.0f);
    EXPECT_EQ(fOut.fChannels[0][19], 1009.0f);
    EXPECT_EQ(get("From_SamplePos"), 1010.0f);
}

TEST_F(StreamResourceBlocks, NoBackendOrNoFileMeansNoData)
{
    struct cCase
    {
        const char* fDomain;
        const char* fPath;
    } cases[] = {{"folder", "take.raw"}, {"takes", "missing.raw"}, {"takes", ""}, {"", "take.raw"}};
    fStore->writePath("take.raw", floatBytes(64, 1.0f));
    auto from = std::dynamic_pointer_cast<Block::cStreamFromResourceBlock>(reader("take.raw", 0.0f, 64.0f));
    pull("out");
    // A stream must be open first, or the first case could not show that changing the domain
    // closes it.
    ASSERT_TRUE(from->hasStream());
    EXPECT_FALSE(fOut.fFlag);
    for (const cCase& c : cases)
    {
        SCOPED_TRACE(std::string(c.fDomain) + "," + c.fPath);
        setText("From_Domain", c.fDomain);
        setText("From_Path", c.fPath);
        pull("out");
        EXPECT_FALSE(from->hasStream());
        EXPECT_TRUE(fOut.fFlag);
        EXPECT_EQ(fOut.fGain, 1.0f);
    }
}

TEST_F(StreamResourceBlocks, WriterAppendsFirstChannelOfBatchesWithData)
{
    auto source = add<cRampSource>("Src");
    source->fScale = 1.0f;
    auto to = makeBlock("To", "cStreamToResource");  // stereo: still writes channel 0 only
    ASSERT_TRUE(to);
    connect("Src.out", "To.in");
    connect("To.out", "out");
    fRoot->prepare(44100.0f);
    setText("To_Domain", "takes");
    setText("To_Path", "rec/one.raw");
    cAudioBatchBuffer stereo(2);
    const int32_t first = fStamp;
    for (int k = 0; k < 3; ++k)
    {
        // The batch is marked as having data before the pull, and the writer appends only such
        // batches.
        stereo.fFlag = false;
        AudioTest::pullPort(fRoot, "out", stereo, fStamp);
        fStamp += 64;
        // fStamp has already moved on, so the batch began 64 frames earlier.
        EXPECT_EQ(stereo.fChannels[1][0], -static_cast<float>(fStamp - 64 + 1)) << "passes the audio on";
    }
    source->fGain = 0.0f;  // a batch without data appends nothing, whatever its gain
    stereo.fFlag = true;
    AudioTest::pullPort(fRoot, "out", stereo, fStamp);
    fStamp += 64;
    // Three batches of 64 floats with 4 bytes are 768 bytes. Writing both channels would have
    // given 1536.
    ASSERT_EQ(fStore->getPathSize("rec/one.raw"), 768u);

    // This connects "out" to the reader, so the pulls below bring the file's samples and not the
    // writer's input.
    auto from = reader("rec/one.raw", 0.0f, 1000.0f);
    std::vector<float> back;
    // Three pulls empty the file. The fourth finds its end, is flagged as having no data and adds
    // nothing.
    for (int k = 0; k < 4; ++k)
    {
        pull("out");
        if (!fOut.fFlag)
            back.insert(back.end(), fOut.fChannels[0], fOut.fChannels[0] + 64);
    }
    ASSERT_EQ(back.size(), 192u);
    for (int32_t frame = 0; frame < 192; ++frame)
        ASSERT_EQ(back[static_cast<size_t>(frame)], static_cast<float>(first + frame + 1)) << frame;
}

TEST_F(StreamResourceBlocks, WriterFlushesOnSwitchAndReload)
{
    // The limit of 1 MiB is far above these batches of 256 bytes, so held data reaches the store
    // through a flush and not because the buffer is full.
    auto buffered = std::make_shared<cBufferedBackend>(fStore, 1 << 20);
    fServices->fBackends["buffered"] = buffered;
    add<cRampSource>("Src");
    makeBlock("To", "cStreamToResource", "mono");
    connect("Src.out", "To.in");
    connect("To.out", "out");
    fRoot->prepare(44100.0f);
    setText("To_Domain", "buffered");
    setText("To_Path", "a.raw");
    const auto batchAt = [&](int32_t iStamp) {
        fOut.fFlag = false;
        AudioTest::pullPort(fRoot, "out", fOut, iStamp);
    };
    // The first append of a new file goes through; later ones are held until a flush.
    batchAt(0);
    batchAt(64);
    EXPECT_EQ(fStore->getPathSize("a.raw"), 256u);
    setText("To_Path", "b.raw");
    // The path change takes effect in this batch: the held half of a.raw is flushed first, and
    // then b.raw gets its first append, which goes straight through.
    batchAt(128);
    EXPECT_EQ(fStore->getPathSize("a.raw"), 512u) << "flushed before switching";
    batchAt(192);
    EXPECT_EQ(fStore->getPathSize("b.raw"), 256u);
    set("To_ReloadTrig", 1.0f);
    batchAt(256);
    EXPECT_EQ(get("To_ReloadTrig"), 0.0f);
    // The flush comes before the append of this batch, which is itself held. Otherwise the size
    // would be 768.
    EXPECT_EQ(fStore->getPathSize("b.raw"), 512u) << "the reload flushes the path it keeps";
}

TEST_F(StreamResourceBlocks, BackendErrorDoesNotTerminate)
{
    QVR::Test::cCapturedLog log;
    fServices->fBackends["broken"] = std::make_shared<cFailingBackend>();
    auto source = add<cRampSource>("Src");
    // A constant level gives the same expected sample in all three rounds.
    source->fLevel = 0.5f;
    auto to = std::dynamic_pointer_cast<Block::cStreamToResourceBlock>(makeBlock("To", "cStreamToResource", "mono"));
    connect("Src.out", "To.in");
    connect("To.out", "out");
    auto from = std::dynamic_pointer_cast<Block::cStreamFromResourceBlock>(makeBlock("From", "cStreamFromResource"));
    connect("From.out", "outFrom");
    fRoot->prepare(44100.0f);
    for (const char* block : {"To", "From"})
    {
        setText(std::string(block) + "_Domain", "broken");
        setText(std::string(block) + "_Path", "x.raw");
    }
    // The first round makes both blocks fail. The other two show that they have given up the
    // backend or stream and do not try, or log, again.
    for (int k = 0; k < 3; ++k)
    {
        fOut.fFlag = false;
        AudioTest::pullPort(fRoot, "out", fOut, fStamp);
        EXPECT_EQ(fOut.fChannels[0][0], 0.5f) << "the audio still passes";
        fOut.fFlag = true;
        AudioTest::pullPort(fRoot, "outFrom", fOut, fStamp);
        EXPECT_TRUE(fOut.fFlag);
        fStamp += 64;
    }
    EXPECT_FALSE(to->hasBackend());
    EXPECT_FALSE(from->hasStream());
    // The log line names domain and path and then carries the text of the exception.
    EXPECT_TRUE(log.contains("Stream to broken,x.raw stopped: append failed: Write error on x.raw"));
    EXPECT_TRUE(log.contains("Stream from broken,x.raw stopped: open failed: Read error on x.raw"));
    // Counts the lines of both blocks, so 2 means one report from each over three rounds.
    size_t reports = 0;
    for (const std::string& line : log.lines())
        reports += line.find("stopped:") != std::string::npos ? 1 : 0;
    EXPECT_EQ(reports, 2u) << "logged once each";
}
