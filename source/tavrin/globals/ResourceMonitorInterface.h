#pragma once
// A named watch over resource folders: online it collects what the system reports, offline it
// compares the folders with a list of known entries the caller keeps.

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace Model
{
    class iProgress;
}

struct cResourceNotification
{
    std::string resource;  // the monitored resource spec whose folder holds the entry
    std::string name;      // UTF-8, relative to that folder
    int64_t size = 0;
    int64_t time = 0;
    bool isDirectory = false;
    int32_t action = 0;  // the directory watcher's action values
};

class iResourceMonitor
{
public:
    // Specs are "<domain>:<path of a folder>".
    virtual std::vector<cResourceNotification> scanResources(const std::vector<std::string>& iResources,
                                                             Model::iProgress& iProgress) = 0;
    virtual void addMonitoredResources(const std::set<std::string>& iResources) = 0;
    virtual void removeMonitoredResources(const std::set<std::string>& iResources) = 0;
    virtual void updateMonitoredResources(const std::set<std::string>& iResources) = 0;
    virtual void startMonitoring() = 0;
    virtual void stopMonitoring() = 0;
    virtual bool isOnline() = 0;
    // Without a database the online changes; with one, how it must change to match the folders.
    virtual std::vector<cResourceNotification> getNotifications(const std::vector<cResourceNotification>* iDatabase,
                                                                Model::iProgress& iProgress) = 0;
    virtual ~iResourceMonitor() = default;
};
