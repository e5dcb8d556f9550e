#include "StorageTestSupport.h"

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>
#include <juce_core/juce_core.h>

#include <chrono>
#include <set>
#include <sstream>

using namespace StorageTest;

namespace
{
    struct tChildReport
    {
        std::set<uint32_t> fCommitted;
        std::set<uint32_t> fAppended;
        int64_t fLastWriting = -1;
        int64_t fLastAppending = -1;
    };

    tChildReport parseReport(const std::string& iOutput)
    {
        tChildReport report;
        std::istringstream lines(iOutput);
        std::string word;
        int64_t item;
        while (lines >> word >> item)
        {
            if (word == "committed")
                report.fCommitted.insert(static_cast<uint32_t>(item));
            else if (word == "appended")
                report.fAppended.insert(static_cast<uint32_t>(item));
            else if (word == "writing")
                report.fLastWriting = item;
            else if (word == "appending")
                report.fLastAppending = item;
        }
        return report;
    }

    // Starts the writer on the file and kills it with SIGKILL as soon as it reports iMarker.
    std::string runWriterUntil(const std::string& iDatabaseFile, const std::string& iMarker)
    {
        juce::ChildProcess child;
        EXPECT_TRUE(child.start(juce::StringArray{STORE_CRASH_WRITER, iDatabaseFile.c_str()},
                                juce::ChildProcess::wantStdOut));
        std::string output;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        char byte;
        // One byte at a time: the read returns as soon as the child has written anything.
        while (output.find(iMarker + "\n") == std::string::npos && std::chrono::steady_clock::now() < deadline &&
               child.readProcessOutput(&byte, 1) == 1)
            output += byte;
        EXPECT_TRUE(child.kill());
        while (child.readProcessOutput(&byte, 1) == 1)
            output += byte;
        EXPECT_TRUE(child.waitForProcessToFinish(20000));
        EXPECT_NE(output.find(iMarker + "\n"), std::string::npos) << output;
        return output;
    }
}

TEST(SQLiteCrash, KilledWriterLeavesEveryCommittedItemIntact)
{
    for (const char* marker : {"writing 3", "appending 4", "writing 8"})
    {
        SCOPED_TRACE(marker);
        const std::string databaseFile = databasePathIn(QVR::Test::makeTempDir());
        const tChildReport report = parseReport(runWriterUntil(databaseFile, marker));
        ASSERT_FALSE(report.fCommitted.empty());

        {
            SQLite::Database check(databaseFile, SQLite::OPEN_READWRITE);
            EXPECT_EQ(check.execAndGet("PRAGMA integrity_check").getString(), "ok");
            EXPECT_EQ(check.execAndGet("SELECT count(*) FROM pragma_foreign_key_check").getInt(), 0);
        }
        cSQLiteBackend store(databaseFile);
        for (uint32_t item : report.fCommitted)
        {
            const std::string path = "items/" + std::to_string(item) + ".bin";
            ASSERT_TRUE(store.pathExists(path.c_str())) << path;
            std::vector<uint8_t> bytes;
            store.readPath(path.c_str(), bytes);
            EXPECT_TRUE(bytes == makeBytes(crashItemSize(item), item)) << path;
        }
        // The item being written when the kill came is there whole or not at all.
        const std::string inFlight = "items/" + std::to_string(report.fLastWriting) + ".bin";
        ::testing::Test::RecordProperty(std::string("inFlightSurvived ") + marker,
                                        store.pathExists(inFlight.c_str()) ? "yes" : "no");
        if (report.fCommitted.count(static_cast<uint32_t>(report.fLastWriting)) == 0 &&
            store.pathExists(inFlight.c_str()))
        {
            std::vector<uint8_t> bytes;
            store.readPath(inFlight.c_str(), bytes);
            const uint32_t item = static_cast<uint32_t>(report.fLastWriting);
            EXPECT_TRUE(bytes == makeBytes(crashItemSize(item), item)) << inFlight;
        }
        EXPECT_FALSE(store.pathExists(("items/" + std::to_string(report.fLastWriting + 1) + ".bin").c_str()));

        // The journal holds every reported append, in order, and at most the one in flight beyond.
        std::string expected;
        for (uint32_t item : report.fAppended)
            expected += std::to_string(item) + "\n";
        const std::string journal = store.pathExists("journal.txt") ? store.readPath("journal.txt") : "";
        const std::string inFlightLine = std::to_string(report.fLastAppending) + "\n";
        EXPECT_TRUE(journal == expected || journal == expected + inFlightLine) << journal;

        store.writePath("after/restart.txt", std::string("still writable"));
        EXPECT_EQ(store.readPath("after/restart.txt"), "still writable");
    }
}

namespace
{
    // The writer as a running second process; output is read up to a marker on demand.
    class cRunningWriter
    {
    public:
        explicit cRunningWriter(const std::string& iDatabaseFile)
        {
            fStarted = fChild.start(juce::StringArray{STORE_CRASH_WRITER, iDatabaseFile.c_str()},
                                    juce::ChildProcess::wantStdOut);
        }
        ~cRunningWriter()
        {
            fChild.kill();
            fChild.waitForProcessToFinish(20000);
        }
        bool started() const { return fStarted; }

        // Reads until the writer reports a commit of an item at or after iItem; false when it ended first.
        bool waitForCommitOf(uint32_t iItem)
        {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
            char byte;
            while (std::chrono::steady_clock::now() < deadline && fChild.readProcessOutput(&byte, 1) == 1)
            {
                fOutput += byte;
                if (byte == '\n')
                {
                    const tChildReport report = parseReport(fOutput);
                    if (!report.fCommitted.empty() && *report.fCommitted.rbegin() >= iItem)
                        return true;
                }
            }
            return false;
        }
        uint32_t lastCommitted() const
        {
            const tChildReport report = parseReport(fOutput);
            return report.fCommitted.empty() ? 0 : *report.fCommitted.rbegin();
        }
        const std::string& output() const { return fOutput; }

    private:
        juce::ChildProcess fChild;
        bool fStarted = false;
        std::string fOutput;
    };
}

TEST(SQLiteTwoProcesses, OpeningWhileAnotherProcessWritesWaitsAndBothKeepWorking)
{
    const std::string databaseFile = databasePathIn(QVR::Test::makeTempDir());
    cRunningWriter writer(databaseFile);
    ASSERT_TRUE(writer.started());
    ASSERT_TRUE(writer.waitForCommitOf(1)) << writer.output();

    for (int round = 0; round < 40; ++round)
    {
        SCOPED_TRACE(round);
        try
        {
            cSQLiteBackend store(databaseFile);
            const std::string path = "second/" + std::to_string(round) + ".bin";
            const std::string moved = "second/moved-" + std::to_string(round) + ".bin";
            const std::vector<uint8_t> bytes = makeBytes(300000 + round, 7000 + round);
            store.writePath(path.c_str(), bytes.data(), bytes.size());
            store.movePath(path.c_str(), moved.c_str());
            std::vector<uint8_t> back;
            store.readPath(moved.c_str(), back);
            EXPECT_TRUE(back == bytes);
        }
        catch (const std::exception& e)
        {
            ADD_FAILURE() << e.what();
        }
    }
    // The writer was not stopped by the second process: it goes on committing.
    const uint32_t before = writer.lastCommitted();
    EXPECT_TRUE(writer.waitForCommitOf(before + 2)) << writer.output();
    EXPECT_EQ(writer.output().find("locked"), std::string::npos) << writer.output();
}
