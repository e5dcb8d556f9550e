// The notifier's pairing, cache checks, filtering and life cycle, driven through a fake system
// monitor on real folders.

#include "WatcherTestSupport.h"

using namespace QVR::Test;
// Feeds hand-made records into a fake monitor with harness.inject and checks what the owner is
// told and what the cache then holds. Most tests write real files, let scanAll put them into the
// cache, start monitoring, change the disk and only then inject, because the notifier weighs each
// record against the cache and the disk. The number in each pair is the action: 1 added, 2
// removed, 3 modified, 4 old name, 5 new name. Results come with a delay, so tests poll with
// collectUntil or waitUntil and assert on the list afterwards.
typedef DirectoryWatcher DW;

namespace
{
    bool hasAtLeast(const tNamedActions& iList, size_t iCount) { return iList.size() >= iCount; }
}

TEST(DirectoryWatcher, RenamePairing)
{
    // True picks the fake monitor, so the rename below produces no records by itself and only the
    // injected ones count.
    cWatcherHarness harness(true);
    writeWholeFile(harness.path("a.wav"), "12345");
    harness.scanAll();
    const tNamedActions before = harness.cacheEntries();
    ASSERT_EQ(before, (tNamedActions{{"a.wav", 1}}));
    // Keeps the time reported for a.wav before the rename, to show later that the pair carries it
    // over. The assertion above guards front(), which must not be called on an empty list.
    const DW::Notification original = harness.watcher().resyncExternalDb({}).front();
    harness.start();
    fs::rename(harness.path("a.wav"), harness.path("b.wav"));
    harness.inject({{"a.wav", 4}, {"b.wav", 5}});

    // The two halves may arrive in separate lots, so this waits for both. The assertion after it
    // ends the test if one is missing, before online[1] is read.
    DW::NotificationList online = harness.collectUntil([](const tNamedActions& iList) { return hasAtLeast(iList, 2); });
    ASSERT_EQ(namedActions(online), (tNamedActions{{"a.wav", 4}, {"b.wav", 5}}));
    EXPECT_EQ(online[1].size, 5);
    // a.wav no longer exists at this point, so the size on the old-name half cannot have been read
    // from its own path.
    EXPECT_EQ(online[1].size, online[0].size);
    EXPECT_EQ(online[1].time, original.time);
    EXPECT_EQ(online[1].path, harness.root());
    // The entry has moved in the cache: the old name is gone and the new one stands as a plain
    // addition, not as a rename.
    EXPECT_EQ(harness.cacheEntries(), (tNamedActions{{"b.wav", 1}}));
}

// Each case: files on disk and in the cache first, then one injected batch, then exactly what the
// owner is told. A marker file added last shows that everything before it was handled.
TEST(DirectoryWatcher, PairingAndCacheChecks)
{
    struct tCase
    {
        const char* fWhat;
        // Written and scanned before the batch, and not deleted afterwards. In the moved-out case
        // a.wav is still on disk, so its removal follows from the record alone.
        std::vector<std::string> fCached;
        std::vector<std::string> fOnDiskAfter;  // made after the scan, before the batch
        std::vector<std::pair<std::string, int>> fBatch;
        tNamedActions fExpected;
    };
    // An old name becomes a pair only if the next record is a new name that the list takes;
    // otherwise it shrinks to a removal. So {a.wav 4, b.wav 3} gives {a.wav 2, b.wav 3}. The cache
    // then decides the rest: an addition or new name already cached turns into 3, as with the
    // second d.wav, while a removal, change or old name that is not cached is dropped, even if the
    // file exists, as u.wav does.
    const std::vector<tCase> cases = {
        {"renamed to a name the list does not take", {"a.wav"}, {"a.txt"}, {{"a.wav", 4}, {"a.txt", 5}},
         {{"a.wav", 2}}},
        {"old name alone: moved out", {"a.wav"}, {}, {{"a.wav", 4}}, {{"a.wav", 2}}},
        {"old name followed by another change", {"a.wav", "b.wav"}, {}, {{"a.wav", 4}, {"b.wav", 3}},
         {{"a.wav", 2}, {"b.wav", 3}}},
        {"new name alone, not cached: moved in", {}, {"c.wav"}, {{"c.wav", 5}}, {{"c.wav", 1}}},
        {"new name alone, cached", {"c.wav"}, {}, {{"c.wav", 5}}, {{"c.wav", 3}}},
        {"added but gone again", {}, {}, {{"gone.wav", 1}}, {}},
        {"unknown removal, change and old name", {}, {"u.wav"}, {{"x.wav", 2}, {"u.wav", 3}, {"y.wav", 4}}, {}},
        {"added twice", {}, {"d.wav"}, {{"d.wav", 1}, {"d.wav", 1}}, {{"d.wav", 1}, {"d.wav", 3}}},
        {"filtered extension added", {}, {"e.txt"}, {{"e.txt", 1}}, {}},
        {"apple double file added", {}, {"._e.wav"}, {{"._e.wav", 1}}, {}},
    };
    for (const tCase& test : cases)
    {
        SCOPED_TRACE(test.fWhat);
        // A new harness for each case keeps the cache and queue of one case out of the next. The
        // list takes .wav only, which makes a.txt and e.txt filtered names.
        cWatcherHarness harness(true, {".wav"});
        for (const std::string& name : test.fCached)
            writeWholeFile(harness.path(name), "data");
        harness.scanAll();
        for (const std::string& name : test.fOnDiskAfter)
            writeWholeFile(harness.path(name), "data");
        harness.start();
        harness.inject(test.fBatch);
        // Some cases expect no notification, so there would be nothing to wait for without the
        // marker. It must exist on disk and pass the .wav filter, since an addition of a missing
        // or filtered file is dropped.
        writeWholeFile(harness.path("zz-marker.wav"), "m");
        harness.inject({{"zz-marker.wav", 1}});
        DW::NotificationList online = harness.collectUntil(
            [](const tNamedActions& iList) { return containsAction(iList, "zz-marker.wav", 1); });
        tNamedActions got = namedActions(online);
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.back(), std::make_pair(std::string("zz-marker.wav"), 1));
        // With the marker taken off, the rest must match exactly, in order and number, so an extra
        // notification fails the case too.
        got.pop_back();
        EXPECT_EQ(got, test.fExpected);
    }
}

// One record for the folder has to produce removals for all that was inside. The folder is already
// gone from disk, so its contents can only come from the cache. foobar.wav begins with the same
// letters as foo and must stay, which needs a match on whole path parts.
TEST(DirectoryWatcher, FolderRemovalReportsCachedChildrenAndSparesNeighbours)
{
    cWatcherHarness harness(true);
    writeWholeFile(harness.path("foo/x.wav"), "x");
    writeWholeFile(harness.path("foo/sub/y.wav"), "y");
    writeWholeFile(harness.path("foobar.wav"), "z");
    harness.scanAll();
    harness.start();
    fs::remove_all(harness.path("foo"));
    harness.inject({{"foo", 2}});

    // The folder itself is reported last, so once its removal is there the children have arrived
    // as well.
    DW::NotificationList online =
        harness.collectUntil([](const tNamedActions& iList) { return containsAction(iList, "foo", 2); });
    tNamedActions got = namedActions(online);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got.back(), std::make_pair(std::string("foo"), 2));
    got.pop_back();
    // The order of the children among themselves is left open. Only the folder's place at the end
    // is fixed, checked before the sort.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (tNamedActions{{"foo/sub", 2}, {"foo/sub/y.wav", 2}, {"foo/x.wav", 2}}));
    EXPECT_TRUE(online.back().isDir);
    EXPECT_EQ(harness.cacheEntries(), (tNamedActions{{"foobar.wav", 1}}));
}

// A single pair for the folder must turn into a pair for each cached entry inside it, and the
// cache keys must change from foo/... to bar/... without touching foobar.wav.
TEST(DirectoryWatcher, FolderRenameExpandsToCachedEntries)
{
    cWatcherHarness harness(true);
    writeWholeFile(harness.path("foo/x.wav"), "x");
    writeWholeFile(harness.path("foo/sub/y.wav"), "y");
    writeWholeFile(harness.path("foobar.wav"), "z");
    harness.scanAll();
    harness.start();
    fs::rename(harness.path("foo"), harness.path("bar"));
    harness.inject({{"foo", 4}, {"bar", 5}});

    const tNamedActions expectedCache = {{"bar", 1}, {"bar/sub", 1}, {"bar/sub/y.wav", 1}, {"bar/x.wav", 1},
                                         {"foobar.wav", 1}};
    // Waits on the cache because the pairs for the entries inside follow the folder's own. The
    // result is not checked here; the next line compares again and prints the difference if the
    // wait ran out.
    waitUntil([&] { return harness.cacheEntries() == expectedCache; });
    EXPECT_EQ(harness.cacheEntries(), expectedCache);
    tNamedActions got = namedActions(harness.collectQuiet());
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got[0], std::make_pair(std::string("foo"), 4));
    EXPECT_EQ(got[1], std::make_pair(std::string("bar"), 5));
    // For sub/y.wav this looks for {foo/sub/y.wav 4} and wants {bar/sub/y.wav 5} directly behind
    // it. Nothing may come between the halves, but the order of the pairs is open.
    for (const char* name : {"x.wav", "sub", "sub/y.wav"})
    {
        // Every entry inside comes as its own pair; one two levels down may also come as modified.
        const auto oldName = std::find(got.begin(), got.end(), std::make_pair("foo/" + std::string(name), 4));
        ASSERT_NE(oldName, got.end()) << name;
        // The old name could be the last element, and the line after this one reads the element
        // behind it.
        ASSERT_NE(oldName + 1, got.end());
        EXPECT_EQ(*(oldName + 1), std::make_pair("bar/" + std::string(name), 5));
    }
    for (const auto& notification : got)
        EXPECT_EQ(notification.first.find("foobar"), std::string::npos);
}

TEST(DirectoryWatcher, AddedFolderReportsItsContentsFirstFolderThenFiles)
{
    cWatcherHarness harness(true);
    // Nothing is scanned beforehand, so the cache is empty and everything below new counts as
    // added.
    harness.start();
    writeWholeFile(harness.path("new/a.wav"), "a");
    writeWholeFile(harness.path("new/deep/b.wav"), "b");
    harness.inject({{"new", 1}});
    // One record yields four notifications: new, new/a.wav, new/deep and new/deep/b.wav. Only the
    // place of new at the front is fixed.
    DW::NotificationList online =
        harness.collectUntil([](const tNamedActions& iList) { return hasAtLeast(iList, 4); });
    const tNamedActions got = namedActions(online);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0], std::make_pair(std::string("new"), 1));
    EXPECT_TRUE(online[0].isDir);
    EXPECT_TRUE(containsAction(got, "new/a.wav", 1));
    EXPECT_TRUE(containsAction(got, "new/deep", 1));
    EXPECT_TRUE(containsAction(got, "new/deep/b.wav", 1));
    // The system's own record for a file the folder scan found comes as a modification.
    harness.inject({{"new/a.wav", 1}});
    EXPECT_EQ(namedActions(harness.collectUntil([](const tNamedActions& iList) { return hasAtLeast(iList, 1); })),
              (tNamedActions{{"new/a.wav", 3}}));
}

TEST(DirectoryWatcher, ExtensionFilter)
{
    struct tCase
    {
        std::vector<std::string> fExtensions;
        const char* fPath;
        bool fIsDir;
        bool fFiltered;
    };
    // Letter case is ignored and only the last extension of the file name counts, so x.tar.OGG
    // passes .ogg and the dot in sub.d does not help noext. Folders pass whatever their extension,
    // even with an empty list, but a name starting with ._ is refused for folders too. Alone, .*
    // takes every file here, even one without extension; behind .wav it does not let a.txt in.
    const std::vector<tCase> cases = {
        {{".wav"}, "/r/a.wav", false, false},    {{".wav"}, "/r/A.WAV", false, false},
        {{".wav"}, "/r/a.txt", false, true},     {{".wav"}, "/r/._x.wav", false, true},
        {{".wav"}, "/r/._folder", true, true},   {{".wav"}, "/r/folder.txt", true, false},
        {{".*"}, "/r/any.thing", false, false},  {{".*"}, "/r/noextension", false, false},
        {{".wav", ".*"}, "/r/a.txt", false, true}, {{}, "/r/a.wav", false, true},
        {{}, "/r/folder", true, false},          {{".wav"}, "/r/sub.d/noext", false, true},
        {{".ogg"}, "/r/x.tar.OGG", false, false},
    };
    for (const tCase& test : cases)
    {
        // The filter is asked directly on a watcher that is never started, so the paths under /r
        // need not exist.
        DirectoryWatcher watcher({}, {}, {}, test.fExtensions, false,
                                 [](QVR::OS::iDirectoryMonitorSink& iSink) {
                                     return std::make_unique<QVR::OS::cFakeDirectoryMonitor>(iSink);
                                 });
        EXPECT_EQ(watcher.isFilteredOut(utf8ToWide(test.fPath), test.fIsDir), test.fFiltered) << test.fPath;
    }
}

TEST(DirectoryWatcher, StartStopAndDroppedNotifications)
{
    cWatcherHarness harness(true);
    writeWholeFile(harness.path("a.wav"), "a");
    harness.scanAll();
    // Stopping before any start is allowed and simply gives the stopped state.
    EXPECT_EQ(harness.watcher().stopMonitoring(), DW::eState_stopped);
    harness.start();
    // A second start while running reports running but does not start the monitor again, so the
    // count stays at 1.
    EXPECT_EQ(harness.watcher().startMonitoring(), DW::eState_running);
    EXPECT_EQ(harness.fake().starts(), 1);
    EXPECT_TRUE(harness.fake().running());

    harness.inject({{"a.wav", 3}});
    // Makes sure the notification is queued before stopping. Without this wait the empty list
    // below could just mean that the record had not been handled yet.
    ASSERT_TRUE(waitUntil([&] { return harness.notifies() >= 1; }));
    EXPECT_EQ(harness.watcher().stopMonitoring(), DW::eState_stopped);
    EXPECT_FALSE(harness.fake().running());
    // Stopping throws away what the owner has not taken, but the cache keeps its entries.
    EXPECT_TRUE(harness.watcher().takeOnlineNotifications().empty());
    EXPECT_EQ(harness.cacheEntries(), (tNamedActions{{"a.wav", 1}}));

    // Monitoring again works as before.
    harness.start();
    EXPECT_EQ(harness.fake().starts(), 2);
    harness.inject({{"a.wav", 3}});
    EXPECT_EQ(namedActions(harness.collectUntil([](const tNamedActions& iList) { return hasAtLeast(iList, 1); })),
              (tNamedActions{{"a.wav", 3}}));
}

TEST(DirectoryWatcher, NotifierSurvivesBadEntriesAndFailingCallbacks)
{
    bool thrown = false;
    // The callback fails on its first call only. The flag is declared before the harness, so it
    // outlives the callback that refers to it.
    cWatcherHarness harness(true, {".*"}, false, [&thrown] {
        if (!thrown)
        {
            thrown = true;
            throw std::runtime_error("owner failed");
        }
    });
    writeWholeFile(harness.path("a.wav"), "a");
    writeWholeFile(harness.path("b.wav"), "b");
    harness.start();
    // Both records are invalid, one for its empty name and one for action 0. They must be reported
    // as errors without ending the notifier.
    harness.inject({{"", 1}, {"a.wav", 0}});
    harness.inject({{"a.wav", 1}});
    // Comes after the bad entries and the failing callback, so its arrival shows that the notifier
    // is still working.
    harness.inject({{"b.wav", 1}});
    const tNamedActions got = namedActions(
        harness.collectUntil([](const tNamedActions& iList) { return containsAction(iList, "b.wav", 1); }));
    EXPECT_TRUE(containsAction(got, "b.wav", 1));
    EXPECT_TRUE(harness.hasError(true, "Invalid notification path or action type"));
    EXPECT_TRUE(harness.hasError(true, "owner failed"));
    EXPECT_EQ(harness.watcher().getState(), DW::eState_running);
}

TEST(DirectoryWatcher, FullRingDropsRecordsAndAsksForResync)
{
    cWatcherHarness harness(true);
    harness.start();
    // One batch is appended under one hold of the ring, so the notifier cannot drain it meanwhile.
    std::vector<std::pair<std::string, int>> batch(DW::kNotificationBufferSize + 10, {"unknown.wav", 2});
    // The records name a file that is not cached, so those that fit are dropped without a
    // notification. The errors exist as soon as inject returns, which is why no wait follows.
    harness.inject(batch);
    EXPECT_TRUE(harness.hasError(true, "Notification buffer overflow"));
    size_t overflows = 0;
    for (const tRecordedError& error : harness.errors())
        overflows += error.fMessage == "Notification buffer overflow" ? 1 : 0;
    // The ring takes kNotificationBufferSize records and the batch has 10 more. Each dropped
    // record raises its own error, hence 10.
    EXPECT_EQ(overflows, 10u);
    // The notifier goes on afterwards. Until it has worked through the full ring, a new record can
    // still meet a full ring and be dropped, so it is offered again until it comes through.
    writeWholeFile(harness.path("after.wav"), "a");
    bool reported = false;
    ASSERT_TRUE(waitUntil(
        [&] {
            harness.inject({{"after.wav", 1}});
            // Taking the notifications empties the queue, so a hit is remembered in the flag; a
            // later round would no longer find it.
            reported = reported || containsAction(namedActions(harness.watcher().takeOnlineNotifications()),
                                                  "after.wav", 1);
            return reported;
        },
        std::chrono::seconds(20)));
}

TEST(DirectoryWatcher, WatchedSetFollowsUpdatesAndOpensRootsOnlyWhileRunning)
{
    cWatcherHarness harness(true);
    const std::string root = wideToUtf8(harness.root());
    const std::string other = makeTempDir();
    // The same root with and without a trailing separator counts as one. Before the start it is
    // only noted, so the monitor has no roots open yet.
    harness.watcher().updatePaths({harness.root() + L"/", harness.root()});
    EXPECT_TRUE(harness.fake().roots().empty());
    ASSERT_EQ(harness.watcher().startMonitoring(), DW::eState_running);
    EXPECT_EQ(harness.fake().roots(), (std::set<std::string>{root}));

    // While running, an update takes effect at once and replaces the whole set: new roots are
    // opened, and those not named any more are closed, as root is in the next update.
    harness.watcher().updatePaths({harness.root(), utf8ToWide(other + "/")});
    EXPECT_EQ(harness.fake().roots(), (std::set<std::string>{root, other}));
    harness.watcher().updatePaths({utf8ToWide(other)});
    EXPECT_EQ(harness.fake().roots(), (std::set<std::string>{other}));
    harness.watcher().removePaths({utf8ToWide(other)});
    EXPECT_TRUE(harness.fake().roots().empty());
}

TEST(DirectoryWatcher, RemovePathsPurgesOnlyForAPathEndingInASeparator)
{
    cWatcherHarness harness(true);
    writeWholeFile(harness.path("a.wav"), "a");
    harness.watchRoot();
    harness.scanAll();
    // Without a trailing separator only the watch ends and the cached entries stay.
    harness.watcher().removePaths({harness.root()});
    EXPECT_EQ(harness.cacheEntries(), (tNamedActions{{"a.wav", 1}}));
    // The first removal took the root out, so it is watched again before the second try with a
    // separator, which clears its entries.
    harness.watchRoot();
    harness.watcher().removePaths({harness.root() + L"/"});
    EXPECT_TRUE(harness.cacheEntries().empty());
}

TEST(DirectoryWatcher, NotifyOnlineListenersQueuesAndNotifiesEvenWhenEmpty)
{
    cWatcherHarness harness(true);
    // Monitoring was never started, and an empty list still calls the owner. The call happens
    // before this returns, so the count can be read directly.
    harness.watcher().notifyOnlineListeners({});
    EXPECT_EQ(harness.notifies(), 1);
    // Trailing separators are cut from both path and name, so /r/ and x.wav/ give the key /r/x.wav
    // with a single separator in between.
    harness.watcher().notifyOnlineListeners({DW::Notification(L"/r/", L"x.wav/", 7, 8, false, 1)});
    EXPECT_EQ(harness.notifies(), 2);
    const DW::NotificationList taken = harness.watcher().takeOnlineNotifications();
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0].path, L"/r");
    EXPECT_EQ(taken[0].name, L"x.wav");
    EXPECT_EQ(DW::cacheKey(taken[0]), L"/r/x.wav");
    EXPECT_TRUE(harness.watcher().takeOnlineNotifications().empty());
}

TEST(DirectoryWatcher, TraceFileLines)
{
    const std::string logFolder = makeTempDir();
    // Must be set before the harness is made. The trace goes to a file of its own beside the log,
    // with DirectoryWatcher put in before the last word of the name.
    setLogPath(logFolder + "/Test Log.txt");
    {
        // The inner block destroys the harness before the log is closed and read, so no more lines
        // can be written by then.
        cWatcherHarness harness(true, {".*"}, true);
        writeWholeFile(harness.path("say \"hi\" & go.wav"), "a");
        harness.scanAll();
        harness.start();
        fs::rename(harness.path("say \"hi\" & go.wav"), harness.path("b.wav"));
        harness.inject({{"say \"hi\" & go.wav", 4}, {"b.wav", 5}});
        harness.collectUntil([](const tNamedActions& iList) { return hasAtLeast(iList, 2); });
    }
    closeLogFile();
    const std::string trace = readWholeFile(logFolder + "/Test DirectoryWatcher Log.txt");
    EXPECT_NE(trace.find("OFFLINE:\t"), std::string::npos) << trace;
    // Names stand in quotes, with & as the escape sign: a quote becomes &\" and an ampersand
    // becomes &&. An addition ends its line, while the old-name half of a pair is followed by a
    // tab.
    EXPECT_NE(trace.find("] \"say &\"hi&\" && go.wav\" 1\n"), std::string::npos) << trace;
    EXPECT_NE(trace.find("] \"say &\"hi&\" && go.wav\" 4\t"), std::string::npos) << trace;
    EXPECT_NE(trace.find("] \"b.wav\" 5\n"), std::string::npos) << trace;
}

// What the system monitor's problems become for the owner: log lines, and a resync request where
// changes may have been missed.
TEST(DirectoryWatcher, MonitorProblemsReachTheOwner)
{
    struct tCase
    {
        QVR::OS::eDirectoryMonitorProblem fProblem;
        int fErrorCode;
        const char* fLogLine;  // "" for none
        const char* fError;    // "" for no onError call
    };
    // The first two problems are only logged; the other three also ask for a resync. Error 28 is
    // ENOSPC on Linux, which inotify returns when the limit of watches is reached, hence the text
    // about space on the device. An overflow in the monitor gives the same message as a full ring.
    const std::vector<tCase> cases = {
        {QVR::OS::eDirectoryMonitorProblem_noSuchDirectory, 2, "[WinDirectoryWatcher] No such directory", ""},
        {QVR::OS::eDirectoryMonitorProblem_cantWatch, 13, "[WinDirectoryWatcher] Can't watch directory", ""},
        {QVR::OS::eDirectoryMonitorProblem_limitReached, 28, "[WinDirectoryWatcher] Can't watch directory",
         "Can't watch directory /w/deep: the system's limit of watched folders is reached (No space left on device)"},
        {QVR::OS::eDirectoryMonitorProblem_overflow, 0, "", "Notification buffer overflow"},
        {QVR::OS::eDirectoryMonitorProblem_rootGone, 0, "[WinDirectoryWatcher] Watched directory is gone: /w/deep",
         "Watched directory is gone: /w/deep"},
    };
    setInfoTraceEnabled(true);
    for (const tCase& test : cases)
    {
        SCOPED_TRACE(test.fLogLine);
        // Made before the harness so that it captures from the start and is destroyed after it.
        cCapturedLog log;
        cWatcherHarness harness(true);
        harness.start();
        harness.fake().injectProblem(test.fProblem, "/w/deep", test.fErrorCode);
        if (*test.fLogLine)
        {
            EXPECT_TRUE(log.contains(test.fLogLine)) << log.text();
        }
        const std::vector<tRecordedError> errors = harness.errors();
        if (*test.fError)
        {
            // Exactly one error may come for one problem. The check also guards the access to
            // errors[0].
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_TRUE(errors[0].fNeedsResync);
            EXPECT_EQ(errors[0].fMessage, test.fError);
        }
        else
            EXPECT_TRUE(errors.empty());
    }
    setInfoTraceEnabled(false);
}
