#include "ZipEntryRecords.h"
#include "ZipSignatures.h"

#include "platform/os/SystemError.h"

#include <algorithm>
#include <numeric>

namespace
{
    const uint32_t kEndSignature = ZipSignature::kEnd;
    const uint32_t kZip64EndSignature = ZipSignature::kZip64End;
    const uint32_t kZip64LocatorSignature = ZipSignature::kZip64Locator;
    const uint32_t kEntrySignature = ZipSignature::kDirectoryRecord;
    const size_t kEndBytes = 22;
    const size_t kZip64LocatorBytes = 20;
    const size_t kZip64EndBytes = 56;
    const size_t kEntryBytes = 46;
    const size_t kLocalHeaderBytes = 30;
    // The end record closes the file but for its comment, of at most 65535 bytes.
    const size_t kEndReach = kEndBytes + 65535;
    const uint32_t kZip64ExtraId = 0x0001;
    const uint32_t kNoValue32 = 0xFFFFFFFF;
    const size_t kReadBlock = 64 * 1024;

    // Where the directory starts, how many entries it declares and what it must end before.
    struct tDirectory
    {
        uint64_t fEntries = 0;
        uint64_t fOffset = 0;
        uint64_t fLimit = 0;
    };

    // Reads forward through the file a block at a time, so that a directory of many small records
    // costs few reads and holds no more than a block and the longest record.
    class cForwardReader
    {
    public:
        explicit cForwardReader(const iZipBytes& iFile) : fFile(iFile) {}

        // The iLength bytes at iAt, fewer where the file ends.
        int read(uint64_t iAt, size_t iLength, std::string& oBytes)
        {
            if (iAt < fStart || iAt - fStart + iLength > fBlock.size())
            {
                fBlock.assign(std::max(iLength, kReadBlock), '\0');
                size_t done = 0;
                const int error = fFile.readAt(iAt, fBlock.data(), fBlock.size(), done);
                fBlock.resize(done);
                fStart = iAt;
                if (error != 0)
                    return error;
            }
            const size_t skip = static_cast<size_t>(iAt - fStart);
            oBytes.assign(fBlock, std::min(skip, fBlock.size()), iLength);
            return 0;
        }

    private:
        const iZipBytes& fFile;
        std::string fBlock;
        uint64_t fStart = 0;
    };

    int readBytes(const iZipBytes& iFile, uint64_t iOffset, size_t iLength, std::string& oBytes)
    {
        oBytes.assign(iLength, '\0');
        size_t done = 0;
        const int error = iFile.readAt(iOffset, oBytes.data(), iLength, done);
        oBytes.resize(done);
        return error;
    }

    // The last end record of the file's tail that is there whole. Empty on success.
    std::string findEndRecord(const iZipBytes& iFile, const std::string& iPath, uint64_t& oAt, std::string& oRecord)
    {
        uint64_t size = 0;
        if (const int error = iFile.size(size))
            return unreadableArchive(iPath, error);
        const uint64_t reach = std::min<uint64_t>(size, kEndReach);
        std::string tail;
        if (const int error = readBytes(iFile, size - reach, static_cast<size_t>(reach), tail))
            return unreadableArchive(iPath, error);
        for (size_t at = tail.size() >= kEndBytes ? tail.size() - kEndBytes + 1 : 0; at-- > 0;)
            if (zipField32(tail.data() + at) == kEndSignature)
            {
                oAt = size - reach + at;
                oRecord = tail.substr(at, kEndBytes);
                return {};
            }
        return "The archive " + iPath + " is damaged or no ZIP archive: it has no end record";
    }

    // The directory as the Zip64 end record declares it, when a locator stands before the end record.
    std::string readZip64End(const iZipBytes& iFile, const std::string& iPath, uint64_t iEndAt,
                             tDirectory& ioDirectory)
    {
        if (iEndAt < kZip64LocatorBytes)
            return {};
        std::string locator, record;
        if (const int error = readBytes(iFile, iEndAt - kZip64LocatorBytes, kZip64LocatorBytes, locator))
            return unreadableArchive(iPath, error);
        if (locator.size() < kZip64LocatorBytes || zipField32(locator.data()) != kZip64LocatorSignature)
            return {};
        const uint64_t at = zipField64(locator.data() + 8);
        if (at > iEndAt - kZip64LocatorBytes || iEndAt - kZip64LocatorBytes - at < kZip64EndBytes)
            return "The archive " + iPath + " is damaged: its Zip64 end record is missing";
        if (const int error = readBytes(iFile, at, kZip64EndBytes, record))
            return unreadableArchive(iPath, error);
        if (record.size() < kZip64EndBytes || zipField32(record.data()) != kZip64EndSignature)
            return "The archive " + iPath + " is damaged: its Zip64 end record is missing";
        ioDirectory.fEntries = zipField64(record.data() + 32);
        ioDirectory.fOffset = zipField64(record.data() + 48);
        ioDirectory.fLimit = at;
        return {};
    }

    std::string findDirectory(const iZipBytes& iFile, const std::string& iPath, tDirectory& oDirectory)
    {
        uint64_t endAt = 0;
        std::string end;
        if (std::string failed = findEndRecord(iFile, iPath, endAt, end); !failed.empty())
            return failed;
        oDirectory.fEntries = zipField16(end.data() + 10);
        oDirectory.fOffset = zipField32(end.data() + 16);
        oDirectory.fLimit = endAt;
        return readZip64End(iFile, iPath, endAt, oDirectory);
    }

    // The 64-bit values of the Zip64 extra field stand for the 32-bit fields that hold their
    // largest value, in this order; a field the extra field leaves out keeps its 32-bit value.
    // Empty, else the name of a field at its largest that the extra field gives no value for.
    std::string applyZip64Extra(const std::string& iExtra, tZipEntryRecord& ioRecord)
    {
        struct tField
        {
            uint64_t* fValue;
            const char* fName;
        };
        const tField fields[] = {{&ioRecord.fUnpackedSize, "unpacked size"},
                                 {&ioRecord.fPackedSize, "packed size"},
                                 {&ioRecord.fHeaderOffset, "local header offset"}};
        const char* value = nullptr;
        const char* valuesEnd = nullptr;
        for (size_t at = 0; at + 4 <= iExtra.size();)
        {
            const uint32_t id = zipField16(iExtra.data() + at);
            const size_t length = std::min<size_t>(zipField16(iExtra.data() + at + 2), iExtra.size() - at - 4);
            if (id == kZip64ExtraId)
            {
                value = iExtra.data() + at + 4;
                valuesEnd = value + length;
                break;
            }
            at += 4 + length;
        }
        for (const tField& field : fields)
            if (*field.fValue == kNoValue32)
            {
                // Taken as 4 GiB less one, the field would lead past the entry's real bytes.
                if (value == nullptr || valuesEnd - value < 8)
                    return field.fName;
                *field.fValue = zipField64(value);
                value += 8;
            }
        return {};
    }

    tZipEntryRecord recordOf(const std::string& iFixed, std::string iNameAndExtra, size_t iNameLength,
                             std::string& oMissing)
    {
        tZipEntryRecord record;
        const char* fixed = iFixed.data();
        record.fFlags = static_cast<uint16_t>(zipField16(fixed + 8));
        record.fMethod = static_cast<uint16_t>(zipField16(fixed + 10));
        record.fDosTime = static_cast<uint16_t>(zipField16(fixed + 12));
        record.fDosDate = static_cast<uint16_t>(zipField16(fixed + 14));
        record.fChecksum = zipField32(fixed + 16);
        record.fPackedSize = zipField32(fixed + 20);
        record.fUnpackedSize = zipField32(fixed + 24);
        record.fExternalAttributes = zipField32(fixed + 38);
        record.fHeaderOffset = zipField32(fixed + 42);
        oMissing = applyZip64Extra(iNameAndExtra.substr(iNameLength), record);
        iNameAndExtra.resize(iNameLength);
        record.fStoredName = std::move(iNameAndExtra);
        return record;
    }

    // Finds each entry's packed data behind its local header and refuses entries whose bytes
    // (local header and packed data) reach into another's or into the directory at iDirectoryAt:
    // overlapping records would unpack the same bytes many times over.
    std::string placeEntries(const iZipBytes& iFile, const std::string& iPath, uint64_t iDirectoryAt,
                             std::vector<tZipEntryRecord>& ioRecords)
    {
        std::vector<size_t> order(ioRecords.size());
        std::iota(order.begin(), order.end(), size_t(0));
        std::stable_sort(order.begin(), order.end(), [&](size_t iA, size_t iB) {
            return ioRecords[iA].fHeaderOffset < ioRecords[iB].fHeaderOffset;
        });
        cForwardReader reader(iFile);
        std::string header;
        const tZipEntryRecord* previous = nullptr;
        uint64_t previousEnd = 0;
        for (const size_t index : order)
        {
            tZipEntryRecord& record = ioRecords[index];
            // Entries stand before the directory; an offset at or past it is never read.
            if (record.fHeaderOffset < iDirectoryAt)
                if (const int error = reader.read(record.fHeaderOffset, kLocalHeaderBytes, header))
                    return unreadableArchive(iPath, error);
            if (record.fHeaderOffset >= iDirectoryAt || header.size() < kLocalHeaderBytes ||
                zipField32(header.data()) != ZipSignature::kLocalHeader)
                return "Entry " + shownZipName(record.fStoredName) +
                       " is damaged: the archive has no local header where its directory points";
            // The local header's own name and extra field lengths, which may differ from the directory's.
            record.fDataOffset =
                record.fHeaderOffset + kLocalHeaderBytes + zipField16(header.data() + 26) + zipField16(header.data() + 28);
            const uint64_t end = record.fPackedSize > UINT64_MAX - record.fDataOffset
                                     ? UINT64_MAX
                                     : record.fDataOffset + record.fPackedSize;
            if (previous != nullptr && record.fHeaderOffset < previousEnd)
                return "The archive " + iPath + " is damaged: entry " + shownZipName(record.fStoredName) +
                       " overlaps entry " + shownZipName(previous->fStoredName);
            if (end > iDirectoryAt)
                return "The archive " + iPath + " is damaged: entry " + shownZipName(record.fStoredName) +
                       " overlaps its directory";
            previous = &record;
            previousEnd = end;
        }
        return {};
    }
}

std::string unreadableArchive(const std::string& iPath, int iError)
{
    return "Cannot read the archive " + iPath + ": " + QVR::OS::errorText(iError);
}

std::string shownZipName(const std::string& iStored)
{
    std::string shown;
    for (const char c : iStored)
        shown += c == '\0' ? std::string("\\0") : std::string(1, c);
    return shown;
}

std::string readZipEntryRecords(const QVR::OS::cFileHandle& iFile, const std::string& iPath,
                                std::vector<tZipEntryRecord>& oRecords)
{
    return readZipEntryRecords(cZipFileBytes(iFile), iPath, oRecords);
}

std::string readZipEntryRecords(const iZipBytes& iFile, const std::string& iPath,
                                std::vector<tZipEntryRecord>& oRecords)
{
    oRecords.clear();
    tDirectory directory;
    if (std::string failed = findDirectory(iFile, iPath, directory); !failed.empty())
        return failed;

    // Record by record; only records that are there whole count, however many are declared.
    cForwardReader reader(iFile);
    std::string fixed, variable;
    uint64_t at = directory.fOffset;
    for (; oRecords.size() < directory.fEntries;)
    {
        if (at > directory.fLimit || directory.fLimit - at < kEntryBytes)
            break;
        if (const int error = reader.read(at, kEntryBytes, fixed))
            return unreadableArchive(iPath, error);
        if (fixed.size() < kEntryBytes || zipField32(fixed.data()) != kEntrySignature)
            break;
        const size_t nameLength = zipField16(fixed.data() + 28);
        const size_t extraLength = zipField16(fixed.data() + 30);
        const uint64_t recordBytes = kEntryBytes + nameLength + extraLength + zipField16(fixed.data() + 32);
        if (directory.fLimit - at < recordBytes)
            break;
        if (const int error = reader.read(at + kEntryBytes, nameLength + extraLength, variable))
            return unreadableArchive(iPath, error);
        if (variable.size() < nameLength + extraLength)
            break;
        std::string missing;
        oRecords.push_back(recordOf(fixed, std::move(variable), nameLength, missing));
        if (!missing.empty())
            return "The archive " + iPath + " is damaged: the record of entry " +
                   shownZipName(oRecords.back().fStoredName) + " gives its " + missing +
                   " as 0xFFFFFFFF without the Zip64 value it stands for";
        at += recordBytes;
    }
    if (oRecords.size() < directory.fEntries)
        return "The archive " + iPath + " is damaged: its directory holds " + std::to_string(oRecords.size()) +
               " of the " + std::to_string(directory.fEntries) + " entries it declares";
    // A writer that kept the count in 16 bits alone declares a fraction of a larger directory.
    if (at <= directory.fLimit && directory.fLimit - at >= 4)
    {
        if (const int error = reader.read(at, 4, fixed))
            return unreadableArchive(iPath, error);
        if (fixed.size() == 4 && zipField32(fixed.data()) == kEntrySignature)
            return "The archive " + iPath + " is damaged: its directory holds more entries than the " +
                   std::to_string(directory.fEntries) + " it declares";
    }
    return placeEntries(iFile, iPath, directory.fOffset, oRecords);
}
