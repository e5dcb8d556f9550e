#pragma once
// The SQL globals every connection's state receives: createSQLDatabase, connectToSQLDatabase,
// disconnectSQLDatabase and executeSQLStatement, over the named connections of the services object,
// so a database opened by one state is reachable by name from every state of the process.
//
// executeSQLStatement(name, sql [, values]) runs a text starting with "select" (any letter case,
// nothing before it) as a query and returns a table keyed by the first column (each row a table of
// the other columns by name) and the row count; any other text goes to exec and returns SQLite's
// change count. When a table of values is given, its elements 1..n are bound to the statement's
// parameters ("?", "?N", ":name" in order), so outside values never become SQL; the text is then
// one statement.

struct lua_State;
class iTavrinGlobals;

namespace LuaSQLGlobals
{
    // The services object must outlive the state.
    void registerSQLGlobals(lua_State* iState, iTavrinGlobals* iServices);
    // True when the text begins with the six letters "select" in any letter case.
    bool isQuery(const char* iStatement);
}
