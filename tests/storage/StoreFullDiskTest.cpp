// The chunk store and its write-back wrapper on a disk that is really full: a small file system of
// its own where the test may mount one, otherwise a limit on the size of the files written.

#include "FullDiskSupport.h"
#include "StorageTestSupport.h"
#include "StoreClientProcess.h"
#include "platform/os/DiskSpace.h"
#include "tavrin/storage/BufferedBackend.h"

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>

#include <algorithm>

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

namespace
{
    const int64_t kReserve = 1048576;

    // An empty store file with 64 KiB pages, as stores were made before.
    void makeFileWith64KiBPages(const std::string& iDatabaseFile)
    {
        SQLite::Database db(iDatabaseFile, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        db.exec("PRAGMA page_size = 65536");
        db.exec("VACUUM");
    }

    int pageSizeOf(const std::string& iDatabaseFile)
    {
        SQLite::Database db(iDatabaseFile, SQLite::OPEN_READONLY);
        return db.execAndGet("PRAGMA page_size").getInt();
    }

    std::string diskItemPath(int iItem) { return "items/" + std::to_string(iItem) + ".bin"; }
}

// Items of each size are written until the store refuses one: at no time has it taken the last
// MiB of the disk, removing items works (even once another program took the rest of the disk,
// and from another process), and the room that removals made takes new items.
TEST(StoreOnAFullDisk, WritesLeaveTheReserveAndRemovalsMakeRoomThatIsUsedAgain)
{
    struct tCase
    {
        uint64_t fItemBytes;
        bool fOld64KiBPages;
    };
    const tCase cases[] = {{10000, false},  {300000, false}, {700000, false}, {1500000, false},
                           {10000, true},   {300000, true},  {700000, true},  {1500000, true}};
    const std::string none = "<no exception>";
    for (const tCase& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.fItemBytes) + (c.fOld64KiBPages ? " bytes, 64 KiB pages" : " bytes"));
        QVR::Test::cFullDisk disk(QVR::Test::eFullDisk_smallFileSystem, kDiskBytes);
        if (!disk.available())
            GTEST_SKIP() << "needs a small file system of its own, which only root may mount";
        const std::string databaseFile = databasePathIn(disk.folder());
        if (c.fOld64KiBPages)
            makeFileWith64KiBPages(databaseFile);
        auto store = std::make_unique<cSQLiteBackend>(databaseFile);
        ASSERT_EQ(pageSizeOf(databaseFile), c.fOld64KiBPages ? 65536 : 4096);

        std::string failure = none;
        int written = 0;
        for (; written < 5000; ++written)
        {
            const std::vector<uint8_t> bytes = makeBytes(c.fItemBytes, written);
            failure = whatOf([&] { store->writePath(diskItemPath(written).c_str(), bytes.data(), bytes.size()); });
            if (failure != none)
                break;
            ASSERT_GE(QVR::OS::availableDiskBytes(disk.folder()), kReserve) << "after item " << written;
        }
        ASSERT_NE(failure, none) << "the store never refused a write";
        ASSERT_GE(written, 3);
        EXPECT_NE(failure.find("database or disk is full"), std::string::npos) << failure;
        EXPECT_GE(QVR::OS::availableDiskBytes(disk.folder()), kReserve);

        {
            const auto full = disk.fill();
            EXPECT_EQ(whatOf([&] { store->removePath(diskItemPath(0).c_str()); }), none);
            EXPECT_EQ(runStoreClient(databaseFile, {"remove", diskItemPath(1)}), "done");
        }
        EXPECT_FALSE(store->pathExists(diskItemPath(0).c_str()));
        EXPECT_FALSE(store->pathExists(diskItemPath(1).c_str()));
        // Room for a new item is whole pages: small items share their pages, which come free
        // only once all of theirs are gone.
        const int pageBytes = pageSizeOf(databaseFile);
        const int removed = std::max<int>(2, static_cast<int>(8 * pageBytes / c.fItemBytes) + 1);
        ASSERT_LT(removed, written);
        for (int item = 2; item < removed; ++item)
            store->removePath(diskItemPath(item).c_str());

        const std::vector<uint8_t> again = makeBytes(c.fItemBytes, 777);
        EXPECT_EQ(whatOf([&] { store->writePath("again.bin", again.data(), again.size()); }), none);
        EXPECT_EQ(whatOf([&] { store->writePath("small.bin", std::string(10000, 's')); }), none);
        EXPECT_GE(QVR::OS::availableDiskBytes(disk.folder()), kReserve);

        for (int item = removed; item < written; ++item)
        {
            std::vector<uint8_t> back;
            store->readPath(diskItemPath(item).c_str(), back);
            ASSERT_TRUE(back == makeBytes(c.fItemBytes, item)) << diskItemPath(item);
        }
        std::vector<uint8_t> back;
        store->readPath("again.bin", back);
        EXPECT_TRUE(back == again);
        // A new process on the store after this one closed it removes and writes as well.
        store.reset();
        EXPECT_EQ(runStoreClient(databaseFile, {"remove", diskItemPath(removed), "write", "later.bin", "10000", "9"}),
                  "done");
    }
}

// Once no process has the store open, a new one opens it on a disk that something else filled to
// the last byte (before, SQLite could not make the log's shared index: "disk I/O error"), reads
// it and removes items: the store's room file is given up for that. A store without one (made
// before) still opens and reads; a removal there says the disk is full.
TEST(StoreOnAFullDisk, ANewProcessOpensReadsAndRemovesOnADiskSomethingElseFilled)
{
    for (const bool withRoomFile : {true, false})
    {
        SCOPED_TRACE(withRoomFile ? "with its room file" : "without a room file");
        QVR::Test::cFullDisk disk(QVR::Test::eFullDisk_smallFileSystem, kDiskBytes);
        if (!disk.available())
            GTEST_SKIP() << "needs a small file system of its own, which only root may mount";
        const std::string databaseFile = databasePathIn(disk.folder());
        const uint64_t itemBytes = 300000;
        {
            cSQLiteBackend store(databaseFile);
            for (int item = 0; item < 10; ++item)
            {
                const std::vector<uint8_t> bytes = makeBytes(itemBytes, item);
                store.writePath(diskItemPath(item).c_str(), bytes.data(), bytes.size());
            }
        }
        QVR::OS::tFileStatus room;
        ASSERT_EQ(QVR::OS::getStatus(databaseFile + "-room", room), 0);
        EXPECT_EQ(room.fSize, 1048576u);
        if (!withRoomFile)
        {
            ASSERT_EQ(QVR::OS::removeFile(databaseFile + "-room"), 0);
        }

        const std::string size = std::to_string(itemBytes);
        {
            const auto full = disk.fill();
            ASSERT_LT(QVR::OS::availableDiskBytes(disk.folder()), 4096);
            EXPECT_EQ(runStoreClient(databaseFile, {"check", diskItemPath(3), size, "3"}), "done");
            const std::string removal = runStoreClient(databaseFile, {"check", diskItemPath(4), size, "4", "remove",
                                                                      diskItemPath(0), "check", diskItemPath(5), size,
                                                                      "5"});
            if (withRoomFile)
            {
                EXPECT_EQ(removal, "done");
            }
            else
            {
                EXPECT_NE(removal.find("failed: database or disk is full"), std::string::npos) << removal;
                EXPECT_NE(removal.find(diskItemPath(0)), std::string::npos) << removal;
            }
        }
        cSQLiteBackend store(databaseFile);
        EXPECT_EQ(store.pathExists(diskItemPath(0).c_str()), !withRoomFile);
        for (int item = 1; item < 10; ++item)
        {
            std::vector<uint8_t> back;
            store.readPath(diskItemPath(item).c_str(), back);
            EXPECT_TRUE(back == makeBytes(itemBytes, item)) << diskItemPath(item);
        }
        // With room again the room file is whole again.
        ASSERT_EQ(QVR::OS::getStatus(databaseFile + "-room", room), 0);
        EXPECT_EQ(room.fSize, 1048576u);
    }
}

// A store opened where the disk left no room for the log's shared index (and no room file could
// be given up) is held by its connection alone: another process finds it locked and is told why.
// Once the disk has room again, the holder's next call makes its room file and shares the store.
TEST(StoreOnAFullDisk, AStoreHeldAloneIsSharedAgainOnceItsRoomIsBack)
{
    QVR::Test::cFullDisk disk(QVR::Test::eFullDisk_smallFileSystem, kDiskBytes);
    if (!disk.available())
        GTEST_SKIP() << "needs a small file system of its own, which only root may mount";
    const std::string databaseFile = databasePathIn(disk.folder());
    const uint64_t itemBytes = 300000;
    const std::string size = std::to_string(itemBytes);
    {
        cSQLiteBackend store(databaseFile);
        for (int item = 0; item < 6; ++item)
        {
            const std::vector<uint8_t> bytes = makeBytes(itemBytes, item);
            store.writePath(diskItemPath(item).c_str(), bytes.data(), bytes.size());
        }
    }
    ASSERT_EQ(QVR::OS::removeFile(databaseFile + "-room"), 0);

    std::unique_ptr<cSQLiteBackend> holder;
    {
        const auto full = disk.fill();
        holder = std::make_unique<cSQLiteBackend>(databaseFile);
        const std::string locked = runStoreClient(databaseFile, {"check", diskItemPath(1), size, "1"});
        EXPECT_NE(locked.find("failed: database is locked: the chunk store " + databaseFile +
                              " is held by another connection alone, which opened it when the disk was full"),
                  std::string::npos)
            << locked;
        std::vector<uint8_t> back;
        holder->readPath(diskItemPath(2).c_str(), back);
        EXPECT_TRUE(back == makeBytes(itemBytes, 2));
    }

    EXPECT_TRUE(holder->pathExists(diskItemPath(3).c_str()));
    QVR::OS::tFileStatus room;
    ASSERT_EQ(QVR::OS::getStatus(databaseFile + "-room", room), 0);
    EXPECT_EQ(room.fSize, 1048576u);
    EXPECT_EQ(runStoreClient(databaseFile, {"check", diskItemPath(1), size, "1", "write", "other.bin", "10000", "7",
                                            "remove", diskItemPath(4)}),
              "done");
    EXPECT_TRUE(holder->pathExists("other.bin"));
    EXPECT_FALSE(holder->pathExists(diskItemPath(4).c_str()));
    holder->writePath("holder.bin", std::string(20000, 'h'));
    holder->removePath(diskItemPath(5).c_str());
    EXPECT_EQ(runStoreClient(databaseFile, {"check", "other.bin", "10000", "7", "check", diskItemPath(0), size, "0"}),
              "done");
    std::vector<uint8_t> back;
    holder->readPath(diskItemPath(0).c_str(), back);
    EXPECT_TRUE(back == makeBytes(itemBytes, 0));
}

// However often something else fills the disk, a removal finds room: what it took of the room
// file (or opening took) is taken back into it once the removal is through, before anything else
// can take it. Removals by a store that stays open and by a new process each time.
TEST(StoreOnAFullDisk, ARemovalFindsRoomInEveryFullDiskEpisode)
{
    for (const bool newProcess : {false, true})
    {
        SCOPED_TRACE(newProcess ? "a new process each time" : "one store that stays open");
        QVR::Test::cFullDisk disk(QVR::Test::eFullDisk_smallFileSystem, kDiskBytes);
        if (!disk.available())
            GTEST_SKIP() << "needs a small file system of its own, which only root may mount";
        const std::string databaseFile = databasePathIn(disk.folder());
        const int items = 10, episodes = 4;
        const uint64_t itemBytes = 700000;
        auto store = std::make_unique<cSQLiteBackend>(databaseFile);
        for (int item = 0; item < items; ++item)
        {
            const std::vector<uint8_t> bytes = makeBytes(itemBytes, item);
            store->writePath(diskItemPath(item).c_str(), bytes.data(), bytes.size());
        }
        if (newProcess)
            store.reset();
        for (int episode = 0; episode < episodes; ++episode)
        {
            SCOPED_TRACE("episode " + std::to_string(episode));
            const auto full = disk.fill();
            ASSERT_LT(QVR::OS::availableDiskBytes(disk.folder()), 4096);
            if (newProcess)
                EXPECT_EQ(runStoreClient(databaseFile, {"remove", diskItemPath(episode)}), "done");
            else
                EXPECT_EQ(whatOf([&] { store->removePath(diskItemPath(episode).c_str()); }), "<no exception>");
        }
        if (!store)
            store = std::make_unique<cSQLiteBackend>(databaseFile);
        for (int item = 0; item < items; ++item)
        {
            EXPECT_EQ(store->pathExists(diskItemPath(item).c_str()), item >= episodes) << diskItemPath(item);
            if (item < episodes)
                continue;
            std::vector<uint8_t> back;
            store->readPath(diskItemPath(item).c_str(), back);
            EXPECT_TRUE(back == makeBytes(itemBytes, item)) << diskItemPath(item);
        }
    }
}
