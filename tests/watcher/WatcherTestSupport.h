#pragma once
// A directory watcher on a fresh temporary root, with its callbacks recorded, and bounded waits.

#include "TestSupport.h"

#include "platform/common/StringUtils.h"
#include "platform/os/FakeDirectoryMonitor.h"
#include "tavrin/watcher/DirectoryWatcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace QVR::Test
{
    namespace fs = std::filesystem;

    // Polls every few milliseconds until the condition holds or the time is up.
    inline bool waitUntil(const std::function<bool()>& iCondition,
                          std::chrono::milliseconds iLimit = std::chrono::seconds(60))
    {
        const auto deadline = std::chrono::steady_clock::now() + iLimit;
        for (;;)
        {
            if (iCondition())
                return true;
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
    }

    // (name, action) pairs, the form most expectations take.
    typedef std::vector<std::pair<std::string, int>> tNamedActions;

    inline tNamedActions namedActions(const DirectoryWatcher::NotificationList& iList)
    {
        tNamedActions result;
        for (const DirectoryWatcher::Notification& notification : iList)
            result.emplace_back(wideToUtf8(notification.name), notification.action);
        return result;
    }

    inline bool containsAction(const tNamedActions& iList, const std::string& iName, int iAction)
    {
        return std::find(iList.begin(), iList.end(), std::make_pair(iName, iAction)) != iList.end();
    }

    struct tRecordedError
    {
        bool fNeedsResync;
        std::string fMessage;
    };

    class cWatcherHarness
    {
    public:
        // With iFakeMonitor the test plays the system's part through fake().
        explicit cWatcherHarness(bool iFakeMonitor, std::vector<std::string> iExtensions = {".*"},
                                 bool iTrace = false, std::function<void()> iOnNotify = {})
            : fRootText(makeTempDir()), fRoot(utf8ToWide(fRootText)), fOnNotifyExtra(std::move(iOnNotify))
        {
            QVR::OS::tDirectoryMonitorFactory factory;
            if (iFakeMonitor)
                factory = [this](QVR::OS::iDirectoryMonitorSink& iSink) {
                    auto fake = std::make_unique<QVR::OS::cFakeDirectoryMonitor>(iSink);
                    fFake = fake.get();
                    return std::unique_ptr<QVR::OS::iDirectoryMonitor>(std::move(fake));
                };
            fWatcher = std::make_unique<DirectoryWatcher>(
                DirectoryWatcher::NotificationMap(),
                [this] {
                    {
                        std::lock_guard<std::mutex> hold(fLock);
                        ++fNotifies;
                    }
                    if (fOnNotifyExtra)
                        fOnNotifyExtra();
                },
                [this](bool iNeedsResync, const std::string& iMessage) {
                    std::lock_guard<std::mutex> hold(fLock);
                    fErrors.push_back({iNeedsResync, iMessage});
                },
                std::move(iExtensions), iTrace, factory);
        }

        DirectoryWatcher& watcher() { return *fWatcher; }
        QVR::OS::cFakeDirectoryMonitor& fake() { return *fFake; }
        const std::wstring& root() const { return fRoot; }
        std::string path(const std::string& iRelative) const { return fRootText + "/" + iRelative; }

        void watchRoot() { fWatcher->updatePaths({fRoot}); }
        void start()
        {
            watchRoot();
            ASSERT_EQ(fWatcher->startMonitoring(), DirectoryWatcher::eState_running);
        }
        // Fills the cache with what is on disk now.
        void scanAll() { fWatcher->addAllInPath(fRoot, fRoot, {}); }

        void inject(const std::vector<std::pair<std::string, int>>& iChanges)
        {
            std::vector<QVR::OS::tDirectoryChange> batch;
            for (const auto& change : iChanges)
                batch.push_back({fRootText, change.first, change.second});
            fFake->inject(batch);
        }

        // Takes online notifications until the condition holds on all taken so far, or time is up.
        DirectoryWatcher::NotificationList collectUntil(
            const std::function<bool(const tNamedActions&)>& iCondition,
            std::chrono::milliseconds iLimit = std::chrono::seconds(60))
        {
            waitUntil(
                [&] {
                    DirectoryWatcher::NotificationList more = fWatcher->takeOnlineNotifications();
                    fCollected.insert(fCollected.end(), more.begin(), more.end());
                    return iCondition(namedActions(fCollected));
                },
                iLimit);
            DirectoryWatcher::NotificationList taken;
            taken.swap(fCollected);
            return taken;
        }
        // Takes everything that arrives until nothing more came for a short while.
        DirectoryWatcher::NotificationList collectQuiet(std::chrono::milliseconds iQuiet = std::chrono::milliseconds(150))
        {
            DirectoryWatcher::NotificationList all;
            auto lastArrival = std::chrono::steady_clock::now();
            while (std::chrono::steady_clock::now() - lastArrival < iQuiet)
            {
                DirectoryWatcher::NotificationList more = fWatcher->takeOnlineNotifications();
                if (!more.empty())
                {
                    all.insert(all.end(), more.begin(), more.end());
                    lastArrival = std::chrono::steady_clock::now();
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(3));
            }
            return all;
        }

        // The cache's contents, taken through a resync against an empty map.
        tNamedActions cacheEntries()
        {
            tNamedActions entries = namedActions(fWatcher->resyncExternalDb({}));
            std::sort(entries.begin(), entries.end());
            return entries;
        }
        DirectoryWatcher::NotificationMap cacheCopy()
        {
            DirectoryWatcher::NotificationMap copy;
            for (DirectoryWatcher::Notification entry : fWatcher->resyncExternalDb({}))
            {
                entry.action = DirectoryWatcher::eAction_none;
                copy[DirectoryWatcher::cacheKey(entry)] = entry;
            }
            return copy;
        }

        std::vector<tRecordedError> errors()
        {
            std::lock_guard<std::mutex> hold(fLock);
            return fErrors;
        }
        bool hasError(bool iNeedsResync, const std::string& iPart)
        {
            for (const tRecordedError& error : errors())
                if (error.fNeedsResync == iNeedsResync && error.fMessage.find(iPart) != std::string::npos)
                    return true;
            return false;
        }
        int notifies()
        {
            std::lock_guard<std::mutex> hold(fLock);
            return fNotifies;
        }

    private:
        std::string fRootText;
        std::wstring fRoot;
        std::function<void()> fOnNotifyExtra;
        QVR::OS::cFakeDirectoryMonitor* fFake = nullptr;
        std::mutex fLock;
        std::vector<tRecordedError> fErrors;
        int fNotifies = 0;
        DirectoryWatcher::NotificationList fCollected;
        std::unique_ptr<DirectoryWatcher> fWatcher;  // last: its threads use the members above
    };
}
