/*
 * Checks the reverse direction of the drum mapping filter, which turns master notes on channel 16
 * back into the user's own notes on channel 1. Key-map parameters decide which incoming note
 * stands behind each master note; mapEvent looks that up, undoes the velocity and position
 * scaling, and says whether to keep the event. The last test sends every velocity forward and back
 * through processEvents.
 */
#include "midi/MidiTestSupport.h"
#include "platform/audio/EdrumMappingFilter.h"
#include "platform/common/Model.h"

#include <gtest/gtest.h>

#include <string>

using MidiTest::event;

namespace
{
    // Stroke types: 1 = kick 36, 2 = snare 40, 3 = snare 40 again, 4 = kick 36 (for incoming note 0).
    struct cReverseRig
    {
        // Rows 2 and 3 share master note 40, and rows 1 and 4 share 36, so the tests can make
        // several incoming notes compete for one master note.
        cReverseRig()
        {
            const std::string text = "MasterMapNoteNr,KitPieceSlot\nunits\n0,KPS_Kick\n36,KPS_Kick\n40,KPS_Snare\n"
                                     "40,KPS_Snare\n36,KPS_Kick\n";
            cCsvTable table;
            int offset = 0;
            while (offset < static_cast<int>(text.size()))
                offset += table.parse(text.data() + offset, static_cast<int>(text.size()) - offset);
            EXPECT_TRUE(filter().loadKitMap(table));
            for (int slot = 0; slot < 18; ++slot)
            {
                filter().setParam(128 + slot * 4 + 2, 1.0f);
                filter().setParam(128 + slot * 4 + 3, 1.0f);
            }
        }
        cQZMidiFilterEdrummingandCustomMapping& filter() { return *owner.get(); }
        Model::tStore store = Model::makeStore(2000);
        pQZMidiFilterEdrummingandCustomMapping owner{store, "D_"};
    };
}

TEST(EdrumReverseMapping, ReverseTableTakesTheLaterIncomingNote)
{
    cReverseRig rig;
    rig.filter().setParam(38, 2.0f);
    rig.filter().setParam(40, 3.0f);
    rig.filter().setParam(0, 4.0f);
    // Incoming notes 38 and 40 both lead to master 40, and the higher one wins. Once 40 is moved
    // to row 0, whose master note is 0, 38 remains.
    EXPECT_EQ(40, rig.filter().getReverseEntry(40));
    EXPECT_EQ(0, rig.filter().getReverseEntry(36));
    rig.filter().setParam(40, 0.0f);
    EXPECT_EQ(38, rig.filter().getReverseEntry(40)) << "a key-map change rebuilds the table";
}

TEST(EdrumReverseMapping, EventsMapBackToTheUserNotes)
{
    const struct
    {
        // An entry of 0 counts as no mapping when events are mapped, so a master note reached from
        // incoming note 0 alone is dropped. Byte 168 equals 40 once its top bit is masked off; it
        // must be dropped, not taken for the valid note 40.
        const char* fWhat;
        std::vector<std::pair<int32_t, float>> fParams;
        PlugWrap::cMidiEvent fIn;
        bool fKeep;
        PlugWrap::cMidiEvent fOut;
    } cases[] = {
        {"note-on to channel 1", {}, event(2, 0x9F, 40, 100), true, event(2, 0x90, 38, 100)},
        {"velocity 0 becomes a note-off", {}, event(2, 0x9F, 40, 0), true, event(2, 0x80, 38, 0)},
        {"master note reached by incoming note 0 only", {{0, 4.0f}}, event(0, 0x9F, 36, 90), false, {}},
        {"master note nobody reaches", {}, event(0, 0x9F, 41, 90), false, {}},
        {"its note-off too", {}, event(0, 0x8F, 41, 0), false, {}},
        {"a data byte past the MIDI range", {}, event(0, 0x9F, 168, 90), false, {}},
        {"modifier 0.25", {{246 + 2, 0.25f}}, event(0, 0x9F, 40, 64), true, event(0, 0x90, 38, 127)},
        {"modifier 0.75", {{246 + 2, 0.75f}}, event(0, 0x9F, 40, 127), true, event(0, 0x90, 38, 127)},
        {"modifier 0", {{246 + 2, 0.0f}}, event(0, 0x9F, 40, 90), true, event(0, 0x90, 38, 1)},
        {"global range 0.5 to 0.5", {{240, 0.5f}, {241, 0.5f}}, event(0, 0x9F, 40, 64), true,
         event(0, 0x90, 38, 127)},
        {"snare position, range 0 to 1", {{220, 1.0f}}, event(0, 0xBF, 16, 64), true, event(0, 0xB0, 16, 64)},
        {"snare position reversed on its own controller", {{217, 1.0f}, {218, 30.0f}, {219, 0.25f}, {220, 0.75f}},
         event(0, 0xBF, 16, 127), true, event(0, 0xB0, 30, 32)},
        {"hi-hat pedal to pedal controller 1", {{201, 11.0f}}, event(0, 0xBF, 4, 90), true, event(0, 0xB0, 11, 90)},
        {"disabled position controller", {{228, -1.0f}}, event(0, 0xBF, 18, 90), false, {}},
        {"other controllers", {}, event(0, 0xBF, 7, 90), false, {}},
        {"pitch bend", {}, event(5, 0xEF, 3, 64), true, event(5, 0xE0, 3, 64)},
    };
    for (const auto& c : cases)
    {
        cReverseRig rig;
        // Set before the case's own parameters, so a case can add to this mapping or override it.
        rig.filter().setParam(38, 2.0f);
        for (const auto& param : c.fParams)
            rig.filter().setParam(param.first, param.second);
        // mapEvent changes its argument, hence the copy. The contents are compared only for kept
        // events.
        PlugWrap::cMidiEvent e = c.fIn;
        ASSERT_EQ(c.fKeep, rig.filter().mapEvent(e)) << c.fWhat;
        if (c.fKeep)
        {
            EXPECT_EQ(c.fOut, e) << c.fWhat;
        }
    }
}

TEST(EdrumReverseMapping, ForwardThenReverseRoundTrips)
{
    for (float modifier : {0.25f, 0.5f, 0.75f})
    {
        cReverseRig rig;
        rig.filter().setParam(38, 2.0f);
        rig.filter().setParam(246 + 2, modifier);
        for (int velocity = 1; velocity < 128; ++velocity)
        {
            std::vector<PlugWrap::cMidiEvent> events = {event(0, 0x90, 38, static_cast<uint8_t>(velocity))};
            // The last argument picks the direction: false maps forward, true maps back. The same
            // vector goes through both, so the second call starts from the first one's output.
            rig.filter().processEvents(64, events, false);
            ASSERT_EQ(1u, events.size());
            // Where the forward modifier saturates at 1 or 127, nothing can undo it.
            const bool saturated = events[0].fData2 == 1 || events[0].fData2 == 127;
            rig.filter().processEvents(64, events, true);
            ASSERT_EQ(1u, events.size());
            EXPECT_EQ(38, events[0].fData1);
            if (!saturated)
            {
                // Both directions round to whole velocities, so one step of difference is allowed.
                // At modifier 0.25, 100 goes out as 51 and may come back as 99 to 101.
                EXPECT_NEAR(velocity, events[0].fData2, 1) << modifier;
            }
        }
    }
}
