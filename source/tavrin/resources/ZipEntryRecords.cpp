#include "ZipEntryRecords.h"

#include "platform/os/SystemError.h"

#include <algorithm>

namespace
{
    const uint32_t kEndSignature = 0x06054b50;
    const uint32_t kZip64EndSignature = 0x06064b50;
    const uint32_t kZip64LocatorSignature = 0x07064b50;
    const uint32_t kEntrySignature = 0x02014b50;
    const size_t kEndBytes = 22;
    const size_t kZip64LocatorBytes = 20;
    const size_t kZip64EndBytes = 56;
    const size_t kEntryBytes = 46;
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
        explicit cForwardReader(const QVR::OS::cFileHandle& iFile) : fFile(iFile) {}

        // The iLength bytes at iAt, fewer where the file ends.
        int read(uint64_t iAt, size_t iLength, std::string& oBytes)
        {
            if (iAt < fStart || iAt - fStart + iLength > fBlock.size())
            {
                fBlock.assign(std::max(iLength, kReadBlock), '\0');
                size_t done = 0;
                const int error = QVR::OS::readAt(fFile, iAt, fBlock.data(), fBlock.size(), done);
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
        const QVR::OS::cFileHandle& fFile;
        std::string fBlock;
        uint64_t fStart = 0;
    };

    int readBytes(const QVR::OS::cFileHandle& iFile, uint64_t iOffset, size_t iLength, std::string& oBytes)
    {
        oBytes.assign(iLength, '\0');
        size_t done = 0;
        const int error = QVR::OS::readAt(iFile, iOffset, oBytes.data(), iLength, done);
        oBytes.resize(done);
        return error;
    }

    // The last end record of the file's tail that is there whole. Empty on success.
    std::string findEndRecord(const QVR::OS::cFileHandle& iFile, const std::string& iPath, uint64_t& oAt,
                              std::string& oRecord)
    {
        uint64_t size = 0;
        if (const int error = QVR::OS::getSize(iFile, size))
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
    std::string readZip64End(const QVR::OS::cFileHandle& iFile, const std::string& iPath, uint64_t iEndAt,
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

    std::string findDirectory(const QVR::OS::cFileHandle& iFile, const std::string& iPath, tDirectory& oDirectory)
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
    void applyZip64Extra(const std::string& iExtra, tZipEntryRecord& ioRecord)
    {
        for (size_t at = 0; at + 4 <= iExtra.size();)
        {
            const uint32_t id = zipField16(iExtra.data() + at);
            const size_t length = std::min<size_t>(zipField16(iExtra.data() + at + 2), iExtra.size() - at - 4);
            if (id == kZip64ExtraId)
            {
                const char* value = iExtra.data() + at + 4;
                const char* const valuesEnd = value + length;
                for (uint64_t* field : {&ioRecord.fUnpackedSize, &ioRecord.fPackedSize, &ioRecord.fHeaderOffset})
                    if (*field == kNoValue32 && valuesEnd - value >= 8)
                    {
                        *field = zipField64(value);
                        value += 8;
                    }
                return;
            }
            at += 4 + length;
        }
    }

    tZipEntryRecord recordOf(const std::string& iFixed, std::string iNameAndExtra, size_t iNameLength)
    {
        tZipEntryRecord record;
        const char* fixed = iFixed.data();
        record.fMethod = static_cast<uint16_t>(zipField16(fixed + 10));
        record.fDosTime = static_cast<uint16_t>(zipField16(fixed + 12));
        record.fDosDate = static_cast<uint16_t>(zipField16(fixed + 14));
        record.fChecksum = zipField32(fixed + 16);
        record.fPackedSize = zipField32(fixed + 20);
        record.fUnpackedSize = zipField32(fixed + 24);
        record.fExternalAttributes = zipField32(fixed + 38);
        record.fHeaderOffset = zipField32(fixed + 42);
        applyZip64Extra(iNameAndExtra.substr(iNameLength), record);
        iNameAndExtra.resize(iNameLength);
        record.fStoredName = std::move(iNameAndExtra);
        return record;
    }
}

std::string unreadableArchive(const std::string& iPath, int iError)
{
    return "Cannot read the archive " + iPath + ": " + QVR::OS::errorText(iError);
}

std::string readZipEntryRecords(const QVR::OS::cFileHandle& iFile, const std::string& iPath,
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
        oRecords.push_back(recordOf(fixed, std::move(variable), nameLength));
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
    return {};
}
