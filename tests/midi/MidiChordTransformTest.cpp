/*
 * Plays trigger notes against a held chord and checks which notes the block sends instead. The rig
 * has two sources, one for the triggers and one for the chord, and both are activated under the
 * same stamp before the block is pulled. Recognition depends on the Model value "GlobalTime": the
 * chord must arrive in one batch and the time move on before the next, which is what hold() does.
 * The tests cover the recognised chord and its release, the arpeggiator orders, and the modes that
 * snap, swallow or pass events.
 */
#include "audio/AudioTestSupport.h"
#include "midi/MidiTestSupport.h"
#include "platform/audio/BlockFactory.h"
#include "platform/audio/Container.h"
#include "platform/audio/MidiChordTransformBlock.h"
#include "platform/common/ModelUtils.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

using MidiTest::event;

namespace
{
    typedef std::vector<PlugWrap::cMidiEvent> tEvents;

    // The block behind a note source on "inMidi" and a chord source on "inMidiChord".
    struct cChordRig
    {
        cChordRig()
        {
            root = std::make_shared<Block::cContainer>(context.args("Root", "cContainer"));
            notes = std::make_shared<AudioTest::cMidiSourceBlock>(context.args("Root/Notes"));
            chord = std::make_shared<AudioTest::cMidiSourceBlock>(context.args("Root/Chord"));
            Block::cBlockFactory factory;
            factory.createBlock(block, context.args("Root/B", "cMidiChordTransform", "", "C_"));
            root->addBlock("Notes", notes);
            root->addBlock("Chord", chord);
            root->addBlock("B", block);
            root->connect("Notes.outMidi", "B.inMidi");
            root->connect("Chord.outMidi", "B.inMidiChord");
            block->prepare(48000.0f);
        }
        void set(const std::string& iName, float iValue)
        {
            context.fModel->setFloat(Model::findOrCreateFloat(context.fModel, iName, 0.0f, false), iValue);
        }
        float get(const std::string& iName) { return context.fModel->getFloat(context.fModel->find(iName.c_str())); }
        tEvents batch(const tEvents& iNotes, const tEvents& iChord = {})
        {
            context.deliver();
            notes->fEvents = iNotes;
            chord->fEvents = iChord;
            // Both inputs are activated with the stamp of this pull, even when one has no events.
            notes->activate(Block::kFirstOutputPort, static_cast<uint32_t>(stamp));
            chord->activate(Block::kFirstOutputPort, static_cast<uint32_t>(stamp));
            Block::cMidiBatch pulled;
            pulled.fStamp = stamp;
            stamp += 64;
            block->processMidi(Block::kFirstOutputPort, pulled);
            return tEvents(pulled.fEvents, pulled.fEvents + pulled.fCount);
        }
        // Holds the chord and lets it settle: recognised at the next batch.
        void hold(const std::vector<uint8_t>& iChord)
        {
            tEvents ons;
            for (uint8_t note : iChord)
                ons.push_back(event(0, 0x90, note, 100));
            batch({}, ons);
            // The time adds up over calls, so a second hold() on the same rig also moves forward.
            time += 0.05f;
            set("GlobalTime", time);
            batch({});
        }
        // The note-ons a trigger note-on and note-off make.
        std::vector<int> trigger(uint8_t iNote, uint8_t iStatus = 0x90)
        {
            std::vector<int> out;
            // The mask 0x8F turns a note-on into the note-off of the same channel, for example
            // 0x92 into 0x82. Note-offs in the output are left out of the result.
            for (const auto& e : batch({event(0, iStatus, iNote, 100), event(1, iStatus & 0x8F, iNote, 0)}))
                if ((e.fStatus & 0xF0) == 0x90)
                    out.push_back(e.fData1);
            return out;
        }

        AudioTest::cGraphContext context;
        std::shared_ptr<Block::cContainer> root;
        std::shared_ptr<AudioTest::cMidiSourceBlock> notes;
        std::shared_ptr<AudioTest::cMidiSourceBlock> chord;
        std::shared_ptr<Block::iBlock> block;
        int32_t stamp = 0;
        float time = 0.0f;
    };
}

TEST(MidiChordTransform, RecognisesTheChordAndItsBass)
{
    struct cCase
    {
        std::vector<uint8_t> fChord;
        float fFeedback;
        float fBass;
    };
    // The feedback is (pitch class of the bass + 1) * 65536 plus one bit for each pitch class of
    // the chord: 60, 64, 67 give 1 * 65536 + 1 + 16 + 128, and 62 gives 3 * 65536 + 4. In the
    // third row the low 36 is the bass but sets no bit of its own.
    const cCase cases[] = {
        {{60, 64, 67}, 65536 + 1 + 16 + 128, 1},
        {{36, 48, 52, 55}, 65536 + 1 + 16 + 128, 1},
        {{36, 52, 55}, 65536 + 16 + 128, 1},
        {{62}, 3 * 65536 + 4, 3},
    };
    for (const cCase& c : cases)
    {
        cChordRig rig;
        tEvents ons;
        for (uint8_t note : c.fChord)
            ons.push_back(event(0, 0x90, note, 100));
        rig.batch({}, ons);
        EXPECT_EQ(0.0f, rig.get("C_BassFeedback")) << "the chord settles first";
        rig.set("GlobalTime", 0.05f);
        rig.batch({});
        EXPECT_EQ(c.fFeedback, rig.get("C_ChordAndBassFeedback")) << int(c.fChord[0]);
        EXPECT_EQ(c.fBass, rig.get("C_BassFeedback"));
    }

    cChordRig rig;
    rig.set("C_ChordReleaseTime", 0.5f);
    rig.hold({60, 64, 67});
    rig.batch({}, {event(0, 0x80, 60, 0), event(0, 0x80, 64, 0), event(0, 0x80, 67, 0)});
    // The chord was released at 0.05, so 0.3 is 0.25 s later and 0.6 is 0.55 s later, on either
    // side of the 0.5 s release time. Setting the value here leaves rig.time at 0.05.
    rig.set("GlobalTime", 0.3f);
    rig.batch({});
    EXPECT_EQ(1.0f, rig.get("C_BassFeedback")) << "released, but the release time has not passed";
    rig.set("GlobalTime", 0.6f);
    rig.batch({});
    EXPECT_EQ(0.0f, rig.get("C_BassFeedback"));
    EXPECT_EQ(0.0f, rig.get("C_ChordAndBassFeedback"));
}

TEST(MidiChordTransform, ArpeggiatorOrders)
{
    struct cCase
    {
        int fMode;
        int fOctaves;
        std::vector<uint8_t> fChord;  // in the order of pressing
        uint8_t fTrigger;
        std::vector<int> fOut;
    };
    // The mode 1 row takes the chord and its copy 12 higher, up and down again, with the top note
    // 79 played once. In the row from 120 the second octave would be 132 and 137, and both are
    // held at 127.
    const cCase cases[] = {
        {0, 1, {60, 64, 67}, 30, {60, 64, 67, 60}},
        {1, 2, {60, 64, 67}, 30, {60, 64, 67, 72, 76, 79, 76, 72, 67, 64, 60}},
        {2, 1, {60, 64, 67}, 30, {67, 64, 60, 67}},
        {4, 1, {67, 60, 64}, 30, {67, 60, 64, 67}},
        {5, 1, {60, 64, 67}, 37, {64, 64}},
        {0, 0, {60, 64, 67}, 30, {60, 64, 67, 60}},  // fewer than one octave counts as one
        {0, 2, {120, 125}, 30, {120, 125, 127, 127}},
        {9, 1, {60, 64, 67}, 30, {60, 60}},  // an unknown mode never advances
    };
    for (const cCase& c : cases)
    {
        cChordRig rig;
        rig.set("C_Mode_1", static_cast<float>(c.fMode));
        rig.set("C_NumOctaves_1", static_cast<float>(c.fOctaves));
        rig.hold(c.fChord);
        // One trigger per expected note: a trigger that sounds two notes or none makes the lists
        // differ.
        std::vector<int> out;
        for (size_t k = 0; k < c.fOut.size(); ++k)
            for (int note : rig.trigger(c.fTrigger))
                out.push_back(note);
        EXPECT_EQ(c.fOut, out) << "mode " << c.fMode << ", octaves " << c.fOctaves;
    }
}

TEST(MidiChordTransform, ArpeggiatorEdges)
{
    cChordRig rig;
    rig.set("C_Mode_1", 3.0f);
    EXPECT_TRUE(rig.trigger(30).empty()) << "no chord, nothing";
    rig.hold({60, 64, 67});
    std::set<int> seen;
    // The order is not checked for this mode, only that 30 triggers sound all three notes and
    // nothing else.
    for (int k = 0; k < 30; ++k)
        for (int note : rig.trigger(30))
            seen.insert(note);
    EXPECT_EQ((std::set<int>{60, 64, 67}), seen);

    // The sounded note is released by the trigger's note-off, at its frame.
    rig.set("C_Mode_1", 0.0f);
    // Sent without trigger(), so that the note is still sounding when the next batch brings the
    // note-off.
    const tEvents on = rig.batch({event(5, 0x90, 30, 90)});
    ASSERT_EQ(1u, on.size());
    EXPECT_EQ((tEvents{event(9, 0x80, on[0].fData1, 64)}), rig.batch({event(9, 0x80, 30, 0)}));

    // A note held twice on the chord input leaves two distinct notes for three list entries.
    cChordRig twice;
    twice.set("C_Mode_1", 0.0f);
    twice.hold({60, 60, 64});
    std::set<int> notes;
    // Six triggers go twice through the three entries.
    for (int k = 0; k < 6; ++k)
        for (int note : twice.trigger(30))
            notes.insert(note);
    EXPECT_EQ((std::set<int>{60, 64}), notes);
}

TEST(MidiChordTransform, ChordModeSnapsToFreeFittingNotes)
{
    cChordRig rig;
    // The number in the name follows the channel: status 0x90 uses mode 6, 0x91 mode 7 and 0x92
    // mode 8.
    rig.set("C_Mode_1", 6.0f);
    rig.set("C_Mode_2", 7.0f);
    rig.set("C_Mode_3", 8.0f);
    EXPECT_TRUE(rig.batch({event(0, 0x90, 61, 100)}).empty()) << "no chord yet: note-ons are swallowed";
    rig.batch({event(0, 0x80, 61, 0)});
    rig.hold({60, 64, 67});
    EXPECT_EQ(tEvents{event(2, 0x90, 60, 100)}, rig.batch({event(2, 0x90, 61, 100)}));
    // 61 already sounds as 60, so the trigger 60 moves on to 64, the next free chord note.
    EXPECT_EQ(tEvents{event(3, 0x90, 64, 90)}, rig.batch({event(3, 0x90, 60, 90)}));
    EXPECT_EQ(tEvents{event(4, 0x90, 36, 80)}, rig.batch({event(4, 0x90, 40, 80)}));
    // The note-off of 61 releases 60, the note its note-on had started.
    EXPECT_EQ(tEvents{event(5, 0x80, 60, 64)}, rig.batch({event(5, 0x80, 61, 0)}));
    EXPECT_EQ((tEvents{event(1, 0x92, 1, 2), event(2, 0xE2, 0, 64)}),
              rig.batch({event(0, 0x91, 60, 1), event(0, 0xB1, 7, 1), event(0, 0xE1, 0, 1), event(1, 0x92, 1, 2),
                         event(2, 0xE2, 0, 64)}))
        << "mode 7 swallows everything, mode 8 passes everything";
}
