// The watcher with the system's monitor on real folders: what changes on disk reaches the owner.

#include "WatcherTestSupport.h"

#include <fstream>
#include <set>

using namespace QVR::Test;
// Changes real folders and checks what travels from inotify through the notifier to the owner's
// queue and the cache. Since events arrive with a delay, most tests end a step by creating a
// marker file and look at what came before it. A file written with content may be reported as
// added and later as modified, so tests that compare exact lists write empty files or allow for
// the extra modification. What was there before the start must be scanned into the cache first, or
// its removal or renaming would not be recognised.
typedef DirectoryWatcher DW;

namespace
{
    // Overwrites bytes in place, so the size never changes, not even for a moment.
    void overwriteInPlace(const std::string& iPath, const std::string& iContent)
    {
        // Opening for reading and writing keeps the content, whereas writing alone would cut the
        // file to zero bytes first. The file must already exist, as this mode does not create it.
        std::fstream file(iPath, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(0);
        file << iContent;
    }

    // Waits until the marker's addition arrived; returns everything before it. The marker is
    // empty, so that no size change of its own can follow it into the next wait.
    tNamedActions untilMarker(cWatcherHarness& ioHarness, const std::string& iMarker)
    {
        // Each call in a test needs a new marker name. One used before would be cached, so it
        // would come as modified and the wait for action 1 would not be met.
        writeWholeFile(ioHarness.path(iMarker), "");
        tNamedActions got = namedActions(ioHarness.collectUntil(
            [&](const tNamedActions& iList) { return containsAction(iList, iMarker, 1); }));
        const auto marker = std::find(got.begin(), got.end(), std::make_pair(iMarker, 1));
        EXPECT_NE(marker, got.end()) << "no notification for " << iMarker;
        // Cuts from the marker on: {a.wav 3, m2.wav 1} becomes {a.wav 3}. If the marker never
        // came, the whole list is returned and the check above has already failed.
        got.erase(marker, got.end());
        return got;
    }
}

TEST(InotifyMonitor, NewSubfolderReported)
{
    cWatcherHarness harness(false);
    harness.start();
    // Both folders and the file are made in quick succession. An inotify watch covers one folder
    // only, so new/deep and x.wav can exist before new is watched, and must still be found. No
    // order is demanded.
    writeWholeFile(harness.path("new/deep/x.wav"), "x");
    const tNamedActions got = namedActions(harness.collectUntil(
        [](const tNamedActions& iList) {
            return containsAction(iList, "new", 1) && containsAction(iList, "new/deep", 1) &&
                   containsAction(iList, "new/deep/x.wav", 1);
        },
        std::chrono::seconds(10)));
    EXPECT_TRUE(containsAction(got, "new", 1));
    EXPECT_TRUE(containsAction(got, "new/deep", 1));
    EXPECT_TRUE(containsAction(got, "new/deep/x.wav", 1));

    // The new folders are watched themselves now.
    writeWholeFile(harness.path("new/deep/later.wav"), "y");
    // This file is made after the folders were reported, so it shows that a watch is in place
    // there and not just a scan of the new folder.
    EXPECT_TRUE(containsAction(namedActions(harness.collectUntil([](const tNamedActions& iList) {
                                   return containsAction(iList, "new/deep/later.wav", 1);
                               })),
                               "new/deep/later.wav", 1));
}

TEST(InotifyMonitor, FileLifeCycleWithinAndAcrossFolders)
{
    cWatcherHarness harness(false);
    // Made before the start, so the later move into sub goes to a folder already known and
    // watched.
    fs::create_directories(harness.path("sub"));
    writeWholeFile(harness.path("a.wav"), "1234");
    harness.scanAll();
    harness.start();

    overwriteInPlace(harness.path("a.wav"), "abcd");
    // A write that leaves the size at 4 bytes is not reported.
    EXPECT_EQ(untilMarker(harness, "m1.wav"), tNamedActions()) << "same size: nothing";

    writeWholeFile(harness.path("a.wav"), "longer content");
    const tNamedActions grown = untilMarker(harness, "m2.wav");
    ASSERT_FALSE(grown.empty());
    // Rewriting the file can change its size more than once, so several modifications are
    // accepted, but nothing other than a.wav with action 3.
    EXPECT_TRUE(std::all_of(grown.begin(), grown.end(),
                            [](const auto& iItem) { return iItem == std::make_pair(std::string("a.wav"), 3); }));

    fs::rename(harness.path("a.wav"), harness.path("b.wav"));
    EXPECT_EQ(untilMarker(harness, "m3.wav"), (tNamedActions{{"a.wav", 4}, {"b.wav", 5}}));

    fs::rename(harness.path("b.wav"), harness.path("sub/b.wav"));
    // A move between two watched folders is paired just like a rename within one.
    EXPECT_EQ(untilMarker(harness, "m4.wav"), (tNamedActions{{"b.wav", 4}, {"sub/b.wav", 5}}));

    fs::remove(harness.path("sub/b.wav"));
    EXPECT_EQ(untilMarker(harness, "m5.wav"), (tNamedActions{{"sub/b.wav", 2}}));

    // Neither a.wav nor b.wav is left over from the renames and the removal; only the markers and
    // the folder remain.
    const tNamedActions cache = harness.cacheEntries();
    EXPECT_EQ(cache, (tNamedActions{{"m1.wav", 1}, {"m2.wav", 1}, {"m3.wav", 1}, {"m4.wav", 1}, {"m5.wav", 1},
                                    {"sub", 1}}));
}

TEST(InotifyMonitor, RenamedFolderKeepsReportingUnderItsNewName)
{
    cWatcherHarness harness(false);
    writeWholeFile(harness.path("old/inner/x.wav"), "x");
    harness.scanAll();
    harness.start();
    fs::rename(harness.path("old"), harness.path("renamed"));
    // The pairs for the entries inside are queued behind whatever the system reported meanwhile.
    tNamedActions renamed = namedActions(harness.collectUntil(
        [](const tNamedActions& iList) { return containsAction(iList, "renamed/inner/x.wav", 5); }));
    // The wait ends at the last expected new name, but other pairs may still be queued, so the
    // rest is collected and appended before checking.
    const tNamedActions rest = namedActions(harness.collectQuiet());
    renamed.insert(renamed.end(), rest.begin(), rest.end());
    // Three pairs at least: the folder, inner and inner/x.wav. The folder's own pair has to come
    // first.
    ASSERT_GE(renamed.size(), 6u);
    EXPECT_TRUE(containsAction(renamed, "old/inner", 4));
    EXPECT_TRUE(containsAction(renamed, "renamed/inner", 5));
    EXPECT_TRUE(containsAction(renamed, "old/inner/x.wav", 4));
    EXPECT_EQ(renamed[0], std::make_pair(std::string("old"), 4));
    EXPECT_EQ(renamed[1], std::make_pair(std::string("renamed"), 5));

    writeWholeFile(harness.path("renamed/inner/y.wav"), "");  // empty: no size change follows the addition
    // The watches moved along with the folder. A file made two levels down must be reported below
    // renamed, not below old.
    EXPECT_EQ(untilMarker(harness, "m2.wav"), (tNamedActions{{"renamed/inner/y.wav", 1}}));
    EXPECT_EQ(harness.cacheEntries(), (tNamedActions{{"m2.wav", 1},
                                                     {"renamed", 1},
                                                     {"renamed/inner", 1},
                                                     {"renamed/inner/x.wav", 1},
                                                     {"renamed/inner/y.wav", 1}}));
}

TEST(InotifyMonitor, MovesOutOfAndIntoTheTree)
{
    cWatcherHarness harness(false);
    // Has to be on the same file system as the watched root, since fs::rename cannot move a folder
    // between file systems.
    const std::string outside = makeTempDir();
    writeWholeFile(harness.path("leaving/x.wav"), "x");
    writeWholeFile(outside + "/coming/y.wav", "y");
    harness.scanAll();
    harness.start();

    fs::rename(harness.path("leaving"), outside + "/left");
    tNamedActions left = untilMarker(harness, "m1.wav");
    std::sort(left.begin(), left.end());
    // Seen from the root, a move out has an old name but no new one, so it becomes a removal of
    // the folder and of its cached contents. Their order is left open by the sort.
    EXPECT_EQ(left, (tNamedActions{{"leaving", 2}, {"leaving/x.wav", 2}}));

    fs::rename(outside + "/coming", harness.path("came"));
    tNamedActions came = untilMarker(harness, "m2.wav");
    ASSERT_FALSE(came.empty());
    // The folder is reported before its contents. The sorted comparison below also shows that each
    // entry comes only once.
    EXPECT_EQ(came[0], std::make_pair(std::string("came"), 1));
    std::sort(came.begin(), came.end());
    EXPECT_EQ(came, (tNamedActions{{"came", 1}, {"came/y.wav", 1}}));

    // The folder moved out is no longer watched; the one moved in is.
    writeWholeFile(outside + "/left/z.wav", "z");
    writeWholeFile(harness.path("came/z.wav"), "");
    // An exact match: left/z.wav must not appear although it was written first, and came/z.wav is
    // empty so that no modification follows.
    EXPECT_EQ(untilMarker(harness, "m3.wav"), (tNamedActions{{"came/z.wav", 1}}));
}

TEST(InotifyMonitor, RootWithAndWithoutSeparatorIsOneWatch)
{
    cWatcherHarness harness(false);
    harness.watcher().updatePaths({harness.root(), harness.root() + L"/"});
    // Names the root a third time, now through addPaths. If any spelling opened a watch of its
    // own, once.wav would be reported as added more than once.
    harness.watcher().addPaths({harness.root() + L"/"});
    ASSERT_EQ(harness.watcher().startMonitoring(), DW::eState_running);
    writeWholeFile(harness.path("once.wav"), "1");
    // The addition comes once; the size change of the write may follow as a modification.
    const tNamedActions got = untilMarker(harness, "m1.wav");
    EXPECT_EQ(std::count(got.begin(), got.end(), std::make_pair(std::string("once.wav"), 1)), 1);
    for (const auto& notification : got)
        EXPECT_EQ(notification.first, "once.wav");
}

TEST(InotifyMonitor, RootsAddedAndRemovedWhileRunning)
{
    cWatcherHarness harness(false);
    const std::string second = makeTempDir();
    harness.start();
    harness.watcher().addPaths({utf8ToWide(second)});
    // Written right after addPaths, so the new root must already be watched when that call
    // returns.
    writeWholeFile(second + "/s.wav", "s");
    DW::NotificationList got = harness.collectUntil(
        [](const tNamedActions& iList) { return containsAction(iList, "s.wav", 1); });
    ASSERT_TRUE(containsAction(namedActions(got), "s.wav", 1));
    // The notification carries the root it belongs to, and its name is relative to that root, so
    // s.wav stands without a folder.
    EXPECT_EQ(got.back().path, utf8ToWide(second));

    harness.watcher().removePaths({utf8ToWide(second)});
    writeWholeFile(second + "/t.wav", "t");
    // The size change of the earlier write may still arrive; nothing new comes from the removed root.
    const tNamedActions after = untilMarker(harness, "m1.wav");
    EXPECT_TRUE(std::all_of(after.begin(), after.end(),
                            [](const auto& iItem) { return iItem == std::make_pair(std::string("s.wav"), 3); }));
}

TEST(InotifyMonitor, MissingRootIsLoggedAndWatchedOnceItIsAddedAgain)
{
    setInfoTraceEnabled(true);
    cCapturedLog log;
    cWatcherHarness harness(false);
    const std::wstring missing = harness.root() + L"/not-yet";
    // Only the missing folder is watched, not the harness root. The start still succeeds, with two
    // log lines and no error to the owner.
    harness.watcher().updatePaths({missing});
    ASSERT_EQ(harness.watcher().startMonitoring(), DW::eState_running);
    EXPECT_TRUE(log.contains("[WinDirectoryWatcher] No such directory"));
    EXPECT_TRUE(log.contains("[WinDirectoryWatcher] Can't watch directory"));
    EXPECT_TRUE(harness.errors().empty());

    fs::create_directories(harness.path("not-yet"));
    harness.watcher().removePaths({missing});
    // The folder must exist by now, because adding the path is what opens the watch. Names are
    // then relative to not-yet, so the file comes as plain x.wav.
    harness.watcher().addPaths({missing});
    writeWholeFile(harness.path("not-yet/x.wav"), "x");
    EXPECT_TRUE(containsAction(namedActions(harness.collectUntil(
                                   [](const tNamedActions& iList) { return containsAction(iList, "x.wav", 1); })),
                               "x.wav", 1));
    setInfoTraceEnabled(false);
}

TEST(InotifyMonitor, DeletedRootAsksForResync)
{
    cWatcherHarness harness(false);
    const std::string parent = makeTempDir();
    // The root is a subfolder of its own, so it can be deleted while the harness root stays.
    const std::string root = parent + "/root";
    writeWholeFile(root + "/a.wav", "a");
    harness.watcher().updatePaths({utf8ToWide(root)});
    // Puts a.wav into the cache; a removal of an unknown file would be dropped.
    harness.watcher().addAllInPath(utf8ToWide(root), utf8ToWide(root), {});
    ASSERT_EQ(harness.watcher().startMonitoring(), DW::eState_running);
    fs::remove_all(root);
    ASSERT_TRUE(waitUntil([&] { return harness.hasError(true, "Watched directory is gone: " + root); }));
    const tNamedActions got = namedActions(harness.collectQuiet());
    // The resync request does not replace the single removals: a.wav is still reported.
    EXPECT_TRUE(containsAction(got, "a.wav", 2));
}

TEST(InotifyMonitor, NestedRootsBothReport)
{
    cWatcherHarness harness(false);
    fs::create_directories(harness.path("inner"));
    const std::wstring inner = harness.root() + L"/inner";
    // inotify keeps one watch for a folder however often it is added, so events in inner have to
    // be passed on to both roots.
    harness.watcher().updatePaths({harness.root(), inner});
    ASSERT_EQ(harness.watcher().startMonitoring(), DW::eState_running);
    writeWholeFile(harness.path("inner/n.wav"), "n");
    // Collects across several polls, since each take empties the queue. As a set it ignores
    // repeats, such as the modification after an addition.
    std::set<std::pair<std::wstring, std::wstring>> seen;
    ASSERT_TRUE(waitUntil([&] {
        for (const DW::Notification& notification : harness.watcher().takeOnlineNotifications())
            seen.insert({notification.path, notification.name});
        return seen.size() >= 2;
    }));
    // One file gives two entries: inner/n.wav below the outer root and n.wav below the inner one.
    EXPECT_EQ(seen, (std::set<std::pair<std::wstring, std::wstring>>{{harness.root(), L"inner/n.wav"},
                                                                     {inner, L"n.wav"}}));
}

// Ten thousand files at once: either every one is reported, or the owner is told to resync and a
// scan then finds them all.
TEST(InotifyMonitor, BurstOfTenThousandFiles)
{
    constexpr int kFiles = 10000;
    cWatcherHarness harness(false);
    harness.start();
    for (int i = 0; i < kFiles; ++i)
        writeWholeFile(harness.path("burst/f" + std::to_string(i) + ".wav"), "data");
    std::set<std::string> seen;
    const bool complete = waitUntil(
        [&] {
            // Draining the queue on every poll counts each name once, whether it came as added or
            // modified.
            for (const DW::Notification& notification : harness.watcher().takeOnlineNotifications())
                if (notification.action == DW::eAction_added || notification.action == DW::eAction_modified)
                    seen.insert(wideToUtf8(notification.name));
            // The extra one is the folder burst itself, so 10001 names are complete. An overflow
            // ends the wait as well, because some names may then never come.
            return seen.size() >= kFiles + 1 || harness.hasError(true, "overflow");
        },
        std::chrono::seconds(400));
    ASSERT_TRUE(complete) << seen.size() << " seen";
    if (!harness.hasError(true, "overflow"))
    {
        EXPECT_EQ(seen.size(), static_cast<size_t>(kFiles + 1));
        EXPECT_EQ(harness.cacheEntries().size(), static_cast<size_t>(kFiles + 1));
        return;
    }
    // Told to resync: stop, then let an offline scan bring the cache up to date.
    ASSERT_EQ(harness.watcher().stopMonitoring(), DW::eState_stopped);
    // Called for its effect on the cache: the scan adds the files whose records were lost, and the
    // total is again 10001.
    harness.watcher().getOfflineNotifications({});
    EXPECT_EQ(harness.cacheEntries().size(), static_cast<size_t>(kFiles + 1));
}
