// The marshal module through real Lua scripts: round trips of nested, shared and cyclic tables and
// of functions, refusals, and damaged data.

#include "tavrin/lua/LuaErrors.h"
#include "tavrin/lua/LuaMarshal.h"
#include "tavrin/lua/LuaState.h"

#include <gtest/gtest.h>
#include <lua.hpp>

using namespace Lua;

namespace
{
    class LuaMarshal : public ::testing::Test
    {
    protected:
        void SetUp() override { openMarshalModule(fState.getState()); }
        bool check(const std::string& iScript) { return fState.doString(iScript).at(0).asBoolean(); }
        LuaState fState;
    };
}

TEST_F(LuaMarshal, NestedTablesRoundTrip)
{
    fState.doString(R"(
        function same(a, b, seen)
            if type(a) ~= type(b) then return false end
            if type(a) ~= 'table' then return a == b end
            for k, v in pairs(a) do if not same(v, b[k]) then return false end end
            for k in pairs(b) do if a[k] == nil then return false end end
            return true
        end
        original = {1, 2.5, -0, 1e308, "text\0with zero", true, false,
                    nested = {deeper = {deepest = {"x", {}}}, [3] = "three"},
                    [true] = "boolean key", [0.5] = {"number key"}, [""] = "empty key"}
    )");
    EXPECT_TRUE(check("return same(original, marshal.decode(marshal.encode(original)))"));
    EXPECT_TRUE(check("return same(original, marshal.clone(original))"));
    EXPECT_TRUE(check("return marshal.clone(original) ~= original"));
    EXPECT_TRUE(check("return marshal.decode(marshal.encode(nil)) == nil"));
    EXPECT_TRUE(check("return marshal.decode(marshal.encode('plain')) == 'plain'"));
    EXPECT_TRUE(check("local n = marshal.clone(0/0) return n ~= n"));
}

TEST_F(LuaMarshal, SharedAndCyclicTablesKeepTheirShape)
{
    EXPECT_TRUE(check(R"(
        local shared = {value = 1}
        local t = {a = shared, b = shared}
        t.self = t
        shared.back = t
        local c = marshal.clone(t)
        return c.a == c.b and c.self == c and c.a.back == c and c.a ~= shared and c.a.value == 1
    )"));
    EXPECT_TRUE(check(R"(
        local key = {}
        local t = {[key] = key}
        local c = marshal.clone(t)
        local k, v = next(c)
        return k == v and type(k) == 'table'
    )"));
}

TEST_F(LuaMarshal, FunctionsTravelWithTheirUpvalues)
{
    EXPECT_TRUE(check(R"(
        local base = {offset = 10}
        local function add(x) return x + base.offset end
        local copy = marshal.clone(add)
        base.offset = 99
        return copy(5) == 15 and add(5) == 104
    )"));
}

TEST_F(LuaMarshal, WhatCannotBeEncodedIsRefused)
{
    const char* cases[][2] = {
        {"marshal.encode(print)", "marshal.encode: cannot encode a native function"},
        {"marshal.encode(coroutine.create(function() end))", "marshal.encode: cannot encode a thread"},
        {"marshal.encode(io.stdout)", "marshal.encode: cannot encode a userdata"},
        {"local t = {} for i = 1, 300 do t = {t} end marshal.encode(t)", "marshal.encode: value nested too deeply"},
    };
    for (const auto& testCase : cases)
    {
        const LuaValueList results =
            fState.doString(std::string("return pcall(function() ") + testCase[0] + " end)");
        EXPECT_FALSE(results.at(0).asBoolean()) << testCase[0];
        EXPECT_EQ(results.at(1).asString(), testCase[1]) << testCase[0];
    }
}

TEST_F(LuaMarshal, DamagedDataGivesAClearErrorNeverACrash)
{
    fState.doString("good = marshal.encode({1, {2, 'three'}, x = 'y'})");
    const std::string good = fState.getGlobal("good").asString();
    // Every truncation, and a few bad bytes.
    for (size_t length = 0; length < good.size(); ++length)
    {
        fState.setGlobal("bad", LuaValue(good.substr(0, length)));
        const LuaValueList results = fState.doString("return pcall(marshal.decode, bad)");
        EXPECT_FALSE(results.at(0).asBoolean()) << length;
    }
    const std::string cases[][2] = {
        {std::string("\x09", 1), "marshal.decode: unknown value type 9"},
        {std::string("\x01\x02", 2), "marshal.decode: bad boolean"},
        {std::string("\x08\x01\x00\x00\x00", 5), "marshal.decode: reference to an unknown table"},
        {std::string("\x05\x03\x00\x00\x00\x00\x00\x00\xf8\x7f\x01\x01\x00", 13), "marshal.decode: NaN table key"},
        {std::string("\x00\x00", 2), "marshal.decode: bytes left after the value"},
        {std::string(300, '\x05'), "marshal.decode: value nested too deeply"},
    };
    for (const auto& testCase : cases)
    {
        fState.setGlobal("bad", LuaValue(testCase[0]));
        const LuaValueList results = fState.doString("return pcall(marshal.decode, bad)");
        EXPECT_FALSE(results.at(0).asBoolean());
        EXPECT_EQ(results.at(1).asString(), testCase[1]);
    }
    EXPECT_EQ(lua_gettop(fState.getState()), 0);
}

// A key or value that looks like code stays data through encode and decode.
TEST_F(LuaMarshal, CodeInKeysAndValuesStaysInert)
{
    EXPECT_TRUE(check(R"(
        ran = false
        local evil = '"]=1} ran = true --'
        local t = {[evil] = evil .. "\n'); ran = true; ('", nested = {[evil] = {evil}}}
        local c = marshal.decode(marshal.encode(t))
        return not ran and c[evil] == t[evil] and c.nested[evil][1] == evil
    )"));
}

// The byte format is what stored files hold: it must not change.
TEST_F(LuaMarshal, ByteFormatIsFixed)
{
    const std::string encoded = fState.doString("return marshal.encode({true, 'ab'})").at(0).asString();
    // table { [1] = true, [2] = "ab" } in lua_next order of an array part
    const std::string expected("\x05"
                               "\x03\x00\x00\x00\x00\x00\x00\xf0\x3f"
                               "\x01\x01"
                               "\x03\x00\x00\x00\x00\x00\x00\x00\x40"
                               "\x04\x02\x00\x00\x00"
                               "ab"
                               "\x00",
                               29);
    EXPECT_EQ(encoded, expected);
}
