#pragma once
// A ZIP archive of stored (uncompressed) entries written file by file straight to disk, so that
// products of any size cost a few blocks of memory: each file is read once for its CRC and MD5 and
// once more into the archive, whose own MD5 is taken on the way.

#include <cstdint>
#include <string>
#include <vector>

namespace QVR::ProductServer
{
    struct tZipEntry
    {
        std::string fSource;  // the file on disk
        std::string fName;    // its name in the archive, "/" separated
    };

    struct tWrittenZip
    {
        uint64_t fSize = 0;
        std::string fMd5;
        std::vector<std::string> fEntryMd5s;  // in the order of the entries
    };

    // Zip64 records stand in where a size, an offset, the count of entries or the directory passes
    // what the plain fields hold (4 GiB, 65,535 entries), and only there. Throws
    // std::runtime_error naming the file that could not be read or written.
    tWrittenZip writeStoredZip(const std::string& iPath, const std::vector<tZipEntry>& iEntries);
}
