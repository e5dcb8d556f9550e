#include "TestSupport.h"
#include "tavrin/storage/SQLDatabaseUtils.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <random>

namespace
{
    class SQLiteCompress : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            loadSQLiteExtensions();
            loadSQLiteExtensions();  // a second registration is harmless
            fDatabase = std::make_unique<SQLite::Database>(QVR::Test::makeTempDir() + "/plain.db",
                                                           SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        }

        // Runs a one-parameter query on a blob and returns its blob result; oIsNull says NULL.
        std::vector<uint8_t> queryBlob(const char* iSql, const std::vector<uint8_t>& iInput, bool* oIsNull = nullptr)
        {
            SQLite::Statement query(*fDatabase, iSql);
            query.bind(1, iInput.data(), static_cast<int>(iInput.size()));
            EXPECT_TRUE(query.executeStep());
            const SQLite::Column column = query.getColumn(0);
            if (oIsNull)
                *oIsNull = column.isNull();
            const uint8_t* bytes = static_cast<const uint8_t*>(column.getBlob());
            return std::vector<uint8_t>(bytes, bytes + column.getBytes());
        }

        std::unique_ptr<SQLite::Database> fDatabase;
    };

    std::vector<uint8_t> randomBytes(size_t iCount, unsigned iSeed)
    {
        std::mt19937 random(iSeed);
        std::vector<uint8_t> bytes(iCount);
        for (auto& byte : bytes)
            byte = static_cast<uint8_t>(random());
        return bytes;
    }

    // What another writer of the format would produce: size prefix, then any valid zlib stream.
    std::vector<uint8_t> encodeByHand(const std::vector<uint8_t>& iPrefix, const std::vector<uint8_t>& iData)
    {
        uLongf size = compressBound(iData.size());
        std::vector<uint8_t> out(iPrefix);
        out.resize(iPrefix.size() + size);
        EXPECT_EQ(compress2(out.data() + iPrefix.size(), &size, iData.data(), iData.size(), 9), Z_OK);
        out.resize(iPrefix.size() + size);
        return out;
    }
}

TEST_F(SQLiteCompress, SizePrefixIsBigEndianWithTheFlagOnItsLastByte)
{
    const std::pair<int, std::vector<uint8_t>> cases[] = {
        {0, {0x80}},
        {1, {0x81}},
        {127, {0xff}},
        {128, {0x01, 0x80}},
        {300, {0x02, 0xac}},
        {16384, {0x01, 0x00, 0x80}},
        {2097152, {0x01, 0x00, 0x00, 0x80}},
    };
    for (const auto& c : cases)
    {
        SQLite::Statement query(*fDatabase, "SELECT compress(zeroblob(?))");
        query.bind(1, c.first);
        ASSERT_TRUE(query.executeStep());
        const SQLite::Column column = query.getColumn(0);
        const uint8_t* bytes = static_cast<const uint8_t*>(column.getBlob());
        const std::vector<uint8_t> blob(bytes, bytes + column.getBytes());
        ASSERT_GT(blob.size(), c.second.size());
        EXPECT_EQ(std::vector<uint8_t>(blob.begin(), blob.begin() + c.second.size()), c.second) << c.first;

        // The rest is a plain zlib stream of the input.
        std::vector<uint8_t> inflated(static_cast<size_t>(c.first) + 1);
        uLongf inflatedSize = inflated.size();
        ASSERT_EQ(uncompress(inflated.data(), &inflatedSize, blob.data() + c.second.size(),
                             blob.size() - c.second.size()),
                  Z_OK);
        EXPECT_EQ(inflatedSize, static_cast<uLongf>(c.first));
        EXPECT_TRUE(std::all_of(inflated.begin(), inflated.begin() + inflatedSize, [](uint8_t b) { return b == 0; }));
    }
}

TEST_F(SQLiteCompress, RoundTripsEveryKindOfValue)
{
    for (size_t size : {size_t(0), size_t(1), size_t(1000), size_t(3000000)})
    {
        const std::vector<uint8_t> input = randomBytes(size, static_cast<unsigned>(size));
        bool isNull = true;
        EXPECT_EQ(queryBlob("SELECT uncompress(compress(?))", input, &isNull), input) << size;
        EXPECT_FALSE(isNull);
    }
    EXPECT_EQ(fDatabase->execAndGet("SELECT CAST(uncompress(compress('some text, some text')) AS TEXT)").getString(),
              "some text, some text");
    const std::string repetitive(100000, 'a');
    SQLite::Statement sizes(*fDatabase, "SELECT length(compress(?))");
    sizes.bind(1, repetitive);
    ASSERT_TRUE(sizes.executeStep());
    EXPECT_LT(sizes.getColumn(0).getInt(), 1000);
}

TEST_F(SQLiteCompress, DecodesBlobsOfOtherWritersAndRefusesOtherData)
{
    const std::vector<uint8_t> data = randomBytes(300, 5);
    EXPECT_EQ(queryBlob("SELECT uncompress(?)", encodeByHand({0x02, 0xac}, data)), data);

    bool isNull = false;
    const std::string plain = "plain text, never compressed";
    queryBlob("SELECT uncompress(?)", std::vector<uint8_t>(plain.begin(), plain.end()), &isNull);
    EXPECT_TRUE(isNull) << "data that is not compress() output gives NULL";
    queryBlob("SELECT uncompress(?)", {}, &isNull);
    EXPECT_TRUE(isNull);
    // A prefix that declares fewer bytes than the stream holds is refused, never overrun.
    queryBlob("SELECT uncompress(?)", encodeByHand({0x81}, data), &isNull);
    EXPECT_TRUE(isNull);
}

TEST_F(SQLiteCompress, DeclaredSizeBeyondAnyValueGivesNull)
{
    // The largest prefix (2^35 - 1) with a valid stream behind it: no value can be that long.
    bool isNull = false;
    queryBlob("SELECT uncompress(?)", encodeByHand({0x7f, 0x7f, 0x7f, 0x7f, 0xff}, randomBytes(10, 1)), &isNull);
    EXPECT_TRUE(isNull);
}
