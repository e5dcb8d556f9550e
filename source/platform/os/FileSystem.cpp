/*
 * Runs Linux calls on single files and folders and, in its loops, finishes what one call may leave
 * undone: interrupted calls are repeated, short reads and writes continued. Functions that open a
 * path go through openWith, which hands the new descriptor to a cFileHandle; reading, writing,
 * locking and status calls then borrow it without taking it over. The handle is the one piece of
 * state kept here, though sequential reads and writes also move the position the kernel holds for
 * the descriptor. Errors are taken from errno right after the failing call, before another call
 * can change it.
 */
#include "FileSystem.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace QVR::OS
{
    cFileHandle::~cFileHandle()
    {
        if (fDescriptor >= 0)
            ::close(fDescriptor);
    }

    cFileHandle& cFileHandle::operator=(cFileHandle&& ioOther) noexcept
    {
        // Without this test a self-assignment would close the descriptor and then keep its number,
        // which the system may already have given to another file.
        if (this != &ioOther)
        {
            if (fDescriptor >= 0)
                ::close(fDescriptor);
            fDescriptor = ioOther.release();
        }
        return *this;
    }

    // Gives up ownership: the caller must close the returned descriptor. The handle is left at -1,
    // so its destructor closes nothing.
    int cFileHandle::release()
    {
        const int descriptor = fDescriptor;
        fDescriptor = -1;
        return descriptor;
    }

    namespace
    {
        int openWith(const std::string& iPath, int iFlags, unsigned iMode, cFileHandle& oHandle)
        {
            int descriptor;
            do
                descriptor = ::open(iPath.c_str(), iFlags | O_CLOEXEC, static_cast<mode_t>(iMode));
            while (descriptor < 0 && errno == EINTR);
            if (descriptor < 0)
                return errno;
            // Reached only on success, so a failed open leaves oHandle as it was; here the
            // assignment closes whatever oHandle held before.
            oHandle = cFileHandle(descriptor);
            return 0;
        }
    }

    int openForReading(const std::string& iPath, cFileHandle& oHandle)
    {
        // The mode is 0 because open reads it only when it may create a file.
        return openWith(iPath, O_RDONLY, 0, oHandle);
    }

    int openForWriting(const std::string& iPath, bool iAppend, cFileHandle& oHandle)
    {
        return openWith(iPath, O_WRONLY | O_CREAT | (iAppend ? O_APPEND : O_TRUNC), 0666, oHandle);
    }

    int createExclusive(const std::string& iPath, unsigned iMode, cFileHandle& oHandle)
    {
        // O_EXCL makes the existence test and the creation one atomic step, so of two processes
        // creating the same path just one succeeds.
        return openWith(iPath, O_WRONLY | O_CREAT | O_EXCL, iMode, oHandle);
    }

    int openWithoutFollowing(const std::string& iPath, bool iForWriting, cFileHandle& oHandle)
    {
        const int mode = iForWriting ? O_RDWR | O_CREAT : O_RDONLY;
        // O_NOFOLLOW covers the last element alone; links in the folders before it are still
        // followed. O_NONBLOCK stays set on the descriptor after the open.
        return openWith(iPath, mode | O_NOFOLLOW | O_NONBLOCK, 0666, oHandle);
    }

    int closeFile(cFileHandle& ioHandle)
    {
        // An empty handle counts as closed, so a second call returns 0. Otherwise release empties
        // the handle before the result is known, and the destructor cannot close the same number
        // again.
        if (!ioHandle.isOpen())
            return 0;
        // Linux frees the descriptor even when close reports an error, so it is never retried.
        return ::close(ioHandle.release()) == 0 ? 0 : errno;
    }

    // Uses pread, which takes its own offset and leaves the descriptor's position alone. Asking
    // for 100 bytes at offset 950 of a 1000-byte file gets 50, then 0 at offset 1000: oDone is 50
    // and the result is 0, so callers must compare oDone with iLength.
    int readAt(const cFileHandle& iHandle, uint64_t iOffset, void* oBuffer, size_t iLength, size_t& oDone)
    {
        oDone = 0;
        auto* target = static_cast<char*>(oBuffer);
        while (oDone < iLength)
        {
            const ssize_t count =
                ::pread(iHandle.get(), target + oDone, iLength - oDone, static_cast<off_t>(iOffset + oDone));
            if (count < 0)
            {
                if (errno == EINTR)
                    continue;
                return errno;
            }
            if (count == 0)
                break;
            oDone += static_cast<size_t>(count);
        }
        return 0;
    }

    // Bytes already appended stay in oBytes when a later read fails.
    int readToEnd(const cFileHandle& iHandle, std::string& oBytes)
    {
        char buffer[65536];
        for (;;)
        {
            const ssize_t count = ::read(iHandle.get(), buffer, sizeof buffer);
            if (count < 0)
            {
                if (errno == EINTR)
                    continue;
                return errno;
            }
            if (count == 0)
                return 0;
            oBytes.append(buffer, static_cast<size_t>(count));
        }
    }

    // Writes at the descriptor's position, or at the end of a file opened for appending. On an
    // error part of the data may already be in the file, and the amount is not reported.
    int writeAll(const cFileHandle& iHandle, const void* iData, size_t iSize)
    {
        const auto* source = static_cast<const char*>(iData);
        size_t done = 0;
        while (done < iSize)
        {
            const ssize_t count = ::write(iHandle.get(), source + done, iSize - done);
            if (count < 0)
            {
                if (errno == EINTR)
                    continue;
                return errno;
            }
            // A write may take fewer bytes than offered; the next round continues behind them.
            done += static_cast<size_t>(count);
        }
        return 0;
    }

    int syncFile(const cFileHandle& iHandle) { return ::fsync(iHandle.get()) == 0 ? 0 : errno; }

    int getSize(const cFileHandle& iHandle, uint64_t& oSize)
    {
        struct stat info = {};
        if (::fstat(iHandle.get(), &info) != 0)
            return errno;
        oSize = static_cast<uint64_t>(info.st_size);
        return 0;
    }

    // A size above the current one extends the file with zero bytes. The descriptor's position
    // does not move.
    int truncateTo(const cFileHandle& iHandle, uint64_t iSize)
    {
        int result;
        do
            result = ::ftruncate(iHandle.get(), static_cast<off_t>(iSize));
        while (result != 0 && errno == EINTR);
        return result == 0 ? 0 : errno;
    }

    int lockExclusive(const cFileHandle& iHandle, bool iWait)
    {
        int result;
        // The retry also covers the waiting form: a signal handled during the wait does not end
        // it.
        do
            result = ::flock(iHandle.get(), LOCK_EX | (iWait ? 0 : LOCK_NB));
        while (result != 0 && errno == EINTR);
        return result == 0 ? 0 : errno;
    }

    int lockExclusiveWithin(const cFileHandle& iHandle, int iTimeOutMs)
    {
        if (iTimeOutMs < 0)
            return lockExclusive(iHandle, true);
        // The steady clock keeps the bound right when the system time is changed during the wait.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(iTimeOutMs);
        for (;;)
        {
            const int error = lockExclusive(iHandle, false);
            // Success and errors other than a held lock end the loop at once. With 0 ms the
            // deadline has passed after the first try; with 25 ms the tries fall at about 0, 10,
            // 20 and 30 ms, so the wait can run over by one pause.
            if (error != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline)
                return error;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    bool refusesLocks(int iError) { return iError == ENOLCK || iError == EOPNOTSUPP; }

    bool namesOpenFile(const std::string& iPath, const cFileHandle& iHandle)
    {
        struct stat named = {}, open = {};
        // lstat describes a link itself, so a link to the open file does not count as its name. A
        // failure of either call also answers false.
        return ::lstat(iPath.c_str(), &named) == 0 && ::fstat(iHandle.get(), &open) == 0 &&
               named.st_dev == open.st_dev && named.st_ino == open.st_ino;
    }

    int removeFile(const std::string& iPath) { return ::unlink(iPath.c_str()) == 0 ? 0 : errno; }

    int setPermissions(const cFileHandle& iHandle, unsigned iMode)
    {
        // The mask drops file type bits, so a full st_mode can be passed: 0100644 becomes 0644.
        // Unlike at creation, the umask plays no part.
        return ::fchmod(iHandle.get(), static_cast<mode_t>(iMode & 07777)) == 0 ? 0 : errno;
    }

    int renameReplacing(const std::string& iFrom, const std::string& iTo)
    {
        return ::rename(iFrom.c_str(), iTo.c_str()) == 0 ? 0 : errno;
    }

    int renameWithoutReplacing(const std::string& iFrom, const std::string& iTo)
    {
        return ::renameat2(AT_FDCWD, iFrom.c_str(), AT_FDCWD, iTo.c_str(), RENAME_NOREPLACE) == 0 ? 0 : errno;
    }

    int syncFolder(const std::string& iFolder)
    {
        cFileHandle folder;
        // An empty folder name stands for the working directory, as for a file path without a
        // slash.
        if (const int error = openWith(iFolder.empty() ? "." : iFolder, O_RDONLY | O_DIRECTORY, 0, folder))
            return error;
        return syncFile(folder);
    }

    namespace
    {
        // What stat tells, without a birth time.
        void statusOf(const struct stat& iInfo, tFileStatus& oStatus)
        {
            oStatus.fIsDirectory = S_ISDIR(iInfo.st_mode);
            oStatus.fIsRegularFile = S_ISREG(iInfo.st_mode);
            oStatus.fSize = static_cast<uint64_t>(iInfo.st_size);
            oStatus.fLastWriteSeconds = iInfo.st_mtime;
            oStatus.fHasBirthTime = false;
            // Without a birth time the last status change stands in; fHasBirthTime tells callers
            // which of the two they got.
            oStatus.fCreationSeconds = iInfo.st_ctime;
            oStatus.fPermissions = iInfo.st_mode & 07777;
            oStatus.fLinkCount = iInfo.st_nlink;
            oStatus.fOwner = iInfo.st_uid;
        }

        // For kernels without statx.
        int getStatusWithoutBirthTime(const std::string& iPath, tFileStatus& oStatus)
        {
            struct stat info = {};
            if (::stat(iPath.c_str(), &info) != 0)
                return errno;
            statusOf(info, oStatus);
            return 0;
        }
    }

    int getStatus(const cFileHandle& iHandle, tFileStatus& oStatus)
    {
        struct stat info = {};
        if (::fstat(iHandle.get(), &info) != 0)
            return errno;
        // The open-file form never reports a birth time, so its fCreationSeconds can differ from
        // what the path form gives for the same file.
        statusOf(info, oStatus);
        return 0;
    }

    int getStatus(const std::string& iPath, tFileStatus& oStatus)
    {
        struct statx info = {};
        if (::statx(AT_FDCWD, iPath.c_str(), 0, STATX_BASIC_STATS | STATX_BTIME, &info) != 0)
        {
            // Only a kernel lacking the call leads to the fallback; other errors, such as a
            // missing file, are final.
            if (errno != ENOSYS)
                return errno;
            return getStatusWithoutBirthTime(iPath, oStatus);
        }
        oStatus.fIsDirectory = S_ISDIR(info.stx_mode);
        oStatus.fIsRegularFile = S_ISREG(info.stx_mode);
        oStatus.fSize = info.stx_size;
        oStatus.fLastWriteSeconds = info.stx_mtime.tv_sec;
        // The mask says which fields the file system really filled in. It must be evaluated before
        // the next line, which chooses the time by it.
        oStatus.fHasBirthTime = (info.stx_mask & STATX_BTIME) != 0;
        oStatus.fCreationSeconds = oStatus.fHasBirthTime ? info.stx_btime.tv_sec : info.stx_ctime.tv_sec;
        oStatus.fPermissions = info.stx_mode & 07777;
        oStatus.fLinkCount = info.stx_nlink;
        oStatus.fOwner = info.stx_uid;
        return 0;
    }

    bool mayWrite(const std::string& iPath) { return ::access(iPath.c_str(), W_OK) == 0; }

    int changePermissions(const std::string& iPath, unsigned iMode)
    {
        return ::chmod(iPath.c_str(), static_cast<mode_t>(iMode & 07777)) == 0 ? 0 : errno;
    }

    int createFolders(const std::string& iPath)
    {
        if (iPath.empty())
            return ENOENT;
        std::string partial;
        partial.reserve(iPath.size());
        int result = 0;
        for (size_t i = 0; i <= iPath.size(); ++i)
        {
            // For "a/b" this makes "a" at i = 1 and "a/b" at i = 3. A leading slash is passed
            // over, since partial is still empty there.
            if (i == iPath.size() || (iPath[i] == '/' && i > 0))
            {
                // Each step overwrites result, so a failure at a parent does not stop the walk and
                // the full path's outcome is returned.
                if (::mkdir(partial.c_str(), 0777) != 0)
                    result = (errno == EEXIST) ? 0 : errno;
                else
                    result = 0;
            }
            if (i < iPath.size())
                partial += iPath[i];
        }
        return result;
    }

    int createFolder(const std::string& iPath, unsigned iMode)
    {
        return ::mkdir(iPath.c_str(), static_cast<mode_t>(iMode & 07777)) == 0 ? 0 : errno;
    }

    int fillRandomBytes(void* oBuffer, size_t iLength)
    {
        auto* target = static_cast<char*>(oBuffer);
        size_t done = 0;
        while (done < iLength)
        {
            // One call may deliver less than asked for, so the loop goes on behind the bytes
            // received. Flags of 0 let it wait until the system's random source is ready.
            const ssize_t count = ::getrandom(target + done, iLength - done, 0);
            if (count < 0)
            {
                if (errno == EINTR)
                    continue;
                return errno;
            }
            done += static_cast<size_t>(count);
        }
        return 0;
    }
}
