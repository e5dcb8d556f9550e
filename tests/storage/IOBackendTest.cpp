/*
 * Tests the storage interface by itself, without a real store: the texts of its exceptions, what
 * its operations do when a backend doesn't override them, and the helpers for file names and UTC
 * times. cMapBackend keeps items in memory and overrides just enough for the inherited movePath
 * and getModifiedTime to run on top of it. A bare iIOBackend shows the other side, where
 * operations refuse with one common message. The helper tests go through tables of inputs and
 * expected results.
 */
#include "StorageContents.h"
#include "tavrin/storage/IOBackend.h"
#include "tavrin/storage/IOBackendPaths.h"
#include "tavrin/storage/UtcTimeText.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

using StorageTest::whatOf;

namespace
{
    // Offers only what the interface's own movePath and getModifiedTime need.
    class cMapBackend : public iIOBackend
    {
    public:
        using iIOBackend::readFile;
        using iIOBackend::readPath;
        using iIOBackend::writePath;

        std::map<std::string, std::vector<uint8_t>> fItems;
        // Has the same keys as fItems: writePath and removePath change both maps together.
        std::map<std::string, tTime> fWriteTimes;

        bool pathExists(const char* iPath) override { return fItems.count(iPath) != 0; }
        void readPath(const char* iPath, std::vector<uint8_t>& ioBytes) override
        {
            // An unknown path makes at() throw std::out_of_range and not xFileNotFound, so a test
            // that sees the "not found" text knows that it came from the interface's own code.
            const auto& item = fItems.at(iPath);
            // Adds to the caller's vector and keeps what is already in it.
            ioBytes.insert(ioBytes.end(), item.begin(), item.end());
        }
        void writePath(const char* iPath, const uint8_t* iData, uint64_t iCount) override
        {
            fItems[iPath].assign(iData, iData + iCount);
            // A made-up clock that follows the number of known paths: two new items written in
            // turn get times one second apart, without any waiting.
            fWriteTimes[iPath] = tTime(std::chrono::seconds(1000 + fWriteTimes.size()));
        }
        void removePath(const char* iPath) override
        {
            fItems.erase(iPath);
            fWriteTimes.erase(iPath);
        }
        // There are no folders here, so a name is looked up as if it were the path.
        void readFile(const char* iName, std::vector<uint8_t>& ioBytes) override { readPath(iName, ioBytes); }
        tTime getCreatedTime(const char* iPath) override { return fWriteTimes.at(iPath); }
    };
}

TEST(IOBackendErrors, MessagesCarryTheArgumentUnchanged)
{
    // A call that throws and the text it must carry. The name with percent signs would come out
    // changed if the message were used as a format string.
    struct tCase
    {
        std::function<void()> fThrow;
        std::string fExpected;
    } cases[] = {
        {[] { throw xIOBackendError("plain message"); }, "plain message"},
        {[] { throw xIOBackendError(std::string("from a string")); }, "from a string"},
        {[] { throw xFileNotFound("Presets/User/a.txt"); }, "File Presets/User/a.txt not found"},
        {[] { throw xFileNotFound("100% %1% done"); }, "File 100% %1% done not found"},
        {[] { throw xReadError("File id 7"); }, "Read error on File id 7"},
        {[] { throw xReadError(std::string("a.bin")); }, "Read error on a.bin"},
        {[] { throw xWriteError("b.bin"); }, "Write error on b.bin"},
    };
    for (const tCase& c : cases)
        EXPECT_EQ(whatOf(c.fThrow), c.fExpected);
}

TEST(IOBackendErrors, SubclassesAreCaughtAsBackendErrors)
{
    const std::function<void()> throwers[] = {
        [] { throw xFileNotFound("x"); },
        [] { throw xReadError("x"); },
        [] { throw xWriteError("x"); },
    };
    for (const auto& thrower : throwers)
    {
        // Callers may catch either base: the storage error, or the standard one that it derives
        // from.
        EXPECT_THROW(thrower(), xIOBackendError);
        EXPECT_THROW(thrower(), std::runtime_error);
    }
}

TEST(IOBackend, OperationsNotOfferedSayNotImplemented)
{
    // The interface can be created as it is, so its operations have bodies and are not pure
    // virtual.
    iIOBackend bare;
    std::vector<uint8_t> bytes;
    std::vector<std::string> texts;
    // Each call is wrapped on its own, because the first exception would otherwise end the test
    // before the rest were tried.
    const std::function<void()> calls[] = {
        [&] { bare.fileExists("a"); },
        [&] { bare.pathExists("a"); },
        [&] { bare.readFile("a", bytes); },
        [&] { bare.readPath("a", bytes); },
        [&] { bare.writePath("a", nullptr, 0); },
        [&] { bare.removePath("a"); },
        [&] { bare.appendPath("a", nullptr, 0); },
        [&] { bare.movePath("a", "b"); },
        [&] { bare.forEachPath([](const char*) {}); },
        [&] { bare.listFiles(texts, "txt"); },
        [&] { bare.listPaths(texts, "txt"); },
        [&] { bare.getPathSize("a"); },
        [&] { bare.getFileSize("a"); },
        [&] { bare.streamFromFile("a"); },
        [&] { bare.streamFromPath("a"); },
        [&] { bare.getCreatedTime("a"); },
        [&] { bare.getModifiedTime("a"); },
        [&] { bare.getCapabilities(); },
    };
    for (const auto& call : calls)
        EXPECT_EQ(whatOf(call), "Not implemented");
    // flush is the exception: a backend that holds nothing back has nothing to do, so callers can
    // flush without asking first.
    EXPECT_NO_THROW(bare.flush());
}

TEST(IOBackend, DefaultMoveReadsRemovesAndWrites)
{
    cMapBackend backend;
    backend.writePath("a/old.txt", std::string("content"));
    // The target exists already, and the move has to replace its content, not add to it.
    backend.writePath("a/new.txt", std::string("replaced"));
    backend.movePath("a/old.txt", "a/new.txt");
    EXPECT_FALSE(backend.pathExists("a/old.txt"));
    EXPECT_EQ(backend.readPath("a/new.txt"), "content");

    // With the same path on both sides, removing the source also removes the target, so the
    // content must not depend on the item still being there.
    backend.movePath("a/new.txt", "a/new.txt");
    EXPECT_EQ(backend.readPath("a/new.txt"), "content");

    // The move fails before it writes, so no empty y.bin is left behind.
    EXPECT_EQ(whatOf([&] { backend.movePath("missing/x.bin", "y.bin"); }), "File missing/x.bin not found");
    EXPECT_FALSE(backend.pathExists("y.bin"));
}

TEST(IOBackend, DefaultModifiedTimeIsTheCreatedTime)
{
    cMapBackend backend;
    backend.writePath("one", std::string("1"));
    backend.writePath("two", std::string("2"));
    EXPECT_EQ(backend.getModifiedTime("two"), backend.getCreatedTime("two"));
    // Two items with different times rule out a default that gives the same answer for every path.
    EXPECT_NE(backend.getModifiedTime("one"), backend.getModifiedTime("two"));
}

TEST(IOBackend, ByteStringFormsCarryEveryByte)
{
    cMapBackend backend;
    // The length is given because the text has a zero as its second byte: built from the bare
    // literal, the string would end after "a".
    const std::string withZeros("a\0b\xff", 4);
    backend.writePath("p", withZeros);
    EXPECT_EQ(backend.readPath("p"), withZeros);
    EXPECT_EQ(backend.readFile("p"), withZeros);
    EXPECT_EQ(backend.fItems["p"].size(), 4u);
}

TEST(IOBackendPaths, FileNameSplitsOnBothSeparators)
{
    // Both slashes and a colon end the folder part. A trailing slash leaves no name, so "dir/"
    // gives "."; a bare "/" or "c:" comes back as it is.
    const std::pair<std::string, std::string> cases[] = {
        {"Presets/User/a.txt", "a.txt"},
        {"Presets\\User\\a.txt", "a.txt"},
        {"mixed/dir\\name.bin", "name.bin"},
        {"plain.txt", "plain.txt"},
        {"dir/", "."},
        {"/", "/"},
        {"", ""},
        {"c:x.txt", "x.txt"},
        {"c:", "c:"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IOBackendPaths::fileNameOf(c.first), c.second) << c.first;

    // Unlike fileNameOf, this one splits at the forward slash alone and keeps the backslash as
    // part of the text.
    EXPECT_EQ(IOBackendPaths::textAfterLastSlash("mixed/dir\\name.bin"), "dir\\name.bin");
    EXPECT_EQ(IOBackendPaths::textAfterLastSlash("none"), "none");
}

TEST(UtcTimeText, FormatsAndParsesWholeSecondsInUtc)
{
    using namespace std::chrono;
    // The cases cover the epoch, the last second of a leap day, a time before 1970 and one beyond
    // the range of signed 32-bit seconds.
    const std::pair<int64_t, std::string> cases[] = {
        {0, "1970-01-01 00:00:00"},
        {951868799, "2000-02-29 23:59:59"},
        {-1, "1969-12-31 23:59:59"},
        {4102444800, "2100-01-01 00:00:00"},
    };
    for (const auto& c : cases)
    {
        const system_clock::time_point time{seconds(c.first)};
        EXPECT_EQ(UtcTimeText::format(time), c.second);
        system_clock::time_point parsed;
        // Parsing the text must lead back to the same time, so the two directions are checked
        // against each other.
        ASSERT_TRUE(UtcTimeText::parse(c.second, parsed)) << c.second;
        EXPECT_EQ(parsed, time) << c.second;
    }
    // Parts of a second are cut off and not rounded: 1999 ms is still second 1.
    EXPECT_EQ(UtcTimeText::format(system_clock::time_point{milliseconds(1999)}), "1970-01-01 00:00:01");
    system_clock::time_point parsed;
    ASSERT_TRUE(UtcTimeText::parse("2024-02-29 12:34:56", parsed));
    EXPECT_EQ(UtcTimeText::format(parsed), "2024-02-29 12:34:56");
}

TEST(UtcTimeText, RejectsTextsThatAreNoTime)
{
    std::chrono::system_clock::time_point parsed;
    // The shape alone is not enough: month 13, hour 24 and February 29 in 2023, which is no leap
    // year, are refused too. So are a date or a time alone and a date with slashes.
    for (const char* text : {"", "garbage", "2024-13-01 00:00:00", "2023-02-29 00:00:00", "2024-01-01",
                             "2024-01-01 24:00:00", "12:00:00", "2024/01/01 00:00:00"})
        EXPECT_FALSE(UtcTimeText::parse(text, parsed)) << text;
}
