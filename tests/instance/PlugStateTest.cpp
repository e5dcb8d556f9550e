// Plug-state text: the round trip through a real Model store, the product and version checks, the
// defaults of members the state lacks and the report of entries the set does not know.

#include "InstanceTestSupport.h"

#include "platform/common/Model.h"
#include "platform/common/ModelMeta.h"
#include "platform/common/ModelUtils.h"
#include "tavrin/PlugState.h"
#include "tavrin/lua/LuaState.h"

#include <cfloat>
#include <cstring>

using namespace QVR::Test;

namespace
{
    // Holds a store with seven members in the set State. StateIncompatibleReason,
    // UnrecognizedStateParams and SetStateCounter are in the store but not in the set: they are
    // what a load reports, and saving them would carry an old report into the next load.
    class PlugStateTest : public cFolderGlobalsTest
    {
    protected:
        void SetUp() override
        {
            // The base comes first because it creates fGlobals, which the tests pass to
            // setPlugState.
            cFolderGlobalsTest::SetUp();
            fStore = Model::makeStore(200);
            Model::findOrCreateString(fStore, "StateProductName", "Synth One", false);
            Model::findOrCreateString(fStore, "StateInstanceUUID", "0123456789abcdef0123456789abcdef", false);
            Model::findOrCreateString(fStore, "StateIncompatibleReason", "", false);
            Model::findOrCreateString(fStore, "UnrecognizedStateParams", "", false);
            Model::findOrCreateFloat(fStore, "SetStateCounter", 0.0f, false);
            Model::findOrCreateFloat(fStore, "Gain", 0.1f, false);
            Model::findOrCreateFloat(fStore, "Cutoff", -123456.789f, false);
            Model::findOrCreateFloat(fStore, "Tiny", 1.0e-40f, false);  // subnormal
            Model::findOrCreateFloat(fStore, "Huge", FLT_MAX, false);
            Model::findOrCreateString(fStore, "Preset", "Pad, \"warm\"\nline two", false);
            for (const char* name : {"StateProductName", "StateInstanceUUID", "Gain", "Cutoff", "Tiny", "Huge", "Preset"})
                Model::addToParamSet(fStore, "State", name);
        }

        float value(const char* iName) { return fStore->getFloat(Model::getParamId(fStore, iName)); }
        std::string text(const char* iName)
        {
            std::string out;
            fStore->getString(Model::getParamId(fStore, iName), out);
            return out;
        }
        void setValue(const char* iName, float iValue) { fStore->setFloat(Model::getParamId(fStore, iName), iValue); }
        void setText(const char* iName, const std::string& iText)
        {
            fStore->setString(Model::getParamId(fStore, iName), iText.data(), static_cast<int>(iText.size()));
        }
        PlugWrap::tPlugState savedState()
        {
            PlugWrap::tPlugState state;
            getPlugState(fStore, state, "Set_State");
            return state;
        }
        // Compares floats by their bit pattern, which also tells 0 from -0 and shows a loss in the
        // last digit. The copy through memcpy avoids reading a float through a pointer of another
        // type.
        static uint32_t bits(float iValue)
        {
            uint32_t out;
            std::memcpy(&out, &iValue, sizeof out);
            return out;
        }

        Model::tStore fStore;
    };
}

TEST_F(PlugStateTest, RoundTripRestoresEveryValueBitForBit)
{
    PlugWrap::tPlugState state;
    state["Other"] = "kept";
    getPlugState(fStore, state, "Set_State");
    EXPECT_EQ(state["Other"], "kept");
    // Nine significant digits, enough to tell any float from its neighbours: 0.1f is stored as
    // about 0.10000000149.
    EXPECT_EQ(state["Gain"], "0.100000001");
    EXPECT_EQ(state["Preset"], "Pad, \"warm\"\nline two");
    // Removed because a foreign entry would be listed in UnrecognizedStateParams, which is
    // expected to be an empty table below.
    state.erase("Other");

    const char* floats[] = {"Gain", "Cutoff", "Tiny", "Huge"};
    std::map<std::string, uint32_t> before;
    for (const char* name : floats)
    {
        before[name] = bits(value(name));
        // Each value is overwritten before the load, so a load that skipped a member would leave
        // 42 behind and fail.
        setValue(name, 42.0f);
    }
    setText("Preset", "changed");

    ASSERT_TRUE(setPlugState(fStore, fGlobals.get(), state, "Set_State"));
    for (const char* name : floats)
        EXPECT_EQ(bits(value(name)), before[name]) << name;
    EXPECT_EQ(text("Preset"), "Pad, \"warm\"\nline two");
    EXPECT_EQ(text("UnrecognizedStateParams"), "{  }");
    EXPECT_EQ(value("SetStateCounter"), 1.0f);
}

TEST_F(PlugStateTest, StatesOfOtherProductsOrOlderVersionsAreRefused)
{
    Model::findOrCreateString(fStore, "StateCompatibleProducts", "", false);
    Model::findOrCreateFloat(fStore, "StateMinSupportedVersion", 2.0f, false);
    const std::string versionReason =
        "The project's plug-in state version is no longer supported.\nPlug-in was loaded with default state parameters.";
    // Each row is one load. The first has version 2.0 against a minimum of 2.0 and is accepted, so
    // the minimum itself still counts as supported. The row with both a foreign product and
    // version 1.5 gets the version reason, so that reason wins over the silent product refusal.
    struct
    {
        const char* product;  // null: no "StateProductName" entry
        // Comma-separated names, quoted or not, of which the first line counts: Synth Two stands
        // there and is accepted, while Synth Three on the second line is refused.
        const char* compatible;
        // A missing version is no ground for refusal, as the accepted Synth Two row shows with a
        // minimum of 2. Leading blanks are skipped: " 1.5" is read as 1.5.
        const char* version;  // null: no "StateVersion" entry
        float minimum;
        bool keepStateSwitch;
        bool accepted;
        // Compared for refused rows only. A refusal over the product leaves the reason empty.
        std::string reason;
    } cases[] = {
        {"Synth One", "", "2.0", 2.0f, false, true, ""},
        {"Synth Two", "", nullptr, 2.0f, false, false, ""},
        {"Synth Two", "Old Synth,\"Synth Two\"\nSynth Three", nullptr, 2.0f, false, true, ""},
        {"Synth Three", "Old Synth,\"Synth Two\"\nSynth Three", nullptr, 2.0f, false, false, ""},
        {nullptr, "", "3", 2.0f, false, false, ""},
        {"Synth One", "", " 1.5", 2.0f, false, false, versionReason},
        {"Synth Two", "", "1.5", 2.0f, false, false, versionReason},
        {"Synth One", "", "1.5", 2.0f, true, true, ""},
        {"Synth One", "", "1.5", -1.0f, false, true, ""},
    };
    int accepted = 0;
    for (const auto& c : cases)
    {
        const std::string label = std::string(c.product ? c.product : "(none)") + " v" + (c.version ? c.version : "-");
        setText("StateCompatibleProducts", c.compatible);
        setValue("StateMinSupportedVersion", c.minimum);
        // The file's presence is the switch and its content is empty. Removing a file that is not
        // there is no error, so the rows can come in any order.
        if (c.keepStateSwitch)
            writeResource("user", "Settings/dont_deprecate_state.txt", "");
        else
            std::filesystem::remove(fGlobals->pathOf("user", "Settings/dont_deprecate_state.txt"));
        setText("StateProductName", "Synth One");  // an accepted state of another product renames it
        // A leftover that a refusal has to replace, even where the new reason is the empty text.
        setText("StateIncompatibleReason", "stale");
        setValue("Gain", 0.5f);

        PlugWrap::tPlugState state = {{"Gain", "0.25"}};
        if (c.product)
            state["StateProductName"] = c.product;
        if (c.version)
            state["StateVersion"] = c.version;
        EXPECT_EQ(setPlugState(fStore, fGlobals.get(), state, "Set_State"), c.accepted) << label;
        if (c.accepted)
        {
            ++accepted;
            EXPECT_EQ(value("Gain"), 0.25f) << label;
        }
        else
        {
            EXPECT_EQ(text("StateIncompatibleReason"), c.reason) << label;
            EXPECT_EQ(value("Gain"), 0.5f) << label;
        }
        // The store is shared by all rows, so the counter is compared with the number of accepted
        // loads so far; a refused load must not raise it.
        EXPECT_EQ(value("SetStateCounter"), static_cast<float>(accepted)) << label;
    }
}

TEST_F(PlugStateTest, AVersionThatIsNoNumberThrowsBeforeAnythingIsWritten)
{
    Model::findOrCreateFloat(fStore, "StateMinSupportedVersion", 2.0f, false);
    // One text without any number and one number beyond the float range, which ends near 3.4e38.
    // The messages are compared word for word.
    struct
    {
        const char* version;
        const char* message;
    } cases[] = {{"new", "invalid stof argument"}, {"1e60", "stof argument out of range"}};
    for (const auto& c : cases)
    {
        // Product and Gain are both acceptable, so the version alone causes the throw. Gain still
        // being 0.1 afterwards shows that the version is read before any member is written.
        const PlugWrap::tPlugState state = {{"StateProductName", "Synth One"}, {"StateVersion", c.version}, {"Gain", "0.9"}};
        try
        {
            setPlugState(fStore, fGlobals.get(), state, "Set_State");
            ADD_FAILURE() << c.version << " was accepted";
        }
        catch (const std::logic_error& error)  // invalid_argument and out_of_range alike
        {
            EXPECT_STREQ(error.what(), c.message);
        }
        EXPECT_EQ(value("Gain"), 0.1f);
        EXPECT_EQ(value("SetStateCounter"), 0.0f);
    }
}

TEST_F(PlugStateTest, MissingMembersGetTheirDefaults)
{
    // Three members get their defaults by three different routes: a sub-parameter, float meta data
    // and text meta data.
    Model::findOrCreateFloatSubParam(fStore, "Gain", "Default", 0.7f);
    Model::declareParamMeta(fStore, false, "", "Cutoff", 0.25f, false);
    Model::declareParamDefMeta(fStore, false, "", "Preset", "Init", false);
    cCapturedLog log;
    // Only the product name is supplied, enough to pass the product check, so the other six
    // members count as missing.
    ASSERT_TRUE(setPlugState(fStore, fGlobals.get(), {{"StateProductName", "Synth One"}}, "Set_State"));
    EXPECT_EQ(value("Gain"), 0.7f);
    EXPECT_EQ(value("Cutoff"), 0.25f);
    EXPECT_EQ(text("Preset"), "Init");
    EXPECT_EQ(value("Huge"), 0.0f);  // neither a default nor meta data
    EXPECT_TRUE(log.contains("setPlugState: no default: Huge"));
    EXPECT_TRUE(log.contains("setPlugState: no default: StateInstanceUUID"));
    // A text without a default ends up empty, as a float without one ends up 0; the old value is
    // not kept.
    EXPECT_EQ(text("StateInstanceUUID"), "");
}

TEST_F(PlugStateTest, UnknownEntriesAreListedAsALuaTableThatReadsBackExactly)
{
    // Pasted in without escaping, the Evil value would close its own string and the table, and the
    // trailing dashes would turn the rest into a Lua comment.
    const PlugWrap::tPlugState state = {{"StateProductName", "Synth One"},
                                        {"Zeta", "1"},
                                        {"Alpha", "plain"},
                                        {"Evil", "\"] = 1 } os.exit() --"}};
    ASSERT_TRUE(setPlugState(fStore, fGlobals.get(), state, "Set_State"));
    const std::string listed = text("UnrecognizedStateParams");
    // The entries come in key order, each followed by a comma and a blank, between "{ " and " }".
    // That gives the two blanks before the closing brace, and "{  }" when there are none.
    EXPECT_EQ(listed.rfind("{ [\"Alpha\"] = \"plain\", [\"Evil\"] = ", 0), 0u) << listed;
    EXPECT_NE(listed.find(", [\"Zeta\"] = \"1\",  }"), std::string::npos) << listed;

    Lua::LuaState lua(false);
    // A bare table constructor is no Lua statement; the return in front makes it a chunk that
    // yields the table.
    const Lua::LuaValueList results = lua.doString("return " + listed);
    ASSERT_EQ(results.size(), 1u);
    const Lua::LuaValueMap& table = results[0].asTable();
    // Three and not four, because StateProductName is a member of the set and so not unknown.
    ASSERT_EQ(table.size(), 3u);
    EXPECT_EQ(results[0]["Evil"].asString(), "\"] = 1 } os.exit() --");
    EXPECT_EQ(results[0]["Zeta"].asString(), "1");
}
