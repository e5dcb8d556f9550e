#include "tavrin/storage/PathInfoCache.h"

#include <gtest/gtest.h>

#include <string>

// The cache keeps the paths used last, within both bounds, whatever is put into it.
TEST(PathInfoCache, KeepsThePathsUsedLastWithinItsBounds)
{
    struct tCase
    {
        const char* fName;
        size_t fPathBytes;
        size_t fKept;  // of the most recent paths
    };
    const tCase cases[] = {
        {"short paths, bounded by their count", 16, cPathInfoCache::kMaxEntries},
        {"long paths, bounded by their bytes", 4096, cPathInfoCache::kMaxPathBytes / 4096},
    };
    for (const tCase& c : cases)
    {
        SCOPED_TRACE(c.fName);
        cPathInfoCache cache;
        auto pathOf = [&](int iItem) {
            const std::string number = std::to_string(iItem);
            return std::string(c.fPathBytes - number.size(), 'p') + number;
        };
        // The first path is used again and again, so it stays however many come after it.
        for (int item = 0; item < 3 * static_cast<int>(cPathInfoCache::kMaxEntries); ++item)
        {
            cache.put(pathOf(item), cPathInfoCache::tPathInfo{static_cast<uint64_t>(item), item});
            ASSERT_NE(cache.find(pathOf(0)), nullptr) << item;
            ASSERT_LE(cache.size(), cPathInfoCache::kMaxEntries);
            ASSERT_LE(cache.pathBytes(), cPathInfoCache::kMaxPathBytes);
        }
        EXPECT_EQ(cache.size(), c.fKept);
        const int last = 3 * static_cast<int>(cPathInfoCache::kMaxEntries) - 1;
        ASSERT_NE(cache.find(pathOf(last)), nullptr);
        EXPECT_EQ(cache.find(pathOf(last))->fSize, static_cast<uint64_t>(last));
        EXPECT_EQ(cache.find(pathOf(last - static_cast<int>(c.fKept) + 1)), nullptr) << "the oldest went";
        cache.erase(pathOf(last));
        EXPECT_EQ(cache.find(pathOf(last)), nullptr);
        cache.clear();
        EXPECT_EQ(cache.size(), 0u);
        EXPECT_EQ(cache.pathBytes(), 0u);
    }
    cPathInfoCache cache;
    cache.put(std::string(cPathInfoCache::kMaxPathBytes + 1, 'x'), cPathInfoCache::tPathInfo{1, 1});
    EXPECT_EQ(cache.size(), 0u) << "a path beyond the whole budget is not kept";
}
