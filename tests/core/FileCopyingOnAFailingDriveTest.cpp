// Copies and moves onto a drive that fails (the FUSE test disk answering EIO): every failure is
// told, whether it comes as the copy is made, as it is closed, as its folder is synced or as its
// name is looked up, and what a failing drive keeps of a failed move goes with the next sweep.

#include "platform/common/FileCopying.h"

#include "platform/common/FileUtils.h"

#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <sys/syscall.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "FuseDisk.h"
#include "TestSupport.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace
{
    // A copy or move on a thread of its own, whose calls into the disk the test can see.
    class cWork
    {
    public:
        explicit cWork(std::function<void()> iWork)
            : fThread([this, iWork] {
                  fTid = long(::syscall(SYS_gettid));
                  try
                  {
                      iWork();
                  }
                  catch (const fs::filesystem_error& error)
                  {
                      fError = error.code().value();
                      fWhat = error.what();
                  }
                  fEnded = true;
              })
        {
            while (fTid == 0)
                std::this_thread::yield();
        }
        ~cWork() { join(); }
        void join()
        {
            if (fThread.joinable())
                fThread.join();
        }

        // The system call the thread waits in (-1 while it runs).
        long currentCall() const
        {
            std::ifstream calls("/proc/self/task/" + std::to_string(fTid) + "/syscall");
            std::string first;
            calls >> first;
            return !first.empty() && std::isdigit(static_cast<unsigned char>(first[0])) ? std::stol(first) : -1;
        }

        std::atomic<long> fTid{0};
        std::atomic<bool> fEnded{false};
        int fError = 0;
        std::string fWhat;
        std::thread fThread;
    };

    bool isClose(long iCall) { return iCall == SYS_close; }
    bool isSync(long iCall) { return iCall == SYS_fsync || iCall == SYS_fdatasync; }

    // Holds the disk's operations one after another (looks too with iLooksToo) until the work waits
    // in one whose call iIsWanted takes; false when the work ended first. Each change on the disk
    // waits a while once let through, so the next one finds the disk held again.
    bool holdAt(QVR::Test::cFuseDisk& ioDisk, const cWork& iWork, bool iLooksToo, const std::function<bool(long)>& iIsWanted)
    {
        ioDisk.hold(iLooksToo);
        const auto bound = std::chrono::steady_clock::now() + 5min;
        while (std::chrono::steady_clock::now() < bound)
        {
            if (!ioDisk.waitForHeldOperation(100ms))
            {
                if (iWork.fEnded)
                    return false;
                continue;
            }
            if (iIsWanted(iWork.currentCall()))
                return true;
            ioDisk.release();
            ioDisk.hold(iLooksToo);
        }
        return false;
    }
}

// A drive that fails part way through a move across file systems, and then refuses the removal of
// the copy too: the move is told with the drive's cause, the source stays whole, and the copy the
// drive kept goes with the next sweep of its folder once the drive answers again (it is this
// process's, and no move of it fills it any more).
TEST(FileCopyingOnAFailingDrive, WhatAFailingDriveKeptOfAFailedMoveGoesWithTheNextSweep)
{
    QVR::Test::tFuseDiskOptions options;
    options.fMetadataDelayMs = 300;  // the copy is made slowly enough to fail part way
    QVR::Test::cFuseDisk disk(options);
    if (!disk.available())
        GTEST_SKIP() << disk.whyNot();
    const fs::path source = QVR::Test::makeTempDir() + "/Product";
    for (int index = 0; index < 10; ++index)
        QVR::Test::writeWholeFile((source / ("Samples/" + std::to_string(index) + ".bin")).string(),
                                  std::string(5000, char('a' + index)));
    const fs::path products = disk.makeFolder("Products");

    const int events = ::inotify_init1(IN_CLOEXEC);
    ASSERT_GE(events, 0);
    ASSERT_GE(::inotify_add_watch(events, products.c_str(), IN_CREATE), 0);
    {
        cWork move([&] { QVR::moveReplacing(source, products / "Product"); });
        // The copy's folder is made: from now on the drive fails.
        pollfd ready{events, POLLIN, 0};
        ASSERT_EQ(::poll(&ready, 1, 120000), 1) << "the move made no copy";
        disk.failWith(EIO);
        move.join();
        EXPECT_EQ(move.fError, EIO) << move.fWhat;
        EXPECT_FALSE(fs::exists(products / "Product"));
    }
    ::close(events);

    std::vector<fs::path> kept;
    for (const auto& entry : fs::directory_iterator(products))
        kept.push_back(entry.path());
    ASSERT_EQ(kept.size(), 1u) << "the failing drive kept no copy, or more than one";
    EXPECT_TRUE(QVR::isAtomicTempName(kept[0].filename().string())) << kept[0];
    for (int index = 0; index < 10; ++index)
        EXPECT_EQ(QVR::Test::readWholeFile((source / ("Samples/" + std::to_string(index) + ".bin")).string()),
                  std::string(5000, char('a' + index)));

    disk.failWith(0);
    EXPECT_EQ(QVR::removeStaleTempFiles(products), 1u);
    EXPECT_TRUE(fs::is_empty(products));
}

// What the copy's steps answer after the bytes are whole is told as a failure, never taken for
// success: the close of the copy (its flush), the sync of its folder after the rename, and the look
// whether its name is taken, which is no "missing" when it fails.
TEST(FileCopyingOnAFailingDrive, AFailedCloseFolderSyncOrLookIsTold)
{
    QVR::Test::tFuseDiskOptions options;
    options.fMetadataDelayMs = 1000;
    options.fFsyncDelayMs = 1000;
    QVR::Test::cFuseDisk disk(options);
    if (!disk.available())
        GTEST_SKIP() << disk.whyNot();
    const fs::path from = QVR::Test::makeTempDir() + "/preset.txt";
    QVR::Test::writeWholeFile(from.string(), "the preset");
    const fs::path folder = disk.makeFolder("Presets");

    struct tCase
    {
        const char* fName;
        bool fLooksToo;  // whether the step is a look (held and failed with the looks)
        std::function<bool(long)> fIsStep;
        const char* fTold;
    };
    const fs::path closed = folder / "closed.txt", synced = folder / "synced.txt";
    const tCase cases[] = {
        {"the close of the copy", true, isClose, "Cannot close the copy"},
        {"the sync of the folder after the rename", false,
         [&](long iCall) { return isSync(iCall) && fs::exists(synced); }, "Cannot sync the folder"},
    };
    const fs::path targets[] = {closed, synced};
    for (size_t index = 0; index < 2; ++index)
    {
        const tCase& c = cases[index];
        SCOPED_TRACE(c.fName);
        const fs::path target = targets[index];
        {
            cWork copy([&] { QVR::copyFileWhole(from, target, false); });
            ASSERT_TRUE(holdAt(disk, copy, c.fLooksToo, c.fIsStep)) << "the copy never came to the step";
            disk.failWith(EIO, c.fLooksToo);
            disk.release();
            copy.join();
            EXPECT_EQ(copy.fError, EIO) << copy.fWhat;
            EXPECT_NE(copy.fWhat.find(c.fTold), std::string::npos) << copy.fWhat;
            EXPECT_NE(copy.fWhat.find(target.parent_path().string()), std::string::npos) << copy.fWhat;
        }
        disk.failWith(0);
    }

    // Every look answers EIO: whether the name is taken cannot be told, so nothing is copied.
    disk.failWith(EIO, true);
    try
    {
        QVR::copyFileWhole(from, folder / "looked.txt", false);
        ADD_FAILURE() << "copied onto a drive that answers nothing";
    }
    catch (const fs::filesystem_error& error)
    {
        EXPECT_EQ(error.code().value(), EIO) << error.what();
        EXPECT_EQ(std::string(error.what()).find("Cannot create the copy of"), std::string::npos)
            << "a failed look was taken for a free name: " << error.what();
        EXPECT_EQ(error.path2(), folder / "looked.txt");
    }
    disk.failWith(0);
}
