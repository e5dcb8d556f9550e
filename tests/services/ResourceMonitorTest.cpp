// Resource monitors of the services object against real folders: shared by name, the change count
// in the Model, online notifications of real file changes, offline comparison with a caller's list.

#include "ServicesTestSupport.h"

#include "platform/common/Model.h"
#include "tavrin/globals/Progress.h"
#include "tavrin/globals/ResourceMonitorInterface.h"
#include "tavrin/services/TavrinGlobals.h"
#include "tavrin/services/TavrinLogInitializer.h"
#include "tavrin/watcher/DirectoryWatcher.h"

#include <algorithm>
#include <mutex>

using namespace QVR::Test;

namespace
{
    // Runs a resource monitor, taken from a services object, against real folders. A test names
    // the folders to watch, changes files in them, waits until the change count in the Model store
    // rises, and then fetches the notifications, which also report progress to a recorder.
    // Monitoring has to be started before the files change; without it, the same fetch can compare
    // the folders with a list the caller passes in. File events arrive in their own time, so the
    // online tests poll instead of expecting a result at once.
    class cProgressRecorder : public Model::iProgress
    {
    public:
        void setProgress(float iFraction, uint64_t, uint64_t, const std::string& iItem, int32_t, int32_t,
                         const std::string&) override
        {
            std::lock_guard<std::mutex> hold(fMutex);
            fItems.push_back(iItem);
            fLastFraction = iFraction;
        }
        // Returns a copy made under the lock, so the caller can read it while further progress is
        // still being reported.
        std::vector<std::string> items()
        {
            std::lock_guard<std::mutex> hold(fMutex);
            return fItems;
        }

        std::mutex fMutex;
        std::vector<std::string> fItems;
        float fLastFraction = -1;
    };

    typedef std::vector<std::pair<std::string, int32_t>> tChanges;

    // (resource + name, action), sorted.
    tChanges changesOf(const std::vector<cResourceNotification>& iNotifications)
    {
        // Resource and name are joined without a separator, so "user:Watched" and "Sub" give
        // "user:WatchedSub". Time and the directory flag are left out of the comparison.
        tChanges changes;
        for (const cResourceNotification& notification : iNotifications)
            changes.emplace_back(notification.resource + notification.name, notification.action);
        // Sorting makes the result independent of the order in which the folder was read.
        std::sort(changes.begin(), changes.end());
        return changes;
    }

    class ResourceMonitor : public cHermeticFolders
    {
    protected:
        void SetUp() override
        {
            cHermeticFolders::SetUp();
            fUser = domainFolder("user");
            std::filesystem::create_directories(fUser + "Watched");
            std::filesystem::create_directories(fUser + "Other");
            fGlobals = std::make_shared<cTavrinGlobals>(getTavrinLogInitializer());
            fStore = Model::makeStore(100);
        }

        void TearDown() override
        {
            // The services object is let go before the base class takes its folders down.
            fGlobals.reset();
            cHermeticFolders::TearDown();
        }

        // The prefix is what the Model names start with: "DL_" gives "DL_NotifyCount", the default
        // of notifyCount(). A test that passes another prefix has to pass the matching count name
        // too.
        std::shared_ptr<iResourceMonitor> monitor(const std::string& iName = "downloads",
                                                  const std::string& iPrefix = "DL_")
        {
            return fGlobals->getResourceMonitor(iName, fStore, iPrefix, {".wav", ".txt"});
        }

        // Looks the name up on each call, so it also works for a count declared after the store
        // was made.
        float notifyCount(const char* iName = "DL_NotifyCount") { return fStore->getFloat(fStore->find(iName)); }

        std::string fUser;
        std::shared_ptr<cTavrinGlobals> fGlobals;
        Model::tStore fStore;
    };
}

TEST_F(ResourceMonitor, SharedByNameWhileHeld)
{
    auto first = monitor("m", "A_");
    // The name alone decides: the second call gets the first monitor, and its prefix "B_" is
    // ignored, so no "B_" count is declared.
    EXPECT_EQ(monitor("m", "B_"), first);
    EXPECT_LT(fStore->find("B_NotifyCount"), 0);
    EXPECT_EQ(notifyCount("A_NotifyCount"), 0.0f);
    std::string lastError = "?";
    fStore->getString(fStore->find("A_LastError"), lastError);
    EXPECT_EQ(lastError, "");
    // Another name gives another monitor, even with a prefix already in use.
    EXPECT_NE(monitor("other", "A_"), first);

    // Held only weakly by the services object: once let go, the name makes a new one.
    const iResourceMonitor* address = first.get();
    first.reset();
    // The "C_" count is the proof of a new monitor. Comparing addresses would prove nothing,
    // because a new object may be placed where the old one was.
    auto again = monitor("m", "C_");
    EXPECT_GE(fStore->find("C_NotifyCount"), 0);
    (void)address;
}

TEST_F(ResourceMonitor, OnlineChangesRaiseTheCountAndArriveAsNotifications)
{
    // Declared and set before the monitor exists, to show that the monitor goes on from a value it
    // finds, here 5, instead of starting again at 0.
    const int count = fStore->declare("DL_NotifyCount", Model::kKindFloat);
    fStore->setFloat(count, 5);
    auto watch = monitor();
    EXPECT_EQ(notifyCount(), 5.0f);
    watch->addMonitoredResources({"user:Watched/"});
    watch->startMonitoring();
    EXPECT_TRUE(watch->isOnline());

    writeFile(fUser + "Watched/new.wav", "data");
    // One change on top of the 5 is enough.
    ASSERT_TRUE(waitFor([&] { return notifyCount() >= 6.0f; }, 10));
    cProgressRecorder progress;
    std::vector<cResourceNotification> seen;
    // Each fetch may bring only part of the events, so the results are gathered over several
    // fetches until the file turns up.
    ASSERT_TRUE(waitFor([&] {
        auto more = watch->getNotifications(nullptr, progress);
        seen.insert(seen.end(), more.begin(), more.end());
        return std::any_of(seen.begin(), seen.end(), [](const auto& n) { return n.name == "new.wav"; });
    }));
    const auto found = std::find_if(seen.begin(), seen.end(), [](const auto& n) { return n.name == "new.wav"; });
    EXPECT_EQ(found->resource, "user:Watched/");
    EXPECT_FALSE(found->isDirectory);
    EXPECT_EQ(progress.items().back(), "Finished");

    // The count keeps 24 bits. One file can raise it more than once (created, then written), so wait until
    // the first file's events are over, and accept any small count after the wrap: under load the wrapped
    // count can move on before it is read.
    for (float settled = -1; settled != notifyCount();)
    {
        // The loop ends when the count is the same before and after a pause of 300 ms. The start
        // value of -1 makes sure that it runs at least once.
        settled = notifyCount();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    // 16777215 is 2^24 - 1, so the next change takes the count to 0. Without the wrap it would
    // stay far above the limit of 16 used below.
    fStore->setFloat(count, 16777215.0f);
    writeFile(fUser + "Watched/second.wav", "more");
    EXPECT_TRUE(waitFor([&] { return notifyCount() < 16.0f; }, 10));

    watch->stopMonitoring();
    EXPECT_FALSE(watch->isOnline());
}

TEST_F(ResourceMonitor, NotificationsOfADroppedFolderAreSkippedNotFatal)
{
    auto watch = monitor();
    watch->addMonitoredResources({"user:Watched/", "user:Other/"});
    watch->startMonitoring();
    writeFile(fUser + "Watched/a.wav", "a");
    writeFile(fUser + "Other/b.wav", "b");
    // A count of 2 may come from one file alone, created and then written, so it does not prove
    // that both were noticed. That is why the loop below keeps fetching until b.wav is there.
    ASSERT_TRUE(waitFor([&] { return notifyCount() >= 2.0f; }, 5));
    // Removed without the trailing separator: the same folder as the one added with it.
    watch->removeMonitoredResources({"user:Watched"});
    cProgressRecorder progress;
    std::vector<cResourceNotification> seen;
    waitFor([&] {
        auto more = watch->getNotifications(nullptr, progress);
        seen.insert(seen.end(), more.begin(), more.end());
        return std::any_of(seen.begin(), seen.end(), [](const auto& n) { return n.name == "b.wav"; });
    });
    EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](const auto& n) { return n.name == "b.wav"; }));
    // a.wav was written while its folder was still monitored; removing the folder before the fetch
    // is enough to keep it out.
    EXPECT_FALSE(std::any_of(seen.begin(), seen.end(), [](const auto& n) { return n.name == "a.wav"; }));

    // Nothing more comes from the dropped folder.
    const float before = notifyCount();
    // The dropped folder is written first, so an event from it would have had its chance by the
    // time the one from "Other" is counted.
    writeFile(fUser + "Watched/late.wav", "late");
    writeFile(fUser + "Other/late.wav", "late");
    ASSERT_TRUE(waitFor([&] { return notifyCount() > before; }, 5));
    // Leaves time for stragglers before the fetch that must not contain them.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (const auto& notification : watch->getNotifications(nullptr, progress))
        EXPECT_EQ(notification.resource, "user:Other/");
}

TEST_F(ResourceMonitor, OfflineScanAndComparisonWithTheCallersList)
{
    writeFile(fUser + "Watched/a.wav", "a");
    writeFile(fUser + "Watched/Sub/b.wav", "b");
    // The extension is not among those that monitor() asks for, so this file must be missing from
    // every result below.
    writeFile(fUser + "Watched/skip.png", "not watched");
    auto watch = monitor();
    cProgressRecorder progress;
    // With no folders to scan, not even "Finished" is reported.
    EXPECT_TRUE(watch->scanResources({}, progress).empty());
    EXPECT_TRUE(progress.items().empty());

    // The scan needs neither a started monitor nor an added resource. It goes into subfolders,
    // lists the folder "Sub" itself, and gives names relative to the scanned resource.
    const std::vector<cResourceNotification> known = watch->scanResources({"user:Watched"}, progress);
    EXPECT_EQ(changesOf(known), (tChanges{{"user:WatchedSub", 1}, {"user:WatchedSub/b.wav", 1},
                                          {"user:Watcheda.wav", 1}}));
    EXPECT_EQ(progress.items().back(), "Finished");
    watch->addMonitoredResources({"user:Watched"});

    // Against the caller's list: one file gone, one new, one changed.
    std::filesystem::remove(fUser + "Watched/a.wav");
    writeFile(fUser + "Watched/c.wav", "c");
    // The first scan plays the caller's stored list. Setting the time of one record back makes the
    // untouched file on disk look changed, with no need to wait for a new file time.
    std::vector<cResourceNotification> database = known;
    for (cResourceNotification& record : database)
        if (record.name == "Sub/b.wav")
            record.time -= 100;
    cProgressRecorder compared;
    // Passing a list asks for the comparison. The folder "Sub" is in the list and on disk alike,
    // so it is not reported.
    const tChanges changes = changesOf(watch->getNotifications(&database, compared));
    EXPECT_EQ(changes, (tChanges{{"user:WatchedSub/b.wav", DirectoryWatcher::eAction_modified},
                                 {"user:Watcheda.wav", DirectoryWatcher::eAction_removed},
                                 {"user:Watchedc.wav", DirectoryWatcher::eAction_added}}));
    EXPECT_EQ(compared.items().back(), "Finished");
    EXPECT_NE(std::find(compared.items().begin(), compared.items().end(), "user:Watched"), compared.items().end());
}
