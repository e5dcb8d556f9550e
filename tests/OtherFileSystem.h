#pragma once
// A folder on another file system than the tests' temporary folders (which lie on the disk with
// the build), for copies and moves that must cross file systems: a tmpfs of its own where the
// process may mount one (root), else a fresh folder in /dev/shm when that is a file system of its
// own. Between a tmpfs and a disk the kernel's rename answers EXDEV and its fast copy refuses, as
// between any two file systems of different kinds.

#include "TestSupport.h"
#include "platform/os/FileIdentity.h"
#include "platform/os/SmallDisk.h"

#include <filesystem>
#include <memory>
#include <random>
#include <string>

namespace QVR::Test
{
    inline bool onOneFileSystem(const std::string& iFirst, const std::string& iSecond)
    {
        QVR::OS::tFileIdentity first, second;
        return QVR::OS::getFileIdentity(iFirst, true, first) == 0 &&
               QVR::OS::getFileIdentity(iSecond, true, second) == 0 && first.fDevice == second.fDevice;
    }

    class cOtherFileSystem
    {
    public:
        explicit cOtherFileSystem(uint64_t iBytes = 256ull * 1024 * 1024)
        {
            const std::string here = makeTempDir();
            const std::string mountPoint = here + "/other-file-system";
            std::filesystem::create_directories(mountPoint);
            fDisk = std::make_unique<QVR::OS::cScopedSmallDisk>(mountPoint, iBytes);
            if (fDisk->isMounted() && !onOneFileSystem(mountPoint, here))
            {
                fFolder = mountPoint;
                return;
            }
            fDisk.reset();
            std::error_code error;
            if (!std::filesystem::is_directory("/dev/shm", error) || onOneFileSystem("/dev/shm", here))
            {
                fWhyNot = "no second file system: this process may not mount a tmpfs, and /dev/shm is missing or "
                          "lies on the disk of the temporary folders";
                return;
            }
            std::random_device random;
            const std::string folder = "/dev/shm/qvr-test-" + std::to_string(random()) + "-" + std::to_string(random());
            if (!std::filesystem::create_directory(folder, error))
            {
                fWhyNot = "no second file system: cannot make a folder in /dev/shm (" + error.message() + ")";
                return;
            }
            fFolder = fShmFolder = folder;
        }
        ~cOtherFileSystem()
        {
            std::error_code ignored;
            if (!fShmFolder.empty())
                std::filesystem::remove_all(fShmFolder, ignored);
        }
        cOtherFileSystem(const cOtherFileSystem&) = delete;
        cOtherFileSystem& operator=(const cOtherFileSystem&) = delete;

        bool available() const { return !fFolder.empty(); }
        // Why there is none, for the skip.
        const std::string& whyNot() const { return fWhyNot; }
        // A fresh folder on it.
        std::string makeFolder(const std::string& iName) const
        {
            const std::string folder = fFolder + "/" + iName;
            std::filesystem::create_directories(folder);
            return folder;
        }

    private:
        std::unique_ptr<QVR::OS::cScopedSmallDisk> fDisk;
        std::string fFolder;
        std::string fShmFolder;
        std::string fWhyNot;
    };
}
