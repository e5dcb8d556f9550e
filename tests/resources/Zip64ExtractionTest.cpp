// Archives past the plain ZIP fields' limits, extracted on a real temporary tree: more than 65,535
// entries, entries past 4 GiB and larger than 4 GiB (a run of zeros kept as a hole, so that the
// archive and the file unpacked from it cost little disk), deflated entries, and directories that
// cannot be read whole.

#include "ResourceTestFixture.h"
#include "ScopedEnvironment.h"
#include "ZipTestWriter.h"

#include <juce_core/juce_core.h>

#include <fstream>

using QVR::Test::cResourceTest;
using QVR::Test::cScopedEnvironment;
using QVR::Test::readWholeFile;
using QVR::Test::tZip64Entry;
using QVR::Test::writeWholeFile;
using QVR::Test::writeZip64;

namespace
{
    const uint64_t kFourGiB = 4ull << 30;
    const size_t kManyEntries = 70000;

    class Zip64Extraction : public cResourceTest
    {
    protected:
        void SetUp() override
        {
            cResourceTest::SetUp();
            fUser = path("user");
            std::filesystem::create_directories(fUser);
        }
        std::string extractionError(const std::string& iArchive, const std::string& iTarget)
        {
            return errorOf([&] { fInstance->extractFile("user", iArchive.c_str(), "user", iTarget.c_str()); });
        }
        static size_t filesBelow(const std::string& iFolder)
        {
            size_t files = 0;
            for (const auto& entry : std::filesystem::recursive_directory_iterator(iFolder))
                files += entry.is_regular_file() ? 1 : 0;
            return files;
        }
        // The bytes at iOffset of the file.
        static std::string bytesAt(const std::string& iPath, uint64_t iOffset, size_t iCount)
        {
            std::ifstream in(iPath, std::ios::binary);
            in.seekg(static_cast<std::streamoff>(iOffset));
            std::string bytes(iCount, 'x');
            in.read(bytes.data(), static_cast<std::streamsize>(iCount));
            bytes.resize(static_cast<size_t>(in.gcount()));
            return bytes;
        }
        std::string fUser;
    };

    std::string manyName(size_t iIndex) { return "Kit" + std::to_string(iIndex / 1000) + "/s" + std::to_string(iIndex) + ".txt"; }
}

// Every entry of a directory of more than 65,535 comes out; an archive whose 16-bit count wrapped
// (a writer without Zip64) is refused whole rather than extracted in part.
TEST_F(Zip64Extraction, MoreThan65535EntriesExtractEveryOne)
{
    std::vector<tZip64Entry> entries;
    for (size_t i = 0; i < kManyEntries; ++i)
        entries.push_back({manyName(i), "sample " + std::to_string(i)});
    writeZip64(fUser + "many.zip", entries);
    fInstance->extractFile("user", "many.zip", "user", "Many");
    EXPECT_EQ(filesBelow(fUser + "Many"), kManyEntries);
    for (const size_t i : {size_t(0), size_t(65534), size_t(65535), size_t(65536), kManyEntries - 1})
        EXPECT_EQ(readWholeFile(fUser + "Many/" + manyName(i)), "sample " + std::to_string(i)) << i;

    // The same entries as JUCE's writer stores them: the end record counts 70,000 modulo 65,536.
    juce::ZipFile::Builder builder;
    for (size_t i = 0; i < kManyEntries; ++i)
    {
        const std::string content = "sample " + std::to_string(i);
        builder.addEntry(new juce::MemoryInputStream(content.data(), content.size(), true), 0,
                         juce::String(manyName(i)), juce::Time::getCurrentTime());
    }
    {
        juce::FileOutputStream out(juce::File(fUser + "wrapped.zip"));
        ASSERT_TRUE(builder.writeToStream(out, nullptr));
    }
    const std::string error = extractionError("wrapped.zip", "Wrapped");
    EXPECT_EQ(error, "extractFile() failed: The archive " + fUser + "wrapped.zip is damaged: its directory holds more "
                     "entries than the " + std::to_string(kManyEntries % 65536) + " it declares | source: "
                     "user:wrapped.zip | destination: user:Wrapped");
    EXPECT_FALSE(std::filesystem::exists(fUser + "Wrapped"));
}

// Entries that lie past 4 GiB and one larger than 4 GiB: their 64-bit sizes and offsets reach the
// free-space check, the bounds and the CRC-32, and the big run of zeros is unpacked whole.
TEST_F(Zip64Extraction, EntriesPastFourGibibytesExtractWhole)
{
    const uint64_t big = kFourGiB + 65536 + 123;  // ends in a part block
    {
        // The archive and the file unpacked from it hold the run as a hole.
        const std::string probe = fUser + "probe.bin";
        writeWholeFile(probe, "");
        std::error_code failed;
        std::filesystem::resize_file(probe, big + 4096, failed);
        std::filesystem::remove(probe);
        if (failed)
            GTEST_SKIP() << "the temporary folder's file system holds no file of " << big << " bytes: "
                         << failed.message();
        const int64_t available = fInstance->getFreeDiskSpace(fUser.c_str());
        if (available >= 0 && static_cast<uint64_t>(available) < big + (64ull << 20))
            GTEST_SKIP() << "the temporary folder's disk has " << available << " bytes free, fewer than the "
                         << big << " the archive declares";
    }
    writeZip64(fUser + "big.zip",
               {{"first.txt", "first"}, {"Big/zeros.bin", "", big}, {"after.txt", "past 4 GiB"}, {"Sub/last.txt", "last"}});
    ASSERT_GT(std::filesystem::file_size(fUser + "big.zip"), big);

    {
        cScopedEnvironment environment;
        environment.set("QVR_FREE_SPACE_LIMIT", std::to_string(kFourGiB));
        EXPECT_EQ(extractionError("big.zip", "Big").rfind("extractFile() failed: the archive unpacks to " +
                                                             std::to_string(big + 5 + 10 + 4) + " bytes, more than the " +
                                                             std::to_string(kFourGiB) + " bytes free at ",
                                                         0),
                  0u);
        EXPECT_FALSE(std::filesystem::exists(fUser + "Big"));
    }

    fInstance->extractFile("user", "big.zip", "user", "Big");
    EXPECT_EQ(readWholeFile(fUser + "Big/first.txt"), "first");
    EXPECT_EQ(readWholeFile(fUser + "Big/after.txt"), "past 4 GiB");
    EXPECT_EQ(readWholeFile(fUser + "Big/Sub/last.txt"), "last");
    const std::string zeros = fUser + "Big/Big/zeros.bin";
    ASSERT_EQ(std::filesystem::file_size(zeros), big);
    for (const uint64_t at : {uint64_t(0), kFourGiB - 10, big - 20})
        EXPECT_EQ(bytesAt(zeros, at, 20), std::string(20, '\0')) << at;

    // Content past 4 GiB is checked as any other: a damaged byte there fails the extraction.
    const uint64_t tail = std::filesystem::file_size(fUser + "big.zip") - 4096;
    const size_t at = bytesAt(fUser + "big.zip", tail, 4096).find("past 4 GiB");
    ASSERT_NE(at, std::string::npos);
    {
        std::fstream file(fUser + "big.zip", std::ios::binary | std::ios::in | std::ios::out);
        file.seekp(static_cast<std::streamoff>(tail + at));
        file.put('P');
    }
    EXPECT_EQ(extractionError("big.zip", "Again").rfind("extractFile() failed: Entry after.txt is damaged: its content "
                                                       "has the CRC-32 ",
                                                       0),
              0u);
    EXPECT_FALSE(std::filesystem::exists(fUser + "Again"));
}

// A directory that cannot be read whole, by its Zip64 records or an entry's Zip64 fields, is
// refused naming the archive, and leaves nothing behind.
TEST_F(Zip64Extraction, DamagedZip64RecordsAreRefusedWhole)
{
    writeZip64(fUser + "whole.zip", {{"a.txt", "alpha"}, {"Sub/b.txt", "beta"}, {"c.txt", "gamma"}});
    const std::string whole = readWholeFile(fUser + "whole.zip");
    // From the file's end: the end record (22 bytes), the locator (20) and the Zip64 end record (56).
    const size_t zip64End = whole.size() - 98, locator = whole.size() - 42;
    const auto with64 = [&](size_t iAt, uint64_t iValue) {
        std::string bytes = whole;
        QVR::Test::setLittleEndian(bytes, iAt, iValue, 8);
        return bytes;
    };
    const size_t directory = whole.find(QVR::Test::zipSignatureBytes(ZipSignature::kDirectoryRecord));
    ASSERT_NE(directory, std::string::npos);
    const std::string prefix = "extractFile() failed: The archive " + fUser;
    struct tCase
    {
        const char* fName;
        std::string fBytes;
        std::string fError;  // after the archive's path
    };
    const tCase cases[] = {
        {"no-zip64-end.zip", with64(locator + 8, 0), " is damaged: its Zip64 end record is missing"},
        {"locator-past-end.zip", with64(locator + 8, whole.size()), " is damaged: its Zip64 end record is missing"},
        {"more-declared.zip", with64(zip64End + 32, 70), " is damaged: its directory holds 3 of the 70 entries it declares"},
        {"vast-count.zip", with64(zip64End + 32, 1ull << 40),
         " is damaged: its directory holds 3 of the 1099511627776 entries it declares"},
        {"directory-elsewhere.zip", with64(zip64End + 48, 1ull << 33),
         " is damaged: its directory holds 0 of the 3 entries it declares"},
        {"fewer-declared.zip", with64(zip64End + 32, 2), " is damaged: its directory holds more entries than the 2 it declares"},
    };
    for (const tCase& c : cases)
    {
        SCOPED_TRACE(c.fName);
        writeWholeFile(fUser + c.fName, c.fBytes);
        EXPECT_EQ(extractionError(c.fName, "Out/Deep"), prefix + c.fName + c.fError + " | source: user:" + c.fName +
                                                            " | destination: user:Out/Deep");
        EXPECT_FALSE(std::filesystem::exists(fUser + "Out"));
    }

    // An entry whose 64-bit offset leads past the file is refused before anything is written.
    writeWholeFile(fUser + "offset-past-end.zip", with64(directory + 46 + 5 + 4 + 16, 1ull << 33));
    writeWholeFile(fUser + "Kept/a.txt", "old");
    EXPECT_EQ(extractionError("offset-past-end.zip", "Kept"),
              "extractFile() failed: Entry a.txt is damaged: the archive has no local header where its directory "
              "points | source: user:offset-past-end.zip | destination: user:Kept");
    EXPECT_EQ(readWholeFile(fUser + "Kept/a.txt"), "old");
    EXPECT_FALSE(std::filesystem::exists(fUser + "Kept/Sub"));

    fInstance->extractFile("user", "whole.zip", "user", "Whole");
    EXPECT_EQ(readWholeFile(fUser + "Whole/Sub/b.txt"), "beta");
}

// Deflated entries inflate to exactly their content; packed data that is damaged or cut short
// fails the entry by name.
TEST_F(Zip64Extraction, DeflatedEntriesInflateWholeAndDamageIsTold)
{
    std::string varied;
    for (int i = 0; varied.size() < 300000; ++i)
        varied += std::to_string(i * 7919 % 104729) + (i % 13 == 0 ? "\n" : " ");
    const std::vector<std::pair<std::string, std::string>> contents = {
        {"empty.txt", ""}, {"short.txt", "short"}, {"Sub/varied.txt", varied}, {"zeros.bin", std::string(1 << 20, '\0')}};
    juce::ZipFile::Builder builder;
    for (const auto& [name, content] : contents)
        builder.addEntry(new juce::MemoryInputStream(content.data(), content.size(), true), 9, juce::String(name),
                         juce::Time::getCurrentTime());
    {
        juce::FileOutputStream out(juce::File(fUser + "deflated.zip"));
        ASSERT_TRUE(builder.writeToStream(out, nullptr));
    }
    fInstance->extractFile("user", "deflated.zip", "user", "Deflated");
    for (const auto& [name, content] : contents)
        EXPECT_EQ(readWholeFile(fUser + "Deflated/" + name), content) << name;

    const std::string whole = readWholeFile(fUser + "deflated.zip");
    size_t record = std::string::npos;
    for (const size_t at : QVR::Test::zipDirectoryRecords(whole))
        if (whole.compare(at + 46, 14, "Sub/varied.txt") == 0)
            record = at;
    ASSERT_NE(record, std::string::npos);
    const uint32_t packed = zipField32(whole.data() + record + 20);
    const uint32_t local = zipField32(whole.data() + record + 42);
    const size_t data = local + 30 + zipField16(whole.data() + local + 26) + zipField16(whole.data() + local + 28);
    std::string garbled = whole, cut = whole;
    for (size_t i = 0; i < 64; ++i)
        garbled[data + packed / 2 + i] = static_cast<char>(0xFF - i);
    QVR::Test::setLittleEndian(cut, record + 20, packed / 2, 4);
    const std::pair<const char*, const std::string*> damaged[] = {{"garbled.zip", &garbled}, {"cut.zip", &cut}};
    for (const auto& [name, bytes] : damaged)
    {
        SCOPED_TRACE(name);
        writeWholeFile(fUser + name, *bytes);
        const std::string error = extractionError(name, "Damaged");
        EXPECT_EQ(error.rfind("extractFile() failed: Entry Sub/varied.txt ", 0), 0u) << error;
        EXPECT_TRUE(error.find(" is damaged") != std::string::npos ||
                    error.find(" ends before its declared size of " + std::to_string(varied.size())) != std::string::npos)
            << error;
        EXPECT_FALSE(std::filesystem::exists(fUser + "Damaged"));
    }
}
