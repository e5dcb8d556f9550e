#pragma once
// Every folder, the registry and the lock folder of the process redirected into a fresh temporary
// tree through the environment, so child processes started by a test see the same tree.

#include "TestSupport.h"

#include "platform/common/StringUtils.h"
#include "platform/os/Environment.h"
#include "tavrin/archives/ScanForResources.h"
#include "tavrin/resources/TavrinResources.h"

#include <juce_core/juce_core.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>

namespace QVR::Test
{
    class cHermeticFolders : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            fRoot = makeTempDir();
            const char* names[] = {"DOCUMENTS", "DESKTOP", "COMMON_APPDATA", "LOCAL_APPDATA", "PROGRAM_FILES",
                                   "PROGRAM_FILES_X86", "PROGRAM_FILES_COMMON", "PROGRAM_FILES_COMMON_X86", "VST",
                                   "VST3", "START_MENU", "CONFIG", "LOCKS"};
            for (const char* name : names)
            {
                std::filesystem::create_directories(fRoot + "/" + name);
                QVR::OS::setEnvironmentVariable(std::string("QVR_FOLDER_") + name, fRoot + "/" + name);
            }
            std::filesystem::create_directories(fRoot + "/TEMP");
            QVR::OS::setEnvironmentVariable("QVR_FOLDER_TEMP", fRoot + "/TEMP/");
            std::filesystem::create_directories(fRoot + "/registry");
            QVR::OS::setEnvironmentVariable("QVR_REGISTRY_ROOT", fRoot + "/registry");
            clearSystemPathOverrides();
            clearResourceScanCache();
        }

        void TearDown() override
        {
            clearSystemPathOverrides();
            clearResourceScanCache();
        }

        // The folder of a domain as the resource service resolves it (ends with "/").
        static std::string domainFolder(const char* iDomain)
        {
            cIOResourceInstance service;
            return ConvertToUTF8(service.getResourcePath(iDomain, nullptr));
        }

        static void writeFile(const std::string& iPath, const std::string& iContent)
        {
            std::filesystem::create_directories(std::filesystem::path(iPath).parent_path());
            std::ofstream(iPath, std::ios::binary) << iContent;
        }

        std::string fRoot;
    };

    // Waits up to iSeconds for the predicate.
    template <typename tPredicate>
    bool waitFor(tPredicate iPredicate, int iSeconds = 60)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(iSeconds);
        while (!iPredicate())
        {
            if (std::chrono::steady_clock::now() > end)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    // Ends the child when the test leaves early.
    struct cKillOnExit
    {
        juce::ChildProcess& fChild;
        ~cKillOnExit()
        {
            if (fChild.isRunning())
                fChild.kill();
        }
    };

    // One line of a child's standard output ("" when it ends first or nothing comes in time).
    inline std::string readChildLine(juce::ChildProcess& ioChild, int iSeconds = 20)
    {
        std::string line;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(iSeconds);
        char c = 0;
        while (std::chrono::steady_clock::now() < end)
        {
            if (ioChild.readProcessOutput(&c, 1) != 1)
                break;
            if (c == '\n')
                return line;
            line += c;
        }
        return line;
    }
}
