// Construction, the watched set, the online queue and the monitoring life cycle.

#include "DirectoryWatcher.h"
#include "LinuxDirectoryMonitor.h"

#include "platform/common/LogUtils.h"
#include "platform/common/TraceScope.h"

#include <algorithm>
#include <iterator>

DirectoryWatcher::DirectoryWatcher(NotificationMap iInitialCache, NotifyCallback iOnNotify, ErrorCallback iOnError,
                                   std::vector<std::string> iExtensions, bool iTraceEnabled,
                                   QVR::OS::tDirectoryMonitorFactory iMonitorFactory)
    : internalCache(std::move(iInitialCache)), notificationBuffer(kNotificationBufferSize),
      extensions(std::move(iExtensions)), onNotify(std::move(iOnNotify)), onError(std::move(iOnError)),
      traceEnabled(iTraceEnabled)
{
    if (traceEnabled)
    {
        const std::string tracePath = getLogFilePath("DirectoryWatcher");
        if (!tracePath.empty())
            traceFile.open(tracePath, std::ios::out | std::ios::trunc);
    }
    fMonitor = std::make_unique<LinuxDirectoryMonitor>(*this, iMonitorFactory);
}

DirectoryWatcher::~DirectoryWatcher()
{
    joinNotifierThreads();
    fMonitor.reset();
    std::lock_guard<std::mutex> traceHold(fTraceMutex);
    traceFile.close();
}

void DirectoryWatcher::joinNotifierThreads()
{
    {
        std::lock_guard<std::mutex> ringHold(ringMutex);
        stopRequested = true;
        ringCondition.notify_all();
    }
    for (std::thread& thread : fNotifierThreads)
        if (thread.joinable())
            thread.join();
    fNotifierThreads.clear();
}

DirectoryWatcher::NotificationList DirectoryWatcher::takeOnlineNotifications()
{
    std::lock_guard<std::mutex> onlineHold(onlineMutex);
    NotificationList taken;
    taken.swap(onlineNotifications);
    return taken;
}

void DirectoryWatcher::notifyOnlineListeners(NotificationList iNotifications)
{
    cLogContext context("DW:notifyOnlineListeners");
    std::lock_guard<std::mutex> onlineHold(onlineMutex);
    onlineNotifications.insert(onlineNotifications.end(), std::make_move_iterator(iNotifications.begin()),
                               std::make_move_iterator(iNotifications.end()));
    if (onNotify)
        onNotify();
}

void DirectoryWatcher::updatePaths(PathSet iPaths)
{
    cLogContext context("DW:updatePaths");
    PathSet wanted;
    for (const std::wstring& path : iPaths)
        wanted.insert(normalisePath(path));
    PathSet watched;
    {
        std::lock_guard<std::mutex> watcherHold(watcherMutex);
        watched = watchedPaths;
    }
    PathSet removals;
    PathSet additions;
    std::set_difference(watched.begin(), watched.end(), wanted.begin(), wanted.end(),
                        std::inserter(removals, removals.end()), PathLess());
    std::set_difference(wanted.begin(), wanted.end(), watched.begin(), watched.end(),
                        std::inserter(additions, additions.end()), PathLess());
    if (!removals.empty())
        removePaths(removals);
    if (!additions.empty())
        addPaths(additions);
}

void DirectoryWatcher::addPaths(PathSet iPaths)
{
    std::lock_guard<std::mutex> watcherHold(watcherMutex);
    fMonitor->addPaths(std::move(iPaths));
}

void DirectoryWatcher::removePaths(PathSet iPaths)
{
    {
        std::lock_guard<std::recursive_mutex> cacheHold(cacheMutex);
        for (auto entry = internalCache.begin(); entry != internalCache.end();)
        {
            // The root followed by a separator: only a given path that ends in one matches.
            if (iPaths.count(entry->second.path + L"/") != 0)
                entry = internalCache.erase(entry);
            else
                ++entry;
        }
    }
    std::lock_guard<std::mutex> watcherHold(watcherMutex);
    fMonitor->removePaths(std::move(iPaths));
}

int32_t DirectoryWatcher::startMonitoring()
{
    int32_t expected = eState_stopped;
    if (!state.compare_exchange_strong(expected, eState_starting))
        return expected;
    fNotifierThreads.emplace_back(&DirectoryWatcher::processNotifications, this);
    std::lock_guard<std::mutex> watcherHold(watcherMutex);
    fMonitor->startMonitoring();
    state = eState_running;
    return state;
}

int32_t DirectoryWatcher::stopMonitoring()
{
    int32_t expected = eState_running;
    if (!state.compare_exchange_strong(expected, eState_stopping))
        return expected;
    joinNotifierThreads();
    {
        std::lock_guard<std::mutex> watcherHold(watcherMutex);
        fMonitor->stopMonitoring();
    }
    {
        std::lock_guard<std::mutex> ringHold(ringMutex);
        notificationBuffer.clear();
    }
    {
        std::lock_guard<std::mutex> onlineHold(onlineMutex);
        onlineNotifications.clear();
    }
    stopRequested = false;
    state = eState_stopped;
    return state;
}
