/*
 * Collects facts about the machine and the user through JUCE's SystemStats into a plain struct,
 * then turns such a struct into the Lua table for the scripts. The two steps are separate: the
 * second reads only the struct it is given, so equal facts give equal tables and a test can fill
 * the struct by hand. Nothing is kept between calls.
 */
#include "SystemFacts.h"

#include "platform/common/DisplayScaling.h"

#include <juce_core/juce_core.h>

#include <cstdio>

namespace
{
    const size_t kMaxComputerName = 127;
    const size_t kMaxLogonName = 255;

    // The limit counts characters of the JUCE string, not bytes, so the UTF-8 result can be longer
    // than iMaxCharacters bytes when a name is not plain ASCII.
    std::string truncated(const juce::String& iText, size_t iMaxCharacters)
    {
        return iText.substring(0, static_cast<int>(iMaxCharacters)).toStdString();
    }
}

namespace QVR::GUI
{
    tSystemFacts gatherSystemFacts()
    {
        using juce::SystemStats;
        tSystemFacts facts;
        facts.fComputerName = truncated(SystemStats::getComputerName(), kMaxComputerName);
        facts.fLogonName = truncated(SystemStats::getLogonName(), kMaxLogonName);
        facts.fOperatingSystem = SystemStats::getOperatingSystemName().toStdString();
        facts.fOperatingSystem64Bit = SystemStats::isOperatingSystem64Bit();
        facts.fLogicalCpus = SystemStats::getNumCpus();
        facts.fPhysicalCpus = SystemStats::getNumPhysicalCpus();
        facts.fCpuVendor = SystemStats::getCpuVendor().toStdString();
        facts.fCpuModel = SystemStats::getCpuModel().toStdString();
        facts.fMMX = SystemStats::hasMMX();
        facts.f3DNow = SystemStats::has3DNow();
        facts.fSSE = SystemStats::hasSSE();
        facts.fSSE2 = SystemStats::hasSSE2();
        facts.fSSE3 = SystemStats::hasSSE3();
        facts.fSSSE3 = SystemStats::hasSSSE3();
        facts.fSSE41 = SystemStats::hasSSE41();
        facts.fSSE42 = SystemStats::hasSSE42();
        facts.fAVX = SystemStats::hasAVX();
        facts.fAVX2 = SystemStats::hasAVX2();
        // Read from the system's own figure; no busy measurement on the message thread.
        facts.fCpuMegahertz = SystemStats::getCpuSpeedInMegahertz();
        facts.fMemoryMebibytes = SystemStats::getMemorySizeInMegabytes();
        facts.fBrowserVersion = getInternetExplorerVersion();
        return facts;
    }

    Lua::LuaValueMap systemStatsTable(const tSystemFacts& iFacts)
    {
        Lua::LuaValueMap table;
        auto set = [&table](const char* iKey, Lua::LuaValue iValue) { table[Lua::LuaValue(iKey)] = std::move(iValue); };
        std::string system = iFacts.fOperatingSystem;
        if (system.find("Windows") != std::string::npos)
            system += iFacts.fOperatingSystem64Bit ? " 64-bit" : " 32-bit";
        // Adding 50 rounds to the nearest 100 MHz before the integer divisions cut the rest off.
        // For 3650 MHz the sum is 3700: 3700 / 1000 gives 3, and 37 - 10 * 3 gives the tenths
        // digit 7, so the text is "3.7".
        const int speed = iFacts.fCpuMegahertz + 50;
        char speedText[32];
        std::snprintf(speedText, sizeof speedText, "%d.%d", speed / 1000, speed / 100 - 10 * (speed / 1000));
        // The fact was rounded down, so one mebibyte is added back before the rounding to the
        // nearest GiB. For example 15871 becomes 15872, and (15872 + 512) / 1024 gives 16, where
        // 15871 itself would give 15.
        const int64_t megabytes = iFacts.fMemoryMebibytes + 1;

        set("name", iFacts.fComputerName);
        set("full_username", iFacts.fLogonName);
        set("logon_username", iFacts.fLogonName);
        set("operating_system", system);
        set("cpu_cores", std::to_string(iFacts.fLogicalCpus));
        set("cpu_physical_cores", std::to_string(iFacts.fPhysicalCpus));
        set("cpu_vendor", iFacts.fCpuVendor);
        set("cpu_model", iFacts.fCpuModel);
        set("is_cpu_mmx", iFacts.fMMX);
        set("is_cpu_3dnow", iFacts.f3DNow);
        set("is_cpu_sse", iFacts.fSSE);
        set("is_cpu_sse2", iFacts.fSSE2);
        set("is_cpu_sse3", iFacts.fSSE3);
        set("is_cpu_ssse3", iFacts.fSSSE3);
        set("is_cpu_sse41", iFacts.fSSE41);
        set("is_cpu_sse42", iFacts.fSSE42);
        set("is_cpu_avx", iFacts.fAVX);
        set("is_cpu_avx2", iFacts.fAVX2);
        set("cpu_speed", std::string(speedText));
        set("memory", std::to_string((megabytes + 512) / 1024));
        set("browser_version", iFacts.fBrowserVersion);
        return table;
    }
}
