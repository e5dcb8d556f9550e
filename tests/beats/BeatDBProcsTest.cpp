// The beat database procedures, called from the window's real Lua state through cpp:proc.

#include "BeatsWindowFixture.h"

#include <gtest/gtest.h>

using namespace BeatsTest;

namespace
{
    // Runs the beat procedures as Lua text and checks them from two sides: by the values the
    // script gets back, and by the C++ database and store that the same window uses. SetUp makes
    // the window before the test body starts, so a test that writes files afterwards has to scan
    // the domains itself. An id is a record's position in the database; removing a record
    // therefore shifts the ids behind it, and the expected numbers depend on the order of the
    // additions.
    class BeatDBProcs : public cBeatsWindow
    {
    protected:
        void SetUp() override
        {
            cBeatsWindow::SetUp();
            makeWindow();
        }
        // The call runs inside pcall, so a Lua error comes back as false plus its message instead
        // of leaving the script. Success yields "no error", which contains none of the messages
        // searched for and so fails those checks.
        std::string errorOf(const std::string& iCall)
        {
            const Lua::LuaValueList results = lua("return pcall(function() " + iCall + " end)");
            if (results.empty() || results[0].asBoolean())
                return "no error";
            return results.size() > 1 ? results[1].asString() : "";
        }
        // The names of a name list, in order.
        std::vector<std::string> names(const std::string& iCall)
        {
            std::vector<std::string> out;
            const Lua::LuaValue list = luaValue("return " + iCall);
            // Lua lists count from 1, and each item is itself a table with the name in its first
            // field.
            for (size_t i = 1; i <= list.asTable().size(); ++i)
                out.push_back(list[Lua::LuaValue(static_cast<double>(i))][Lua::LuaValue(1)].asString());
            return out;
        }
        std::vector<std::string> groups()
        {
            std::vector<std::string> out;
            for (const cBeatsDBEntry& entry : beats().getEntries())
                out.push_back(entry.Group + "/" + entry.Variant);
            return out;
        }
    };

    // All arguments after the MIDI text, shared by both calls so that they differ in that text
    // alone. The types go in as words and are stored as numbers.
    const char* const kAddArguments =
        "'Rock_V_A.mid', 'Rock', 'A', 'My Beats', '', 'Pop', '4/4', 98.5, true, false, 0.6, 0.25, 0.75,"
        " 'Ride', 'SideStick', 5, 6, 7, true";
}

TEST_F(BeatDBProcs, AddAndReadBack)
{
    // Without MIDI text the procedure returns no value, not even -1, and adds nothing.
    EXPECT_TRUE(lua(std::string("return cpp:proc('addBeatToDB', '', ") + kAddArguments + ")").empty());
    EXPECT_EQ(beats().getCount(), 0);
    const std::string hex = midiFileToHex(grooveFile());
    EXPECT_EQ(luaValue("return cpp:proc('addBeatToDB', '" + hex + "', " + kAddArguments + ")").asNumber(), 0.0);
    ASSERT_EQ(beats().getCount(), 1);
    const cBeatsDBEntry& entry = beats().getEntry(0);
    EXPECT_EQ(entry.MidiMD5, md5Hex(hex));
    EXPECT_EQ(midiFileToHex(entry.MidiData), hex);
    EXPECT_TRUE(entry.IsWhitelisted);
    EXPECT_FALSE(entry.IsMainVariant);
    EXPECT_EQ(entry.HH_Type, 2);
    EXPECT_EQ(entry.SN_Type, 1);

    const Lua::LuaValue table = luaValue("return cpp:proc('getBeatFromDB', 0)");
    auto at = [&](const char* iKey) { return table[Lua::LuaValue(iKey)]; };
    EXPECT_EQ(at("Group").asString(), "Rock");
    EXPECT_EQ(at("Variant").asString(), "A");
    EXPECT_EQ(at("Library").asString(), "My Beats");
    EXPECT_EQ(at("TimeSign").asString(), "4/4");
    EXPECT_FLOAT_EQ(static_cast<float>(at("Tempo").asNumber()), 98.5f);
    // Lua numbers are doubles, and 0.6 has no exact float form, so the value is narrowed before
    // comparing.
    EXPECT_FLOAT_EQ(static_cast<float>(at("Swing").asNumber()), 0.6f);
    EXPECT_TRUE(at("IsBeat").asBoolean());
    EXPECT_FALSE(at("IsFill").asBoolean());
    EXPECT_TRUE(at("IsFavorite").asBoolean());
    EXPECT_TRUE(at("IsWhitelisted").asBoolean());
    EXPECT_EQ(at("HH_Type").asString(), "Ride");
    EXPECT_EQ(at("SN_Type").asString(), "SideStick");
    EXPECT_EQ(at("KK_Vel").asNumber(), 7.0);
    EXPECT_TRUE(at("FileName").isNil());
    EXPECT_TRUE(at("MidiMD5").isNil());

    // Refused calls leave the database as it is.
    EXPECT_NE(errorOf("cpp:proc('getBeatFromDB', 1)").find("getBeatFromDB: no beat with id 1"), std::string::npos);
    EXPECT_NE(errorOf("cpp:proc('removeBeatFromDB', -1)").find("no beat with id -1"), std::string::npos);
    // The argument list stops after the group, so the call fails on a missing string before a
    // record is added.
    EXPECT_NE(errorOf("cpp:proc('addBeatToDB', 'AB', 'x.mid', 'G')").find("string"), std::string::npos);
    EXPECT_EQ(beats().getCount(), 1);

    // The preset's MIDI text finds the record by its digest.
    fStore->setString(fStore->declare("Preset", Model::kKindString), hex.c_str(), -1);
    EXPECT_EQ(luaValue("return cpp:proc('getPresetMidiBeatId', 'Preset')").asNumber(), 0.0);
    // A text that matches no record gives -1, whereas an unknown object name, as in the last
    // check, is an error.
    fStore->setString(fStore->find("Preset"), "00", -1);
    EXPECT_EQ(luaValue("return cpp:proc('getPresetMidiBeatId', 'Preset')").asNumber(), -1.0);
    EXPECT_NE(errorOf("cpp:proc('getPresetMidiBeatId', 'Nope')").find("no such Model object Nope"), std::string::npos);
}

TEST_F(BeatDBProcs, LookupsAndRemovals)
{
    cBeatsDBEntry a = beat("Rock", "A", "Lib1");
    a.FileName = "same.mid";
    beats().addEntry(a);                               // 0
    beats().addEntry(beat("Rock", "B", "Lib2"));       // 1
    cBeatsDBEntry c = beat("Rock", "A", "Lib1");
    c.FileName = "same.mid";
    beats().addEntry(c);                               // 2
    beats().addEntry(beat("Jazz", "", "Lib1"));        // 3
    beats().addEntry(beat("Funk", "", "Lib2"));        // 4

    // Ids 0 and 2 share file name, group and variant. The file name lookup answers with the later
    // one, the lookup by group and variant with the earlier one.
    EXPECT_EQ(luaValue("return cpp:proc('getBeatIdFromFileName', 'same.mid')").asNumber(), 2.0);
    EXPECT_TRUE(luaValue("return cpp:proc('getBeatIdFromFileName', 'none.mid')").isNil());
    EXPECT_EQ(luaValue("return cpp:proc('getBeatIdFromGroupAndVariant', 'Rock', 'A')").asNumber(), 0.0);
    EXPECT_EQ(luaValue("return cpp:proc('getBeatIdFromGroupAndVariant', 'Rock', 'C')").asNumber(), -1.0);
    EXPECT_EQ(luaValue("return cpp:proc('getBeatFileName', 1)").asString(), "Rock_V_B.mid");
    EXPECT_EQ(luaValue("return cpp:proc('getBeatFileName', 9)").asString(), "");
    // The small getters answer an unknown id with "" or -1, while getBeatFromDB raises an error.
    EXPECT_EQ(luaValue("return cpp:proc('getBeatMainVariant', 9)").asNumber(), -1.0);

    // Takes out 0, 2 and 3 in one call; the old ids 1 and 4 close up to 0 and 1, as the lookup of
    // "Funk" confirms.
    lua("cpp:proc('removeBeatsWithLibraryFromDB', 'Lib1')");
    EXPECT_EQ(groups(), (std::vector<std::string>{"Rock/B", "Funk/"}));
    EXPECT_EQ(luaValue("return cpp:proc('getBeatIdFromGroupAndVariant', 'Funk', '')").asNumber(), 1.0);
    lua("cpp:proc('removeBeatFromDB', 0)");
    EXPECT_EQ(groups(), (std::vector<std::string>{"Funk/"}));
    std::vector<int32_t> members;
    // The group lookup must use the shifted ids too: "Funk" began as 4 and is now 0.
    beats().getGroupMembers(members, 0);
    EXPECT_EQ(members, (std::vector<int32_t>{0}));
}

TEST_F(BeatDBProcs, VariantsFavoritesAndLists)
{
    cBeatsDBEntry plain = beat("Rock", "", "User");
    plain.Tempo = 99.9f;
    plain.Category = "Pop";
    beats().addEntry(plain);                       // 0
    cBeatsDBEntry fill = beat("Rock", "Fill \"1\"", "User");
    fill.Category = "funk";
    fill.TimeSign = "6/8";
    beats().addEntry(fill);                        // 1
    cBeatsDBEntry a = beat("Rock", "A", "User");
    a.Category = "Rock";
    beats().addEntry(a);                           // 2
    beats().addEntry(beat("Shop", "", "Pack", "PWMP3"));  // 3
    cBeatsDBEntry empty = beat("Other", "", "");
    empty.Category = "";
    empty.TimeSign = "";
    beats().addEntry(empty);                       // 4

    // A search that keeps only id 2 marks the others as excluded.
    fStore->setString(Model::findOrCreateString(fStore, "S_Wanted_Library", "", false), "All", -1);
    fStore->setString(Model::findOrCreateString(fStore, "S_Wanted_Category", "", false), "Rock", -1);
    fStore->setString(Model::findOrCreateString(fStore, "S_Wanted_TimeSign", "", false), "All", -1);
    fStore->setFloat(Model::findOrCreateFloat(fStore, "S_Wanted_Beats", 0.0f, false), 1.0f);
    fStore->setFloat(Model::findOrCreateFloat(fStore, "S_Wanted_NearHostTempo", 0.0f, false), 0.0f);
    lua("cpp:proc('doBeatsDBQuery', 'S_')");
    EXPECT_EQ(stringOf("S_List_Entries"), "{\n{ \"Rock\", \"2\", \"Rock\", \"120\" },\n}");
    // Id 0 has the empty variant and would come first, but the search excluded it, so the first
    // variant that was kept answers.
    EXPECT_EQ(luaValue("return cpp:proc('getBeatMainVariant', 0)").asNumber(), 2.0);

    // Id 1 merely selects the group. Its records come in Variant order, the empty variant under
    // its display name, and those the last search dropped carry a fifth field. The tempo 99.9 is
    // cut to 99, not rounded.
    lua("cpp:proc('getBeatVariants', 'S_', 1)");
    EXPECT_EQ(stringOf("S_ListVariants_Entries"), "{\n"
                                                  "{ \"0\", \"- Main Variation -\", \"99\", \"Rock\", \"isExcluded\" },\n"
                                                  "{ \"2\", \"A\", \"120\", \"Rock\" },\n"
                                                  "{ \"1\", \"Fill \\\"1\\\"\", \"120\", \"Rock\", \"isExcluded\" },\n"
                                                  "}");
    EXPECT_NE(errorOf("cpp:proc('getBeatVariants', 'S_', 5)").find("no beat with id 5"), std::string::npos);

    lua("cpp:proc('setBeatIsFavorite', 1, true)");
    // An unknown id is ignored here without an error.
    lua("cpp:proc('setBeatIsFavorite', 77, true)");
    EXPECT_TRUE(beats().getEntry(1).IsFavorite);
    lua("cpp:proc('setBeatIsFavorite', 'Rock', 'A', true)");
    EXPECT_TRUE(beats().getEntry(2).IsFavorite);
    EXPECT_FALSE(beats().getEntry(0).IsFavorite);
    // Ids 1 and 2 were favorites and lose the mark as well, so this display name addresses the
    // whole group and not just the record with the empty variant.
    lua("cpp:proc('setBeatIsFavorite', 'Rock', '- Main Variation -', false)");
    for (int32_t id = 0; id < 3; ++id)
        EXPECT_FALSE(beats().getEntry(id).IsFavorite) << id;

    // Sorted without regard to case, or "funk" would come last. Repeated values appear once, and
    // the empty category of "Other" is left out.
    EXPECT_EQ(names("cpp:proc('getBeatsDBCategories')"), (std::vector<std::string>{"funk", "Pop", "Rock"}));
    EXPECT_EQ(names("cpp:proc('getBeatsDBTimeSigns')"), (std::vector<std::string>{"4/4", "6/8"}));
    EXPECT_EQ(names("cpp:proc('getBeatLibraries')"), (std::vector<std::string>{"Pack"}));
    EXPECT_EQ(names("cpp:proc('getBeatLibraries', 'app')"), (std::vector<std::string>{"Pack"}));
    EXPECT_EQ(names("cpp:proc('getBeatLibraries', 'user')"), (std::vector<std::string>{"User"}));

    const Lua::LuaValue info = luaValue("return cpp:proc('getMidiProductInfo', 'PWMP3')");
    EXPECT_EQ(info[Lua::LuaValue("totBeats")].asNumber(), 1.0);
    EXPECT_EQ(info[Lua::LuaValue("avaliableBeats")].asNumber(), 1.0);
    EXPECT_EQ(luaValue("return cpp:proc('getMidiProductInfo', 'PWMP9')")[Lua::LuaValue("totBeats")].asNumber(), 0.0);
    // An empty product id counts the records that have none: four of the five.
    EXPECT_EQ(luaValue("return cpp:proc('getMidiProductInfo', '')")[Lua::LuaValue("totBeats")].asNumber(), 4.0);
    EXPECT_TRUE(lua("return cpp:proc('exportMidiDbToMidiFiles', 1, 2)").empty());
}

TEST_F(BeatDBProcs, CataloguesOfBothDomainsAndTheDump)
{
    cBeatsDB shipped(false);
    shipped.addEntry(beat("Shipped", "", "Pack", "PWMP1"));
    writeDomainFile("app", "Beats/MidiDb.csv", shipped.toMidiDbCsv(true));
    cBeatsDB mine(false);
    mine.addEntry(beat("Mine", "", "User"));
    writeDomainFile("user", "MidiDb.csv", mine.toMidiDbCsv(true));
    // A CSV file that is no catalogue must not add a record.
    writeDomainFile("user", "other.csv", "not,a,catalogue\n");
    // Catalogues are listed without a forced rescan: the files came after the window's scan.
    getTavrinGlobals()->scanDomain("app", true, false);
    getTavrinGlobals()->scanDomain("user", true, false);

    lua("cpp:proc('parseBeatCsvs')");
    // The app's catalogue comes before the user's, so shipped beats get the lower ids.
    EXPECT_EQ(groups(), (std::vector<std::string>{"Shipped/", "Mine/"}));
    // The dump covers both domains, and its subfolder does not exist before the call.
    lua("cpp:proc('dumpMidiDbtoFile', 'user', 'dump/MidiDb.csv')");
    cBeatsDB all(false);
    all.appendMidiDbCsv(readWholeFile(domainFolder("user") + "dump/MidiDb.csv"));
    EXPECT_EQ(all.getCount(), 2);
}
