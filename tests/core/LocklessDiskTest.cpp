// Files on a file system that takes no locks (every flock answers ENOLCK, as NFS does without its
// lock service): replacements, copies and moves go on without the lock that only keeps the sweep
// away and leave no temporary file; the sweep removes a temporary file it cannot lock-test only
// when its maker has ended and nobody has written it for an hour, never one this process makes.

#include "platform/common/FileCopying.h"
#include "platform/common/FileUtils.h"
#include "platform/os/FileSystem.h"
#include "platform/os/ProcessInfo.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "FuseDisk.h"
#include "TestSupport.h"

namespace fs = std::filesystem;

namespace
{
    QVR::Test::tFuseDiskOptions withoutLocks()
    {
        QVR::Test::tFuseDiskOptions options;
        options.fNoLocks = true;
        return options;
    }

    std::vector<std::string> tempFilesIn(const fs::path& iFolder)
    {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(iFolder))
            if (entry.path().filename().string().rfind("TAVRIN-TEMP-", 0) == 0)
                names.push_back(entry.path().filename().string());
        return names;
    }

    // No process has this id.
    constexpr int64_t kEndedMaker = 0;
}

TEST(LocklessDisk, ReplacementsCopiesAndMovesGoOnAndLeaveNoTemporaryFile)
{
    QVR::Test::cFuseDisk disk(withoutLocks());
    if (!disk.available())
        GTEST_SKIP() << disk.whyNot();
    const fs::path home = disk.makeFolder("home");
    QVR::OS::cFileHandle probe;
    ASSERT_EQ(QVR::OS::createExclusive((home / "probe").string(), 0600, probe), 0);
    ASSERT_TRUE(QVR::OS::refusesLocks(QVR::OS::lockExclusive(probe, false))) << "the disk takes locks";
    EXPECT_TRUE(QVR::OS::refusesLocks(QVR::testLocksIn(home)));
    probe = QVR::OS::cFileHandle();
    fs::remove(home / "probe");

    const fs::path settings = home / "Settings" / "QVR.devicestate";
    fs::create_directories(settings.parent_path());
    QVR::atomicWrite(settings, "first", 5);
    QVR::atomicWrite(settings, "second", 6);
    EXPECT_EQ(QVR::Test::readWholeFile(settings.string()), "second");

    const fs::path other = fs::path(QVR::Test::makeTempDir());
    QVR::Test::writeWholeFile((other / "product.bin").string(), std::string(100000, 'p'));
    QVR::copyFileWhole(other / "product.bin", home / "copied.bin", false);
    fs::create_directories(other / "tree" / "sub");
    QVR::Test::writeWholeFile((other / "tree" / "sub" / "a.txt").string(), "a");
    QVR::moveReplacing(other / "tree", home / "tree");
    EXPECT_EQ(QVR::Test::readWholeFile((home / "copied.bin").string()), std::string(100000, 'p'));
    EXPECT_EQ(QVR::Test::readWholeFile((home / "tree" / "sub" / "a.txt").string()), "a");

    for (const fs::path& folder : {home, settings.parent_path(), home / "tree", home / "tree" / "sub"})
        EXPECT_TRUE(tempFilesIn(folder).empty()) << folder;
    // The temporary file of a write made here is had without a lock.
    QVR::OS::cFileHandle held;
    const fs::path live = QVR::makeAtomicTempPath(settings);
    ASSERT_EQ(QVR::createHeldTempFile(live, 0600, held), 0);
    EXPECT_TRUE(held.isOpen());
}

TEST(LocklessDisk, TheSweepRemovesWhatItCannotLockTestOnlyWhenItsMakerEndedAndNobodyWroteItForAnHour)
{
    QVR::Test::cFuseDisk disk(withoutLocks());
    if (!disk.available())
        GTEST_SKIP() << disk.whyNot();
    const fs::path folder = disk.makeFolder("Settings");
    const fs::path target = folder / "x.txt";
    const auto twoHoursAgo = fs::file_time_type::clock::now() - std::chrono::hours(2);
    struct tCase
    {
        const char* fName;
        int64_t fMaker;
        bool fOld;
        bool fRemoved;
    };
    const tCase cases[] = {
        {"a process that ended, written just now (perhaps by a process of its id elsewhere)", kEndedMaker, false,
         false},
        {"a process that ended, untouched for two hours", kEndedMaker, true, true},
        {"a running process, untouched for two hours", 1, true, false},
        {"this process, untouched for two hours", QVR::OS::currentProcessId(), true, false},
    };
    std::vector<fs::path> paths;
    for (const tCase& c : cases)
    {
        paths.push_back(QVR::makeAtomicTempPathOfMaker(target, c.fMaker));
        QVR::Test::writeWholeFile(paths.back().string(), c.fName);
        if (c.fOld)
            fs::last_write_time(paths.back(), twoHoursAgo);
    }

    EXPECT_EQ(QVR::removeStaleTempFiles(folder), 1u);
    for (size_t i = 0; i < paths.size(); ++i)
        EXPECT_EQ(fs::exists(paths[i]), !cases[i].fRemoved) << cases[i].fName;
}
