// The SQL globals of every script state, against real database files in a domain folder.

#include "LuaTestSupport.h"
#include "tavrin/lua/LuaSQLGlobals.h"

#include <SQLiteCpp/Database.h>

using Lua::LuaValue;

namespace
{
    // Every test starts with the empty table a in a new database that scripts address as 'items'.
    class ScriptSQL : public LuaTest::cConnectionTest
    {
    protected:
        void SetUp() override
        {
            // The base class must be set up first, because the script run below needs its
            // connection and services.
            cConnectionTest::SetUp();
            // A fatal failure in SetUp keeps the test body from running, so no test goes on
            // without its table.
            ASSERT_TRUE(first("return createSQLDatabase('user', 'db/items.db', 'items', "
                              "'CREATE TABLE a(k INTEGER, v TEXT, b BLOB, r REAL)')")
                            .asBoolean());
        }
        std::string dbFile() { return fServices->folder("user") + "/db/items.db"; }
    };
}

TEST_F(ScriptSQL, InsertsAndQueriesKeyedByTheFirstColumn)
{
    // A statement that isn't a query returns the number of rows it changed, here 3.
    EXPECT_EQ(first("return executeSQLStatement('items', \"INSERT INTO a(k, v) VALUES (1, 'x'), (2, 'y'), (3, 'z')\")"),
              LuaValue(3));
    // A query returns two values: a table of rows keyed by the value of the first column, and the
    // row count. t[2] is therefore the row with k = 2, not the second row.
    const Lua::LuaValueList results = run("local t, n = executeSQLStatement('items', 'select k,v from a') "
                                          "return t[2].v, n, t[3].v, type(t[1])");
    ASSERT_EQ(results.size(), 4u);
    EXPECT_EQ(results[0], LuaValue("y"));
    EXPECT_EQ(results[1], LuaValue(3));
    EXPECT_EQ(results[2], LuaValue("z"));
    EXPECT_EQ(results[3], LuaValue("table"));

    // The file is a real database another connection reads.
    SQLite::Database check(dbFile(), SQLite::OPEN_READONLY);
    // A second connection sees the row, so the insert was committed to the file and not merely
    // held by the first connection.
    EXPECT_EQ(check.execAndGet("SELECT v FROM a WHERE k = 2").getString(), "y");
}

TEST_F(ScriptSQL, ColumnValuesBecomeLuaValues)
{
    // The first row has a zero byte inside both its text and its blob, the second is null
    // throughout, and the third repeats key 7 with other values.
    run("executeSQLStatement('items', \"INSERT INTO a VALUES (7, 'te' || char(0) || 'xt', x'41420043', 2.5), "
        "(NULL, NULL, NULL, NULL), (7, 'later', NULL, 1)\")");
    // Fields take the column's alias, so r is read as real. select(2, ...) drops the table and
    // keeps the count, giving 1 + 5 + 1 = 7 results.
    const Lua::LuaValueList results =
        run("local t, n = executeSQLStatement('items', 'SELECT k, v, b, r AS real FROM a') "
            "return n, t[7].v, t[7].real, t[''].v, t[''].b, t[''].real, "
            "select(2, executeSQLStatement('items', 'SELECT v, b FROM a WHERE k = 7 AND r = 2.5'))");
    ASSERT_EQ(results.size(), 7u);
    EXPECT_EQ(results[0], LuaValue(3));         // rows stepped to, duplicates included
    EXPECT_EQ(results[1], LuaValue("later"));   // the later row of a repeated key wins
    EXPECT_EQ(results[2], LuaValue(1));
    EXPECT_EQ(results[3], LuaValue(""));        // null key and values become ""
    EXPECT_EQ(results[4], LuaValue(""));
    EXPECT_EQ(results[5], LuaValue(""));
    EXPECT_EQ(results[6], LuaValue(1));
    EXPECT_EQ(first("local t = executeSQLStatement('items', 'SELECT v, b FROM a WHERE r = 2.5') "
                    "return t['te'].b"),
              LuaValue("AB"));  // text and blob end at the first zero byte
    // The first column serves only as the key and is not repeated in the row, so a query for k
    // alone gives an empty row table.
    EXPECT_EQ(first("local t = executeSQLStatement('items', 'SELECT k FROM a WHERE k = 7') return next(t[7])"),
              LuaValue());
}

TEST_F(ScriptSQL, OnlyATextStartingWithSelectIsAQuery)
{
    // The text must begin with the six letters in any case. A leading blank, a comment or a WITH
    // clause makes it a statement, even if it would yield rows.
    struct
    {
        const char* fText;
        bool fQuery;
    } cases[] = {{"select 1", true},     {"SELECT 1", true},   {"SeLeCt 1", true},
                 {" select 1", false},   {"WITH x AS (SELECT 1) SELECT * FROM x", false},
                 {"-- c\nselect 1", false}, {"selec", false}, {"", false}};
    for (const auto& c : cases)
        EXPECT_EQ(LuaSQLGlobals::isQuery(c.fText), c.fQuery) << c.fText;

    run("executeSQLStatement('items', \"INSERT INTO a(k) VALUES (1), (2)\")");
    // Run as another statement: the rows are discarded and the last change count comes back.
    EXPECT_EQ(run("return executeSQLStatement('items', ' select * from a')"), Lua::LuaValueList{LuaValue(2)});
    // SQLite leaves its change count alone when a table is created, so the 2 from the insert comes
    // back again.
    EXPECT_EQ(first("return executeSQLStatement('items', 'CREATE TABLE other(x)')"), LuaValue(2));
}

TEST_F(ScriptSQL, ConnectDisconnectAndErrorsInTheGlobalsOwnWords)
{
    // Without a third argument the path becomes the name, so the file is now open as both 'items'
    // and 'db/items.db'.
    EXPECT_TRUE(first("return connectToSQLDatabase('user', 'db/items.db')").asBoolean());
    EXPECT_TRUE(fServices->getDatabases().getDatabase("db/items.db") != nullptr);
    // Connecting never creates a file: a missing one gives false, and nothing is left in the
    // folder.
    EXPECT_FALSE(first("return connectToSQLDatabase('user', 'db/none.db', 'none')").asBoolean());
    EXPECT_FALSE(fServices->exists("user", "db/none.db"));
    // The name and the table are both new, so it is the path already in use that is refused.
    EXPECT_FALSE(first("return createSQLDatabase('user', 'db/items.db', 'again', 'CREATE TABLE q(x)')").asBoolean());

    // Disconnecting an unknown name is no error. Closing 'items' leaves 'db/items.db' usable, and
    // the checks below rely on it.
    run("disconnectSQLDatabase('items') disconnectSQLDatabase('never there')");
    EXPECT_EQ(errorOf("executeSQLStatement('items', 'select 1')"),
              "Error found when calling 'executeSQLStatement': executeSQLStatement exception: executeStatement could "
              "not get database");
    EXPECT_NE(errorOf("executeSQLStatement('db/items.db', 'select * from missing_table')")
                  .find("executeSQLStatement exception: no such table: missing_table"),
              std::string::npos);
    EXPECT_NE(errorOf("executeSQLStatement('db/items.db', {})").find("the statement must be a string, not table"),
              std::string::npos);
    EXPECT_NE(errorOf("createSQLDatabase('user', nil, 'x', 'CREATE TABLE t(x)')")
                  .find("createSQLDatabase exception: the path must be a string, not nil"),
              std::string::npos);
    // A path that climbs out of the folder raises an error instead of returning false as a missing
    // file does.
    EXPECT_NE(errorOf("createSQLDatabase('user', '../../escape.db', 'x', 'CREATE TABLE t(x)')")
                  .find("leaves its domain folder"),
              std::string::npos);
}

TEST_F(ScriptSQL, HostileValuesStayDataWhenBound)
{
    const std::string hostile = "x'); DROP TABLE a; --";
    // The long brackets carry the quote into Lua without escaping, which works as long as the text
    // contains no closing pair of brackets.
    run("hostile = [[" + hostile + "]]");
    // The values fill the question marks in order: 5 goes to k and the text to v.
    EXPECT_EQ(first("return executeSQLStatement('items', 'INSERT INTO a(k, v) VALUES (?, ?)', {5, hostile})"),
              LuaValue(1));
    // The bound text matches the one row that holds it. The last count shows that table a still
    // exists with that single row, so the DROP inside the text was never run.
    const Lua::LuaValueList results =
        run("local t, n = executeSQLStatement('items', 'SELECT k, v FROM a WHERE v = ?', {hostile}) "
            "return n, t[5].v, select(2, executeSQLStatement('items', 'select k from a'))");
    EXPECT_EQ(results, (Lua::LuaValueList{LuaValue(1), LuaValue(hostile), LuaValue(1)}));
    // The number of values is compared with the number of parameters, so a missing value raises
    // instead of being bound as null.
    EXPECT_NE(errorOf("executeSQLStatement('items', 'SELECT k FROM a WHERE v = ?', {})")
                  .find("the statement has 1 parameters but 0 values were given"),
              std::string::npos);
    // One value for one parameter passes the count check, so the error is about the value's type;
    // positions are counted from 1, as in Lua.
    EXPECT_NE(errorOf("executeSQLStatement('items', 'SELECT k FROM a WHERE v = ?', {{}})")
                  .find("value 1 cannot be bound: table"),
              std::string::npos);
}
