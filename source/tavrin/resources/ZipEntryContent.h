#pragma once
// The unpacked bytes of one entry of a ZIP archive, read from its local header on: stored bytes
// as they are, deflated ones inflated, and never more packed bytes than the directory declares.
// Offsets and sizes are 64-bit, as the directory records give them; the record comes from
// readZipEntryRecords, which found where its data starts.

#include "ZipEntryRecords.h"

#include <memory>
#include <string>

class cZipEntryContent
{
public:
    // Why the entry's bytes cannot be unpacked, or empty: packed other than stored or deflated,
    // or encrypted. iName is the entry's name for the text.
    static std::string refusalOf(const tZipEntryRecord& iRecord, const std::string& iName);

    // iArchive is the archive (iPath names it in texts), iName the entry's name for texts; all
    // must outlive the content.
    cZipEntryContent(const iZipBytes& iArchive, const std::string& iPath, const tZipEntryRecord& iRecord,
                     const std::string& iName);
    ~cZipEntryContent();
    cZipEntryContent(const cZipEntryContent&) = delete;
    cZipEntryContent& operator=(const cZipEntryContent&) = delete;

    // Readies the entry's data for reading. Empty on success, else why not (refusalOf included).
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

    const iZipBytes& fArchive;
    const std::string& fPath;
    const tZipEntryRecord& fRecord;
    const std::string& fName;
    uint64_t fPackedRead = 0;
    std::unique_ptr<tInflater> fInflater;
};
