// The system monitor on its own: raw changes and problems as its sink receives them.

#include "WatcherTestSupport.h"

#include "platform/os/DirectoryMonitor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <tuple>

using namespace QVR::OS;
using QVR::Test::waitUntil;
namespace fs = std::filesystem;

namespace
{
    class cRecordingSink : public iDirectoryMonitorSink
    {
    public:
        typedef std::tuple<std::string, std::string, int> tChange;  // root, name, action

        void onDirectoryChanges(const std::vector<tDirectoryChange>& iChanges) override
        {
            std::unique_lock<std::mutex> hold(fLock);
            fCondition.wait(hold, [this] { return !fBlocked; });
            std::vector<tChange> batch;
            for (const tDirectoryChange& change : iChanges)
                batch.emplace_back(change.fRoot, change.fName, change.fAction);
            fBatches.push_back(batch);
        }
        void onDirectoryMonitorProblem(eDirectoryMonitorProblem iProblem, const std::string& iFolder, int) override
        {
            std::lock_guard<std::mutex> hold(fLock);
            fProblems.emplace_back(iProblem, iFolder);
        }

        // While blocked, the monitor thread waits inside its first delivery and reads nothing.
        void block(bool iBlocked)
        {
            {
                std::lock_guard<std::mutex> hold(fLock);
                fBlocked = iBlocked;
            }
            fCondition.notify_all();
        }
        std::vector<std::vector<tChange>> batches()
        {
            std::lock_guard<std::mutex> hold(fLock);
            return fBatches;
        }
        std::vector<tChange> changes()
        {
            std::vector<tChange> all;
            for (const auto& batch : batches())
                all.insert(all.end(), batch.begin(), batch.end());
            return all;
        }
        bool hasChange(const tChange& iChange)
        {
            const std::vector<tChange> all = changes();
            return std::find(all.begin(), all.end(), iChange) != all.end();
        }
        bool hasProblem(eDirectoryMonitorProblem iProblem)
        {
            std::lock_guard<std::mutex> hold(fLock);
            return std::any_of(fProblems.begin(), fProblems.end(),
                               [iProblem](const auto& iItem) { return iItem.first == iProblem; });
        }

    private:
        std::mutex fLock;
        std::condition_variable fCondition;
        bool fBlocked = false;
        std::vector<std::vector<tChange>> fBatches;
        std::vector<std::pair<eDirectoryMonitorProblem, std::string>> fProblems;
    };

    void touch(const std::string& iPath) { std::ofstream(iPath, std::ios::binary); }
}

TEST(DirectoryMonitor, RenameHalvesArriveTogetherAndMovesAcrossRootsSplit)
{
    const std::string first = QVR::Test::makeTempDir();
    const std::string second = QVR::Test::makeTempDir();
    touch(first + "/a.wav");
    cRecordingSink sink;
    std::unique_ptr<iDirectoryMonitor> monitor = makeDirectoryMonitor(sink);
    ASSERT_TRUE(monitor->isAvailable());
    ASSERT_TRUE(monitor->addRoot(first));
    ASSERT_TRUE(monitor->addRoot(second));
    EXPECT_TRUE(monitor->addRoot(first));  // once only
    monitor->start();

    fs::rename(first + "/a.wav", first + "/b.wav");
    ASSERT_TRUE(waitUntil([&] { return sink.hasChange({first, "b.wav", 5}); }));
    bool together = false;
    for (const auto& batch : sink.batches())
    {
        const std::vector<cRecordingSink::tChange> pair = {{first, "a.wav", 4}, {first, "b.wav", 5}};
        together = together || std::search(batch.begin(), batch.end(), pair.begin(), pair.end()) != batch.end();
    }
    EXPECT_TRUE(together);

    fs::rename(first + "/b.wav", second + "/c.wav");
    ASSERT_TRUE(waitUntil([&] { return sink.hasChange({second, "c.wav", 1}); }));
    ASSERT_TRUE(waitUntil([&] { return sink.hasChange({first, "b.wav", 2}); }));

    monitor->removeRoot(second);
    touch(second + "/unwatched.wav");
    touch(first + "/marker.wav");
    ASSERT_TRUE(waitUntil([&] { return sink.hasChange({first, "marker.wav", 1}); }));
    EXPECT_FALSE(sink.hasChange({second, "unwatched.wav", 1}));
    monitor->stop();
}

// The system's queue is made to overflow while the monitor cannot read: the owner is told, and
// folders made meanwhile are watched afterwards.
TEST(DirectoryMonitor, QueueOverflowIsReportedAndWatchingGoesOn)
{
    int queueLimit = 0;
    std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queueLimit;
    if (queueLimit <= 0 || queueLimit > 100000)
        GTEST_SKIP() << "queue limit " << queueLimit << " is unknown or too large for a quick test";

    const std::string root = QVR::Test::makeTempDir();
    cRecordingSink sink;
    std::unique_ptr<iDirectoryMonitor> monitor = makeDirectoryMonitor(sink);
    ASSERT_TRUE(monitor->addRoot(root));
    monitor->start();
    sink.block(true);
    touch(root + "/first.wav");  // the delivery that holds the monitor thread
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (int i = 0; i < queueLimit + 100; ++i)
        touch(root + "/f" + std::to_string(i));
    fs::create_directories(root + "/made-meanwhile");  // its own record is dropped
    sink.block(false);
    ASSERT_TRUE(waitUntil([&] { return sink.hasProblem(eDirectoryMonitorProblem_overflow); }));

    touch(root + "/made-meanwhile/after.wav");
    EXPECT_TRUE(waitUntil([&] { return sink.hasChange({root, "made-meanwhile/after.wav", 1}); }));
    monitor->stop();
}

TEST(DirectoryMonitor, SameSizeOverwriteIsSilentAndSizeChangeIsReported)
{
    const std::string root = QVR::Test::makeTempDir();
    QVR::Test::writeWholeFile(root + "/sub/a.wav", "1234");
    cRecordingSink sink;
    std::unique_ptr<iDirectoryMonitor> monitor = makeDirectoryMonitor(sink);
    ASSERT_TRUE(monitor->addRoot(root + "/"));
    monitor->start();
    {
        std::fstream file(root + "/sub/a.wav", std::ios::in | std::ios::out | std::ios::binary);
        file << "abcd";
    }
    touch(root + "/marker1");
    ASSERT_TRUE(waitUntil([&] { return sink.hasChange({root + "/", "marker1", 1}); }));
    EXPECT_FALSE(sink.hasChange({root + "/", "sub/a.wav", 3}));
    {
        std::ofstream file(root + "/sub/a.wav", std::ios::app | std::ios::binary);
        file << "more";
    }
    EXPECT_TRUE(waitUntil([&] { return sink.hasChange({root + "/", "sub/a.wav", 3}); }));
    monitor->stop();
}

TEST(DirectoryMonitor, MissingRootIsReported)
{
    const std::string parent = QVR::Test::makeTempDir();
    cRecordingSink sink;
    std::unique_ptr<iDirectoryMonitor> monitor = makeDirectoryMonitor(sink);
    EXPECT_FALSE(monitor->addRoot(parent + "/absent"));
    EXPECT_TRUE(sink.hasProblem(eDirectoryMonitorProblem_noSuchDirectory));
}
