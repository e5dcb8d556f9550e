/*
 * Tests a write buffer placed over another storage backend: small appends stay in memory until
 * they reach a threshold, yet reads, sizes and times must answer as if they were already written.
 * The fixture stacks three layers, fBuffered over fRecorder over fStore, and the tests compare
 * them: what a caller sees, which calls came through, and what was stored. A flush, or the
 * destruction of fBuffered, pushes the held bytes down, after which the top and the bottom must
 * agree. Tests that write straight to fStore create items that the buffer has no record of.
 */
#include "StorageTestSupport.h"
#include "tavrin/storage/BufferedBackend.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

using namespace StorageTest;

namespace
{
    // In bytes. The tests below count on this value: 1048 appends of 1000 bytes stay 576 bytes
    // short of it, and one more reaches it.
    const uint64_t kThreshold = 1048576;

    // Answers getCapabilities alone and inherits the rest of the interface, which is enough to try
    // the checks in the buffer's constructor.
    class cCapabilityBackend : public iIOBackend
    {
    public:
        explicit cCapabilityBackend(uint32_t iBits) : fBits(iBits) {}
        uint32_t getCapabilities() override { return fBits; }

    private:
        uint32_t fBits;
    };

    // A wrapper over a recording backend over a real store in a fresh folder.
    class BufferedBackend : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            // Built from the bottom up, as each layer is handed the one below it. The fixture
            // keeps its own pointers to the lower two, so a test can still look at them after
            // fBuffered is gone.
            fStore = std::make_shared<cSQLiteBackend>(databasePathIn(QVR::Test::makeTempDir()));
            fRecorder = std::make_shared<cRecordingBackend>(fStore);
            fBuffered = std::make_unique<cBufferedBackend>(fRecorder, kThreshold);
        }

        // Reads below the buffer, so bytes that are still pending are missing from the result.
        std::vector<uint8_t> wrappedContent(const char* iPath)
        {
            std::vector<uint8_t> bytes;
            fStore->readPath(iPath, bytes);
            return bytes;
        }

        // Reads through the buffer: the flushed part followed by the pending bytes.
        std::vector<uint8_t> content(const char* iPath)
        {
            std::vector<uint8_t> bytes;
            fBuffered->readPath(iPath, bytes);
            return bytes;
        }

        std::shared_ptr<cSQLiteBackend> fStore;
        std::shared_ptr<cRecordingBackend> fRecorder;
        // Held by a unique_ptr so that a test can run the destructor with reset() and then check
        // what it wrote.
        std::unique_ptr<cBufferedBackend> fBuffered;
    };
}

TEST(BufferedBackendConstruction, NeedsAReadingAndWritingBackend)
{
    // Bit 1 stands for reading and bit 2 for writing. A backend with neither gets the message
    // about reading, so that check comes first.
    const std::pair<uint32_t, const char*> cases[] = {
        {0, "Provided backend needs to have read capabilities"},
        {2, "Provided backend needs to have read capabilities"},
        {1, "Provided backend needs to have write capabilities"},
    };
    for (const auto& c : cases)
    {
        try
        {
            cBufferedBackend buffered(std::make_shared<cCapabilityBackend>(c.first), kThreshold);
            // Reached only when the constructor accepts a backend that it should refuse.
            ADD_FAILURE() << "built over capabilities " << c.first;
        }
        catch (const xIOBackendError& e)
        {
            EXPECT_STREQ(e.what(), c.second) << "capabilities " << c.first;
        }
    }
    cBufferedBackend buffered(std::make_shared<cCapabilityBackend>(3), kThreshold);
    EXPECT_EQ(buffered.getCapabilities(), 3u);
    // The lambda turns the exception into its text. If nothing is thrown it returns an empty
    // string, which fails the comparison as well.
    EXPECT_EQ([&] {
        try
        {
            buffered.streamFromFile("a");
        }
        catch (const std::runtime_error& e)
        {
            return std::string(e.what());
        }
        return std::string();
    }(),
              "Not implemented");
}

TEST_F(BufferedBackend, AppendsStayPendingBelowTheThresholdThenGoThroughInTwoCalls)
{
    const std::vector<uint8_t> piece = makeBytes(1000, 7);
    std::vector<uint8_t> expected;
    // Keeps the expected content in step with each append, so both can be compared at any point.
    auto append = [&] {
        fBuffered->appendPath("log/events.bin", piece.data(), piece.size());
        expected = concat(expected, piece);
    };
    append();  // the item does not exist yet: written through whole
    // 1048 * 1000 = 1,048,000 bytes are now pending, just under the threshold, so the recorder has
    // seen nothing but the first write.
    for (int i = 0; i < 1048; ++i)
        append();
    EXPECT_EQ(fRecorder->calls(), std::vector<std::string>{"writePath log/events.bin 1000"});
    // The full size counts both parts, 1000 + 1,048,000; the flushed size counts what the wrapped
    // backend already has.
    EXPECT_EQ(fBuffered->getPathSize("log/events.bin"), 1049000u);
    EXPECT_EQ(fBuffered->getFlushedPathSize("log/events.bin"), 1000u);
    // Reading must not flush: the calls checked further down still show the pending bytes going
    // out in one piece.
    EXPECT_EQ(content("log/events.bin"), expected);

    append();  // 1,048,000 pending + 1,000 reaches the threshold
    // The pending bytes go first and the new piece follows in a call of its own, which keeps the
    // order of the appends without joining the two in memory.
    EXPECT_EQ(fRecorder->calls(), (std::vector<std::string>{"writePath log/events.bin 1000",
                                                            "appendPath log/events.bin 1048000",
                                                            "appendPath log/events.bin 1000"}));
    EXPECT_EQ(fBuffered->getFlushedPathSize("log/events.bin"), fBuffered->getPathSize("log/events.bin"));
    EXPECT_EQ(wrappedContent("log/events.bin"), expected);
}

TEST_F(BufferedBackend, LargeAppendGoesThroughAfterThePendingBytes)
{
    fBuffered->writePath("big.bin", makeBytes(5, 1).data(), 5);
    // The source vector is gone at the end of each statement, so the buffer has to keep a copy of
    // the bytes. The three pieces later leave as a single append of 30.
    for (uint32_t seed = 2; seed <= 4; ++seed)
        fBuffered->appendPath("big.bin", makeBytes(10, seed).data(), 10);
    const std::vector<uint8_t> large = makeBytes(kThreshold, 9);
    // This piece reaches the threshold by itself. The 30 pending bytes must still go out before
    // it, or the item would end up in the wrong order.
    fBuffered->appendPath("big.bin", large.data(), large.size());

    EXPECT_EQ(fRecorder->calls(),
              (std::vector<std::string>{"writePath big.bin 5", "appendPath big.bin 30", "appendPath big.bin 1048576"}));
    std::vector<uint8_t> expected = makeBytes(5, 1);
    for (uint32_t seed = 2; seed <= 4; ++seed)
        expected = concat(expected, makeBytes(10, seed));
    EXPECT_EQ(wrappedContent("big.bin"), concat(expected, large));
}

TEST_F(BufferedBackend, PendingBytesShowInSizesReadsAndTimes)
{
    const std::vector<uint8_t> head = makeBytes(2000, 1), tail = makeBytes(500, 2);
    // Written below the buffer, so the append that follows is the first the buffer hears of this
    // item. As the item exists, its bytes are held and not written through.
    fStore->writePath("data/item.bin", head.data(), head.size());
    fStore->writePath("data/other.bin", head.data(), 10);
    // The two clock readings enclose the append, which gives the range that its modified time must
    // fall in.
    const auto beforeAppend = std::chrono::system_clock::now();
    fBuffered->appendPath("data/item.bin", tail.data(), tail.size());
    const auto afterAppend = std::chrono::system_clock::now();

    EXPECT_TRUE(fRecorder->calls().empty());
    EXPECT_EQ(fBuffered->getPathSize("data/item.bin"), 2500u);
    EXPECT_EQ(fBuffered->getFileSize("item.bin"), 2500u);
    EXPECT_EQ(content("data/item.bin"), concat(head, tail));
    std::vector<uint8_t> byName;
    fBuffered->readFile("item.bin", byName);
    EXPECT_EQ(byName, concat(head, tail));
    // Nothing is pending for this item, so the answer is the wrapped store's content as it is.
    EXPECT_EQ(fBuffered->readFile("other.bin").size(), 10u);

    // The store keeps whole seconds; the pending record's time is the append's own.
    const auto modified = fBuffered->getModifiedTime("data/item.bin");
    EXPECT_GE(modified, beforeAppend);
    EXPECT_LE(modified, afterAppend);
    // An append changes the modified time but not the created time, which still comes from the
    // store.
    EXPECT_EQ(fBuffered->getCreatedTime("data/item.bin"), fStore->getCreatedTime("data/item.bin"));
    EXPECT_EQ(fBuffered->getModifiedTime("data/other.bin"), fStore->getModifiedTime("data/other.bin"));

    EXPECT_TRUE(fBuffered->pathExists("data/item.bin"));
    EXPECT_TRUE(fBuffered->fileExists("item.bin"));
    EXPECT_FALSE(fBuffered->pathExists("data/none.bin"));
    // A missing item has to throw from every kind of query; a size of 0 would look like an empty
    // item.
    EXPECT_THROW(fBuffered->getPathSize("data/none.bin"), xFileNotFound);
    EXPECT_THROW(fBuffered->getFileSize("none.bin"), xFileNotFound);
    EXPECT_THROW(content("data/none.bin"), xFileNotFound);
    EXPECT_THROW(fBuffered->readFile("none.bin"), xFileNotFound);
    EXPECT_THROW(fBuffered->getCreatedTime("data/none.bin"), xFileNotFound);
    EXPECT_THROW(fBuffered->getModifiedTime("data/none.bin"), xFileNotFound);
}

TEST_F(BufferedBackend, StreamReadsAcrossTheFlushedPartIntoThePendingBytes)
{
    // The border between the flushed and the pending bytes is at offset 2000.
    const std::vector<uint8_t> head = makeBytes(2000, 1), tail = makeBytes(500, 2);
    fBuffered->writePath("s.bin", head.data(), head.size());
    fBuffered->appendPath("s.bin", tail.data(), tail.size());
    const std::vector<uint8_t> whole = concat(head, tail);

    auto stream = fBuffered->streamFromPath("s.bin");
    std::vector<uint8_t> bytes;
    EXPECT_EQ(stream->read(0, bytes), 0u);
    stream->seek(1500);
    // From 1500 there are 500 flushed and 500 pending bytes left, so asking for 10000 gives 1000
    // in one call.
    EXPECT_EQ(stream->read(10000, bytes), 1000u);
    EXPECT_EQ(bytes, std::vector<uint8_t>(whole.begin() + 1500, whole.end()));
    EXPECT_EQ(stream->getPosition(), 2500u);
    // At the end, a read gives 0 bytes and no error.
    EXPECT_EQ(stream->read(10, bytes), 0u);

    // Seeking into the pending bytes and back into the flushed part.
    const std::pair<uint64_t, uint64_t> reads[] = {{2100, 50}, {10, 100}, {1999, 2}, {0, 2500}, {2499, 5}};
    for (const auto& r : reads)
    {
        std::vector<uint8_t> got;
        stream->seek(r.first);
        // Cut to what is left of the item: at 2499 that is 2500 - 2499 = 1 byte, not 5.
        const uint64_t expectedCount = std::min<uint64_t>(r.second, whole.size() - r.first);
        EXPECT_EQ(stream->read(r.second, got), expectedCount) << r.first;
        EXPECT_EQ(got, std::vector<uint8_t>(whole.begin() + r.first, whole.begin() + r.first + expectedCount));
    }
    auto fresh = fBuffered->streamFromPath("s.bin");
    // 333 doesn't divide 2000, so the seventh piece, which starts at 1998, crosses the border.
    EXPECT_EQ(readThroughStream(*fresh, 333), whole);

    fBuffered->removePath("s.bin");
    // An open stream doesn't keep its item alive. It stands at the end here, where an existing
    // item would give 0 bytes, so the exception can only come from the removal.
    EXPECT_THROW(stream->read(1, bytes), xFileNotFound);
}

TEST_F(BufferedBackend, WriteAndRemoveDropPendingBytes)
{
    fBuffered->writePath("w.bin", makeBytes(100, 1).data(), 100);
    fBuffered->appendPath("w.bin", makeBytes(50, 2).data(), 50);
    // A write replaces the whole item, pending bytes included. If the 50 bytes were kept, the next
    // flush would add them to the new 30.
    fBuffered->writePath("w.bin", makeBytes(30, 3).data(), 30);
    EXPECT_EQ(content("w.bin"), makeBytes(30, 3));

    fBuffered->writePath("r.bin", makeBytes(100, 1).data(), 100);
    fBuffered->appendPath("r.bin", makeBytes(50, 2).data(), 50);
    fBuffered->removePath("r.bin");
    EXPECT_FALSE(fBuffered->pathExists("r.bin"));
    EXPECT_FALSE(fBuffered->fileExists("r.bin"));

    fRecorder->clearCalls();
    // Both items had pending bytes before. Any left behind would show up here as a call, and for
    // r.bin could bring the removed item back.
    fBuffered->flush();
    EXPECT_TRUE(fRecorder->calls().empty());
    EXPECT_EQ(wrappedContent("w.bin"), makeBytes(30, 3));
    EXPECT_FALSE(fStore->pathExists("r.bin"));
}

TEST_F(BufferedBackend, MoveCarriesPendingBytesToTheNewPath)
{
    fBuffered->writePath("old/a.bin", makeBytes(100, 1).data(), 100);
    fBuffered->appendPath("old/a.bin", makeBytes(50, 2).data(), 50);
    // At this point 100 bytes are in the wrapped store and 50 are pending. Both parts have to
    // move, or the item would be split over two paths.
    fBuffered->movePath("old/a.bin", "new/b.bin");
    const std::vector<uint8_t> expected = concat(makeBytes(100, 1), makeBytes(50, 2));

    // The old item must be gone by path and by file name, since the buffer answers to both.
    EXPECT_FALSE(fBuffered->pathExists("old/a.bin"));
    EXPECT_FALSE(fBuffered->fileExists("a.bin"));
    EXPECT_EQ(content("new/b.bin"), expected);
    EXPECT_EQ(fBuffered->readFile("b.bin"), std::string(expected.begin(), expected.end()));

    fRecorder->clearCalls();
    fBuffered->flush();
    // The pending bytes were not written by the move: they leave now, under the new path.
    EXPECT_EQ(fRecorder->calls(), std::vector<std::string>{"appendPath new/b.bin 50"});
    EXPECT_EQ(wrappedContent("new/b.bin"), expected);

    // A path that neither side knows is no error; moving onto itself changes nothing.
    EXPECT_NO_THROW(fBuffered->movePath("nowhere.bin", "elsewhere.bin"));
    EXPECT_FALSE(fBuffered->pathExists("elsewhere.bin"));
    fBuffered->movePath("new/b.bin", "new/b.bin");
    EXPECT_EQ(content("new/b.bin"), expected);
}

TEST_F(BufferedBackend, MoveOntoAPathWithPendingBytesReplacesThem)
{
    fBuffered->writePath("target.bin", makeBytes(10, 1).data(), 10);
    fBuffered->appendPath("target.bin", makeBytes(20, 2).data(), 20);
    // The buffer has no record of the source, while the target has 10 flushed and 20 pending
    // bytes.
    fStore->writePath("source.bin", makeBytes(40, 3).data(), 40);

    fBuffered->movePath("source.bin", "target.bin");
    EXPECT_EQ(content("target.bin"), makeBytes(40, 3));
    // The flush shows whether the target's old pending bytes were dropped; otherwise the stored
    // item would grow from 40 to 60 bytes.
    fBuffered->flush();
    EXPECT_EQ(wrappedContent("target.bin"), makeBytes(40, 3));
}

TEST_F(BufferedBackend, NameSharedByTwoPathsReadsOneWholeItem)
{
    // Goes straight to the store, so b/same.txt is the one item of this name that the buffer has
    // recorded.
    fStore->writePath("a/same.txt", std::string("first item"));
    fBuffered->writePath("b/same.txt", std::string("second"));
    fBuffered->appendPath("b/same.txt", std::string(" item"));

    EXPECT_EQ(fBuffered->readFile("same.txt"), "second item");
    // The 6 flushed and 5 pending bytes of b/same.txt; nothing of the other item is mixed in.
    EXPECT_EQ(fBuffered->getFileSize("same.txt"), 11u);

    // Once b's record goes, the name is answered by the wrapped store alone.
    fBuffered->removePath("b/same.txt");
    EXPECT_EQ(fBuffered->readFile("same.txt"), "first item");

    // Two recorded paths: removing the one the name points at hands the name to the other.
    fBuffered->writePath("c/twin.txt", std::string("c"));
    fBuffered->appendPath("c/twin.txt", std::string("+pending"));
    // The later write takes over the name twin.txt, while c/twin.txt keeps its own record and its
    // pending bytes.
    fBuffered->writePath("d/twin.txt", std::string("d"));
    fBuffered->removePath("d/twin.txt");
    EXPECT_EQ(fBuffered->readFile("twin.txt"), "c+pending");
}

TEST_F(BufferedBackend, FlushAndDestructionWriteEveryPendingByteInOrder)
{
    std::map<std::string, std::vector<uint8_t>> expected;
    for (int item = 0; item < 3; ++item)
    {
        const std::string path = "items/" + std::to_string(item) + ".bin";
        fBuffered->writePath(path.c_str(), makeBytes(7, item).data(), 7);
        expected[path] = makeBytes(7, item);
        // The 20 pieces add up to 2190 bytes an item, far below the threshold, so they are all
        // pending when flush is called.
        for (uint32_t round = 0; round < 20; ++round)
        {
            // Length and seed both change with the round, so lost, swapped or misplaced pieces
            // would alter the content.
            const std::vector<uint8_t> piece = makeBytes(100 + round, item * 100 + round);
            fBuffered->appendPath(path.c_str(), piece.data(), piece.size());
            expected[path] = concat(expected[path], piece);
        }
    }
    fRecorder->clearCalls();
    fBuffered->flush();
    // One append for each item, not one for each of the 60 pieces.
    EXPECT_EQ(fRecorder->calls().size(), 3u);
    fBuffered->flush();
    EXPECT_EQ(fRecorder->calls().size(), 3u) << "a second flush has nothing to write";

    // Records stay after a flush: the next appends are held again, then written by the destructor.
    fBuffered->appendPath("items/0.bin", std::string("tail"));
    EXPECT_EQ(fRecorder->calls().size(), 3u);
    const std::string tail("tail");
    expected["items/0.bin"].insert(expected["items/0.bin"].end(), tail.begin(), tail.end());
    // No flush comes before this, so the four bytes of the tail reach the store through the
    // destructor alone.
    fBuffered.reset();
    for (const auto& item : expected)
        EXPECT_EQ(wrappedContent(item.first.c_str()), item.second) << item.first;
}

TEST_F(BufferedBackend, FailedWriteThroughKeepsTheBytesNotAccepted)
{
    const std::vector<uint8_t> piece = makeBytes(1000, 5);
    fBuffered->writePath("f.bin", piece.data(), piece.size());
    // Leaves 1,048,000 bytes pending, so the next append has to write through.
    for (int i = 0; i < 1048; ++i)
        fBuffered->appendPath("f.bin", piece.data(), piece.size());

    fRecorder->failNextAppend();
    EXPECT_THROW(fBuffered->appendPath("f.bin", piece.data(), piece.size()), xWriteError);
    // The count is 1000 written and 1,048,000 pending. As the refused piece is not taken over, a
    // caller can repeat the append without doubling its bytes.
    EXPECT_EQ(fBuffered->getPathSize("f.bin"), 1049000u) << "the pending bytes stay, the refused call adds nothing";

    // The failure was set for one append, so this flush gets through and nothing held before is
    // lost.
    fBuffered->flush();
    EXPECT_EQ(fStore->getPathSize("f.bin"), 1049000u);
}

TEST_F(BufferedBackend, ForEachPathUnitesRecordedAndWrappedPaths)
{
    fStore->writePath("wrapped/x", std::string("x"));
    fStore->writePath("wrapped/y", std::string("y"));
    fBuffered->writePath("recorded/z", std::string("z"));
    // wrapped/x is now known to both sides, which makes it the path that could be listed twice.
    fBuffered->appendPath("wrapped/x", std::string("+"));

    // A multiset, because a plain set would hide a path that was reported twice.
    std::multiset<std::string> seen;
    fBuffered->forEachPath([&](const char* iPath) {
        seen.insert(iPath);
        EXPECT_TRUE(fBuffered->pathExists(iPath));  // the callback runs without the lock
    });
    EXPECT_EQ(seen, (std::multiset<std::string>{"recorded/z", "wrapped/x", "wrapped/y"}));

    std::vector<std::string> listed;
    fBuffered->listPaths(listed, "");
    fBuffered->listFiles(listed, "nothing");
    EXPECT_TRUE(listed.empty());
}

TEST_F(BufferedBackend, ThreadsAppendingAndReadingAtOnceLoseNothing)
{
    // Each thread appends 400 * 4000 = 1,600,000 bytes, so every path crosses the threshold while
    // the other threads are at work.
    const int kThreads = 4, kAppends = 400;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([this, t] {
            // Each thread has a path to itself, so the order of its bytes and the size at each
            // step are known in spite of the others.
            const std::string path = "thread/" + std::to_string(t);
            for (int i = 0; i < kAppends; ++i)
            {
                const std::vector<uint8_t> piece = makeBytes(4000, t * 1000 + i);
                fBuffered->appendPath(path.c_str(), piece.data(), piece.size());
                if (i % 50 == 0)
                {
                    // Has to be right at once, however much of the item is pending at that moment.
                    EXPECT_EQ(fBuffered->getPathSize(path.c_str()), 4000u * (i + 1));
                }
            }
        });
    // The threads use fBuffered through this, so they must have ended before it is destroyed.
    for (auto& thread : threads)
        thread.join();
    fBuffered.reset();
    for (int t = 0; t < kThreads; ++t)
    {
        std::vector<uint8_t> expected;
        for (int i = 0; i < kAppends; ++i)
            expected = concat(expected, makeBytes(4000, t * 1000 + i));
        EXPECT_EQ(wrappedContent(("thread/" + std::to_string(t)).c_str()), expected) << t;
    }
}

TEST_F(BufferedBackend, TraceScopesNameClassAndOperation)
{
    QVR::Test::cCapturedLog log;
    // The switch belongs to no object, so the test turns it off again at the end and leaves no
    // tracing on for later tests.
    setTraceEnabled(true);
    fBuffered->writePath("t/a.bin", std::string("abc"));
    fBuffered->appendPath("t/a.bin", std::string("d"));
    fBuffered->readPath("t/a.bin");
    auto stream = fBuffered->streamFromPath("t/a.bin");
    std::vector<uint8_t> bytes;
    stream->seek(1);
    stream->read(10, bytes);
    stream.reset();
    // The byte "d" is still pending. Destroying the buffer flushes it, and that is what brings the
    // wrapped store's appendPath into the log.
    fBuffered.reset();
    setTraceEnabled(false);

    for (const char* name :
         {"cBufferedBackend::writePath", "cBufferedBackend::appendPath", "cBufferedBackend::readPath",
          "cBufferedBackend::getFlushedPathSize", "cBufferedBackend::readBufferedDataAt",
          "cBufferedBackend::cBufferedStream::seek", "cBufferedBackend::cBufferedStream::read",
          "cBufferedBackend::flush", "cSQLiteBackend::writePath", "cSQLiteBackend::appendPath",
          "cSQLiteBackend::getPathSize", "cSQLiteBackend::cSQLiteStream::cSQLiteStream",
          "cSQLiteBackend::cSQLiteStream::read"})
        EXPECT_TRUE(log.contains(name)) << name;
}
