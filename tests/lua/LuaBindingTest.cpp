// Our Lua binding: values, their order, conversions through a real state, error kinds and
// Lua source built from values.

#include "TestSupport.h"
#include "tavrin/lua/LuaErrors.h"
#include "tavrin/lua/LuaStackValues.h"
#include "tavrin/lua/LuaState.h"

#include <gtest/gtest.h>
#include <lua.hpp>

#include <cmath>
#include <random>

using namespace Lua;

TEST(LuaBinding, TableKeysSortByTypeNameThenValue)
{
    LuaValue table = LuaValue::newTable();
    table["b"] = 1;
    table[2.5] = 2;
    table[true] = 3;
    table["a"] = 4;
    table[-1] = 5;
    table[false] = 6;
    std::vector<LuaValue> keys;
    for (const auto& entry : table.asTable())
        keys.push_back(entry.first);
    const std::vector<LuaValue> expected = {false, true, -1, 2.5, "a", "b"};
    EXPECT_EQ(keys, expected);
}

TEST(LuaBinding, ReadingAnotherTypeIsATypeMismatch)
{
    struct
    {
        std::function<void()> fRead;
        const char* fText;
    } cases[] = {
        {[] { LuaValue().asNumber(); }, "Type mismatch: 'number' was expected but 'nil' was found."},
        {[] { LuaValue("7").asNumber(); }, "Type mismatch: 'number' was expected but 'string' was found."},
        {[] { LuaValue(1).asString(); }, "Type mismatch: 'string' was expected but 'number' was found."},
        {[] { LuaValue(true).asTable(); }, "Type mismatch: 'table' was expected but 'boolean' was found."},
        {[] { LuaValue(0).asBoolean(); }, "Type mismatch: 'boolean' was expected but 'number' was found."},
        {[] { (void)LuaValue("x")["key"]; }, "Type mismatch: 'table' was expected but 'string' was found."},
    };
    for (const auto& testCase : cases)
    {
        try
        {
            testCase.fRead();
            ADD_FAILURE() << "no error for " << testCase.fText;
        }
        catch (const TypeMismatchError& error)
        {
            EXPECT_STREQ(error.what(), testCase.fText);
        }
    }
    EXPECT_EQ(LuaValue(-2.9).asInteger(), -2);
    EXPECT_EQ(LuaValue(1e300).asInteger(), INT64_MAX);
}

TEST(LuaBinding, ValuesCrossTheStateUnchanged)
{
    LuaState state;
    LuaValue nested = LuaValue::newTable();
    nested["name"] = std::string("a\0b", 3);
    nested[1] = LuaValue::newTable();
    nested[1]["deep"] = true;
    nested[2] = 0.1;
    state.setGlobal("value", nested);
    EXPECT_EQ(state.getGlobal("value"), nested);

    const LuaValueList results = state.doString("return value.name, #value.name, value[1].deep, value[2], nil");
    ASSERT_EQ(results.size(), 5u);
    EXPECT_EQ(results[0].asString(), std::string("a\0b", 3));
    EXPECT_EQ(results[1].asNumber(), 3);
    EXPECT_TRUE(results[2].asBoolean());
    EXPECT_EQ(results[3].asNumber(), 0.1);
    EXPECT_TRUE(results[4].isNil());

    // A Lua function travels as its binary chunk and runs again when pushed back.
    const LuaValue function = state.doString("return function(a, b) return a * b end").at(0);
    ASSERT_EQ(function.type(), eLuaType_function);
    state.setGlobal("multiply", function);
    EXPECT_EQ(state.doString("return multiply(6, 7)").at(0).asNumber(), 42);
    EXPECT_EQ(lua_gettop(state.getState()), 0);
}

TEST(LuaBinding, ATableThatContainsItselfIsRefusedNotLooped)
{
    LuaState state;
    EXPECT_THROW(state.doString("local t = {} t.self = t return t"), LuaRunTimeError);
    EXPECT_EQ(lua_gettop(state.getState()), 0);
    // Shared tables that form no cycle are copied.
    const LuaValue shared = state.doString("local s = {1} return {s, s}").at(0);
    EXPECT_EQ(shared[1], shared[2]);
}

TEST(LuaBinding, EachFailureHasItsErrorKind)
{
    LuaState state;
    EXPECT_THROW(state.doString("return +"), LuaSyntaxError);
    EXPECT_THROW(state.doString("error('boom')"), LuaRunTimeError);
    EXPECT_THROW(state.doString("error('boom')", "", "undefinedHandler"), LuaErrorError);
    EXPECT_THROW(throwLuaStatusError(LUA_ERRMEM, "not enough memory"), LuaMemoryError);
    EXPECT_THROW(state.doFile("/nonexistent/script.lua"), LuaFileError);
    try
    {
        state.doString("error('boom')", "my chunk");
        FAIL();
    }
    catch (const LuaRunTimeError& error)
    {
        EXPECT_STREQ(error.what(), "[string \"my chunk\"]:1: boom");
    }
    state.doString("function handler(m) return 'seen: ' .. m end");
    try
    {
        state.doString("error('boom', 0)", "", "handler");
        FAIL();
    }
    catch (const LuaRunTimeError& error)
    {
        EXPECT_STREQ(error.what(), "seen: boom");
    }
    EXPECT_EQ(lua_gettop(state.getState()), 0);
}

// Values built into Lua source must read back as themselves: no byte of a key or value may
// close the string literal and run code.
TEST(LuaBinding, SourceBuiltFromValuesKeepsHostileTextInert)
{
    const std::string hostile[] = {
        "\"; os.exit(3); x = \"",
        "]] os.exit(3) --[[",
        "\\\"); os.exit(3) --",
        std::string("zero\0byte\"", 10),
        "line\nbreak\r\n\"..os.exit(3)..\"",
        "\\0651",  // a backslash and digits that must not merge with an escape
        "\x01\x7f\xff\xfe",
    };
    LuaState state;
    state.doString("exited = false os.exit = function() exited = true end");
    for (const std::string& text : hostile)
    {
        EXPECT_EQ(state.doString("return " + quoteLuaString(text)).at(0).asString(), text);
        LuaValue table = LuaValue::newTable();
        table[text] = text;
        table[1] = LuaValue::newTable();
        table[1][text] = 1.0 / 3.0;
        table[2] = -HUGE_VAL;
        const LuaValue back = state.doString("return " + toLuaSource(table)).at(0);
        EXPECT_EQ(back, table);
    }
    EXPECT_FALSE(state.getGlobal("exited").asBoolean());
    EXPECT_THROW(toLuaSource(LuaValue(LuaFunction(std::string("chunk")))), LuaRunTimeError);
}

namespace
{
    int nativeForTest(lua_State*) { return 0; }

    // Any kind a script call can pass: nil, boolean, number, strings inside and past std::string's
    // inline size (with zero bytes), small nested tables (which hold no nil), a native function and
    // a full userdata.
    LuaValue randomValue(std::mt19937& ioRandom, int iDepth = 0)
    {
        const unsigned kind = ioRandom() % (iDepth > 1 ? 5 : 8);
        switch (iDepth > 0 && kind == 0 ? 1 : kind)
        {
        case 0: return LuaValue();
        case 1: return LuaValue(ioRandom() % 2 == 0);
        case 2: return LuaValue(static_cast<double>(static_cast<int32_t>(ioRandom())) / 64.0);
        case 3:
        {
            std::string bytes(ioRandom() % 16, '\0');
            for (char& byte : bytes)
                byte = static_cast<char>(ioRandom() % 256);
            return LuaValue(bytes);
        }
        case 4: return LuaValue(std::string(16 + ioRandom() % 600, static_cast<char>('a' + ioRandom() % 26)));
        case 5:
        {
            LuaValue table = LuaValue::newTable();
            for (unsigned entry = ioRandom() % 4; entry > 0; --entry)
                table[static_cast<double>(entry)] = randomValue(ioRandom, iDepth + 1);
            table["key"] = randomValue(ioRandom, iDepth + 1);
            return table;
        }
        case 6: return LuaValue(LuaFunction(nativeForTest));
        default: return LuaValue(LuaUserData(std::string(ioRandom() % 24, 'u')));
        }
    }
}

// A string overwritten in place with bytes of its own length holds the new bytes wherever the two
// differ: the check that keeps an equal earlier string compares short ones a word at a time.
TEST(LuaBinding, AStringOverwrittenInPlaceHoldsTheNewBytesWhereverTheyDiffer)
{
    std::mt19937 random(20261217);
    LuaValue value;
    for (size_t length = 0; length <= 40; ++length)
        for (int trial = 0; trial < 200; ++trial)
        {
            std::string earlier(length, '\0');
            for (char& byte : earlier)
                byte = static_cast<char>(random() % 256);
            std::string later = earlier;
            if (length > 0 && trial % 4 != 0)  // else the same bytes again
                later[random() % length] ^= static_cast<char>(1 + random() % 255);
            value.setString(earlier.data(), earlier.size());
            ASSERT_EQ(value.asString(), earlier) << length;
            value.setString(later.data(), later.size());
            ASSERT_EQ(value.asString(), later) << length;
        }
}

// A kept list overwritten in place, whatever kinds it held before, is what fresh conversions give;
// values pushed into room made beforehand are what pushLuaValue pushes; and shedding leaves a kept
// value either as it was or, when it held anything large, nil.
TEST(LuaBinding, InPlaceConversionsMatchFreshOnes)
{
    LuaState state;
    lua_State* raw = state.getState();
    std::mt19937 random(16122026);
    LuaValueList kept;
    for (int step = 0; step < 3000; ++step)
    {
        SCOPED_TRACE(step);
        // A list of 0 to 5 values, each overwriting whatever the last list held at its place.
        const size_t count = random() % 6;
        LuaValueList expected;
        for (size_t i = 0; i < count; ++i)
        {
            expected.push_back(randomValue(random));
            pushLuaValue(raw, expected.back());
        }
        const int top = lua_gettop(raw);
        assignLuaValues(raw, 1, top, kept);
        ASSERT_EQ(kept.size(), expected.size());
        for (int index = 1; index <= top; ++index)
        {
            const LuaValue fresh = toLuaValue(raw, index);
            const LuaValue& slot = kept[static_cast<size_t>(index - 1)];
            ASSERT_EQ(slot.type(), fresh.type()) << index;
            ASSERT_EQ(slot, fresh) << index;
            ASSERT_EQ(slot, expected[static_cast<size_t>(index - 1)]) << index;
        }

        ASSERT_TRUE(lua_checkstack(raw, top));
        pushLuaValuesInRoom(raw, kept);
        for (int index = 1; index <= top; ++index)
        {
            ASSERT_EQ(lua_type(raw, top + index), lua_type(raw, index)) << index;
            ASSERT_EQ(toLuaValue(raw, top + index), toLuaValue(raw, index)) << index;
        }
        lua_settop(raw, 0);

        for (LuaValue& slot : kept)
        {
            if (random() % 3 != 0)
                continue;
            const LuaValue before = slot;
            const bool large = slot.type() >= eLuaType_table || slot.type() == eLuaType_lightUserData ||
                               (slot.type() == eLuaType_string && slot.asString().size() > 256);
            slot.shedLarge(256);
            if (large)
                ASSERT_TRUE(slot.isNil());
            else
                ASSERT_TRUE(slot.isNil() || slot == before);
        }
    }
}
