/*
 * Checks that the MIDI recorder hands its input on unchanged and stores it as events whose
 * position is the tick distance from the event before. A rig feeds the block from a MIDI source,
 * with stamps chosen by each test, and reads the recording from the model's MIDI scratch pad. One
 * test switches recording on by hand, the other lets the first note start it and checks where tick
 * 0 is placed. Recording state is read and written through model values.
 */
#include "audio/AudioTestSupport.h"
#include "midi/MidiTestSupport.h"
#include "platform/audio/BlockFactory.h"
#include "platform/audio/Container.h"
#include "platform/audio/MidiRecorderBlock.h"
#include "platform/common/ModelUtils.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using MidiTest::event;

namespace
{
    // A recorder made by the factory behind a MIDI source, at 48000 Hz and 120 BPM: a beat is
    // 24000 samples and a sample 0.08 ticks.
    struct cRecorderRig
    {
        explicit cRecorderRig(const std::string& iConfig = "")
        {
            for (const char* name : {"HostTempo", "HostIsPlaying", "HostResyncTimeStamp"})
                context.fModel->declare(name, Model::kKindFloat);
            set("HostTempo", 120.0f);
            root = std::make_shared<Block::cContainer>(context.args("Root", "cContainer"));
            source = std::make_shared<AudioTest::cMidiSourceBlock>(context.args("Root/Midi"));
            Block::cBlockFactory factory;
            factory.createBlock(block, context.args("Root/Rec", "cMidiRecorder", iConfig));
            root->addBlock("Midi", source);
            root->addBlock("Rec", block);
            root->connect("Midi.outMidi", "Rec.inMidi");
            block->prepare(48000.0f);
        }
        void set(const char* iName, float iValue)
        {
            context.fModel->setFloat(Model::findOrCreateFloat(context.fModel, iName, 0.0f, false), iValue);
        }
        float get(const char* iName) { return context.fModel->getFloat(context.fModel->find(iName)); }
        // The caller picks the stamp, so batches can lie far apart in time or repeat. Source and
        // pull must get the same one.
        Block::cMidiBatch batch(int32_t iStamp, const std::vector<PlugWrap::cMidiEvent>& iEvents)
        {
            source->fEvents = iEvents;
            source->activate(Block::kFirstOutputPort, static_cast<uint32_t>(iStamp));
            Block::cMidiBatch pulled;
            pulled.fStamp = iStamp;
            block->processMidi(Block::kFirstOutputPort, pulled);
            return pulled;
        }
        // Popping empties the scratch pad, so a second call returns only what was recorded since
        // the first.
        std::vector<PlugWrap::cMidiEvent> recorded()
        {
            std::vector<PlugWrap::cMidiEvent> events;
            PlugWrap::cMidiEvent e;
            while (context.fModel->getMidiScratchPad()->pop(e))
                events.push_back(e);
            return events;
        }

        AudioTest::cGraphContext context;
        std::shared_ptr<Block::cContainer> root;
        std::shared_ptr<AudioTest::cMidiSourceBlock> source;
        std::shared_ptr<Block::iBlock> block;
    };
}

TEST(MidiRecorderBlock, RecordsDeltaTicksAtTheHostTempo)
{
    cRecorderRig rig;
    rig.set("RecordingMidi", 1.0f);
    const std::vector<PlugWrap::cMidiEvent> first = {event(10, 0x90, 60, 100), event(12, 0xF8, 0, 0)};
    const Block::cMidiBatch out = rig.batch(0, first);
    ASSERT_EQ(2, out.fCount) << "the input is handed on unchanged";
    EXPECT_EQ(event(12, 0xF8, 0, 0), out.fEvents[1]);
    EXPECT_EQ(0, rig.batch(0, first).fCount) << "a second pull of the stamp gets nothing";
    rig.batch(12000, {event(10, 0xB1, 7, 90), event(11, 0xE0, 0, 64)});
    rig.batch(24000, {event(10, 0x80, 60, 0)});
    // Times are rounded to ticks before they are subtracted, so errors don't add up. Samples 10,
    // 12010, 12011 and 24010 are ticks 0.8, 960.8, 960.88 and 1920.8, rounded to 1, 961, 961 and
    // 1921, which gives the deltas 1, 960, 0 and 960.
    EXPECT_EQ((std::vector<PlugWrap::cMidiEvent>{event(1, 0x90, 60, 100), event(960, 0xB1, 7, 90),
                                                 event(0, 0xE0, 0, 64), event(960, 0x80, 60, 0)}),
              rig.recorded())
        << "clock messages are not recorded; half a second is 1920 ticks";

    rig.set("ResetMidiRecording", 1.0f);
    // The reset takes effect before the events of its batch, so this note is not recorded. The
    // block then clears both the request and the recording switch.
    rig.batch(24064, {event(0, 0x90, 62, 100)});
    EXPECT_TRUE(rig.recorded().empty());
    EXPECT_EQ(0.0f, rig.get("RecordingMidi"));
    EXPECT_EQ(0.0f, rig.get("ResetMidiRecording"));
}

TEST(MidiRecorderBlock, AutomaticStartAlignsToTheResyncBar)
{
    struct cCase
    {
        const char* fWhat;
        const char* fConfig;
        float fTempo;
        float fResyncStamp;
        float fResyncBeat;
        int32_t fStamp;
        std::vector<PlugWrap::cMidiEvent> fIn;
        std::vector<PlugWrap::cMidiEvent> fRecorded;  // empty: no start
    };
    // Each expected tick is (stamp + frame - origin) x 0.08, rounded. In the first case the origin
    // is 96000 - 48000 = 48000, and 48640 x 0.08 = 3891.2. Beat 7.9 lies 3.9 beats into its bar:
    // 96000 - 93600 = 2400. From there 97024 gives 7569.92, under the 7680 ticks of a bar, while
    // 98432 is past the next bar line and counts from 98400, giving 2.56.
    const cCase cases[] = {
        // Beat 6 in 4/4: the bar began two beats (48000 samples) before the resync at 96000.
        {"resync inside a bar", "", 120.0f, 96000.0f, 6.0f, 96640, {event(0, 0x90, 36, 90)},
         {event(3891, 0x90, 36, 90)}},
        // Beat 7.9: origin 2400, moved to the next bar line at 98400 once the first event lies a bar on.
        {"resync in the bar's last fifth of a beat", "", 120.0f, 96000.0f, 7.9f, 98432, {event(0, 0x90, 36, 90)},
         {event(3, 0x90, 36, 90)}},
        {"first event less than a bar on", "", 120.0f, 96000.0f, 7.9f, 97024, {event(0, 0x90, 36, 90)},
         {event(7570, 0x90, 36, 90)}},
        {"events before the origin are skipped", "", 120.0f, 6450.0f, 4.0f, 6400,
         {event(10, 0x90, 36, 90), event(60, 0x90, 38, 80)}, {event(1, 0x90, 38, 80)}},
        {"the stamp counter wrapped since the resync", "", 120.0f, 16777000.0f, 0.0f, 64, {event(0, 0x99, 36, 0)},
         {event(22, 0x99, 36, 0)}},
        {"no tempo: no bar grid, ticks at 120 BPM", "", 0.0f, 96000.0f, 6.0f, 96640, {event(0, 0x90, 36, 90)},
         {event(51, 0x90, 36, 90)}},
        {"host-only while the host is stopped", "recOnlyOnHostIsPlaying", 120.0f, 0.0f, 0.0f, 64,
         {event(0, 0x90, 36, 90)}, {}},
        {"controllers do not start a recording", "", 120.0f, 0.0f, 0.0f, 64, {event(0, 0xB0, 1, 90)}, {}},
    };
    // In the wrap case the stamp restarts after 2^24 = 16777216: 216 samples before the wrap and
    // 64 after it make 280, or 22.4 ticks. Without a tempo the resync stamp itself is the origin,
    // so 640 samples give 51.2 ticks.
    for (const cCase& c : cases)
    {
        cRecorderRig rig(c.fConfig);
        rig.set("AutoRecordMidi", 1.0f);
        rig.set("HostTempo", c.fTempo);
        rig.set("HostResyncTimeStamp", c.fResyncStamp);
        rig.set("HostResyncBeatPosition", c.fResyncBeat);
        rig.batch(c.fStamp, c.fIn);
        EXPECT_EQ(c.fRecorded, rig.recorded()) << c.fWhat;
        // An empty expectation also means that the block must not have switched RecordingMidi on.
        EXPECT_EQ(c.fRecorded.empty() ? 0.0f : 1.0f, rig.get("RecordingMidi")) << c.fWhat;
    }
}
