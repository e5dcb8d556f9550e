/*
 * Drives the sequencer with a fake owner and checks tick arithmetic, looping, stopping, host sync
 * and slot limits. The fake serves the transport parameters and one pattern, and records the
 * transports and events it gets back. A test edits the fake's plain fields, calls RefreshSlots so
 * the sequencer sees the new pattern, then steps it with DriveSequencer or places it with
 * UpdateHostTransport. Results are read from the sequencer's tick position and from the fake's
 * recorded fields.
 */
#include "platform/audio/AESequencer.h"

#include <gtest/gtest.h>

#include <vector>

namespace
{
    PlugWrap::cMidiEvent note(int32_t iTick, uint8_t iNote)
    {
        PlugWrap::cMidiEvent event;
        event.fPosition = iTick;
        event.fStatus = 0x90;
        event.fData1 = iNote;
        event.fData2 = 100;
        return event;
    }

    // The owner side: parameters in plain fields, published transports and events recorded.
    struct cTransfer : Block::iModelTransfer
    {
        // Sets fChanged on every read, so a field edited directly by a test is reported as a
        // change without further bookkeeping.
        void getTransport(Block::cSequencerTransport& oTransport) override
        {
            oTransport = fParams;
            oTransport.fChanged = true;
        }
        // The slot index is ignored: any slot asked for gets the same pattern. The event pointer
        // refers to the vector's own storage, so after fEvents is reassigned a test has to refresh
        // the slots before driving again.
        void getSlotEvents(int32_t, Block::cQZSequencerData& oSlot) override
        {
            oSlot.fTempo = fTempo;
            oSlot.fLength = fLength;
            oSlot.fCount = static_cast<int32_t>(fEvents.size());
            oSlot.fEvents = fEvents.empty() ? nullptr : fEvents.data();
        }
        // Copies back just the play flag and position. fLooped and fSynced therefore keep the
        // values a test gave them, however often the sequencer publishes.
        void setTransport(const Block::cSequencerTransport& iTransport) override
        {
            fParams.fPlay = iTransport.fPlay;
            fParams.fPosition = iTransport.fPosition;
            ++fPublished;
        }
        void pushEvent(const PlugWrap::cMidiEvent& iEvent) override { fOut.push_back(iEvent); }

        Block::cSequencerTransport fParams;
        float fTempo = 120.0f;
        int32_t fLength = 1920;
        std::vector<PlugWrap::cMidiEvent> fEvents;
        std::vector<PlugWrap::cMidiEvent> fOut;
        int fPublished = 0;
    };

    struct cRig
    {
        // The transport fields are filled before the transfer is attached, and the slot count is
        // set before slot 1 is selected. Slots are counted from 1, so with a single slot 1.0 is
        // the valid choice.
        explicit cRig(bool iLooped, float iCurrentSlot = 1.0f)
        {
            transfer.fParams.fPlay = true;
            transfer.fParams.fLooped = iLooped;
            sequencer.SetModelTransfer(&transfer);
            sequencer.SetNumSlots(1);
            sequencer.RefreshSlots(iCurrentSlot);
        }
        cTransfer transfer;
        Block::cAESequencer sequencer;
    };
}

TEST(AeSequencer, TicksPerBatchCarryTheFractionInDouble)
{
    cRig rig(true);
    rig.transfer.fLength = 1 << 20;
    std::vector<int32_t> steps;
    int32_t last = 0;
    for (int batch = 0; batch < 25; ++batch)
    {
        rig.sequencer.DriveSequencer(48000.0f);
        steps.push_back(rig.sequencer.getTickPosition() - last);
        last = rig.sequencer.getTickPosition();
    }
    EXPECT_EQ(0, last) << "an empty slot keeps its position still";
    EXPECT_TRUE(rig.transfer.fParams.fPlay);
    cRig withEvents(true);
    withEvents.transfer.fLength = 1 << 20;
    // One event far away at tick 524288 makes the slot non-empty, so the position moves, yet it is
    // not reached in 25 batches.
    withEvents.transfer.fEvents = {note(1 << 19, 40)};
    withEvents.sequencer.RefreshSlots(1.0f);
    steps.clear();
    last = 0;
    for (int batch = 0; batch < 25; ++batch)
    {
        withEvents.sequencer.DriveSequencer(48000.0f);
        steps.push_back(withEvents.sequencer.getTickPosition() - last);
        last = withEvents.sequencer.getTickPosition();
    }
    // A batch advances 3840 * 64 / 48000 = 5.12 ticks. Eight batches give 40.96, still tick 40,
    // and the ninth gives 46.08, so its step is 6. After 25 batches the sum is exactly 128; losing
    // the fraction would leave 125.
    EXPECT_EQ((std::vector<int32_t>{5, 5, 5, 5, 5, 5, 5, 5, 6}), std::vector<int32_t>(steps.begin(), steps.begin() + 9));
    EXPECT_EQ(128, last);
}

TEST(AeSequencer, LoopedPatternReemitsTickZeroAndNeverTheLengthTick)
{
    cRig rig(true);
    // Note 42 sits on the length tick 1920, which is the same moment as tick 0 of the next pass,
    // so it must not appear in the output.
    rig.transfer.fEvents = {note(0, 36), note(960, 38), note(1920, 42)};
    rig.sequencer.RefreshSlots(1.0f);
    // 3840 ticks per second at 120 BPM and 48000 Hz: 750 batches are two passes; the next one wraps.
    std::vector<std::pair<int, uint8_t>> emitted;
    for (int batch = 0; batch < 751; ++batch)
    {
        rig.transfer.fOut.clear();
        rig.sequencer.DriveSequencer(48000.0f);
        for (const auto& event : rig.transfer.fOut)
        {
            // Emitted positions are frame offsets inside the 64-frame batch, not ticks.
            EXPECT_GE(event.fPosition, 0);
            EXPECT_LT(event.fPosition, 64);
            emitted.push_back({batch, event.fData1});
        }
    }
    std::vector<uint8_t> notes;
    for (const auto& e : emitted)
        notes.push_back(e.second);
    EXPECT_EQ((std::vector<uint8_t>{36, 38, 36, 38, 36}), notes);
    EXPECT_EQ(0, emitted[0].first);
}

TEST(AeSequencer, NonLoopedPatternStopsParkedAtTheLength)
{
    cRig rig(false);
    rig.transfer.fLength = 12;
    rig.transfer.fEvents = {note(0, 36), note(11, 38)};
    rig.sequencer.RefreshSlots(1.0f);
    for (int batch = 0; batch < 3; ++batch)
        rig.sequencer.DriveSequencer(48000.0f);
    // At 5.12 ticks per batch the third batch runs from 10.24 to 15.36 and crosses the length 12.
    // The event at 11 still goes out, then position 12 is published with the fraction cleared.
    EXPECT_FALSE(rig.transfer.fParams.fPlay);
    EXPECT_EQ(12, rig.transfer.fParams.fPosition);
    EXPECT_EQ(0.0, rig.sequencer.getTickFraction());
    ASSERT_EQ(2u, rig.transfer.fOut.size());
    EXPECT_EQ(38, rig.transfer.fOut[1].fData1);
}

TEST(AeSequencer, SyncedLoopedPositionFollowsTheHost)
{
    const struct
    {
        // Looped positions are host position minus first-beat offset, wrapped into the length:
        // 5000 - 500 = 4500, and 4500 - 3840 = 660. A negative offset counts as 0, giving 1160 and
        // not 1200. A negative difference wraps upwards: 100 - 500 = -400 becomes 3440.
        int32_t fHostPosition, fFirstBeatOffset, fLength;
        bool fLooped;
        int32_t fExpected;
    } cases[] = {
        {5000, 500, 3840, true, 660},
        {5000, 0, 3840, true, 1160},
        {5000, -40, 3840, true, 1160},
        {5000, 4340, 3840, true, 660},
        {100, 500, 3840, true, 3440},
        {5000, 500, 3840, false, 0},
    };
    for (const auto& c : cases)
    {
        cRig rig(c.fLooped);
        // Play starts off, so the later check passes only if the host's playing state was
        // published back through setTransport.
        rig.transfer.fParams.fPlay = false;
        rig.transfer.fParams.fSynced = true;
        rig.transfer.fLength = c.fLength;
        rig.sequencer.RefreshTransport();
        rig.sequencer.RefreshSlots(1.0f);
        rig.sequencer.UpdateHostTransport(120.0f, true, c.fHostPosition, c.fFirstBeatOffset);
        EXPECT_TRUE(rig.transfer.fParams.fPlay);
        EXPECT_EQ(c.fExpected, rig.sequencer.getTickPosition()) << c.fHostPosition << " " << c.fFirstBeatOffset;
    }
}

TEST(AeSequencer, SlotOutsideTheSlotsLeavesTheSequencerIdle)
{
    for (float slot : {0.0f, 2.0f, -3.0f})
    {
        cRig rig(true, slot);
        rig.transfer.fEvents = {note(0, 36)};
        rig.sequencer.RefreshSlots(slot);
        for (int batch = 0; batch < 4; ++batch)
            rig.sequencer.DriveSequencer(48000.0f);
        EXPECT_TRUE(rig.transfer.fOut.empty()) << slot;
        EXPECT_EQ(0, rig.transfer.fPublished) << slot;
    }
    // Without SetNumSlots even slot 1 lies outside the range, and nothing may be published
    // although the owner asks for play.
    Block::cAESequencer noSlots;
    cTransfer transfer;
    transfer.fParams.fPlay = true;
    noSlots.SetModelTransfer(&transfer);
    noSlots.RefreshSlots(1.0f);
    noSlots.DriveSequencer(48000.0f);
    EXPECT_EQ(0, transfer.fPublished);
}
