#pragma once
// A real disk that fills up, for the tests of writes that meet a full disk: a small tmpfs of its
// own where the process may mount one (root), otherwise a limit on the size of the files this
// process writes (RLIMIT_FSIZE), which makes writes past it fail the same way part-way.

#include "TestSupport.h"
#include "platform/os/FileSizeLimit.h"
#include "platform/os/FileSystem.h"
#include "platform/os/SmallDisk.h"

#include <cstdint>
#include <memory>
#include <string>

namespace QVR::Test
{
    enum eFullDisk
    {
        eFullDisk_smallFileSystem,
        eFullDisk_fileSizeLimit,
    };

    inline const char* fullDiskName(eFullDisk iKind)
    {
        return iKind == eFullDisk_smallFileSystem ? "small file system" : "file-size limit";
    }

    class cFullDisk
    {
    public:
        // A fresh folder on a disk of iBytes.
        cFullDisk(eFullDisk iKind, uint64_t iBytes) : fKind(iKind), fBytes(iBytes), fFolder(makeTempDir())
        {
            if (fKind == eFullDisk_smallFileSystem)
                fDisk = std::make_unique<QVR::OS::cScopedSmallDisk>(fFolder, iBytes);
        }
        // False when this kind cannot be made here (no right to mount); the case is skipped then.
        bool available() const { return fKind != eFullDisk_smallFileSystem || fDisk->isMounted(); }
        const std::string& folder() const { return fFolder; }

        // While the returned holder lives the disk is full: a small file system is filled to the
        // last byte by a filler file (removed again with the holder); otherwise no file may grow
        // past iLimit bytes (the disk's size when 0).
        class cFilled
        {
        public:
            cFilled(const cFullDisk& iDisk, uint64_t iLimit)
            {
                if (iDisk.fKind == eFullDisk_fileSizeLimit)
                {
                    fLimit = std::make_unique<QVR::OS::cScopedFileSizeLimit>(iLimit != 0 ? iLimit : iDisk.fBytes);
                    return;
                }
                fFiller = iDisk.fFolder + "/filler";
                QVR::OS::cFileHandle file;
                QVR::OS::openForWriting(fFiller, false, file);
                const std::string block(64 * 1024, 'f');
                for (size_t size = block.size(); size >= 512; size /= 2)
                    while (QVR::OS::writeAll(file, block.data(), size) == 0)
                    {
                    }
            }
            ~cFilled()
            {
                if (!fFiller.empty())
                    QVR::OS::removeFile(fFiller);
            }
            cFilled(const cFilled&) = delete;
            cFilled& operator=(const cFilled&) = delete;

        private:
            std::unique_ptr<QVR::OS::cScopedFileSizeLimit> fLimit;
            std::string fFiller;
        };
        std::unique_ptr<cFilled> fill(uint64_t iLimit = 0) const { return std::make_unique<cFilled>(*this, iLimit); }
        // While the returned holder lives, writes fill the disk at its size: a small file system
        // needs no holder; otherwise no file may grow past the disk's size.
        std::unique_ptr<QVR::OS::cScopedFileSizeLimit> limit() const
        {
            if (fKind == eFullDisk_smallFileSystem)
                return nullptr;
            return std::make_unique<QVR::OS::cScopedFileSizeLimit>(fBytes);
        }

    private:
        eFullDisk fKind;
        uint64_t fBytes;
        std::string fFolder;
        std::unique_ptr<QVR::OS::cScopedSmallDisk> fDisk;
    };
}
