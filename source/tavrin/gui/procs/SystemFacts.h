#pragma once
// Facts about the machine and its user for the scripts (getSystemStats): gathered from JUCE's
// system statistics, then formatted into the table the scripts read.

#include "tavrin/lua/LuaValue.h"

#include <cstdint>
#include <string>

namespace QVR::GUI
{
    struct tSystemFacts
    {
        std::string fComputerName;
        std::string fLogonName;
        std::string fOperatingSystem;
        bool fOperatingSystem64Bit = true;
        int fLogicalCpus = 0;
        int fPhysicalCpus = 0;
        std::string fCpuVendor;
        std::string fCpuModel;
        bool fMMX = false, f3DNow = false, fSSE = false, fSSE2 = false, fSSE3 = false, fSSSE3 = false;
        bool fSSE41 = false, fSSE42 = false, fAVX = false, fAVX2 = false;
        int fCpuMegahertz = 0;
        // Total physical memory in whole mebibytes, rounded down.
        int64_t fMemoryMebibytes = 0;
        std::string fBrowserVersion;
    };

    tSystemFacts gatherSystemFacts();

    // The 21 entries: "cpu_speed" in GHz with one decimal, "memory" in whole GiB, "operating_system"
    // with " 64-bit" or " 32-bit" after a Windows name.
    Lua::LuaValueMap systemStatsTable(const tSystemFacts& iFacts);
}
