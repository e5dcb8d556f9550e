#include "FileCopy.h"

#include <cerrno>
#include <climits>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace QVR::OS
{
    namespace
    {
        // The answers of copy_file_range that say "not here", not "the copy failed": the bytes are
        // then read and written, which tells the real failure if there is one.
        bool kernelCopyRefused(int iError)
        {
            switch (iError)
            {
            case EXDEV:       // between file systems (every kernel since 5.19 for different kinds)
            case ENOSYS:      // a kernel or a sandbox without the call
            case EINVAL:      // a file system or a file kind that has no such copy
            case EOPNOTSUPP:  // the same on network and FUSE file systems (ENOTSUP is the same value)
            case EPERM:       // a sandbox that forbids the call
            case EBADF:       // a descriptor the kernel cannot copy through
            case ETXTBSY:
                return true;
            default:
                return false;
            }
        }

        constexpr size_t kKernelChunk = size_t(1) << 30;
        constexpr size_t kBufferBytes = size_t(1) << 20;

        int readAndWrite(const cFileHandle& iFrom, const cFileHandle& iTo, off_t iOffset)
        {
            std::vector<char> buffer(kBufferBytes);
            for (;;)
            {
                const ssize_t got = ::pread(iFrom.get(), buffer.data(), buffer.size(), iOffset);
                if (got < 0)
                {
                    if (errno == EINTR)
                        continue;
                    return errno;
                }
                if (got == 0)
                    return 0;
                size_t written = 0;
                while (written < static_cast<size_t>(got))
                {
                    const ssize_t put = ::pwrite(iTo.get(), buffer.data() + written, static_cast<size_t>(got) - written,
                                                 iOffset + static_cast<off_t>(written));
                    if (put < 0)
                    {
                        if (errno == EINTR)
                            continue;
                        return errno;
                    }
                    if (put == 0)
                        return ENOSPC;
                    written += static_cast<size_t>(put);
                }
                iOffset += got;
            }
        }
    }

    int copyFileData(const cFileHandle& iFrom, const cFileHandle& iTo)
    {
        loff_t from = 0, to = 0;
        for (;;)
        {
            const ssize_t copied = ::copy_file_range(iFrom.get(), &from, iTo.get(), &to, kKernelChunk, 0);
            if (copied > 0)
                continue;
            if (copied == 0)
                break;  // the end; a file system that copies nothing (procfs) is read below
            if (errno == EINTR)
                continue;
            if (!kernelCopyRefused(errno))
                return errno;
            break;
        }
        // Both offsets moved only by what the kernel copied: the rest goes from there.
        if (from != to)
            return EIO;
        return readAndWrite(iFrom, iTo, from);
    }

    int makeLink(const std::string& iText, const std::string& iPath)
    {
        return ::symlink(iText.c_str(), iPath.c_str()) == 0 ? 0 : errno;
    }

    int copyFileTimes(const cFileHandle& iModel, const cFileHandle& iFile)
    {
        struct stat model = {};
        if (::fstat(iModel.get(), &model) != 0)
            return errno;
        const struct timespec times[2] = {model.st_atim, model.st_mtim};
        return ::futimens(iFile.get(), times) == 0 ? 0 : errno;
    }
}
