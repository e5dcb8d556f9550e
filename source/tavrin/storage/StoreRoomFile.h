#pragma once
// The chunk store's room file ("<database>-room"): bytes of the disk held back, given up when
// the disk is full so that opening the store and removing items find room, and made again once
// the disk has room. It is only ever this user's own regular file of one name, opened without
// following a link and without waiting (a FIFO there opens at once); anything else at its path
// is left alone, said once in the log, and the store works as without room.
// While a store is held by one connection alone (a full disk left no room for the log's shared
// index), that connection keeps the room file locked, so that another one that finds the store
// locked can say why.

#include "platform/os/FileSystem.h"

#include <cstdint>
#include <string>

class cStoreRoomFile
{
public:
    explicit cStoreRoomFile(std::string iPath) : fPath(std::move(iPath)) {}

    const std::string& path() const { return fPath; }

    // Bytes it holds (0 when missing or left alone).
    uint64_t size();
    // False when what is at the path is not this user's own regular file; logged once.
    bool isUsable();
    // Cuts it to nothing through the file that was checked; true when it held bytes, which the
    // disk has now.
    bool giveUp();
    // Writes it (created when missing) up to iBytes, not beyond what the disk has; true when it
    // holds iBytes then.
    bool growTo(uint64_t iBytes);

    // The lock held while a connection holds the store alone; the file is made (empty) for it.
    void holdAlone();
    void releaseAlone() { QVR::OS::closeFile(fAloneLock); }
    // True when another connection holds the store at iPath's room file alone.
    static bool isHeldAloneElsewhere(const std::string& iPath);

private:
    // 0 with the room file open for reading and writing (created when iCreate and missing); else
    // an errno value, or -1 for a file that is not this user's own regular one.
    int open(bool iCreate, QVR::OS::cFileHandle& oFile);
    void refuse(const std::string& iWhy);

    std::string fPath;
    bool fRefusalSaid = false;
    QVR::OS::cFileHandle fAloneLock;
};
