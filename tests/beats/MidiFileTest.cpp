// Standard MIDI File reading and writing, hex text, merging and the Lua form of MIDI files.

#include "BeatsTestSupport.h"

#include "tavrin/TavrinMIDIUtils/MidiLuaTable.h"
#include "tavrin/TavrinMIDIUtils/MidiStreams.h"
#include "tavrin/TavrinMIDIUtils/MidiVocabulary.h"
#include "tavrin/lua/LuaErrors.h"
#include "tavrin/lua/LuaState.h"

#include <gtest/gtest.h>

using namespace BeatsTest;

namespace
{
    // The one-note file of the writer: note 60 for a quarter at 960 ticks, tempo 120, 4/4.
    const char* const kOneNoteFileHex = "4D546864000000060000000103C0"
                                    "4D54726B0000001C"
                                    "00FF510307A120"
                                    "00FF580404021808"
                                    "00903C64"
                                    "8740803C00"
                                    "00FF2F00";

    int readBytes(const tBytes& iBytes, cMidiFile& oFile)
    {
        return midiFileFromBytes(iBytes.data(), iBytes.size(), oFile);
    }
}

TEST(MidiFile, WriterIsByteExactForOneNote)
{
    // The delta of 960 needs two bytes, since each holds seven bits: 960 = 7 * 128 + 64, written
    // as 87 40. The track length 1C is 28 bytes: 7 for the tempo, 8 for the time signature, 4 and
    // 5 for the two note events and 4 for the end of track.
    const cMidiFile file = fileWith({event(0, 0x90, 60, 100), event(960, 0x80, 60, 0)});
    EXPECT_EQ(midiFileToHex(file), kOneNoteFileHex);

    cMidiFile back;
    ASSERT_EQ(midiFileFromHex(kOneNoteFileHex, back), cMidiFile::kReadOk);
    EXPECT_EQ(midiFileToHex(back), kOneNoteFileHex);
}

TEST(MidiFile, OneTrackRoundTripKeepsEverything)
{
    cMidiFile file = fileWith({event(0, 0x99, 36, 110), event(240, 0x99, 38, 0), event(0, 0xB9, 4, 90),
                               event(480, 0xC9, 7, 0), event(10, 0xE9, 0, 64)},
                              480, 120);
    // Tempo, meter and clocks differ from the 500000, 4/4 and 24 of the one-note file, so a lost
    // value cannot pass for the usual one. The denominator is a power of two: 3 stands for 8,
    // which makes this 6/8.
    file.fTempo = 428571;
    file.fTimeSignNumerator = 6;
    file.fTimeSignDenominatorPower = 3;
    file.fClocksPerClick = 36;
    file.fThirtySecondsPerQuarter = 8;
    file.fTracks[0].setName("Groove");

    cMidiFile back;
    ASSERT_EQ(readBytes(midiFileToBytes(file), back), cMidiFile::kReadOk);
    EXPECT_EQ(back.fDivision, 480);
    EXPECT_EQ(back.fTempo, 428571);
    EXPECT_EQ(back.fTimeSignNumerator, 6);
    EXPECT_EQ(back.fTimeSignDenominatorPower, 3);
    EXPECT_EQ(back.fClocksPerClick, 36);
    ASSERT_EQ(back.fTracks.size(), 1u);
    EXPECT_EQ(back.fTracks[0].getName(), "Groove");
    // The padding travels as the delta of the end-of-track event, so it comes back although no
    // event follows it.
    EXPECT_EQ(back.fTracks[0].fEndPadding, 120u);
    // The note-on with velocity 0 comes back as a note-off.
    const std::vector<PlugWrap::cMidiEvent> expected = {event(0, 0x99, 36, 110), event(240, 0x89, 38, 0),
                                                        event(0, 0xB9, 4, 90), event(480, 0xC9, 7, 0),
                                                        event(10, 0xE9, 0, 64)};
    EXPECT_EQ(describe(back.fTracks[0].fEvents), describe(expected));
}

TEST(MidiFile, ZeroTracksIsAHeaderOnly)
{
    cMidiFile file;
    const tBytes bytes = midiFileToBytes(file);
    EXPECT_EQ(bytes, header(0, 0, 960));
    cMidiFile back;
    // Three tracks are there beforehand to show that a successful read clears what the object
    // held.
    back.fTracks.resize(3);
    EXPECT_EQ(readBytes(bytes, back), cMidiFile::kReadOk);
    EXPECT_TRUE(back.fTracks.empty());
}

TEST(MidiFile, RunningStatusAndOneDataByteKinds)
{
    const cMidiFile file =
        fileWith({event(0, 0x90, 36, 100), event(0, 0x90, 38, 90), event(0, 0xC0, 5, 0), event(0, 0xD0, 40, 0)});
    const tBytes bytes = midiFileToBytes(file, cMidiFile::kNoTempo | cMidiFile::kNoTimeSignature);
    // The second note-on has the same status 0x90 and leaves it out: 00, 38, 90 is delta, note and
    // velocity. Program change 0xC0 and channel pressure 0xD0 carry one data byte, so the second
    // data byte of those events is not written.
    const tBytes body = {0x00, 0x90, 36, 100, 0x00, 38, 90, 0x00, 0xC0, 5, 0x00, 0xD0, 40, 0x00, 0xFF, 0x2F, 0x00};
    EXPECT_EQ(bytes, concat({header(0, 1, 960), track(body)}));

    // Reading the compact form back gives the same events.
    cMidiFile back;
    ASSERT_EQ(readBytes(bytes, back), cMidiFile::kReadOk);
    EXPECT_EQ(describe(back.fTracks[0].fEvents), describe(file.fTracks[0].fEvents));
}

TEST(MidiFile, SystemAndMetaEventsAreRemovedAndTheirTimeCarried)
{
    // Deltas count from the previous event in the file, whatever its kind. When an event is
    // dropped, its delta has to be added to the next one kept: 96 + 32 + 16 + 32 = 176.
    tBytes body;
    append(body, {0x00, 0x90, 36, 100});
    append(body, {0x60, 0xF0, 0x03, 0x7E, 0x7F, 0xF7});        // SysEx at +96
    append(body, {0x20, 0xFF, 0x06, 0x04, 'c', 'u', 'e', '1'}); // marker at +32
    append(body, {0x10, 0xFF, 0x59, 0x02, 0x00, 0x00});         // key signature at +16
    append(body, {0x20, 0x80, 36, 0});                          // note-off at +32 -> 176 after the note-on
    append(body, {0x05, 0xF8});                                 // clock: no data, +5 carried to the end
    append(body, {0x00, 0xFF, 0x2F, 0x00});
    cMidiFile file;
    ASSERT_EQ(readBytes(concat({header(0, 1, 480), track(body)}), file), cMidiFile::kReadOk);
    ASSERT_EQ(file.fTracks.size(), 1u);
    EXPECT_EQ(describe(file.fTracks[0].fEvents), describe({event(0, 0x90, 36, 100), event(176, 0x80, 36, 0)}));
    // No event is left to take the clock's 5 ticks, so they end up in the padding together with
    // the end of track's own delta of 0.
    EXPECT_EQ(file.fTracks[0].fEndPadding, 5u);
}

TEST(MidiFile, FirstNameOfATrackCutTo127AndLastTempoWins)
{
    // 200 characters exceed the 127 that a track keeps; in the file this length is written as 81
    // 48, which is 1 * 128 + 72.
    const std::string longName(200, 'n');
    tBytes first;
    append(first, {0x00, 0xFF, 0x03, 0x00});  // an empty name does not count
    append(first, {0x00, 0xFF, 0x03, 0x81, 0x48});
    first.insert(first.end(), longName.begin(), longName.end());
    append(first, {0x00, 0xFF, 0x03, 0x02, 'x', 'y'});  // a later name is skipped
    append(first, {0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20});
    append(first, {0x00, 0xFF, 0x2F, 0x00});
    tBytes second;
    // A tempo needs three bytes. This event is skipped and does not use up the track's one tempo,
    // so the 06 1A 80 after it still counts.
    append(second, {0x00, 0xFF, 0x51, 0x02, 0x01, 0x02});              // too short: no tempo
    append(second, {0x00, 0xFF, 0x51, 0x04, 0x06, 0x1A, 0x80, 0x99});  // 400000, the extra byte skipped
    append(second, {0x00, 0xFF, 0x51, 0x03, 0x0F, 0x42, 0x40});        // a second one in the track is ignored
    append(second, {0x00, 0xFF, 0x58, 0x04, 0x03, 0x02, 0x18, 0x08});
    append(second, {0x00, 0xFF, 0x2F, 0x00});
    cMidiFile file;
    ASSERT_EQ(readBytes(concat({header(1, 2, 960), track(first), track(second)}), file), cMidiFile::kReadOk);
    EXPECT_EQ(file.fTracks[0].getName(), std::string(127, 'n'));
    EXPECT_EQ(file.fTracks[1].getName(), "");
    // Between tracks the later tempo wins, within a track the first valid one: 400000 from the
    // second track, neither the first track's 500000 nor the 1000000 (0F 42 40) that follows.
    EXPECT_EQ(file.fTempo, 400000);
    EXPECT_EQ(file.fTimeSignNumerator, 3);
}

TEST(MidiFile, BrokenFilesReturnTwo)
{
    const tBytes eot = {0x00, 0xFF, 0x2F, 0x00};
    const tBytes note = {0x00, 0x90, 36, 100};
    tBytes badLength = header(0, 1, 960);
    badLength[7] = 7;
    tBytes longChunk = concat({header(0, 1, 960), track(concat({note, eot}))});
    // The header takes 14 bytes and the track's length sits in bytes 4 to 7 of its chunk, so this
    // raises the low byte from 8 to 18 while 8 bytes are present.
    longChunk[14 + 7] += 10;  // declared longer than the data
    tBytes otherChunk = concat({header(0, 1, 960), track(eot)});
    otherChunk[14 + 3] = 'X';
    // A row is a label for the failure message and the bytes to refuse. The huge lengths 8F FF FF
    // 7F decode to 33554431, so the reader has to compare a length with the bytes left before it
    // skips them. The endless one has the continuation bit set in all five bytes.
    const struct
    {
        const char* fCase;
        tBytes fBytes;
    } cases[] = {
        {"empty", {}},
        {"short header", {'M', 'T', 'h', 'd', 0, 0}},
        {"not MThd", concat({tBytes{'R', 'I', 'F', 'F', 0, 0, 0, 6, 0, 0, 0, 0, 1, 0}})},
        {"header length 7", badLength},
        {"chunk longer than data", longChunk},
        {"chunk other than MTrk", otherChunk},
        {"track missing", header(1, 2, 960)},
        {"track of length 0", concat({header(0, 1, 960), track({})})},
        {"no end of track", concat({header(0, 1, 960), track(note)})},
        {"end of track with data", concat({header(0, 1, 960), track({0x00, 0xFF, 0x2F, 0x01, 0x00})})},
        {"bytes after end of track", concat({header(0, 1, 960), track(concat({eot, note}))})},
        {"huge SysEx length", concat({header(0, 1, 960), track({0x00, 0xF0, 0x8F, 0xFF, 0xFF, 0x7F, 0x00})})},
        {"huge meta length", concat({header(0, 1, 960), track({0x00, 0xFF, 0x01, 0x8F, 0xFF, 0xFF, 0x7F})})},
        {"cut inside an event", concat({header(0, 1, 960), tBytes{'M', 'T', 'r', 'k', 0, 0, 0, 3, 0x00, 0x90, 36}})},
        {"endless length bytes", concat({header(0, 1, 960), track({0xFF, 0xFF, 0xFF, 0xFF, 0xFF})})},
    };
    for (const auto& test : cases)
    {
        cMidiFile file;
        EXPECT_EQ(readBytes(test.fBytes, file), cMidiFile::kReadFormatError) << test.fCase;
    }

    // A bad header leaves the object as it was.
    cMidiFile kept;
    // A fresh object has neither this division nor any tracks, so a reset would show as well as a
    // partial write. The header has to be checked before the old tracks are cleared.
    kept.fDivision = 77;
    kept.fTracks.resize(2);
    EXPECT_EQ(readBytes(badLength, kept), cMidiFile::kReadFormatError);
    EXPECT_EQ(kept.fDivision, 77);
    EXPECT_EQ(kept.fTracks.size(), 2u);
}

TEST(MidiFile, DataBytesWithTheTopBitSetAreWrittenAsTheReaderReadsThem)
{
    // A file that reads: the second note-on gives its status byte again, so its note number 0xBC
    // is taken as a data byte. Written with running status that byte would read as a controller's
    // status, and the track would no longer end where its length says.
    const tBytes bytes = concat({header(0, 1, 960),
                                 track({0x00, 0xFF, 0x03, 0x04, 'K', 'i', 't', 's', 0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1,
                                        0x20, 0x00, 0x90, 0x3C, 0x64, 0x00, 0x90, 0xBC, 0xE4, 0x83, 0x60, 0x80, 0x3C,
                                        0x00, 0x00, 0x80, 0xBC, 0x00, 0x00, 0xB0, 0x07, 0xFF, 0x00, 0xFF, 0x2F, 0x00})});
    cMidiFile file;
    ASSERT_EQ(readBytes(bytes, file), cMidiFile::kReadOk);
    ASSERT_EQ(file.fTracks.size(), 1u);
    ASSERT_EQ(file.fTracks[0].fEvents.size(), 5u);
    // The reader keeps the byte as it stands, top bit included; the cut to seven bits happens on
    // writing.
    EXPECT_EQ(file.fTracks[0].fEvents[1].fData1, 0xBC);

    for (const bool asHex : {false, true})
    {
        SCOPED_TRACE(asHex ? "hex text" : "bytes");
        cMidiFile back;
        ASSERT_EQ(asHex ? midiFileFromHex(midiFileToHex(file), back) : readBytes(midiFileToBytes(file), back),
                  cMidiFile::kReadOk);
        // Data bytes keep their low seven bits, as the players take them; the rest is unchanged.
        std::vector<PlugWrap::cMidiEvent> expected = file.fTracks[0].fEvents;
        // 0xBC becomes 0x3C, 0xE4 becomes 0x64 and 0xFF becomes 0x7F, so the second note-on ends
        // up equal to the first. Status bytes and deltas stay as they are.
        for (PlugWrap::cMidiEvent& e : expected)
        {
            e.fData1 &= 0x7F;
            e.fData2 &= 0x7F;
        }
        ASSERT_EQ(back.fTracks.size(), 1u);
        EXPECT_EQ(describe(back.fTracks[0].fEvents), describe(expected));
        EXPECT_EQ(back.fTracks[0].getName(), "Kits");
        // What is written again is what was written.
        EXPECT_EQ(midiFileToBytes(back), midiFileToBytes(file));
    }
}

TEST(HexMidi, DecodingRules)
{
    const tBytes binary = midiFileToBytes(fileWith({event(0, 0x9C, 36, 100), event(480, 0x8C, 36, 0)}));
    std::string lower = hexOf(binary);
    for (char& c : lower)
        c = static_cast<char>(std::tolower(c));
    cMidiFile fromUpper, fromLower, fromOdd;
    ASSERT_EQ(midiFileFromHex(hexOf(binary), fromUpper), cMidiFile::kReadOk);
    ASSERT_EQ(midiFileFromHex(lower, fromLower), cMidiFile::kReadOk);
    ASSERT_EQ(midiFileFromHex(hexOf(binary) + "7", fromOdd), cMidiFile::kReadOk);
    EXPECT_EQ(midiFileToBytes(fromUpper), binary);
    EXPECT_EQ(midiFileToBytes(fromLower), binary);
    EXPECT_EQ(midiFileToBytes(fromOdd), binary);

    // A character that is no hex digit acts like a value with all bits set. In the high place it
    // leaves the low digit alone, so G5 is 0xF5; in the low place it covers the whole byte, so 9G
    // is 0xFF and not 0x9F. The odd digit of 0a1 makes no byte.
    const struct
    {
        const char* fText;
        std::vector<int> fBytes;
    } pairs[] = {{"9C", {0x9C}}, {"9c", {0x9C}}, {"G5", {0xF5}}, {"9G", {0xFF}}, {"zz", {0xFF}},
                 {"0a1", {0x0A}}, {"", {}}};
    for (const auto& pair : pairs)
    {
        cMidiParserReadTextMem stream(pair.fText);
        ASSERT_EQ(stream.getSize(), static_cast<int32_t>(pair.fBytes.size())) << pair.fText;
        for (const int expected : pair.fBytes)
            EXPECT_EQ(stream.readByte(), expected) << pair.fText;
        // Past the end: zeros, and the position still moves.
        EXPECT_EQ(stream.readByte(), 0);
        EXPECT_EQ(stream.getPosition(), stream.getSize() + 1);
    }
}

TEST(MidiFile, MergeTracksInTimeOrder)
{
    cMidiFile file;
    file.fTracks.resize(2);
    file.fTracks[0].setName("first");
    file.fTracks[0].fEndPadding = 99;
    file.fTracks[0].fEvents = {event(0, 0x90, 36, 100), event(480, 0x90, 38, 100)};
    file.fTracks[1].fEvents = {event(0, 0x91, 42, 80), event(240, 0x91, 42, 70)};
    cMidiFile plain = file;
    // Bit n of the mask keeps channel n, so 0xFFFF keeps all sixteen. The merge goes by absolute
    // time: ticks 0 and 480 of the first track and 0 and 240 of the second become 0, 0, 240, 480,
    // which gives the deltas 0, 0, 240, 240.
    plain.mergeTracks(0xFFFF, false);
    ASSERT_EQ(plain.fTracks.size(), 1u);
    EXPECT_EQ(plain.fTracks[0].getName(), "first");
    EXPECT_EQ(plain.fTracks[0].fEndPadding, 0u);
    EXPECT_EQ(describe(plain.fTracks[0].fEvents),
              describe({event(0, 0x90, 36, 100), event(0, 0x91, 42, 80), event(240, 0x91, 42, 70),
                        event(240, 0x90, 38, 100)}));

    // Mask 1 keeps channel 0 only; the deltas still span the dropped events' times.
    cMidiFile masked = file;
    masked.mergeTracks(0x0001, false);
    EXPECT_EQ(describe(masked.fTracks[0].fEvents), describe({event(0, 0x90, 36, 100), event(480, 0x90, 38, 100)}));

    // Identical events at one tick from two tracks become one.
    cMidiFile twins;
    twins.fTracks.resize(2);
    twins.fTracks[0].fEvents = {event(10, 0x90, 36, 100)};
    twins.fTracks[1].fEvents = {event(10, 0x90, 36, 100), event(5, 0x80, 36, 0)};
    // The second argument true removes duplicates. Both tracks hold the same note-on at tick 10,
    // and the note-off at 10 + 5 = 15 keeps its delta of 5 from the one that remains.
    twins.mergeTracks(0xFFFF, true);
    EXPECT_EQ(describe(twins.fTracks[0].fEvents), describe({event(10, 0x90, 36, 100), event(5, 0x80, 36, 0)}));

    cMidiFile single = fileWith({event(3, 0x90, 1, 1)}, 960, 7);
    // A file with one track is left alone: mask 0 would otherwise drop the event, and a merge
    // would clear the padding of 7.
    single.mergeTracks(0, true);
    EXPECT_EQ(single.fTracks[0].fEndPadding, 7u);
    EXPECT_EQ(single.fTracks[0].fEvents.size(), 1u);
}

TEST(MidiFile, AppendNonEmptyTracksAndNoteOnTest)
{
    cMidiFile target = fileWith({event(0, 0x80, 36, 0)});
    EXPECT_FALSE(target.hasNoteOn());
    cMidiFile other;
    other.fDivision = 96;
    other.fTracks.resize(3);
    other.fTracks[1].fEvents = {event(0, 0x90, 36, 0)};
    // Tracks 0 and 2 of the other file are empty and are skipped, so the target grows from one
    // track to two. Its own division of 960 stays, although the other file has 96.
    target.appendNonEmptyTracks(other);
    EXPECT_EQ(target.fTracks.size(), 2u);
    EXPECT_EQ(target.fDivision, 960);
    EXPECT_TRUE(target.hasNoteOn());  // velocity 0 counts when nothing turned it into a note-off
}

TEST(MidiFile, LuaFormBothWaysThroughALuaState)
{
    Lua::LuaState state;
    const Lua::LuaValueList built = state.doString(
        "return { tempo = 120, timeSignature = {3, 4, 24, 8}, deltaTicksPerQuarterNote = 480,"
        "  tracks = { { name = 'Beat', endPadding = 30, events = {"
        "    { delta = 0, status = 0x90, channel = 9, data1 = 36, data2 = 0 },"
        "    { delta = 240.7, status = 0x80, channel = 9, data1 = 36, data2 = 300 } } } } }");
    cMidiFile file;
    LuaTableToMidiFile(built.at(0).asTable(), file);
    // Beats per minute turn into microseconds per quarter: 60000000 / 120 = 500000.
    EXPECT_EQ(file.fTempo, 500000);
    EXPECT_EQ(file.fTimeSignNumerator, 3);
    EXPECT_EQ(file.fTimeSignDenominatorPower, 2);
    EXPECT_EQ(file.fDivision, 480);
    ASSERT_EQ(file.fTracks.size(), 1u);
    EXPECT_EQ(file.fTracks[0].getName(), "Beat");
    EXPECT_EQ(file.fTracks[0].fEndPadding, 30u);
    // Status and channel are joined, 0x90 and 9 to 0x99. The delta 240.7 loses its fraction and
    // data2 keeps its low byte, 300 & 0xFF = 44.
    EXPECT_EQ(describe(file.fTracks[0].fEvents), describe({event(0, 0x99, 36, 0), event(240, 0x89, 36, 300 & 0xFF)}));
    // The note-on with velocity 0 stays a note-on in this form; reading bytes is what turns it
    // into a note-off.
    EXPECT_TRUE(file.hasNoteOn());

    Lua::LuaValueMap table;
    table[Lua::LuaValue("other")] = Lua::LuaValue("kept");
    MidiFileToLuaTable(file, table);
    state.setGlobal("midi", Lua::LuaValue(table));
    // Lua counts from 1, so events[2] is the second event and timeSignature[2] the denominator,
    // shown as 4 again rather than as the power 2.
    const Lua::LuaValueList seen = state.doString(
        "local e = midi.tracks[1].events[2]"
        " return midi.tempo, midi.timeSignature[2], e.status, e.channel, e.delta, #midi.tracks, midi.other");
    ASSERT_EQ(seen.size(), 7u);
    EXPECT_EQ(seen[0].asNumber(), 120.0);
    EXPECT_EQ(seen[1].asNumber(), 4.0);
    EXPECT_EQ(seen[2].asNumber(), 0x80);
    EXPECT_EQ(seen[3].asNumber(), 9.0);
    EXPECT_EQ(seen[4].asNumber(), 240.0);
    EXPECT_EQ(seen[5].asNumber(), 1.0);
    EXPECT_EQ(seen[6].asString(), "kept");

    cMidiFile again;
    LuaTableToMidiFile(table, again);
    EXPECT_EQ(midiFileToBytes(again), midiFileToBytes(file));
}

TEST(MidiFile, LuaFormRefusals)
{
    Lua::LuaState state;
    // The arguments are pasted in as Lua source, so a case can hand over a wrong type such as
    // 'fast' or a list with a hole, not just a wrong number.
    auto tableOf = [&](const std::string& iTimeSign, const std::string& iTempo, const std::string& iTracks) {
        return state
            .doString("return { tempo = " + iTempo + ", timeSignature = {4, " + iTimeSign +
                      ", 24, 8}, deltaTicksPerQuarterNote = 960, tracks = " + iTracks + " }")
            .at(0)
            .asTable();
    };
    const std::string noTracks = "{}";
    for (const char* good : {"1", "256"})
    {
        cMidiFile file;
        LuaTableToMidiFile(tableOf(good, "120", noTracks), file);
        EXPECT_EQ(file.fTimeSignDenominatorPower, std::string(good) == "1" ? 0 : 8);
    }
    // 3 is no power of two, 512 is one but lies above 256, and 0 and -4 cannot be written as one.
    for (const char* bad : {"3", "512", "0", "-4"})
    {
        cMidiFile file;
        // A try block instead of EXPECT_THROW, because the message is checked as well. ADD_FAILURE
        // is reached when the call does not throw.
        try
        {
            LuaTableToMidiFile(tableOf(bad, "120", noTracks), file);
            ADD_FAILURE() << bad;
        }
        catch (const std::runtime_error& caught)
        {
            EXPECT_STREQ(caught.what(), "LuaTableToMidiFile() Invalid Timesign Divisor") << bad;
        }
    }
    cMidiFile file;
    try
    {
        LuaTableToMidiFile(tableOf("4", "0", noTracks), file);
        ADD_FAILURE() << "tempo 0";
    }
    catch (const std::runtime_error& caught)
    {
        EXPECT_STREQ(caught.what(), "LuaTableToMidiFile() Invalid tempo");
    }
    EXPECT_THROW(LuaTableToMidiFile(tableOf("4", "'fast'", noTracks), file), Lua::TypeMismatchError);
    // A list that starts at index 2 has no track 1, a name must be a string and an empty table
    // lacks the required fields; each counts as a type mismatch.
    EXPECT_THROW(LuaTableToMidiFile(tableOf("4", "120", "{ [2] = {} }"), file), Lua::TypeMismatchError);
    EXPECT_THROW(LuaTableToMidiFile(tableOf("4", "120", "{ { name = 1, endPadding = 0, events = {} } }"), file),
                 Lua::TypeMismatchError);
    EXPECT_THROW(LuaTableToMidiFile(Lua::LuaValueMap(), file), Lua::TypeMismatchError);

    // A file tempo of 0 is shown as 120 beats per minute.
    cMidiFile zero;
    zero.fTempo = 0;
    Lua::LuaValueMap table;
    MidiFileToLuaTable(zero, table);
    EXPECT_EQ(table[Lua::LuaValue("tempo")].asNumber(), 120.0);
}

TEST(MidiFile, EventOrderCategoriesAndTypeNames)
{
    // fBefore is the expected answer for the pair as given, fAfter for the pair swapped. Time
    // decides first, even when negative. At equal times controllers go before note-offs and
    // note-offs before note-ons. Among note-ons the lower velocity goes first, then the lower
    // note, and the channel has no say.
    const struct
    {
        PlugWrap::cMidiEvent fFirst, fSecond;
        bool fBefore, fAfter;
    } orders[] = {
        {event(-5, 0x90, 1, 1), event(3, 0x80, 1, 1), true, false},
        {event(0, 0xB3, 1, 1), event(0, 0x80, 1, 1), true, false},
        {event(0, 0x90, 1, 1), event(0, 0xB0, 1, 1), false, true},
        {event(0, 0x81, 1, 1), event(0, 0x90, 1, 1), true, false},
        {event(0, 0x90, 50, 20), event(0, 0x90, 36, 90), true, false},
        {event(0, 0x90, 36, 90), event(0, 0x95, 38, 90), true, false},
        {event(0, 0x80, 36, 90), event(0, 0x85, 30, 10), false, false},
        {event(0, 0xB0, 1, 1), event(0, 0xB1, 2, 2), false, false},
    };
    for (const auto& order : orders)
    {
        EXPECT_EQ(compareMidiEvents(order.fFirst, order.fSecond), order.fBefore)
            << describe({order.fFirst, order.fSecond});
        // False both ways means that neither event has to come first, as with two note-offs or two
        // controllers at one time. True both ways would break a sort.
        EXPECT_EQ(compareMidiEvents(order.fSecond, order.fFirst), order.fAfter)
            << describe({order.fFirst, order.fSecond});
    }

    // Note 36 gives 5 while its neighbours 35 and 37 give 4. Other rows sit on both sides of a
    // border, such as 25 and 26, 44 and 45, 47 and 48 or 72 and 73. Notes without a category give
    // 0.
    const std::pair<int, int> categories[] = {{36, 5}, {35, 4}, {37, 4}, {44, 4}, {26, 4}, {25, 0}, {45, 1},
                                              {63, 1}, {60, 1}, {46, 0}, {47, 0}, {64, 0}, {48, 3}, {59, 3},
                                              {65, 2}, {72, 2}, {73, 0}, {0, 0},  {127, 0}};
    for (const auto& category : categories)
        EXPECT_EQ(midiNoteToDrumCategory(category.first), category.second) << category.first;

    // Names exist up to index 3 for the hi-hat and 2 for the snare; an index outside gives an
    // empty text, not an error.
    EXPECT_EQ(hiHatTypeName(1), "OpenHH");
    EXPECT_EQ(hiHatTypeName(3), "NoData");
    EXPECT_EQ(hiHatTypeName(4), "");
    EXPECT_EQ(snareTypeName(2), "NoData");
    EXPECT_EQ(snareTypeName(3), "");
    EXPECT_EQ(snareTypeName(-1), "");
    // The lookup by name is case-sensitive and answers -1 for an unknown or empty name.
    EXPECT_EQ(hiHatTypeFromName("Ride"), 2);
    EXPECT_EQ(hiHatTypeFromName("ride"), -1);
    EXPECT_EQ(snareTypeFromName("SideStick"), 1);
    EXPECT_EQ(snareTypeFromName(""), -1);
}
