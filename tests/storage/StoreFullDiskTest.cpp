// The chunk store and its write-back wrapper on a disk that is really full: a small file system of
// its own where the test may mount one, otherwise a limit on the size of the files written.

#include "FullDiskSupport.h"
#include "StorageTestSupport.h"
#include "tavrin/storage/BufferedBackend.h"

#include <gtest/gtest.h>

using namespace StorageTest;

namespace
{
    const QVR::Test::eFullDisk kDisks[] = {QVR::Test::eFullDisk_smallFileSystem, QVR::Test::eFullDisk_fileSizeLimit};
    const uint64_t kDiskBytes = 24 * 1024 * 1024;
}

TEST(StoreOnAFullDisk, DestroyedWrapperSaysHowManyPendingBytesOfWhichItemAreLost)
{
    for (const QVR::Test::eFullDisk kind : kDisks)
    {
        SCOPED_TRACE(QVR::Test::fullDiskName(kind));
        QVR::Test::cFullDisk disk(kind, kDiskBytes);
        if (!disk.available())
            continue;
        auto store = std::make_shared<cSQLiteBackend>(databasePathIn(disk.folder()));
        auto buffered = std::make_unique<cBufferedBackend>(store, 1048576);
        buffered->writePath("logs/a.txt", std::string("a"));
        buffered->writePath("logs/b.txt", std::string("b"));
        buffered->appendPath("logs/a.txt", std::string(899140, 'x'));
        buffered->appendPath("logs/b.txt", std::string(777054, 'y'));

        QVR::Test::cCapturedLog log;
        {
            const auto full = disk.fill(64 * 1024);
            buffered.reset();
        }
        EXPECT_TRUE(log.contains("899140 pending bytes of logs/a.txt are lost")) << log.text();
        EXPECT_TRUE(log.contains("777054 pending bytes of logs/b.txt are lost")) << log.text();
        EXPECT_EQ(store->getPathSize("logs/a.txt"), 1u);
    }
}
