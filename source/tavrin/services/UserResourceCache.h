#pragma once
// The user-resource cache of the services object: one entry per key, loaded on first use through
// the loader of the key's kind letter ('A'..'C') or the bitmap processor of its processor letter
// ('a'..'f'), and unloaded least recently used first once usage reaches the budget.
//
// File key:      "|||" <kind letter> <extra> "@@@" <F|_> <domain> ":" <path>
// Processed key: <source key> "|||" <processor letter> <blank-separated arguments>

#include "tavrin/globals/UserResource.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

class iQZResourceInputStream;
class iTavrinGlobals;

// (stream, possibly empty; the resource's path; the key's extra text; size out) -> the object.
typedef std::shared_ptr<iUserResourceBase> (*tUserResourceLoader)(const std::shared_ptr<iQZResourceInputStream>& iStream,
                                                                  const std::string& iPath, const std::string& iExtra,
                                                                  int64_t& oSize);
// (services object; whole processed key; processor index; size out) -> the object.
typedef std::shared_ptr<iUserResourceBase> (*tUserResourceProcessor)(iTavrinGlobals& iGlobals, const std::string& iKey,
                                                                     int iIndex, int64_t& oSize);

namespace QVR::ResourceCache
{
    constexpr int64_t kDefaultBudgetBytes = 129000000;
    constexpr int32_t kPurgedTick = 2147483647;
    int64_t getUsage();
    int64_t getBudget();
    void setBudget(int64_t iBytes);
    void addUsage(int64_t iBytes);
    int32_t getAccessTick();
    int32_t nextAccessTick();
    // Usage 0, budget kDefaultBudgetBytes.
    void resetCounters();

    // The process-wide tables registerUserResourceLoaders fills.
    std::vector<tUserResourceLoader>& loaderTable();
    std::vector<tUserResourceProcessor>& processorTable();
}

// Position of the last "|||" (-1: none) and the position after the leftmost "@@@" right of it (-1: none).
std::pair<int64_t, int64_t> findUserResourceKeySeparators(const std::string& iKey);

// A file key; throws std::invalid_argument for what no key can hold (see iTavrinGlobals).
std::string makeUserResourceKeyText(int iKind, const std::string& iDomain, const std::string& iPath, bool iFlat,
                                    const std::string& iExtra);

struct cProcessedUserResourceKey
{
    std::string sourceKey;  // empty when the last "|||" is at the start
    std::vector<std::string> arguments;
};
cProcessedUserResourceKey parseProcessedUserResourceKey(const std::string& iKey);

class cUserResourceCache;

class cTavrinGlobalsCachedUserResource : public iSharedUserResource
{
public:
    cTavrinGlobalsCachedUserResource(std::string iKey, std::weak_ptr<cUserResourceCache> iCache);
    ~cTavrinGlobalsCachedUserResource() override;

    std::shared_ptr<iUserResourceBase> getResource(bool iReload) override;
    void unload() override;
    const std::string& getKey() override { return fKey; }

    int32_t getLastAccessTick() const { return fLastAccessTick.load(); }
    void setLastAccessTick(int32_t iTick) { fLastAccessTick.store(iTick); }
    int64_t getSize() const { return fSize.load(); }
    int32_t getAccessCount() const { return fAccessCount.load(); }
    // Unloads unless a load of this entry is running on another thread; false then.
    bool tryUnload();

private:
    void unloadLocked();
    std::shared_ptr<iUserResourceBase> load(cUserResourceCache& iCache, int64_t& oSize);

    std::atomic<int32_t> fLastAccessTick{0};
    std::atomic<int64_t> fSize{0};
    const std::string fKey;
    // Loads and unloads of one entry run one at a time.
    // Recursive: a purge started by a load on this thread may look at this entry again.
    std::recursive_mutex fMutex;
    std::shared_ptr<iUserResourceBase> fResource;
    std::atomic<int32_t> fAccessCount{0};
    std::weak_ptr<cUserResourceCache> fCache;
};

// The table of entries. The services object owns it; entries keep it only weakly and refuse to load
// once the services object is gone.
class cUserResourceCache : public std::enable_shared_from_this<cUserResourceCache>
{
public:
    explicit cUserResourceCache(iTavrinGlobals& iOwner);

    std::shared_ptr<iSharedUserResource> getEntry(const std::string& iKey);
    void purge(int iPercent);
    iTavrinGlobals& getOwner() { return fOwner; }

private:
    iTavrinGlobals& fOwner;
    std::mutex fTableMutex;
    std::map<std::string, std::shared_ptr<cTavrinGlobalsCachedUserResource>> fEntries;
    // One purge at a time; the table is only copied under its own mutex, so a purge never waits
    // for a load while it holds the table.
    std::mutex fPurgeMutex;
};
