// The installer end to end with its home on a file system that takes no locks (every flock and
// fcntl lock answers ENOLCK, as NFS does without its lock service): it starts, draws, saves its
// settings and installs into a products folder there, and leaves no temporary file behind.

#include "InstallerSession.h"
#include "../FuseDisk.h"

using namespace QVR::Test;

namespace
{
    bool anyFileEndingIn(const std::string& iFolder, const std::string& iEnding)
    {
        for (const auto& entry : std::filesystem::recursive_directory_iterator(iFolder))
        {
            const std::string name = entry.path().filename().string();
            if (name.size() >= iEnding.size() && name.compare(name.size() - iEnding.size(), iEnding.size(), iEnding) == 0)
                return true;
        }
        return false;
    }
}

TEST_F(InstallerEndToEnd, AHomeWithoutLocksStartsSavesItsSettingsAndTakesInstalls)
{
    tFuseDiskOptions options;
    options.fNoLocks = true;
    cFuseDisk disk(options);
    if (!disk.available())
        GTEST_SKIP() << disk.whyNot();
    ASSERT_TRUE(fDisplay.isOpen() && fInput.isOpen());

    // The user's files, the settings, the products and the temporary folder all on the disk.
    fUserDir = disk.makeFolder("user");
    overrideSystemPath("user", utf8ToWide(fUserDir + "/"));
    fUserFolder = domainFolder("user");
    clearSystemPathOverrides();
    QVR::OS::setEnvironmentVariable("HOME", disk.makeFolder("home"));
    QVR::OS::setEnvironmentVariable("QVR_FOLDER_CONFIG", disk.makeFolder("config"));
    QVR::OS::setEnvironmentVariable("QVR_FOLDER_PROGRAM_FILES", disk.makeFolder("products"));
    const std::string temp = disk.makeFolder("temp");
    std::filesystem::permissions(temp, std::filesystem::perms(0700));
    QVR::OS::setEnvironmentVariable("QVR_FOLDER_TEMP", temp + "/");
    fProductFolder = domainFolder("prg");
    fTempFolder = domainFolder("temp");
    ASSERT_TRUE(fServer->start({"--offer", "aurora-keys=1"})) << fServer->log();

    // A start where the window may take OpenGL writes its start mark on the disk, then closes and
    // saves its settings.
    {
        juce::ChildProcess& program = startProgram();
        ASSERT_TRUE(waitForWindow(program)) << programLog();
        ASSERT_TRUE(quit(program)) << programLog();
        EXPECT_TRUE(anyFileEndingIn(disk.folder() + "/config", ".devicestate")) << programLog();
        EXPECT_TRUE(leftoversIn(disk.folder()).empty()) << leftoversIn(disk.folder()).front();
    }

    // Drawn on the CPU (the screen checks read the window), it installs into the products folder.
    writeFile(fUserFolder + "Settings/no_opengl.txt", "test");
    juce::ChildProcess& program = startProgram();
    ASSERT_TRUE(waitForWindow(program)) << programLog();
    ASSERT_NO_FATAL_FAILURE(signInAndInstallFirstRow());
    ASSERT_NO_FATAL_FAILURE(expectInstalledAsOffered("aurora-keys", 1));
    EXPECT_TRUE(waitFor([&] { return !shown("Aurora Keys 1 is installed.").empty(); }, 10)) << programLog();
    EXPECT_TRUE(shown("Aurora Keys 1 could not").empty()) << programLog();
    const std::string log = programLog();
    EXPECT_EQ(log.find("disk space"), std::string::npos) << log;
    EXPECT_EQ(log.find("terminate called"), std::string::npos) << log;
    ASSERT_TRUE(quit(program)) << programLog();
    EXPECT_TRUE(leftoversIn(disk.folder()).empty()) << leftoversIn(disk.folder()).front();
}
