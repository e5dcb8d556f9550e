#pragma once
// The directory watcher's link to the system monitor: keeps the watched set, opens and closes
// the roots with monitoring, and turns the system's changes into raw notifications at the back of
// the watcher's ring. It does no filtering, pairing or cache work. The watcher calls it only while
// holding its watcherMutex.

#include "DirectoryWatcher.h"

#include "platform/os/DirectoryMonitor.h"

#include <memory>

class LinuxDirectoryMonitor : public QVR::OS::iDirectoryMonitorSink
{
public:
    LinuxDirectoryMonitor(DirectoryWatcher& iOwner, const QVR::OS::tDirectoryMonitorFactory& iFactory);
    // Ends the monitor thread and closes every root.
    ~LinuxDirectoryMonitor() override;
    LinuxDirectoryMonitor(const LinuxDirectoryMonitor&) = delete;
    LinuxDirectoryMonitor& operator=(const LinuxDirectoryMonitor&) = delete;

    // Paths are normalised; while monitoring runs, new roots are opened and removed ones closed.
    void addPaths(DirectoryWatcher::PathSet iPaths);
    void removePaths(DirectoryWatcher::PathSet iPaths);
    void startMonitoring();
    void stopMonitoring();

private:
    void openDirectory(const std::wstring& iPath);
    // With the owner's ringMutex held.
    void queueNotification(const std::wstring& iPath, const std::wstring& iName, int32_t iAction);

    void onDirectoryChanges(const std::vector<QVR::OS::tDirectoryChange>& iChanges) override;
    void onDirectoryMonitorProblem(QVR::OS::eDirectoryMonitorProblem iProblem, const std::string& iFolder,
                                   int iErrorCode) override;

    DirectoryWatcher& fOwner;
    // The roots open in the system monitor.
    DirectoryWatcher::PathSet directories;
    std::unique_ptr<QVR::OS::iDirectoryMonitor> fSystemMonitor;
};
