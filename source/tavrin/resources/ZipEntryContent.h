#pragma once
// The unpacked bytes of one entry of a ZIP archive, read from its local header on: stored bytes
// as they are, deflated ones inflated, and never more packed bytes than the directory declares.
// Offsets and sizes are 64-bit, as the directory records give them.

#include "ZipEntryRecords.h"

#include <memory>
#include <string>

class cZipEntryContent
{
public:
    // The methods an entry may be packed with: stored and deflated.
    static bool canUnpack(uint16_t iMethod);

    // iArchive is the open archive (iPath names it in texts), iName the entry's name for texts;
    // all must outlive the content.
    cZipEntryContent(const QVR::OS::cFileHandle& iArchive, const std::string& iPath, const tZipEntryRecord& iRecord,
                     const std::string& iName);
    ~cZipEntryContent();
    cZipEntryContent(const cZipEntryContent&) = delete;
    cZipEntryContent& operator=(const cZipEntryContent&) = delete;

    // Finds the entry's data behind its local header. Empty on success, else why not.
    std::string open();
    // Up to iCapacity unpacked bytes into oBuffer; oCount is 0 once the entry's data has ended.
    // Empty on success, else why no more can be read.
    std::string read(char* oBuffer, size_t iCapacity, size_t& oCount);

private:
    struct tInflater;

    std::string readStored(char* oBuffer, size_t iCapacity, size_t& oCount);
    std::string readDeflated(char* oBuffer, size_t iCapacity, size_t& oCount);
    // The next packed bytes into the inflater's input, none once the packed size is read.
    std::string refill();

    const QVR::OS::cFileHandle& fArchive;
    const std::string& fPath;
    const tZipEntryRecord& fRecord;
    const std::string& fName;
    uint64_t fDataAt = 0;
    uint64_t fPackedRead = 0;
    std::unique_ptr<tInflater> fInflater;
};
