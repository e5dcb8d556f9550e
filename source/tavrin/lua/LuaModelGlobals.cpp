/*
 * Gives Lua scripts number-based access to a Model store, plus hexadecimal formatting.
 * Registration puts the store pointer in upvalue 1 of both store closures. On a call, the guarded
 * wrapper runs a body, which fetches the store from that upvalue, validates the id and only then
 * touches the object. Bad ids and unsupported values leave a body as C++ exceptions.
 */
#include "LuaModelGlobals.h"

#include "LuaDebugHooks.h"
#include "ScriptObject.h"
#include "platform/common/Exceptions.h"
#include "platform/common/ModelSecrets.h"

#include <lua.hpp>

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

namespace LuaModelGlobals
{
    namespace
    {
        Model::iStore* storeOf(lua_State* iState)
        {
            return static_cast<Model::iStore*>(lua_touserdata(iState, lua_upvalueindex(1)));
        }

        // Argument 1 as an object id; an id the store has not declared is refused, never passed on.
        int checkedId(lua_State* iState, Model::iStore& iStore, const char* iName)
        {
            const double number = lua_tonumber(iState, 1);
            const int count = iStore.getNumObjects();
            // The range test is negated so that NaN, which fails both comparisons, is refused as
            // well. It runs on the double because converting an out-of-range double to int is
            // undefined. With 10 objects, 9.5 passes and becomes id 9, while 10 and -0.5 are
            // refused.
            if (!(number >= 0.0 && number < static_cast<double>(count)))
            {
                char text[64];
                std::snprintf(text, sizeof text, "%.17g", number);
                THROW(std::runtime_error(std::string(iName) + ": no Model object has the id " + text));
            }
            return static_cast<int>(number);
        }

        int fastModelGetBody(lua_State* iState)
        {
            Model::iStore& store = *storeOf(iState);
            const int id = checkedId(iState, store, "fastModelGet");
            if (store.getKind(id) == Model::kKindString)
            {
                std::string text;
                store.getString(id, text);
                lua_pushlstring(iState, text.data(), text.size());
            }
            else
                lua_pushnumber(iState, store.getFloat(id));
            return 1;
        }

        int fastModelSetBody(lua_State* iState)
        {
            Model::iStore& store = *storeOf(iState);
            const int id = checkedId(iState, store, "fastModelSet");
            // Switching on the actual type keeps a numeric string such as "12" on the string path;
            // Lua's conversion rules would also accept it as a number.
            switch (lua_type(iState, 2))
            {
            case LUA_TNUMBER:
            {
                const double value = lua_tonumber(iState, 2);
                LOG_DEBUG("fastModelSet(%s): %f", store.getName(id), value);
                store.setFloat(id, static_cast<float>(value));
                break;
            }
            case LUA_TSTRING:
            {
                const std::string text = lua_tostring(iState, 2);  // up to the first zero byte
                // Only the log text depends on the object's name; the store receives the real
                // string either way.
                LOG_DEBUG("fastModelSet(%s): %s", store.getName(id),
                          Model::isSecretObjectName(store.getName(id)) ? Model::kRedactedValue : text.c_str());
                store.setString(id, text.c_str(), -1);
                break;
            }
            case LUA_TBOOLEAN:
            {
                const bool value = lua_toboolean(iState, 2) != 0;
                LOG_DEBUG("fastModelSet(%s): %s", store.getName(id), value ? "true" : "false");
                store.setFloat(id, value ? 1.0f : 0.0f);
                break;
            }
            default:
                LOG_ERROR("unsupported lua type: %d", lua_type(iState, 2));
                LuaDebugHooks::printLuaCallStack(iState);
                THROW(std::runtime_error("fastModelSet"));
            }
            // Dropping extra arguments leaves argument 2 on top, so the script gets back the value
            // it passed, not the stored one: 0.1 returns as the double although the store was
            // given a float.
            lua_settop(iState, 2);
            return 1;
        }

        // The bodies read upvalue 1 of the running C function, so they must run inside this
        // closure's own call.
        int fastModelGet(lua_State* iState) { return ScriptObject::callGuarded(iState, fastModelGetBody, "fastModelGet"); }
        int fastModelSet(lua_State* iState) { return ScriptObject::callGuarded(iState, fastModelSetBody, "fastModelSet"); }

        int toHexString(lua_State* iState)
        {
            const double number = lua_tonumber(iState, 1);
            int64_t value = 0;
            // Converting NaN or an out-of-range double to int64_t is undefined, so these cases are
            // settled first. The upper literal rounds to 2^63 as a double, hence >= and not >.
            // Fractions are cut and negatives print as two's complement: 255.9 gives FF, -1 gives
            // sixteen F digits.
            if (std::isnan(number))
                value = 0;
            else if (number >= 9223372036854775807.0)
                value = std::numeric_limits<int64_t>::max();
            else if (number <= -9223372036854775808.0)
                value = std::numeric_limits<int64_t>::min();
            else
                value = static_cast<int64_t>(number);
            char text[24];
            std::snprintf(text, sizeof text, "%llX", static_cast<unsigned long long>(value));
            lua_pushstring(iState, text);
            return 1;
        }
    }

    void registerModelGlobals(lua_State* iState, Model::iStore* iStore)
    {
        lua_pushlightuserdata(iState, iStore);
        lua_pushcclosure(iState, fastModelGet, 1);
        lua_setglobal(iState, "fastModelGet");
        lua_pushlightuserdata(iState, iStore);
        lua_pushcclosure(iState, fastModelSet, 1);
        lua_setglobal(iState, "fastModelSet");
        lua_pushcfunction(iState, toHexString);
        lua_setglobal(iState, "toHexString");
    }
}
