// Named and pooled connections and named mutexes over real SQLite files in a domain folder.

#include "TestSupport.h"
#include "platform/common/StringUtils.h"
#include "tavrin/resources/TavrinResources.h"
#include "tavrin/storage/TavrinDatabases.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

namespace
{
    // Exercises a database store against real SQLite files in a temporary folder that SetUp makes
    // for each test and registers as the domain "dbtest". The store is given the domain and a
    // relative path, while file() builds the absolute path with which a test inspects the disk or
    // opens a file behind the store's back. Files come from createDatabase, which also binds a
    // name to the open connection; connectDatabase binds names to existing files, and pools lend
    // unnamed connections that return when their handle goes. Named mutexes are tested last and
    // touch no file.
    class DatabasesTest : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            fRoot = QVR::Test::makeTempDir();
            fResources.setDomainPath("dbtest", utf8ToWide(fRoot + "/"));
        }
        std::string file(const std::string& iPath) { return fRoot + "/" + iPath; }
        // The table name is pasted into the SQL because a statement cannot bind an identifier, so
        // pass literal names only. A missing table makes the query throw, which lets a count also
        // prove which file a connection has open.
        static int64_t count(SQLite::Database& iDatabase, const char* iTable)
        {
            return iDatabase.execAndGet(std::string("SELECT count(*) FROM ") + iTable).getInt64();
        }

        std::string fRoot;
        cIOResourceInstance fResources;
        // Built from fResources, so it must stay declared after it: members are initialised in
        // declaration order.
        cTavrinDatabases fDatabases{fResources};
    };
}

TEST_F(DatabasesTest, CreateMakesFoldersCommitsAndOffersCompress)
{
    ASSERT_TRUE(fDatabases.createDatabase("dbtest", "sub/dir/a.db", "a",
                                          "CREATE TABLE t(k TEXT, v BLOB); INSERT INTO t VALUES('x', 'y');"));
    auto database = fDatabases.getDatabase("a");
    ASSERT_NE(database, nullptr);
    EXPECT_EQ(count(*database, "t"), 1);
    // Core SQLite has no compress or uncompress function, so this query fails unless the store
    // registered both on the connection.
    EXPECT_EQ(database->execAndGet("SELECT uncompress(compress('hello hello hello'))").getString(),
              "hello hello hello");

    // A second process sees the committed rows.
    SQLite::Database other(file("sub/dir/a.db"), SQLite::OPEN_READONLY);
    // This separate connection would find no table t, and the count would throw, if the creation
    // transaction were still open.
    EXPECT_EQ(count(other, "t"), 1);
}

TEST_F(DatabasesTest, CreateRefusesAnExistingFileAndLeavesEverythingAsItWas)
{
    QVR::Test::writeWholeFile(file("taken.db"), "not a database");
    // The name is bound to another file first, so the refused call below could disturb two things:
    // the file on disk and the existing binding.
    ASSERT_TRUE(fDatabases.createDatabase("dbtest", "first.db", "taken", "CREATE TABLE t(x);"));
    auto before = fDatabases.getDatabase("taken");

    EXPECT_FALSE(fDatabases.createDatabase("dbtest", "taken.db", "taken", "CREATE TABLE u(x);"));
    EXPECT_EQ(QVR::Test::readWholeFile(file("taken.db")), "not a database");
    EXPECT_EQ(fDatabases.getDatabase("taken"), before);
}

TEST_F(DatabasesTest, FailingCreationSQLRollsBackAndDeletesTheFile)
{
    // The first statement is valid and the second is not, so there is already work to undo when
    // the error comes. The failure is reported as false, not as an exception.
    EXPECT_FALSE(fDatabases.createDatabase("dbtest", "bad.db", "bad", "CREATE TABLE t(x); THIS IS NOT SQL;"));
    EXPECT_FALSE(std::filesystem::exists(file("bad.db")));
    EXPECT_EQ(fDatabases.getDatabase("bad"), nullptr);
}

TEST_F(DatabasesTest, PathsThatLeaveTheDomainAreRefused)
{
    // One path climbs straight out, one is absolute, and the last goes down one folder and up two,
    // ending just above the root. Unlike a missing file, which gives false, such a path throws.
    for (const char* path : {"../escape.db", "/tmp/escape.db", "a/../../escape.db"})
    {
        EXPECT_ANY_THROW(fDatabases.createDatabase("dbtest", path, "x", "CREATE TABLE t(x);")) << path;
        EXPECT_ANY_THROW(fDatabases.connectDatabase("dbtest", path, "x")) << path;
        EXPECT_ANY_THROW(fDatabases.acquirePooledDatabase("dbtest", path)) << path;
    }
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(fRoot).parent_path() / "escape.db"));
}

TEST_F(DatabasesTest, ConnectKeepsTheFirstConnectionOfAName)
{
    ASSERT_TRUE(fDatabases.createDatabase("dbtest", "one.db", "created", "CREATE TABLE one(x);"));
    ASSERT_TRUE(fDatabases.createDatabase("dbtest", "two.db", "other", "CREATE TABLE two(x);"));
    fDatabases.disconnectDatabase("created");
    fDatabases.disconnectDatabase("unknown");  // no error

    EXPECT_FALSE(fDatabases.connectDatabase("dbtest", "missing.db", "n"));
    EXPECT_FALSE(std::filesystem::exists(file("missing.db")));
    ASSERT_TRUE(fDatabases.connectDatabase("dbtest", "one.db", "n"));
    auto first = fDatabases.getDatabase("n");
    // The name is in use, so the call succeeds without switching to two.db. The count of table
    // "one" below would throw on that file.
    EXPECT_TRUE(fDatabases.connectDatabase("dbtest", "two.db", "n"));
    EXPECT_EQ(fDatabases.getDatabase("n"), first);
    EXPECT_EQ(count(*first, "one"), 0);

    // A holder keeps its connection after the name goes.
    fDatabases.disconnectDatabase("n");
    EXPECT_EQ(fDatabases.getDatabase("n"), nullptr);
    EXPECT_EQ(count(*first, "one"), 0);
}

TEST_F(DatabasesTest, PoolOpensOnDemandAndReusesTheFirstReturnedConnection)
{
    ASSERT_TRUE(fDatabases.createDatabase("dbtest", "pool.db", "p", "CREATE TABLE t(x);"));
    cDatabasePool pool(file("pool.db"));
    SQLite::Database* firstConnection = nullptr;
    {
        auto a = pool.acquire();
        auto b = pool.acquire();
        EXPECT_NE(a.get(), b.get());
        EXPECT_EQ(pool.getConnectionCount(), 2u);
        firstConnection = a.get();
    }
    // Locals are destroyed in reverse order, so b went back to the pool before a. The next acquire
    // still yields a, the connection at index 0, and opens no third one.
    auto c = pool.acquire();
    EXPECT_EQ(c.get(), firstConnection);
    EXPECT_EQ(pool.indexOf(c.get()), 0);
    EXPECT_EQ(pool.getConnectionCount(), 2u);

    // SQLite can create a missing file but not a missing folder, so opening fails here, and the
    // failed attempt must not be counted as a connection.
    cDatabasePool missing(file("nowhere/none.db"));
    EXPECT_THROW(missing.acquire(), SQLite::Exception);
    EXPECT_EQ(missing.getConnectionCount(), 0u);
}

TEST_F(DatabasesTest, PooledConnectionsServeSeveralThreadsAtOnce)
{
    ASSERT_TRUE(fDatabases.createDatabase("dbtest", "shared.db", "s", "CREATE TABLE t(thread, n);"));
    constexpr int kThreads = 6;
    constexpr int kRows = 25;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int n = 0; n < kRows; ++n)
            {
                try
                {
                    auto connection = fDatabases.acquirePooledDatabase("dbtest", "shared.db");
                    // Without a flush to disk per row the writers' waits stay far below the busy time-out.
                    connection->exec("PRAGMA synchronous = OFF");
                    // Declared after the handle, so the statement is finalised before the
                    // connection returns to the pool for another thread.
                    SQLite::Statement insert(*connection, "INSERT INTO t VALUES(?, ?)");
                    insert.bind(1, t);
                    insert.bind(2, n);
                    insert.exec();
                }
                catch (const std::exception&)
                {
                    // An exception that left the thread function would end the whole process, so
                    // it is counted here and checked after the joins.
                    ++failures;
                }
            }
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(failures.load(), 0);
    auto connection = fDatabases.acquirePooledDatabase("dbtest", "shared.db");
    // 6 threads with 25 rows each must leave 150 rows.
    EXPECT_EQ(count(*connection, "t"), kThreads * kRows);
    EXPECT_EQ(connection->execAndGet("SELECT count(DISTINCT thread) FROM t").getInt(), kThreads);
}

TEST_F(DatabasesTest, ClearingThePoolsWaitsForALentHandle)
{
    ASSERT_TRUE(fDatabases.createDatabase("dbtest", "wait.db", "w", "CREATE TABLE t(x);"));
    auto handle = fDatabases.acquirePooledDatabase("dbtest", "wait.db");
    std::atomic<bool> cleared{false};
    std::thread clearer([&] {
        fDatabases.clearDatabasePools();
        cleared = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(cleared.load());
    EXPECT_EQ(count(*handle, "t"), 0);  // still usable while the clear waits
    // The handle must go before the join: the clearing thread waits for it, so joining first would
    // never end.
    handle.reset();
    clearer.join();
    EXPECT_TRUE(cleared.load());
}

TEST_F(DatabasesTest, NamedMutexIsReentrantAndRefusesOtherThreadsInTryMode)
{
    auto held = fDatabases.lockMutex("restore", false);
    ASSERT_NE(held, nullptr);
    auto again = fDatabases.lockMutex("restore", true);
    EXPECT_NE(again, nullptr);

    auto tryFromOtherThread = [this](const char* iName) {
        bool taken = false;
        // A new thread is needed because a try from the holding thread would succeed by re-entry.
        // The returned lock is a temporary that is released at the end of this statement, so a
        // successful try leaves the mutex free.
        std::thread other([&] { taken = fDatabases.lockMutex(iName, true) != nullptr; });
        other.join();
        return taken;
    };
    EXPECT_FALSE(tryFromOtherThread("restore"));
    EXPECT_TRUE(tryFromOtherThread("another name"));
    held.reset();
    EXPECT_FALSE(tryFromOtherThread("restore"));  // the second lock of this thread still holds it
    again.reset();
    EXPECT_TRUE(tryFromOtherThread("restore"));
}
