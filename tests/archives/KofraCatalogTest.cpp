/*
 * Checks that a catalog lists, finds and opens the entries of an archive, and that damaged
 * archives fail with the expected error text. Good archives come from cKofraWriter. Archives with
 * chosen or broken fields are put together from raw records by archiveOfRecords and
 * archiveFromParts. The bytes go to a file, a catalog is opened over it, and names lead through
 * indexOf to an index for getEntry, openFile or openSubCatalog. Damage to the table must show
 * while the catalog opens, but a bad range in one record only when that entry is opened.
 */
#include "ArchiveTestSupport.h"
#include "platform/common/StringUtils.h"

using namespace KofraTest;

namespace
{

    // Only the opening runs inside failureOf, so the returned text is that of the file stream or
    // of the catalog constructor. Nothing is looked up or read here.
    std::string openFailure(const std::string& iArchive)
    {
        const std::string path = cOpenedArchive::writeArchive(iArchive);
        return failureOf([&] {
            cOpenedFile opened(path);
            cKofraCatalog catalog(*opened.fStream);
        });
    }

    // The records are stored as given, with no check that they match iData. Offsets count from the
    // start of the archive, so the first byte of iData is at 4, behind the magic.
    std::string archiveOfRecords(const std::vector<cRecord>& iRecords, const std::string& iData = "")
    {
        std::string toc;
        for (const cRecord& record : iRecords)
            toc += tocRecord(record);
        return archiveFromParts(iData, toc);
    }

    // The default offset 4 is the first byte after the magic, and size 0 makes an empty range
    // there, enough for tests that look only at the name.
    cRecord record(const std::string& iName, uint64_t iOffset = 4, uint64_t iSize = 0, uint32_t iAttributes = 0)
    {
        cRecord result;
        result.fName = iName;
        result.fOffset = iOffset;
        result.fSize = iSize;
        result.fAttributes = iAttributes;
        return result;
    }

    std::vector<std::wstring> namesOf(const cKofraCatalog& iCatalog)
    {
        std::vector<std::wstring> names;
        for (int index = 0; index < iCatalog.getCount(); ++index)
            names.push_back(iCatalog.getEntry(index).fName);
        return names;
    }
}

TEST(Kofra, ListsEntriesSortedAndFindsThemWithoutRegardToCase)
{
    // Added in an order that is not the sorted one, so the expected list below can't come from the
    // stored order.
    cKofraWriter writer;
    writer.addFile("b.bin", "bee", "", 1700000000)
        .addFile("ReadMe.txt", "read me", "C", 1600000000)
        .addFile("\xC3\x84pfel.txt", "apples")  // Äpfel.txt
        .addFile("apple", "one");
    cOpenedArchive archive(writer.build());
    cKofraCatalog& catalog = *archive.fCatalog;

    EXPECT_EQ((std::vector<std::wstring>{L"apple", L"b.bin", L"ReadMe.txt", L"\u00C4pfel.txt"}), namesOf(catalog));
    // An empty second string means that the name must not be found. "b.bi" checks that a mere
    // beginning of "b.bin" is no match.
    const std::pair<std::wstring, std::wstring> lookups[] = {
        {L"README.TXT", L"ReadMe.txt"}, {L"readme.txt", L"ReadMe.txt"}, {L"\u00E4PFEL.TXT", L"\u00C4pfel.txt"},
        {L"B.BIN", L"b.bin"},           {L"c.bin", L""},                {L"b.bi", L""},
        {L"", L""},                     {L"zzz", L""},
    };
    for (const auto& [name, found] : lookups)
    {
        const int index = catalog.indexOf(name);
        EXPECT_EQ(found, index < 0 ? L"" : catalog.getEntry(index).fName) << ConvertToUTF8(name);
    }

    const cKofraCatalogEntry entry = catalog.getEntry(catalog.indexOf(L"b.bin"));
    // The writer stores whole seconds, so the catalog has to multiply by 10,000,000 while reading
    // the record.
    EXPECT_EQ(1700000000LL * 10000000LL, entry.fModified) << "held in 100-nanosecond units";
    EXPECT_FALSE(entry.isFolder());
    EXPECT_EQ("read me", archive.readEntry(catalog.indexOf(L"readme.TXT")));
}

TEST(Kofra, NestedArchive)
{
    // 70,007 bytes, more than one piece of 64 KiB, so the read through both layers can't be served
    // by a single piece.
    const std::string readMe = patternBytes(70000, 5) + "the end";
    cKofraWriter inner;
    inner.addFile("ReadMe.txt", readMe, "xC").addFile("other.bin", "x");
    cKofraWriter deeper;
    deeper.addFile("deep.txt", "deep bytes", "c");
    // addFolder copies the writer it is given. Each folder must therefore be complete before it is
    // added: "deeper" gets its file first, then goes into "inner", which goes into "outer".
    inner.addFolder("Deeper", deeper);
    cKofraWriter outer;
    outer.addFile("top.txt", "top").addFolder("Docs", inner).setTocLayers("C");
    cOpenedArchive archive(outer.build());

    const int docs = archive.fCatalog->indexOf(L"DOCS");
    ASSERT_GE(docs, 0);
    EXPECT_TRUE(archive.fCatalog->getEntry(docs).isFolder());
    // Offsets inside a nested archive count from that archive's own start, so the sub-catalog has
    // to add the folder's place in the file. The second level below adds two such starts.
    std::unique_ptr<cKofraInternalSubCatalog> folder = archive.fCatalog->openSubCatalog(docs);
    const int index = folder->indexOf(L"README.TXT");
    ASSERT_GE(index, 0);
    EXPECT_EQ(L"ReadMe.txt", folder->getEntry(index).fName);
    std::unique_ptr<cKofraInternalFileInputStream> stream = folder->openFile(index);
    std::string bytes(readMe.size(), '\0');
    stream->read(static_cast<int64_t>(bytes.size()), bytes.data());
    EXPECT_EQ(readMe, bytes);

    std::unique_ptr<cKofraInternalSubCatalog> second = folder->openSubCatalog(folder->indexOf(L"deeper"));
    std::unique_ptr<cKofraInternalFileInputStream> deep = second->openFile(second->indexOf(L"Deep.TXT"));
    std::string deepBytes(10, '\0');
    deep->read(10, deepBytes.data());
    EXPECT_EQ("deep bytes", deepBytes);
    EXPECT_EQ(L"top.txt", archive.fCatalog->getEntry(archive.fCatalog->indexOf(L"top.txt")).fName);
}

TEST(Kofra, NamesThatBeginWithNulBytesAreTheirOwn)
{
    // The length 9 is given because a plain literal would end at its first NUL and give an empty
    // name.
    const std::string nulName("\0\0\0\0xxtxt", 9);
    // Both table orders are tried, so neither the sorting nor the lookup may depend on which of
    // the two names comes first. The size tells the entries apart: 1 for the empty name, 2 for the
    // other.
    for (bool emptyFirst : {true, false})
    {
        std::vector<cRecord> records = {record("", 4, 1), record(nulName, 5, 2)};
        if (!emptyFirst)
            std::swap(records[0], records[1]);
        cOpenedArchive archive(archiveOfRecords(records, "abc"));
        cKofraCatalog& catalog = *archive.fCatalog;
        ASSERT_EQ(2, catalog.getCount());
        const std::wstring wideNul(L"\0\0\0\0xxtxt", 9);
        ASSERT_GE(catalog.indexOf(wideNul), 0);
        EXPECT_EQ(wideNul, catalog.getEntry(catalog.indexOf(wideNul)).fName) << emptyFirst;
        EXPECT_EQ(2, catalog.getEntry(catalog.indexOf(wideNul)).fSize) << emptyFirst;
        ASSERT_GE(catalog.indexOf(L""), 0);
        EXPECT_EQ(L"", catalog.getEntry(catalog.indexOf(L"")).fName) << emptyFirst;
        // One NUL is neither the empty name nor the name that begins with four, so it must not be
        // found.
        EXPECT_EQ(-1, catalog.indexOf(std::wstring(L"\0", 1))) << emptyFirst;
    }
}

TEST(Kofra, TableOfContentsSizeLimit)
{
    // The last four bytes of an archive hold the size of its table of contents. Here 20 bytes
    // stand before them, far fewer than any size tried.
    const std::string body = le32(0x192CE3F7u) + std::string(16, '\0');
    // 10,000,000 passes the size test and fails only because this file is far smaller.
    EXPECT_EQ(kSeek, openFailure(body + le32(10000000)));
    EXPECT_EQ("xQZFormatException: Invalid format (invalid table of contents size)", openFailure(body + le32(10000001)));
    EXPECT_EQ("xQZFormatException: Invalid format (invalid table of contents size)", openFailure(body + le32(0xFFFFFFFF)));
}

TEST(Kofra, NameLengthsAndPadding)
{
    // The four ranges follow each other without a gap: 4 to 5, 5 to 7, 7 to 10 and 10 to 14. A
    // record read out of step would show a wrong offset or size. 10,000 is the longest name
    // accepted; 10,001 is refused in the next test.
    cOpenedArchive archive(archiveOfRecords(
        {record("", 4, 1), record("fiver", 5, 2), record("eight888", 7, 3), record(std::string(10000, 'n'), 10, 4)},
        "abcdefghijklmnop"));
    ASSERT_EQ(4, archive.fCatalog->getCount());
    // Sorting puts "eight888" before "fiver", so index 1 below is the third record stored, not the
    // second.
    const std::vector<std::wstring> names = namesOf(*archive.fCatalog);
    EXPECT_EQ(L"", names[0]);
    EXPECT_EQ(L"eight888", names[1]);
    EXPECT_EQ(L"fiver", names[2]);
    EXPECT_EQ(10000u, names[3].size());
    // The records after a name of 5 (3 padding bytes) and of 8 (none) were read in step.
    EXPECT_EQ(7, archive.fCatalog->getEntry(1).fOffset);
    EXPECT_EQ(3, archive.fCatalog->getEntry(1).fSize);
    EXPECT_EQ(10, archive.fCatalog->getEntry(3).fOffset);
    EXPECT_EQ(4, archive.fCatalog->getEntry(3).fSize);
    // A name of 5 takes 3 padding bytes and a name of 8 takes none, so both records come to 64
    // bytes.
    EXPECT_EQ(56 + 8u, tocRecord(record("fiver")).size());
    EXPECT_EQ(56 + 8u, tocRecord(record("eight888")).size());

    cOpenedArchive empty(archiveFromParts("", "", "C"));
    EXPECT_EQ(0, empty.fCatalog->getCount()) << "a table of contents with only its layer string";
}

TEST(Kofra, DamagedArchivesFailCleanlyWhenOpened)
{
    const std::string valid = cKofraWriter().addFile("a.txt", "content a").addFile("b.txt", "content b").build();
    cRecord longName = record("abc");
    // Says 100 bytes where only "abc" and one padding byte follow, so reading the name runs out of
    // the payload.
    longName.fNameLength = 100;
    cRecord tooLong = record("x");
    // The payload has nowhere near 10,001 name bytes, yet the length error is expected, not the
    // end-of-file one. The limit must be tested before the name is read.
    tooLong.fNameLength = 10001;
    struct cCase
    {
        const char* fWhat;
        std::string fArchive;
        std::string fExpected;
    };
    // A size of valid.size() - 4 puts the start of the table at 0, so the magic's first byte,
    // 0xF7, is taken for a layer letter and refused. In the UTF-8 cases, 0x28 can't continue the
    // sequence begun by 0xC3, and ED A0 80 would encode U+D800.
    const cCase cases[] = {
        {"3 bytes", "abc", "xQZEOFException: End of file error (trying to read beyond end of file)"},
        {"wrong magic", "XXXX" + valid.substr(4), "xQZFormatException: Invalid format (not Kofra file)"},
        {"table of contents longer than the archive", valid.substr(0, valid.size() - 4) + le32(valid.size()), kSeek},
        {"table of contents over the magic", valid.substr(0, valid.size() - 4) + le32(valid.size() - 4),
         "xQZFormatException: Invalid format (invalid composite stream format)"},
        {"record cut short", archiveFromParts("", tocRecord(record("name")).substr(0, 40)),
         "xEOFException: End of file error"},
        {"name past the payload", archiveFromParts("", tocRecord(longName)), "xEOFException: End of file error"},
        {"name length 10,001", archiveFromParts("", tocRecord(tooLong)),
         "xQZEOFException: Invalid format (invalid file name length)"},
        {"name not UTF-8", archiveOfRecords({record("ab\xC3\x28")}),
         "xQZEOFException: Invalid format (invalid UTF characters in file name)"},
        {"encoded surrogate in a name", archiveOfRecords({record("\xED\xA0\x80")}),
         "xQZEOFException: Invalid format (invalid UTF characters in file name)"},
        {"unknown table of contents layer", archiveFromParts("", tocRecord(record("a")), "Q"),
         "xQZFormatException: Invalid format (invalid composite stream format)"},
        {"bad table of contents CRC",
         [] {
             std::string bytes = archiveFromParts("", tocRecord(record("a")), "C");
             // Counted from the end there are 4 size bytes, 4 CRC bytes and then the payload. The
             // tenth byte from the end is thus the middle one of the three padding bytes after
             // "a": the record's fields and name stay intact, and the CRC has to notice.
             bytes[bytes.size() - 10] ^= 1;
             return bytes;
         }(),
         "xQZFormatException: CRC error (data is corrupt)"},
    };
    for (const cCase& oneCase : cases)
        EXPECT_EQ(oneCase.fExpected, openFailure(oneCase.fArchive)) << oneCase.fWhat;

    // Cut anywhere, a valid archive fails with one of the archive errors and never reads outside.
    for (size_t length = 0; length < valid.size(); ++length)
    {
        // A cut also moves the end of the file, so in longer cuts other bytes of the archive are
        // taken for the table size.
        const std::string failure = openFailure(valid.substr(0, length));
        EXPECT_NE("no failure", failure) << length;
        EXPECT_EQ(std::string::npos, failure.find("other:")) << length << ": " << failure;
    }
}

TEST(Kofra, DamagedEntriesFailWhenOpened)
{
    // The nested archive is 80 bytes long and lies at 4 to 84, the plain data at 84 to 94 and the
    // spare bytes at 94 to 110.
    const std::string nested = cKofraWriter().addFile("n.txt", "nested").build();
    const uint64_t nestedAt = 4;
    const uint64_t plainAt = 4 + nested.size();
    const uint64_t spareAt = plainAt + 10;
    const std::string data = nested + "plain data" + "0123456789abcdef";
    const std::string archiveBytes = archiveOfRecords(
        {
            record("good folder", nestedAt, nested.size(), 0x10),
            record("past the end", plainAt, 1000),
            record("negative size", plainAt, 0x8000000000000000ull),
            record("huge offset", 0x7FFFFFFFFFFFFFF0ull, 0x20),
            record("offset above 2^63", 0xFFFFFFFFFFFFFFF0ull, 1),
            record("folder without magic", plainAt, 10, 0x10),
            record("folder over everything", 0, 1000, 0x10),
            record("overlapping folder a", spareAt, 8, 0x10),
            record("overlapping folder b", spareAt + 2, 8, 0x10),
        },
        data);
    // This must succeed with all the bad records in the table: one bad entry doesn't make the rest
    // of the archive unusable.
    cOpenedArchive archive(archiveBytes);
    cKofraCatalog& catalog = *archive.fCatalog;
    auto openAsFile = [&](const wchar_t* iName) {
        // Opening and reading one byte are both inside failureOf, so the error may come from
        // either.
        return failureOf([&] {
            std::unique_ptr<cKofraInternalFileInputStream> stream = catalog.openFile(catalog.indexOf(iName));
            char byte;
            stream->read(1, &byte);
        });
    };
    auto openAsFolder = [&](const wchar_t* iName) {
        return failureOf([&] { catalog.openSubCatalog(catalog.indexOf(iName)); });
    };
    // As signed 64-bit numbers, the size 2^63 is negative and the offset 0xFFFFFFFFFFFFFFF0 is
    // -16, while the huge offset plus 0x20 passes the largest value. The range check has to refuse
    // them without an overflowing sum.
    EXPECT_EQ(kSeek, openAsFile(L"past the end"));
    EXPECT_EQ(kSeek, openAsFile(L"negative size"));
    EXPECT_EQ(kSeek, openAsFile(L"huge offset"));
    EXPECT_EQ(kSeek, openAsFile(L"offset above 2^63"));
    EXPECT_EQ("xQZFormatException: Invalid format (not Kofra file)", openAsFolder(L"folder without magic"));
    const std::string overlap = "xQZFormatException: Invalid format (folder entry overlaps other data)";
    // The range 0 to 1000 also passes the end of this file, but the overlap is what must be
    // reported.
    EXPECT_EQ(overlap, openAsFolder(L"folder over everything")) << "an archive holding itself";
    // The two ranges are 94 to 102 and 96 to 104. Both folders are refused, not just the later
    // one.
    EXPECT_EQ(overlap, openAsFolder(L"overlapping folder a"));
    EXPECT_EQ(overlap, openAsFolder(L"overlapping folder b"));
    // Its range lies inside the one claimed by "folder over everything", yet it must open: a
    // record with an impossible range doesn't block a good one.
    EXPECT_EQ("no failure", openAsFolder(L"good folder"));
}
