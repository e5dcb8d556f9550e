#pragma once
// The CRC-32 each entry of a ZIP archive's central directory declares, read the way the archive
// reader finds that directory, so that the checksums line up with the reader's entries.

#include <cstdint>
#include <string>
#include <vector>

namespace juce
{
    class ZipFile;
}

// Fills oChecksums with one CRC-32 per entry of iArchive (opened from the file iPath). Empty on
// success, else why the directory read here is not the one the reader lists.
std::string readZipEntryChecksums(const std::string& iPath, const juce::ZipFile& iArchive,
                                  std::vector<uint32_t>& oChecksums);
