// The GUI tick's host transport watch and MIDI recording, on a store of its own and once through
// a real window's tick.

#include "BeatsWindowFixture.h"

#include "tavrin/gui/window/MidiRecording.h"

#include <gtest/gtest.h>

using namespace BeatsTest;

namespace
{
    // Drives a recording watch tick by tick against a private store: a test sets host and
    // recording parameters by name, pushes MIDI events to the store's scratch pad, ticks, and
    // reads back what was published. A changed recording flag takes effect at the next tick, so
    // startRecording pairs the two and the tests push their events only after it. The last test
    // sends the same path through a real window, whose idle takes the place of the direct tick.
    class MidiRecording : public ::testing::Test
    {
    protected:
        float get(const char* iName) { return fStore->getFloat(fStore->find(iName)); }
        void set(const char* iName, float iValue) { fStore->setFloat(fStore->find(iName), iValue); }
        // iDelta is the time since the previous event; the recorded events read back carry running
        // totals instead.
        void push(int32_t iDelta, int iStatus, int iData1, int iData2)
        {
            fStore->getMidiScratchPad()->push(event(iDelta, iStatus, iData1, iData2));
        }
        std::vector<PlugWrap::cMidiEvent> recordedEvents()
        {
            std::vector<PlugWrap::cMidiEvent> events;
            Model::readMidiEventArray(fStore, fStore->find("RecordedMidiEvents"), events);
            return events;
        }
        // Every byte of "RecordedMidiText", its NUL included.
        std::string text()
        {
            const int id = fStore->find("RecordedMidiText");
            // A negative length is raised to 0 first, since cast to size_t it would ask for a huge
            // string. The resize below then keeps just the number of bytes getStringBytes reports.
            std::string value(static_cast<size_t>(std::max(fStore->getStringLength(id), 0)), '\0');
            value.resize(static_cast<size_t>(fStore->getStringBytes(id, value.data(), static_cast<int>(value.size()))));
            return value;
        }
        void startRecording()
        {
            set("RecordingMidi", 1);
            fWatch.tick();
        }

        Model::tStore fStore = Model::makeStore(200);
        std::vector<PlugWrap::cMidiEvent> fBuffer;
        // Built from fStore and fBuffer, so it must stay declared after both: members are
        // initialised in declaration order.
        cMidiRecordingWatch fWatch{fStore, fBuffer};
    };
}

TEST_F(MidiRecording, FrozenHostStopsPlayingAtTick20)
{
    set("HostIsPlaying", 1);
    set("RecordingMidiStopOnHostStop", 1);
    set("HostPosition", 5);
    std::vector<int> stoppedAt;
    for (int tick = 1; tick <= 40; ++tick)
    {
        set("HostIsPlaying", 1);  // the audio side says playing every tick
        // HostPosition stays at 5 and the flag is set back to 1 before each tick, so a 0 read
        // afterwards comes from this tick.
        fWatch.tick();
        if (get("HostIsPlaying") == 0.0f)
            stoppedAt.push_back(tick);
    }
    EXPECT_EQ(stoppedAt, (std::vector<int>{20, 36}));

    // Time stamps that move make the host driving; a stand-still makes it not.
    set("TimeStamp", 100);
    // Ticks 41 to 56 run here and 57 to 72 below. At the spacing of 16 expected above, each loop
    // takes in one further step, 52 and then 68.
    for (int tick = 0; tick < 16; ++tick)
        fWatch.tick();
    EXPECT_EQ(get("HostIsDriving"), 1.0f);
    for (int tick = 0; tick < 16; ++tick)
        fWatch.tick();
    EXPECT_EQ(get("HostIsDriving"), 0.0f);
}

TEST_F(MidiRecording, HostStopEndsARecording)
{
    set("RecordingMidiStopOnHostStop", 1);
    set("HostIsPlaying", 1);
    startRecording();
    EXPECT_EQ(get("RecordingMidi"), 1.0f);
    set("HostIsPlaying", 0);
    // The flag was 1 at the starting tick, so this tick sees playing change to stopped.
    fWatch.tick();
    EXPECT_EQ(get("RecordingMidi"), 0.0f);
}

TEST_F(MidiRecording, FirstNoteOffIsDroppedAndTrimMinusOneZeroesTheStart)
{
    set("HostTempo", 100);
    startRecording();
    EXPECT_EQ(fWatch.getRecording().fDivision, 1920);
    // Microseconds per quarter: 60000000 / 100 = 600000.
    EXPECT_EQ(fWatch.getRecording().fTempo, 600000);
    push(50, 0x80, 36, 0);
    fWatch.tick();
    EXPECT_TRUE(recordedEvents().empty());  // still waiting

    // Before the first note-on every event gets time 0; from then on deltas count.
    push(70, 0xB0, 1, 2);
    push(30, 0x90, 36, 100);
    push(960, 0x80, 36, 0);
    push(480, 0x90, 38, 90);
    fWatch.tick();
    // The dropped note-off takes its 50 ticks with it, 70 and 30 count as 0, then 0 + 960 = 960
    // and 960 + 480 = 1440.
    EXPECT_EQ(describe(recordedEvents()), describe({event(0, 0xB0, 1, 2), event(0, 0x90, 36, 100),
                                                    event(960, 0x80, 36, 0), event(1440, 0x90, 38, 90)}));
    EXPECT_EQ(describe(fBuffer), describe(recordedEvents()));
    // A note-off was recorded: the text is published.
    EXPECT_EQ(text().rfind("4D546864", 0), 0u);
}

TEST_F(MidiRecording, TrimInSecondsCutsTheFirstDeltas)
{
    set("RecordedMidiTrimBegSecs", 0.5f);  // at 120 per minute: 1920 ticks
    startRecording();
    push(1000, 0x90, 36, 100);  // all 1000 cut
    push(1500, 0x80, 36, 0);    // note-offs are never trimmed
    push(1500, 0x90, 38, 100);  // the remaining 920 cut
    push(700, 0x90, 40, 100);
    push(100, 0x90, 42, 100);
    fWatch.tick();
    // The third event keeps 1500 - 920 = 580 of its delta, so the times run 0, 1500, 2080, 2780,
    // 2880.
    EXPECT_EQ(describe(recordedEvents()),
              describe({event(0, 0x90, 36, 100), event(1500, 0x80, 36, 0), event(2080, 0x90, 38, 100),
                        event(2780, 0x90, 40, 100), event(2880, 0x90, 42, 100)}));
}

TEST_F(MidiRecording, BeatLengthInWholeBars)
{
    set("RecordedMidiTrimBegSecs", 0);
    // At 1920 ticks to the quarter, 3 quarters in a bar of 4 already give two bars (8), while 2.5
    // quarters or none give one (4). A ratio of 0.75 makes bars of 3 quarters, and 7 quarters give
    // three of them (9).
    const struct
    {
        int32_t fTicks;
        float fRatio;
        float fLength;
    } cases[] = {{3 * 1920, 1, 8}, {4800, 1, 4}, {0, 1, 4}, {7 * 1920, 0.75f, 9}};
    for (const auto& test : cases)
    {
        set("HostTimeSignRatio", test.fRatio);
        set("RecordingMidi", 0);
        // This tick lets the watch see the previous case's recording end; without it the flag
        // would go from 1 to 1 and no new recording would start.
        fWatch.tick();
        startRecording();
        push(0, 0x90, 36, 100);
        push(test.fTicks, 0x90, 38, 100);
        fWatch.tick();
        EXPECT_EQ(get("RecordedMidiBeatLength"), test.fLength) << test.fTicks << " " << test.fRatio;
    }
}

TEST_F(MidiRecording, PositionFollowsTimeStampsAcrossTheWrapAndRewindStops)
{
    set("SampleRate", 48000);
    set("TimeStamp", 16777216.0f - 100.0f);
    set("HostPosition", 10);
    startRecording();
    push(0, 0x90, 36, 100);
    fWatch.tick();
    set("TimeStamp", 100);
    // The stamp falls from 16777116 to 100; adding 2^24 to the difference gives the 200 frames,
    // which come to 16 ticks.
    fWatch.tick();
    // 200 frames at 48 kHz and 120 per minute.
    EXPECT_FLOAT_EQ(get("RecordedMidiPosition"), 120.0f * (200.0f / 48000.0f) * 1920.0f / 60.0f);
    // A smaller time stamp alone is no rewind: HostPosition is still 10. Only its drop to 9 below
    // ends the recording.
    EXPECT_EQ(get("RecordingMidi"), 1.0f);
    set("HostPosition", 9);
    fWatch.tick();
    EXPECT_EQ(get("RecordingMidi"), 0.0f);
    EXPECT_TRUE(fBuffer.empty());
}

TEST_F(MidiRecording, StopWritesSmfHex)
{
    GuiTest::cChangeRecorder changes(fStore, fStore->find("RecordedMidiText"));
    set("RecordedMidiTrimEnd", 0);
    startRecording();
    push(0, 0x90, 36, 100);
    push(1000, 0x90, 38, 100);
    fWatch.tick();
    set("RecordedMidiPosition", 4 * 3000.0f);  // a quarter of it, 3000, rounds to 2880
    set("RecordingMidi", 0);
    fWatch.tick();
    const std::vector<std::string> texts = changes.texts();
    // Keeps the index size() - 2 below from wrapping round.
    ASSERT_GE(texts.size(), 2u);
    // The placeholder comes just before the final text, so even a text equal to the old one
    // differs from the value it replaces.
    EXPECT_EQ(texts[texts.size() - 2], "force notification");
    const std::string hex = text();
    ASSERT_FALSE(hex.empty());
    EXPECT_EQ(hex.rfind("4D546864", 0), 0u);
    EXPECT_EQ(hex.back(), '\0');
    // The first NUL is also the last character, so there is exactly one.
    EXPECT_EQ(hex.find('\0'), hex.size() - 1);
    for (size_t i = 0; i + 1 < hex.size(); ++i)
        EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(hex[i])) || (hex[i] >= 'A' && hex[i] <= 'F')) << i;
    cMidiFile file;
    // The terminator is cut off, leaving the hex digits alone for the reader.
    ASSERT_EQ(midiFileFromHex(hex.substr(0, hex.size() - 1), file), cMidiFile::kReadOk);
    EXPECT_EQ(file.fDivision, 1920);
    ASSERT_EQ(file.fTracks.size(), 1u);
    EXPECT_EQ(describe(file.fTracks[0].fEvents), describe({event(0, 0x90, 36, 100), event(1000, 0x90, 38, 100)}));
    // The end rounds to 2880, beyond the 1000 ticks recorded.
    EXPECT_EQ(file.fTracks[0].fEndPadding, 1880u);
}

TEST_F(MidiRecording, StopWithoutNoteOnWritesOnlyTheTerminator)
{
    startRecording();
    push(10, 0xB0, 1, 1);
    fWatch.tick();
    set("RecordingMidi", 0);
    fWatch.tick();
    // One byte long, not empty: the terminator is written even when there is nothing to save.
    EXPECT_EQ(text(), std::string(1, '\0'));
}

class MidiRecordingWindow : public cBeatsWindow
{
};

TEST_F(MidiRecordingWindow, TheTickRecords)
{
    makeWindow();
    fStore->setFloat(fStore->find("RecordingMidi"), 1.0f);
    // The first idle starts the recording, the second one below collects the event pushed in
    // between.
    fWindow->idle();
    fStore->getMidiScratchPad()->push(event(0, 0x90, 36, 100));
    fWindow->idle();
    EXPECT_EQ(describe(eventsOf("RecordedMidiEvents")), describe({event(0, 0x90, 36, 100)}));
    EXPECT_EQ(describe(midi().getRecordedEvents()), describe({event(0, 0x90, 36, 100)}));
}
