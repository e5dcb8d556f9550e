/*
 * Lets Lua scripts create, connect, disconnect and run SQL on named databases. Each global is a
 * closure holding the services pointer; its guarded wrapper runs a body that checks the arguments,
 * then reaches the shared database registry through that pointer. Statement execution splits on
 * isQuery: queries have their rows turned into Lua tables, other text yields a change count.
 * Refused arguments and values are reported by throwing.
 */
#include "LuaSQLGlobals.h"

#include "ScriptObject.h"
#include "platform/common/Exceptions.h"
#include "platform/common/QVRMicroprofile.h"
#include "tavrin/globals/TavrinGlobalsInterface.h"
#include "tavrin/storage/TavrinDatabases.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <lua.hpp>
#include <sqlite3.h>

#include <cmath>
#include <cstring>
#include <locale>
#include <string>

namespace LuaSQLGlobals
{
    namespace
    {
        cTavrinDatabases& databasesOf(lua_State* iState)
        {
            // The void pointer must be cast back to exactly the type registerSQLGlobals pushed;
            // storing a pointer to a derived class there could give a wrong address.
            return static_cast<iTavrinGlobals*>(lua_touserdata(iState, lua_upvalueindex(1)))->getDatabases();
        }

        // Strings and numbers (as Lua prints them) are texts; anything else is refused.
        std::string textArgument(lua_State* iState, int iIndex, const char* iWhat)
        {
            // A missing argument has the type name "no value", so the message tells it apart from
            // an explicit nil. The number 5 is accepted and becomes "5".
            if (lua_type(iState, iIndex) != LUA_TSTRING && lua_type(iState, iIndex) != LUA_TNUMBER)
                THROW(std::runtime_error(std::string("the ") + iWhat + " must be a string, not " +
                                         luaL_typename(iState, iIndex)));
            size_t length = 0;
            const char* text = lua_tolstring(iState, iIndex, &length);
            return std::string(text, length);
        }

        // Pushes exactly one value for any column type, which runQuery relies on when it pairs
        // keys with rows. NULL takes the default branch and becomes an empty string: a nil there
        // would be an invalid table key in the first column and would drop the field in the
        // others.
        void pushColumn(lua_State* iState, const SQLite::Column& iColumn)
        {
            switch (iColumn.getType())
            {
            case SQLITE_INTEGER:
                lua_pushnumber(iState, static_cast<lua_Number>(iColumn.getInt64()));
                break;
            case SQLITE_FLOAT:
                lua_pushnumber(iState, iColumn.getDouble());
                break;
            case SQLITE_TEXT:
                lua_pushstring(iState, iColumn.getText());
                break;
            case SQLITE_BLOB:
            {
                const char* bytes = static_cast<const char*>(iColumn.getBlob());
                const size_t size = bytes != nullptr ? static_cast<size_t>(iColumn.getBytes()) : 0;
                // A blob carries no terminator, so the search for a zero byte is bounded by its
                // size. The bytes 41 42 00 43 arrive as "AB". SQLite returns a null pointer for an
                // empty blob, which must not reach strnlen.
                lua_pushlstring(iState, bytes, bytes != nullptr ? strnlen(bytes, size) : 0);
                break;
            }
            default:
                lua_pushstring(iState, "");
            }
        }

        // Expects a positive table index, because each element is pushed on top of the stack and a
        // relative index would then point elsewhere. Lua elements and SQLite parameters both count
        // from 1, so i serves for both.
        void bindValues(lua_State* iState, int iTableIndex, SQLite::Statement& ioStatement)
        {
            const int count = static_cast<int>(lua_objlen(iState, iTableIndex));
            // The counts must match exactly: SQLite would treat an unbound parameter as NULL
            // without complaint.
            if (count != ioStatement.getBindParameterCount())
                THROW(std::runtime_error("the statement has " + std::to_string(ioStatement.getBindParameterCount()) +
                                         " parameters but " + std::to_string(count) + " values were given"));
            for (int i = 1; i <= count; ++i)
            {
                lua_rawgeti(iState, iTableIndex, i);
                switch (lua_type(iState, -1))
                {
                case LUA_TNUMBER:
                {
                    const double number = lua_tonumber(iState, -1);
                    // Whole numbers below 2^53 in magnitude are exact in a double and are bound as
                    // integers, so 5 reaches SQLite as 5 and not 5.0. 2.5 and larger magnitudes
                    // stay doubles, as do infinity, which fails the size test, and NaN, which
                    // fails the floor comparison.
                    if (std::floor(number) == number && std::fabs(number) < 9007199254740992.0)
                        ioStatement.bind(i, static_cast<int64_t>(number));
                    else
                        ioStatement.bind(i, number);
                    break;
                }
                case LUA_TSTRING:
                {
                    size_t length = 0;
                    const char* text = lua_tolstring(iState, -1, &length);
                    ioStatement.bind(i, std::string(text, length));
                    break;
                }
                case LUA_TBOOLEAN:
                    ioStatement.bind(i, lua_toboolean(iState, -1) != 0 ? 1 : 0);
                    break;
                default:
                {
                    // The type name is taken before the pop, since afterwards index -1 refers to a
                    // different value.
                    const std::string type = luaL_typename(iState, -1);
                    lua_pop(iState, 1);
                    THROW(std::runtime_error("value " + std::to_string(i) + " cannot be bound: " + type));
                }
                }
                lua_pop(iState, 1);
            }
        }

        // Leaves the result table and the row count on the stack.
        int runQuery(lua_State* iState, SQLite::Statement& ioQuery)
        {
            // For the columns id, name, age, a row 7, "Ann", 30 becomes result[7] = {name = "Ann",
            // age = 30}. A later row with the same first column replaces the earlier entry but is
            // still counted, so the row count can exceed the number of keys. With a single column,
            // each key maps to an empty table.
            lua_newtable(iState);
            const int result = lua_gettop(iState);
            const int columns = ioQuery.getColumnCount();
            int rows = 0;
            while (ioQuery.executeStep())
            {
                // The key has to be pushed before the row table, because lua_settable takes the
                // value from the top and the key below it. It pops both, so the stack does not
                // grow with the number of rows.
                pushColumn(iState, ioQuery.getColumn(0));
                lua_createtable(iState, 0, columns > 1 ? columns - 1 : 0);
                for (int i = 1; i < columns; ++i)
                {
                    pushColumn(iState, ioQuery.getColumn(i));
                    lua_setfield(iState, -2, ioQuery.getColumnName(i));
                }
                lua_settable(iState, result);
                ++rows;
            }
            lua_pushnumber(iState, rows);
            return 2;
        }

        int createSQLDatabaseBody(lua_State* iState)
        {
            const std::string domain = textArgument(iState, 1, "domain");
            const std::string path = textArgument(iState, 2, "path");
            const std::string name = textArgument(iState, 3, "name");
            const std::string sql = textArgument(iState, 4, "creation SQL");
            lua_pushboolean(iState, databasesOf(iState).createDatabase(domain, path, name, sql));
            return 1;
        }

        int connectToSQLDatabaseBody(lua_State* iState)
        {
            const std::string domain = textArgument(iState, 1, "domain");
            const std::string path = textArgument(iState, 2, "path");
            // The path doubles as the connection name when only two arguments are given. An
            // explicit nil as third argument still counts towards the stack height and is refused
            // by textArgument.
            const std::string name = lua_gettop(iState) > 2 ? textArgument(iState, 3, "name") : path;
            lua_pushboolean(iState, databasesOf(iState).connectDatabase(domain, path, name));
            return 1;
        }

        int disconnectSQLDatabaseBody(lua_State* iState)
        {
            databasesOf(iState).disconnectDatabase(textArgument(iState, 1, "name"));
            return 0;
        }

        int executeSQLStatementBody(lua_State* iState)
        {
            QVRMicroprofile zone("GUIFlush", "executeStatement");
            const std::string name = textArgument(iState, 1, "name");
            const std::string statement = textArgument(iState, 2, "statement");
            const bool withValues = lua_type(iState, 3) == LUA_TTABLE;
            // Held for the call even when another thread disconnects the name meanwhile.
            std::shared_ptr<SQLite::Database> database = databasesOf(iState).getDatabase(name);
            if (!database)
                THROW(std::runtime_error("executeStatement could not get database"));

            // Only the leading letters decide, so a text that starts with a blank, a comment or
            // WITH takes the non-query path below.
            if (isQuery(statement.c_str()))
            {
                SQLite::Statement query(*database, statement);
                if (withValues)
                    bindValues(iState, 3, query);
                return runQuery(iState, query);
            }
            if (withValues)
            {
                SQLite::Statement single(*database, statement);
                bindValues(iState, 3, single);
                single.exec();
            }
            else
                database->exec(statement);
            // SQLite counts the rows of the connection's latest INSERT, UPDATE or DELETE. Other
            // statements leave the number alone, so after CREATE TABLE this is still the earlier
            // count.
            lua_pushnumber(iState, database->getChanges());
            return 1;
        }

// Each use defines the function registered with Lua, forwarding to the body of the same name with
// "Body" appended and passing the bare name as text.
#define SQL_GLOBAL(name)                                                                                               \
    int name(lua_State* iState) { return ScriptObject::callGuarded(iState, name##Body, #name); }
        SQL_GLOBAL(createSQLDatabase)
        SQL_GLOBAL(connectToSQLDatabase)
        SQL_GLOBAL(disconnectSQLDatabase)
        SQL_GLOBAL(executeSQLStatement)
#undef SQL_GLOBAL
    }

    bool isQuery(const char* iStatement)
    {
        const std::locale global;
        const char* keyword = "SELECT";
        // The terminator is tested before the letter, so a shorter text such as "sel" ends the
        // loop at its fourth position without reading past the end. What follows the six letters
        // is not examined: "selection" also counts as a query.
        for (int i = 0; i < 6; ++i)
            if (iStatement[i] == '\0' || std::toupper(iStatement[i], global) != keyword[i])
                return false;
        return true;
    }

    void registerSQLGlobals(lua_State* iState, iTavrinGlobals* iServices)
    {
        const struct
        {
            const char* fName;
            lua_CFunction fFunction;
        } globals[] = {{"createSQLDatabase", createSQLDatabase},
                       {"connectToSQLDatabase", connectToSQLDatabase},
                       {"disconnectSQLDatabase", disconnectSQLDatabase},
                       {"executeSQLStatement", executeSQLStatement}};
        for (const auto& global : globals)
        {
            // Each closure needs its own push of the pointer, as lua_pushcclosure pops the upvalue
            // it captures.
            lua_pushlightuserdata(iState, iServices);
            lua_pushcclosure(iState, global.fFunction, 1);
            lua_setglobal(iState, global.fName);
        }
    }
}
