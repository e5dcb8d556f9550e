/*
 * Writes a Lua value as a byte string and builds it again, for the script functions
 * marshal.encode, decode and clone. A value is a tag byte followed by its content; tables and
 * functions hold further values, so cEncoder and cDecoder recurse in step. Both number tables in
 * the order they meet them, starting at 1, and a table met again is written as a reference to its
 * number, which keeps shared and cyclic tables intact. The two numberings must agree, so any
 * change to the order in one class needs the same change in the other.
 */
#include "LuaMarshal.h"

#include "LuaErrors.h"
#include "LuaState.h"

#include <lua.hpp>

#include <cstdint>
#include <cstring>
#include <string>

namespace Lua
{
    namespace
    {
        // Bounds the recursion of both classes, which also uses the native stack. The outermost
        // value has depth 0.
        constexpr int kMaxDepth = 200;
        constexpr unsigned char kTagNil = 0x00;
        constexpr unsigned char kTagBoolean = 0x01;
        constexpr unsigned char kTagNumber = 0x03;
        constexpr unsigned char kTagString = 0x04;
        constexpr unsigned char kTagTable = 0x05;
        constexpr unsigned char kTagFunction = 0x06;
        constexpr unsigned char kTagReference = 0x08;

        // Lowest byte first, whatever the machine's own order: 258 becomes 02 01 00 00. readUint32
        // is its counterpart.
        void appendUint32(std::string& ioOut, uint32_t iValue)
        {
            for (int shift = 0; shift < 32; shift += 8)
                ioOut += static_cast<char>((iValue >> shift) & 0xFF);
        }

        // The writer lua_dump calls with each piece of bytecode; returning 0 tells it to go on.
        int appendChunk(lua_State*, const void* iBytes, size_t iSize, void* ioOut)
        {
            static_cast<std::string*>(ioOut)->append(static_cast<const char*>(iBytes), iSize);
            return 0;
        }

        // Appends encodings to a string. Each encode call leaves the Lua stack as it found it,
        // which the loops over table fields and upvalues depend on.
        class cEncoder
        {
        public:
            // iSeen: stack index of a table mapping each table met so far to its number.
            cEncoder(lua_State* iState, int iSeen) : fState(iState), fSeen(iSeen) {}

            void encode(int iIndex, int iDepth, std::string& ioOut)
            {
                if (iDepth > kMaxDepth)
                    throw LuaRunTimeError("marshal.encode: value nested too deeply");
                // Stack slots are claimed anew at every level, as each nested table or function
                // keeps some in use.
                if (!lua_checkstack(fState, 4))
                    throw LuaRunTimeError("marshal.encode: Lua stack overflow");
                // Made absolute because the nested steps push values, after which -1 or -2 would
                // mean something else.
                const int index = iIndex > 0 ? iIndex : lua_gettop(fState) + iIndex + 1;
                const int type = lua_type(fState, index);
                switch (type)
                {
                case LUA_TNIL:
                    ioOut += static_cast<char>(kTagNil);
                    break;
                case LUA_TBOOLEAN:
                    ioOut += static_cast<char>(kTagBoolean);
                    ioOut += static_cast<char>(lua_toboolean(fState, index) ? 1 : 0);
                    break;
                case LUA_TNUMBER:
                {
                    const double number = lua_tonumber(fState, index);
                    uint64_t bits;
                    // Copies the exact bit pattern, so infinities, NaN and negative zero survive.
                    // The low half goes first: 1.0 is written as 03, six 00 bytes, F0 3F.
                    std::memcpy(&bits, &number, sizeof bits);
                    ioOut += static_cast<char>(kTagNumber);
                    appendUint32(ioOut, static_cast<uint32_t>(bits));
                    appendUint32(ioOut, static_cast<uint32_t>(bits >> 32));
                    break;
                }
                case LUA_TSTRING:
                {
                    size_t length = 0;
                    // The value is already a string here, so nothing is converted in place. That
                    // matters for table keys, since changing a key during a traversal would
                    // confuse lua_next. The length is taken along, so embedded zero bytes are
                    // kept.
                    const char* bytes = lua_tolstring(fState, index, &length);
                    appendBytes(kTagString, bytes, length, ioOut);
                    break;
                }
                case LUA_TTABLE:
                    encodeTable(index, iDepth, ioOut);
                    break;
                case LUA_TFUNCTION:
                    encodeFunction(index, iDepth, ioOut);
                    break;
                // Userdata and coroutines end here.
                default:
                    throw LuaRunTimeError(std::string("marshal.encode: cannot encode a ") +
                                          lua_typename(fState, type));
                }
            }

        private:
            void appendBytes(unsigned char iTag, const char* iBytes, size_t iLength, std::string& ioOut)
            {
                if (iLength > 0xFFFFFFFFu)
                    throw LuaRunTimeError("marshal.encode: string longer than 4 GiB");
                ioOut += static_cast<char>(iTag);
                appendUint32(ioOut, static_cast<uint32_t>(iLength));
                ioOut.append(iBytes, iLength);
            }

            void encodeTable(int iIndex, int iDepth, std::string& ioOut)
            {
                lua_pushvalue(fState, iIndex);
                // A raw lookup by identity: two different tables with equal content get separate
                // numbers. It gives nil for a table not met before.
                lua_rawget(fState, fSeen);
                if (lua_isnumber(fState, -1))
                {
                    ioOut += static_cast<char>(kTagReference);
                    appendUint32(ioOut, static_cast<uint32_t>(lua_tonumber(fState, -1)));
                    lua_pop(fState, 1);
                    return;
                }
                lua_pop(fState, 1);
                // The number is stored before the fields are visited, so a field that leads back
                // to this table finds it. For t.self = t the output is 05, then 04 04 00 00 00
                // "self", then 08 01 00 00 00, then 00.
                ++fTableCount;
                lua_pushvalue(fState, iIndex);
                lua_pushnumber(fState, fTableCount);
                lua_rawset(fState, fSeen);

                ioOut += static_cast<char>(kTagTable);
                lua_pushnil(fState);
                // lua_next reads the raw fields, so no metamethod runs. The metatable itself is
                // not written.
                while (lua_next(fState, iIndex) != 0)
                {
                    encode(-2, iDepth + 1, ioOut);
                    encode(-1, iDepth + 1, ioOut);
                    // Drops the value only; the key must stay on top for the next lua_next.
                    lua_pop(fState, 1);
                }
                // A nil tag can close the list because nil is never a table key.
                ioOut += static_cast<char>(kTagNil);
            }

            void encodeFunction(int iIndex, int iDepth, std::string& ioOut)
            {
                // A native function has no bytecode to dump.
                if (lua_iscfunction(fState, iIndex))
                    throw LuaRunTimeError("marshal.encode: cannot encode a native function");
                std::string chunk;
                // lua_dump takes the function from the top of the stack. The dump holds the code
                // but not the values of the upvalues, so these follow separately.
                lua_pushvalue(fState, iIndex);
                lua_dump(fState, appendChunk, &chunk);
                lua_pop(fState, 1);
                appendBytes(kTagFunction, chunk.data(), chunk.size(), ioOut);
                int upvalues = 0;
                // Counted in a pass of its own, because the count precedes the values in the
                // output. Past the last upvalue lua_getupvalue returns null and pushes nothing.
                while (lua_getupvalue(fState, iIndex, upvalues + 1) != nullptr)
                {
                    lua_pop(fState, 1);
                    ++upvalues;
                }
                // The count is written as a single byte.
                if (upvalues > 255)
                    throw LuaRunTimeError("marshal.encode: function has too many upvalues");
                ioOut += static_cast<char>(upvalues);
                // Upvalues are written by value, so two functions that shared a variable each get
                // their own after decoding. Functions are not numbered as tables are: one that
                // holds itself directly as an upvalue is followed until kMaxDepth raises the
                // error.
                for (int k = 1; k <= upvalues; ++k)
                {
                    lua_getupvalue(fState, iIndex, k);
                    encode(-1, iDepth + 1, ioOut);
                    lua_pop(fState, 1);
                }
            }

            lua_State* fState;
            int fSeen;
            int fTableCount = 0;
        };

        // Reads values from a byte range it does not own and pushes each one. The caller must keep
        // the bytes alive, and every read goes through take, which checks the range.
        class cDecoder
        {
        public:
            // iTables: stack index of a table that maps table numbers to the tables made so far.
            cDecoder(lua_State* iState, int iTables, const char* iBytes, size_t iLength)
                : fState(iState), fTables(iTables), fNext(iBytes), fEnd(iBytes + iLength)
            {
            }

            bool atEnd() const { return fNext == fEnd; }

            // Pushes the next value.
            void decode(int iDepth) { decodeTagged(readByte(), iDepth); }

        private:
            void decodeTagged(unsigned char iTag, int iDepth)
            {
                if (iDepth > kMaxDepth)
                    throw LuaRunTimeError("marshal.decode: value nested too deeply");
                if (!lua_checkstack(fState, 4))
                    throw LuaRunTimeError("marshal.decode: Lua stack overflow");
                switch (iTag)
                {
                case kTagNil:
                    lua_pushnil(fState);
                    break;
                case kTagBoolean:
                {
                    const unsigned char value = readByte();
                    // Only the two values the encoder writes are accepted.
                    if (value > 1)
                        throw LuaRunTimeError("marshal.decode: bad boolean");
                    lua_pushboolean(fState, value);
                    break;
                }
                case kTagNumber:
                {
                    // Read in a statement of its own so that the low half is surely taken first.
                    const uint64_t low = readUint32();
                    const uint64_t bits = low | (static_cast<uint64_t>(readUint32()) << 32);
                    double number;
                    std::memcpy(&number, &bits, sizeof number);
                    lua_pushnumber(fState, number);
                    break;
                }
                case kTagString:
                {
                    const uint32_t length = readUint32();
                    // The length is checked against the remaining bytes before Lua allocates
                    // anything for the string.
                    const char* bytes = take(length);
                    lua_pushlstring(fState, bytes, length);
                    break;
                }
                case kTagTable:
                    decodeTable(iDepth);
                    break;
                case kTagFunction:
                    decodeFunction(iDepth);
                    break;
                case kTagReference:
                {
                    const uint32_t number = readUint32();
                    // Only tables already begun can be referred to. With 2 tables so far, 1 and 2
                    // are valid and 3 is an error.
                    if (number == 0 || number > fTableCount)
                        throw LuaRunTimeError("marshal.decode: reference to an unknown table");
                    lua_rawgeti(fState, fTables, static_cast<int>(number));
                    break;
                }
                default:
                    throw LuaRunTimeError("marshal.decode: unknown value type " + std::to_string(iTag));
                }
            }

            void decodeTable(int iDepth)
            {
                lua_newtable(fState);
                ++fTableCount;
                // Entered under its number before its fields are read, so that a reference from
                // inside the table resolves to it.
                lua_pushvalue(fState, -1);
                lua_rawseti(fState, fTables, static_cast<int>(fTableCount));
                for (;;)
                {
                    // The tag is read here rather than through decode, since a nil tag in key
                    // position ends the table.
                    const unsigned char keyTag = readByte();
                    if (keyTag == kTagNil)
                        break;
                    decodeTagged(keyTag, iDepth + 1);
                    // NaN is the one number that differs from itself. Lua refuses it as a key, so
                    // it is turned down here before lua_rawset.
                    if (lua_type(fState, -1) == LUA_TNUMBER && lua_tonumber(fState, -1) != lua_tonumber(fState, -1))
                        throw LuaRunTimeError("marshal.decode: NaN table key");
                    decode(iDepth + 1);
                    // The table is at -3, below key and value. A nil value simply leaves the key
                    // absent.
                    lua_rawset(fState, -3);
                }
            }

            void decodeFunction(int iDepth)
            {
                const uint32_t length = readUint32();
                const char* chunk = take(length);
                const int loaded = luaL_loadbuffer(fState, chunk, length, "=marshal");
                if (loaded != 0)
                {
                    // The text is copied out before the pop removes Lua's error value.
                    std::string message = "marshal.decode: " + errorText(fState, -1);
                    lua_pop(fState, 1);
                    throw LuaRunTimeError(message);
                }
                // Kept as an absolute index, as each decoded upvalue is pushed above the function.
                const int function = lua_gettop(fState);
                const int upvalues = readByte();
                for (int k = 1; k <= upvalues; ++k)
                {
                    decode(iDepth + 1);
                    // Null means the function has fewer upvalues than the data claims. Lua pops
                    // the value only on success, so it is removed by hand here.
                    if (lua_setupvalue(fState, function, k) == nullptr)
                    {
                        lua_pop(fState, 1);
                        throw LuaRunTimeError("marshal.decode: upvalue count does not match the function");
                    }
                }
            }

            const char* take(size_t iCount)
            {
                // Compares with what remains instead of advancing first, so a huge count cannot
                // move the pointer beyond the data.
                if (static_cast<size_t>(fEnd - fNext) < iCount)
                    throw LuaRunTimeError("marshal.decode: data ends too early");
                const char* start = fNext;
                fNext += iCount;
                return start;
            }
            unsigned char readByte() { return static_cast<unsigned char>(*take(1)); }
            uint32_t readUint32()
            {
                // Unsigned bytes, because a negative char would spread its sign into the higher
                // bits.
                const unsigned char* bytes = reinterpret_cast<const unsigned char*>(take(4));
                return static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
                       (static_cast<uint32_t>(bytes[2]) << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
            }

            lua_State* fState;
            int fTables;
            const char* fNext;
            const char* fEnd;
            uint32_t fTableCount = 0;
        };

        std::string messageOf(const char* iWhat) { return iWhat ? iWhat : "marshal: unknown error"; }

        // Leaves the encoding of argument 1 on top of the stack.
        void encodeTop(lua_State* iState)
        {
            // A missing argument becomes nil and extra ones are dropped, so the seen table made
            // next is always at index 2. encode() without an argument gives the single byte 00.
            lua_settop(iState, 1);
            lua_newtable(iState);
            std::string out;
            cEncoder encoder(iState, 2);
            encoder.encode(1, 0, out);
            lua_settop(iState, 0);
            lua_pushlstring(iState, out.data(), out.size());
        }

        // Replaces the stack by the value decoded from the string on top.
        void decodeTop(lua_State* iState)
        {
            size_t length = 0;
            const char* bytes = lua_tolstring(iState, -1, &length);
            if (bytes == nullptr || lua_type(iState, -1) != LUA_TSTRING)
                throw LuaRunTimeError("marshal.decode: a string was expected");
            // The string stays on the stack below everything decoded, which keeps the decoder's
            // bytes from being collected. The table of numbered tables sits right above it.
            const int source = lua_gettop(iState);
            lua_newtable(iState);
            cDecoder decoder(iState, source + 1, bytes, length);
            decoder.decode(0);
            // The string must hold exactly one value.
            if (!decoder.atEnd())
                throw LuaRunTimeError("marshal.decode: bytes left after the value");
            // Moves the result to the bottom; the source string and the helper tables above it are
            // then dropped.
            lua_replace(iState, 1);
            lua_settop(iState, 1);
        }

        int marshalEncode(lua_State* iState)
        {
            return callNativeGuarded(
                iState,
                [iState] {
                    encodeTop(iState);
                    return 1;
                },
                messageOf);
        }

        int marshalDecode(lua_State* iState)
        {
            return callNativeGuarded(
                iState,
                [iState] {
                    lua_settop(iState, 1);
                    decodeTop(iState);
                    return 1;
                },
                messageOf);
        }

        int marshalClone(lua_State* iState)
        {
            return callNativeGuarded(
                iState,
                [iState] {
                    // A deep copy by way of the byte string, so it has the limits of encode:
                    // metatables are lost, and native functions or userdata raise an error.
                    encodeTop(iState);
                    decodeTop(iState);
                    return 1;
                },
                messageOf);
        }
    }

    void openMarshalModule(lua_State* iState)
    {
        static const luaL_Reg kFunctions[] = {
            {"encode", marshalEncode}, {"decode", marshalDecode}, {"clone", marshalClone}, {nullptr, nullptr}};
        lua_newtable(iState);
        // Without a library name luaL_register fills the table on top of the stack.
        luaL_register(iState, nullptr, kFunctions);
        // lua_setglobal pops its value, and the module table is needed again below.
        lua_pushvalue(iState, -1);
        lua_setglobal(iState, "marshal");
        lua_getglobal(iState, "package");
        // The package library may not be open in this state; then only the global is set.
        if (lua_istable(iState, -1))
        {
            lua_getfield(iState, -1, "loaded");
            if (lua_istable(iState, -1))
            {
                // The stack holds module, package, loaded, so -3 is the module. With this entry
                // require("marshal") returns the same table as the global.
                lua_pushvalue(iState, -3);
                lua_setfield(iState, -2, "marshal");
            }
            lua_pop(iState, 1);
        }
        // Removes the package value and the module table, leaving the stack as it was on entry.
        lua_pop(iState, 2);
    }
}
