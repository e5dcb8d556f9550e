/*
 * Serves the FUSE operations of the test disk by repeating each one on a backing folder.
 * passthroughOperations() stores the settings and fills the table of callbacks, which libfuse then
 * calls from many threads. Most callbacks first pass the gate, which may hold, fail or delay them,
 * then make the matching system call and turn its errno into a negative answer. Opening puts a
 * descriptor or a folder stream into the file handle; later calls work on that handle, and the
 * release callbacks close it.
 */
#include "PassthroughOperations.h"

#include "DiskGate.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace QVR::Test::FuseDisk
{
    namespace
    {
        // The callbacks are plain functions, so they find their settings here. Written once,
        // before the disk is set up, and just read afterwards, which is why the threads need no
        // lock.
        tPassthroughSettings gSettings;

        // Paths from FUSE start with a slash, so "/a" on backing "/tmp/b" is "/tmp/b/a". iPath
        // must not be null: operations that can come without a path have to use their handle
        // instead.
        std::string onBacking(const char* iPath) { return gSettings.fBacking + iPath; }

        // 0, or the negative errno value of the call that just failed.
        int answer(int iResult) { return iResult < 0 ? -errno : 0; }

        // What a caller other than the server's own user makes is theirs, as on a disk of its own.
        void giveToCaller(const std::string& iPath)
        {
            // The context belongs to the request being served on this thread, so this has to run
            // inside a callback.
            const fuse_context* caller = fuse_get_context();
            // lchown, not chown: for a new symlink the link itself changes hands, not the file it
            // points to.
            if (caller->uid != ::geteuid() || caller->gid != ::getegid())
                ::lchown(iPath.c_str(), caller->uid, caller->gid);
        }

        // The handle holds a stream for folders but a descriptor for files; the two must not be
        // mixed up.
        DIR* folderOf(fuse_file_info* iFile) { return reinterpret_cast<DIR*>(uintptr_t(iFile->fh)); }

        void* doInit(fuse_conn_info* iConnection, fuse_config* iConfig)
        {
            // Nothing cached in the kernel: every stat, lookup, create, fsync and rename reaches the server.
            iConfig->entry_timeout = 0;
            iConfig->attr_timeout = 0;
            iConfig->negative_timeout = 0;
            // Inode numbers come from the backing files instead of being made up by libfuse, so
            // hard links to one file show the same number.
            iConfig->use_ino = 1;
            iConfig->kernel_cache = 0;
            // An unlinked open file goes at once, not to a hidden file that would keep its folder from going.
            iConfig->hard_remove = 1;
            // Operations on an open file may now come with a null path, as when the file has been
            // unlinked. They go by iFile->fh.
            iConfig->nullpath_ok = 1;
            // With write-back caching the kernel would gather writes and send them later, so a
            // hold or a failure would not meet the write that the test made.
            iConnection->want &= ~FUSE_CAP_WRITEBACK_CACHE;
            // Without lock operations the kernel keeps locks itself; with them it hands every lock over.
            if (gSettings.fNoLocks)
                iConnection->want |= iConnection->capable & (FUSE_CAP_POSIX_LOCKS | FUSE_CAP_FLOCK_LOCKS);
            // Five bytes go out, without the closing zero. They are sent from init, when the
            // kernel has begun to talk to the server.
            static const char kReady[] = "ready";
            ::send(gSettings.fReadyDescriptor, kReady, sizeof kReady - 1, MSG_NOSIGNAL);
            return nullptr;
        }

        int doGetattr(const char* iPath, struct stat* oStat, fuse_file_info* iFile)
        {
            // The pattern of the callbacks here: 0 from the gate goes on, anything else is already
            // the negative errno to answer.
            if (const int gate = passGate(eKind::kLooks))
                return gate;
            // An open file is asked by its descriptor, which still works after an unlink. By path,
            // lstat describes a symlink itself, as the kernel follows links on its own.
            return answer(iFile != nullptr ? ::fstat(int(iFile->fh), oStat) : ::lstat(onBacking(iPath).c_str(), oStat));
        }

        int doReadlink(const char* iPath, char* oTarget, size_t iSize)
        {
            if (const int gate = passGate(eKind::kLooks))
                return gate;
            // readlink writes no closing zero, so one byte is kept for it: a buffer of 5 takes at
            // most 4 characters, and a longer target is cut.
            const ssize_t length = ::readlink(onBacking(iPath).c_str(), oTarget, iSize - 1);
            if (length < 0)
                return -errno;
            oTarget[length] = '\0';
            return 0;
        }

        int doMknod(const char* iPath, mode_t iMode, dev_t iDevice)
        {
            if (const int gate = passGate(eKind::kChanges, eDelay::kMetadata))
                return gate;
            // EPERM is what mknod reports on a file system that cannot hold this kind of node. The
            // gate comes first, so a hold or a failure set by the test wins over this refusal.
            if (S_ISSOCK(iMode) && gSettings.fNoSockets)
                return -EPERM;
            const std::string path = onBacking(iPath);
            if (::mknod(path.c_str(), iMode, iDevice) != 0)
                return -errno;
            giveToCaller(path);
            return 0;
        }

        int doMkdir(const char* iPath, mode_t iMode)
        {
            if (const int gate = passGate(eKind::kChanges, eDelay::kMetadata))
                return gate;
            const std::string path = onBacking(iPath);
            // The mode is used as it comes: the server has cleared its own umask, which would
            // otherwise mask it a second time.
            if (::mkdir(path.c_str(), iMode) != 0)
                return -errno;
            giveToCaller(path);
            return 0;
        }

        int doUnlink(const char* iPath)
        {
            if (const int gate = passGate(eKind::kChanges, eDelay::kMetadata))
                return gate;
            return answer(::unlink(onBacking(iPath).c_str()));
        }

        int doRmdir(const char* iPath)
        {
            if (const int gate = passGate(eKind::kChanges, eDelay::kMetadata))
                return gate;
            return answer(::rmdir(onBacking(iPath).c_str()));
        }

        int doSymlink(const char* iTarget, const char* iPath)
        {
            if (const int gate = passGate(eKind::kChanges, eDelay::kMetadata))
                return gate;
            const std::string path = onBacking(iPath);
            // The target is stored word for word, without the backing folder in front, so that
            // readlink gives back what the caller wrote.
            if (::symlink(iTarget, path.c_str()) != 0)
                return -errno;
            giveToCaller(path);
            return 0;
        }

        int doRename(const char* iFrom, const char* iTo, unsigned int iFlags)
        {
            if (const int gate = passGate(eKind::kChanges, eDelay::kMetadata))
                return gate;
            // renameat2 takes the flags along, so a rename that must not replace its target, or
            // that swaps two names, keeps its meaning. Plain rename would have no place for them.
            return answer(::renameat2(AT_FDCWD, onBacking(iFrom).c_str(), AT_FDCWD, onBacking(iTo).c_str(), iFlags));
        }

        int doLink(const char* iFrom, const char* iTo)
        {
            if (const int gate = passGate(eKind::kChanges, eDelay::kMetadata))
                return gate;
            // No change of owner here: a hard link is another name for the same inode, which keeps
            // the owner it has.
            return answer(::link(onBacking(iFrom).c_str(), onBacking(iTo).c_str()));
        }

        int doChmod(const char* iPath, mode_t iMode, fuse_file_info* iFile)
        {
            // A change without a delay: the metadata delay is for operations that add, remove or
            // move names.
            if (const int gate = passGate(eKind::kChanges))
                return gate;
            return answer(iFile != nullptr ? ::fchmod(int(iFile->fh), iMode) : ::chmod(onBacking(iPath).c_str(), iMode));
        }

        int doChown(const char* iPath, uid_t iUser, gid_t iGroup, fuse_file_info* iFile)
        {
            if (const int gate = passGate(eKind::kChanges))
                return gate;
            // An id of -1 means "leave as it is" and passes through unchanged, so chgrp alone does
            // not touch the user.
            return answer(iFile != nullptr ? ::fchown(int(iFile->fh), iUser, iGroup)
                                           : ::lchown(onBacking(iPath).c_str(), iUser, iGroup));
        }

        int doTruncate(const char* iPath, off_t iSize, fuse_file_info* iFile)
        {
            if (const int gate = passGate(eKind::kChanges))
                return gate;
            return answer(iFile != nullptr ? ::ftruncate(int(iFile->fh), iSize)
                                           : ::truncate(onBacking(iPath).c_str(), iSize));
        }

        int doUtimens(const char* iPath, const timespec iTimes[2], fuse_file_info* iFile)
        {
            if (const int gate = passGate(eKind::kChanges))
                return gate;
            // The special nanosecond values for "now" and "leave alone" pass through to the
            // backing call, and a symlink gets the times itself.
            return answer(iFile != nullptr ? ::futimens(int(iFile->fh), iTimes)
                                           : ::utimensat(AT_FDCWD, onBacking(iPath).c_str(), iTimes, AT_SYMLINK_NOFOLLOW));
        }

        int doOpen(const char* iPath, fuse_file_info* iFile)
        {
            // Opening counts as a look even when it is for writing, so a hold on changes lets it
            // through and stops the first write instead.
            if (const int gate = passGate(eKind::kLooks))
                return gate;
            const int descriptor = ::open(onBacking(iPath).c_str(), iFile->flags);
            if (descriptor < 0)
                return -errno;
            // The descriptor is owned by the handle from here on, until doRelease() closes it.
            iFile->fh = uint64_t(descriptor);
            return 0;
        }

        int doCreate(const char* iPath, mode_t iMode, fuse_file_info* iFile)
        {
            if (const int gate = passGate(eKind::kChanges, eDelay::kMetadata))
                return gate;
            const std::string path = onBacking(iPath);
            // Making and opening are one call, so the caller gets its writable descriptor even
            // when the new file's mode, such as 0444, would refuse a later open for writing.
            const int descriptor = ::open(path.c_str(), iFile->flags | O_CREAT, iMode);
            if (descriptor < 0)
                return -errno;
            giveToCaller(path);
            iFile->fh = uint64_t(descriptor);
            return 0;
        }

        int doRead(const char* iPath, char* oBytes, size_t iSize, off_t iOffset, fuse_file_info* iFile)
        {
            if (const int gate = passGate(eKind::kLooks))
                return gate;
            // pread carries its own offset, so threads can read through one descriptor without
            // moving each other's position. Fewer bytes than asked for, or 0, mean the end of the
            // file.
            const ssize_t got = ::pread(int(iFile->fh), oBytes, iSize, iOffset);
            return got < 0 ? -errno : int(got);
        }

        int doWrite(const char* iPath, const char* iBytes, size_t iSize, off_t iOffset, fuse_file_info* iFile)
        {
            if (const int gate = passGate(eKind::kChanges))
                return gate;
            const ssize_t wrote = ::pwrite(int(iFile->fh), iBytes, iSize, iOffset);
            return wrote < 0 ? -errno : int(wrote);
        }

        int doStatfs(const char* iPath, struct statvfs* oStat)
        {
            if (const int gate = passGate(eKind::kLooks))
                return gate;
            // Asked of the backing folder whatever the path, so free space is that of the disk
            // beneath.
            return answer(::statvfs(gSettings.fBacking.c_str(), oStat));
        }

        int doFlush(const char* iPath, fuse_file_info* iFile)
        {
            // A flush comes with a close of a descriptor; as a look, it is not stopped by a hold
            // on changes alone.
            if (const int gate = passGate(eKind::kLooks))
                return gate;
            // What a close of the caller's descriptor would report on the backing file.
            return answer(::close(::dup(int(iFile->fh))));
        }

        // Comes once, after the last use of the open file, whereas a flush may come several times.
        // It passes no gate, so descriptors are given back even while the test holds everything.
        int doRelease(const char* iPath, fuse_file_info* iFile)
        {
            ::close(int(iFile->fh));
            return 0;
        }

        int doFsync(const char* iPath, int iDataOnly, fuse_file_info* iFile)
        {
            if (const int gate = passGate(eKind::kChanges, eDelay::kFsync))
                return gate;
            // After "delays 50 5" either variant has already slept 50 ms in the gate.
            return answer(iDataOnly ? ::fdatasync(int(iFile->fh)) : ::fsync(int(iFile->fh)));
        }

        int doOpendir(const char* iPath, fuse_file_info* iFile)
        {
            if (const int gate = passGate(eKind::kLooks))
                return gate;
            DIR* folder = ::opendir(onBacking(iPath).c_str());
            if (folder == nullptr)
                return -errno;
            // The pointer goes through uintptr_t to fit the 64-bit handle; folderOf() takes the
            // same way back.
            iFile->fh = uint64_t(uintptr_t(folder));
            return 0;
        }

        int doReaddir(const char* iPath, void* oEntries, fuse_fill_dir_t iFill, off_t iOffset, fuse_file_info* iFile,
                      fuse_readdir_flags iFlags)
        {
            if (const int gate = passGate(eKind::kLooks))
                return gate;
            DIR* folder = folderOf(iFile);
            ::rewinddir(folder);
            // readdir returns null both at the end and on an error, and leaves errno alone at the
            // end. Cleared here, it makes the answer 0 for a complete listing.
            errno = 0;
            while (const dirent* entry = ::readdir(folder))
            {
                struct stat kind = {};
                kind.st_ino = entry->d_ino;
                // The type sits in the top four bits of a mode: a folder's 4 becomes octal 040000,
                // a regular file's 8 becomes 0100000. An unknown type, 0, stays 0.
                kind.st_mode = mode_t(entry->d_type) << 12;
                // The offset 0 tells libfuse to collect the whole listing in one call, which is
                // why iOffset is not used and the stream is rewound above. A nonzero result means
                // that no more fits.
                if (iFill(oEntries, entry->d_name, &kind, 0, fuse_fill_dir_flags(0)) != 0)
                    break;
            }
            return -errno;
        }

        int doReleasedir(const char* iPath, fuse_file_info* iFile)
        {
            ::closedir(folderOf(iFile));
            return 0;
        }

        int doFsyncdir(const char* iPath, int iDataOnly, fuse_file_info* iFile)
        {
            if (const int gate = passGate(eKind::kChanges, eDelay::kFsync))
                return gate;
            // The descriptor belongs to the stream and must not be closed here. The sync is a full
            // one, whatever iDataOnly says.
            return answer(::fsync(::dirfd(folderOf(iFile))));
        }

        int doAccess(const char* iPath, int iMask)
        {
            if (const int gate = passGate(eKind::kLooks))
                return gate;
            return answer(::access(onBacking(iPath).c_str(), iMask));
        }

        int doFallocate(const char* iPath, int iMode, off_t iOffset, off_t iLength, fuse_file_info* iFile)
        {
            if (const int gate = passGate(eKind::kChanges))
                return gate;
            // Modes such as punching a hole pass through, so the answer depends on what the
            // backing file system supports.
            return answer(::fallocate(int(iFile->fh), iMode, iOffset, iLength));
        }

        // Both refusals skip the gate: on a disk without locks they answer at once, even during a
        // hold.
        int refuseLock(const char*, fuse_file_info*, int, struct flock*) { return -ENOLCK; }
        int refuseFlock(const char*, fuse_file_info*, int) { return -ENOLCK; }
    }

    // Has to be called before fuse_new(), since doInit() and the other callbacks read the settings
    // stored here.
    fuse_operations passthroughOperations(const tPassthroughSettings& iSettings)
    {
        gSettings = iSettings;
        // Entries that stay null are operations this disk does not offer; libfuse answers for them
        // itself.
        fuse_operations operations = {};
        operations.init = doInit;
        operations.getattr = doGetattr;
        operations.readlink = doReadlink;
        operations.mknod = doMknod;
        operations.mkdir = doMkdir;
        operations.unlink = doUnlink;
        operations.rmdir = doRmdir;
        operations.symlink = doSymlink;
        operations.rename = doRename;
        operations.link = doLink;
        operations.chmod = doChmod;
        operations.chown = doChown;
        operations.truncate = doTruncate;
        operations.utimens = doUtimens;
        operations.open = doOpen;
        operations.create = doCreate;
        operations.read = doRead;
        operations.write = doWrite;
        operations.statfs = doStatfs;
        operations.flush = doFlush;
        operations.release = doRelease;
        operations.fsync = doFsync;
        operations.opendir = doOpendir;
        operations.readdir = doReaddir;
        operations.releasedir = doReleasedir;
        operations.fsyncdir = doFsyncdir;
        operations.access = doAccess;
        operations.fallocate = doFallocate;
        // No copy_file_range: the kernel answers EOPNOTSUPP and callers copy plainly.
        if (iSettings.fNoLocks)
        {
            // Goes together with the lock capabilities that doInit() asks for under the same
            // setting: the kernel hands the locks over and gets ENOLCK for each.
            operations.lock = refuseLock;
            operations.flock = refuseFlock;
        }
        return operations;
    }
}
