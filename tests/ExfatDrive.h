#pragma once
// A real exFAT drive for the tests of drives that refuse some names and fold case, as a USB stick
// does: an image made by mkfs.exfat, attached to a loop device and mounted through the FUSE exFAT
// driver (exfat-fuse, exfatprogs: scripts/test-packages.txt). Only root may attach and mount; where
// that or a tool is missing, available() is false and whyNot() tells why.

#include "TestSupport.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace QVR::Test
{
    class cExfatDrive
    {
    public:
        explicit cExfatDrive(uint64_t iBytes = 64ull * 1024 * 1024)
        {
            const std::string here = makeTempDir();
            fImage = here + "/drive.img";
            fFolder = here + "/drive";
            std::filesystem::create_directories(fFolder);
            if (std::system("command -v mkfs.exfat >/dev/null && command -v mount.exfat-fuse >/dev/null && "
                            "command -v losetup >/dev/null") != 0)
            {
                fWhyNot = "no exFAT tools (mkfs.exfat, mount.exfat-fuse, losetup): scripts/test-packages.txt lists them";
                return;
            }
            if (std::system(("truncate -s " + std::to_string(iBytes) + " '" + fImage + "' && mkfs.exfat '" + fImage +
                             "' >/dev/null 2>&1")
                                .c_str()) != 0)
            {
                fWhyNot = "mkfs.exfat failed";
                return;
            }
            if (FILE* attach = ::popen(("losetup -f --show '" + fImage + "' 2>/dev/null").c_str(), "r"))
            {
                char line[256] = {};
                if (std::fgets(line, sizeof line, attach) != nullptr)
                    fDevice = std::string(line).substr(0, std::string(line).find('\n'));
                ::pclose(attach);
            }
            if (fDevice.empty())
            {
                fWhyNot = "no loop device could be attached (it takes root)";
                return;
            }
            if (std::system(("mount.exfat-fuse -o allow_other '" + fDevice + "' '" + fFolder + "' >/dev/null 2>&1")
                                .c_str()) != 0)
            {
                fWhyNot = "the exFAT drive could not be mounted (FUSE missing?)";
                return;
            }
            fMounted = true;
        }
        ~cExfatDrive()
        {
            if (fMounted)
                std::system(("umount '" + fFolder + "' >/dev/null 2>&1").c_str());
            if (!fDevice.empty())
                std::system(("losetup -d '" + fDevice + "' >/dev/null 2>&1").c_str());
        }
        cExfatDrive(const cExfatDrive&) = delete;
        cExfatDrive& operator=(const cExfatDrive&) = delete;

        bool available() const { return fMounted; }
        const std::string& whyNot() const { return fWhyNot; }
        const std::string& folder() const { return fFolder; }

    private:
        std::string fImage, fFolder, fDevice, fWhyNot;
        bool fMounted = false;
    };
}
