#pragma once
// What each entry of a ZIP archive's central directory declares beyond what the archive reader
// gives (the CRC-32, and the name as its bytes are stored: the reader's name ends at a NUL), read
// the way the reader finds that directory, so that the records line up with the reader's entries.

#include <cstdint>
#include <string>
#include <vector>

namespace juce
{
    class ZipFile;
}

struct tZipEntryRecord
{
    uint32_t fChecksum = 0;
    std::string fStoredName;  // every byte of the stored name, NULs included
};

// Fills oRecords with one record per entry of iArchive (opened from the file iPath). Empty on
// success, else why the directory read here is not the one the reader lists.
std::string readZipEntryRecords(const std::string& iPath, const juce::ZipFile& iArchive,
                                std::vector<tZipEntryRecord>& oRecords);
