#pragma once
// A resource monitor over the directory watcher: resource specs ("<domain>:<folder>") become watched
// folders and back, the change count and the last error go to the Model, progress to the caller.

#include "tavrin/globals/ResourceMonitorInterface.h"
#include "tavrin/watcher/DirectoryWatcher.h"

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

class iIOResourceInstance;
namespace Model
{
    class iStore;
}

class cResourceMonitor : public iResourceMonitor
{
public:
    // The change count wraps to 0 after this.
    static constexpr int32_t kNotifyCountMask = 0xFFFFFF;

    // Declares "<prefix>LastError" (empty) and "<prefix>NotifyCount" (0) when the store lacks them.
    // The store is held weakly: once it is gone the callbacks write nothing.
    cResourceMonitor(std::shared_ptr<iIOResourceInstance> iResources, const std::shared_ptr<Model::iStore>& iStore,
                     const std::string& iPrefix, std::vector<std::string> iExtensions, bool iTrace,
                     QVR::OS::tDirectoryMonitorFactory iMonitorFactory = {});
    ~cResourceMonitor() override;

    std::vector<cResourceNotification> scanResources(const std::vector<std::string>& iResources,
                                                     Model::iProgress& iProgress) override;
    void addMonitoredResources(const std::set<std::string>& iResources) override;
    void removeMonitoredResources(const std::set<std::string>& iResources) override;
    void updateMonitoredResources(const std::set<std::string>& iResources) override;
    void startMonitoring() override;
    void stopMonitoring() override;
    bool isOnline() override;
    std::vector<cResourceNotification> getNotifications(const std::vector<cResourceNotification>* iDatabase,
                                                        Model::iProgress& iProgress) override;

    // The folder of a spec as a full path in generic form ending with "/".
    std::wstring resolveFolder(const std::string& iResource);

private:
    void onChange();
    void onError(bool iNeedsResync, const std::string& iMessage);
    bool tracing() const;
    // Enters the resource description into the table; its folder key.
    std::wstring enter(const std::string& iResource);
    std::vector<cResourceNotification> convert(const DirectoryWatcher::NotificationList& iNotifications);
    void stopLocked();

    std::shared_ptr<iIOResourceInstance> fResources;
    std::weak_ptr<Model::iStore> fStore;
    int fLastErrorId = -1;
    int fNotifyCountId = -1;
    bool fTrace;
    // Procedures call a monitor from the message thread and from job threads.
    std::recursive_mutex fMutex;
    std::unordered_map<std::wstring, std::string> fFolders;
    // Last: its threads call back into the members above.
    DirectoryWatcher fWatcher;
};
