/*
 * Manages a file whose only worth is the disk space it occupies: it can be emptied to free that
 * space and written full again later. Work on fPath goes through open, which accepts the file only
 * after checking the opened handle; a refusal is logged once and the callers do without the file.
 * An exclusive lock on the same file, kept through fAloneLock, tells others that the store is held
 * alone.
 */
#include "StoreRoomFile.h"

#include "platform/common/LogUtils.h"
#include "platform/os/FileIdentity.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

int cStoreRoomFile::open(bool iCreate, QVR::OS::cFileHandle& oFile)
{
    QVR::OS::tFileIdentity identity;
    // The open below is the same call for both values of iCreate, so an absent file has to be
    // reported here when it must not be created.
    if (!iCreate && QVR::OS::getFileIdentity(fPath, false, identity) == ENOENT)
        return ENOENT;
    if (const int error = QVR::OS::openWithoutFollowing(fPath, true, oFile))
    {
        if (error == ELOOP)
            refuse("it is a link");
        else if (error != ENOENT && error != ENOSPC)
            refuse(std::string("it cannot be opened: ") + std::strerror(error));
        return error;
    }
    // Asking the handle, not the path, ties the answers to the file that will be written, even if
    // the path is replaced meanwhile. The -1 for a refusal cannot be mistaken for ENOENT, which
    // isUsable accepts.
    QVR::OS::tFileStatus status;
    if (QVR::OS::getStatus(oFile, status) != 0)
        refuse("its status cannot be read");
    else if (!status.fIsRegularFile)
        refuse("it is not a regular file");
    else if (status.fOwner != QVR::OS::effectiveUserId())
        refuse("it belongs to user " + std::to_string(status.fOwner));
    else if (status.fLinkCount != 1)
        refuse("it is also another file's name");
    else
        return 0;
    QVR::OS::closeFile(oFile);
    return -1;
}

void cStoreRoomFile::refuse(const std::string& iWhy)
{
    if (fRefusalSaid)
        return;
    fRefusalSaid = true;
    LOG_ERROR("cSQLiteBackend: the room file %s is left alone, as %s; the store works without room", fPath.c_str(),
              iWhy.c_str());
}

uint64_t cStoreRoomFile::size()
{
    QVR::OS::cFileHandle file;
    QVR::OS::tFileStatus status;
    if (open(false, file) != 0 || QVR::OS::getStatus(file, status) != 0)
        return 0;
    return status.fSize;
}

bool cStoreRoomFile::isUsable()
{
    QVR::OS::cFileHandle file;
    const int error = open(false, file);
    return error == 0 || error == ENOENT;
}

bool cStoreRoomFile::giveUp()
{
    QVR::OS::cFileHandle file;
    uint64_t held = 0;
    // An empty file gives false too, since truncating it would free nothing.
    if (open(false, file) != 0 || QVR::OS::getSize(file, held) != 0 || held == 0)
        return false;
    return QVR::OS::truncateTo(file, 0) == 0;
}

// Written, not merely sized, so that its blocks are really taken and really given back; the bytes
// it holds already are written over in place.
bool cStoreRoomFile::growTo(uint64_t iBytes)
{
    QVR::OS::cFileHandle file;
    uint64_t held = 0;
    if (open(true, file) != 0 || QVR::OS::getSize(file, held) != 0)
        return false;
    if (held >= iBytes)
        return true;
    const std::vector<char> block(65536, 0);
    // For 100000 bytes this writes 65536, then 34464.
    for (uint64_t written = 0; written < iBytes; written += block.size())
        if (QVR::OS::writeAll(file, block.data(), std::min<uint64_t>(block.size(), iBytes - written)) != 0)
        {
            // What the disk had room for stays taken.
            QVR::OS::syncFile(file);
            return false;
        }
    QVR::OS::syncFile(file);
    return true;
}

void cStoreRoomFile::holdAlone()
{
    // A lock already held is kept; when locking fails the handle is closed, so a later call tries
    // again.
    if (fAloneLock.isOpen() || open(true, fAloneLock) != 0)
        return;
    if (QVR::OS::lockExclusive(fAloneLock, false) != 0)
        QVR::OS::closeFile(fAloneLock);
}

bool cStoreRoomFile::isHeldAloneElsewhere(const std::string& iPath)
{
    QVR::OS::cFileHandle file;
    if (QVR::OS::openWithoutFollowing(iPath, false, file) != 0)
        return false;
    QVR::OS::tFileStatus status;
    if (QVR::OS::getStatus(file, status) != 0 || !status.fIsRegularFile)
        return false;
    // Only a lock held through another handle counts; other errors read as not held.
    return QVR::OS::lockExclusive(file, false) == EWOULDBLOCK;
}
