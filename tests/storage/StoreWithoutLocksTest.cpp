// A store on a file system that takes no locks (NFS without its lock service): SQLite cannot use
// it, and the error says that the file system takes no locks, not that something holds the
// database.

#include "StorageTestSupport.h"

#include <gtest/gtest.h>

#include "FuseDisk.h"

using namespace StorageTest;

TEST(StoreWithoutLocks, SaysThatTheFileSystemTakesNoLocks)
{
    QVR::Test::tFuseDiskOptions options;
    options.fNoLocks = true;
    QVR::Test::cFuseDisk disk(options);
    if (!disk.available())
        GTEST_SKIP() << disk.whyNot();
    const std::string databaseFile = databasePathIn(disk.makeFolder("store"));
    std::string said;
    try
    {
        cSQLiteBackend store(databaseFile);
        std::vector<uint8_t> bytes(10, 1);
        store.writePath("a.bin", bytes.data(), bytes.size());
        ADD_FAILURE() << "the store was used without locks";
    }
    catch (const std::exception& e)
    {
        said = e.what();
    }
    EXPECT_NE(said.find("the file system of the chunk store " + databaseFile + " takes no locks"), std::string::npos)
        << said;
    EXPECT_NE(said.find("No locks available"), std::string::npos) << said;
    EXPECT_EQ(said.find("database is locked"), std::string::npos) << said;
}
