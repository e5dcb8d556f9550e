#pragma once
// The chunk store's memory of item sizes and file ids, bounded whatever the store holds: at most
// kMaxEntries paths and kMaxPathBytes of path text; past either, the entry used longest ago goes.

#include <cstdint>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>

class cPathInfoCache
{
public:
    struct tPathInfo
    {
        uint64_t fSize;
        int64_t fFileId;
    };

    static inline constexpr size_t kMaxEntries = 4096;
    static inline constexpr size_t kMaxPathBytes = 1048576;

    // The entry for the path, now the most recently used, or null.
    const tPathInfo* find(const std::string& iPath);
    void put(const std::string& iPath, const tPathInfo& iInfo);
    void erase(const std::string& iPath);
    void clear();

    size_t size() const { return fIndex.size(); }
    size_t pathBytes() const { return fPathBytes; }

private:
    struct tEntry
    {
        std::string fPath;
        tPathInfo fInfo;
    };

    void evictBeyondBounds();

    // Most recently used first. The index's keys view the paths held in the list's nodes, which
    // stay where they are until their entry goes.
    std::list<tEntry> fEntries;
    std::unordered_map<std::string_view, std::list<tEntry>::iterator> fIndex;
    size_t fPathBytes = 0;
};
