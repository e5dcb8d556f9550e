// Offline scans of the watched folders and the resynchronisation of the cache with the owner's copy.

#include "DirectoryWatcher.h"
#include "WatcherPaths.h"

#include "platform/common/FileUtils.h"
#include "platform/common/LogUtils.h"
#include "platform/common/StringUtils.h"
#include "platform/common/TraceScope.h"
#include "platform/os/FileIdentity.h"

#include <filesystem>
#include <stdexcept>

using namespace QVR::Watcher;

namespace
{
    // Scans nest (a scan of changes adds new folders with addAllInPath); the outermost one starts
    // with nothing entered.
    class cScanDepth
    {
    public:
        cScanDepth(int& ioDepth, std::set<std::pair<uint64_t, uint64_t>>& ioEntered) : fDepth(ioDepth)
        {
            if (fDepth++ == 0)
                ioEntered.clear();
        }
        ~cScanDepth() { --fDepth; }
        cScanDepth(const cScanDepth&) = delete;
        cScanDepth& operator=(const cScanDepth&) = delete;

    private:
        int& fDepth;
    };
}

std::vector<std::wstring> DirectoryWatcher::listScanItems(const std::wstring& iPath, const std::wstring& iRoot)
{
    std::vector<std::wstring> items;
    if (comparePaths(iPath, iRoot) == 0)
    {
        enterFolderOnce(iRoot);
        appendChildren(iRoot, items);
    }
    else
        items.push_back(iPath);
    return items;
}

bool DirectoryWatcher::enterFolderOnce(const std::wstring& iFolder)
{
    const std::string path = wideToUtf8(iFolder);
    QVR::OS::tFileIdentity folder;
    if (QVR::OS::getFileIdentity(path, true, folder) != 0)
        return true;  // listing it reports the problem
    const bool entered = !fScanEntered.insert({folder.fDevice, folder.fInode}).second;
    if (!entered)
        return true;
    // A folder reached by its own name is always entered: without links a walk cannot come back.
    QVR::OS::tFileIdentity entry;
    const bool isLink = QVR::OS::getFileIdentity(path, false, entry) == 0 && entry.fIsLink;
    if (isLink && traceEnabled)
        LOG_DEBUG("[DirectoryWatcher] Not entering the linked folder %s again", path.c_str());
    return !isLink;
}

DirectoryWatcher::NotificationList DirectoryWatcher::addAllInPath(const std::wstring& iPath, const std::wstring& iRoot,
                                                                  const ProgressCallback& iProgress)
{
    cLogContext context("DW:addAllInPath");
    std::lock_guard<std::recursive_mutex> cacheHold(cacheMutex);
    cScanDepth depth(fScanDepth, fScanEntered);
    if (fScanDepth == 1 && comparePaths(iPath, iRoot) != 0)
    {
        // A folder added below the root: the folders above it are on the walk too.
        for (std::wstring above = parentPath(iPath); isInsideFolder(above, iRoot); above = parentPath(above))
            enterFolderOnce(above);
        enterFolderOnce(iRoot);
    }
    NotificationList result;
    std::vector<std::wstring> items = listScanItems(iPath, iRoot);
    const size_t rootLength = iRoot.size();
    for (size_t i = 0; i < items.size(); ++i)
    {
        if (iProgress)
            iProgress(static_cast<float>(i) / static_cast<float>(items.size()));
        const std::wstring item = items[i];  // a copy: the list grows below
        FileInfo info;
        try
        {
            info = readFileInfo(item);
        }
        catch (const std::runtime_error& error)
        {
            reportError(false, std::string("Error in addAllInPath: ") + error.what());
            continue;
        }
        catch (const std::exception&)
        {
            LOG_INFO("[DirectoryWatcher] Offline scan error in addAllInPath: %s", wideToUtf8(item).c_str());
            throw;
        }
        if (isFilteredOut(item, info.isDir))
            continue;  // a filtered folder is not entered
        if (item.size() > rootLength)
        {
            Notification added(iRoot, item.substr(rootLength + 1), info.time, info.size, info.isDir, eAction_added);
            result.push_back(added);
            addToInternalCache(added);
            traceNotification(added, true);
        }
        if (info.isDir && enterFolderOnce(item))
        {
            try
            {
                appendChildren(item, items);
            }
            catch (const std::runtime_error& error)
            {
                // The folder is reported; what it holds cannot be, and the scan goes on.
                reportError(false, std::string("Error in addAllInPath: ") + error.what());
            }
        }
    }
    if (iProgress)
        iProgress(1.0f);
    return result;
}

DirectoryWatcher::NotificationList& DirectoryWatcher::scanChangesInPath(NotificationList& ioResult,
                                                                        NotificationMap& ioCache,
                                                                        const std::wstring& iPath,
                                                                        const std::wstring& iRoot,
                                                                        const ProgressCallback& iProgress)
{
    cLogContext context("DW:scanChangesInPath");
    std::lock_guard<std::recursive_mutex> cacheHold(cacheMutex);
    cScanDepth depth(fScanDepth, fScanEntered);
    ioResult.clear();
    std::vector<std::wstring> items = listScanItems(iPath, iRoot);
    const size_t rootLength = iRoot.size();
    for (size_t i = 0; i < items.size(); ++i)
    {
        if (iProgress)
            iProgress(static_cast<float>(i) / static_cast<float>(items.size()));
        const std::wstring item = items[i];
        FileInfo info;
        try
        {
            info = readFileInfo(item);
        }
        catch (const std::runtime_error& error)
        {
            reportError(false, std::string("Error in scanChangesInPath: ") + error.what());
            keepUnreadableAsSeen(ioCache, item);
            continue;
        }
        catch (const std::exception&)
        {
            LOG_INFO("[DirectoryWatcher] Offline scan error in scanChangesInPath: %s", wideToUtf8(item).c_str());
            throw;
        }
        if (isFilteredOut(item, info.isDir))
            continue;

        auto cached = ioCache.find(item);
        if (cached == ioCache.end())
        {
            const size_t index = i;
            const size_t count = items.size();
            ProgressCallback part;
            if (iProgress)
                part = [&iProgress, index, count](float iFraction) {
                    iProgress((static_cast<float>(index) + iFraction) / static_cast<float>(count));
                };
            NotificationList added = addAllInPath(item, iRoot, part);
            ioResult.insert(ioResult.end(), added.begin(), added.end());
        }
        else if (info.isDir)
        {
            cached->second.action = eAction_none;
            if (!enterFolderOnce(item))
                continue;
            try
            {
                appendChildren(item, items);
            }
            catch (const std::runtime_error& error)
            {
                reportError(false, std::string("Error in scanChangesInPath: ") + error.what());
                keepUnreadableAsSeen(ioCache, item);
            }
        }
        else if (info.time == cached->second.time && info.size == cached->second.size)
            cached->second.action = eAction_none;
        else if (item.size() > rootLength)
        {
            // A failure of this second size query ends the root's scan (see getOfflineNotifications).
            const auto size = static_cast<int64_t>(std::filesystem::file_size(QVR::pathFromWide(item)));
            Notification modified(iRoot, item.substr(rootLength + 1), info.time, size, info.isDir, eAction_modified);
            ioResult.push_back(modified);
            cached->second = modified;
            traceNotification(modified, true);
        }
    }
    if (iProgress)
        iProgress(1.0f);
    return ioResult;
}

// An entry that exists but cannot be read is not reported as removed, and neither is what the
// cache holds below it: the scripts would take it for deleted.
void DirectoryWatcher::keepUnreadableAsSeen(NotificationMap& ioCache, const std::wstring& iItem)
{
    if (!mayExist(iItem))
        return;
    auto cached = ioCache.find(iItem);
    if (cached == ioCache.end())
        return;
    cached->second.action = eAction_none;
    if (!cached->second.isDir)
        return;
    for (auto& entry : ioCache)
        if (isInsideFolder(entry.first, iItem))
            entry.second.action = eAction_none;
}

DirectoryWatcher::NotificationList DirectoryWatcher::getOfflineNotifications(const ScanProgressCallback& iProgress)
{
    cLogContext context("DW:getOfflineNotifications");
    LOG_INFO("[DirectoryWatcher.getOfflineNotifications]");
    std::lock_guard<std::recursive_mutex> cacheHold(cacheMutex);
    for (auto& entry : internalCache)
        entry.second.action = eAction_removed;

    PathSet roots;
    {
        std::lock_guard<std::mutex> watcherHold(watcherMutex);
        roots = watchedPaths;
    }
    NotificationList result;
    int32_t index = 0;
    const auto total = static_cast<int32_t>(roots.size());
    for (const std::wstring& root : roots)
    {
        try
        {
            if (!isExistingFolder(root))
                continue;  // its entries are reported removed below
            ProgressCallback part;
            if (iProgress)
                part = [&iProgress, &index, total, &root](float iFraction) { iProgress(iFraction, index, total, root); };
            NotificationList found;
            scanChangesInPath(found, internalCache, root, root, part);
            result.insert(result.end(), found.begin(), found.end());
            ++index;
        }
        catch (const std::runtime_error& error)
        {
            reportError(false, std::string("Unhandled error in scanChangesInPath: ") + error.what());
            ++index;
        }
        catch (const std::exception&)
        {
            LOG_INFO("[DirectoryWatcher] Offline scan error: %s", wideToUtf8(root).c_str());
            throw;
        }
    }

    for (auto entry = internalCache.begin(); entry != internalCache.end();)
    {
        if (entry->second.action == eAction_removed)
        {
            result.push_back(entry->second);
            traceNotification(entry->second, true);
            entry = internalCache.erase(entry);
        }
        else
            ++entry;
    }
    if (iProgress)
        iProgress(1.0f, total - 1, total, std::wstring());
    return result;
}

void DirectoryWatcher::resyncInternalDb(NotificationMap iExternalDb)
{
    cLogContext context("DW:resyncInternalDb");
    LOG_INFO("[DirectoryWatcher.resyncInternalDb]");
    std::lock_guard<std::recursive_mutex> cacheHold(cacheMutex);
    internalCache = std::move(iExternalDb);
}

DirectoryWatcher::NotificationList DirectoryWatcher::resyncExternalDb(NotificationMap iExternalDb)
{
    cLogContext context("DW:resyncExternalDb");
    LOG_INFO("[DirectoryWatcher.resyncExternalDb]");
    std::lock_guard<std::recursive_mutex> cacheHold(cacheMutex);
    NotificationList result;
    for (auto& entry : iExternalDb)
        entry.second.action = eAction_removed;
    for (const auto& entry : internalCache)
    {
        const Notification& current = entry.second;
        auto external = iExternalDb.find(entry.first);
        if (external == iExternalDb.end())
        {
            Notification added = current;
            added.action = eAction_added;
            result.push_back(std::move(added));
        }
        else if (!current.isDir && external->second.time != current.time)
        {
            if (traceEnabled)
                LOG_DEBUG("[DirectoryWatcher.resyncExternalDb] Different timestamps %s %lld %lld:",
                          wideToUtf8(entry.first).c_str(), static_cast<long long>(external->second.time),
                          static_cast<long long>(current.time));
            iExternalDb.erase(external);
            Notification modified = current;
            modified.action = eAction_modified;
            result.push_back(std::move(modified));
        }
        else
            iExternalDb.erase(external);
    }
    for (auto& entry : iExternalDb)
        result.push_back(std::move(entry.second));
    return result;
}
