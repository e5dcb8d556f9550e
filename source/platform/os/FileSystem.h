#pragma once
// The file-system calls the file helpers are built on: descriptors with positioned reads,
// whole writes with sync, replacing renames, status with birth time, permission bits and the
// system's random source. Paths are UTF-8; every int result is 0 or the errno value.

#include <cstddef>
#include <cstdint>
#include <string>

namespace QVR::OS
{
    // An owned descriptor, closed by the destructor (use closeFile to see a close error).
    class cFileHandle
    {
    public:
        cFileHandle() = default;
        explicit cFileHandle(int iDescriptor) : fDescriptor(iDescriptor) {}
        ~cFileHandle();
        cFileHandle(cFileHandle&& ioOther) noexcept : fDescriptor(ioOther.release()) {}
        cFileHandle& operator=(cFileHandle&& ioOther) noexcept;
        cFileHandle(const cFileHandle&) = delete;
        cFileHandle& operator=(const cFileHandle&) = delete;

        bool isOpen() const { return fDescriptor >= 0; }
        int get() const { return fDescriptor; }
        int release();

    private:
        int fDescriptor = -1;
    };

    int openForReading(const std::string& iPath, cFileHandle& oHandle);
    // Creates or truncates (iAppend false) or appends (iAppend true); new files get 0666 less the umask.
    int openForWriting(const std::string& iPath, bool iAppend, cFileHandle& oHandle);
    // Creates a file that must not exist yet, with the given permission bits (less the umask).
    int createExclusive(const std::string& iPath, unsigned iMode, cFileHandle& oHandle);
    // Opens without following a link in the last element (ELOOP for one) and without waiting (a
    // FIFO opens at once, or fails with ENXIO for writing): for reading, or for reading and writing
    // with a missing file created (0666 less the umask). What it opened is for the caller to judge.
    int openWithoutFollowing(const std::string& iPath, bool iForWriting, cFileHandle& oHandle);
    int closeFile(cFileHandle& ioHandle);

    // Reads until iLength bytes arrived or the file ended; oDone is what arrived. Safe from any
    // number of threads on one descriptor.
    int readAt(const cFileHandle& iHandle, uint64_t iOffset, void* oBuffer, size_t iLength, size_t& oDone);
    // Reads from the current position to the end, appending to oBytes.
    int readToEnd(const cFileHandle& iHandle, std::string& oBytes);
    int writeAll(const cFileHandle& iHandle, const void* iData, size_t iSize);
    int syncFile(const cFileHandle& iHandle);
    // The size of the open file, and cutting it back to a size (a failed append undoes itself so).
    int getSize(const cFileHandle& iHandle, uint64_t& oSize);
    int truncateTo(const cFileHandle& iHandle, uint64_t iSize);
    // flock on the open file: iWait false tries once (EWOULDBLOCK when another open holds it).
    // Held until every descriptor of this open is closed, also across a kill; never inherited by
    // programs this process starts (descriptors are opened close-on-exec).
    int lockExclusive(const cFileHandle& iHandle, bool iWait);
    // The same with a bound, as the inter-process lock counts it: 0 = one try, negative = wait
    // without limit, n > 0 = try every 10 ms for n ms (EWOULDBLOCK when it stayed held).
    int lockExclusiveWithin(const cFileHandle& iHandle, int iTimeOutMs);
    // True for the answers of a file system that takes no locks at all (ENOLCK: NFS without its
    // lock service; EOPNOTSUPP: some FUSE and network file systems), as opposed to a held lock.
    bool refusesLocks(int iError);
    // True when iPath names the very file that is open (same device and inode).
    bool namesOpenFile(const std::string& iPath, const cFileHandle& iHandle);
    // unlink(2) of a file (not a folder).
    int removeFile(const std::string& iPath);
    int setPermissions(const cFileHandle& iHandle, unsigned iMode);

    // rename(2): replaces an existing target atomically; EXDEV across file systems.
    int renameReplacing(const std::string& iFrom, const std::string& iTo);
    // renameat2 with RENAME_NOREPLACE: EEXIST when something is at iTo; never follows a link.
    int renameWithoutReplacing(const std::string& iFrom, const std::string& iTo);
    // Makes a rename in the folder durable; best effort.
    int syncFolder(const std::string& iFolder);

    struct tFileStatus
    {
        bool fIsDirectory = false;
        bool fIsRegularFile = false;
        uint64_t fSize = 0;
        int64_t fLastWriteSeconds = 0;
        // Birth time when the file system records it, else the last status change.
        int64_t fCreationSeconds = 0;
        bool fHasBirthTime = false;
        unsigned fPermissions = 0;  // the 07777 bits
        uint64_t fLinkCount = 0;    // the names the file has
        unsigned fOwner = 0;        // the owner's user id
    };
    int getStatus(const std::string& iPath, tFileStatus& oStatus);
    // The status of the open file itself (fstat): what a path named when it was opened.
    int getStatus(const cFileHandle& iHandle, tFileStatus& oStatus);
    // access(W_OK) for the real user.
    bool mayWrite(const std::string& iPath);
    int changePermissions(const std::string& iPath, unsigned iMode);
    // Creates the folder and every missing parent; 0 on success (or when it exists).
    int createFolders(const std::string& iPath);
    // Creates one folder with the permission bits (less the umask); EEXIST when something has the name.
    int createFolder(const std::string& iPath, unsigned iMode);

    // Fills the buffer from the system's cryptographic random source.
    int fillRandomBytes(void* oBuffer, size_t iLength);
}
