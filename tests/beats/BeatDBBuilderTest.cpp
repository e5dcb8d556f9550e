// Building beat records from a folder of ".mid" files, the drum packs' key maps, and the refresh
// of the user's beats.

#include "BeatsWindowFixture.h"

#include "tavrin/beats/BeatDBBuilder.h"
#include "tavrin/beats/BeatSearch.h"
#include "tavrin/lua/LuaState.h"

#include <gtest/gtest.h>

using namespace BeatsTest;

// Checks how a folder of MIDI files becomes a set of beat records. Path parsing and key map
// quoting are called directly; the window tests first write files into a domain folder, then make
// the window, and only then build or refresh, because both need its Lua state and store. Expected
// digests and MIDI contents come from the same cMidiFile objects that were written, so a record is
// compared with its source file rather than with fixed bytes.
TEST(BeatDBBuilder, NamesFromPaths)
{
    // The rows fix the naming rules: "_V_" and "_C_" start the variant and the category in either
    // order, "_G_" and "_F_" are flags that vanish from the text, and outer blanks are trimmed.
    // Other underscores stay, as in "a_b". The library is the first folder, so "sub" is ignored,
    // and "PWMP042_Groove Pack" splits into product id and library name.
    const struct
    {
        const char* fPath;
        const char* fGroup;
        const char* fVariant;
        const char* fCategory;
        bool fMain, fFill;
        const char* fLibrary;
        const char* fProduct;
        bool fWhitelisted;
    } cases[] = {
        {"My Beats/Rock_V_Fill 2_C_Pop.mid", "Rock", "Fill 2", "Pop", false, false, "My Beats", "", true},
        {"My Beats/Funk _G__F_.mid", "Funk", "", "", true, true, "My Beats", "", true},
        {"a_b.mid", "a_b", "", "", false, false, "", "", true},
        {"PWMP042_Groove Pack/sub/Slow_C_ Soul _V_B.mid", "Slow", "B", "Soul", false, false, "Groove Pack", "PWMP042",
         false},
        {"PWMP7/x_F_.MID.mid", "x.MID", "", "", false, true, "PWMP7", "PWMP7", false},
        {"Odd/_V__C__G_name.mid.bak", "", "", "name", true, false, "Odd", "", true},
        {"Odd/ tail_x_ .mid", "tail_x_", "", "", false, false, "Odd", "", true},
    };
    for (const auto& test : cases)
    {
        const cBeatPathInfo info = parseBeatPath(test.fPath);
        EXPECT_EQ(info.Group, test.fGroup) << test.fPath;
        EXPECT_EQ(info.Variant, test.fVariant) << test.fPath;
        EXPECT_EQ(info.Category, test.fCategory) << test.fPath;
        EXPECT_EQ(info.IsMainVariant, test.fMain) << test.fPath;
        EXPECT_EQ(info.IsFill, test.fFill) << test.fPath;
        EXPECT_EQ(info.Library, test.fLibrary) << test.fPath;
        EXPECT_EQ(info.ProductId, test.fProduct) << test.fPath;
        EXPECT_EQ(info.IsWhitelisted, test.fWhitelisted) << test.fPath;
    }
    // Each part holds at most 4095 characters.
    const cBeatPathInfo longName = parseBeatPath("x/" + std::string(5000, 'g') + "_V_" + std::string(5000, 'v') + ".mid");
    // The limit applies to group and variant separately: 5000 letters of group do not use up the
    // variant's share.
    EXPECT_EQ(longName.Group, std::string(kBeatNamePartLimit, 'g'));
    EXPECT_EQ(longName.Variant, std::string(kBeatNamePartLimit, 'v'));

    // The map carries the name of the top folder, also for a beat in a subfolder; a file without a
    // folder has no map path.
    EXPECT_EQ(packKeyMapPath("Pack A/sub/x.mid"), "Pack A/Pack A.PW2Map");
    EXPECT_EQ(packKeyMapPath("x.mid"), "");
}

// A Lua long string ends at the first closing bracket of its own level, so quoting at a fixed
// level would break on texts that contain "]]" or "]=]", or that end with "]". The stub below
// returns its argument, which shows the text exactly as Lua read it.
TEST(BeatDBBuilder, KeyMapChunkKeepsTheTextWhole)
{
    for (const std::string& text : {std::string("{a=1}"), std::string("]] x --[["), std::string("]=] ]] ]==] [=["),
                                   std::string("ends with ]"), std::string("[[ nested ]]"), std::string("")})
    {
        Lua::LuaState state;
        state.doString("function unserializeNoThrow(s) return s end");
        const Lua::LuaValueList results = state.doString(keyMapChunk(text));
        ASSERT_EQ(results.size(), 1u) << text;
        EXPECT_EQ(results[0].asString(), text);
    }
}

class BeatDBBuilderWindow : public cBeatsWindow
{
protected:
    void writeBeat(const char* iDomain, const std::string& iPath, const cMidiFile& iFile)
    {
        writeDomainFile(iDomain, iPath, midiFileToBytes(iFile));
    }
    // The name alone is not enough, since two folders hold the same file name. The pointer leads
    // into the database's entries, so it must not be used after they change.
    const cBeatsDBEntry* find(const cBeatsDB& iDb, const std::string& iFileName, const std::string& iLibrary)
    {
        for (const cBeatsDBEntry& entry : iDb.getEntries())
            if (entry.FileName == iFileName && entry.Library == iLibrary)
                return &entry;
        return nullptr;
    }
};

TEST_F(BeatDBBuilderWindow, BuildsRecordsFromAFolderOfMidiFiles)
{
    const cMidiFile groove = grooveFile();
    cMidiFile waltz = grooveFile(90);
    // Microseconds per quarter note: 60,000,000 / 400,000 gives the 150 beats per minute expected
    // below.
    waltz.fTempo = 400000;
    waltz.fTimeSignNumerator = 6;
    // The denominator is stored as a power of two: 2^3 = 8, hence "6/8".
    waltz.fTimeSignDenominatorPower = 3;
    writeBeat("user", "My Beats/Rock_V_Fill 2_C_Pop.mid", groove);
    writeBeat("user", "My Beats/Funk _G__F_.mid", waltz);
    writeBeat("user", "Other/Rock_V_Fill 2_C_Pop.mid", groove);  // same content and name: a duplicate
    writeBeat("user", "Other/Rock copy.mid", groove);             // same content, another name
    writeBeat("user", "a_b.mid", groove);
    writeBeat("user", "PWMP042_Groove Pack/Deep_V_A.mid", groove);
    writeDomainFile("user", "PWMP042_Groove Pack/PWMP042_Groove Pack.PW2Map", "MAP_KeyMap_038 = 0");
    writeBeat("user", "My Beats/silent.mid", fileWith({}));
    writeDomainFile("user", "My Beats/broken.mid", std::string("MThd garbage"));
    makeWindow();

    cBeatsDB db(true);
    buildBeatDB(fStore, *fWindow->getLua(), kKitMap, db, "user", false);
    // Eight ".mid" files give five records: the duplicate, the file without events and the
    // unreadable one drop out, and the last two do not stop the build.
    EXPECT_EQ(db.getCount(), 5);

    // Of the two files with the same content and name, the one listed first stays.
    const cBeatsDBEntry* rock = find(db, "Rock_V_Fill 2_C_Pop.mid", "My Beats");
    const cBeatsDBEntry* twin = find(db, "Rock_V_Fill 2_C_Pop.mid", "Other");
    // Exactly one of the two must exist; which folder is listed first is left open.
    EXPECT_TRUE((rock == nullptr) != (twin == nullptr));
    if (rock == nullptr)
        rock = twin;
    ASSERT_NE(rock, nullptr);
    EXPECT_EQ(rock->Group, "Rock");
    EXPECT_EQ(rock->Variant, "Fill 2");
    EXPECT_EQ(rock->Category, "Pop");
    EXPECT_TRUE(rock->IsBeat);
    EXPECT_FALSE(rock->IsFill);
    EXPECT_TRUE(rock->IsWhitelisted);
    EXPECT_TRUE(rock->ProductId.empty());
    EXPECT_EQ(rock->TimeSign, "4/4");
    EXPECT_FLOAT_EQ(rock->Tempo, 120.0f);
    // Hits are bits of a mask: the kick's two lie 12 apart, and the snare's follow 6 places below
    // them.
    EXPECT_EQ(rock->KK_Vel, (1 << 23) | (1 << 11));
    EXPECT_EQ(rock->SN_Vel, (1 << 17) | (1 << 5));
    EXPECT_EQ(rock->HH_Type, 0);
    EXPECT_EQ(rock->SN_Type, 0);
    const std::vector<uint8_t> bytes = midiFileToBytes(groove);
    EXPECT_EQ(rock->MidiMD5, md5Hex(bytes.data(), bytes.size()));
    EXPECT_EQ(midiFileToHex(rock->MidiData), midiFileToHex(groove));
    EXPECT_NE(find(db, "Rock copy.mid", "Other"), nullptr);

    const cBeatsDBEntry* funk = find(db, "Funk _G__F_.mid", "My Beats");
    ASSERT_NE(funk, nullptr);
    EXPECT_EQ(funk->Group, "Funk");
    EXPECT_TRUE(funk->IsMainVariant);
    EXPECT_TRUE(funk->IsFill);
    EXPECT_FALSE(funk->IsBeat);
    EXPECT_EQ(funk->TimeSign, "6/8");
    EXPECT_FLOAT_EQ(funk->Tempo, 150.0f);

    const cBeatsDBEntry* root = find(db, "a_b.mid", "");
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->Group, "a_b");

    // Outside "extmidi" no key map applies, even to a pack's beat.
    const cBeatsDBEntry* pack = find(db, "Deep_V_A.mid", "Groove Pack");
    ASSERT_NE(pack, nullptr);
    EXPECT_EQ(pack->ProductId, "PWMP042");
    EXPECT_FALSE(pack->IsWhitelisted);
    EXPECT_EQ(midiFileToHex(pack->MidiData), midiFileToHex(groove));
    // A map file does lie in the pack's folder, so a count of 0 means it was passed over, not
    // absent.
    EXPECT_EQ(luaValue("return #keyMapTexts").asNumber(), 0.0);

    // The built database answers a search: fills of the user's own folders, in group order.
    for (const auto& wish : {std::make_pair("B_Wanted_Library", "User"), std::make_pair("B_Wanted_Category", "All"),
                             std::make_pair("B_Wanted_TimeSign", "All")})
        fStore->setString(Model::findOrCreateString(fStore, wish.first, "", false), wish.second, -1);
    fStore->setFloat(Model::findOrCreateFloat(fStore, "B_Wanted_Beats", 0.0f, false), 1.0f);
    fStore->setFloat(Model::findOrCreateFloat(fStore, "B_Wanted_NearHostTempo", 0.0f, false), 0.0f);
    doBeatsDBQuery(db, fStore, "B_");
    EXPECT_EQ(fStore->getFloat(fStore->find("B_List_EntryCount")), 3.0f);
    const std::string list = stringOf("B_List_Entries");
    const size_t rockAt = list.find("{ \"Rock\", ");
    const size_t copyAt = list.find("{ \"Rock copy\", ");
    const size_t rootAt = list.find("{ \"a_b\", ");
    // The scores are equal here, so the names decide: "Rock" precedes the longer "Rock copy", and
    // a capital R precedes a small a.
    EXPECT_LT(rockAt, copyAt) << list;
    EXPECT_LT(copyAt, rootAt) << list;
    EXPECT_EQ(list.find("Funk"), std::string::npos) << list;  // a fill
    EXPECT_EQ(list.find("Deep"), std::string::npos) << list;  // a product's beat
}

TEST_F(BeatDBBuilderWindow, KeyMapNoInjection)
{
    const cMidiFile groove = grooveFile();
    // After two ordinary entries, the third line would close a plain long string and run as a
    // statement, the fourth as part of an expression. Either would leave a global named
    // "injected".
    const std::string keyMap = "MAP_KeyMap_036 = 0\nMAP_KeyMap_038 = 1\n"
                               "]] _G.injected = 1 --[[\n"
                               "]] .. tostring(rawset(_G, 'injected', 2)) .. [[\n";
    writeBeat("extmidi", "PWMP9_Kit/One.mid", groove);
    writeBeat("extmidi", "PWMP9_Kit/Two.mid", grooveFile(80));
    writeDomainFile("extmidi", "PWMP9_Kit/PWMP9_Kit.PW2Map", keyMap);
    writeBeat("extmidi", "Plain/Three.mid", groove);  // a folder without key map
    makeWindow();

    cBeatsDB db(false);
    buildBeatDB(fStore, *fWindow->getLua(), kKitMap, db, "extmidi", false);
    ASSERT_EQ(db.getCount(), 3);
    EXPECT_TRUE(luaValue("return injected").isNil());
    // The key map was read once for both beats of the pack and reached the script unchanged.
    EXPECT_EQ(luaValue("return #keyMapTexts").asNumber(), 1.0);
    EXPECT_EQ(luaValue("return keyMapTexts[1]").asString(), keyMap);

    const cBeatsDBEntry* one = nullptr;
    const cBeatsDBEntry* three = nullptr;
    for (const cBeatsDBEntry& entry : db.getEntries())
    {
        if (entry.FileName == "One.mid")
            one = &entry;
        if (entry.FileName == "Three.mid")
            three = &entry;
    }
    ASSERT_NE(one, nullptr);
    ASSERT_NE(three, nullptr);
    // Key 38 is stroke type 1, the snare of master note 40; the digest is that of the file as read.
    bool snareMoved = false, snareKept = false;
    for (const PlugWrap::cMidiEvent& e : one->MidiData.fTracks.at(0).fEvents)
    {
        snareMoved |= e.fData1 == 40 && (e.fStatus & 0xF0) == 0x90;
        // Looks at events of every status, so a note-off left behind on key 38 would fail the test
        // as well.
        snareKept |= e.fData1 == 38;
    }
    EXPECT_TRUE(snareMoved) << describe(one->MidiData.fTracks[0].fEvents);
    EXPECT_FALSE(snareKept);
    const std::vector<uint8_t> bytes = midiFileToBytes(groove);
    EXPECT_EQ(one->MidiMD5, md5Hex(bytes.data(), bytes.size()));
    EXPECT_EQ(midiFileToHex(three->MidiData), midiFileToHex(groove));
}

TEST_F(BeatDBBuilderWindow, RefreshReplacesOnlyTheUsersOwnBeats)
{
    writeBeat("extmidi", "Mine/New_V_A.mid", grooveFile());
    makeWindow();
    // "Old" and "Older" have no product and are not recordings, so the refresh drops them. "Take"
    // stays as a recording and "Shop" because of its product id; the newly built record goes to
    // the end.
    beats().addEntry(beat("Take", "", "Recording"));
    beats().addEntry(beat("Old", "", "Mine"));
    beats().addEntry(beat("Shop", "", "Pack", "PWMP1"));
    beats().addEntry(beat("Older", "", "Mine"));
    lua(std::string("cpp:proc('refreshBeatsCsv', 'MidiDb.csv', 'extmidi', [[") + kKitMap + "]])");
    std::vector<std::string> groups;
    for (const cBeatsDBEntry& entry : beats().getEntries())
        groups.push_back(entry.Group);
    EXPECT_EQ(groups, (std::vector<std::string>{"Take", "Shop", "New"}));
    std::vector<int32_t> members;
    // "New" now has id 2, and its group must list that id, so the group lookup has to follow the
    // removals.
    beats().getGroupMembers(members, 2);
    EXPECT_EQ(members, (std::vector<int32_t>{2}));

    cBeatsDB written(false);
    // The written catalogue holds just the rebuilt beats, without "Take" and "Shop".
    written.appendMidiDbCsv(readWholeFile(domainFolder("user") + "MidiDb.csv"));
    ASSERT_EQ(written.getCount(), 1);
    EXPECT_EQ(written.getEntry(0).Group, "New");
    EXPECT_EQ(written.getEntry(0).Variant, "A");
}
