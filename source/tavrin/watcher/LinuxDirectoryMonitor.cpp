#include "LinuxDirectoryMonitor.h"
#include "WatcherPaths.h"

#include "platform/common/LogUtils.h"
#include "platform/common/StringUtils.h"
#include "platform/common/TraceScope.h"
#include "platform/os/SystemError.h"

using namespace QVR::Watcher;

LinuxDirectoryMonitor::LinuxDirectoryMonitor(DirectoryWatcher& iOwner, const QVR::OS::tDirectoryMonitorFactory& iFactory)
    : fOwner(iOwner)
{
    LOG_INFO("[WinDirectoryWatcher] has been constructed");
    fSystemMonitor = iFactory ? iFactory(*this) : QVR::OS::makeDirectoryMonitor(*this);
    if (!fSystemMonitor->isAvailable())
        LOG_INFO("[WinDirectoryWatcher] Failed to create IO completion port");
}

LinuxDirectoryMonitor::~LinuxDirectoryMonitor()
{
    // Its thread calls back into this object: it ends first.
    fSystemMonitor.reset();
    LOG_INFO("[WinDirectoryWatcher] has been destructed");
}

void LinuxDirectoryMonitor::addPaths(DirectoryWatcher::PathSet iPaths)
{
    cLogContext context("DW:addPaths");
    for (const std::wstring& given : iPaths)
    {
        const std::wstring path = DirectoryWatcher::normalisePath(given);
        if (!fOwner.watchedPaths.insert(path).second)
            continue;
        if (fOwner.state == DirectoryWatcher::eState_running)
            openDirectory(path);
    }
}

void LinuxDirectoryMonitor::removePaths(DirectoryWatcher::PathSet iPaths)
{
    cLogContext context("DW:removePaths");
    for (const std::wstring& given : iPaths)
    {
        const std::wstring path = DirectoryWatcher::normalisePath(given);
        if (fOwner.watchedPaths.erase(path) == 0)
            continue;
        if (fOwner.state == DirectoryWatcher::eState_running && directories.erase(path) != 0)
            fSystemMonitor->removeRoot(wideToUtf8(path));
    }
}

void LinuxDirectoryMonitor::startMonitoring()
{
    cLogContext context("DW:startMonitoring");
    for (const std::wstring& path : fOwner.watchedPaths)
        openDirectory(path);
    fSystemMonitor->start();
}

void LinuxDirectoryMonitor::stopMonitoring()
{
    cLogContext context("DW:stopMonitoring");
    // The system monitor wakes its thread itself, so no wait for a time-out is needed before the join.
    fSystemMonitor->stop();
    directories.clear();
}

void LinuxDirectoryMonitor::openDirectory(const std::wstring& iPath)
{
    // A root that cannot be armed keeps its place until it is removed or monitoring restarts.
    if (directories.insert(iPath).second)
        fSystemMonitor->addRoot(wideToUtf8(iPath));
}

void LinuxDirectoryMonitor::queueNotification(const std::wstring& iPath, const std::wstring& iName, int32_t iAction)
{
    boost::circular_buffer<DirectoryWatcher::Notification>& ring = fOwner.notificationBuffer;
    if (ring.full())
    {
        fOwner.reportError(true, "Notification buffer overflow");
        return;
    }
    ring.push_back(DirectoryWatcher::Notification(iPath, iName, 0, 0, false, iAction));
    fOwner.ringCondition.notify_one();
}

void LinuxDirectoryMonitor::onDirectoryChanges(const std::vector<QVR::OS::tDirectoryChange>& iChanges)
{
    // One hold for the whole batch, so that an old name and its new name reach the notifier together.
    std::lock_guard<std::mutex> ringHold(fOwner.ringMutex);
    for (const QVR::OS::tDirectoryChange& change : iChanges)
    {
        if (fOwner.stopRequested)
            return;
        queueNotification(utf8ToWide(change.fRoot), utf8ToWide(change.fName), change.fAction);
    }
}

void LinuxDirectoryMonitor::onDirectoryMonitorProblem(QVR::OS::eDirectoryMonitorProblem iProblem,
                                                      const std::string& iFolder, int iErrorCode)
{
    switch (iProblem)
    {
    case QVR::OS::eDirectoryMonitorProblem_noSuchDirectory:
        LOG_INFO("[WinDirectoryWatcher] No such directory");
        LOG_INFO("[WinDirectoryWatcher] Can't watch directory");
        break;
    case QVR::OS::eDirectoryMonitorProblem_cantWatch:
        LOG_INFO("[WinDirectoryWatcher] Can't watch directory");
        break;
    case QVR::OS::eDirectoryMonitorProblem_limitReached:
        // Changes below this folder go unseen: the owner has to look at the disk itself.
        LOG_INFO("[WinDirectoryWatcher] Can't watch directory");
        fOwner.reportError(true, "Can't watch directory " + iFolder + ": the system's limit of watched folders is reached (" +
                                     QVR::OS::errorText(iErrorCode) + ")");
        break;
    case QVR::OS::eDirectoryMonitorProblem_overflow:
        fOwner.reportError(true, "Notification buffer overflow");
        break;
    case QVR::OS::eDirectoryMonitorProblem_rootGone:
        LOG_INFO("[WinDirectoryWatcher] Watched directory is gone: %s", iFolder.c_str());
        fOwner.reportError(true, "Watched directory is gone: " + iFolder);
        break;
    }
}
