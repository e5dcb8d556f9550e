// Hostile archives, written byte by byte: entries whose bytes overlap, names that occur twice,
// encrypted entries and sizes or offsets at their 32-bit largest without Zip64 values are refused
// before anything is written into the destination (no file, no journal, nothing set aside).

#include "ResourceTestFixture.h"
#include "ZipTestWriter.h"

#include "platform/os/FolderHandle.h"
#include "tavrin/resources/FolderSpellings.h"

#include <filesystem>
#include <set>

using QVR::Test::cResourceTest;
using QVR::Test::readWholeFile;
using QVR::Test::setLittleEndian;
using QVR::Test::writeWholeFile;
using QVR::Test::writeZip64;
using QVR::Test::writeZipWithStoredNames;
using QVR::Test::zipDirectoryRecords;

namespace
{
    // Field offsets in a directory record.
    const size_t kFlagsField = 8, kPackedField = 20, kUnpackedField = 24, kOffsetField = 42;

    class HostileZipExtraction : public cResourceTest
    {
    protected:
        void SetUp() override
        {
            cResourceTest::SetUp();
            fUser = path("user");
            writeWholeFile(fUser + "Kept/a.txt", "old");
        }
        std::string extractionError(const std::string& iArchive)
        {
            return errorOf([&] { fInstance->extractFile("user", iArchive.c_str(), "user", "Kept"); });
        }
        // Everything below the destination, folders included.
        std::set<std::string> destinationNames() const
        {
            std::set<std::string> names;
            for (const auto& entry : std::filesystem::recursive_directory_iterator(fUser + "Kept"))
                names.insert(std::filesystem::relative(entry.path(), fUser + "Kept").string());
            return names;
        }
        std::string fUser;
    };

    // The archive of iEntries as writeZipWithStoredNames writes it, with each (record, field,
    // value, bytes) edit made to its directory records.
    struct tEdit
    {
        size_t fRecord;
        size_t fField;
        uint64_t fValue;
        int fBytes;
    };
    std::string editedZip(const std::string& iFolder, const std::vector<std::pair<std::string, std::string>>& iEntries,
                          const std::vector<tEdit>& iEdits)
    {
        writeZipWithStoredNames(iFolder + "plain.zip", iEntries);
        std::string bytes = readWholeFile(iFolder + "plain.zip");
        const std::vector<size_t> records = zipDirectoryRecords(bytes);
        for (const tEdit& edit : iEdits)
            setLittleEndian(bytes, records.at(edit.fRecord) + edit.fField, edit.fValue, edit.fBytes);
        return bytes;
    }
}

TEST_F(HostileZipExtraction, RefusedBeforeAnythingIsWritten)
{
    const std::vector<std::pair<std::string, std::string>> two = {{"a.txt", "alpha"}, {"b.txt", "beta"}};
    std::vector<std::pair<std::string, std::string>> twenty;
    for (int i = 10; i < 30; ++i)
        twenty.push_back({"z" + std::to_string(i) + ".bin", std::string(1000, '\0')});
    std::vector<tEdit> allAtOne;
    for (size_t i = 1; i < twenty.size(); ++i)
        allAtOne.push_back({i, kOffsetField, 0, 4});

    writeZip64(fUser + "zip64.zip", {{"a.txt", "alpha"}, {"b.txt", "beta"}});
    std::string shortExtra = readWholeFile(fUser + "zip64.zip");
    // The second record's Zip64 extra field holds the two sizes but not the offset.
    const size_t second = zipDirectoryRecords(shortExtra).at(1);
    setLittleEndian(shortExtra, second + 46 + 5 + 2, 16, 2);

    struct tCase
    {
        const char* fName;
        std::string fBytes;
        std::string fError;  // with "@" for the archive's path
    };
    const tCase cases[] = {
        {"same-offset.zip", editedZip(fUser, two, {{1, kOffsetField, 0, 4}}),
         "The archive @ is damaged: entry b.txt overlaps entry a.txt"},
        {"twenty-at-one.zip", editedZip(fUser, twenty, allAtOne),
         "The archive @ is damaged: entry z11.bin overlaps entry z10.bin"},
        {"into-next.zip", editedZip(fUser, two, {{0, kPackedField, 40, 4}}),
         "The archive @ is damaged: entry b.txt overlaps entry a.txt"},
        {"into-directory.zip", editedZip(fUser, two, {{1, kPackedField, 1000, 4}}),
         "The archive @ is damaged: entry b.txt overlaps its directory"},
        {"past-the-file.zip", editedZip(fUser, two, {{0, kPackedField, 0xFFFFFFF0, 4}}),
         "The archive @ is damaged: entry a.txt overlaps its directory"},
        {"no-local-header.zip", editedZip(fUser, two, {{1, kOffsetField, 10, 4}}),
         "Entry b.txt is damaged: the archive has no local header where its directory points"},
        {"twice.zip", editedZip(fUser, {{"a.txt", "first"}, {"a.txt", "second"}}, {}),
         "Entry a.txt occurs twice in the archive"},
        {"twice-spelled.zip", editedZip(fUser, {{"Sub/b.txt", "first"}, {"./Sub//b.txt", "second"}}, {}),
         "Entry ./Sub//b.txt occurs twice in the archive"},
        {"file-and-folder.zip", editedZip(fUser, {{"Sub/", ""}, {"Sub", "file"}}, {}),
         "Entry Sub occurs twice in the archive"},
        {"encrypted.zip", editedZip(fUser, two, {{1, kFlagsField, 1, 2}}),
         "Entry b.txt is encrypted, which cannot be unpacked"},
        {"strongly-encrypted.zip", editedZip(fUser, two, {{1, kFlagsField, 0x41, 2}}),
         "Entry b.txt is encrypted, which cannot be unpacked"},
        {"unpacked-ffffffff.zip", editedZip(fUser, two, {{0, kUnpackedField, 0xFFFFFFFF, 4}}),
         "The archive @ is damaged: the record of entry a.txt gives its unpacked size as 0xFFFFFFFF without the "
         "Zip64 value it stands for"},
        {"packed-ffffffff.zip", editedZip(fUser, two, {{1, kPackedField, 0xFFFFFFFF, 4}}),
         "The archive @ is damaged: the record of entry b.txt gives its packed size as 0xFFFFFFFF without the "
         "Zip64 value it stands for"},
        {"offset-ffffffff.zip", editedZip(fUser, two, {{1, kOffsetField, 0xFFFFFFFF, 4}}),
         "The archive @ is damaged: the record of entry b.txt gives its local header offset as 0xFFFFFFFF "
         "without the Zip64 value it stands for"},
        {"zip64-short-extra.zip", shortExtra,
         "The archive @ is damaged: the record of entry b.txt gives its local header offset as 0xFFFFFFFF "
         "without the Zip64 value it stands for"},
    };
    for (const tCase& c : cases)
    {
        SCOPED_TRACE(c.fName);
        writeWholeFile(fUser + c.fName, c.fBytes);
        std::string expected = c.fError;
        if (const size_t at = expected.find('@'); at != std::string::npos)
            expected.replace(at, 1, fUser + c.fName);
        EXPECT_EQ(extractionError(c.fName),
                  "extractFile() failed: " + expected + " | source: user:" + c.fName + " | destination: user:Kept");
        EXPECT_EQ(destinationNames(), std::set<std::string>{"a.txt"});
        EXPECT_EQ(readWholeFile(fUser + "Kept/a.txt"), "old");
    }

    // The same archives as written extract whole.
    writeZipWithStoredNames(fUser + "two.zip", two);
    fInstance->extractFile("user", "two.zip", "user", "Two");
    EXPECT_EQ(readWholeFile(fUser + "Two/b.txt"), "beta");
    fInstance->extractFile("user", "zip64.zip", "user", "Zip64");
    EXPECT_EQ(readWholeFile(fUser + "Zip64/b.txt"), "beta");
}

// 70,000 entries of one name would each replace the one before and keep it aside until the end.
TEST_F(HostileZipExtraction, SeventyThousandEntriesOfOneNameAreRefusedWhole)
{
    std::vector<QVR::Test::tZip64Entry> entries;
    for (int i = 0; i < 70000; ++i)
        entries.push_back({"Sub/same.txt", "copy " + std::to_string(i)});
    writeZip64(fUser + "same.zip", entries);
    EXPECT_EQ(extractionError("same.zip"), "extractFile() failed: Entry Sub/same.txt occurs twice in the archive | "
                                           "source: user:same.zip | destination: user:Kept");
    EXPECT_EQ(destinationNames(), std::set<std::string>{"a.txt"});
}

// An extraction over files that are already there asks after each name, yet lists each folder
// once: a name the listing already holds needs no new listing, one that came since needs one.
TEST_F(HostileZipExtraction, EachFolderIsListedOnceForTheSpellingsOfItsNames)
{
    const std::string folderPath = fUser + "Many/";
    const int kFiles = 3000;
    for (int i = 0; i < kFiles; ++i)
        writeWholeFile(folderPath + "f" + std::to_string(i) + ".txt", "");
    QVR::OS::cFolderHandle folder;
    ASSERT_EQ(QVR::OS::cFolderHandle::open(folderPath, folder), 0);
    cFolderSpellings spellings;
    for (int i = 0; i < kFiles; ++i)
        ASSERT_EQ(spellings.aliasOf(folder, "f" + std::to_string(i) + ".txt"), "") << i;
    EXPECT_EQ(spellings.listings(), 1u);
    EXPECT_EQ(spellings.aliasOf(folder, "absent.txt"), "");
    EXPECT_EQ(spellings.listings(), 1u);

    // The same folder reached by another path is the same folder.
    QVR::OS::cFolderHandle again;
    ASSERT_EQ(QVR::OS::cFolderHandle::open(fUser + "./Many", again), 0);
    EXPECT_EQ(spellings.aliasOf(again, "f7.txt"), "");
    EXPECT_EQ(spellings.listings(), 1u);

    // Placed by the extraction and noted: still no new listing.
    writeWholeFile(folderPath + "placed.txt", "");
    spellings.noteName(folder, "placed.txt");
    EXPECT_EQ(spellings.aliasOf(folder, "placed.txt"), "");
    EXPECT_EQ(spellings.listings(), 1u);
    // Put there by someone else meanwhile: listed again, once.
    writeWholeFile(folderPath + "other.txt", "");
    EXPECT_EQ(spellings.aliasOf(folder, "other.txt"), "");
    EXPECT_EQ(spellings.aliasOf(folder, "other.txt"), "");
    EXPECT_EQ(spellings.listings(), 2u);
}
