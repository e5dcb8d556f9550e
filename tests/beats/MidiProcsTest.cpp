// The MIDI file procedures, called from the window's real Lua state through cpp:proc.

#include "BeatsWindowFixture.h"

#include "tavrin/TavrinMIDIUtils/MidiLuaTable.h"

#include <gtest/gtest.h>

using namespace BeatsTest;

namespace
{
    // The window is made for each test, because the procedures are reached through cpp:proc in
    // that window's Lua state; the helpers then work on its model store and the user folder.
    class MidiProcs : public cBeatsWindow
    {
    protected:
        void SetUp() override
        {
            cBeatsWindow::SetUp();
            makeWindow();
        }
        // The error text a failing call raises in the script.
        std::string errorOf(const std::string& iCall)
        {
            // pcall gives true on success, or false and the error value. An empty list or true
            // therefore reads as no error, while a false without a value gives an empty text.
            const Lua::LuaValueList results = lua("return pcall(function() " + iCall + " end)");
            if (results.empty() || results[0].asBoolean())
                return "no error";
            return results.size() > 1 ? results[1].asString() : "";
        }
        void setText(const char* iName, const std::string& iText)
        {
            int id = fStore->find(iName);
            if (id < 0)
                id = fStore->declare(iName, Model::kKindString);
            fStore->setString(id, iText.c_str(), -1);
        }
        cMidiFile readUserFile(const std::string& iPath)
        {
            const std::string bytes = readWholeFile(domainFolder("user") + iPath);
            cMidiFile file;
            // The 0 is the reader's success status. A fatal ASSERT cannot be used in a function
            // that returns a value, so after a failure the file is still handed back.
            EXPECT_EQ(midiFileFromBytes(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), file), 0);
            return file;
        }
    };
}

TEST_F(MidiProcs, AnalyzeTextMidi)
{
    const Lua::LuaValueList defaults = lua("return cpp:proc('analyzeTextMidi', '')");
    ASSERT_EQ(defaults.size(), 8u);
    EXPECT_EQ(defaults[0].asNumber(), 0.5);
    EXPECT_EQ(defaults[1].asNumber(), 1.0);
    EXPECT_EQ(defaults[2].asNumber(), 0.5);
    EXPECT_EQ(defaults[3].asString(), "HH");
    EXPECT_EQ(defaults[4].asString(), "Snare");
    for (size_t i = 5; i < 8; ++i)
        EXPECT_EQ(defaults[i].asNumber(), 1536.0);
    // This text cannot begin with MThd once decoded, yet it gives the default instead of an error.
    EXPECT_EQ(lua("return cpp:proc('analyzeTextMidi', 'not hex at all')").at(3).asString(), "HH");

    const Lua::LuaValueList groove =
        lua("return cpp:proc('analyzeTextMidi', '" + midiFileToHex(grooveFile()) + "')");
    ASSERT_EQ(groove.size(), 8u);
    EXPECT_FLOAT_EQ(static_cast<float>(groove[0].asNumber()), 0.5f);
    EXPECT_FLOAT_EQ(static_cast<float>(groove[1].asNumber()), 0.0f);
    EXPECT_EQ(groove[3].asString(), "HH");
    // These two results are compared as bit masks: bits 17 and 5 make 131104, bits 23 and 11 make
    // 8390656. The default 1536 has bits 10 and 9.
    EXPECT_EQ(groove[6].asNumber(), (1 << 17) | (1 << 5));
    EXPECT_EQ(groove[7].asNumber(), (1 << 23) | (1 << 11));
}

TEST_F(MidiProcs, LoadFilesToTablesHexAndPatterns)
{
    writeDomainFile("user", "empty.mid", std::string());
    cMidiFile twoTracks;
    twoTracks.fTracks.resize(2);
    twoTracks.fTracks[0].fEvents = {event(0, 0x99, 36, 100), event(960, 0x89, 36, 0)};
    twoTracks.fTracks[1].fEvents = {event(480, 0x99, 38, 90)};
    writeDomainFile("user", "beats/two.mid", midiFileToBytes(twoTracks));

    // A file of zero bytes gives nil, while the missing file further down raises an error; a
    // script has to handle the two differently.
    EXPECT_TRUE(luaValue("return cpp:proc('loadMidiFileToHex', 'user', 'empty.mid', false)").isNil());
    EXPECT_TRUE(luaValue("return cpp:proc('loadMidiFile', 'user', 'empty.mid', false)").isNil());
    // The loaded file is merged to one track. Its events lie at ticks 0, 480 and 960, so the
    // second has a delta of 480.
    EXPECT_EQ(lua("return #cpp:proc('loadMidiFile', 'user', 'beats/two.mid', false).tracks").at(0).asNumber(), 1.0);
    EXPECT_EQ(lua("local t = cpp:proc('loadMidiFile', 'user', 'beats/two.mid', false)"
                  " return #t.tracks[1].events, t.tracks[1].events[2].delta, t.tempo")
                  .at(1)
                  .asNumber(),
              480.0);
    cMidiFile merged = twoTracks;
    merged.mergeTracks(0xFFFF, false);
    EXPECT_EQ(luaValue("return cpp:proc('loadMidiFileToHex', 'user', 'beats/two.mid', false)").asString(),
              midiFileToHex(merged));
    EXPECT_NE(errorOf("cpp:proc('loadMidiFile', 'user', 'nothing.mid', false)").find("no such file"),
              std::string::npos);

    declarePlayer("P", 2);
    EXPECT_TRUE(lua("return cpp:proc('loadMidiFile', 'user', 'beats/two.mid', false, 'P', 2)").empty());
    // Patterns hold absolute times at 1920 ticks per quarter. The merged file has 960 per quarter,
    // so its ticks 0, 480 and 960 double to 0, 960 and 1920, and the length becomes 1920.
    EXPECT_EQ(describe(eventsOf("P_Events_2")),
              describe({event(0, 0x99, 36, 100), event(960, 0x99, 38, 90), event(1920, 0x89, 36, 0)}));
    EXPECT_EQ(floatOf("P_LengthPPQ"), 1920.0f);
    EXPECT_EQ(floatOf("P_TempoBPM"), 120.0f);
    EXPECT_NE(errorOf("cpp:proc('loadMidiFile', 'user', 'beats/two.mid', false, 'Q')")
                  .find("MidiPlayerDataToModel: missing model parameter(s): Q"),
              std::string::npos);
}

TEST_F(MidiProcs, TextsIntoPatternsAndFiles)
{
    declarePlayer("P");
    setText("Hex", "");
    const Lua::LuaValueList empty = lua("return cpp:proc('setTextMidiFile', 'Hex', 'P')");
    ASSERT_EQ(empty.size(), 3u);
    EXPECT_EQ(empty[0].asString(), "4/4");
    EXPECT_EQ(empty[1].asNumber(), 120.0);
    EXPECT_EQ(empty[2].asString(), "");
    EXPECT_EQ(floatOf("P_LengthPPQ"), 0.0f);
    EXPECT_TRUE(eventsOf("P_Events_1").empty());

    // Without name, tempo and time signature events.
    setText("Hex", midiFileToHex(grooveFile()));
    lua("cpp:proc('saveMidiFileFromHex', 'Hex', 'out/plain.mid', '', true)");
    const std::string plain = readWholeFile(domainFolder("user") + "out/plain.mid");
    EXPECT_EQ(plain.rfind("MThd", 0), 0u);
    EXPECT_EQ(plain.find("\xFF\x03"), std::string::npos);
    EXPECT_EQ(plain.find("\xFF\x51"), std::string::npos);
    EXPECT_EQ(plain.find("\xFF\x58"), std::string::npos);

    cMidiFile named = grooveFile();
    named.fTracks[0].setName("Groove");
    named.fTempo = 600000;
    setText("Hex", midiFileToHex(named));
    const Lua::LuaValueList loaded = lua("return cpp:proc('setTextMidiFile', 'Hex', 'P', 1)");
    // 600000 microseconds per quarter are 60000000 / 600000 = 100 beats per minute.
    EXPECT_EQ(loaded[1].asNumber(), 100.0);
    EXPECT_EQ(loaded[2].asString(), "Groove");
    EXPECT_EQ(eventsOf("P_Events_1").size(), named.fTracks[0].fEvents.size());

    // The given track name replaces the file's own.
    lua("cpp:proc('saveMidiFileFromHex', 'Hex', 'out/named.mid', 'Other')");
    EXPECT_EQ(readUserFile("out/named.mid").fTracks.at(0).getName(), "Other");
    EXPECT_EQ(readUserFile("out/named.mid").fTempo, 600000);

    // The pattern is turned back into a file with 960 ticks per quarter; the tempo of 100 stored
    // in P comes out as 600000 again.
    lua("cpp:proc('saveMidiFileFromEvents', 'P', 1, 'out/events.mid', 'Seq')");
    const cMidiFile fromEvents = readUserFile("out/events.mid");
    EXPECT_EQ(fromEvents.fTracks.at(0).getName(), "Seq");
    EXPECT_EQ(fromEvents.fDivision, 960);
    EXPECT_EQ(fromEvents.fTempo, 600000);
    EXPECT_EQ(fromEvents.fTracks[0].fEvents.size(), named.fTracks[0].fEvents.size());

    lua("cpp:proc('saveMidiFile', 'user', 'out/table.mid', { tempo = 90, timeSignature = {3, 4, 24, 8},"
        " deltaTicksPerQuarterNote = 96, tracks = { { name = 'T', endPadding = 5, events = {"
        " { delta = 0, status = 0x90, channel = 1, data1 = 60, data2 = 99 } } } } })");
    const cMidiFile table = readUserFile("out/table.mid");
    EXPECT_EQ(table.fDivision, 96);
    EXPECT_EQ(table.fTimeSignNumerator, 3);
    EXPECT_EQ(describe(table.fTracks.at(0).fEvents), describe({event(0, 0x91, 60, 99)}));

    // The last argument false leaves the tempo alone, so the table's 60 is ignored and the 100 of
    // the earlier load stays. The delta 240 at 480 per quarter becomes 240 * 1920 / 480 = 960.
    lua("cpp:proc('setMidiFile', { tempo = 60, timeSignature = {4, 4, 24, 8}, deltaTicksPerQuarterNote = 480,"
        " tracks = { { name = '', endPadding = 1920, events = { { delta = 240, status = 0x90, channel = 9,"
        " data1 = 36, data2 = 0 } } } } }, 'P', 1, false)");
    EXPECT_EQ(describe(eventsOf("P_Events_1")), describe({event(960, 0x99, 36, 0)}));
    EXPECT_EQ(floatOf("P_TempoBPM"), 100.0f);  // without meta the tempo stays

    EXPECT_NE(errorOf("cpp:proc('setTextMidiFile', 'NoSuchText', 'P')").find("setTextMidiFile: no such Model object NoSuchText"), std::string::npos);
}

TEST_F(MidiProcs, EventsKeyTriggersAndRecordedText)
{
    fStore->declare("Live", Model::kKindString);
    lua("cpp:proc('sendMidiEvent', 'Live', 10, 0x90, 36, 100)");
    // Each call appends to the stored events. Status and data are cut to their low byte: 0x180
    // becomes 0x80 and 300 becomes 44.
    lua("cpp:proc('sendMidiEvent', 'Live', 5, 0x180, 300, 64)");
    EXPECT_EQ(describe(eventsOf("Live")), describe({event(10, 0x90, 36, 100), event(5, 0x80, 44, 64)}));
    EXPECT_NE(errorOf("cpp:proc('sendMidiEvent', 'Dead', 1, 2, 3, 4)").find("sendMidiEvent: no such Model object Dead"), std::string::npos);

    fStore->declare("Trig", Model::kKindString);
    lua("cpp:proc('setKeyTrig', 'Trig', 36, 1, 2, 3)");
    // Value n after the key lands at index n, so index 20 holds 20; the key 300 is cut to 44. In
    // the shorter call above, index 4 was not given and reads as 0.
    lua("cpp:proc('setKeyTrig', 'Trig', 300, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21)");
    std::vector<Model::tKeyTrigRecord> records;
    Model::readKeyTrigArray(fStore, fStore->find("Trig"), records);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0][0], 36);
    EXPECT_EQ(records[0][3], 3);
    EXPECT_EQ(records[0][4], 0);
    EXPECT_EQ(records[1][0], 300 & 0xFF);
    EXPECT_EQ(records[1][20], 20);

    const cMidiFile recorded = fileWith({event(0, 0x90, 36, 100), event(960, 0x80, 36, 0), event(480, 0x90, 38, 90)});
    lua("cpp:proc('setRecordedMidiEventsFromMidiText', '" + midiFileToHex(recorded) + "')");
    // Recorded events have absolute times too, but keep the file's 960 per quarter: the deltas 0,
    // 960 and 480 add up to 0, 960 and 1440.
    EXPECT_EQ(describe(eventsOf("RecordedMidiEvents")),
              describe({event(0, 0x90, 36, 100), event(960, 0x80, 36, 0), event(1440, 0x90, 38, 90)}));
    EXPECT_EQ(describe(midi().getRecordedEvents()), describe(eventsOf("RecordedMidiEvents")));
    // Text that is no MIDI file empties both the stored text and the recorded list, so old events
    // do not linger.
    lua("cpp:proc('setRecordedMidiEventsFromMidiText', 'zz')");
    EXPECT_EQ(fStore->getStringLength(fStore->find("RecordedMidiEvents")), 0);
    EXPECT_TRUE(midi().getRecordedEvents().empty());
}

TEST_F(MidiProcs, MergeOfOneStoreChangesNothing)
{
    // Other live stores hold no such text: nothing merges and the object keeps its text.
    setText("Shared", "4D54");
    // The result is the number of stores, not of merged texts. 4D54 is just the start of a MIDI
    // header, so a rewrite of the text as a whole file would show.
    EXPECT_EQ(luaValue("return cpp:proc('mergeMidiOfAllPlugInstances', 'Shared')").asNumber(),
              static_cast<double>(fStore->getNumStores()));
    EXPECT_EQ(stringOf("Shared"), "4D54");
    EXPECT_NE(errorOf("cpp:proc('mergeMidiOfAllPlugInstances', 'Nothing')").find("no such Model object"),
              std::string::npos);
}

TEST_F(MidiProcs, TriggerPresets)
{
    writeDomainFile("user", "trig.mid",
                    midiFileToBytes(fileWith({event(0, 0x90, 36, 120), event(1920, 0x90, 38, 40),
                                              event(1920, 0x80, 38, 0)})));
    fStore->declare("T_LengthPPQ", Model::kKindFloat);
    fStore->declare("T_TempoBPM", Model::kKindFloat);
    fStore->declare("T_Kick", Model::kKindString);
    // The last three arguments are the new note, a second note for loud hits and its velocity
    // limit. A second note of 0 means none, so all events take 60.
    lua("cpp:proc('setTrigPresetMidi', 'trig.mid', 'user', false, 'T', 'Kick', 60, 0, 0)");
    // The file's ticks are kept as they are. At 120 beats per minute and 960 per quarter they run
    // at 1920 per second, the same speed as 1920 per quarter at the stored tempo of 60.
    EXPECT_EQ(describe(eventsOf("T_Kick")),
              describe({event(0, 0x90, 60, 120), event(1920, 0x90, 60, 40), event(3840, 0x80, 60, 0)}));
    EXPECT_EQ(floatOf("T_LengthPPQ"), 5760.0f);
    EXPECT_EQ(floatOf("T_TempoBPM"), 60.0f);
    // With limit 100 the hit of velocity 120 takes note 61; the hit of velocity 40 and the
    // note-off stay at 60.
    lua("cpp:proc('setTrigPresetMidi', 'trig.mid', 'user', false, 'T', 'Kick', 60, 61, 100)");
    EXPECT_EQ(describe(eventsOf("T_Kick")),
              describe({event(0, 0x90, 61, 120), event(1920, 0x90, 60, 40), event(3840, 0x80, 60, 0)}));
}

TEST_F(MidiProcs, ProcessMidiFileBetweenPlayers)
{
    declarePlayer("Src", 1);
    declarePlayer("Dst", 3);
    fStore->setFloat(fStore->find("Src_LengthPPQ"), 7680.0f);
    fStore->setFloat(fStore->find("Src_TempoBPM"), 95.0f);
    // The meter is stored as four raw integers, the second being a power of two, so this is 3/4.
    const int32_t timeSign[4] = {3, 2, 24, 8};
    fStore->setString(fStore->find("Src_TimeSign"), timeSign, sizeof timeSign);
    const std::vector<PlugWrap::cMidiEvent> source = {event(0, 0x99, 36, 100), event(470, 0x89, 36, 0),
                                                      event(1000, 0x99, 38, 0)};
    fStore->setString(fStore->find("Src_Events_1"), source.data(), static_cast<int>(source.size() * 8));

    // Without options the events are copied as they are, even the note-on with velocity 0, and
    // length, tempo and meter go along.
    lua("cpp:proc('processMidiFile', {}, 'Src', 1, 'Dst', 3)");
    EXPECT_EQ(describe(eventsOf("Dst_Events_3")), describe(source));
    EXPECT_EQ(floatOf("Dst_LengthPPQ"), 7680.0f);
    EXPECT_EQ(floatOf("Dst_TempoBPM"), 95.0f);
    EXPECT_EQ(rawOf("Dst_TimeSign"), std::string(reinterpret_cast<const char*>(timeSign), sizeof timeSign));

    // With quantizing on, 470 moves to 479 and 1000 to 959, each one tick before a multiple of
    // 480. The note-on with velocity 0 also becomes a real note-off with velocity 64.
    lua("cpp:proc('processMidiFile', { Enable = 1, Quantize_Enable = 1 }, 'Src', 1, 'Dst', 3)");
    EXPECT_EQ(describe(eventsOf("Dst_Events_3")),
              describe({event(0, 0x99, 36, 100), event(479, 0x89, 36, 0), event(959, 0x89, 38, 64)}));

    // A marker value: a call that succeeds would overwrite it with the 7680 of Src.
    fStore->setFloat(fStore->find("Dst_LengthPPQ"), 1.0f);
    EXPECT_NE(errorOf("cpp:proc('processMidiFile', { Enable = 1, Swing = 1 }, 'Src', 1, 'Dst', 3)")
                  .find("processMidiFile paramparse Failed!"),
              std::string::npos);
    EXPECT_NE(errorOf("cpp:proc('processMidiFile', { [1] = 1 }, 'Src', 1, 'Dst', 3)")
                  .find("processMidiFile paramparse Failed!"),
              std::string::npos);
    // The target is looked up before anything is written, so a missing pattern 4 leaves the length
    // of Dst untouched.
    EXPECT_NE(errorOf("cpp:proc('processMidiFile', {}, 'Src', 1, 'Dst', 4)").find("processMidiFile: no such Model object Dst_Events_4"), std::string::npos);
    EXPECT_EQ(floatOf("Dst_LengthPPQ"), 1.0f);  // nothing written by the refused calls
}

TEST_F(MidiProcs, FilterMapsAndBeatRecords)
{
    // The result is the map's index in the list, 0 for the first and 1 for the next. Double
    // brackets quote the map text in Lua without escapes, as long as it does not contain ]]
    // itself.
    EXPECT_EQ(luaValue("return cpp:proc('createMidiFilterMap', 'Map', [[" + std::string(kKitMap) + "]])").asNumber(),
              0.0);
    EXPECT_EQ(luaValue("return cpp:proc('createMidiFilterMap', 'Map2', '')").asNumber(), 1.0);
    ASSERT_EQ(midi().getFilterMaps().size(), 2u);
    // Key 38 is stroke type 1 (the snare, master note 40), set through the map's Model value.
    const int keyId = fStore->find("Map_MAP_KeyMap_038");
    ASSERT_GE(keyId, 0);
    fStore->setFloat(keyId, 1.0f);
    declarePlayer("P");
    fStore->setFloat(fStore->find("P_LengthPPQ"), 960.0f);
    fStore->declare("In", Model::kKindString);
    fStore->declare("Out", Model::kKindString);
    fStore->declare("Copy", Model::kKindString);
    // Key-map only maps the master note back to its key.
    const std::vector<PlugWrap::cMidiEvent> in = {event(0, 0x99, 40, 100)};
    fStore->setString(fStore->find("In"), in.data(), 8);
    // Copy receives the input before any mapping. In this mode the output also moves from channel
    // 10 to channel 1, so its status is 0x90.
    lua("cpp:proc('filterMapMidiFile', 0, 'In', 'Out', 'P', true, 'Copy')");
    EXPECT_EQ(describe(eventsOf("Copy")), describe(in));
    ASSERT_EQ(eventsOf("Out").size(), 1u);
    EXPECT_EQ(eventsOf("Out")[0].fStatus, 0x90);
    EXPECT_EQ(eventsOf("Out")[0].fData1, 38);
    // The full e-drum transform plays key 38 as the snare's master note on channel 16.
    const std::vector<PlugWrap::cMidiEvent> key = {event(0, 0x99, 38, 100)};
    fStore->setString(fStore->find("In"), key.data(), 8);
    lua("cpp:proc('filterMapMidiFile', 0, 'In', 'Out', 'P', false)");
    ASSERT_FALSE(eventsOf("Out").empty());
    EXPECT_EQ(eventsOf("Out")[0].fStatus, 0x9F);
    EXPECT_EQ(eventsOf("Out")[0].fData1, 40);
    EXPECT_EQ(floatOf("P_LengthPPQ"), 960.0f);
    // An index outside the list leaves the events as they are.
    lua("cpp:proc('filterMapMidiFile', 7, 'In', 'Out', 'P', true)");
    EXPECT_EQ(describe(eventsOf("Out")), describe(key));

    // A dropped event goes out on channel 16 instead.
    fStore->declare("Live", Model::kKindString);
    lua("cpp:proc('sendMidiEvent', 'Live', 0, 0x90, 38, 100, 1)");
    EXPECT_EQ(describe(eventsOf("Live")), describe({event(0, 0x9F, 38, 100)}));

    cBeatsDBEntry entry = beat("Rock", "", "User");
    entry.MidiData = grooveFile();
    entry.MidiData.fTempo = 400000;
    beats().addEntry(entry);
    EXPECT_EQ(luaValue("return cpp:proc('loadDbMidiToHex', 0)").asString(), midiFileToHex(entry.MidiData));
    // An index past the end, or none at all, gives no result rather than an error.
    EXPECT_TRUE(lua("return cpp:proc('loadDbMidiToHex', 1)").empty());
    EXPECT_TRUE(lua("return cpp:proc('loadDbMidiToHex')").empty());
    // Two results come back here, without the name that setTextMidiFile adds; 400000 microseconds
    // per quarter are 150 beats per minute.
    const Lua::LuaValueList set = lua("return cpp:proc('setDbMidiFile', 0, 'P')");
    ASSERT_EQ(set.size(), 2u);
    EXPECT_EQ(set[0].asString(), "4/4");
    EXPECT_EQ(set[1].asNumber(), 150.0);
    EXPECT_EQ(floatOf("P_LengthPPQ"), 7680.0f);
    EXPECT_TRUE(lua("return cpp:proc('setDbMidiFile', -1, 'P')").empty());
}
