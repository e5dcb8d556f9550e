/*
 * Works on folder entries through a held folder descriptor, using the calls that take a folder and
 * a name instead of a full path. A cFolderHandle is first filled by open or openBelow; its other
 * methods then pass the held descriptor to the kernel. openBelow resolves a relative path in one
 * openat2 call and falls back to opening element by element where that call cannot be used. Files
 * opened here are returned as cFileHandle objects that own their descriptors and do not depend on
 * the folder staying open.
 */
#include "FolderHandle.h"

#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace QVR::OS
{
    namespace
    {
        // O_NOFOLLOW guards only the last element of a path, so these flags refuse every link only
        // when the name passed is a single element.
        const int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

        // Repeats a call that a signal interrupted. It fits calls that return a negative value and
        // set errno; on return errno still belongs to the last try.
        template <typename tCall>
        int retried(tCall&& iCall)
        {
            int result;
            do
                result = iCall();
            while (result < 0 && errno == EINTR);
            return result;
        }

        int openChildFolder(int iFolder, const std::string& iName, cFileHandle& oHandle)
        {
            const int descriptor = retried([&] { return ::openat(iFolder, iName.c_str(), kFolderFlags); });
            if (descriptor < 0)
            {
                // A link is told from a file: both are no folder to the open.
                struct stat info;
                // Saved first because fstatat may overwrite errno. If the entry cannot be
                // examined, the error of the open itself is returned.
                const int error = errno;
                if (error == ENOTDIR && ::fstatat(iFolder, iName.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
                    S_ISLNK(info.st_mode))
                    return ELOOP;
                return error;
            }
            oHandle = cFileHandle(descriptor);
            return 0;
        }

        // One element at a time, where the system has no resolution that refuses links.
        int openBelowByElements(int iFolder, const std::string& iRelative, cFileHandle& oHandle)
        {
            cFileHandle current;
            int at = iFolder;
            size_t start = 0;
            // "a//b/" splits into "a", "", "b" and "", so just "a" and "b" are opened. The last
            // element sets start to size + 1, which ends the loop.
            while (start <= iRelative.size())
            {
                size_t end = iRelative.find('/', start);
                if (end == std::string::npos)
                    end = iRelative.size();
                const std::string element = iRelative.substr(start, end - start);
                start = end + 1;
                if (element.empty() || element == ".")
                    continue;
                // Refused because ".." would lead out of the folder reached so far, possibly above
                // iFolder.
                if (element == "..")
                    return EXDEV;
                cFileHandle next;
                if (const int error = openChildFolder(at, element, next))
                    return error;
                // The parent must stay open until its child has been opened through it; this
                // assignment then closes the parent. iFolder itself belongs to the caller and is
                // never closed here.
                current = std::move(next);
                at = current.get();
            }
            // No element was opened, as for "" or ".": opening "." gives the caller a separate
            // descriptor for the same folder.
            if (!current.isOpen())
                return openChildFolder(iFolder, ".", oHandle);
            oHandle = std::move(current);
            return 0;
        }

        // Never answers eEntryKind_none, which is left to mean that nothing has the name.
        eEntryKind kindOf(mode_t iMode)
        {
            if (S_ISREG(iMode))
                return eEntryKind_file;
            if (S_ISDIR(iMode))
                return eEntryKind_folder;
            if (S_ISLNK(iMode))
                return eEntryKind_link;
            return eEntryKind_other;
        }

        void fill(const struct stat& iInfo, tEntryStatus& oStatus)
        {
            oStatus.fKind = kindOf(iInfo.st_mode);
            oStatus.fDevice = iInfo.st_dev;
            oStatus.fInode = iInfo.st_ino;
            oStatus.fLinkCount = iInfo.st_nlink;
            oStatus.fOwner = iInfo.st_uid;
            // Seconds and nanoseconds become one number: 2 s and 5 ns give 2000000005. The cast
            // comes first so that the product is computed in 64 bits.
            oStatus.fChangeNanoseconds = static_cast<int64_t>(iInfo.st_ctim.tv_sec) * 1000000000 + iInfo.st_ctim.tv_nsec;
        }

        // The system call has to stand directly in the argument, so that errno is read before
        // anything else runs.
        int zeroOrErrno(int iResult) { return iResult == 0 ? 0 : errno; }
    }

    int cFolderHandle::open(const std::string& iPath, cFolderHandle& oFolder)
    {
        const int descriptor =
            retried([&] { return ::open(iPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
        if (descriptor < 0)
            return errno;
        oFolder.fHandle = cFileHandle(descriptor);
        return 0;
    }

    int cFolderHandle::openBelow(const std::string& iRelative, cFolderHandle& oFolder) const
    {
        if (!iRelative.empty() && iRelative[0] == '/')
            return EXDEV;
        // Refuses ".." only as a whole element: in "a/../b" it stands between slashes and is
        // refused, while "a..b" passes. Testing here gives the same answer whichever way the path
        // is opened below.
        for (size_t at = 0; (at = iRelative.find("..", at)) != std::string::npos; at += 2)
            if ((at == 0 || iRelative[at - 1] == '/') && (at + 2 == iRelative.size() || iRelative[at + 2] == '/'))
                return EXDEV;
        // The whole path in one call, refusing every link on the way.
        open_how how{};
        // Every link on the way, the last element included, fails with ELOOP.
        how.flags = static_cast<uint64_t>(O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        // RESOLVE_BENEATH makes the kernel itself keep the lookup under the held folder, also
        // while others rename folders on the way.
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
        // The kernel rejects an empty path, so this folder is asked for as ".".
        const std::string path = iRelative.empty() ? std::string(".") : iRelative;
        long descriptor;
        // The kernel answers EAGAIN when a rename or mount elsewhere keeps it from being sure that
        // the path stayed below; trying again is the expected reaction.
        do
            descriptor = ::syscall(SYS_openat2, fHandle.get(), path.c_str(), &how, sizeof how);
        while (descriptor < 0 && (errno == EINTR || errno == EAGAIN));
        if (descriptor >= 0)
        {
            oFolder.fHandle = cFileHandle(static_cast<int>(descriptor));
            return 0;
        }
        // ENOSYS comes from kernels without openat2, and some sandboxes answer EPERM for calls
        // they do not know. Both lead to the walk by elements; other errors are final.
        if (errno != ENOSYS && errno != EPERM)
            return errno;
        return openBelowByElements(fHandle.get(), iRelative, oFolder.fHandle);
    }

    int cFolderHandle::statusOf(const std::string& iName, tEntryStatus& oStatus) const
    {
        struct stat info;
        // Cleared first, so no old values remain. The kind is also none after a real error, so
        // callers must check the result before they read it.
        oStatus = tEntryStatus{};
        if (::fstatat(fHandle.get(), iName.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
            return errno == ENOENT ? 0 : errno;
        fill(info, oStatus);
        return 0;
    }

    int cFolderHandle::status(tEntryStatus& oStatus) const
    {
        struct stat info;
        if (::fstat(fHandle.get(), &info) != 0)
            return errno;
        fill(info, oStatus);
        return 0;
    }

    namespace
    {
        // Calls iEach with every name of the folder until it answers false.
        template <typename tEach>
        int forEachName(int iFolder, tEach&& iEach)
        {
            // closedir closes the descriptor it was given, so the walk runs on a duplicate and the
            // held folder stays open.
            const int copy = ::fcntl(iFolder, F_DUPFD_CLOEXEC, 0);
            if (copy < 0)
                return errno;
            DIR* folder = ::fdopendir(copy);
            if (folder == nullptr)
            {
                // fdopendir takes over the descriptor only when it succeeds; here the copy still
                // has to be closed, and errno is kept from being changed by that.
                const int error = errno;
                ::close(copy);
                return error;
            }
            // The copy shares the position of the held descriptor: start from the beginning.
            ::rewinddir(folder);
            int error = 0;
            for (;;)
            {
                // readdir returns null both at the end and on failure, and sets errno only on
                // failure. Clearing it before each call tells the two apart.
                errno = 0;
                const dirent* entry = ::readdir(folder);
                if (entry == nullptr)
                {
                    error = errno;
                    break;
                }
                const std::string name = entry->d_name;
                if (name == "." || name == "..")
                    continue;
                // Stopping early is no failure: error is still 0.
                if (!iEach(name))
                    break;
            }
            ::closedir(folder);
            return error;
        }
    }

    int cFolderHandle::isEmpty(bool& oEmpty) const
    {
        oEmpty = true;
        // The assignment yields false, which also ends the walk at the first name. After an error
        // oEmpty may still be true, so the result must be checked first.
        return forEachName(fHandle.get(), [&](const std::string&) { return oEmpty = false; });
    }

    // Names come in the order the system delivers them, unsorted. After an error the list may hold
    // only part of them.
    int cFolderHandle::listNames(std::vector<std::string>& oNames) const
    {
        oNames.clear();
        return forEachName(fHandle.get(), [&](const std::string& iName) {
            oNames.push_back(iName);
            return true;
        });
    }

    int cFolderHandle::realPath(std::string& oPath) const
    {
        // The kernel shows each open descriptor as a link in this folder, and reading the link
        // gives the path.
        const std::string link = "/proc/self/fd/" + std::to_string(fHandle.get());
        std::string text(4096, '\0');
        for (;;)
        {
            const ssize_t length = ::readlink(link.c_str(), text.data(), text.size());
            if (length < 0)
                return errno;
            // readlink cuts a long text without saying so. A length equal to the buffer may mean a
            // cut, so 4096 bytes filled leads to another try with 8192.
            if (static_cast<size_t>(length) < text.size())
            {
                text.resize(static_cast<size_t>(length));
                break;
            }
            text.resize(text.size() * 2);
        }
        // A folder that was removed meanwhile has no place.
        if (text.empty() || text[0] != '/')
            return ENOENT;
        oPath = text;
        return 0;
    }

    int cFolderHandle::makeFolder(const std::string& iName) const
    {
        return zeroOrErrno(::mkdirat(fHandle.get(), iName.c_str(), 0777));
    }

    int cFolderHandle::removeFile(const std::string& iName) const
    {
        return zeroOrErrno(::unlinkat(fHandle.get(), iName.c_str(), 0));
    }

    int cFolderHandle::removeEmptyFolder(const std::string& iName) const
    {
        // AT_REMOVEDIR makes unlinkat act as rmdir, which refuses a folder that still has entries.
        return zeroOrErrno(::unlinkat(fHandle.get(), iName.c_str(), AT_REMOVEDIR));
    }

    int cFolderHandle::rename(const std::string& iFrom, const cFolderHandle& iToFolder, const std::string& iTo) const
    {
        // Each name is looked up in its own held folder, so neither folder's path is resolved
        // again.
        return zeroOrErrno(::renameat(fHandle.get(), iFrom.c_str(), iToFolder.fHandle.get(), iTo.c_str()));
    }

    int cFolderHandle::renameWithoutReplacing(const std::string& iFrom, const cFolderHandle& iToFolder,
                                              const std::string& iTo) const
    {
        return zeroOrErrno(
            ::renameat2(fHandle.get(), iFrom.c_str(), iToFolder.fHandle.get(), iTo.c_str(), RENAME_NOREPLACE));
    }

    int cFolderHandle::hardLink(const std::string& iFrom, const std::string& iTo) const
    {
        return zeroOrErrno(::linkat(fHandle.get(), iFrom.c_str(), fHandle.get(), iTo.c_str(), 0));
    }

    int cFolderHandle::createFile(const std::string& iName, unsigned iMode, cFileHandle& oFile) const
    {
        const int descriptor = retried([&] {
            // O_EXCL refuses any existing entry, including a link whose target is missing.
            return ::openat(fHandle.get(), iName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                            static_cast<mode_t>(iMode));
        });
        if (descriptor < 0)
            return errno;
        oFile = cFileHandle(descriptor);
        return 0;
    }

    int cFolderHandle::openFile(const std::string& iName, bool iForWriting, cFileHandle& oFile) const
    {
        const int mode = iForWriting ? O_RDWR | O_CREAT : O_RDONLY;
        const int descriptor = retried([&] {
            return ::openat(fHandle.get(), iName.c_str(), mode | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
        });
        if (descriptor < 0)
            return errno;
        oFile = cFileHandle(descriptor);
        // A success says nothing about the kind of entry: reading can also open a folder or a
        // FIFO, so callers have to examine oFile.
        return 0;
    }

    bool cFolderHandle::namesOpenFile(const std::string& iName, const cFileHandle& iFile) const
    {
        struct stat named, open;
        // Inode numbers are unique only within one device, so both must match. The structures are
        // read only after both calls have filled them.
        return ::fstatat(fHandle.get(), iName.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
               ::fstat(iFile.get(), &open) == 0 && named.st_dev == open.st_dev && named.st_ino == open.st_ino;
    }

    int cFolderHandle::sync() const { return zeroOrErrno(::fsync(fHandle.get())); }

    int setFileTimes(const cFileHandle& iFile, int64_t iAccessMilliseconds, int64_t iModificationMilliseconds)
    {
        const auto toTimespec = [](int64_t iMilliseconds) {
            timespec value;
            value.tv_sec = static_cast<time_t>(iMilliseconds / 1000);
            value.tv_nsec = static_cast<long>(iMilliseconds % 1000) * 1000000;
            // futimens wants nanoseconds from 0 to 999999999, but division rounds towards zero for
            // times before 1970. -1500 ms first gives -1 s and -500000000 ns, which becomes -2 s
            // and 500000000 ns.
            if (value.tv_nsec < 0)
            {
                value.tv_sec -= 1;
                value.tv_nsec += 1000000000;
            }
            return value;
        };
        // The order is fixed by futimens: access time first, then modification time.
        const timespec times[2] = {toTimespec(iAccessMilliseconds), toTimespec(iModificationMilliseconds)};
        return zeroOrErrno(::futimens(iFile.get(), times));
    }
}
