/*
 * Moves values between a Lua stack and LuaValue, and runs chunks whose results take the same
 * route. Reading goes through toValue, which tries the scalar path first and calls itself for the
 * keys and values of a table; writing goes through pushLuaValue, which reserves stack slots before
 * it pushes and is entered again for each table entry. Failed loads and calls have their error
 * object turned into text before an exception is thrown, since that text lives in the state. The
 * writers of Lua source work on LuaValue alone and need no state.
 */
#include "LuaState.h"

#include "LuaErrors.h"
#include "LuaStackRestore.h"
#include "LuaStackValues.h"

#include <lua.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

namespace Lua
{
    namespace
    {
        // Lua may hand over a dump in several consecutive pieces, so each is appended. Returning 0
        // tells lua_dump to go on; any other result would stop it.
        int writeChunk(lua_State*, const void* iBytes, size_t iSize, void* ioChunk)
        {
            static_cast<std::string*>(ioChunk)->append(static_cast<const char*>(iBytes), iSize);
            return 0;
        }

        // Lua's push functions do not check for room themselves, so slots must be reserved before
        // they are used. A refusal becomes a C++ exception.
        void ensureStack(lua_State* iState, int iSlots)
        {
            if (!lua_checkstack(iState, iSlots))
                throw LuaRunTimeError("Lua stack overflow while converting a value");
        }
    }

    // Each branch that returns leaves exactly one new value on the stack. The slot for it must
    // already be reserved; the entries of a table reserve their own through pushLuaValue, so every
    // nested level asks again.
    void StackDetail::pushObjectInRoom(lua_State* iState, const LuaValue& iValue)
    {
        switch (iValue.type())
        {
        case eLuaType_table:
        {
            const LuaValueMap& table = iValue.asTable();
            // The count only presizes the hash part, and the table still grows as needed. The cap
            // keeps the cast to int in range: 3,000,000 entries ask for 1,048,576 slots.
            lua_createtable(iState, 0, static_cast<int>(std::min<size_t>(table.size(), 1u << 20)));
            for (const auto& entry : table)
            {
                if (entry.first.isNil())
                    continue;  // Lua tables have no nil keys
                pushLuaValue(iState, entry.first);
                pushLuaValue(iState, entry.second);
                // With key and value pushed, the table sits at -3. The raw set pops both, leaving
                // the table on top for the next entry; an entry whose value is nil leaves nothing
                // in the Lua table.
                lua_rawset(iState, -3);
            }
            break;
        }
        case eLuaType_function:
        {
            const LuaFunction& function = iValue.asFunction();
            if (function.isNative())
                lua_pushcfunction(iState, function.getNative());
            else
            {
                // The leading "=" makes Lua show the chunk name as written, without the [string
                // "..."] form.
                const int loaded = luaL_loadbuffer(iState, function.getChunk().data(), function.getChunk().size(),
                                                   "=(function)");
                if (loaded != 0)
                {
                    // The text is copied before the pop, because Lua may collect the string once
                    // it is off the stack.
                    std::string message = errorText(iState, -1);
                    lua_pop(iState, 1);
                    throwLuaStatusError(loaded, message);
                }
            }
            break;
        }
        case eLuaType_userData:
        {
            const std::string& bytes = iValue.asUserData().getBytes();
            // A userdata of no bytes still gets a block of its own; only the copy is skipped.
            void* block = lua_newuserdata(iState, bytes.size());
            if (!bytes.empty())
                std::memcpy(block, bytes.data(), bytes.size());
            break;
        }
        case eLuaType_lightUserData:
            lua_pushlightuserdata(iState, iValue.asUserData().getLightPointer());
            break;
        default:
            lua_pushnil(iState);
            break;
        }
    }

    namespace
    {
        using StackDetail::assignScalar;
        using StackDetail::pushInRoom;

        // ioPath: the tables being read, outermost first; null outside any table (numbers and
        // strings, what most calls pass, then need no path).
        LuaValue toValue(lua_State* iState, int iIndex, std::vector<const void*>* ioPath)
        {
            const int type = lua_type(iState, iIndex);
            LuaValue scalar;
            if (assignScalar(iState, iIndex, type, scalar))
                return scalar;
            switch (type)
            {
            case LUA_TTABLE:
            {
                // Only the outermost table uses this vector. Nested calls receive a pointer to it,
                // so all levels share one path.
                std::vector<const void*> outermost;
                std::vector<const void*>& path = ioPath != nullptr ? *ioPath : outermost;
                const void* identity = lua_topointer(iState, iIndex);
                // Only tables still being read count as a cycle. In {a = s, b = s} the table s is
                // finished before it is met again, so it is copied twice without an error.
                if (std::find(path.begin(), path.end(), identity) != path.end())
                    throw LuaRunTimeError("Cannot convert a table that contains itself");
                path.push_back(identity);
                ensureStack(iState, 3);
                // The pushes below would shift a relative index, so it is made absolute first:
                // with 5 values on the stack, -1 becomes 5 and -2 becomes 4.
                const int table = iIndex > 0 ? iIndex : lua_gettop(iState) + iIndex + 1;
                LuaValueMap entries;
                Lua::cStackRestore restore(iState);
                // A nil key asks lua_next for the first entry.
                lua_pushnil(iState);
                while (lua_next(iState, table) != 0)
                {
                    // Keys are read without lua_tolstring on numbers, which would break lua_next.
                    LuaValue key = toValue(iState, -2, &path);
                    entries[std::move(key)] = toValue(iState, -1, &path);
                    // Drops the value but keeps the key, which lua_next needs to find the next
                    // entry. After the last entry lua_next removes the key itself.
                    lua_pop(iState, 1);
                }
                // Without this, a second reference to the same table from a sibling entry would be
                // taken for a cycle. When an exception leaves the loop the whole path is
                // discarded, so no pop is needed there.
                path.pop_back();
                return LuaValue(std::move(entries));
            }
            case LUA_TFUNCTION:
            {
                if (lua_iscfunction(iState, iIndex))
                    return LuaValue(LuaFunction(lua_tocfunction(iState, iIndex)));
                ensureStack(iState, 1);
                Lua::cStackRestore restore(iState);
                // lua_dump reads the function on top of the stack and does not pop it, hence the
                // copy of the value at iIndex.
                lua_pushvalue(iState, iIndex);
                std::string chunk;
                lua_dump(iState, writeChunk, &chunk);
                return LuaValue(LuaFunction(std::move(chunk)));
            }
            case LUA_TUSERDATA:
            {
                const char* bytes = static_cast<const char*>(lua_touserdata(iState, iIndex));
                // The length comes from Lua, so zero bytes inside the block are kept.
                return LuaValue(LuaUserData(std::string(bytes, lua_objlen(iState, iIndex))));
            }
            case LUA_TLIGHTUSERDATA:
                return LuaValue(LuaUserData(lua_touserdata(iState, iIndex)));
            // Kinds without a case here, coroutines among them, read as nil.
            default:
                return LuaValue();
            }
        }

        void appendNumberSource(std::string& ioSource, double iNumber)
        {
            // Lua has no literals for these values, and printed as "nan" or "inf" they would be
            // read as names of globals. A division by zero yields them instead.
            if (std::isnan(iNumber))
                ioSource += "(0/0)";
            else if (std::isinf(iNumber))
                ioSource += iNumber > 0 ? "(1/0)" : "(-1/0)";
            else
            {
                // 17 significant digits bring back the same double: 0.1 is written as
                // 0.10000000000000001. The longest results take 24 characters, so the buffer has
                // room to spare.
                char text[40];
                std::snprintf(text, sizeof text, "%.17g", iNumber);
                ioSource += text;
            }
        }

        void appendSource(std::string& ioSource, const LuaValue& iValue, int iDepth)
        {
            // The outermost value has depth 0, so depth 200 is still written, while any key or
            // value of a table at that depth throws.
            if (iDepth > 200)
                throw LuaRunTimeError("Table nested too deeply to write as Lua source");
            switch (iValue.type())
            {
            case eLuaType_nil:
                ioSource += "nil";
                break;
            case eLuaType_boolean:
                ioSource += iValue.asBoolean() ? "true" : "false";
                break;
            case eLuaType_number:
                appendNumberSource(ioSource, iValue.asNumber());
                break;
            case eLuaType_string:
                ioSource += quoteLuaString(iValue.asString());
                break;
            case eLuaType_table:
            {
                ioSource += "{";
                bool first = true;
                for (const auto& entry : iValue.asTable())
                {
                    if (!first)
                        ioSource += ",";
                    first = false;
                    // Brackets allow any key the writer supports, not just names. Entries follow
                    // the map's order, numbers before strings, so a table with a = 1 and 2 = true
                    // gives {[2]=true,["a"]=1}.
                    ioSource += "[";
                    appendSource(ioSource, entry.first, iDepth + 1);
                    ioSource += "]=";
                    appendSource(ioSource, entry.second, iDepth + 1);
                }
                ioSource += "}";
                break;
            }
            default:
                throw LuaRunTimeError("Cannot write a " + iValue.typeName() + " as Lua source");
            }
        }
    }

    LuaState::LuaState(bool iOpenStandardLibraries)
    {
        fState = luaL_newstate();
        if (fState == nullptr)
            throw LuaError("Error opening Lua state.");
        if (iOpenStandardLibraries)
            openStandardLibraries();
    }

    LuaState::~LuaState()
    {
        // Closing runs pending __gc metamethods and frees everything in the state, so pointers
        // obtained through getState must not be used afterwards.
        if (fState != nullptr)
            lua_close(fState);
    }

    void LuaState::openStandardLibraries() { luaL_openlibs(fState); }

    LuaValueList LuaState::doString(const std::string& iCode, const std::string& iChunkName,
                                    const std::string& iErrorFunction)
    {
        Lua::cStackRestore restore(fState);
        int handler = 0;
        if (!iErrorFunction.empty())
        {
            // The handler has to lie below the chunk, and its absolute index stays valid while the
            // chunk and its results come and go above it.
            lua_getglobal(fState, iErrorFunction.c_str());
            handler = lua_gettop(fState);
        }
        const std::string& name = iChunkName.empty() ? iCode : iChunkName;
        const int loaded = luaL_loadbuffer(fState, iCode.data(), iCode.size(), name.c_str());
        if (loaded != 0)
            throwLuaStatusError(loaded, errorText(fState, -1));
        // The call replaces the chunk with its results, so they start where the chunk was. With a
        // handler at 1 and the chunk at 2, base is 1 and three results occupy 2 to 4.
        const int base = lua_gettop(fState) - 1;
        protectedCall(fState, 0, LUA_MULTRET, handler);
        LuaValueList results;
        for (int index = base + 1; index <= lua_gettop(fState); ++index)
            results.push_back(toLuaValue(fState, index));
        return results;
    }

    LuaValueList LuaState::doFile(const std::string& iPath)
    {
        Lua::cStackRestore restore(fState);
        const int loaded = luaL_loadfile(fState, iPath.c_str());
        if (loaded != 0)
            throwLuaStatusError(loaded, errorText(fState, -1));
        protectedCall(fState, 0, LUA_MULTRET, 0);
        LuaValueList results;
        // The top was noted before the chunk was loaded, so the first result lies just above it.
        for (int index = restore.top() + 1; index <= lua_gettop(fState); ++index)
            results.push_back(toLuaValue(fState, index));
        return results;
    }

    LuaValue LuaState::getGlobal(const std::string& iName) const
    {
        Lua::cStackRestore restore(fState);
        lua_getglobal(fState, iName.c_str());
        return toLuaValue(fState, -1);
    }

    void LuaState::setGlobal(const std::string& iName, const LuaValue& iValue)
    {
        // Matters when the push throws halfway, for instance on a function chunk inside a table
        // that fails to load, with the unfinished table still on the stack.
        Lua::cStackRestore restore(fState);
        pushLuaValue(fState, iValue);
        lua_setglobal(fState, iName.c_str());
    }

    LuaValue toLuaValue(lua_State* iState, int iIndex) { return toValue(iState, iIndex, nullptr); }

    void StackDetail::assignConverted(lua_State* iState, int iIndex, LuaValue& ioValue)
    {
        // The assignment happens only after the whole value was read, so ioValue keeps its old
        // content when toValue throws.
        ioValue = toValue(iState, iIndex, nullptr);
    }

    void pushLuaValue(lua_State* iState, const LuaValue& iValue)
    {
        // Three slots cover a table with one key and one value above it. On success only one stays
        // in use.
        ensureStack(iState, 3);
        pushInRoom(iState, iValue);
    }

    void protectedCall(lua_State* iState, int iArgumentCount, int iResultCount, int iHandlerIndex)
    {
        // Either way lua_pcall removes the function and its arguments. A failure leaves a single
        // error object in their place, whatever iResultCount asked for, so one pop is enough.
        const int status = lua_pcall(iState, iArgumentCount, iResultCount, iHandlerIndex);
        if (status != 0)
        {
            std::string message = errorText(iState, -1);
            lua_pop(iState, 1);
            throwLuaStatusError(status, message);
        }
    }

    std::string errorText(lua_State* iState, int iIndex)
    {
        const int type = lua_type(iState, iIndex);
        if (type == LUA_TSTRING || type == LUA_TNUMBER)
        {
            lua_pushvalue(iState, iIndex);  // converting a number in place is harmless on a copy
            size_t length = 0;
            const char* bytes = lua_tolstring(iState, -1, &length);
            std::string text(bytes, length);
            lua_pop(iState, 1);
            return text;
        }
        // On success the message is an extra value on top, which is popped once its bytes are
        // copied.
        if (pushFailureMessage(iState, iIndex))
        {
            size_t length = 0;
            const char* bytes = lua_tolstring(iState, -1, &length);
            std::string text(bytes, length);
            lua_pop(iState, 1);
            return text;
        }
        // Reached by errors such as error({}), which gives "(error object is a table value)".
        return std::string("(error object is a ") + lua_typename(iState, type) + " value)";
    }

    void pushErrorMessage(lua_State* iState, const std::string& iMessage)
    {
        lua_pushlstring(iState, iMessage.data(), iMessage.size());
    }

    // lua_error does not return; the int result lets a native function write "return
    // raiseError(...)".
    int raiseError(lua_State* iState) { return lua_error(iState); }

    std::string quoteLuaString(const std::string& iBytes)
    {
        std::string quoted;
        quoted.reserve(iBytes.size() + 2);
        quoted += '"';
        for (const char character : iBytes)
        {
            // Where char is signed, bytes from 128 up would be negative and pass the test for
            // control characters below. Unsigned, they are copied as they are, so UTF-8 text stays
            // readable.
            const unsigned char byte = static_cast<unsigned char>(character);
            switch (byte)
            {
            case '\\':
                quoted += "\\\\";
                break;
            case '"':
                quoted += "\\\"";
                break;
            // A raw line break would end the literal with a syntax error, so it is written as an
            // escape.
            case '\n':
                quoted += "\\n";
                break;
            case '\r':
                quoted += "\\r";
                break;
            default:
                if (byte < 32 || byte == 127)
                {
                    // Always three digits, so a digit that follows is not read as part of the escape.
                    char escape[8];
                    // Byte 0 followed by the character 7 becomes \0007, read as those two bytes,
                    // whereas \07 would be read as the single byte 7.
                    std::snprintf(escape, sizeof escape, "\\%03u", static_cast<unsigned>(byte));
                    quoted += escape;
                }
                else
                    quoted += character;
            }
        }
        quoted += '"';
        return quoted;
    }

    std::string toLuaSource(const LuaValue& iValue)
    {
        std::string source;
        // The text is an expression, not a chunk: doString needs "return " in front of it to hand
        // the value back.
        appendSource(source, iValue, 0);
        return source;
    }
}
