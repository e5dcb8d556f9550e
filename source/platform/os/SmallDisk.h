#pragma once
// A small file system of its own (tmpfs) mounted on a folder for as long as the object lives, so a
// test can fill a real disk. Only a process allowed to mount (root) gets one; isMounted tells.

#include <cstdint>
#include <string>

namespace QVR::OS
{
    class cScopedSmallDisk
    {
    public:
        // iFolder must exist and be empty.
        cScopedSmallDisk(const std::string& iFolder, uint64_t iBytes);
        ~cScopedSmallDisk();
        cScopedSmallDisk(const cScopedSmallDisk&) = delete;
        cScopedSmallDisk& operator=(const cScopedSmallDisk&) = delete;
        bool isMounted() const { return fMounted; }

    private:
        std::string fFolder;
        bool fMounted = false;
    };
}
