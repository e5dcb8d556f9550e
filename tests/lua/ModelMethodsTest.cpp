// Model access methods of cpp through real scripts.

#include "LuaTestSupport.h"
#include "platform/common/ModelUtils.h"
#include "model/ModelTestSupport.h"

#include <cmath>

using namespace LuaTest;
using Lua::LuaValue;

namespace
{
    // Runs short scripts against the cpp object and checks both sides: what the script returned
    // and what the store holds afterwards. The fixture adds nothing to its base class, which
    // supplies the store with its Title and Gain objects and the helpers that run a script. Lua
    // globals last from one run to the next within a test, so a later script can read what an
    // earlier one left.
    class ModelMethods : public cConnectionTest
    {
    };
}

TEST_F(ModelMethods, CreateMakesAnObjectOnceWithTheKindOfItsFirstValue)
{
    // Only the first create of Level counts. A zero byte ends a text, so the five bytes of Name
    // are stored as "ab"; booleans become 1 and 0, and nil still makes a float object.
    run("cpp:create('Level', 0.1) cpp:create('Level', 'text') cpp:create('Level', 5)"
        "cpp:create('Name', 'ab\\0cd') cpp:create('Flag', true) cpp:create('Off', false) cpp:create('Nothing', nil)");
    const int level = fStore->find("Level");
    ASSERT_GE(level, 0);
    EXPECT_EQ(fStore->getKind(level), Model::kKindFloat);
    // The store holds floats, and 0.1f widened to double is not the double 0.1, so the expected
    // value takes the same way.
    EXPECT_EQ(first("return fastModelGet(" + std::to_string(level) + ")"), LuaValue(static_cast<double>(0.1f)));
    EXPECT_EQ(ModelTest::readString(fStore, fStore->find("Name")), "ab");
    EXPECT_EQ(fStore->getFloat(fStore->find("Flag")), 1.0f);
    EXPECT_EQ(fStore->getFloat(fStore->find("Off")), 0.0f);
    EXPECT_EQ(fStore->getKind(fStore->find("Nothing")), Model::kKindFloat);
    // An existing object keeps kind and value.
    fStore->setString(fTitle, "kept", -1);
    run("cpp:create('Title', 3)");
    EXPECT_EQ(ModelTest::readString(fStore, fTitle), "kept");
}

TEST_F(ModelMethods, NamesAndIdsLookUpBothWays)
{
    // Adding 0.9 to the id shows that a fraction is cut off: rounding would ask for the object
    // after Gain.
    const Lua::LuaValueList results =
        run("return cpp:nameToId('Gain'), cpp:nameToId('Absent'), cpp:objectExists('Title'), cpp:objectExists('Absent'),"
            "cpp:getName(" + std::to_string(fGain) + " + 0.9), cpp:getModelObjectCount()");
    ASSERT_EQ(results.size(), 6u);
    EXPECT_EQ(results[0], LuaValue(fGain));
    EXPECT_EQ(results[1], LuaValue(-1));
    EXPECT_EQ(results[2], LuaValue(true));
    EXPECT_EQ(results[3], LuaValue(false));
    EXPECT_EQ(results[4], LuaValue("Gain"));
    EXPECT_EQ(results[5], LuaValue(fStore->getNumObjects()));
}

TEST_F(ModelMethods, GetParamSetStoresTheMembersInAGlobal)
{
    // The set State is kept in the text object Set_State, the name scripts have to use. By default
    // the members become keys with the value true; with true as second argument they become an
    // array in the order they were added.
    Model::addToParamSet(fStore, "State", "Title");
    Model::addToParamSet(fStore, "State", "Gain");
    fStore->declare("Set_Empty", Model::kKindString);
    EXPECT_TRUE(run("cpp:getParamSet('Set_State')").empty());
    EXPECT_EQ(first("return _getParamSetReturn.Title and _getParamSetReturn.Gain"), LuaValue(true));
    EXPECT_EQ(first("cpp:getParamSet('Set_State', true) return _getParamSetReturn[1] .. ',' .. _getParamSetReturn[2]"),
              LuaValue("Title,Gain"));
    EXPECT_EQ(first("cpp:getParamSet('Set_Empty') return next(_getParamSetReturn) == nil"), LuaValue(true));
    EXPECT_EQ(errorOf("cpp:getParamSet('Set_Absent')"),
              "Error found when calling 'getParamSet': getParamSet() No such param set: Set_Absent");
    EXPECT_EQ(first("return next(_getParamSetReturn) == nil"), LuaValue(true));  // kept the previous table
}

TEST_F(ModelMethods, RawDataStateMovesBytesAsHexText)
{
    // The results fit a bad or missing digit counting as -1, with the high digit times 16 ORed
    // with the low one: "G1" gives F0 | 01 = F1, "1G" gives 10 | FF = FF, and the lone c of "abc"
    // gives FF.
    const char* decodes[][2] = {
        {"0aFF", "\x0a\xff"}, {"0", "\xff"}, {"", ""}, {"G1", "\xf1"}, {"1G", "\xff"}, {"abc", "\xab\xff"},
    };
    for (const auto& testCase : decodes)
    {
        fStore->setString(fTitle, testCase[0], -1);
        EXPECT_EQ(first("return cpp:getRawDataState('Title')"), LuaValue(testCase[1])) << testCase[0];
    }
    // The first entries are Lua source with decimal escapes, so 31 becomes 1F. Encoding writes
    // upper-case digits, two per byte, while decoding also takes lower case.
    const char* encodes[][2] = {{"'\\0\\31'", "001F"}, {"''", ""}, {"'\\255\\171'", "FFAB"}};
    for (const auto& testCase : encodes)
    {
        run(std::string("cpp:setRawDataState('Title', ") + testCase[0] + ")");
        EXPECT_EQ(ModelTest::readString(fStore, fTitle), testCase[1]) << testCase[0];
    }
    // Round trip of every byte value.
    EXPECT_EQ(first("local all = {} for i = 0, 255 do all[#all + 1] = string.char(i) end all = table.concat(all)"
                    "cpp:setRawDataState('Title', all) return cpp:getRawDataState('Title') == all"),
              LuaValue(true));
}

TEST_F(ModelMethods, TruncToFloatRoundsToSinglePrecision)
{
    EXPECT_EQ(first("return cpp:truncToFloat(0.5)"), LuaValue(0.5));
    EXPECT_EQ(first("return cpp:truncToFloat(0.1)"), LuaValue(static_cast<double>(0.1f)));
    // Values beyond the float range become infinity instead of an error.
    EXPECT_EQ(first("return cpp:truncToFloat(1e300)"), LuaValue(HUGE_VAL));
    // 16777217 is 2^24 + 1 and needs 25 significant bits; a float has 24, and the tie goes to the
    // even neighbour 16777216.
    EXPECT_EQ(first("return cpp:truncToFloat(16777217)"), LuaValue(16777216.0));
}
