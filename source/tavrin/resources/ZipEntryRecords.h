#pragma once
// The entries of a ZIP archive as its central directory declares them, read from the file itself
// with every count, size and offset in 64 bits: the Zip64 end record (found through its locator)
// and each entry's Zip64 extra field where the archive has them. Archives are outside input: a
// record is taken only when its local header is where it points and its bytes (local header and
// packed data) overlap neither another entry's nor the directory, so that no two entries unpack
// the same bytes.

#include "ZipBytes.h"

#include <cstdint>
#include <string>
#include <vector>

struct tZipEntryRecord
{
    std::string fStoredName;  // every byte of the stored name, NULs included
    uint32_t fChecksum = 0;
    uint16_t fFlags = 0;   // the general purpose bits
    uint16_t fMethod = 0;  // 0 stored, 8 deflated
    uint16_t fDosTime = 0;
    uint16_t fDosDate = 0;
    uint32_t fExternalAttributes = 0;
    uint64_t fPackedSize = 0;
    uint64_t fUnpackedSize = 0;
    uint64_t fHeaderOffset = 0;  // where the entry's local header starts
    uint64_t fDataOffset = 0;    // where its packed data starts, behind the local header

    // The file type the writer's system gives in the high bits of the external attributes.
    bool isSymbolicLink() const { return (fExternalAttributes >> 28 & 0xF) == 0xA; }
    // Traditional or strong encryption: its bytes cannot be unpacked.
    bool isEncrypted() const { return (fFlags & 0x0041) != 0; }
};

// Fills oRecords with every entry the directory of the archive iBytes (iPath names it in texts)
// declares. Empty on success, else why the directory cannot be read whole: a file without an end
// record, a directory that holds fewer entries than declared, a size or offset at its 32-bit
// largest without the Zip64 value it stands for, an entry without its local header, entries
// whose bytes overlap, an unreadable file.
std::string readZipEntryRecords(const iZipBytes& iBytes, const std::string& iPath,
                                std::vector<tZipEntryRecord>& oRecords);
// The same for the open archive iFile.
std::string readZipEntryRecords(const QVR::OS::cFileHandle& iFile, const std::string& iPath,
                                std::vector<tZipEntryRecord>& oRecords);

// The stored name as texts show it: a NUL as "\0".
std::string shownZipName(const std::string& iStored);

// Why the archive iPath could not be read, for the errno value iError.
std::string unreadableArchive(const std::string& iPath, int iError);

// Little-endian fields of ZIP records.
inline uint32_t zipField16(const char* iAt)
{
    return static_cast<uint32_t>(static_cast<unsigned char>(iAt[0]) | static_cast<unsigned char>(iAt[1]) << 8);
}
inline uint32_t zipField32(const char* iAt) { return zipField16(iAt) | zipField16(iAt + 2) << 16; }
inline uint64_t zipField64(const char* iAt) { return zipField32(iAt) | static_cast<uint64_t>(zipField32(iAt + 4)) << 32; }
