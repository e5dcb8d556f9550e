/*
 * Turns resource specs into watched folders, and the watcher's folder notifications back into
 * records that carry the spec. fFolders links the two: enter() fills it under a normalized folder
 * key and convert() looks folders up in the same form, so both sides must build keys with the same
 * helpers. The methods that touch this table hold fMutex, while onChange() and onError() are
 * called by the watcher, take no such lock and write only to the Model store. getNotifications()
 * drains the online changes or resyncs against a caller's database, with an offline path when the
 * online one fails.
 */
#include "ResourceMonitor.h"

#include "platform/common/Exceptions.h"
#include "platform/common/LogUtils.h"
#include "platform/common/Model.h"
#include "platform/common/StringUtils.h"
#include "tavrin/globals/Progress.h"
#include "tavrin/resources/IOResourceInstance.h"

#include <algorithm>
#include <stdexcept>

namespace
{
    // Folder keys are compared as plain strings, so both kinds of separator must become one, or
    // the same folder would miss its own entry.
    std::wstring genericForm(std::wstring iPath)
    {
        std::replace(iPath.begin(), iPath.end(), L'\\', L'/');
        return iPath;
    }

    // An empty path becomes "/", so a folder key is never empty and ends with a separator in every
    // case.
    std::wstring withTrailingSeparator(std::wstring iPath)
    {
        if (iPath.empty() || iPath.back() != L'/')
            iPath += L'/';
        return iPath;
    }

    // A lone "/" stays as it is, because removing it would turn the root into an empty path.
    std::wstring withoutTrailingSeparator(std::wstring iPath)
    {
        if (iPath.size() > 1 && iPath.back() == L'/')
            iPath.pop_back();
        return iPath;
    }
}

// The watcher starts with an empty notification map and reports through lambdas that capture this,
// so the monitor must stay at one address while the watcher lives.
cResourceMonitor::cResourceMonitor(std::shared_ptr<iIOResourceInstance> iResources,
                                   const std::shared_ptr<Model::iStore>& iStore, const std::string& iPrefix,
                                   std::vector<std::string> iExtensions, bool iTrace,
                                   QVR::OS::tDirectoryMonitorFactory iMonitorFactory)
    : fResources(std::move(iResources)), fStore(iStore), fTrace(iTrace),
      fWatcher(DirectoryWatcher::NotificationMap(), [this] { onChange(); },
               [this](bool iNeedsResync, const std::string& iMessage) { onError(iNeedsResync, iMessage); },
               std::move(iExtensions), iTrace, std::move(iMonitorFactory))
{
    if (!iStore)
        THROW(std::invalid_argument("A resource monitor needs a Model store"));
    const std::string lastError = iPrefix + "LastError";
    fLastErrorId = iStore->find(lastError.c_str());
    // A negative id means the store has no such property yet. One that exists keeps its value, so
    // a new monitor with the same prefix carries on from the old count and error.
    if (fLastErrorId < 0)
    {
        fLastErrorId = iStore->declare(lastError.c_str(), Model::kKindString);
        iStore->setString(fLastErrorId, "", -1);
    }
    const std::string notifyCount = iPrefix + "NotifyCount";
    fNotifyCountId = iStore->find(notifyCount.c_str());
    if (fNotifyCountId < 0)
    {
        fNotifyCountId = iStore->declare(notifyCount.c_str(), Model::kKindFloat);
        iStore->setFloat(fNotifyCountId, 0.0f);
    }
}

cResourceMonitor::~cResourceMonitor() = default;

bool cResourceMonitor::tracing() const { return fTrace || isAnyTraceEnabled(); }

std::wstring cResourceMonitor::resolveFolder(const std::string& iResource)
{
    // The split is at the first colon: "user:Kits/A" gives the domain "user" and the path
    // "Kits/A". Without a colon the whole text is the domain and the path is empty.
    const size_t colon = iResource.find(':');
    const std::string domain = iResource.substr(0, colon);
    const std::string path = colon == std::string::npos ? std::string() : iResource.substr(colon + 1);
    return withTrailingSeparator(genericForm(fResources->getResourcePath(domain.c_str(), path.c_str())));
}

std::wstring cResourceMonitor::enter(const std::string& iResource)
{
    std::wstring folder = resolveFolder(iResource);
    // Two specs that resolve to one folder share one entry, and the spec entered last is the one
    // that later records carry.
    fFolders[folder] = iResource;
    return folder;
}

std::vector<cResourceNotification> cResourceMonitor::scanResources(const std::vector<std::string>& iResources,
                                                                   Model::iProgress& iProgress)
{
    // Held for the whole scan, so the progress callback runs under the lock. The mutex is
    // recursive, so a callback on the same thread may call the monitor again.
    std::lock_guard<std::recursive_mutex> hold(fMutex);
    DirectoryWatcher::NotificationList found;
    const uint64_t count = iResources.size();
    for (uint64_t i = 0; i < count; ++i)
    {
        const std::string& resource = iResources[size_t(i)];
        // The table key keeps its trailing separator but the scan gets the folder without it;
        // convert() puts the separator back before its lookup.
        const std::wstring folder = withoutTrailingSeparator(enter(resource));
        DirectoryWatcher::NotificationList more =
            fWatcher.addAllInPath(folder, folder, [&](float iFraction) {
                // The fraction belongs to the current resource, and i of count tells which one
                // that is. "Finished" is therefore reported as each resource reaches 1, not just
                // at the end of the list.
                iProgress.setProgress(iFraction, i, count, iFraction >= 1.0f ? std::string("Finished") : resource, 0,
                                      1, std::string());
            });
        found.insert(found.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    }
    // Listeners are told once, with the changes of all the resources together. An empty request
    // tells them nothing.
    if (count != 0)
        fWatcher.notifyOnlineListeners(found);
    return convert(found);
}

void cResourceMonitor::addMonitoredResources(const std::set<std::string>& iResources)
{
    std::lock_guard<std::recursive_mutex> hold(fMutex);
    DirectoryWatcher::PathSet paths;
    for (const std::string& resource : iResources)
        paths.insert(enter(resource));
    fWatcher.addPaths(std::move(paths));
}

void cResourceMonitor::removeMonitoredResources(const std::set<std::string>& iResources)
{
    std::lock_guard<std::recursive_mutex> hold(fMutex);
    DirectoryWatcher::PathSet paths;
    for (const std::string& resource : iResources)
    {
        // With the separator the watcher also forgets what it knew of the folder.
        const std::wstring folder = resolveFolder(resource);
        // Once the entry is gone, convert() skips changes of this folder that are still on their
        // way.
        fFolders.erase(folder);
        paths.insert(folder);
    }
    fWatcher.removePaths(std::move(paths));
}

// Works in three steps: drop the entries whose spec is no longer wanted, enter the wanted ones,
// then hand the watcher the removals before the new set.
void cResourceMonitor::updateMonitoredResources(const std::set<std::string>& iResources)
{
    std::lock_guard<std::recursive_mutex> hold(fMutex);
    DirectoryWatcher::PathSet dropped;
    for (auto entry = fFolders.begin(); entry != fFolders.end();)
    {
        if (iResources.count(entry->second) == 0)
        {
            dropped.insert(entry->first);
            // Erasing invalidates this iterator, so the loop goes on from the one that erase
            // returns.
            entry = fFolders.erase(entry);
        }
        else
            ++entry;
    }
    DirectoryWatcher::PathSet paths;
    for (const std::string& resource : iResources)
        paths.insert(enter(resource));
    // A folder can leave under one spec and come back under another. If "user:a" and "user:b"
    // resolve to the same folder and only the second is wanted now, the folder is in both sets and
    // must not be removed.
    for (const std::wstring& path : paths)
        dropped.erase(path);
    // The watcher's own update removes folders without forgetting their entries.
    if (!dropped.empty())
        fWatcher.removePaths(std::move(dropped));
    fWatcher.updatePaths(std::move(paths));
}

void cResourceMonitor::startMonitoring()
{
    std::lock_guard<std::recursive_mutex> hold(fMutex);
    if (fWatcher.startMonitoring() != DirectoryWatcher::eState_running)
        THROW(std::runtime_error("Could not start dir monitor!"));
}

void cResourceMonitor::stopMonitoring()
{
    std::lock_guard<std::recursive_mutex> hold(fMutex);
    stopLocked();
}

// The caller holds fMutex. getNotifications() uses this to stop the watcher in the middle of its
// own work.
void cResourceMonitor::stopLocked()
{
    if (fWatcher.stopMonitoring() != DirectoryWatcher::eState_stopped)
        THROW(std::runtime_error("Could not stop dir monitor!"));
}

bool cResourceMonitor::isOnline() { return fWatcher.getState() == DirectoryWatcher::eState_running; }

// A null database means the caller wants just the online changes gathered so far, and taking them
// hands them over. With a database, a running watcher is resynced against it; a stopped or failing
// one leads to the offline path at the end.
std::vector<cResourceNotification> cResourceMonitor::getNotifications(
    const std::vector<cResourceNotification>* iDatabase, Model::iProgress& iProgress)
{
    std::lock_guard<std::recursive_mutex> hold(fMutex);
    const auto finished = [&] { iProgress.setProgress(1.0f, 0, 1, "Finished", 0, 1, std::string()); };
    if (iDatabase == nullptr)
    {
        DirectoryWatcher::NotificationList taken = fWatcher.takeOnlineNotifications();
        finished();
        return convert(taken);
    }

    DirectoryWatcher::NotificationMap database;
    for (const cResourceNotification& record : *iDatabase)
    {
        DirectoryWatcher::Notification entry(resolveFolder(record.resource), utf8ToWide(record.name), record.time,
                                             record.size, record.isDirectory, record.action);
        // Records with the same cache key collapse into one, and the later record wins.
        database[DirectoryWatcher::cacheKey(entry)] = entry;
    }
    if (isOnline())
    {
        try
        {
            DirectoryWatcher::NotificationList changes = fWatcher.resyncExternalDb(database);
            finished();
            return convert(changes);
        }
        catch (const std::runtime_error& error)
        {
            if (tracing())
                logPrintf(eLogLevel_Info,
                          "Resyncing external db failed, stopping online ResourceMonitor. Error: %s", error.what());
            // After the stop, control leaves the try block and goes on to the offline path below,
            // so the caller still gets an answer. If the stop itself fails, its exception leaves
            // the method instead.
            stopLocked();
        }
        catch (...)
        {
            logPrintf(eLogLevel_Error,
                      "Resyncing external db failed with unknown exception, stopping online ResourceMonitor...");
            stopLocked();
            // Anything but a runtime_error goes on to the caller, with the watcher stopped and
            // without the offline attempt.
            throw;
        }
    }
    // The database can be moved away here because no later step reads it.
    fWatcher.resyncInternalDb(std::move(database));
    DirectoryWatcher::NotificationList changes = fWatcher.getOfflineNotifications(
        [&](float iFraction, int32_t iIndex, int32_t iTotal, const std::wstring& iRoot) {
            std::string text = "Finished";
            // An empty root keeps the text "Finished". Otherwise the text is the spec of the root,
            // or empty when the table doesn't know it.
            if (!iRoot.empty())
            {
                auto found = fFolders.find(withTrailingSeparator(genericForm(iRoot)));
                text = found == fFolders.end() ? std::string() : found->second;
            }
            // Negative values become 0, since a cast to unsigned would turn -1 into a huge index
            // or total.
            iProgress.setProgress(iFraction, uint64_t(iIndex < 0 ? 0 : iIndex), uint64_t(iTotal < 0 ? 0 : iTotal),
                                  text, 0, 1, std::string());
        });
    return convert(changes);
}

// Reads fFolders, so the caller must hold fMutex. The result can be shorter than the input,
// because unknown folders are left out.
std::vector<cResourceNotification> cResourceMonitor::convert(const DirectoryWatcher::NotificationList& iNotifications)
{
    std::vector<cResourceNotification> result;
    result.reserve(iNotifications.size());
    for (const DirectoryWatcher::Notification& notification : iNotifications)
    {
        const std::wstring folder = withTrailingSeparator(genericForm(notification.path));
        auto found = fFolders.find(folder);
        if (found == fFolders.end())
        {
            // A folder dropped while its changes were on the way: the rest still counts.
            LOG_INFO("ResourceMonitor: skipping a notification of a folder not monitored: %s",
                     wideToUtf8(folder).c_str());
            continue;
        }
        cResourceNotification record;
        record.resource = found->second;
        record.name = wideToUtf8(notification.name);
        record.size = notification.size;
        record.time = notification.time;
        record.isDirectory = notification.isDir;
        record.action = notification.action;
        result.push_back(std::move(record));
    }
    return result;
}

void cResourceMonitor::onChange()
{
    std::shared_ptr<Model::iStore> store = fStore.lock();
    if (!store)
        return;
    // The count lives in a float, which holds whole numbers exactly up to 16777216. The mask keeps
    // it within that range: 16777215 + 1 masked with 0xFFFFFF gives 0, so listeners should look
    // for a different value, not a larger one.
    const int32_t count = (int32_t(store->getFloat(fNotifyCountId)) + 1) & kNotifyCountMask;
    store->setFloatInAllStores(fNotifyCountId, float(count));
}

void cResourceMonitor::onError(bool iNeedsResync, const std::string& iMessage)
{
    const bool trace = tracing();
    if (trace)
        logPrintf(eLogLevel_Info, "ResourceMonitor error: [%s] %s", iNeedsResync ? "online" : "offline",
                  iMessage.c_str());
    const std::string text = std::string("{ needsResync = ") + (iNeedsResync ? "true" : "false") +
                             ", message = " + quoteString(iMessage) + " }";
    if (trace)
        logPrintf(eLogLevel_Info, "%s", text.c_str());
    // The locked pointer keeps the store alive across both writes below.
    std::shared_ptr<Model::iStore> store = fStore.lock();
    if (!store)
        return;
    // The empty write first, so the same error twice is still a change.
    store->setStringInAllStores(fLastErrorId, "");
    store->setStringInAllStores(fLastErrorId, text.c_str());
}
