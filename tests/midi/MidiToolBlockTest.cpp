/*
 * Feeds short MIDI batches to a "cMidiTool" block and compares the events that come out, or the
 * parameter values left in the model, with expected ones. A rig is built with its "T_" settings,
 * then the tests set parameters, run a batch and read the result. State such as sounding notes,
 * pedals and driven values carries over between the batches of one rig, so the order of calls
 * matters. The table test avoids this by building a new rig per row.
 */
#include "midi/MidiBlockRig.h"
#include "midi/MidiTestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

using MidiTest::event;

namespace
{
    typedef std::vector<PlugWrap::cMidiEvent> tEvents;
    typedef std::vector<std::pair<std::string, float>> tSettings;
}

// Two rows need the timing read closely. In the sustain repair the note-off at 2 passes and a
// second one, velocity 64, is put in front of the pedal release at 9. All notes off arrives at 5,
// but the note-off that replaces it carries time 0.
TEST(MidiToolBlock, EventTable)
{
    struct cCase
    {
        const char* fWhat;
        tSettings fSettings;
        tEvents fIn;
        tEvents fOut;
    };
    // The arguments of event are the time in the batch, the status byte and two data bytes; the
    // status byte's low four bits are the channel, from 0. Mask 4 is bit 2, so 0x92 and 0xB2 are
    // blocked and 0x91 passes. The key switch sends 26 - 24 = 2 as the value of controller 32.
    // Transposing 125 by 5 gives 130, which is limited to 127. Matrix entry 02 set to 5 turns 0x91
    // into 0x94, while 0.5 and 17 both end up on the first channel.
    const cCase cases[] = {
        {"key range 36 to 48", {{"T_BlockOutsideNNRangeBegin", 36}, {"T_BlockOutsideNNRangeEnd", 48}},
         {event(0, 0x90, 35, 1), event(0, 0x90, 36, 1), event(0, 0x90, 48, 1), event(0, 0x90, 49, 1)},
         {event(0, 0x90, 36, 1), event(0, 0x90, 48, 1)}},
        {"inverted range 100 to 20", {{"T_BlockOutsideNNRangeBegin", 100}, {"T_BlockOutsideNNRangeEnd", 20}},
         {event(0, 0x90, 10, 1), event(0, 0x90, 50, 1), event(0, 0x90, 110, 1)},
         {event(0, 0x90, 10, 1), event(0, 0x90, 110, 1)}},
        {"block notes whatever the range", {{"T_BlockNotes", 1}},
         {event(0, 0x90, 60, 1), event(1, 0x80, 60, 1), event(2, 0xB0, 7, 1)}, {event(2, 0xB0, 7, 1)}},
        {"block channels by mask", {{"T_ChannelBlockMask", 4}},
         {event(0, 0x92, 60, 1), event(1, 0xB2, 7, 1), event(2, 0x91, 60, 1)}, {event(2, 0x91, 60, 1)}},
        {"key switches", {{"T_KeySwitchMode", 1}, {"T_BlockOutsideNNRangeBegin", 24}, {"T_CCNumberToParam", 32}},
         {event(3, 0x93, 26, 90), event(4, 0x83, 26, 0), event(5, 0xB0, 7, 1)}, {event(3, 0xB3, 32, 2)}},
        {"transpose within 0..127", {{"T_Transpose", 5}},
         {event(0, 0x90, 60, 90), event(1, 0x90, 125, 90), event(2, 0x90, 60, 0)},
         {event(0, 0x90, 65, 90), event(1, 0x90, 127, 90), event(2, 0x80, 65, 0)}},
        {"the sustain repair", {},
         {event(0, 0x90, 60, 90), event(1, 0xB0, 64, 127), event(2, 0x80, 60, 0), event(9, 0xB0, 64, 0)},
         {event(0, 0x90, 60, 90), event(1, 0xB0, 64, 127), event(2, 0x80, 60, 0), event(9, 0x80, 60, 64),
          event(9, 0xB0, 64, 0)}},
        {"all notes off becomes explicit note-offs", {},
         {event(0, 0x91, 60, 90), event(5, 0xB1, 123, 0)}, {event(0, 0x91, 60, 90), event(0, 0x81, 60, 64)}},
        {"without the repair all notes off passes", {{"T_FixNoteOnNoteOff", 0}, {"T_Transpose", 5}},
         {event(0, 0x91, 60, 90), event(5, 0xB1, 123, 0)}, {event(0, 0x91, 60, 90), event(5, 0xB1, 123, 0)}},
        {"channel matrix", {{"T_ChannelMatrix02", 5}, {"T_ChannelMatrix03", 0.5f}, {"T_ChannelMatrix04", 17}},
         {event(0, 0x91, 60, 1), event(0, 0xB2, 7, 1), event(0, 0xE3, 0, 64), event(0, 0xC0, 1, 0)},
         {event(0, 0x94, 60, 1), event(0, 0xB0, 7, 1), event(0, 0xE0, 0, 64), event(0, 0xC0, 1, 0)}},
        {"block all", {{"T_BlockAll", 1}}, {event(0, 0x90, 60, 1)}, {}},
    };
    for (const cCase& c : cases)
    {
        MidiTest::cMidiBlockRig rig("cMidiTool", "", "T_", c.fSettings);
        EXPECT_EQ(c.fOut, rig.batch(c.fIn)) << c.fWhat;
    }
}

// Note 60 sounds as 65 under the first transposition, so the release must name 65, the pitch that
// was sent, and not 60 + 7. The pedal was pressed on the second channel and is lifted there too.
// Both come before the new note.
TEST(MidiToolBlock, SettingChangesStopSoundingNotes)
{
    MidiTest::cMidiBlockRig rig("cMidiTool", "", "T_", {{"T_Transpose", 5}});
    rig.batch({event(0, 0x90, 60, 90), event(1, 0xB1, 64, 127)});
    rig.set("T_Transpose", 7);
    EXPECT_EQ((tEvents{event(0, 0x80, 65, 64), event(0, 0xB1, 64, 0), event(3, 0x90, 67, 90)}),
              rig.batch({event(3, 0x90, 60, 90)}));
    rig.set("T_Reset", 1);
    EXPECT_EQ(tEvents{event(0, 0x80, 67, 64)}, rig.batch({}));
    // The trigger is read back after one more batch, so the test leaves open which of the two
    // batches clears it.
    rig.batch({});
    EXPECT_EQ(0.0f, rig.get("T_Reset"));

    MidiTest::cMidiBlockRig off("cMidiTool", "", "T_", {{"T_FixNoteOnNoteOff", 0}});
    off.batch({event(0, 0x90, 60, 90)});
    off.set("T_Reset", 1);
    EXPECT_TRUE(off.batch({}).empty());
    EXPECT_EQ(1.0f, off.get("T_Reset")) << "without the repair the trigger stays";
}

TEST(MidiToolBlock, ControllerDrivesParameters)
{
    MidiTest::cMidiBlockRig rig("cMidiTool", "", "T_", {{"T_CCNumberToParam", 1}});
    rig.batch({event(0, 0xB0, 1, 127)});
    EXPECT_EQ(1.0f, rig.get("T_ParamOutput"));
    rig.batch({event(0, 0xB0, 121, 0)});
    EXPECT_EQ(0.0f, rig.get("T_ParamOutput")) << "reset all controllers resets the driven value";

    // T_ParamRef holds the index of a model object as a float. Number 128 lies above the
    // controllers 0 to 127 and here responds to pitch bend: data 0 and 64 make 64 * 128 = 8192,
    // the centre, which must arrive as exactly 0.5.
    const int target = Model::findOrCreateFloat(rig.context.fModel, "Target", 0.25f, false);
    rig.set("T_CCNumberToParam", 128);
    rig.set("T_ParamRef", static_cast<float>(target));
    rig.batch({event(0, 0xE0, 0, 64)});
    EXPECT_EQ(0.5f, rig.get("Target"));
}

TEST(MidiToolBlock, InvalidParamRefIgnored)
{
    MidiTest::cMidiBlockRig rig("cMidiTool", "", "T_", {{"T_CCNumberToParam", 7}});
    const int text = rig.context.fModel->declare("Text", Model::kKindString);
    // The four refs are an index far too large, an object of string kind, a negative index and the
    // first index past the end.
    for (float ref : {1.0e6f, static_cast<float>(text), -5.0f, static_cast<float>(rig.context.fModel->getNumObjects())})
    {
        rig.set("T_ParamRef", ref);
        rig.batch({event(0, 0xB0, 7, 127)});
        EXPECT_EQ(1.0f, rig.get("T_ParamOutput"));
        // Zeroed so that the next round's 1.0 has to be written anew.
        rig.set("T_ParamOutput", 0.0f);
    }
    std::string value;
    rig.context.fModel->getString(text, value);
    EXPECT_EQ("", value);
}

TEST(MidiToolBlock, KeyAndLastMessageFeedback)
{
    // 2048 key feedback objects with their companions.
    MidiTest::cMidiBlockRig rig("cMidiTool", "hasFullFeedback", "T_", {{"T_ChannelMatrix01", 3}}, 6000);
    // 128 notes times 16 channels give the 2048 objects. Both numbers in a name count from 0, so
    // this is the last one.
    EXPECT_EQ(1.0f, rig.get("T_KeyFeedback127c15.AudioToGui"));
    rig.batch({event(0, 0x90, 60, 100), event(1, 0xB0, 7, 33), event(2, 0x90, 61, 5)});
    // Feedback follows the output channel: matrix entry 01 set to 3 moves the note from c00 to
    // c02.
    EXPECT_EQ(100.0f, rig.get("T_KeyFeedback060c02"));
    EXPECT_EQ(0.0f, rig.get("T_KeyFeedback060c00"));
    // The note-on at 2 comes after the controller, yet the last message is still the controller,
    // with its channel already remapped.
    EXPECT_EQ(static_cast<float>(0xB2), rig.get("T_LastStatus"));
    EXPECT_EQ(7.0f, rig.get("T_LastData1"));
    EXPECT_EQ(33.0f, rig.get("T_LastData2"));
    rig.batch({event(0, 0x80, 60, 0)});
    EXPECT_EQ(0.0f, rig.get("T_KeyFeedback060c02"));
    EXPECT_EQ(5.0f, rig.get("T_KeyFeedback061c02"));
}
