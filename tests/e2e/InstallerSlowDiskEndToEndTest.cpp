// The installer with its folders on a disk that answers slowly or not at all for a while (a FUSE
// passthrough the test holds): the unpack, the move into the products folder and the uninstall's
// removal run beside the window, which answers a Refresh, a link and Cancel while the disk is held
// and tells the files done of all; a Cancel during the move of an update keeps the installed
// version whole, one during a first install leaves nothing installed, and both say so.

#include "InstallerSession.h"
#include "../FuseDisk.h"

#include <regex>

using namespace QVR::Test;

namespace
{
    constexpr int kFiles = 200;
    constexpr const char* kProduct = "many-files";

    class InstallerSlowDisk : public InstallerEndToEnd
    {
    protected:
        void SetUp() override
        {
            InstallerEndToEnd::SetUp();
            // Two products: "many-files" (row 1) in versions 1 and 2, "small-thing" (row 2) to link to.
            fProducts = fRoot + "/products";
            writeFile(fProducts + "/many-files/product.json", "{\"name\": \"Many Files\"}");
            for (int version = 1; version <= 2; ++version)
                for (int i = 0; i < kFiles; ++i)
                    writeFile(fProducts + "/many-files/" + std::to_string(version) + "/Kit" + std::to_string(i / 50) +
                                  "/s" + std::to_string(i) + ".txt",
                              "sample " + std::to_string(i) + " of version " + std::to_string(version) + "\n");
            writeFile(fProducts + "/small-thing/product.json", "{\"name\": \"Small Thing\"}");
            writeFile(fProducts + "/small-thing/1/ReadMe.txt", "small\n");
            fServer->setProducts(fProducts);
            // The status text's every change is logged: the files done, whose figures alone change, too.
            watchPublishedValues();
        }

        void TearDown() override
        {
            // The program ends before the disk under its folders goes.
            if (fDisk)
                fDisk->release();
            InstallerEndToEnd::TearDown();
            fDisk.reset();
        }

        // Mounts the disk, or says why there is none.
        bool mount(std::string& oWhyNot)
        {
            fDisk = std::make_unique<cFuseDisk>();
            if (fDisk->available())
                return true;
            oWhyNot = fDisk->whyNot();
            return false;
        }

        void productsOnTheDisk()
        {
            QVR::OS::setEnvironmentVariable("QVR_FOLDER_PROGRAM_FILES", fDisk->makeFolder("programs"));
            fProductFolder = domainFolder("prg");
            std::filesystem::create_directories(fProductFolder);
        }

        void tempOnTheDisk()
        {
            const std::string temp = fDisk->makeFolder("temp");
            std::filesystem::permissions(temp, std::filesystem::perms(0700));  // the user's own
            QVR::OS::setEnvironmentVariable("QVR_FOLDER_TEMP", temp + "/");
            fTempFolder = domainFolder("temp");
            std::filesystem::create_directories(fTempFolder);
        }

        // The files done that a status text beginning with iStart told, greatest first: "<n> of <all> files".
        std::vector<int> filesTold(const std::string& iStart)
        {
            std::vector<int> done;
            const std::regex count(": ([0-9]+) of " + std::to_string(kFiles) + " files");
            for (const std::string& text : messages())
            {
                if (!startsWith(text, iStart))
                    continue;
                std::smatch match;
                if (std::regex_search(text, match, count))
                    done.push_back(std::stoi(match[1]));
            }
            std::sort(done.rbegin(), done.rend());
            return done;
        }

        // Once a status text iStart told some of the files done, the disk is held at the next change.
        void holdPartWay(const std::string& iStart)
        {
            ASSERT_TRUE(waitFor([&] {
                const std::vector<int> done = filesTold(iStart);
                return !done.empty() && done.front() > 0;
            }, 120)) << programLog();
            fDisk->hold();
            ASSERT_TRUE(fDisk->waitForHeldOperation(std::chrono::seconds(60))) << programLog();
        }

        // While the disk stays held the window answers: a Refresh (a grey one does nothing, but the
        // events behind it are answered only after it), a link that frames row 2, and (iCancelling not
        // empty) Cancel, which the status box tells with iCancelling.
        void expectAnswersWhileHeld(const std::string& iCancelling)
        {
            click(kRefresh);
            juce::ChildProcess& link = startProgram({"qvr-onlineinstall-product=small-thing"});
            EXPECT_TRUE(link.waitForProcessToFinish(30000));
            EXPECT_TRUE(waitFor([&] { return countNear(windowImage(), rowFrame(2), kAccent, 3) > 600; }, 30))
                << "the link was not answered while the disk was held\n" << programLog();
            if (!iCancelling.empty())
            {
                click(kCancel);
                EXPECT_TRUE(waitFor([&] { return !shown(iCancelling).empty(); }, 30))
                    << "Cancel was not answered while the disk was held\n" << programLog();
            }
            EXPECT_TRUE(fDisk->waitForHeldOperation(std::chrono::milliseconds(0)))
                << "the disk no longer holds the operation: what was answered may have waited for it";
        }

        // Starts the server (version 1 of "many-files" offered) and the program, signs in and, every
        // new name on the disk now waiting a little, installs the first row; the program is latestProgram().
        void installSlowly()
        {
            ASSERT_TRUE(fServer->start({"--offer", "many-files=1"})) << fServer->log();
            juce::ChildProcess& program = startProgram();
            ASSERT_TRUE(waitForWindow(program)) << programLog();
            ASSERT_NO_FATAL_FAILURE(signInIfAsked());
            fDisk->setDelays(0, 20);
            ASSERT_TRUE(waitForColour(primaryButton(1), kAccent)) << programLog();
            click(primaryButton(1));
        }

        std::map<std::string, std::string> offered(int iVersion)
        {
            return digests(fProducts + "/many-files/" + std::to_string(iVersion));
        }

        std::string fProducts;
        std::unique_ptr<cFuseDisk> fDisk;
    };
}

// The products folder on the slow disk: a first install cancelled while its files are put in place
// leaves nothing; installed again it is whole; its update, cancelled in the same way, keeps
// version 1 whole. While the disk is held the window answers and tells the files done of all.
TEST_F(InstallerSlowDisk, ACancelDuringTheMoveKeepsWhatWasInstalledAndTheWindowAnswersMeanwhile)
{
    std::string whyNot;
    if (!mount(whyNot))
        GTEST_SKIP() << whyNot;
    productsOnTheDisk();
    ASSERT_TRUE(fDisplay.isOpen() && fInput.isOpen());
    // Every new name on the disk waits a little: the move tells its files as they go.
    ASSERT_NO_FATAL_FAILURE(installSlowly());
    juce::ChildProcess& program = latestProgram();
    ASSERT_NO_FATAL_FAILURE(holdPartWay("Putting Many Files 1 into its folder: "));
    const std::vector<int> told = filesTold("Putting Many Files 1 into its folder: ");
    EXPECT_LT(told.front(), kFiles) << "the move was told only at its end";
    EXPECT_TRUE(waitFor([&] { return countNear(windowImage(), rowState(1), kAccent, 24) > 20; }, 10))
        << "the row does not tell the install";
    ASSERT_NO_FATAL_FAILURE(expectAnswersWhileHeld("Cancelling: Putting Many Files 1 into its folder"));
    fDisk->release();
    ASSERT_TRUE(waitFor([&] {
        return !shown("The install of Many Files 1 was cancelled while it was put into its folder.").empty();
    }, 120)) << programLog();
    EXPECT_NE(shown("The install of Many Files 1 was cancelled").front().find("Nothing was installed."),
              std::string::npos);
    EXPECT_EQ(installedVersionText(kProduct), "");
    EXPECT_FALSE(std::filesystem::exists(fProductFolder + kProduct));
    EXPECT_TRUE(leftoversIn(fProductFolder).empty()) << leftoversIn(fProductFolder).front();

    // Installed again from its kept download, whole.
    fDisk->setDelays(0, 0);
    ASSERT_TRUE(waitForColour(primaryButton(1), kAccent)) << programLog();
    click(primaryButton(1));
    ASSERT_TRUE(waitForInstalled(kProduct, 1, 120)) << programLog();
    EXPECT_EQ(installedDigests(kProduct), offered(1));

    // The update, cancelled while it is moved in, keeps version 1 whole.
    ASSERT_TRUE(fServer->restart({})) << fServer->log();
    click(kRefresh);
    const std::string updatable = "Many Files: Installed 1  -  available 2  -  update available";
    ASSERT_TRUE(waitFor([&] { return !shown(updatable).empty(); }, 60)) << programLog();
    ASSERT_TRUE(waitForColour(primaryButton(1), kAccent)) << programLog();
    fDisk->setDelays(0, 20);
    click(primaryButton(1));
    ASSERT_NO_FATAL_FAILURE(holdPartWay("Putting Many Files 2 into its folder: "));
    ASSERT_NO_FATAL_FAILURE(expectAnswersWhileHeld("Cancelling: Putting Many Files 2 into its folder"));
    fDisk->setDelays(0, 0);
    fDisk->release();
    ASSERT_TRUE(waitFor([&] {
        return !shown("The install of Many Files 2 was cancelled while it was put into its folder.").empty();
    }, 120)) << programLog();
    EXPECT_NE(shown("The install of Many Files 2 was cancelled").front().find("Version 1 stays installed."),
              std::string::npos);
    EXPECT_EQ(installedVersionText(kProduct), "version=1\n");
    EXPECT_EQ(installedDigests(kProduct), offered(1));
    EXPECT_TRUE(leftoversIn(fProductFolder).empty()) << leftoversIn(fProductFolder).front();
    EXPECT_TRUE(quit(program));
}

// The uninstall of a product of many files removes them beside the window: while the disk is held
// the window answers, the status box tells the files removed, and the product is told uninstalled
// only once its folder is gone.
TEST_F(InstallerSlowDisk, AnUninstallRunsBesideTheWindow)
{
    std::string whyNot;
    if (!mount(whyNot))
        GTEST_SKIP() << whyNot;
    productsOnTheDisk();
    ASSERT_TRUE(fDisplay.isOpen() && fInput.isOpen());
    ASSERT_NO_FATAL_FAILURE(startAndInstallFirstRow({"--offer", "many-files=1"}));
    juce::ChildProcess& program = latestProgram();
    ASSERT_TRUE(waitForInstalled(kProduct, 1, 120)) << programLog();

    fDisk->setDelays(0, 20);
    ASSERT_TRUE(waitForColour(uninstallButton(1), kSecondary)) << programLog();
    click(uninstallButton(1));
    ASSERT_TRUE(waitFor([&] { return !shown("Many Files: Uninstall Many Files? Its folder is removed.").empty(); }, 20))
        << programLog();
    click(primaryButton(1));
    ASSERT_NO_FATAL_FAILURE(holdPartWay("Uninstalling Many Files: "));
    ASSERT_NO_FATAL_FAILURE(expectAnswersWhileHeld(""));
    EXPECT_EQ(installedVersionText(kProduct), "version=1\n") << "told uninstalled before its files were gone";
    EXPECT_TRUE(shown("Many Files is uninstalled.").empty());
    fDisk->setDelays(0, 0);
    fDisk->release();
    ASSERT_TRUE(waitFor([&] { return !shown("Many Files is uninstalled.").empty(); }, 120)) << programLog();
    EXPECT_EQ(installedVersionText(kProduct), "");
    EXPECT_FALSE(std::filesystem::exists(fProductFolder + kProduct));
    EXPECT_TRUE(quit(program));
}

// The temporary folder on the slow disk: the unpack tells its files while the window answers, and
// a Cancel during it leaves nothing installed and no unpacked copy.
TEST_F(InstallerSlowDisk, ACancelDuringTheUnpackLeavesNothingInstalled)
{
    std::string whyNot;
    if (!mount(whyNot))
        GTEST_SKIP() << whyNot;
    tempOnTheDisk();
    ASSERT_TRUE(fDisplay.isOpen() && fInput.isOpen());
    ASSERT_NO_FATAL_FAILURE(installSlowly());
    juce::ChildProcess& program = latestProgram();
    ASSERT_NO_FATAL_FAILURE(holdPartWay("Unpacking Many Files 1: "));
    ASSERT_NO_FATAL_FAILURE(expectAnswersWhileHeld("Cancelling: Unpacking Many Files 1"));
    fDisk->setDelays(0, 0);
    fDisk->release();
    ASSERT_TRUE(waitFor([&] {
        return !shown("The install of Many Files 1 was cancelled while it was unpacked.").empty();
    }, 120)) << programLog();
    EXPECT_NE(shown("The install of Many Files 1 was cancelled").front().find("Nothing was installed."),
              std::string::npos);
    EXPECT_EQ(installedVersionText(kProduct), "");
    EXPECT_FALSE(std::filesystem::exists(fProductFolder + kProduct));
    EXPECT_FALSE(std::filesystem::exists(fTempFolder + "staging/many-files-1"));
    // Its checked download is kept: installing again needs no request.
    EXPECT_TRUE(std::filesystem::exists(fTempFolder + "downloads/many-files-1.zip"));
    EXPECT_TRUE(quit(program));
}
