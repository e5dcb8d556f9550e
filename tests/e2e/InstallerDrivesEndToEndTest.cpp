// The installer end to end on the drives users have: the temporary folder on one file system and
// the products on another.

#include "InstallerSession.h"
#include "../OtherFileSystem.h"

using namespace QVR::Test;

namespace
{
    class InstallerDrives : public InstallerEndToEnd
    {
    protected:
        void TearDown() override
        {
            InstallerEndToEnd::TearDown();
            fOther.reset();
        }

        // The whole texts the window showed ("screen: ..." in the log) that begin so.
        std::vector<std::string> shown(const std::string& iStart) const
        {
            std::vector<std::string> found;
            const std::string log = programLog(false);
            const std::string key = "screen: " + iStart;
            for (size_t at = log.find(key); at != std::string::npos; at = log.find(key, at + 1))
                found.push_back(log.substr(at + 8, log.find('\n', at) - at - 8));
            return found;
        }

        // Moves the program's temporary folder to another file system; false (and why) where there is none.
        bool tempOnAnotherFileSystem(std::string& oWhyNot)
        {
            fOther = std::make_unique<cOtherFileSystem>();
            if (!fOther->available())
            {
                oWhyNot = fOther->whyNot();
                return false;
            }
            QVR::OS::setEnvironmentVariable("QVR_FOLDER_TEMP", fOther->makeFolder("temp") + "/");
            fTempFolder = domainFolder("temp");
            std::filesystem::create_directories(fTempFolder);
            std::filesystem::create_directories(fProductFolder);
            return !onOneFileSystem(fTempFolder, fProductFolder);
        }

        static std::vector<std::string> leftoversIn(const std::string& iFolder)
        {
            std::vector<std::string> found;
            for (const auto& entry : std::filesystem::recursive_directory_iterator(iFolder))
            {
                const std::string name = entry.path().filename().string();
                if (name.rfind("TAVRIN-TEMP-", 0) == 0 || name.find(".qvrnew-") != std::string::npos ||
                    name.find(".qvrold-") != std::string::npos)
                    found.push_back(entry.path().string());
            }
            return found;
        }

        std::unique_ptr<cOtherFileSystem> fOther;
    };
}

// A temporary folder on a tmpfs and the products on the disk (a /tmp on tmpfs, a /home of its own):
// the download is unpacked beside it and the product moved across whole; an update replaces it
// across the same way, a repaired file follows it, and nothing is left behind in either folder.
TEST_F(InstallerDrives, AnInstallAndAnUpdateWhoseTemporaryFolderIsOnAnotherFileSystem)
{
    std::string whyNot;
    if (!tempOnAnotherFileSystem(whyNot))
        GTEST_SKIP() << whyNot;
    ASSERT_TRUE(fDisplay.isOpen() && fInput.isOpen());
    ASSERT_TRUE(fServer->start({"--offer", "aurora-keys=1"})) << fServer->log();
    juce::ChildProcess& program = startProgram();
    ASSERT_TRUE(waitForWindow(program)) << programLog();
    ASSERT_NO_FATAL_FAILURE(signInAndInstallFirstRow());
    ASSERT_TRUE(waitForInstalled("aurora-keys", 1)) << programLog() << fServer->log();
    EXPECT_EQ(installedDigests("aurora-keys"), expectedDigests("aurora-keys", 1));
    EXPECT_TRUE(waitFor([&] { return !shown("Aurora Keys 1 is installed.").empty(); }, 10)) << programLog();
    EXPECT_TRUE(shown("Aurora Keys 1 could not").empty()) << programLog();
    EXPECT_FALSE(std::filesystem::exists(fTempFolder + "downloads/aurora-keys-1.zip"));
    EXPECT_TRUE(leftoversIn(fProductFolder).empty()) << leftoversIn(fProductFolder).front();
    EXPECT_FALSE(std::filesystem::exists(fTempFolder + "staging/aurora-keys-1"));

    // Version 2 replaces it across the file systems as well.
    ASSERT_TRUE(fServer->restart({})) << fServer->log();
    ASSERT_TRUE(waitFor([&] { return countNear(windowImage(), rowState(1), kGood, 24) > 40; }, 10));
    click(kRefresh);
    ASSERT_TRUE(waitForColour(primaryButton(1), kAccent)) << programLog();
    click(primaryButton(1));
    ASSERT_TRUE(waitForInstalled("aurora-keys", 2)) << programLog() << fServer->log();
    EXPECT_EQ(installedDigests("aurora-keys"), expectedDigests("aurora-keys", 2));
    EXPECT_TRUE(leftoversIn(fProductFolder).empty()) << leftoversIn(fProductFolder).front();
    EXPECT_FALSE(std::filesystem::exists(fTempFolder + "staging/aurora-keys-2"));
    // A repaired file is fetched into the temporary folder and moved across into the product.
    writeFile(fProductFolder + "aurora-keys/Presets/Tape Organ.txt", "not the preset");
    ASSERT_TRUE(waitForColour(repairButton(1), kSecondary));
    click(repairButton(1));
    ASSERT_TRUE(waitFor([&] { return installedDigests("aurora-keys") == expectedDigests("aurora-keys", 2); }, 20))
        << programLog() << fServer->log();
    EXPECT_TRUE(leftoversIn(fProductFolder).empty()) << leftoversIn(fProductFolder).front();
    const std::string log = programLog(false);
    EXPECT_EQ(log.find("Invalid cross-device link"), std::string::npos) << log;
    EXPECT_TRUE(quit(program));
}

