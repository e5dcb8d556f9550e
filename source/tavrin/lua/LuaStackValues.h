#pragma once
// The conversions of script calls between the Lua stack and LuaValue, inline for nil, booleans,
// numbers and strings, the kinds that calls pass most; tables, functions and userdata go through
// LuaState.cpp. For code that includes Lua's own headers. The list conversions are inlined into
// the call path of script methods, which runs them on every call.

#include "LuaValue.h"

#include <lua.hpp>

namespace Lua
{
    namespace StackDetail
    {
        // The value at the index as toLuaValue converts it, into ioValue.
        void assignConverted(lua_State* iState, int iIndex, LuaValue& ioValue);
        // Pushes a table, a function or a userdata value as pushLuaValue does.
        void pushObjectInRoom(lua_State* iState, const LuaValue& iValue);

        // Nil, booleans, numbers and strings, the kinds a value can be overwritten with in place;
        // false for the others.
        inline bool assignScalar(lua_State* iState, int iIndex, int iType, LuaValue& ioValue)
        {
            switch (iType)
            {
            case LUA_TNONE:
            case LUA_TNIL:
                ioValue.setNil();
                return true;
            case LUA_TBOOLEAN:
                ioValue.setBoolean(lua_toboolean(iState, iIndex) != 0);
                return true;
            case LUA_TNUMBER:
                ioValue.setNumber(static_cast<double>(lua_tonumber(iState, iIndex)));
                return true;
            case LUA_TSTRING:
            {
                size_t length = 0;
                const char* bytes = lua_tolstring(iState, iIndex, &length);
                ioValue.setString(bytes, length);
                return true;
            }
            default:
                return false;
            }
        }

        // A pushed value takes the one slot made for it; a table makes the room for its entries.
        inline void pushInRoom(lua_State* iState, const LuaValue& iValue)
        {
            switch (iValue.type())
            {
            case eLuaType_nil:
                lua_pushnil(iState);
                break;
            case eLuaType_boolean:
                lua_pushboolean(iState, iValue.asBoolean() ? 1 : 0);
                break;
            case eLuaType_number:
                lua_pushnumber(iState, iValue.asNumber());
                break;
            case eLuaType_string:
                lua_pushlstring(iState, iValue.asString().data(), iValue.asString().size());
                break;
            default:
                pushObjectInRoom(iState, iValue);
                break;
            }
        }
    }

    // The values at the stack indexes iFirst to iLast (none when iLast < iFirst) converted into a
    // list of as many, kept from an earlier call: nil, booleans, numbers and strings overwrite the
    // list's values in place (a string reusing the room of the earlier one), the other kinds are
    // converted as by toLuaValue.
    [[gnu::always_inline]] inline void assignLuaValues(lua_State* iState, int iFirst, int iLast, LuaValueList& ioValues)
    {
        const size_t count = iLast >= iFirst ? static_cast<size_t>(iLast - iFirst + 1) : 0;
        if (ioValues.size() != count)
            ioValues.resize(count);
        LuaValue* value = ioValues.data();
        for (int index = iFirst; index <= iLast; ++index, ++value)
            if (!StackDetail::assignScalar(iState, index, lua_type(iState, index), *value))
                StackDetail::assignConverted(iState, index, *value);
    }

    // As pushLuaValue for each value in order, for a caller that has already made room for the
    // values themselves (a table makes the room for its entries).
    [[gnu::always_inline]] inline void pushLuaValuesInRoom(lua_State* iState, const LuaValueList& iValues)
    {
        for (const LuaValue& value : iValues)
            StackDetail::pushInRoom(iState, value);
    }
}
