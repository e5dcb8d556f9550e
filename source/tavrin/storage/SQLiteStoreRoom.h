#pragma once
// How much of its disk a write into the chunk store takes, from the sizes of the store's files:
// the frames it adds to the write-ahead log, the growth of the log's index, and the growth of the
// database file once the log is copied into it (that of earlier commits still in the log
// included). A disk can only be kept from filling by a write that is refused before it starts.

#include <cstdint>

namespace SQLiteStoreRoom
{
    struct tFigures
    {
        // Bytes this user may still write on the store's volume; -1 when it cannot be asked.
        int64_t fAvailable = -1;
        uint64_t fPageSize = 4096;
        uint64_t fDatabaseBytes = 0;
        uint64_t fLogBytes = 0;
        uint64_t fLogIndexBytes = 0;
        // The write's frames go to the log's start, over frames already copied into the database;
        // otherwise they are taken to go after everything the log file holds.
        bool fLogStartsOver = false;
    };

    // An upper bound of the log frames a write of iCount bytes in chunks of iChunkBytes adds: the
    // pages of the chunks and the table and index pages the write changes.
    uint64_t logFramesFor(uint64_t iCount, uint64_t iPageSize, uint64_t iChunkBytes);

    // Bytes of the disk taken by a write of at most iFrames log frames after which the database
    // has iPages pages.
    uint64_t bytesTaken(const tFigures& iFigures, uint64_t iFrames, uint64_t iPages);

    // A write may take what the disk has beyond iKeptFree bytes; one that takes nothing is always
    // allowed, however full the disk is.
    bool leavesFree(const tFigures& iFigures, uint64_t iBytesTaken, uint64_t iKeptFree);
}
