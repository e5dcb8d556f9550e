#include "SQLiteStoreRoom.h"

#include <algorithm>

namespace SQLiteStoreRoom
{
    namespace
    {
        // SQLite's write-ahead log: a header, then per frame a header and one page.
        constexpr uint64_t kLogHeaderBytes = 32;
        constexpr uint64_t kFrameHeaderBytes = 24;
        // Its index grows in blocks of 32 KiB, each for 4096 frames (the first for 34 fewer).
        constexpr uint64_t kIndexBlockBytes = 32768;
        constexpr uint64_t kFramesPerIndexBlock = 4096;
        constexpr uint64_t kFramesLessInFirstBlock = 34;
        // Leaves and parents of the two tables and three indexes a write changes, their splits,
        // the free-list trunks and the header page.
        constexpr uint64_t kChangedPages = 32;

        uint64_t divideUp(uint64_t iValue, uint64_t iBy) { return (iValue + iBy - 1) / iBy; }
    }

    uint64_t logFramesFor(uint64_t iCount, uint64_t iPageSize, uint64_t iChunkBytes)
    {
        // An overflow page holds its page less a 4-byte link; each chunk's row is in a leaf and
        // in the index on file id and chunk number.
        const uint64_t chunkPages = divideUp(iCount, iPageSize - 4);
        return chunkPages + 2 * divideUp(iCount, iChunkBytes) + kChangedPages;
    }

    uint64_t bytesTaken(const tFigures& iFigures, uint64_t iFrames, uint64_t iPages)
    {
        const uint64_t frameBytes = iFigures.fPageSize + kFrameHeaderBytes;
        const uint64_t logStart = iFigures.fLogStartsOver ? kLogHeaderBytes
                                                          : std::max(iFigures.fLogBytes, kLogHeaderBytes);
        const uint64_t logEnd = logStart + iFrames * frameBytes;
        const uint64_t logGrowth = logEnd > iFigures.fLogBytes ? logEnd - iFigures.fLogBytes : 0;

        const uint64_t framesInLog = (logEnd - kLogHeaderBytes) / frameBytes;
        const uint64_t indexBytes =
            divideUp(framesInLog + kFramesLessInFirstBlock, kFramesPerIndexBlock) * kIndexBlockBytes;
        const uint64_t indexGrowth = indexBytes > iFigures.fLogIndexBytes ? indexBytes - iFigures.fLogIndexBytes : 0;

        const uint64_t databaseBytes = iPages * iFigures.fPageSize;
        const uint64_t databaseGrowth =
            databaseBytes > iFigures.fDatabaseBytes ? databaseBytes - iFigures.fDatabaseBytes : 0;
        return logGrowth + indexGrowth + databaseGrowth;
    }

    bool leavesFree(const tFigures& iFigures, uint64_t iBytesTaken, uint64_t iKeptFree)
    {
        if (iBytesTaken == 0 || iFigures.fAvailable < 0)
            return true;
        return static_cast<uint64_t>(iFigures.fAvailable) >= iBytesTaken + iKeptFree;
    }
}
