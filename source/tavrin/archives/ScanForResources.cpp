/*
 * Walks the catalogs of a resource domain into a map and offers the entries to registered actions.
 * scan takes the domain's map from a process-wide cache, or has openResourceCatalog open the
 * domain and scanFolderForResources fill a new map. One mutex guards the cache through lookup,
 * walk and store; the actions run after its release, over a shared pointer to a finished map.
 * Actions have to be added before scan, which serves them in the order of addAction.
 */
#include "ScanForResources.h"

#include "ExternalResourceCatalog.h"
#include "platform/common/Exceptions.h"
#include "platform/common/FileUtils.h"
#include "platform/common/StringUtils.h"
#include "platform/common/TeqThreads.h"

#include <filesystem>

namespace
{
    // Made on first use (thread-safe), and kept for the whole process.
    TeqThreads::Mutex& scanLock()
    {
        // The mutex is not deleted, so it outlives static destructors that may still scan at exit.
        static TeqThreads::Mutex* sLock = new TeqThreads::Mutex();
        return *sLock;
    }

    std::map<std::string, std::shared_ptr<const tScanResult>>& scanCache()
    {
        static auto* sCache = new std::map<std::string, std::shared_ptr<const tScanResult>>();
        return *sCache;
    }

    bool beginsWith(const std::wstring& iText, const std::wstring& iStart)
    {
        return iText.compare(0, iStart.size(), iStart) == 0;
    }

    bool isIgnoredCatalog(const std::wstring& iName, const std::vector<std::wstring>& iExclusions)
    {
        // These are prefix tests, so a folder named ".github" or "IGNORED" is left out as well.
        if (beginsWith(iName, L".svn") || beginsWith(iName, L".git") || beginsWith(iName, L"IGNORE"))
            return true;
        // An empty exclusion would hide every folder of the domain; it stands for nothing.
        for (const std::wstring& exclusion : iExclusions)
            if (!exclusion.empty() && beginsWith(iName, exclusion))
                return true;
        return false;
    }

    std::wstring nameOf(iQZResourceCatalog& iCatalog, int iIndex)
    {
        wchar_t name[kResourceNameBufferSize];
        iCatalog.getName(iIndex, name);
        return name;
    }
}

void cScanForResources::addAction(iScanForResourcesAction* iAction, const char* iExtensions)
{
    if (iExtensions == nullptr || *iExtensions == '\0')
    {
        fActions.emplace_back(iAction, std::string());
        return;
    }
    std::string list(iExtensions);
    size_t start = 0;
    while (start < list.size())
    {
        // "wav;aif" registers the action twice, under "wav" and under "aif". A ";" at the very end
        // adds nothing, as start then equals the list's size.
        size_t end = list.find(';', start);
        if (end == std::string::npos)
            end = list.size();
        fActions.emplace_back(iAction, list.substr(start, end - start));
        start = end + 1;
    }
}

void cScanForResources::scan(iResourceScanService& iService, const char* iDomain, bool iForceRescan, bool)
{
    LOG_INFO("Scanning %s", iDomain);
    std::shared_ptr<const tScanResult> result;
    {
        // The lock spans the walk too: a second thread asking for the same domain waits, then
        // finds the stored map unless it forces a rescan.
        TeqThreads::MutexLock hold(scanLock());
        auto& cache = scanCache();
        auto cached = cache.find(iDomain);
        if (cached != cache.end())
        {
            // The old entry goes before the new walk, so a rescan that throws leaves nothing
            // cached for the domain.
            if (iForceRescan)
                cache.erase(cached);
            else
                result = cached->second;
        }
        if (!result)
        {
            LOG_INFO("Refreshing scan cache");
            auto fresh = std::make_shared<tScanResult>();
            std::shared_ptr<iQZResourceCatalog> catalog = openResourceCatalog(iService, iDomain);
            if (catalog)
            {
                const std::vector<std::wstring>& exclusions = iService.getScanExclusions(iDomain);
                scanFolderForResources(this, L"", catalog, exclusions, *fresh, 0);
                catalog.reset();
                cache[iDomain] = fresh;
            }
            // A domain whose folder is missing is not kept: it is found as soon as it exists.
            result = std::move(fresh);
        }
    }
    // Outside the lock, so that an action may start another scan.
    for (const auto& [action, extension] : fActions)
        for (const auto& [key, entry] : *result)
            if (extension.empty() || hasExtension(key.second.c_str(), extension.c_str()))
                action->onResourceFound(key.first, key.second, entry.fRef);
}

void scanFolderForResources(cScanForResources* iScanner, const std::wstring& iPrefix,
                            const std::shared_ptr<iQZResourceCatalog>& iCatalog,
                            const std::vector<std::wstring>& iExclusions, tScanResult& ioResult, int iDepth)
{
    const std::string prefix = ConvertToUTF8(iPrefix);
    LOG_DEBUG("Scanning for resources in %s", prefix.c_str());
    // The domain's own level has depth 0, so levels 0 to 19 are listed. A catalog at the limit
    // still has its own entry, written by the caller, but no contents.
    if (iDepth >= cScanForResources::kMaxDepth)
        return;

    const int count = iCatalog->getCount();
    std::vector<bool> isCatalog(static_cast<size_t>(count));
    for (int index = 0; index < count; ++index)
    {
        const std::string name = ConvertToUTF8(nameOf(*iCatalog, index));
        isCatalog[index] = iCatalog->isCatalog(index);
        // Files are kept unless their name starts with "._". A "kofra" archive is kept by its
        // extension even if it counts as a catalog, so it can appear as a file here and as a
        // folder below.
        if ((!isCatalog[index] && name.compare(0, 2, "._") != 0) || hasExtension(name.c_str(), "kofra"))
            ioResult[{prefix, name}] = cScanResultEntry{false, cResourceRef(iCatalog, index)};
    }

    for (int index = 0; index < count; ++index)
    {
        if (!isCatalog[index])
            continue;
        const std::wstring name = nameOf(*iCatalog, index);
        std::shared_ptr<iQZResourceCatalog> sub = iCatalog->openCatalog(index);
        if (!sub)
        {
            LOG_INFO("Warning: could not open catalog %s", ConvertToUTF8(name).c_str());
            continue;
        }
        if (isIgnoredCatalog(name, iExclusions))
        {
            LOG_INFO("Ignoring catalog %s", ConvertToUTF8(name).c_str());
            continue;
        }
        // From the top level, "Drums" gives the key ("Drums/", ""), and a file in it gets
        // ("Drums/", "kick.wav"). The empty name sorts first, so an action meets a folder before
        // its files.
        const std::wstring subPrefix = iPrefix + name + L"/";
        ioResult[{ConvertToUTF8(subPrefix), std::string()}] = cScanResultEntry{true, cResourceRef(iCatalog, index)};
        scanFolderForResources(iScanner, subPrefix, sub, iExclusions, ioResult, iDepth + 1);
    }
}

std::shared_ptr<iQZResourceCatalog> openResourceCatalogI(iResourceScanService& iService, const char* iDomain)
{
    const std::wstring path = iService.getResourcePath(iDomain, nullptr);
    std::error_code failure;
    // symlink_status does not follow a link, so a link whose target is gone still counts as
    // present. A failed query fills the error code and counts as absent instead of throwing.
    if (!std::filesystem::exists(std::filesystem::symlink_status(QVR::pathFromWide(path), failure)))
        return nullptr;
    std::wstring name = utf8ToWide(iDomain);
    return std::make_shared<cQZExternalResourceCatalog>(std::vector<std::wstring>{path},
                                                        std::vector<std::wstring>{name});
}

std::shared_ptr<iQZResourceCatalog> openResourceCatalog(iResourceScanService& iService, const char* iDomain)
{
    std::shared_ptr<iQZResourceCatalog> domain = openResourceCatalogI(iService, iDomain);
    LOG_DEBUG("openResourceCatalogI: %s %p", iDomain, static_cast<void*>(domain.get()));
    if (!domain)
        return nullptr;
    std::wstring name = utf8ToWide(iDomain);
    if (name.size() > static_cast<size_t>(kResourceNameMaxLength))
        name.resize(kResourceNameMaxLength);
    const int index = domain->indexOf(name.c_str());
    if (index < 0)
        THROW(xQZException("Could not find catalog (" + std::string(iDomain) + ")"));
    LOG_DEBUG("openResourceCatalog: %s %d", iDomain, index);
    // domain is the one-entry wrapper; opening that entry gives the catalog of the folder or
    // archive itself.
    std::shared_ptr<iQZResourceCatalog> catalog = domain->openCatalog(index);
    if (!catalog)
        THROW(xQZException("Could not open catalog (" + std::string(iDomain) + ")"));
    return catalog;
}

void clearResourceScanCache()
{
    // A scan that is handing out results holds its own shared pointer, so its map outlives the
    // clearing.
    TeqThreads::MutexLock hold(scanLock());
    scanCache().clear();
}
