#include "SmallDisk.h"

#include <sys/mount.h>
#include <unistd.h>

namespace QVR::OS
{
    cScopedSmallDisk::cScopedSmallDisk(const std::string& iFolder, uint64_t iBytes) : fFolder(iFolder)
    {
        if (::geteuid() != 0)
            return;
        const std::string options = "size=" + std::to_string(iBytes) + ",mode=0700";
        fMounted = ::mount("tavrin-small-disk", fFolder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
    }

    cScopedSmallDisk::~cScopedSmallDisk()
    {
        // Lazily, so a file still open somewhere cannot keep the mount in the test's folder.
        if (fMounted)
            ::umount2(fFolder.c_str(), MNT_DETACH);
    }
}
