/*
 * Reads an archive's table of contents once, at construction, and afterwards answers lookups and
 * opens entries from memory. The table sits at the end of the stream, followed by its own size in
 * the last 4 bytes. Its records are sorted by name ignoring case, which the binary search in
 * indexOf() relies on, and then the nested archives whose ranges are unacceptable are flagged by
 * index. Entry data is not copied: files and sub-catalogs are opened as windows onto the same
 * stream. A sub-catalog is again a catalog, which reads its own table from its window.
 */
#include "KofraCatalog.h"

#include "platform/common/Exceptions.h"
#include "platform/common/StringReadWrite.h"
#include "platform/common/StringUtils.h"

#include <algorithm>
#include <limits>

namespace
{
    // Dividing the maximum by the tick rate gives the largest number of seconds whose product
    // still fits in 64 signed bits.
    int64_t secondsToTicks(uint64_t iSeconds)
    {
        constexpr int64_t kTicksPerSecond = cKofraCatalogEntry::kTicksPerSecond;
        // Stored times come from outside files: saturate instead of overflowing.
        if (iSeconds > static_cast<uint64_t>(std::numeric_limits<int64_t>::max() / kTicksPerSecond))
            return std::numeric_limits<int64_t>::max();
        return static_cast<int64_t>(iSeconds) * kTicksPerSecond;
    }

    // Moves the stream's position and does not restore it, so callers must seek before their next
    // read.
    uint32_t readUInt32At(iKofraInputStream& iStream, int64_t iPosition)
    {
        uint8_t bytes[4];
        iStream.seek(iPosition);
        iStream.read(4, bytes);
        uint32_t value = 0;
        readUInt32LE(bytes, bytes + 4, value);
        return value;
    }

    std::wstring decodeName(const uint8_t* iBytes, uint32_t iLength)
    {
        // UTF-8 needs at least one byte per character, so iLength units are always enough. The
        // conversion advances target to the end of its output: the bytes C3 A9 61 fill two of
        // three units, and only those two go into the name.
        std::vector<uint32_t> units(iLength);
        const uint8_t* source = iBytes;
        uint32_t* target = units.data();
        if (convertUtf8ToUtf32(source, iBytes + iLength, target, units.data() + units.size(), false) !=
            eConversionResult_ok)
            THROW(xQZEOFException(Kofra::kBadNameText));
        return std::wstring(units.data(), target);
    }

    bool lessNoCase(const cKofraCatalogEntry& iFirst, const cKofraCatalogEntry& iSecond)
    {
        return compareNoCaseWide(iFirst.fName, iSecond.fName) < 0;
    }
}

// Keeps a plain pointer to the stream, which must outlive the catalog. A failed read is logged
// with the stream's name and thrown on, so no half-read catalog exists.
cKofraCatalog::cKofraCatalog(iKofraInputStream& iStream) : fStream(&iStream)
{
    try
    {
        readTableOfContents();
    }
    catch (const std::exception& failure)
    {
        LOG_ERROR("Kofra archive %s could not be read: %s", ConvertToUTF8(iStream.getName()).c_str(),
                  failure.what());
        throw;
    }
}

cKofraCatalog::~cKofraCatalog() = default;

void cKofraCatalog::readTableOfContents()
{
    if (readUInt32At(*fStream, 0) != kMagic)
        THROW(xQZFormatException(Kofra::kNotKofra));
    const int64_t size = fStream->getSize();
    const uint32_t tocSize = readUInt32At(*fStream, size - 4);
    // Tested before the size is used to place the window or allocate the buffer.
    if (tocSize > kMaxTocSize)
        THROW(xQZFormatException(Kofra::kBadTocSize));

    // In a stream of 1000 bytes with a table of 96, the table starts at 900, ends at 995, and its
    // size is at 996 to 999.
    fTocStart = size - 4 - tocSize;
    cKofraPartialInputStream tocWindow(*fStream, fTocStart, tocSize);
    cKofraCompositeInputStream toc(tocWindow);
    // At most kMaxTocSize bytes: the allocation is bounded whatever the archive says.
    std::vector<uint8_t> payload(static_cast<size_t>(toc.getSize()));
    if (!payload.empty())
        toc.read(static_cast<int64_t>(payload.size()), payload.data());

    const uint8_t* cursor = payload.data();
    const uint8_t* end = cursor + payload.size();
    // Each record has 56 fixed bytes, then the name, then padding. The reads below follow the
    // stored order and each moves the cursor, so they cannot be rearranged.
    while (cursor < end)
    {
        cKofraCatalogEntry entry;
        uint64_t offset = 0, entrySize = 0, created = 0, modified = 0;
        uint32_t nameLength = 0;
        cursor = readUInt64LE(cursor, end, offset);
        cursor = readUInt64LE(cursor, end, entrySize);
        cursor = readUInt32LE(cursor, end, entry.fAttributes);
        cursor = readUInt32LE(cursor, end, entry.fReserved1);
        cursor = readUInt32LE(cursor, end, entry.fReserved2);
        cursor = readUInt64LE(cursor, end, created);
        cursor = readUInt64LE(cursor, end, modified);
        cursor = readUInt64LE(cursor, end, entry.fReserved3);
        cursor = readUInt32LE(cursor, end, nameLength);
        entry.fOffset = static_cast<int64_t>(offset);
        entry.fSize = static_cast<int64_t>(entrySize);
        entry.fCreated = secondsToTicks(created);
        entry.fModified = secondsToTicks(modified);
        if (nameLength > kMaxNameLength)
            THROW(xQZEOFException(Kofra::kBadNameLength));
        if (nameLength > 0)
        {
            // Compares with the bytes left, because cursor + nameLength might point past the
            // buffer.
            if (static_cast<size_t>(end - cursor) < nameLength)
                THROW(xEOFException());
            entry.fName = decodeName(cursor, nameLength);
            cursor += nameLength;
        }
        // Names are padded to a multiple of 4: length 5 gives 3, and length 8 gives 0 thanks to
        // the outer remainder. The last record may end without its padding, hence the minimum in
        // the next step.
        const size_t padding = (4 - nameLength % 4) % 4;
        cursor += std::min(padding, static_cast<size_t>(end - cursor));
        fEntries.push_back(std::move(entry));
    }
    // Must come before the folder check, which stores its flags by sorted index. A stable sort
    // keeps equal names in table order, so indexOf() finds the one stored first.
    std::stable_sort(fEntries.begin(), fEntries.end(), lessNoCase);
    markOverlappingFolders();
}

void cKofraCatalog::markOverlappingFolders()
{
    // A nested archive must lie in this archive's entry data, apart from every other nested
    // archive: then each level is smaller than the one above and no bytes are walked twice,
    // whatever a hostile table of contents says.
    fUnopenableFolder.assign(fEntries.size(), false);
    std::vector<int> folders;
    for (int index = 0; index < getCount(); ++index)
    {
        const cKofraCatalogEntry& entry = fEntries[index];
        if (!entry.isFolder())
            continue;
        // The first 4 bytes hold the magic number and the table begins at fTocStart, so a nested
        // archive must lie between them. Those that fail are left out of the overlap pass, which
        // keeps the sums below from overflowing.
        if (entry.fOffset < 4 || !Kofra::rangeInside(entry.fOffset, entry.fSize, fTocStart))
            fUnopenableFolder[index] = true;
        else
            folders.push_back(index);
    }
    // In order of offset, a single pass finds the overlaps.
    std::sort(folders.begin(), folders.end(),
              [this](int iFirst, int iSecond) { return fEntries[iFirst].fOffset < fEntries[iSecond].fOffset; });
    // Comparing with just the previous folder would miss some: with ranges 10-100, 20-30 and
    // 50-60, the third overlaps the first but not the second. The first stays the reach, and all
    // three are flagged.
    int reach = -1;  // the folder that reaches furthest so far
    for (int index : folders)
    {
        const cKofraCatalogEntry& entry = fEntries[index];
        // Strictly less, so a folder that starts exactly where another ends is accepted.
        if (reach >= 0 && entry.fOffset < fEntries[reach].fOffset + fEntries[reach].fSize)
        {
            fUnopenableFolder[index] = true;
            fUnopenableFolder[reach] = true;
        }
        if (reach < 0 || entry.fOffset + entry.fSize > fEntries[reach].fOffset + fEntries[reach].fSize)
            reach = index;
    }
}

const cKofraCatalogEntry& cKofraCatalog::entryAt(int iIndex) const
{
    if (iIndex < 0 || iIndex >= getCount())
        THROW(std::out_of_range("Kofra catalog index out of range"));
    return fEntries[static_cast<size_t>(iIndex)];
}

// Finds the first entry that does not sort before the name, then checks that it really is equal;
// without that check a missing name would return its neighbour.
int cKofraCatalog::indexOf(const std::wstring& iName) const
{
    auto found = std::lower_bound(fEntries.begin(), fEntries.end(), iName,
                                  [](const cKofraCatalogEntry& iEntry, const std::wstring& iKey) {
                                      return compareNoCaseWide(iEntry.fName, iKey) < 0;
                                  });
    if (found == fEntries.end() || compareNoCaseWide(found->fName, iName) != 0)
        return -1;
    return static_cast<int>(found - fEntries.begin());
}

// The window refers to this catalog's stream and does not own it, so the stream must outlive
// whatever is opened here.
std::unique_ptr<cKofraPartialInputStream> cKofraCatalog::openWindow(int iIndex)
{
    const cKofraCatalogEntry& entry = entryAt(iIndex);
    return std::make_unique<cKofraPartialInputStream>(*fStream, entry.fOffset, entry.fSize);
}

std::unique_ptr<cKofraInternalFileInputStream> cKofraCatalog::openFile(int iIndex)
{
    return std::make_unique<cKofraInternalFileInputStream>(std::shared_ptr<cKofraPartialInputStream>(openWindow(iIndex)));
}

std::unique_ptr<cKofraInternalSubCatalog> cKofraCatalog::openSubCatalog(int iIndex)
{
    // Only the range check matters here; it must come before the flag is read by index.
    entryAt(iIndex);
    if (fUnopenableFolder[static_cast<size_t>(iIndex)])
        THROW(xQZFormatException("Invalid format (folder entry overlaps other data)"));
    return std::make_unique<cKofraInternalSubCatalog>(std::shared_ptr<cKofraPartialInputStream>(openWindow(iIndex)));
}

// The base class is initialised first and reads the table through the window while iWindow still
// holds it. Moving the shared pointer afterwards leaves the window at its address, so the base's
// pointer stays valid and fWindow keeps it alive.
cKofraInternalSubCatalog::cKofraInternalSubCatalog(std::shared_ptr<cKofraPartialInputStream> iWindow)
    : cKofraCatalog(*iWindow), fWindow(std::move(iWindow))
{
}
