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

TEST(StoreOnAFullDisk, RemovingAnItemMakesRoomAndErrorsNameTheStoreAndTheItem)
{
    for (const QVR::Test::eFullDisk kind : kDisks)
    {
        SCOPED_TRACE(QVR::Test::fullDiskName(kind));
        QVR::Test::cFullDisk disk(kind, kDiskBytes);
        if (!disk.available())
            continue;
        const std::string databaseFile = databasePathIn(disk.folder());
        cSQLiteBackend store(databaseFile);
        const std::vector<uint8_t> bytes = makeBytes(3 * 1048576 + 100, 5);
        const std::string none = "<no exception>";
        std::string failure = none;
        int written = 0;
        {
            const auto full = disk.limit();
            for (; written < 100 && failure == none; ++written)
            {
                const std::string path = "items/" + std::to_string(written) + ".bin";
                failure = whatOf([&] { store.writePath(path.c_str(), bytes.data(), bytes.size()); });
            }
            ASSERT_NE(failure, none) << "the disk never filled";
            const std::string failedPath = "items/" + std::to_string(written - 1) + ".bin";
            EXPECT_NE(failure.find(failedPath), std::string::npos) << failure;
            EXPECT_NE(failure.find(databaseFile), std::string::npos) << failure;
            EXPECT_FALSE(store.pathExists(failedPath.c_str()));

            // Still full: removing an item goes through, and on a full disk its room takes the
            // next item (a file-size limit also caps the log, which is reused only once it could
            // be copied into the database, so there the removal is what is asked).
            EXPECT_EQ(whatOf([&] { store.removePath("items/0.bin"); }), none);
            EXPECT_FALSE(store.pathExists("items/0.bin"));
            EXPECT_EQ(whatOf([&] { store.removePath("items/1.bin"); }), none);
            if (kind == QVR::Test::eFullDisk_smallFileSystem)
            {
                EXPECT_EQ(whatOf([&] { store.writePath("items/again.bin", bytes.data(), bytes.size()); }), none);
            }
        }
        for (int item = 2; item < written - 1; ++item)
        {
            const std::string path = "items/" + std::to_string(item) + ".bin";
            std::vector<uint8_t> back;
            store.readPath(path.c_str(), back);
            EXPECT_TRUE(back == bytes) << path;
        }
        if (!store.pathExists("items/again.bin"))
            store.writePath("items/again.bin", bytes.data(), bytes.size());
        std::vector<uint8_t> again;
        store.readPath("items/again.bin", again);
        EXPECT_TRUE(again == bytes);
    }
}
