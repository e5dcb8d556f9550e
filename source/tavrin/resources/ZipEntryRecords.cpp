#include "ZipEntryRecords.h"

#include "platform/os/FileSystem.h"
#include "platform/os/SystemError.h"

#include <juce_core/juce_core.h>

#include <algorithm>
#include <cstring>

namespace
{
    const uint32_t kEndSignature = 0x06054b50;
    const uint32_t kEntrySignature = 0x02014b50;
    const size_t kDirectoryEndBytes = 22;
    const size_t kCentralRecordBytes = 46;
    // The reader looks for the end record this far back from the end of the file.
    const uint64_t kDirectoryEndSearch = 1048576;

    uint32_t read16(const char* iAt)
    {
        return static_cast<uint32_t>(static_cast<unsigned char>(iAt[0]) | static_cast<unsigned char>(iAt[1]) << 8);
    }

    uint32_t read32(const char* iAt) { return read16(iAt) | read16(iAt + 2) << 16; }

    // The bytes at iOffset, as many as there are up to iLength.
    int readBytes(const QVR::OS::cFileHandle& iFile, uint64_t iOffset, size_t iLength, std::string& oBytes)
    {
        oBytes.assign(iLength, '\0');
        size_t done = 0;
        const int error = QVR::OS::readAt(iFile, iOffset, oBytes.data(), iLength, done);
        oBytes.resize(done);
        return error;
    }

    // Where the central directory starts and how many entries the end record declares, found as
    // the reader finds them: windows of 22 bytes stepping back from the end, the first signature
    // in the first window that holds one. 0 when there is none.
    int findDirectory(const QVR::OS::cFileHandle& iFile, uint64_t iSize, uint64_t& oOffset, uint32_t& oEntries)
    {
        oOffset = 0;
        oEntries = 0;
        uint64_t position = iSize;
        const uint64_t lowest = iSize > kDirectoryEndSearch ? iSize - kDirectoryEndSearch : 0;
        char window[32] = {};
        std::string bytes;
        while (position > lowest)
        {
            position = position > kDirectoryEndBytes ? position - kDirectoryEndBytes : 0;
            std::memcpy(window + kDirectoryEndBytes, window, 4);
            if (const int error = readBytes(iFile, position, kDirectoryEndBytes, bytes))
                return error;
            if (bytes.size() != kDirectoryEndBytes)
                return 0;
            std::memcpy(window, bytes.data(), kDirectoryEndBytes);
            for (size_t i = 0; i < kDirectoryEndBytes; ++i)
            {
                if (read32(window + i) != kEndSignature)
                    continue;
                if (const int error = readBytes(iFile, position + i, kDirectoryEndBytes, bytes))
                    return error;
                bytes.resize(kDirectoryEndBytes, '\0');
                oEntries = read16(bytes.data() + 10);
                oOffset = read32(bytes.data() + 16);
                // Some writers point just past the directory's first signature.
                if (oOffset >= 4)
                {
                    std::string at, before;
                    if (const int error = readBytes(iFile, oOffset, 4, at))
                        return error;
                    if (const int error = readBytes(iFile, oOffset - 4, 4, before))
                        return error;
                    at.resize(4, '\0');
                    before.resize(4, '\0');
                    if (read32(at.data()) != kEntrySignature && read32(before.data()) == kEntrySignature)
                        oOffset -= 4;
                }
                return 0;
            }
        }
        return 0;
    }
}

std::string readZipEntryRecords(const std::string& iPath, const juce::ZipFile& iArchive,
                                std::vector<tZipEntryRecord>& oRecords)
{
    oRecords.clear();
    const int listed = iArchive.getNumEntries();
    if (listed == 0)
        return {};
    QVR::OS::cFileHandle file;
    uint64_t size = 0;
    int error = QVR::OS::openForReading(iPath, file);
    if (error == 0)
        error = QVR::OS::getSize(file, size);
    uint64_t offset = 0;
    uint32_t declared = 0;
    if (error == 0)
        error = findDirectory(file, size, offset, declared);
    if (error != 0)
        return "Cannot read the archive " + iPath + ": " + QVR::OS::errorText(error);

    // Record by record, as the reader walks the directory, without holding all of it.
    std::string record, name;
    for (uint64_t at = offset; oRecords.size() < declared && at + kCentralRecordBytes <= size;)
    {
        if ((error = readBytes(file, at, kCentralRecordBytes, record)) != 0)
            return "Cannot read the archive " + iPath + ": " + QVR::OS::errorText(error);
        const size_t nameLength = read16(record.data() + 28);
        if (at + kCentralRecordBytes + nameLength > size)
            break;
        if ((error = readBytes(file, at + kCentralRecordBytes, nameLength, name)) != 0)
            return "Cannot read the archive " + iPath + ": " + QVR::OS::errorText(error);
        const juce::ZipFile::ZipEntry* entry = iArchive.getEntry(static_cast<int>(oRecords.size()));
        if (entry == nullptr || entry->uncompressedSize != static_cast<int64_t>(read32(record.data() + 24)) ||
            entry->filename != juce::String::fromUTF8(name.data(), static_cast<int>(name.size())))
            break;
        oRecords.push_back({read32(record.data() + 16), name});
        at += kCentralRecordBytes + nameLength + read16(record.data() + 30) + read16(record.data() + 32);
    }
    if (oRecords.size() != static_cast<size_t>(listed))
        return "The archive " + iPath + " changed while it was read: its directory no longer lists the entries read";
    return {};
}
