/*
 * Drives the MIDI player block through model values and compares the events it sends with exact
 * frames and bytes. The tests cover its parameters and slots, the resets around start and stop,
 * MIDI input, injected events, relocation, very long patterns, the clock and host sync. Most use a
 * rig that writes the pattern and host values into the model before the block exists, then pulls
 * batches of 64 samples. At 120 BPM and 48000 Hz a beat of 1920 ticks lasts 24000 samples, so a
 * batch covers 5.12 ticks, the figure behind the expected positions and frames.
 */
#include "audio/AudioTestSupport.h"
#include "midi/MidiTestSupport.h"
#include "platform/audio/BlockFactory.h"
#include "platform/audio/Container.h"
#include "platform/audio/DriveManager.h"
#include "platform/audio/MidiPlayerBlock.h"
#include "platform/common/ModelUtils.h"

#include <gtest/gtest.h>

#include <vector>

namespace
{
    using MidiTest::event;

    // A player made by the factory in a graph context with the engine's global host values, driven
    // batch by batch the way the engine does: notifications, drive manager, then a pull.
    struct cPlayerRig
    {
        explicit cPlayerRig(const std::string& iConfig = "", const std::vector<PlugWrap::cMidiEvent>& iPattern = {},
                            float iLength = 0.0f)
        {
            for (const char* name :
                 {"HostTempo", "HostIsPlaying", "HostPosition", "HostFirstBeatOffset", "FreeRunningMode"})
                context.fModel->declare(name, Model::kKindFloat);
            set("HostTempo", 120.0f);
            set("P_LengthPPQ", iLength);
            // A pattern is stored as the raw bytes of its events in a string object, 8 bytes per
            // event. With an empty pattern the object is left for the block's construction to
            // create, which the first test relies on.
            if (!iPattern.empty())
                context.fModel->setString(context.fModel->declare("P_Events_1", Model::kKindString),
                                          iPattern.data(), static_cast<int>(iPattern.size() * 8));
            Block::cBlockFactory factory;
            factory.createBlock(block, context.args("root/player", "cMidiPlayer", iConfig, "P_"));
            // This plain pointer gives access to the player's own methods; the shared pointer in
            // block keeps the object alive.
            player = dynamic_cast<Block::cMidiPlayerBlock*>(block.get());
            player->prepare(48000.0f);
            // The list is rebuilt once the player exists, before the first driveAll in batch().
            context.fDriveManager->rebuildDriveList();
        }
        void set(const char* iName, float iValue)
        {
            context.fModel->setFloat(Model::findOrCreateFloat(context.fModel, iName, 0.0f, false), iValue);
        }
        float get(const char* iName) { return context.fModel->getFloat(context.fModel->find(iName)); }
        std::vector<PlugWrap::cMidiEvent> batch()
        {
            context.deliver();
            context.fDriveManager->driveAll(stamp);
            Block::cMidiBatch pulled;
            pulled.fStamp = static_cast<int32_t>(stamp);
            player->processMidi(Block::kFirstOutputPort, pulled);
            stamp += 64;
            return std::vector<PlugWrap::cMidiEvent>(pulled.fEvents, pulled.fEvents + pulled.fCount);
        }
        AudioTest::cGraphContext context;
        std::shared_ptr<Block::iBlock> block;
        Block::cMidiPlayerBlock* player = nullptr;
        uint32_t stamp = 0;
    };

    // Keeps note-ons of every channel, velocity 0 included. This removes the resets that share a
    // batch with the first notes when the player starts.
    std::vector<PlugWrap::cMidiEvent> notesOf(const std::vector<PlugWrap::cMidiEvent>& iEvents)
    {
        std::vector<PlugWrap::cMidiEvent> notes;
        for (const auto& e : iEvents)
            if ((e.fStatus & 0xF0) == 0x90)
                notes.push_back(e);
        return notes;
    }
}

TEST(MidiPlayerBlock, ConstructionBindsTheParametersSlotsAndDriveEntry)
{
    cPlayerRig rig;
    EXPECT_EQ(1, rig.player->getNumSlots());
    EXPECT_NE(-1, rig.context.fModel->find("P_Events_1"));
    EXPECT_EQ(-1, rig.context.fModel->find("P_Events_2"));
    EXPECT_EQ(1920.0f, rig.get("P_SequencerPPQ"));
    EXPECT_EQ(1.0f, rig.get("P_Looped"));
    EXPECT_EQ(0.0f, rig.get("P_HandlesMidiIn"));
    EXPECT_EQ(80001, rig.player->getDriveId());
    for (const char* name : {"P_Play", "P_Synced", "P_UseHostTempo", "P_Position", "P_PositionFloat",
                             "P_CurrentSlot", "P_TempoBPM", "P_TimeSign", "P_Position.AudioToGui"})
        EXPECT_NE(-1, rig.context.fModel->find(name)) << name;
}

TEST(MidiPlayerBlock, NumSlotsFromTheModelIsBounded)
{
    // The model value is written before construction, which is when the count is read. Values
    // below 1 give one slot, and 1e12, far beyond a 32-bit integer, gives the maximum.
    const struct
    {
        float fAsked;
        int32_t fSlots;
    } cases[] = {{3.0f, 3}, {0.0f, 1}, {-7.0f, 1}, {1e12f, Block::cMidiPlayerBlock::kMaxSlots}};
    for (const auto& c : cases)
    {
        AudioTest::cGraphContext context;
        context.fModel->setFloat(context.fModel->declare("P_NumSlots", Model::kKindFloat), c.fAsked);
        Block::cMidiPlayerBlock player(context.args("root/player", "cMidiPlayer", "", "P_"));
        EXPECT_EQ(c.fSlots, player.getNumSlots()) << c.fAsked;
    }
}

TEST(MidiPlayerBlock, StopAndStartSendTheResetsAndTheRememberedControllersOnce)
{
    cPlayerRig rig;
    // One batch with the player stopped comes first, so the 32 events that follow belong to the
    // start.
    rig.batch();
    rig.set("P_Play", 1.0f);
    EXPECT_EQ(32u, rig.batch().size());
    rig.set("P_Play", 0.0f);
    const auto stop = rig.batch();
    // The stop sends three resets for each of the 16 channels, 3 x 16 = 48: controllers 120 and
    // 123 lead, and 121 on channel 15 is last, at index 47. With no input there are no remembered
    // controllers to add.
    ASSERT_EQ(48u, stop.size());
    EXPECT_EQ(event(-1, 0xB0, 120, 0), stop[0]);
    EXPECT_EQ(event(-1, 0xB0, 123, 0), stop[1]);
    EXPECT_EQ(event(-1, 0xBF, 121, 0), stop[47]);
}

TEST(MidiPlayerBlock, InputPassesThroughAndItsControllersAreResetAtTheNextStopOnly)
{
    AudioTest::cGraphContext context;
    context.fModel->setFloat(context.fModel->declare("P_HandlesMidiIn", Model::kKindFloat), 1.0f);
    auto root = std::make_shared<Block::cContainer>(context.args("Root", "cContainer"));
    auto source = std::make_shared<AudioTest::cMidiSourceBlock>(context.args("Root/Midi"));
    auto player = std::make_shared<Block::cMidiPlayerBlock>(context.args("Root/Player", "cMidiPlayer", "", "P_"));
    root->addBlock("Midi", source);
    root->addBlock("Player", player);
    root->connect("Midi.outMidi", "Player.inMidi");
    player->prepare(48000.0f);
    // The lookup must follow the player's construction, which creates P_Play; the test does not
    // declare it.
    const int32_t play = context.fModel->find("P_Play");
    uint32_t stamp = 0;
    auto batch = [&]() {
        context.deliver();
        Block::cMidiBatch pulled;
        pulled.fStamp = static_cast<int32_t>(stamp += 64);
        player->processMidi(Block::kFirstOutputPort, pulled);
        return std::vector<PlugWrap::cMidiEvent>(pulled.fEvents, pulled.fEvents + pulled.fCount);
    };
    // Controller numbers of 128 and above are passed on but not remembered.
    source->fEvents = {event(5, 0xB2, 7, 100), event(6, 0xB2, 0x85, 9), event(7, 0xE1, 1, 64)};
    EXPECT_EQ(source->fEvents, batch());
    // The source is emptied so that the sizes checked below count only what the player itself
    // adds.
    source->fEvents.clear();
    context.fModel->setFloat(play, 1.0f);
    batch();
    context.fModel->setFloat(play, 0.0f);
    const auto firstStop = batch();
    // 48 resets plus the two remembered events. Channel 0 fills indexes 0 to 2 and channel 1 fills
    // 3 to 5, so its pitch bend is at 6; channel 2 fills 7 to 9, so its controller is at 10.
    // Controller 0x85 is absent.
    ASSERT_EQ(50u, firstStop.size());
    EXPECT_EQ(event(-1, 0xE1, 1, 64), firstStop[6]) << "channel 1: three resets, then its pitch bend";
    EXPECT_EQ(event(-1, 0xB2, 7, 100), firstStop[10]) << "channel 2: three resets, then its controller 7";
    context.fModel->setFloat(play, 1.0f);
    batch();
    context.fModel->setFloat(play, 0.0f);
    // Sending the remembered events also forgets them, so a second stop without new input is back
    // to the plain 48 resets.
    EXPECT_EQ(48u, batch().size());
}

TEST(MidiPlayerBlock, InjectedEventsGoOutInTheNextBatchWithTheirBytesChecked)
{
    cPlayerRig rig;
    rig.batch();
    // Data bytes keep their low seven bits: 0xC6 becomes 0x46 and 0xFF becomes 0x7F. Status 0x26
    // lacks the top bit that marks a status byte, so the third event is dropped whole.
    const std::vector<PlugWrap::cMidiEvent> injected = {event(3, 0x90, 38, 100), event(40, 0x80, 0xC6, 0xFF),
                                                        event(50, 0x26, 1, 1)};
    const int32_t id = rig.context.fModel->find("P_EventsInjected");
    rig.context.fModel->setString(id, injected.data(), static_cast<int>(injected.size() * 8));
    const auto out = rig.batch();
    EXPECT_EQ((std::vector<PlugWrap::cMidiEvent>{event(3, 0x90, 38, 100), event(40, 0x80, 0x46, 0x7F)}), out)
        << "data bytes are masked and an event without a status byte is refused";
    // The player empties the string once it has taken the events, so they go out a single time and
    // the next batch has none.
    EXPECT_EQ(0, rig.context.fModel->getStringLength(id));
    EXPECT_TRUE(rig.batch().empty());
}

TEST(MidiPlayerBlock, PositionWrittenWhilePlayingRelocatesAndClearsTheFraction)
{
    cPlayerRig rig("", {event(0, 0x90, 36, 90), event(3840, 0x90, 38, 90), event(3843, 0x90, 40, 90)}, 7680.0f);
    rig.set("P_Play", 1.0f);
    rig.batch();
    rig.batch();
    // Two batches make 2 x 5.12 = 10.24 ticks; P_Position shows the whole ticks and
    // P_PositionFloat keeps the fraction.
    EXPECT_EQ(10.0f, rig.get("P_Position"));
    EXPECT_FLOAT_EQ(10.24f, rig.get("P_PositionFloat"));
    rig.set("P_Position", 3840.0f);
    const auto notes = notesOf(rig.batch());
    // Tick 3840 at frame 0; 3843 three ticks later, 3 x 64 / 5 frames in.
    EXPECT_EQ((std::vector<PlugWrap::cMidiEvent>{event(0, 0x90, 38, 90), event(38, 0x90, 40, 90)}), notes);
    // 3840 + 5.12 = 3845.12. Had the fraction 0.24 from before the jump been kept, the result
    // would be 3845.36.
    EXPECT_EQ(3845.0f, rig.get("P_Position"));
    EXPECT_FLOAT_EQ(3845.12f, rig.get("P_PositionFloat"));
}

TEST(MidiPlayerBlock, ALengthBeyondTheTickRangePlaysAsTheLongestPattern)
{
    // 2^31 is what the longest pattern of whole units becomes as a float for some units; 3e9 a
    // script's length. Either was taken as a negative length, and the player stood still.
    for (const float length : {2147483648.0f, 3.0e9f})
    {
        SCOPED_TRACE(length);
        cPlayerRig rig("", {event(0, 0x90, 36, 90), event(20, 0x90, 38, 90)}, length);
        rig.set("P_Play", 1.0f);
        std::vector<PlugWrap::cMidiEvent> notes;
        for (int batch = 0; batch < 5; ++batch)
            for (const PlugWrap::cMidiEvent& e : notesOf(rig.batch()))
                notes.push_back(e);
        // Both notes lie within the 25.6 ticks of five batches. A second copy of either would mean
        // that the pattern had wrapped, and a missing one that the position had not moved.
        ASSERT_EQ(notes.size(), 2u);
        EXPECT_EQ(notes[1].fData1, 38);
        EXPECT_EQ(1.0f, rig.get("P_Play"));
        EXPECT_EQ(25.0f, rig.get("P_Position"));
    }
}

TEST(MidiPlayerBlock, MidiClockSendsAClockEveryEightyTicks)
{
    cPlayerRig rig("MidiClock", {}, 80.0f);
    // The MidiClock configuration starts the player by itself; the test never writes P_Play.
    EXPECT_EQ(1.0f, rig.get("P_Play"));
    int clocks = 0;
    // 1920 ticks at 120 BPM and 48000 Hz: 375 batches.
    for (int batch = 0; batch < 375; ++batch)
        for (const auto& e : rig.batch())
            clocks += e.fStatus == 0xF8 ? 1 : 0;
    // 375 batches of 64 samples are 24000 samples, one beat, and 1920 / 80 = 24 clocks.
    EXPECT_EQ(24, clocks);
}

TEST(MidiPlayerBlock, SyncedPatternFollowsTheHostTransportInARenderedGraph)
{
    cPlayerRig rig("", {event(1920, 0x90, 36, 100), event(1927, 0x90, 38, 100), event(3000, 0x90, 42, 100)},
                   3840.0f);
    rig.set("P_Synced", 1.0f);
    rig.batch();
    EXPECT_EQ(0.0f, rig.get("P_Play"));

    // The host stands two pattern lengths further on: 9600 modulo 3840 is 1920, so the first note
    // falls on frame 0 of the starting batch.
    rig.set("HostPosition", 1920.0f + 3840.0f * 2);
    rig.set("HostIsPlaying", 1.0f);
    const auto started = rig.batch();
    EXPECT_EQ(1.0f, rig.get("P_Play")) << "the host's start starts the pattern";
    EXPECT_EQ(0.0f, rig.get("FreeRunningMode"));
    EXPECT_EQ((std::vector<PlugWrap::cMidiEvent>{event(0, 0x90, 36, 100)}), notesOf(started));
    // The first batch plays the five whole ticks 1920 to 1924. The second begins at 1925, so tick
    // 1927 is two ticks in: 2 x 64 / 5 = 25.6, cut to frame 25. The note at 3000 is out of reach
    // of both batches.
    EXPECT_EQ((std::vector<PlugWrap::cMidiEvent>{event(25, 0x90, 38, 100)}), notesOf(rig.batch()));

    rig.set("HostIsPlaying", 0.0f);
    const auto stopped = rig.batch();
    EXPECT_EQ(0.0f, rig.get("P_Play"));
    EXPECT_EQ(1.0f, rig.get("FreeRunningMode"));
    // A stop that comes from the host sends the same 48 resets as a write to P_Play.
    EXPECT_EQ(48u, stopped.size());
}
