// The ZIP reader's fuzz body (see ZipReaderFuzzBody.h).

#include "ZipReaderFuzzBody.h"

#include "tavrin/resources/ZipEntryContent.h"

#include <algorithm>
#include <vector>

namespace
{
    // Enough to reach every branch of the inflater; a bomb is cut off here rather than slowing the run.
    const uint64_t kMostUnpackedPerEntry = 1 << 20;
    const size_t kMostEntries = 64;

    void checkPlacement(std::vector<tZipEntryRecord> iRecords, size_t iSize)
    {
        std::sort(iRecords.begin(), iRecords.end(), [](const tZipEntryRecord& iA, const tZipEntryRecord& iB) {
            return iA.fHeaderOffset < iB.fHeaderOffset;
        });
        uint64_t previousEnd = 0;
        for (const tZipEntryRecord& record : iRecords)
        {
            if (record.fHeaderOffset < previousEnd || record.fDataOffset < record.fHeaderOffset ||
                record.fDataOffset > iSize || record.fPackedSize > iSize - record.fDataOffset)
                __builtin_trap();
            previousEnd = record.fDataOffset + record.fPackedSize;
        }
    }
}

namespace QVR::Test
{
    void runZipReaderFuzzInput(const uint8_t* iData, size_t iSize)
    {
        const cZipMemoryBytes bytes(iData, iSize);
        const std::string path = "fuzz input";
        std::vector<tZipEntryRecord> records;
        if (!readZipEntryRecords(bytes, path, records).empty())
            return;
        checkPlacement(records, iSize);
        std::vector<char> block(64 * 1024);
        for (size_t index = 0; index < records.size() && index < kMostEntries; ++index)
        {
            const tZipEntryRecord& record = records[index];
            const std::string name = shownZipName(record.fStoredName);
            cZipEntryContent in(bytes, path, record, name);
            if (!in.open().empty())
                continue;
            uint64_t unpacked = 0;
            for (size_t count = 1; count > 0 && unpacked < kMostUnpackedPerEntry;)
            {
                if (!in.read(block.data(), block.size(), count).empty())
                    break;
                if (count > block.size())
                    __builtin_trap();
                unpacked += count;
                // Stored data is never read past its packed size.
                if (record.fMethod == 0 && unpacked > record.fPackedSize)
                    __builtin_trap();
            }
        }
    }
}
