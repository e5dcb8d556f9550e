// The FUSE test disk that the tests of slow, lockless and failing disks stand on: each option refuses
// what it names through the real system calls, a hold keeps an operation waiting until released, a
// slow fsync still succeeds, and no mount outlives the disk or a killed owner.

#include "FuseDisk.h"
#include "LimitedChild.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

using namespace QVR::Test;

namespace
{
    constexpr auto kFuseDiskBound = std::chrono::seconds(60);

    // 0 when the call succeeded, else its errno value.
    int errnoOf(int iResult) { return iResult == 0 ? 0 : errno; }

    // Takes the lock without waiting and gives it back by closing the descriptor, so a later call
    // on the same file starts free. If the open fails, flock gets -1 and answers EBADF, which
    // matches no expected value here and so still fails the test.
    int flockOn(const std::string& iFile)
    {
        const int descriptor = ::open(iFile.c_str(), O_RDWR | O_CREAT, 0644);
        // The errno value is taken before close, which could overwrite it.
        const int result = errnoOf(::flock(descriptor, LOCK_EX | LOCK_NB));
        ::close(descriptor);
        return result;
    }

    int fcntlLockOn(const std::string& iFile)
    {
        const int descriptor = ::open(iFile.c_str(), O_RDWR | O_CREAT, 0644);
        // Zeroed l_start and l_len with SEEK_SET cover the whole file, however far it grows.
        struct flock range = {};
        range.l_type = F_WRLCK;
        range.l_whence = SEEK_SET;
        const int result = errnoOf(::fcntl(descriptor, F_SETLK, &range));
        ::close(descriptor);
        return result;
    }

    // A successful bind creates a socket node at the path, and closing the socket does not remove
    // it. A second call with the same path would get EADDRINUSE, so each path is good for one
    // call.
    int bindSocketAt(const std::string& iPath)
    {
        const int socket = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        // Copying one byte less than the array into a zeroed address keeps the terminating null.
        std::strncpy(address.sun_path, iPath.c_str(), sizeof address.sun_path - 1);
        const int result = errnoOf(::bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address));
        ::close(socket);
        return result;
    }

    bool isMountPoint(const std::string& iFolder)
    {
        // The kernel names the mount point by its real path.
        std::error_code error;
        // Only the parent is resolved, because resolving the folder itself would touch the mount,
        // and a FUSE mount whose server is gone answers with an error. If /tmp/a links to /var/a,
        // then /tmp/a/disk is looked up as /var/a/disk.
        const std::filesystem::path above = std::filesystem::canonical(std::filesystem::path(iFolder).parent_path(), error);
        const std::string real = error ? iFolder : (above / std::filesystem::path(iFolder).filename()).string();
        std::ifstream mounts("/proc/self/mountinfo");
        for (std::string line; std::getline(mounts, line);)
        {
            // The mount point is the fifth field: in "52 29 0:45 / /tmp/t/disk rw" the four reads
            // before it take 52, 29, 0:45 and /.
            std::istringstream fields(line);
            std::string id, parent, device, root, mountPoint;
            fields >> id >> parent >> device >> root >> mountPoint;
            if (mountPoint == real)
                return true;
        }
        return false;
    }

    // Polls, since after the owner's death the unmount happens in another process at a moment this
    // one is not told of. The bound is spent in full only when the mount stays.
    bool mountEnds(const std::string& iFolder)
    {
        const auto until = std::chrono::steady_clock::now() + kFuseDiskBound;
        while (isMountPoint(iFolder) && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return !isMountPoint(iFolder);
    }
}

TEST(FuseDisk, EachOptionRefusesWhatItNamesAndNothingElse)
{
    struct tCase
    {
        const char* fName;
        tFuseDiskOptions fOptions;
        // Expected results in errnoOf's terms: 0 for success, else the errno value.
        int fFlock, fFcntlLock, fBind;
    };
    tFuseDiskOptions noLocks, noSockets;
    noLocks.fNoLocks = true;
    noSockets.fNoSockets = true;
    const tCase cases[] = {
        {"a plain disk", {}, 0, 0, 0},
        {"a disk without locks", noLocks, ENOLCK, ENOLCK, 0},
        {"a disk without sockets", noSockets, 0, 0, EPERM},
    };
    for (const tCase& c : cases)
    {
        SCOPED_TRACE(c.fName);
        cFuseDisk disk(c.fOptions);
        if (!disk.available())
            GTEST_SKIP() << disk.whyNot();
        const std::string file = disk.folder() + "/locked";
        EXPECT_EQ(flockOn(file), c.fFlock);
        EXPECT_EQ(fcntlLockOn(file), c.fFcntlLock);
        EXPECT_EQ(bindSocketAt(disk.folder() + "/socket"), c.fBind);
        if (c.fFlock == 0)
        {
            // The locks it keeps are real: a second open of the file cannot take the one the first holds.
            const int first = ::open(file.c_str(), O_RDWR);
            // A second open is needed because flock locks belong to the open file description: a
            // dup of the first descriptor would share its lock. An fcntl lock would not show the
            // conflict, as it belongs to the whole process.
            const int second = ::open(file.c_str(), O_RDWR);
            EXPECT_EQ(errnoOf(::flock(first, LOCK_EX | LOCK_NB)), 0);
            EXPECT_EQ(errnoOf(::flock(second, LOCK_EX | LOCK_NB)), EWOULDBLOCK);
            ::close(first);
            ::close(second);
        }
    }
}

TEST(FuseDisk, AFailureAnswersItsErrnoUntilHealed)
{
    struct tCase
    {
        bool fReadsToo;
        int fStat;
    };
    for (const tCase& c : {tCase{false, 0}, tCase{true, EIO}})
    {
        SCOPED_TRACE(c.fReadsToo ? "reads fail too" : "changes fail");
        cFuseDisk disk;
        if (!disk.available())
            GTEST_SKIP() << disk.whyNot();
        const std::string file = disk.folder() + "/file";
        // Opened while the disk is still healthy, so that the write below is what meets the
        // failure, not the open.
        const int descriptor = ::open(file.c_str(), O_RDWR | O_CREAT, 0644);
        ASSERT_GE(descriptor, 0);
        struct stat status = {};
        disk.failWith(EIO, c.fReadsToo);
        EXPECT_EQ(::write(descriptor, "x", 1), -1);
        EXPECT_EQ(errno, EIO);
        EXPECT_EQ(errnoOf(::stat(file.c_str(), &status)), c.fStat);
        disk.failWith(0);
        EXPECT_EQ(::write(descriptor, "x", 1), 1);
        EXPECT_EQ(errnoOf(::stat(file.c_str(), &status)), 0);
        // Size 1 shows that the refused write left nothing behind: had it landed, the second write
        // would have made the size 2.
        EXPECT_EQ(status.st_size, 1);
        ::close(descriptor);
    }
}

TEST(FuseDisk, AHeldOperationWaitsUntilReleasedWhileOthersGoOn)
{
    cFuseDisk disk;
    if (!disk.available())
        GTEST_SKIP() << disk.whyNot();
    const std::string file = disk.folder() + "/held";
    // Set before the thread starts, so the writer cannot slip its change through first.
    disk.hold();
    std::atomic<bool> written{false};
    std::thread writer([&] {
        std::ofstream(file) << "written";
        written = true;
    });
    ASSERT_TRUE(disk.waitForHeldOperation(kFuseDiskBound));
    // Checked only once an operation is known to be held; without that wait, false could just mean
    // that the thread had not run yet.
    EXPECT_FALSE(written);
    // Only what changes the disk waits: a look at it goes on.
    EXPECT_TRUE(std::filesystem::is_directory(disk.folder()));
    disk.release();
    writer.join();
    EXPECT_TRUE(written);
    EXPECT_EQ(readWholeFile(file), "written");

    // With true, looking waits as well, so a plain stat is now enough to be held.
    disk.hold(true);
    std::atomic<bool> looked{false};
    std::thread looker([&] {
        struct stat status = {};
        ::stat(file.c_str(), &status);
        looked = true;
    });
    ASSERT_TRUE(disk.waitForHeldOperation(kFuseDiskBound));
    EXPECT_FALSE(looked);
    disk.release();
    looker.join();
    EXPECT_TRUE(looked);
}

TEST(FuseDisk, ASlowDiskStillSyncsRenamesAndRemoves)
{
    tFuseDiskOptions slow;
    slow.fFsyncDelayMs = 100;
    slow.fMetadataDelayMs = 20;
    cFuseDisk disk(slow);
    if (!disk.available())
        GTEST_SKIP() << disk.whyNot();
    // Both passes use the same mount: the setDelays call ending the first pass makes the second
    // run without delays. Only results are checked, not elapsed time.
    for (int delays : {1, 0})
    {
        SCOPED_TRACE(delays ? "delayed" : "delays ended while mounted");
        const std::string file = disk.folder() + "/file";
        const int descriptor = ::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(descriptor, 0);
        EXPECT_EQ(::write(descriptor, "abc", 3), 3);
        EXPECT_EQ(errnoOf(::fsync(descriptor)), 0);
        EXPECT_EQ(errnoOf(::fdatasync(descriptor)), 0);
        ::close(descriptor);
        const std::string folder = disk.makeFolder("folder");
        EXPECT_EQ(errnoOf(::rename(file.c_str(), (folder + "/moved").c_str())), 0);
        EXPECT_EQ(readWholeFile(folder + "/moved"), "abc");
        // Takes the moved file along, so the second pass can use the same names again.
        std::filesystem::remove_all(folder);
        EXPECT_FALSE(std::filesystem::exists(folder));
        disk.setDelays(0, 0);
    }
}

TEST(FuseDisk, NoMountOutlivesTheDiskOrAKilledOwner)
{
    std::string folder;
    {
        cFuseDisk disk;
        if (!disk.available())
            GTEST_SKIP() << disk.whyNot();
        // Copied out because the name is still needed after the disk is destroyed.
        folder = disk.folder();
        std::ofstream(disk.folder() + "/file") << "content";
        EXPECT_TRUE(isMountPoint(folder));
    }
    // Asked once without polling, so the destructor has to finish the unmount before it returns.
    EXPECT_FALSE(isMountPoint(folder));

    // An owner killed with the disk mounted: the server sees it gone, unmounts and ends.
    const std::string told = makeTempDir() + "/folder";
    const tChildEnd end = runInLimitedChild(1ull << 30, [&]() -> std::string {
        cFuseDisk disk;
        // The temporary stream is closed at the end of this statement, which puts the name in the
        // file before SIGKILL ends the child without running destructors.
        std::ofstream(told) << (disk.available() ? disk.folder() : "");
        ::raise(SIGKILL);
        return "";
    });
    EXPECT_EQ(end.fSignal, SIGKILL);
    const std::string killedFolder = readWholeFile(told);
    // An empty name means the child had no disk. Stopping here also keeps the removal below from
    // working on a path made from nothing.
    ASSERT_FALSE(killedFolder.empty());
    EXPECT_TRUE(mountEnds(killedFolder));
    // Nothing is left to keep its temporary tree from going.
    std::error_code error;
    // The killed child never ran its own cleanup, so it is done here, after the unmount, since a
    // folder that is still a mount point cannot be removed.
    std::filesystem::remove_all(std::filesystem::path(killedFolder).parent_path(), error);
    EXPECT_FALSE(error) << error.message();
}
