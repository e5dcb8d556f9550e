// The default temporary folder, where downloads and staged files wait to be installed: always this
// user's alone, never one another user made in a shared folder such as /tmp.

#include "ScopedEnvironment.h"
#include "TestSupport.h"

#include "platform/common/StringUtils.h"
#include "platform/os/FileIdentity.h"
#include "platform/os/KnownFolders.h"
#include "platform/os/SystemError.h"
#include "tavrin/resources/TavrinResources.h"

#include <cerrno>
#include <filesystem>

namespace fs = std::filesystem;

namespace
{
    struct tTempAnswer
    {
        bool fFound = false;
        std::string fPath;
        int fError = 0;
        std::string fFailure;
    };

    tTempAnswer temporaryFolder()
    {
        QVR::OS::cKnownFolders folders;
        tTempAnswer answer;
        answer.fFound = folders.getFolder(QVR::OS::eKnownFolder_Temp, answer.fPath, answer.fError);
        answer.fFailure = folders.getFailureText();
        return answer;
    }

    std::string ownName() { return "qvr-" + std::to_string(QVR::OS::effectiveUserId()); }

    // Every variable the temporary folder is chosen by, cleared for the test.
    void clearTemporaryVariables(QVR::Test::cScopedEnvironment& ioEnvironment)
    {
        for (const char* name : {"QVR_FOLDER_TEMP", "XDG_CACHE_HOME", "TMPDIR", "HOME"})
            ioEnvironment.unset(name);
    }

    // A folder every user may write to, as /tmp is.
    std::string makeShared(const std::string& iPath)
    {
        fs::create_directories(iPath);
        fs::permissions(iPath, fs::perms(01777));
        return iPath;
    }

    unsigned modeOf(const std::string& iPath) { return unsigned(fs::symlink_status(iPath).permissions()) & 07777; }

    // A home whose cache folder cannot be this user's: a file stands at ~/.cache.
    std::string homeWithoutCache(const std::string& iBase)
    {
        const std::string home = iBase + "/home";
        QVR::Test::writeWholeFile(home + "/.cache", "not a folder");
        return home;
    }
}

TEST(TemporaryFolder, IsThisUsersAloneWhereverItIsMade)
{
    QVR::Test::cScopedEnvironment environment;
    clearTemporaryVariables(environment);
    const std::string root = QVR::Test::makeTempDir();
    struct tCase
    {
        const char* fName;
        bool fCacheAtShared;     // XDG_CACHE_HOME names the shared folder
        bool fHomeCacheMissing;  // a file at ~/.cache
        const char* fAtOwnName;  // what stands at the shared folder's per-user name: "", "open folder"
        const char* fExpected;   // "home cache" or "shared"
    };
    const tCase cases[] = {
        {"the cache folder, this user's alone", false, false, "", "home cache"},
        {"XDG_CACHE_HOME names a shared folder: ~/.cache instead", true, false, "", "home cache"},
        {"no cache folder of this user's: a folder of its own in TMPDIR", true, true, "", "shared"},
        {"this user's folder in TMPDIR, left open to others, is closed again", false, true, "open folder", "shared"},
    };
    int round = 0;
    for (const tCase& c : cases)
    {
        SCOPED_TRACE(c.fName);
        const std::string base = root + "/case" + std::to_string(round++);
        const std::string shared = makeShared(base + "/shared");
        const std::string home = c.fHomeCacheMissing ? homeWithoutCache(base) : base + "/home";
        environment.set("HOME", home);
        environment.set("TMPDIR", shared + "/");
        if (c.fCacheAtShared)
            environment.set("XDG_CACHE_HOME", shared);
        else
            environment.unset("XDG_CACHE_HOME");
        if (std::string(c.fAtOwnName) == "open folder")
        {
            fs::create_directory(shared + "/" + ownName());
            fs::permissions(shared + "/" + ownName(), fs::perms(0777));
        }

        const std::string expected =
            std::string(c.fExpected) == "home cache" ? home + "/.cache/qvr-temp/" : shared + "/" + ownName() + "/";
        const tTempAnswer answer = temporaryFolder();
        ASSERT_TRUE(answer.fFound) << answer.fFailure;
        EXPECT_EQ(answer.fPath, expected);
        QVR::OS::tFileIdentity made;
        ASSERT_EQ(QVR::OS::getFileIdentity(expected, false, made), 0);
        EXPECT_TRUE(made.fIsDirectory);
        EXPECT_EQ(made.fOwner, QVR::OS::effectiveUserId());
        EXPECT_EQ(modeOf(expected), 0700u);
        if (std::string(c.fExpected) == "home cache")
        {
            // Nothing was made in the shared folder, and the missing cache folder was made private.
            EXPECT_TRUE(fs::is_empty(shared));
            EXPECT_EQ(modeOf(home + "/.cache"), 0700u);
        }
        // Asked again, the same folder.
        EXPECT_EQ(temporaryFolder().fPath, expected);
    }
}

TEST(TemporaryFolder, AnOverrideIsUsedAsGiven)
{
    QVR::Test::cScopedEnvironment environment;
    clearTemporaryVariables(environment);
    const std::string shared = makeShared(QVR::Test::makeTempDir() + "/shared");
    environment.set("QVR_FOLDER_TEMP", shared);
    const tTempAnswer answer = temporaryFolder();
    ASSERT_TRUE(answer.fFound);
    EXPECT_EQ(answer.fPath, shared + "/");
    EXPECT_EQ(modeOf(shared), 01777u);
    EXPECT_TRUE(fs::is_empty(shared));
}

// What another user planted at this user's name in a shared folder is never used, nor changed: the
// answer is an error that names it. Run as an ordinary user, the folders come from root
// (QVR_TEST_FOREIGN_TEMP_FOLDER, made by plant-foreign-temp); run by root, another user's are made
// here.
TEST(TemporaryFolder, NeverOneAnotherUserPlanted)
{
    QVR::Test::cScopedEnvironment environment;
    clearTemporaryVariables(environment);
    const std::string root = QVR::Test::makeTempDir();
    std::string planted = QVR::OS::environmentValue("QVR_TEST_FOREIGN_TEMP_FOLDER");
    const bool byRoot = planted.empty();
    const unsigned kOtherUser = 4242;
    if (byRoot)
    {
        if (QVR::OS::effectiveUserId() != 0)
            GTEST_SKIP() << "needs another user's folders: run by root, or as the ordinary user of root's test run";
        planted = root + "/planted";
        const std::string folder = makeShared(planted + "/folder") + "/" + ownName();
        fs::create_directory(folder);
        fs::permissions(folder, fs::perms(0777));
        ASSERT_EQ(QVR::OS::changeOwner(folder, kOtherUser), 0);
        fs::create_directory_symlink(folder, makeShared(planted + "/link") + "/" + ownName());
    }
    const struct
    {
        const char* fName;
        const char* fShared;
    } cases[] = {
        {"another user's folder open to all at this user's name", "folder"},
        {"a link at this user's name to another user's folder", "link"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.fName);
        const std::string shared = planted + "/" + c.fShared;
        const std::string atName = shared + "/" + ownName();
        QVR::OS::tFileIdentity before;
        ASSERT_EQ(QVR::OS::getFileIdentity(atName, false, before), 0) << atName;
        const unsigned modeBefore = modeOf(atName);
        // No cache folder of this user's either: XDG_CACHE_HOME is shared, ~/.cache no folder.
        environment.set("HOME", homeWithoutCache(root + "/" + c.fShared));
        environment.set("XDG_CACHE_HOME", shared);
        environment.set("TMPDIR", shared);

        const tTempAnswer answer = temporaryFolder();
        EXPECT_FALSE(answer.fFound) << answer.fPath;
        EXPECT_EQ(answer.fError, EACCES);
        EXPECT_NE(answer.fFailure.find("the temporary folder " + atName + " is not a folder owned by this user"),
                  std::string::npos)
            << answer.fFailure;
        EXPECT_NE(answer.fFailure.find(shared + " is not this user's alone"), std::string::npos) << answer.fFailure;
        // The resource service's error names the folder too.
        try
        {
            computeSystemPath("temp");
            ADD_FAILURE() << "no error";
        }
        catch (const std::exception& e)
        {
            EXPECT_NE(std::string(e.what()).find(atName), std::string::npos) << e.what();
        }
        // What stood there is as it was.
        QVR::OS::tFileIdentity after;
        ASSERT_EQ(QVR::OS::getFileIdentity(atName, false, after), 0);
        EXPECT_EQ(after.fOwner, before.fOwner);
        EXPECT_EQ(modeOf(atName), modeBefore);
    }
}
