#pragma once
// Puts a Lua stack back to its height at construction when the scope ends, also when an error or
// an exception leaves it.

extern "C"
{
#include <lua.h>
}

namespace Lua
{
    class cStackRestore
    {
    public:
        explicit cStackRestore(lua_State* iState) : fState(iState), fTop(lua_gettop(iState)) {}
        ~cStackRestore() { lua_settop(fState, fTop); }
        cStackRestore(const cStackRestore&) = delete;
        cStackRestore& operator=(const cStackRestore&) = delete;
        int top() const { return fTop; }

    private:
        lua_State* fState;
        int fTop;
    };
}
