// The installer's own folders end to end: the temporary folder, where downloads and staged files
// wait, is this user's alone, whatever other users left in the shared one.

#include "InstallerSession.h"
#include "../ScopedEnvironment.h"

#include "platform/os/FileIdentity.h"

#include <sstream>

using namespace QVR::Test;

// Another user's install left "downloads" and "staging" in the shared temporary folder (as root's
// does in /tmp): this user's install goes through a folder of its own there and lands. Run as an
// ordinary user, root made them (QVR_TEST_FOREIGN_TEMP_FOLDER, plant-foreign-temp); run by root,
// they are given to another user here.
TEST_F(InstallerEndToEnd, AnInstallPassesWhatAnotherUserLeftInTheSharedTemporaryFolder)
{
    namespace fs = std::filesystem;
    ASSERT_TRUE(fDisplay.isOpen() && fInput.isOpen());
    std::string shared;
    if (const std::string planted = QVR::OS::environmentValue("QVR_TEST_FOREIGN_TEMP_FOLDER"); !planted.empty())
        shared = planted + "/tmp";
    else
    {
        if (QVR::OS::effectiveUserId() != 0)
            GTEST_SKIP() << "needs another user's folders: run by root, or as the ordinary user of root's test run";
        shared = fRoot + "/shared-tmp";
        for (const char* name : {"downloads", "staging"})
        {
            fs::create_directories(shared + "/" + name);
            fs::permissions(shared + "/" + name, fs::perms(0755));
            ASSERT_EQ(QVR::OS::changeOwner(shared + "/" + name, 4242), 0);
        }
        fs::permissions(shared, fs::perms(01777));
    }
    // The default temporary folder, in the shared one: no cache folder of this user's.
    cScopedEnvironment environment;
    environment.unset("QVR_FOLDER_TEMP");
    environment.set("TMPDIR", shared);
    environment.set("XDG_CACHE_HOME", shared);
    writeFile(fRoot + "/home/.cache", "not a folder");

    ASSERT_NO_FATAL_FAILURE(startAndInstallFirstRow({"--offer", "aurora-keys=1"}));
    juce::ChildProcess& program = latestProgram();
    ASSERT_NO_FATAL_FAILURE(expectInstalledAsOffered("aurora-keys", 1));
    EXPECT_EQ(countNear(windowImage(), kStatusText, kBad, 24), 0);
    EXPECT_EQ(programLog(false).find("Permission denied"), std::string::npos) << programLog(false);

    const std::string own = shared + "/qvr-" + std::to_string(QVR::OS::effectiveUserId());
    QVR::OS::tFileIdentity made;
    ASSERT_EQ(QVR::OS::getFileIdentity(own, false, made), 0);
    EXPECT_TRUE(made.fIsDirectory);
    EXPECT_EQ(made.fOwner, QVR::OS::effectiveUserId());
    EXPECT_EQ(made.fPermissions, 0700u);
    for (const char* name : {"downloads", "staging"})
        EXPECT_TRUE(fs::is_empty(shared + "/" + name)) << name;
    EXPECT_TRUE(quit(program));
}

// A saved sign-in whose file others may read (a restored backup, a copied home) signs in as before
// and is made private, told in one WARNING line without the token; one of another user (a run as
// root, a copied home) is not used: the window asks for the sign-in and the log says why.
TEST_F(InstallerEndToEnd, ASavedSignInOpenToOthersIsMadePrivateAndOneOfAnotherUserIsRefused)
{
    namespace fs = std::filesystem;
    ASSERT_TRUE(fDisplay.isOpen() && fInput.isOpen());
    ASSERT_TRUE(fServer->start({"--offer", "aurora-keys=1"})) << fServer->log();
    const std::string folder = fRoot + "/CONFIG/QVR Online Installer/Credentials";
    std::string file;
    const auto saved = [&] {
        std::error_code missing;
        for (const auto& entry : fs::directory_iterator(folder, missing))
            if (entry.path().extension() == ".credential")
                file = entry.path().string();
        return !file.empty();
    };
    {
        juce::ChildProcess& first = startProgram();
        ASSERT_TRUE(waitForWindow(first)) << programLog();
        ASSERT_NO_FATAL_FAILURE(signInIfAsked());
        ASSERT_TRUE(waitFor(saved, 20)) << "no sign-in saved in " << folder << "\n" << programLog();
        ASSERT_TRUE(quit(first)) << programLog();
    }
    // The record: the user id's length and bytes, then the token's (with its zero byte).
    std::istringstream record(readWholeFile(file));
    std::string line, token;
    for (int i = 0; i < 4 && std::getline(record, line); ++i)
        token = line;
    token = token.substr(0, token.find('\0'));
    ASSERT_GT(token.size(), 8u);

    fs::permissions(file, fs::perms(0644));
    fs::permissions(folder, fs::perms(0755));
    const auto shows = [&](tSpot iSpot, uint32_t iColour) {
        return countNear(windowImage(), {iSpot.fX, iSpot.fY, 1, 1}, iColour, 3) == 1;
    };
    // The products screen shows its Refresh button (grey while the catalogue is read).
    const auto products = [&] { return shows(kRefresh, kSecondary) || shows(kRefresh, kBusy); };
    {
        const size_t beforeSecond = programLog(false).size();
        juce::ChildProcess& second = startProgram();
        ASSERT_TRUE(waitForWindow(second)) << programLog();
        // Signed in without a word from the user: the products screen, never the sign-in. Told by
        // what the window said: the pointer rests where the first start's sign-in was clicked, and
        // the products screen may draw a row there in any colour.
        EXPECT_TRUE(waitFor(products, 20)) << programLog();
        const std::string secondLog = programLog(false).substr(beforeSecond);
        EXPECT_EQ(countOf(secondLog, "screen: Sign in with the account of"), 0u) << secondLog;
        ASSERT_TRUE(quit(second)) << programLog();
    }
    EXPECT_EQ(unsigned(fs::status(file).permissions()) & 07777, 0600u);
    EXPECT_EQ(unsigned(fs::status(folder).permissions()) & 07777, 0700u);
    std::string log = programLog(false);
    EXPECT_EQ(countOf(log, "WARNING: the credential file " + file + " was open to other users"), 1u) << log;
    EXPECT_EQ(log.find(token), std::string::npos) << "the token is in the log";

    if (QVR::OS::effectiveUserId() != 0)
        return;  // giving the file to another user needs root
    ASSERT_EQ(QVR::OS::changeOwner(file, 4242), 0);
    const size_t before = programLog(false).size();
    juce::ChildProcess& third = startProgram();
    ASSERT_TRUE(waitForWindow(third)) << programLog();
    EXPECT_TRUE(waitFor([&] { return products() || shows(kSignIn, kAccent); }, 20));
    EXPECT_TRUE(shows(kSignIn, kAccent)) << programLog();
    log = programLog(false);
    EXPECT_EQ(countOf(log, "WARNING: the credential file " + file + " belongs to another user (4242)"), 1u) << log;
    // An expected refusal: that line alone, no ERROR and no stack trace.
    const std::string thirdLog = log.substr(before);
    EXPECT_EQ(countOf(thirdLog, "ERROR"), 0u) << thirdLog;
    EXPECT_EQ(countOf(thirdLog, "Loading credentials"), 0u) << thirdLog;
    EXPECT_EQ(log.find(token), std::string::npos) << "the token is in the log";
    EXPECT_TRUE(quit(third));
}
