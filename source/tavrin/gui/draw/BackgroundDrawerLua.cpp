// The script's side of the background drawer: C closures whose one upvalue is the drawer's id.
#include "BackgroundDrawer.h"

#include "tavrin/lua/LuaState.h"

#include <lua.hpp>

#include <cstdio>

namespace
{
    // The closure carries the drawer's id, not a pointer, so each call looks the drawer up again
    // through find().
    cBackgroundDrawer& drawerOf(lua_State* iState)
    {
        return cBackgroundDrawer::find(uint64_t(lua_tonumber(iState, lua_upvalueindex(1))));
    }

    // Runs iBody with the drawer; a bad argument or an unknown drawer id becomes a Lua error.
    template <class tBody>
    int withDrawer(lua_State* iState, const char* iName, tBody&& iBody)
    {
        // The lookup sits inside the guarded body, so a failure in find() is handled like one in
        // iBody. The body returns 0 because none of these functions hands a value back to the
        // script; iName serves as the message when the guard has no text of its own.
        return Lua::callNativeGuarded(
            iState,
            [&]() -> int {
                iBody(drawerOf(iState));
                return 0;
            },
            [&](const char* iWhat) { return std::string(iWhat ? iWhat : iName); });
    }


    // Callers run this before withDrawer, so a refused argument never reaches a drawer. For
    // "pushFloatC" the message reads "pushFloatC() Bad parameters!"; snprintf cuts a longer one to
    // fit the buffer.
    int badParameters(lua_State* iState, const char* iName)
    {
        char message[96];
        std::snprintf(message, sizeof(message), "%s() Bad parameters!", iName);
        Lua::pushErrorMessage(iState, message);
        return Lua::raiseError(iState);
    }

    int pushFloatC(lua_State* iState)
    {
        // The check is on the type itself, so the string "3" is refused although Lua could convert
        // it, and so is a missing argument.
        if (lua_type(iState, 1) != LUA_TNUMBER)
            return badParameters(iState, "pushFloatC");
        const float value = float(lua_tonumber(iState, 1));
        return withDrawer(iState, "pushFloatC", [&](cBackgroundDrawer& ioDrawer) { ioDrawer.pushFloat(value); });
    }

    int push9FloatsC(lua_State* iState)
    {
        // All nine values are checked and copied before the first push, so a bad seventh argument
        // leaves the drawer with none of them.
        float values[9];
        for (int i = 0; i < 9; ++i)
        {
            if (lua_type(iState, i + 1) != LUA_TNUMBER)
                return badParameters(iState, "push9FloatsC");
            values[i] = float(lua_tonumber(iState, i + 1));
        }
        return withDrawer(iState, "push9FloatsC", [&](cBackgroundDrawer& ioDrawer) {
            for (float v : values)
                ioDrawer.pushFloat(v);
        });
    }

    int pushStringC(lua_State* iState)
    {
        // Numbers count as strings, as Lua converts them; anything else is refused.
        const int type = lua_type(iState, 1);
        if (type != LUA_TSTRING && type != LUA_TNUMBER)
            return badParameters(iState, "pushStringC");
        size_t length = 0;
        // For a number, lua_tolstring converts the stack slot itself to a string. The pointer
        // belongs to Lua and holds while the argument stays on the stack; the explicit length
        // keeps embedded zero bytes.
        const char* text = lua_tolstring(iState, 1, &length);
        return withDrawer(iState, "pushStringC",
                          [&](cBackgroundDrawer& ioDrawer) { ioDrawer.pushString(std::string(text, length)); });
    }

    int endDrawBatchC(lua_State* iState)
    {
        return withDrawer(iState, "endDrawBatchC", [](cBackgroundDrawer& ioDrawer) { ioDrawer.endDrawBatch(); });
    }
}

void cBackgroundDrawer::registerLuaFunctions(lua_State* iState)
{
    const struct
    {
        const char* name;
        lua_CFunction function;
    } functions[] = {{"pushFloatC", pushFloatC},
                     {"push9FloatsC", push9FloatsC},
                     {"pushStringC", pushStringC},
                     {"endDrawBatchC", endDrawBatchC}};
    for (const auto& entry : functions)
    {
        // lua_pushcclosure pops this number into the closure as upvalue 1, which drawerOf reads,
        // and lua_setglobal pops the closure, so the stack ends each pass as it began. Registering
        // another drawer in the same state replaces these globals.
        lua_pushnumber(iState, lua_Number(fId));
        lua_pushcclosure(iState, entry.function, 1);
        lua_setglobal(iState, entry.name);
    }
}
