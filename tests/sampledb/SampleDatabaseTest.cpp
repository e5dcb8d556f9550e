// The sample catalogue over real SQLite files: column roles and their failures, rows, hash groups,
// distance and count limits, filters, colours and marked samples, failures that keep the catalogue,
// and writers beside nested readers.

#include "SampleDbTestSupport.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

using namespace SampleDbTest;

namespace
{
    // The file and the catalogue are separate: write() changes only the SQLite file, and load()
    // reads it into fDatabase, which keeps its samples until a later load succeeds. Several tests
    // depend on this by rewriting the file while the old samples stay in memory.
    class SampleDatabase : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            fPath = QVR::Test::makeTempDir() + "/catalogue.db";
            // The column names are given before the first load, which needs them to find each role
            // in the query's result.
            useStandardColumns(fDatabase);
        }

        void write(const std::vector<cRow>& iRows) { writeCatalogue(fPath, iRows); }
        void load(const std::string& iQuery = kSelectAll)
        {
            // The connection lasts only for this call, so later searches have to be answered from
            // memory.
            SQLite::Database db(fPath, SQLite::OPEN_READONLY);
            fDatabase.load(db, iQuery);
        }
        void filter(const std::string& iQuery)
        {
            SQLite::Database db(fPath, SQLite::OPEN_READONLY);
            fDatabase.setFilter(db, iQuery);
        }
        // Turns a failed load into its message, so that a table of queries can be compared with
        // the expected texts. A load that succeeds gives "(no error)".
        std::string loadError(const std::string& iQuery)
        {
            try
            {
                load(iQuery);
            }
            catch (const std::exception& error)
            {
                return error.what();
            }
            return "(no error)";
        }
        // Searches with z and w at zero, where the samples built by row() lie, so the distances in
        // these tests depend on x and y alone. The filter is given the sample's index in load
        // order.
        std::vector<std::string> nearestKeys(float iX, float iY, int32_t iCount, float iMaxDistance = 10.0f,
                                             kdTree::tFilter iFilter = [](int32_t) { return true; })
        {
            std::vector<std::string> keys;
            for (const auto& item : fDatabase.getSimilarityList(iX, iY, 0.0f, 0.0f, iCount, iMaxDistance, iFilter))
                keys.push_back(item.key);
            return keys;
        }

        QVR::Test::cCapturedLog fLog;
        std::string fPath;
        cSampleDatabase fDatabase;
    };

    // Without a hash the sample gets one made from its key, so it forms a group of its own.
    // Samples that are to be grouped must be given the same hash, since a similarity list shows
    // one sample of each group.
    cRow row(const std::string& iKey, float iX, float iY, const std::string& iHash = "",
             const std::string& iCategory = "Kick", const std::string& iDomain = "sound")
    {
        cRow r;
        r.key = iKey;
        r.category = iCategory;
        r.hash = iHash.empty() ? "hash-" + iKey : iHash;
        r.domain = iDomain;
        r.x = iX;
        r.y = iY;
        return r;
    }
}

TEST_F(SampleDatabase, MissingColumnsFailBeforeAnythingChanges)
{
    write({row("a", 0.1f, 0.2f), row("b", 0.5f, 0.5f)});
    load();
    ASSERT_EQ(fDatabase.getSampleCount(), 2u);

    // Each query lacks one role. In the second, NAME does not match the configured "name", so
    // column names are compared with their case.
    const struct
    {
        const char* query;
        const char* error;
    } cases[] = {
        {"SELECT category, hash, domain, cx, cy, cz, cw FROM samples", "Key column not found in query"},
        {"SELECT name AS NAME, category, hash, domain, cx, cy, cz, cw FROM samples", "Key column not found in query"},
        {"SELECT name, hash, domain, cx, cy, cz, cw FROM samples", "Category column not found in query"},
        {"SELECT name, category, domain, cx, cy, cz, cw FROM samples", "hash column not found in query"},
        {"SELECT name, category, hash, cx, cy, cz, cw FROM samples", "domain column not found in query"},
        {"SELECT name, category, hash, domain, cy, cz, cw FROM samples", "coord_x column not found in query"},
        {"SELECT name, category, hash, domain, cx, cz, cw FROM samples", "coord_y column not found in query"},
        {"SELECT name, category, hash, domain, cx, cy, cw FROM samples", "coord_z column not found in query"},
        {"SELECT name, category, hash, domain, cx, cy, cz FROM samples", "coord_w column not found in query"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(loadError(c.query), c.error) << c.query;

    // One name for key and category: the column is the key, and the category is missing.
    fDatabase.setColumns("name", "name", "hash", "domain", {"cx", "cy", "cz", "cw"});
    EXPECT_EQ(loadError(kSelectAll), "Category column not found in query");
    // A query that SQLite itself rejects must also come out as an exception.
    EXPECT_NE(loadError("SELECT nonsense FROM nowhere"), "(no error)");

    // After this row of failed loads the two samples of the first load are still there, with their
    // coordinates.
    EXPECT_EQ(fDatabase.getSampleCount(), 2u);
    const auto b = fDatabase.getSampleCoordinates("b");
    EXPECT_TRUE(b.found);
    EXPECT_EQ(b.x, 0.5f);
}

TEST_F(SampleDatabase, RowsBecomeSamples)
{
    write({row("a", 0.25f, 0.5f), row("dup", 0.1f, 0.1f), row("dup", 0.9f, 0.8f)});
    {
        SQLite::Database db(fPath, SQLite::OPEN_READWRITE);
        // Eight NULLs make a row without key, texts or coordinates. It must become a sample too
        // and not be dropped.
        db.exec("INSERT INTO samples VALUES (NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL)");
    }
    // A later column of a role wins: cy read as x.
    load("SELECT name, category, hash, domain, cx, cy, cz, cw, cy AS cx FROM samples ORDER BY rowid");
    // Three written rows and the row of NULLs. Rows with the same key are not merged.
    EXPECT_EQ(fDatabase.getSampleCount(), 4u);
    EXPECT_EQ(fDatabase.getFilterCount(), 0u);
    const auto a = fDatabase.getSampleCoordinates("a");
    ASSERT_TRUE(a.found);
    // The file has x = 0.25 and y = 0.5 for "a"; the last column named cx holds cy, so x reads as
    // 0.5.
    EXPECT_EQ(a.x, 0.5f);
    EXPECT_EQ(a.y, 0.5f);

    // The usual query again, so that cx is once more the sample's own x.
    load();
    const auto dup = fDatabase.getSampleCoordinates("dup");
    ASSERT_TRUE(dup.found);  // two samples; the key names the later one
    EXPECT_EQ(dup.x, 0.9f);
    EXPECT_EQ(dup.y, 0.8f);
    // NULLs read as the empty key and zero coordinates.
    const auto empty = fDatabase.getSampleCoordinates("");
    ASSERT_TRUE(empty.found);
    EXPECT_EQ(empty.x, 0.0f);
    EXPECT_FALSE(fDatabase.getSampleCoordinates("absent").found);

    // The vectors are compared under the shared lock, which keeps a load from replacing them in
    // between.
    const cSampleDatabase::tSharedLock lock = fDatabase.lockShared();
    // Names keep the order of the rows. One index means the same sample in the names, the filter
    // bits and the marked bits, so each of them needs four entries.
    EXPECT_EQ(fDatabase.getNames(), (std::vector<std::string>{"a", "dup", "dup", ""}));
    EXPECT_EQ(fDatabase.getFilterBits().size(), 4u);
    EXPECT_EQ(fDatabase.getMarkedBits().size(), 4u);
    EXPECT_EQ(fDatabase.getTreeNodes().size(), 4u);
}

TEST_F(SampleDatabase, AnEmptyResultIsAnEmptyCatalogue)
{
    // One sample is loaded first, so the empty result has to clear something and not just find
    // nothing there.
    write({row("a", 0.1f, 0.1f)});
    load();
    load("SELECT name, category, hash, domain, cx, cy, cz, cw FROM samples WHERE 0");
    EXPECT_EQ(fDatabase.getSampleCount(), 0u);
    EXPECT_FALSE(fDatabase.getSampleCoordinates("a").found);
    EXPECT_TRUE(nearestKeys(0.1f, 0.1f, 10).empty());
    // A count of -1 and a null filter do no harm here, because an empty catalogue answers before
    // they matter. With samples loaded, SimilarityListLimits expects -1 to throw.
    EXPECT_TRUE(fDatabase.getSimilarityList(0, 0, 0, 0, -1, 1.0f, nullptr).empty());
}

TEST_F(SampleDatabase, SimilarityListLimits)
{
    // Three samples share the hash "A" and lie close together; "b" and "c" each have their own.
    write({row("a1", 0.10f, 0.10f, "A"), row("a2", 0.11f, 0.10f, "A"), row("a3", 0.12f, 0.10f, "A"),
           row("b", 0.30f, 0.10f, "B"), row("c", 0.60f, 0.10f, "C")});
    load();
    // One sample of a hash group: the first the search accepts.
    const std::vector<std::string> keys = nearestKeys(0.1f, 0.1f, 10);
    ASSERT_EQ(keys.size(), 3u);
    // Which of the three stands for the group depends on the order of the search, so only the
    // first letter is checked.
    EXPECT_EQ(keys[0].substr(0, 1), "a");
    EXPECT_EQ(keys[1], "b");
    EXPECT_EQ(keys[2], "c");

    // The query point lies exactly on "b", so its squared distance is exactly zero.
    const auto list = fDatabase.getSimilarityList(0.3f, 0.1f, 0, 0, 1, 1.0f, [](int32_t) { return true; });
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].key, "b");
    EXPECT_EQ(list[0].distSqr, 0.0f);

    EXPECT_TRUE(nearestKeys(0.3f, 0.1f, 10, 0.0f).empty());  // distances must lie below the maximum
    // From x = 0.3 the "a" samples are 0.18 to 0.20 away and "c" is 0.30 away. The limit is a
    // plain distance: compared with the squared one, 0.09, the limit of 0.25 would let "c" in.
    const std::vector<std::string> within = nearestKeys(0.3f, 0.1f, 10, 0.25f);
    ASSERT_EQ(within.size(), 2u);
    EXPECT_EQ(within[0], "b");
    EXPECT_EQ(within[1].substr(0, 1), "a");
    // A count of zero is a valid request for nothing, while a negative one is an error.
    EXPECT_TRUE(nearestKeys(0.3f, 0.1f, 0).empty());
    // The filter passes over the nearest (c, sample 4).
    EXPECT_EQ(nearestKeys(0.5f, 0.1f, 1, 1.0f, [](int32_t i) { return i != 4; }), (std::vector<std::string>{"b"}));
    EXPECT_THROW(nearestKeys(0.3f, 0.1f, -1), std::invalid_argument);
    // A huge count asks for no more room than there are samples.
    EXPECT_EQ(nearestKeys(0.6f, 0.1f, 2000000000).size(), 3u);
}

TEST_F(SampleDatabase, FiltersColoursAndMarkedSamples)
{
    write({row("a", 0.1f, 0.1f, "", "Kick", "sound"), row("b", 0.2f, 0.2f, "", "Snare", "user"),
           row("c", 0.3f, 0.3f, "", "Tom", "sound")});
    // Colours and the marked domain are set before the load, which works out their values for each
    // sample.
    fDatabase.setCategoryColor("Kick", int32_t(0xFF112233u));
    fDatabase.setCategoryColor("Snare", 5);
    fDatabase.setMarkedDomain("user");
    load();
    fDatabase.setCategoryColor("Tom", 7);  // shows at the next load only
    {
        // The block gives the shared lock back before filter() below changes the same data.
        const cSampleDatabase::tSharedLock lock = fDatabase.lockShared();
        // There is one colour for each sample, in row order. "Tom" had none when the rows were
        // loaded, so its entry is -1.
        EXPECT_EQ(fDatabase.getCategories(), (std::vector<int32_t>{int32_t(0xFF112233u), 5, -1}));
        EXPECT_EQ(fDatabase.getMarkedBits(), (std::vector<bool>{false, true, false}));
    }

    filter("SELECT name FROM samples WHERE name <> 'b' UNION ALL SELECT 'unknown'");
    EXPECT_EQ(fDatabase.getFilterCount(), 3u);  // every row counts, known or not
    {
        const cSampleDatabase::tSharedLock lock = fDatabase.lockShared();
        EXPECT_EQ(fDatabase.getFilterBits(), (std::vector<bool>{true, false, true}));
    }
    // A failing filter query leaves the filter as it was.
    EXPECT_THROW(filter("SELECT category FROM samples"), std::runtime_error);
    // The query before runs but has no name column, while this one names a table that does not
    // exist. Both must fail before the old filter is touched.
    EXPECT_THROW(filter("SELECT name FROM nowhere"), std::exception);
    EXPECT_EQ(fDatabase.getFilterCount(), 3u);
    // A new filter replaces the old one. One row was read but no sample has that key, so the count
    // is 1 while no bit is set.
    filter("SELECT 'nobody' AS name");
    {
        const cSampleDatabase::tSharedLock lock = fDatabase.lockShared();
        EXPECT_EQ(fDatabase.getFilterBits(), (std::vector<bool>{false, false, false}));
        EXPECT_EQ(fDatabase.getFilterCount(), 1u);
    }

    load();  // a load clears the filter and takes the new colour
    const cSampleDatabase::tSharedLock lock = fDatabase.lockShared();
    // Index 2 is "c", the sample of category "Tom".
    EXPECT_EQ(fDatabase.getCategories()[2], 7);
    EXPECT_EQ(fDatabase.getFilterCount(), 0u);
    EXPECT_EQ(fDatabase.getFilterBits(), (std::vector<bool>{false, false, false}));
}

TEST_F(SampleDatabase, AFailureWhileSteppingKeepsTheOldCatalogue)
{
    // The second write replaces the file only, so a, b and c remain the loaded samples while x, y
    // and z wait in the file.
    write({row("a", 0.1f, 0.1f), row("b", 0.2f, 0.2f), row("c", 0.3f, 0.3f)});
    load();
    write({row("x", 0.5f, 0.5f), row("y", 0.6f, 0.6f), row("z", 0.7f, 0.7f)});
    // The third row's value overflows while it is stepped to.
    const std::string failing = "SELECT name, category, hash, domain, "
                                "CASE WHEN rowid = 3 THEN abs(-9223372036854775807 - 1) ELSE cx END AS cx, "
                                "cy, cz, cw FROM samples ORDER BY rowid";
    // -9223372036854775807 - 1 is the smallest 64-bit integer and has no positive counterpart, so
    // SQLite's abs() fails. By then two good rows have been read, and they must not have reached
    // the catalogue.
    EXPECT_NE(loadError(failing), "(no error)");
    EXPECT_EQ(fDatabase.getSampleCount(), 3u);
    EXPECT_TRUE(fDatabase.getSampleCoordinates("c").found);
    EXPECT_FALSE(fDatabase.getSampleCoordinates("x").found);
    // The search must still work on the old samples too, and not only the lookup by key.
    EXPECT_EQ(nearestKeys(0.3f, 0.3f, 1), (std::vector<std::string>{"c"}));
}

// A reader takes the shared lock twice while a writer keeps asking for it. If new readers had to
// queue behind a waiting writer, the inner request would wait for the writer and the writer for
// the outer lock, and neither would go on.
TEST_F(SampleDatabase, NoDeadlockWithWriter)
{
    write(randomRows(2000, 5));
    load();
    const auto start = std::chrono::steady_clock::now();
    std::atomic<bool> readerDone{false};
    auto reader = std::async(std::launch::async, [&] {
        int lists = 0;
        for (int i = 0; i < 200; ++i)
        {
            // As the similarity procedure does: hold the lock, then search, which takes it again.
            const cSampleDatabase::tSharedLock outer = fDatabase.lockShared();
            // The pause gives the writer time to start waiting between the outer lock and the
            // inner one, the order that could block.
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            // Counts the searches that found something. The catalogue was filled before the
            // threads started, so an empty list would mean that a search saw a half-done load.
            lists += fDatabase.getSimilarityList(0.5f, 0.5f, 0.5f, 0.5f, 10, 10.0f, [](int32_t) { return true; })
                             .empty()
                         ? 0
                         : 1;
        }
        readerDone = true;
        return lists;
    });
    auto writer = std::async(std::launch::async, [&] {
        SQLite::Database db(fPath, SQLite::OPEN_READONLY);
        int loads = 0;
        // The writer goes on for as long as the reader runs, so that they overlap, and makes at
        // least three loads even if the reader is quick.
        while (!readerDone || loads < 3)
        {
            fDatabase.load(db, kSelectAll);
            fDatabase.setCategoryColor("Kick", loads);
            ++loads;
        }
        return loads;
    });
    // get() also passes on an exception thrown in the thread. A real deadlock would hang here; the
    // time check below reports threads that finish but hold each other up.
    EXPECT_EQ(reader.get(), 200);
    EXPECT_GE(writer.get(), 3);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60)) << "reader and writer hardly moved";
}

TEST_F(SampleDatabase, AFilterBuiltDuringALoadMatchesTheNewSamples)
{
    // A second file of another size, so that filter bits made for one set of samples have the
    // wrong length for the other.
    const std::string small = QVR::Test::makeTempDir() + "/small.db";
    writeCatalogue(small, randomRows(50, 1));
    write(randomRows(300, 2));
    std::atomic<bool> stop{false};
    // Loads the 50 rows and the 300 rows in turn until told to stop, over connections of its own.
    auto loader = std::async(std::launch::async, [&] {
        SQLite::Database a(fPath, SQLite::OPEN_READONLY);
        SQLite::Database b(small, SQLite::OPEN_READONLY);
        for (int i = 0; !stop; ++i)
            fDatabase.load(i % 2 ? a : b, kSelectAll);
    });
    SQLite::Database db(fPath, SQLite::OPEN_READONLY);
    for (int i = 0; i < 300; ++i)
    {
        // The names come from the larger file whichever set is loaded at the moment, so the test
        // can compare sizes but not single bits.
        fDatabase.setFilter(db, "SELECT name FROM samples WHERE rowid % 7 = 0");
        // Both sizes are read under one lock, so they belong to the same load.
        const cSampleDatabase::tSharedLock lock = fDatabase.lockShared();
        ASSERT_EQ(fDatabase.getFilterBits().size(), fDatabase.getSampleCount()) << "pass " << i;
    }
    // The loader runs until it sees this flag, so it must be set before get() waits for the
    // thread.
    stop = true;
    loader.get();
}
