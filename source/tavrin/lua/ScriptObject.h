#pragma once
// The script object cpp: the class export of cLuaWithModelConnection, the call path of its
// methods, their argument errors, and the guarded call of the connection's plain Lua globals.

#include "LuaValue.h"

#include <initializer_list>
#include <string>
#include <vector>

class cLuaWithModelConnection;

namespace ScriptObject
{
    extern const char* const kClassName;  // "cLuaWithModelConnection"

    // One method call: the connection, the Lua state that called (a coroutine of the connection's
    // state, or the state itself) and the arguments after self.
    struct cCall
    {
        cLuaWithModelConnection& fConnection;
        lua_State* fCaller;
        const Lua::LuaValueList& fArguments;
    };
    typedef Lua::LuaValueList (*tMethod)(const cCall& iCall);
    // A method that appends its results to a list the call path keeps for reuse, for methods that
    // scripts call often (cpp:proc): no list is made or moved per call.
    typedef void (*tFillingMethod)(const cCall& iCall, Lua::LuaValueList& oResults);

    // One of fFunction and fFilling is set.
    struct cMethod
    {
        const char* fName;
        tMethod fFunction;
        tFillingMethod fFilling = nullptr;
    };

    // The methods of each area, in any order; the method table sorts them by name.
    void appendModelMethods(std::vector<cMethod>& ioMethods);
    void appendHookMethods(std::vector<cMethod>& ioMethods);
    void appendDebugMethods(std::vector<cMethod>& ioMethods);
    void appendProcMethods(std::vector<cMethod>& ioMethods);
    void appendResourceMethods(std::vector<cMethod>& ioMethods);

    // The method names in table order.
    std::vector<std::string> getMethodNames();

    // Registers the class table and the global cpp (owned false) in the connection's state.
    void registerScriptObject(cLuaWithModelConnection& iConnection);

    // The argument error: logs the tracked call stack of the connection's state, then throws
    // Lua::LuaError with the message by the throw convention.
    [[noreturn]] void raiseArgumentError(const cCall& iCall, const std::string& iMessage);

    // Raises the argument error unless the argument count lies in [iMinimum, iMaximum] and every
    // given argument whose position has a type in iTypes (Lua type codes) has that type.
    void requireArguments(const cCall& iCall, size_t iMinimum, size_t iMaximum, std::initializer_list<int> iTypes,
                          const char* iMessage);

    // Runs a plain global's body: a std::exception becomes the ERROR line and Lua error
    // "<name> exception: <what>" (prefixed like every method error), anything else "unknown".
    typedef int (*tGlobalBody)(lua_State* iState);
    int callGuarded(lua_State* iState, tGlobalBody iBody, const char* iName);
}
