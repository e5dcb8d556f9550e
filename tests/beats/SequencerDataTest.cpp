// MIDI files to sequencer patterns and back, patterns in the Model, beat analysis and pattern bits.

#include "BeatsTestSupport.h"

#include "platform/common/ModelUtils.h"
#include "tavrin/TavrinMIDIUtils/MidiVocabulary.h"
#include "tavrin/TavrinMIDIUtils/SequencerData.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace BeatsTest;

namespace
{
    cMidiPlayerData playerDataOf(const cMidiFile& iFile)
    {
        cMidiPlayerData data;
        iFile.toMidiPlayerData(data);
        return data;
    }

    // One 4/4 bar in sequencer ticks (480 per sixteenth): kick on the quarters, snare on 2 and 4,
    // hi-hat on every sixteenth with the odd ones iOffBeatLate late; stored at division 960.
    cMidiFile rockBeat(int iOffBeatLate = 0)
    {
        std::vector<PlugWrap::cMidiEvent> absolute;
        for (int step = 0; step < 16; ++step)
            absolute.push_back(event(step * 480 + (step % 2 == 1 ? iOffBeatLate : 0), 0x90, 49, 80));
        for (int quarter = 0; quarter < 4; ++quarter)
            absolute.push_back(event(quarter * 1920, 0x90, 36, 100));
        absolute.push_back(event(1920, 0x90, 38, 110));
        absolute.push_back(event(5760, 0x90, 38, 110));
        std::stable_sort(absolute.begin(), absolute.end(),
                         [](const PlugWrap::cMidiEvent& a, const PlugWrap::cMidiEvent& b) {
                             return a.fPosition < b.fPosition;
                         });
        std::vector<PlugWrap::cMidiEvent> deltas;
        int previous = 0;
        for (PlugWrap::cMidiEvent e : absolute)
        {
            const int tick = e.fPosition / 2;
            e.fPosition = tick - previous;
            previous = tick;
            deltas.push_back(e);
        }
        return fileWith(deltas, 960, static_cast<uint32_t>(3840 - previous));
    }
}

TEST(SequencerData, LengthRoundingAndTrimming)
{
    const struct
    {
        int fNumerator, fPower;
        uint32_t fEnd;  // at division 960
        int32_t fLength;
    } cases[] = {
        {4, 2, 3840, 7680}, {4, 2, 3850, 7680}, {4, 2, 3900, 9600}, {3, 2, 2880, 5760},
        {6, 3, 2880, 5760}, {4, 2, 0, 0},       {0, 2, 3840, 0},
    };
    for (const auto& test : cases)
    {
        cMidiFile file = fileWith({event(0, 0x90, 36, 100), event(static_cast<int32_t>(test.fEnd), 0x80, 36, 0)});
        file.fTimeSignNumerator = test.fNumerator;
        file.fTimeSignDenominatorPower = test.fPower;
        const cMidiPlayerData data = playerDataOf(file);
        EXPECT_EQ(data.fLength, test.fLength) << test.fNumerator << "/" << test.fPower << " end " << test.fEnd;
        for (const PlugWrap::cMidiEvent& e : data.fEvents)
            EXPECT_LE(e.fPosition, data.fLength);
    }
    // The event exactly at the length stays; with numerator 0 only tick 0 survives.
    EXPECT_EQ(playerDataOf(fileWith({event(0, 0x90, 36, 100), event(3840, 0x80, 36, 0)})).fEvents.size(), 2u);
    cMidiFile zero = fileWith({event(0, 0x90, 36, 100), event(10, 0x80, 36, 0)});
    zero.fTimeSignNumerator = 0;
    EXPECT_EQ(playerDataOf(zero).fEvents.size(), 1u);
}

TEST(SequencerData, ATrackEndingNearTheLargestTickKeepsAWholeNumberOfUnits)
{
    // A file of a few dozen bytes at division 960: a kick, its note-off at tick 960 and the end of
    // the track at tick 2^30 + 960, which is 2^31 + 1920 sequencer ticks. Rounded up to whole
    // quarters the length was 1920 x 1118482, past the largest tick, and wrapped to -2147481856.
    const tBytes bytes = concat({header(0, 1, 960),
                                 track({0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20, 0x00, 0xFF, 0x58, 0x04, 0x04, 0x02,
                                        0x18, 0x08, 0x00, 0x99, 0x24, 0x64, 0x87, 0x40, 0x89, 0x24, 0x00, 0x84, 0x80,
                                        0x80, 0x80, 0x00, 0xFF, 0x2F, 0x00})});
    ASSERT_LT(bytes.size(), 62u + 1);
    cMidiFile file;
    ASSERT_EQ(midiFileFromBytes(bytes.data(), bytes.size(), file), cMidiFile::kReadOk);
    const cMidiPlayerData data = playerDataOf(file);
    EXPECT_EQ(data.fLength, 1118481 * 1920);
    ASSERT_EQ(data.fEvents.size(), 2u);
    EXPECT_EQ(data.fEvents[1].fPosition, 1920);

    // Other units too: the last whole 6/8 bar unit that fits, and at most the largest tick.
    cMidiFile sixEight = file;
    sixEight.fTimeSignNumerator = 6;
    sixEight.fTimeSignDenominatorPower = 3;
    EXPECT_EQ(playerDataOf(sixEight).fLength, INT32_MAX / 1440 * 1440);
}

TEST(SequencerData, ScalesSortsAndMergesAllTracks)
{
    cMidiFile file;
    file.fDivision = 480;
    file.fTempo = 400000;
    file.fTracks.resize(2);
    file.fTracks[0].fEvents = {event(0, 0x90, 36, 90), event(480, 0x80, 36, 0)};
    file.fTracks[1].fEvents = {event(0, 0x90, 42, 30), event(0, 0xB0, 4, 1), event(480, 0x80, 42, 0)};
    const cMidiPlayerData data = playerDataOf(file);
    EXPECT_FLOAT_EQ(data.fTempo, 150.0f);
    // At tick 0 the controller first, then the softer note-on; ticks scaled by 4.
    ASSERT_EQ(data.fEvents.size(), 5u);
    EXPECT_EQ(data.fEvents[0].fStatus, 0xB0);
    EXPECT_EQ(data.fEvents[1].fData1, 42);
    EXPECT_EQ(data.fEvents[2].fData1, 36);
    EXPECT_EQ(data.fEvents[3].fPosition, 1920);
    EXPECT_EQ(data.fLength, 1920);

    // A division of 0 and a tempo of 0 fall back to 960 and 120 beats per minute.
    cMidiFile broken = fileWith({event(0, 0x90, 36, 90), event(960, 0x80, 36, 0)}, 0);
    broken.fTempo = 0;
    const cMidiPlayerData fallback = playerDataOf(broken);
    EXPECT_FLOAT_EQ(fallback.fTempo, 120.0f);
    EXPECT_EQ(fallback.fEvents.back().fPosition, 1920);
}

TEST(SequencerData, EventsBackToAFile)
{
    const std::vector<PlugWrap::cMidiEvent> events = {event(0, 0x90, 36, 100), event(1920, 0x80, 36, 0),
                                                      event(3841, 0x90, 38, 90), event(9000, 0x80, 38, 0)};
    cMidiFile file;
    sequencerEventsToMidiFile(events, file, 100.0f, 7680.0f, {3, 3, 12, 8});
    EXPECT_EQ(file.fTempo, 600000);
    EXPECT_EQ(file.fTimeSignNumerator, 3);
    EXPECT_EQ(file.fTimeSignDenominatorPower, 3);
    ASSERT_EQ(file.fTracks.size(), 1u);
    // Events past the length end the list; ticks halved to the file's division 960.
    EXPECT_EQ(describe(file.fTracks[0].fEvents),
              describe({event(0, 0x90, 36, 100), event(960, 0x80, 36, 0), event(961, 0x90, 38, 90)}));
    EXPECT_EQ(file.fTracks[0].fEndPadding, 3840u - 1921u);

    cMidiFile kept;
    sequencerEventsToMidiFile({}, kept, 120.0f, 0.0f, {1, 2});
    EXPECT_EQ(kept.fTimeSignNumerator, 4);  // only exactly four values replace it
    EXPECT_EQ(kept.fTracks[0].fEndPadding, 0u);
}

TEST(SequencerData, PatternIntoTheModel)
{
    const Model::tStore store = Model::makeStore(100);
    const cMidiPlayerData data = playerDataOf(rockBeat());
    try
    {
        MidiPlayerDataToModel(data, store, "Player", 1, true);
        ADD_FAILURE();
    }
    catch (const std::runtime_error& caught)
    {
        EXPECT_STREQ(caught.what(), "MidiPlayerDataToModel: missing model parameter(s): Player");
    }
    const int events = store->declare("Player_Events_1", Model::kKindString);
    const int length = store->declare("Player_LengthPPQ", Model::kKindFloat);
    const int tempo = store->declare("Player_TempoBPM", Model::kKindFloat);
    const int timeSign = store->declare("Player_TimeSign", Model::kKindString);
    const int declaredLength = store->getStringLength(events);
    EXPECT_THROW(MidiPlayerDataToModel(data, store, "Player", 2, true), std::runtime_error);
    EXPECT_EQ(store->getStringLength(events), declaredLength);

    MidiPlayerDataToModel(data, store, "Player", 1, false);
    EXPECT_EQ(store->getStringLength(events), static_cast<int>(data.fEvents.size() * 8));
    EXPECT_EQ(store->getFloat(length), 0.0f);  // without meta only the events

    MidiPlayerDataToModel(data, store, "Player", 1, true);
    EXPECT_EQ(store->getFloat(length), 7680.0f);
    EXPECT_EQ(store->getFloat(tempo), 120.0f);
    std::vector<PlugWrap::cMidiEvent> back;
    Model::readMidiEventArray(store, events, back);
    EXPECT_EQ(describe(back), describe(data.fEvents));
    std::vector<uint32_t> words;
    Model::readModelRawData(store, timeSign, words);
    EXPECT_EQ(words, (std::vector<uint32_t>{4, 2, 24, 8}));

    cMidiPlayerData empty;
    MidiPlayerDataToModel(empty, store, "Player", 1, false);
    EXPECT_EQ(store->getStringLength(events), 0);
}

TEST(SequencerData, BeatAnalysis)
{
    cBeatAnalysis rock;
    analyzeBeat(rock, rockBeat(), 16, 2);
    ASSERT_TRUE(rock.fValid);
    EXPECT_FLOAT_EQ(rock.fSwing, 0.5f);
    // Even steps: 4 kicks, 2 snares, 8 hi-hats; odd steps: 8 hi-hats.
    EXPECT_EQ(rock.fOnBeat[cBeatAnalysis::kCount], 14);
    EXPECT_EQ(rock.fOffBeat[cBeatAnalysis::kCount], 8);
    EXPECT_FLOAT_EQ(rock.fOffBeatDensity, 8.0f / 14.0f);
    EXPECT_FLOAT_EQ(rock.fIntensity, (1.0f + (4 * 100 + 2 * 110 + 16 * 80) / 22.0f / 127.0f) * 0.5f);
    EXPECT_EQ(rock.fHiHatType, 0);
    EXPECT_EQ(rock.fSnareType, 0);
    EXPECT_EQ(drumPatternBits(rock.fSlots[eDrumCategory_kick].data()), (1 << 23) | (1 << 17) | (1 << 11) | (1 << 5));

    cBeatAnalysis late;
    analyzeBeat(late, rockBeat(80), 16, 2);
    EXPECT_FLOAT_EQ(late.fSwing, 0.5f + 80.0f / 480.0f);

    // Everything beyond the first bar: valid, neutral values, no snare counts as side stick.
    cBeatAnalysis beyond;
    analyzeBeat(beyond, fileWith({event(4000, 0x90, 36, 100), event(100, 0x80, 36, 0)}, 960, 3000), 16, 2);
    EXPECT_TRUE(beyond.fValid);
    EXPECT_FLOAT_EQ(beyond.fSwing, 0.5f);
    EXPECT_FLOAT_EQ(beyond.fOffBeatDensity, 0.0f);
    EXPECT_FLOAT_EQ(beyond.fIntensity, 0.0f);
    EXPECT_EQ(beyond.fHiHatType, 0);
    EXPECT_EQ(beyond.fSnareType, 1);

    cBeatAnalysis none;
    analyzeBeat(none, cMidiFile(), 16, 2);
    EXPECT_FALSE(none.fValid);

    // Ride over hi-hat, side stick over snare.
    cBeatAnalysis ride;
    analyzeBeat(ride, fileWith({event(0, 0x90, 60, 90), event(480, 0x90, 61, 90), event(0, 0x90, 42, 90)}), 16, 2);
    EXPECT_EQ(ride.fHiHatType, 2);
    EXPECT_EQ(ride.fSnareType, 1);
    cBeatAnalysis open;
    analyzeBeat(open, fileWith({event(0, 0x90, 54, 90), event(480, 0x90, 49, 90), event(0, 0x90, 55, 1)}), 16, 2);
    EXPECT_EQ(open.fHiHatType, 1);
}

TEST(SequencerData, PatternBitsAndAccentCurve)
{
    cBeatStepSlot slots[16] = {};
    slots[1].fHit = true;
    slots[15].fHit = true;
    EXPECT_EQ(drumPatternBits(slots), (1 << 21) | (1 << 0));

    const struct
    {
        float fX, fShape, fWidth, fExpected;
    } points[] = {
        {0.05f, 0.5f, 0.1f, -1.0f},  // start of the interval (after the half-width shift)
        {0.45f, 0.5f, 0.1f, 1.0f},   // rise reached at 0.4
        {0.25f, 0.5f, 0.1f, 0.0f},   // half way up, linear for shape 0.5
        {0.5f, 0.5f, 0.1f, 1.0f},    // the plateau
        {0.99f, 0.5f, 0.1f, -1.0f},  // past 1 - c
        {1.05f, 0.5f, 0.1f, -1.0f},  // periodic
    };
    for (const auto& point : points)
        EXPECT_NEAR(accentCurve(point.fX, point.fShape, point.fWidth), point.fExpected, 1e-5f) << point.fX;
}
