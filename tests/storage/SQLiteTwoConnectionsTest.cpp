// Two connections to one store, the second in a process of its own: what one commits, the other
// sees at its next call, whatever it remembered of the items before.

#include "StorageTestSupport.h"
#include "StoreClientProcess.h"

#include <gtest/gtest.h>

using namespace StorageTest;

TEST(SQLiteTwoProcesses, EveryCallSeesWhatTheOtherProcessCommitted)
{
    const std::string databaseFile = databasePathIn(QVR::Test::makeTempDir());
    cSQLiteBackend store(databaseFile);
    const std::vector<uint8_t> old = makeBytes(3000, 1);
    for (const char* path : {"gone.bin", "rewritten.bin", "grown.bin", "moved.bin"})
        store.writePath(path, old.data(), old.size());
    // Everything this connection knows of the items: their sizes and ids, and their bytes.
    for (const char* path : {"gone.bin", "rewritten.bin", "grown.bin", "moved.bin"})
    {
        ASSERT_TRUE(store.pathExists(path));
        ASSERT_EQ(store.getPathSize(path), 3000u);
        ASSERT_TRUE(store.readPath(path) == std::string(old.begin(), old.end()));
    }

    ASSERT_EQ(runStoreClient(databaseFile, {"remove", "gone.bin", "write", "rewritten.bin", "5000", "2", "append",
                                            "grown.bin", "700", "3", "write", "moved.bin", "10", "4"}),
              "done");

    const std::vector<uint8_t> rewritten = makeBytes(5000, 2);
    const std::vector<uint8_t> grown = concat(old, makeBytes(700, 3));
    EXPECT_FALSE(store.pathExists("gone.bin"));
    EXPECT_THROW(store.getPathSize("gone.bin"), xFileNotFound);
    EXPECT_THROW(store.readPath("gone.bin"), xFileNotFound);
    EXPECT_THROW(store.streamFromPath("gone.bin"), xFileNotFound);
    EXPECT_THROW(store.getModifiedTime("gone.bin"), xFileNotFound);
    EXPECT_THROW(store.movePath("gone.bin", "elsewhere.bin"), xFileNotFound);
    struct tCase
    {
        const char* fPath;
        std::vector<uint8_t> fBytes;
    };
    for (const tCase& c : {tCase{"rewritten.bin", rewritten}, tCase{"grown.bin", grown},
                           tCase{"moved.bin", makeBytes(10, 4)}})
    {
        SCOPED_TRACE(c.fPath);
        EXPECT_TRUE(store.pathExists(c.fPath));
        EXPECT_EQ(store.getPathSize(c.fPath), c.fBytes.size());
        EXPECT_TRUE(store.readPath(c.fPath) == std::string(c.fBytes.begin(), c.fBytes.end()));
        auto stream = store.streamFromPath(c.fPath);
        EXPECT_TRUE(readThroughStream(*stream, 4096) == c.fBytes);
    }

    // Appends go to the items as they now are: onto the rewritten one, and a new item in place
    // of the removed one.
    EXPECT_EQ(whatOf([&] { store.appendPath("rewritten.bin", std::string("+")); }), "<no exception>");
    EXPECT_EQ(whatOf([&] { store.appendPath("gone.bin", std::string("new")); }), "<no exception>");
    EXPECT_EQ(store.getPathSize("rewritten.bin"), 5001u);
    EXPECT_EQ(store.readPath("gone.bin"), "new");
    store.movePath("moved.bin", "there.bin");
    const std::vector<uint8_t> moved = makeBytes(10, 4);
    EXPECT_TRUE(store.readPath("there.bin") == std::string(moved.begin(), moved.end()));

    // And the other process sees this one's changes in turn.
    EXPECT_EQ(runStoreClient(databaseFile, {"append", "gone.bin", "2", "5"}), "done");
    EXPECT_EQ(store.getPathSize("gone.bin"), 5u);
}
