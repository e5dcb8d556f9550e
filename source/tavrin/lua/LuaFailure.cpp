/*
 * Turns a caught exception into the value a script receives and gives that value its string-like
 * behaviour. nativeFailureOf reads the kind and errno, and pushFailure makes either a plain string
 * or a table with one metatable shared through the registry. The metamethods recognise such a
 * table by that metatable and go through pushFailureMessage to reach its text.
 */
#include "LuaFailure.h"

#include "platform/common/KindedFailure.h"
#include "platform/os/SystemError.h"

#include <lua.hpp>

namespace Lua
{
    namespace
    {
        const char* const kMetatableName = "tavrin.failure";

        int absolute(lua_State* iState, int iIndex)
        {
            // With 5 values on the stack, -1 becomes 5. Positive indices and pseudo-indices, which
            // lie at or below LUA_REGISTRYINDEX, stay as they are.
            return iIndex < 0 && iIndex > LUA_REGISTRYINDEX ? lua_gettop(iState) + iIndex + 1 : iIndex;
        }

        bool isFailure(lua_State* iState, int iIndex)
        {
            // lua_getmetatable pushes nothing when there is no metatable, so this early return
            // leaves the stack unchanged.
            if (lua_type(iState, iIndex) != LUA_TTABLE || !lua_getmetatable(iState, iIndex))
                return false;
            luaL_getmetatable(iState, kMetatableName);
            const bool same = lua_rawequal(iState, -1, -2) != 0;
            lua_pop(iState, 2);
            return same;
        }

        // The operand as text for a concatenation: a failure's message, a string or a number.
        void pushOperandText(lua_State* iState, int iIndex)
        {
            if (pushFailureMessage(iState, iIndex))
                return;
            if (lua_type(iState, iIndex) == LUA_TSTRING || lua_type(iState, iIndex) == LUA_TNUMBER)
            {
                // lua_tostring converts a number in place, so it works on a copy and the operand
                // itself keeps its type.
                lua_pushvalue(iState, iIndex);
                lua_tostring(iState, -1);
                return;
            }
            luaL_error(iState, "attempt to concatenate a %s value", luaL_typename(iState, iIndex));
        }

        int failureToString(lua_State* iState)
        {
            if (!pushFailureMessage(iState, 1))
                lua_pushliteral(iState, "");
            return 1;
        }

        int failureConcat(lua_State* iState)
        {
            pushOperandText(iState, 1);
            pushOperandText(iState, 2);
            lua_concat(iState, 2);
            return 1;
        }

        // A string method called on the failure: it runs on the message.
        int stringMethodOnMessage(lua_State* iState)
        {
            // Called as e.find("abc", "b"), argument 1 is an ordinary string and stays.
            if (pushFailureMessage(iState, 1))
                lua_replace(iState, 1);
            // Upvalue 1 is the string function bound by failureIndex. For e:find("disk") the stack
            // goes from message, "disk" to find, message, "disk", and the call takes 2 arguments.
            lua_pushvalue(iState, lua_upvalueindex(1));
            lua_insert(iState, 1);
            lua_call(iState, lua_gettop(iState) - 1, LUA_MULTRET);
            // The call consumed the function and its arguments, so all that is left are results.
            return lua_gettop(iState);
        }

        // failure.find, failure.gsub ...: the string library's function, bound to the message.
        int failureIndex(lua_State* iState)
        {
            // Strings share one metatable, so any string leads to the string library's __index.
            // Lua asks here only for keys the table lacks; an unknown one, such as "cause" without
            // an errno, reads as nil.
            lua_pushliteral(iState, "");
            if (!lua_getmetatable(iState, -1))
                return 0;
            lua_getfield(iState, -1, "__index");
            if (!lua_istable(iState, -1))
                return 0;
            lua_pushvalue(iState, 2);
            lua_gettable(iState, -2);
            if (!lua_isfunction(iState, -1))
                return 0;
            lua_pushcclosure(iState, &stringMethodOnMessage, 1);
            return 1;
        }

        void pushMetatable(lua_State* iState)
        {
            // luaL_newmetatable pushes the table in either case and returns 0 when it was already
            // registered and filled.
            if (luaL_newmetatable(iState, kMetatableName) == 0)
                return;
            lua_pushcfunction(iState, &failureToString);
            lua_setfield(iState, -2, "__tostring");
            lua_pushcfunction(iState, &failureConcat);
            lua_setfield(iState, -2, "__concat");
            lua_pushcfunction(iState, &failureIndex);
            lua_setfield(iState, -2, "__index");
        }
    }

    tNativeFailure nativeFailureOf(const std::exception& iCaught)
    {
        const QVR::OS::eFailureKind kind = QVR::failureKindOf(iCaught);
        if (kind == QVR::OS::eFailureKind::none)
            return {};
        return {QVR::OS::failureKindWord(kind), QVR::failureErrorOf(iCaught)};
    }

    void pushFailure(lua_State* iState, const std::string& iMessage, const tNativeFailure& iFailure)
    {
        // Without a kind, or without room on the stack for building the table, the script gets the
        // bare message.
        if (iFailure.fKind == nullptr || !lua_checkstack(iState, 4))
        {
            lua_pushlstring(iState, iMessage.data(), iMessage.size());
            return;
        }
        lua_createtable(iState, 0, 3);
        lua_pushstring(iState, iFailure.fKind);
        lua_setfield(iState, -2, "kind");
        lua_pushlstring(iState, iMessage.data(), iMessage.size());
        lua_setfield(iState, -2, "message");
        if (iFailure.fError != 0)
        {
            const std::string cause = QVR::OS::errorText(iFailure.fError);
            lua_pushlstring(iState, cause.data(), cause.size());
            lua_setfield(iState, -2, "cause");
        }
        pushMetatable(iState);
        lua_setmetatable(iState, -2);
    }

    bool pushFailureMessage(lua_State* iState, int iIndex)
    {
        // The pushes below would shift a relative index.
        iIndex = absolute(iState, iIndex);
        if (!isFailure(iState, iIndex))
            return false;
        lua_pushliteral(iState, "message");
        lua_rawget(iState, iIndex);
        // A script can overwrite the field; the caller still gets a string pushed, as a true
        // result promises.
        if (lua_type(iState, -1) != LUA_TSTRING)
        {
            lua_pop(iState, 1);
            lua_pushliteral(iState, "");
        }
        return true;
    }
}
