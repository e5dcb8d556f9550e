/*
 * Builds and parses resource keys, hands out one entry per key and loads an entry's object when
 * getResource needs it. getResource may purge before it loads; load then picks a registered loader
 * or processor by the key's letter, and the size that function reports is charged to a
 * process-wide counter until unloadLocked takes it off again. The table mutex guards lookups, an
 * entry's own mutex guards its object, and the counters are atomics. The loader and processor
 * tables have to be filled before the first load, or load refuses the key.
 */
#include "UserResourceCache.h"

#include "platform/common/Exceptions.h"
#include "platform/common/LogUtils.h"
#include "platform/common/StringUtils.h"
#include "tavrin/globals/TavrinGlobalsInterface.h"

#include <algorithm>
#include <stdexcept>

namespace QVR::ResourceCache
{
    namespace
    {
        std::atomic<int64_t> gUsage{0};
        std::atomic<int64_t> gBudget{kDefaultBudgetBytes};
        std::atomic<int32_t> gAccessTick{0};
    }
    int64_t getUsage() { return gUsage.load(); }
    int64_t getBudget() { return gBudget.load(); }
    void setBudget(int64_t iBytes) { gBudget.store(iBytes); }
    void addUsage(int64_t iBytes) { gUsage.fetch_add(iBytes); }
    int32_t getAccessTick() { return gAccessTick.load(); }
    // fetch_add returns the old value, so 1 is added to report the new tick: with the counter at 0
    // the call returns 1.
    int32_t nextAccessTick() { return gAccessTick.fetch_add(1) + 1; }
    void resetCounters()
    {
        gUsage.store(0);
        gBudget.store(kDefaultBudgetBytes);
    }

    std::vector<tUserResourceLoader>& loaderTable()
    {
        // Nothing locks the vector itself, so it has to be filled before other threads start to
        // load.
        static std::vector<tUserResourceLoader> table;
        return table;
    }

    std::vector<tUserResourceProcessor>& processorTable()
    {
        static std::vector<tUserResourceProcessor> table;
        return table;
    }
}

namespace
{
    constexpr size_t kMaxDomainLength = 127;

    // Rounds down for the log lines: the default budget of 129000000 bytes shows as 123.
    int toMiB(int64_t iBytes) { return int(iBytes / 1048576); }

    [[noreturn]] void refuseKey(const std::string& iKey, const char* iWhy)
    {
        THROW(std::invalid_argument(std::string("Invalid user-resource key (") + iWhy + "): " + iKey));
    }
}

std::pair<int64_t, int64_t> findUserResourceKeySeparators(const std::string& iKey)
{
    int64_t file = -1;
    // Scanning from the right makes the last "|||" win, while each further "@@@" met on the way
    // overwrites file, so the leftmost of those wins. "|||A@@@_gfx:a.png" gives {0, 7}. A key
    // shorter than three characters skips the loop and gives {-1, -1}.
    for (int64_t position = int64_t(iKey.size()) - 3; position >= 0; --position)
    {
        if (iKey.compare(size_t(position), 3, "@@@") == 0)
            file = position + 3;
        else if (iKey.compare(size_t(position), 3, "|||") == 0)
            return {position, file};
    }
    return {-1, file};
}

std::string makeUserResourceKeyText(int iKind, const std::string& iDomain, const std::string& iPath, bool iFlat,
                                    const std::string& iExtra)
{
    if (iKind < 0 || iKind > eUserResourceKind_sample)
        THROW(std::invalid_argument("Invalid user-resource kind: " + std::to_string(iKind)));
    // load ends the domain at the first colon, so a colon in here would push part of the domain
    // into the path. The path itself may hold colons.
    if (iDomain.size() > kMaxDomainLength || iDomain.find(':') != std::string::npos)
        THROW(std::invalid_argument("Invalid domain for a user-resource key: " + iDomain));
    if (iExtra.find("|||") != std::string::npos || iExtra.find("@@@") != std::string::npos)
        THROW(std::invalid_argument("Invalid extra text for a user-resource key: " + iExtra));
    // Kind 1, domain "gfx", path "a.ttf", no extra text and iFlat false give "|||B@@@_gfx:a.ttf".
    return "|||" + std::string(1, char('A' + iKind)) + iExtra + "@@@" + (iFlat ? "F" : "_") + iDomain + ":" + iPath;
}

cProcessedUserResourceKey parseProcessedUserResourceKey(const std::string& iKey)
{
    const auto separators = findUserResourceKeySeparators(iKey);
    if (separators.first < 0 || size_t(separators.first) + 3 >= iKey.size())
        refuseKey(iKey, "no processing step");
    // Skips the separator and the processor letter. In "|||A@@@_gfx:a.png|||a64 32" the last "|||"
    // is at 17, so the arguments start at 21 and read "64 32", and the source key is the first 17
    // characters.
    const size_t begin = size_t(separators.first) + 4;
    const size_t end = separators.second >= 0 ? size_t(separators.second) - 3 : iKey.size();
    cProcessedUserResourceKey result;
    const std::string arguments = end > begin ? iKey.substr(begin, end - begin) : std::string();
    if (!arguments.empty())
        splitString(result.arguments, arguments, " ");
    if (separators.first > 0)
        result.sourceKey = iKey.substr(0, size_t(separators.first));
    return result;
}

// ---- Entries

cTavrinGlobalsCachedUserResource::cTavrinGlobalsCachedUserResource(std::string iKey,
                                                                   std::weak_ptr<cUserResourceCache> iCache)
    : fKey(std::move(iKey)), fCache(std::move(iCache))
{
}

cTavrinGlobalsCachedUserResource::~cTavrinGlobalsCachedUserResource()
{
    if (fAccessCount.load() == 0)
        LOG_DEBUG("Unaccessed resource %s", fKey.c_str());
    // Needs no lock, since no owner is left that could use the entry, but its size still has to
    // leave the usage counter.
    unloadLocked();
}

std::shared_ptr<iUserResourceBase> cTavrinGlobalsCachedUserResource::getResource(bool iReload)
{
    fAccessCount.fetch_add(1);
    fLastAccessTick.store(QVR::ResourceCache::getAccessTick());
    std::shared_ptr<cUserResourceCache> cache = fCache.lock();
    if (!cache)
        THROW(std::runtime_error("The user-resource cache is gone, cannot load " + fKey));
    {
        std::lock_guard<std::recursive_mutex> hold(fMutex);
        if (iReload && fResource)
            unloadLocked();
        if (fResource)
            return fResource;
    }
    // Purged without this entry's lock: a purge may wait for loads of other entries.
    if (QVR::ResourceCache::getUsage() >= QVR::ResourceCache::getBudget())
        cache->purge(10);
    // The lock was free during the purge, so another thread may have loaded the object meanwhile.
    // Testing again keeps it from being loaded and charged twice.
    std::lock_guard<std::recursive_mutex> hold(fMutex);
    if (!fResource)
    {
        int64_t size = 0;
        // If load throws, the entry stays empty with nothing charged, and the next getResource
        // tries again.
        std::shared_ptr<iUserResourceBase> loaded = load(*cache, size);
        fResource = std::move(loaded);
        fSize.store(size);
        QVR::ResourceCache::addUsage(size);
    }
    return fResource;
}

std::shared_ptr<iUserResourceBase> cTavrinGlobalsCachedUserResource::load(cUserResourceCache& iCache, int64_t& oSize)
{
    const auto separators = findUserResourceKeySeparators(fKey);
    if (separators.first < 0 || size_t(separators.first) + 3 >= fKey.size())
        refuseKey(fKey, "no kind letter");
    const size_t kindPosition = size_t(separators.first) + 3;
    const char kind = fKey[kindPosition];
    // A lower-case letter marks a processed key. The processor gets the whole key, because it has
    // to find its source key and arguments in it.
    if (kind >= 'a' && kind <= 'z')
    {
        const size_t index = size_t(kind - 'a');
        const auto& processors = QVR::ResourceCache::processorTable();
        if (index >= processors.size() || processors[index] == nullptr)
            refuseKey(fKey, "unknown processor letter");
        return processors[index](iCache.getOwner(), fKey, int(index), oSize);
    }
    const size_t index = size_t(kind - 'A');
    const auto& loaders = QVR::ResourceCache::loaderTable();
    if (kind < 'A' || kind > 'Z' || index >= loaders.size() || loaders[index] == nullptr)
        refuseKey(fKey, "unknown kind letter");
    if (separators.second < 0 || size_t(separators.second) >= fKey.size())
        refuseKey(fKey, "no resource after @@@");
    const size_t file = size_t(separators.second);
    // In "|||Abig@@@_gfx:a.png" the kind letter is at 3 and file is 10, so three characters from 4
    // on are taken: "big". The domain below starts at file + 1, past the F or _ mark.
    const std::string extra = fKey.substr(kindPosition + 1, file - 3 - (kindPosition + 1));
    const size_t colon = fKey.find(':', file + 1);
    if (colon == std::string::npos)
        refuseKey(fKey, "no domain");
    const std::string domain = fKey.substr(file + 1, colon - file - 1);
    if (domain.size() > kMaxDomainLength)
        refuseKey(fKey, "domain too long");
    const std::string path = fKey.substr(colon + 1);
    std::shared_ptr<iQZResourceInputStream> stream = iCache.getOwner().openResource(domain.c_str(), path.c_str(), true);
    return loaders[index](stream, path, extra, oSize);
}

void cTavrinGlobalsCachedUserResource::unload()
{
    std::lock_guard<std::recursive_mutex> hold(fMutex);
    unloadLocked();
}

bool cTavrinGlobalsCachedUserResource::tryUnload()
{
    // Does not wait, so a purge cannot stall on an entry that is busy loading elsewhere.
    std::unique_lock<std::recursive_mutex> hold(fMutex, std::try_to_lock);
    if (!hold.owns_lock())
        return false;
    unloadLocked();
    return true;
}

void cTavrinGlobalsCachedUserResource::unloadLocked()
{
    // The exchange leaves 0 behind, so a second unload subtracts nothing. The reset drops only the
    // cache's reference: callers still holding the object keep it alive, though it no longer
    // counts as usage.
    QVR::ResourceCache::addUsage(-fSize.exchange(0));
    fResource.reset();
}

// ---- Table

cUserResourceCache::cUserResourceCache(iTavrinGlobals& iOwner) : fOwner(iOwner) {}

std::shared_ptr<iSharedUserResource> cUserResourceCache::getEntry(const std::string& iKey)
{
    std::lock_guard<std::mutex> hold(fTableMutex);
    std::shared_ptr<cTavrinGlobalsCachedUserResource>& entry = fEntries[iKey];
    // weak_from_this needs the cache to be owned by a shared_ptr; otherwise the entry gets an
    // empty pointer and its getResource throws.
    if (!entry)
        entry = std::make_shared<cTavrinGlobalsCachedUserResource>(iKey, weak_from_this());
    return entry;
}

void cUserResourceCache::purge(int iPercent)
{
    const int64_t budget = QVR::ResourceCache::getBudget();
    LOG_INFO("resource purge start %d (max:%d) ", toMiB(QVR::ResourceCache::getUsage()), toMiB(budget));
    std::lock_guard<std::mutex> purging(fPurgeMutex);
    std::vector<std::shared_ptr<cTavrinGlobalsCachedUserResource>> order;
    {
        std::lock_guard<std::mutex> hold(fTableMutex);
        order.reserve(fEntries.size());
        for (const auto& entry : fEntries)
            order.push_back(entry.second);
    }
    // Oldest access first; the stable sort leaves entries with equal ticks in key order.
    std::stable_sort(order.begin(), order.end(), [](const auto& iFirst, const auto& iSecond) {
        return iFirst->getLastAccessTick() < iSecond->getLastAccessTick();
    });
    // With iPercent 10 and the default budget the target is 116100000 bytes, and unloading goes on
    // until usage is below that.
    const int64_t target = int64_t((100.0 - iPercent) * double(budget) / 100.0);
    const int32_t now = QVR::ResourceCache::getAccessTick();
    for (const auto& entry : order)
    {
        if (entry->getSize() == 0)
            continue;
        if (QVR::ResourceCache::getUsage() < target)
        {
            LOG_INFO("resource purge complete %d (max:%d) ", toMiB(QVR::ResourceCache::getUsage()), toMiB(budget));
            return;
        }
        LOG_INFO("  resource purge %s  %d kb, tickdiff: %d", entry->getKey().c_str(), int(entry->getSize() / 1024),
                 now - entry->getLastAccessTick());
        // The highest possible tick puts the entry last in later purges until getResource stamps
        // it again. It is set before the unload so that it cannot overwrite the stamp of a reload
        // that follows, and after the log line that needs the old tick.
        entry->setLastAccessTick(QVR::ResourceCache::kPurgedTick);
        entry->tryUnload();
    }
    LOG_INFO("resource purge complete2 %d (max:%d) ", toMiB(QVR::ResourceCache::getUsage()), toMiB(budget));
}
