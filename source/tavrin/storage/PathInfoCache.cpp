#include "PathInfoCache.h"

const cPathInfoCache::tPathInfo* cPathInfoCache::find(const std::string& iPath)
{
    const auto found = fIndex.find(iPath);
    if (found == fIndex.end())
        return nullptr;
    fEntries.splice(fEntries.begin(), fEntries, found->second);
    return &found->second->fInfo;
}

void cPathInfoCache::put(const std::string& iPath, const tPathInfo& iInfo)
{
    const auto found = fIndex.find(iPath);
    if (found != fIndex.end())
    {
        found->second->fInfo = iInfo;
        fEntries.splice(fEntries.begin(), fEntries, found->second);
        return;
    }
    // A path longer than the whole budget is not kept at all.
    if (iPath.size() > kMaxPathBytes)
        return;
    fEntries.push_front(tEntry{iPath, iInfo});
    fIndex.emplace(fEntries.front().fPath, fEntries.begin());
    fPathBytes += iPath.size();
    evictBeyondBounds();
}

void cPathInfoCache::erase(const std::string& iPath)
{
    const auto found = fIndex.find(iPath);
    if (found == fIndex.end())
        return;
    const auto entry = found->second;
    fIndex.erase(found);
    fPathBytes -= entry->fPath.size();
    fEntries.erase(entry);
}

void cPathInfoCache::clear()
{
    fIndex.clear();
    fEntries.clear();
    fPathBytes = 0;
}

void cPathInfoCache::evictBeyondBounds()
{
    while (fIndex.size() > kMaxEntries || fPathBytes > kMaxPathBytes)
    {
        const auto oldest = std::prev(fEntries.end());
        fIndex.erase(std::string_view(oldest->fPath));
        fPathBytes -= oldest->fPath.size();
        fEntries.pop_back();
    }
}
