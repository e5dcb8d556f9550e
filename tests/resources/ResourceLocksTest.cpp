// Resource locks within one process and across processes, and the access-rights walks.

#include "ResourceTestFixture.h"
#include "ScopedEnvironment.h"

#include "platform/os/Environment.h"
#include "platform/os/FileIdentity.h"
#include "platform/os/InterProcessLock.h"
#include "platform/os/ProcessLauncher.h"

#include <juce_core/juce_core.h>

#include <chrono>
#include <fstream>
#include <set>
#include <thread>

using QVR::Test::cResourceTest;
using QVR::Test::writeWholeFile;

namespace
{
    class ResourceLocks : public cResourceTest
    {
    protected:
        void SetUp() override
        {
            cResourceTest::SetUp();
            fLockFolder = fRoot + "/locks";
            QVR::OS::setEnvironmentVariable("QVR_FOLDER_LOCKS", fLockFolder);
        }
        void TearDown() override
        {
            QVR::OS::unsetEnvironmentVariable("QVR_FOLDER_LOCKS");
            cResourceTest::TearDown();
        }
        std::string fLockFolder;
    };
}

TEST(ResourceLockNames, Escaping)
{
    const std::pair<const char*, const char*> cases[] = {
        {"Settings/a b.txt", "Settings%2fa b.txt"},
        {"\xc3\xa9", "%ffffffc3%ffffffa9"},
        {"a\\b:c", "a%5cb%3ac"},
        {"keep-+.()_ ", "keep-+.()_ "},
        {"100%", "100%25"},
        {"", ""},
    };
    for (const auto& [spec, expected] : cases)
        EXPECT_EQ(escapeResourceSpecForLock(spec), expected) << spec;
    EXPECT_EQ(makeResourceLockName("user", "Settings/a b.txt"), "QVR/user__Settings%2fa b.txt");
    EXPECT_EQ(makeResourceLockName("app", nullptr), "QVR/app__");
}

TEST_F(ResourceLocks, WithinOneProcess)
{
    EXPECT_FALSE(fInstance->isResourceLocked("user", "Settings/a.txt"));
    auto lock = fInstance->lockResource("user", "Settings/a.txt", 0);
    ASSERT_TRUE(lock);
    EXPECT_TRUE(fLog.contains("): QVR/user__Settings%2fa.txt (taken)"));
    // The process itself holding it counts as locked; one try fails even on the holding thread.
    EXPECT_TRUE(fInstance->isResourceLocked("user", "Settings/a.txt"));
    EXPECT_FALSE(fInstance->lockResource("user", "Settings/a.txt", 0));
    EXPECT_TRUE(fLog.contains("): QVR/user__Settings%2fa.txt (not taken)"));
    // The holding thread enters again when it may wait; another thread times out.
    auto again = fInstance->lockResource("user", "Settings/a.txt", 100);
    EXPECT_TRUE(again);
    bool otherThreadGotIt = true;
    std::thread([&] { otherThreadGotIt = bool(fInstance->lockResource("user", "Settings/a.txt", 50)); }).join();
    EXPECT_FALSE(otherThreadGotIt);

    lock.reset();
    EXPECT_TRUE(fInstance->isResourceLocked("user", "Settings/a.txt"));  // still held by the second holder
    again.reset();
    EXPECT_TRUE(fLog.contains("): killed: (taken)"));
    EXPECT_FALSE(fInstance->isResourceLocked("user", "Settings/a.txt"));
    EXPECT_FALSE(fInstance->isResourceLocked("other", "Settings/a.txt"));
}

TEST_F(ResourceLocks, WaitingForARelease)
{
    auto held = fInstance->lockResource("user", "w", 0);
    ASSERT_TRUE(held);
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(80));
        held.reset();
    });
    std::shared_ptr<cResourceLock> waited;
    std::thread waiter([&] { waited = fInstance->lockResource("user", "w", -1); });
    waiter.join();
    releaser.join();
    EXPECT_TRUE(waited);
    waited.reset();

    auto second = fInstance->lockResource("user", "w", 0);
    std::thread late([&] {
        auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(fInstance->lockResource("user", "w", 120));
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(110));
    });
    late.join();
}

TEST_F(ResourceLocks, CrossProcess)
{
    juce::ChildProcess child;
    ASSERT_TRUE(child.start(juce::StringArray{RESOURCES_LOCK_HOLDER, "user", "Settings/a b.txt"},
                            juce::ChildProcess::wantStdOut));
    char buffer[8] = {};
    ASSERT_EQ(child.readProcessOutput(buffer, 5), 5);
    ASSERT_EQ(std::string(buffer, 4), "held");

    EXPECT_TRUE(std::filesystem::exists(fLockFolder + "/QVR%2fuser__Settings%252fa b.txt.lock"));
    EXPECT_TRUE(fInstance->isResourceLocked("user", "Settings/a b.txt"));
    EXPECT_FALSE(fInstance->lockResource("user", "Settings/a b.txt", 0));
    EXPECT_TRUE(fLog.contains("(not taken)"));
    EXPECT_FALSE(fInstance->isResourceLocked("user", "Settings/other.txt"));

    // A holder that dies without releasing leaves the lock free.
    child.kill();
    child.waitForProcessToFinish(5000);
    EXPECT_FALSE(fInstance->isResourceLocked("user", "Settings/a b.txt"));
}

TEST_F(ResourceLocks, LockFolderMustBePrivate)
{
    ASSERT_TRUE(fInstance->lockResource("user", "x", 0));
    EXPECT_EQ(std::filesystem::status(fLockFolder).permissions(), std::filesystem::perms::owner_all);

    // A planted link is refused.
    std::filesystem::create_directories(fRoot + "/real");
    std::filesystem::create_symlink(fRoot + "/real", fRoot + "/planted");
    QVR::OS::setEnvironmentVariable("QVR_FOLDER_LOCKS", fRoot + "/planted");
    EXPECT_FALSE(fInstance->lockResource("user", "x", 0));
    EXPECT_TRUE(fLog.contains("is not a folder owned by this user"));
}

TEST_F(ResourceLocks, WithoutARuntimeFolderTheLocksLiveInTheUsersCacheFolder)
{
    QVR::Test::cScopedEnvironment environment;
    environment.unset("QVR_FOLDER_LOCKS");
    environment.unset("XDG_RUNTIME_DIR");

    // Not a name in the shared temporary folder, which another user could make first.
    const std::pair<std::string, std::string> cases[] = {
        {"XDG_CACHE_HOME", fRoot + "/cache/deeper"},
        {"HOME", fRoot + "/home"},
    };
    for (const auto& [variable, value] : cases)
    {
        environment.unset("XDG_CACHE_HOME");
        environment.set(variable, value);
        const std::string expected = value + (variable == "HOME" ? "/.cache/qvr-locks" : "/qvr-locks");
        std::string error;
        EXPECT_EQ(QVR::OS::cInterProcessLock::getLockFolder(&error), expected) << error;
        EXPECT_EQ(std::filesystem::status(expected).permissions(), std::filesystem::perms::owner_all);
        EXPECT_EQ(std::filesystem::status(std::filesystem::path(expected).parent_path()).permissions(),
                  std::filesystem::perms::owner_all)
            << "a cache folder made for the locks is private";
        auto lock = fInstance->lockResource("user", "cached", 0);
        EXPECT_TRUE(lock) << variable;
        EXPECT_TRUE(std::filesystem::exists(expected + "/QVR%2fuser__cached.lock")) << variable;
    }
}

// XDG_CACHE_HOME naming a folder open to all (as /tmp is) without a runtime folder: the locks go to
// ~/.cache, and nothing is made in the open folder, where another user could have made it first.
TEST_F(ResourceLocks, ACacheFolderOpenToAllIsPassedOverForTheHomeCacheFolder)
{
    namespace fs = std::filesystem;
    QVR::Test::cScopedEnvironment environment;
    environment.unset("QVR_FOLDER_LOCKS");
    environment.unset("XDG_RUNTIME_DIR");
    const std::string shared = fRoot + "/shared", home = fRoot + "/home";
    fs::create_directories(shared);
    fs::permissions(shared, fs::perms(01777));
    environment.set("XDG_CACHE_HOME", shared);
    environment.set("HOME", home);
    std::string error;
    EXPECT_EQ(QVR::OS::cInterProcessLock::getLockFolder(&error), home + "/.cache/qvr-locks") << error;
    EXPECT_EQ(fs::status(home + "/.cache").permissions(), fs::perms::owner_all);
    auto lock = fInstance->lockResource("user", "shared cache", 0);
    EXPECT_TRUE(lock);
    EXPECT_TRUE(fs::exists(home + "/.cache/qvr-locks/QVR%2fuser__shared cache.lock"));
    EXPECT_TRUE(fs::is_empty(shared));
}

TEST_F(ResourceLocks, TheLockFolderIsMadeOnlyInAFolderOfThisUserAlone)
{
    namespace fs = std::filesystem;
    QVR::Test::cScopedEnvironment environment;
    environment.unset("QVR_FOLDER_LOCKS");
    const bool root = QVR::OS::effectiveUserId() == 0;
    const unsigned kOtherUser = 4242;
    struct tCase
    {
        const char* fName;
        bool fNeedsRoot;
        unsigned fRuntimeMode;
        bool fRuntimeOfOtherUser;
        const char* fAtLockFolder;  // "", "other user's folder" or "link"
        bool fLocksInRuntime;       // else in the cache folder
    };
    const tCase cases[] = {
        {"a runtime folder open to all, as /tmp is", false, 01777, false, "", false},
        {"a runtime folder open to all with another user's lock folder", true, 01777, false, "other user's folder",
         false},
        {"another user's runtime folder (a run as root with the user's variables)", true, 0700, true, "", false},
        {"this user's runtime folder with another user's lock folder left in it", true, 0700, false,
         "other user's folder", true},
        {"this user's runtime folder with a link at the lock folder's name", false, 0700, false, "link", true},
    };
    int round = 0;
    for (const tCase& c : cases)
    {
        SCOPED_TRACE(c.fName);
        if (c.fNeedsRoot && !root)
            continue;
        const std::string base = fRoot + "/case" + std::to_string(round++);
        const std::string runtime = base + "/runtime", cache = base + "/cache";
        fs::create_directories(runtime);
        fs::permissions(runtime, fs::perms(c.fRuntimeMode));
        const std::string inRuntime = runtime + "/qvr-locks";
        if (std::string(c.fAtLockFolder) == "other user's folder")
        {
            fs::create_directory(inRuntime);
            ASSERT_EQ(QVR::OS::changeOwner(inRuntime, kOtherUser), 0);
        }
        else if (std::string(c.fAtLockFolder) == "link")
        {
            fs::create_directories(base + "/elsewhere");
            fs::create_directory_symlink(base + "/elsewhere", inRuntime);
        }
        if (c.fRuntimeOfOtherUser)
        {
            ASSERT_EQ(QVR::OS::changeOwner(runtime, kOtherUser), 0);
        }
        environment.set("XDG_RUNTIME_DIR", runtime);
        environment.set("XDG_CACHE_HOME", cache);

        const std::string expected = c.fLocksInRuntime ? inRuntime : cache + "/qvr-locks";
        std::string error;
        EXPECT_EQ(QVR::OS::cInterProcessLock::getLockFolder(&error), expected) << error;
        QVR::OS::tFileIdentity made;
        ASSERT_EQ(QVR::OS::getFileIdentity(expected, false, made), 0);
        EXPECT_TRUE(made.fIsDirectory);
        EXPECT_EQ(made.fOwner, QVR::OS::effectiveUserId());
        auto lock = fInstance->lockResource("user", "private", 0);
        EXPECT_TRUE(lock);
        EXPECT_TRUE(fs::exists(expected + "/QVR%2fuser__private.lock"));
        if (!c.fLocksInRuntime)
        {
            // Nothing was made in the folder that is not this user's alone.
            QVR::OS::tFileIdentity there;
            const bool exists = QVR::OS::getFileIdentity(inRuntime, false, there) == 0;
            EXPECT_EQ(exists, std::string(c.fAtLockFolder) != "");
            if (exists)
            {
                EXPECT_EQ(there.fOwner, kOtherUser);
            }
        }
        else if (std::string(c.fAtLockFolder) != "")
        {
            // What stood there is kept, aside.
            EXPECT_TRUE(fs::exists(fs::symlink_status(inRuntime + ".not-ours-0")));
        }
    }
}

TEST_F(ResourceLocks, InstallLockHolders)
{
    QVR::OS::cInterProcessLock first("QVR/installLock0");
    QVR::OS::cInterProcessLock second("QVR/installLock0");
    EXPECT_TRUE(enterInterProcessLock(first, 0));
    EXPECT_FALSE(enterInterProcessLock(second, 0));
    exitInterProcessLock(second);  // not held: no effect
    EXPECT_TRUE(first.isHeld());
    exitInterProcessLock(first);
    EXPECT_TRUE(enterInterProcessLock(second, 0));
}

// The read check asks what this process may do: its own private file and folder pass, as they do
// for root; an entry it may not read (or, for a folder, enter) stops the walk, except for root,
// who may read anything. The repair still opens the tree to everybody's reading.
TEST_F(ResourceLocks, PermissionWalks)
{
    namespace fs = std::filesystem;
    std::string user = path("user");
    fInstance->checkPermissionsRecursive("user", "Absent", true, false);
    fInstance->setPermissionsRecursive("user", "Absent", false);

    writeWholeFile(user + "Tree/open.txt", "x");
    writeWholeFile(user + "Tree/Sub/private.txt", "x");
    fs::permissions(user + "Tree/Sub/private.txt", fs::perms(0600));
    fs::permissions(user + "Tree/Sub", fs::perms(0700));
    fInstance->checkPermissionsRecursive("user", "Tree", true, false);
    fInstance->checkPermissionsRecursive("user", "Tree", false, false);

    const bool root = QVR::OS::getProcessLauncher().isAdministrator();
    const struct
    {
        const char* fName;
        const char* fEntry;
        fs::perms fMode;
    } refused[] = {
        {"unreadable file", "Tree/Sub/private.txt", fs::perms(0200)},
        {"folder that cannot be entered", "Tree/Sub", fs::perms(0600)},
        {"folder that cannot be listed", "Tree/Sub", fs::perms(0300)},
    };
    for (const auto& test : refused)
    {
        SCOPED_TRACE(test.fName);
        fs::permissions(user + test.fEntry, test.fMode);
        const std::string error = errorOf([&] { fInstance->checkPermissionsRecursive("user", "Tree", false, false); });
        fs::permissions(user + test.fEntry, fs::perms(test.fEntry == std::string("Tree/Sub") ? 0700 : 0600));
        if (root)
            EXPECT_EQ(error, "");
        else
            EXPECT_EQ(error, "File/Directory might not have the right permissions, " + user + test.fEntry + ", 13");
    }

    fInstance->setPermissionsRecursive("user", "Tree", false);
    fInstance->checkPermissionsRecursive("user", "Tree", false, false);
    auto perms = fs::status(user + "Tree/Sub/private.txt").permissions();
    EXPECT_EQ(perms & fs::perms::others_read, fs::perms::others_read);
    EXPECT_EQ(perms & fs::perms::others_write, fs::perms::none);
    EXPECT_EQ(fs::status(user + "Tree/Sub").permissions() & fs::perms::others_exec, fs::perms::others_exec);
}

namespace
{
    // Whether some process waits in flock for the file (a line "-> FLOCK" naming its inode in /proc/locks).
    bool someoneWaitsFor(const std::string& iPath)
    {
        QVR::OS::tFileIdentity identity;
        if (QVR::OS::getFileIdentity(iPath, false, identity) != 0)
            return false;
        std::ifstream locks("/proc/locks");
        const std::string inode = ":" + std::to_string(identity.fInode) + " ";
        for (std::string line; std::getline(locks, line);)
            if (line.find("->") != std::string::npos && line.find("FLOCK") != std::string::npos &&
                line.find(inode) != std::string::npos)
                return true;
        return false;
    }

    // Whether another process could take the flock of the file at the path now.
    bool lockableByAnotherProcess(const std::string& iPath)
    {
        juce::ChildProcess child;
        return child.start(juce::StringArray{"flock", "-n", iPath.c_str(), "true"}, 0) &&
               child.waitForProcessToFinish(30000) && child.getExitCode() == 0;
    }
}

// The last holder of a lock removes its file, so the lock folder does not fill with the files of
// every lock ever taken; a waiter that gets the removed file takes the one at the path instead, so
// the lock still excludes whoever comes next.
TEST_F(ResourceLocks, AReleasedLockLeavesNoFileAndAWaiterHoldsTheFileAtThePath)
{
    const std::string path = fLockFolder + "/" + QVR::OS::cInterProcessLock::fileNameFor("waited for");
    auto first = std::make_unique<QVR::OS::cInterProcessLock>("waited for");
    ASSERT_TRUE(first->enter(0));
    ASSERT_TRUE(std::filesystem::exists(path));
    QVR::OS::cInterProcessLock second("waited for");
    std::thread waiter([&] { EXPECT_TRUE(second.enter(-1)); });
    bool waits = false;
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         !(waits = someoneWaitsFor(path)) && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    first.reset();
    waiter.join();
    ASSERT_TRUE(waits) << "the waiter never waited on the lock file";
    ASSERT_TRUE(second.isHeld());
    // What a newcomer of another process would open is the file the waiter holds.
    ASSERT_TRUE(std::filesystem::exists(path));
    EXPECT_FALSE(lockableByAnotherProcess(path)) << "a newcomer took the lock the waiter holds";
    second.exit();
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_TRUE(std::filesystem::is_empty(fLockFolder));
}

// Lock files that ended processes left are removed; one that a live holder has stays, and so does
// whatever else the folder holds.
TEST_F(ResourceLocks, StaleLockFilesAreClearedAndHeldOnesKept)
{
    QVR::OS::cInterProcessLock held("held");
    ASSERT_TRUE(held.enter(0));
    const std::string heldFile = QVR::OS::cInterProcessLock::fileNameFor("held");
    for (const char* name : {"left by an ended start.lock", "QVR%2flogs__old Log.txt.lock", "not a lock.txt"})
        writeWholeFile(fLockFolder + "/" + name, "");
    EXPECT_EQ(QVR::OS::cInterProcessLock::clearStaleLockFiles(), 2);
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(fLockFolder))
        names.insert(entry.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{heldFile, "not a lock.txt"}));
    // The held lock still excludes.
    EXPECT_FALSE(lockableByAnotherProcess(fLockFolder + "/" + heldFile));
}
