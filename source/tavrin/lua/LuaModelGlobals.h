#pragma once
// The plain globals every connection's state receives: fastModelGet and fastModelSet (closures
// over the store, for scripts that read and write by id without the method call path) and
// toHexString.

#include "platform/common/Model.h"

struct lua_State;

namespace LuaModelGlobals
{
    // The store must outlive the state.
    void registerModelGlobals(lua_State* iState, Model::iStore* iStore);
}
