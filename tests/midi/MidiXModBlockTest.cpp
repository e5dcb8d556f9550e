/*
 * Plays notes, controllers, aftertouch and pitch bend into a "cMidiXMod" block and checks
 * velocities in the events that come out, or the values the block leaves in the model. Settings
 * are written to the model with set and delivered at the start of the next batch, so a setting is
 * followed by a batch before its effect is read. Controller values, held notes and pedals last
 * from one batch to the next within a rig.
 */
#include "audio/AudioTestSupport.h"
#include "midi/MidiTestSupport.h"
#include "platform/audio/BlockFactory.h"
#include "platform/audio/Container.h"
#include "platform/audio/MidiXModBlock.h"
#include "platform/common/ModelUtils.h"

#include <gtest/gtest.h>

#include <vector>

using MidiTest::event;

namespace
{
    // Unlike a rig that activates its source each time, this one leaves the source alone for an
    // empty batch. The pedal test depends on it, as it needs a batch in which no MIDI flows.
    struct cXModRig
    {
        cXModRig()
        {
            root = std::make_shared<Block::cContainer>(context.args("Root", "cContainer"));
            source = std::make_shared<AudioTest::cMidiSourceBlock>(context.args("Root/Midi"));
            Block::cBlockFactory factory;
            factory.createBlock(block, context.args("Root/X", "cMidiXMod"));
            xmod = dynamic_cast<Block::cMidiXModBlock*>(block.get());
            root->addBlock("Midi", source);
            root->addBlock("X", block);
            root->connect("Midi.outMidi", "X.inMidi");
            block->prepare(44100.0f);
        }
        void set(const char* iName, float iValue)
        {
            // Creates the object with 0 if the name does not exist yet, so a setting can be
            // written whatever the block has declared.
            context.fModel->setFloat(Model::findOrCreateFloat(context.fModel, iName, 0.0f, false), iValue);
        }
        float get(const char* iName) { return context.fModel->getFloat(context.fModel->find(iName)); }
        std::vector<PlugWrap::cMidiEvent> batch(const std::vector<PlugWrap::cMidiEvent>& iEvents)
        {
            context.deliver();
            source->fEvents = iEvents;
            if (!iEvents.empty())
                source->activate(Block::kFirstOutputPort, static_cast<uint32_t>(stamp));
            Block::cMidiBatch pulled;
            pulled.fStamp = stamp;
            stamp += 64;
            block->processMidi(Block::kFirstOutputPort, pulled);
            return std::vector<PlugWrap::cMidiEvent>(pulled.fEvents, pulled.fEvents + pulled.fCount);
        }
        // The note-off that follows keeps notes from piling up over repeated calls; the result is
        // the velocity of the first event out.
        uint8_t velocityOf(uint8_t iVelocity)
        {
            const auto out = batch({event(0, 0x90, 60, iVelocity), event(1, 0x80, 60, 0)});
            return out.at(0).fData2;
        }

        AudioTest::cGraphContext context;
        std::shared_ptr<Block::cContainer> root;
        std::shared_ptr<AudioTest::cMidiSourceBlock> source;
        std::shared_ptr<Block::iBlock> block;
        Block::cMidiXModBlock* xmod = nullptr;
        int32_t stamp = 0;
    };
}

TEST(MidiXModBlock, VelocityCurveAndScaling)
{
    {
        cXModRig rig;
        // Starts at 1 because a note-on with velocity 0 means a note-off.
        for (int v = 1; v <= 127; ++v)
            ASSERT_EQ(v, rig.velocityOf(static_cast<uint8_t>(v))) << "the default curve keeps velocities";
    }
    struct cCase
    {
        float fShape;
        int fScaleController;  // -1: no scaling
        uint8_t fIn;
        uint8_t fOut;
    };
    // A shape above 0.5 raises velocity 64 to 95 and one below lowers it to 32. With scaling on,
    // controller value 0 gives 1 and not 0, which would turn the note into a note-off; value 127
    // lifts even 20 to 127.
    const cCase cases[] = {{0.75f, -1, 64, 95}, {0.25f, -1, 64, 32}, {0.9999f, -1, 1, 1},
                           {0.5f, 0, 64, 1},    {0.5f, 0, 127, 1},   {0.5f, 127, 20, 127}};
    for (const cCase& c : cases)
    {
        cXModRig rig;
        rig.set("GlobalVelocityResponse", c.fShape);
        if (c.fScaleController >= 0)
        {
            rig.set("VelocityRangeByMidiCCNumberEnable", 1.0f);
            // Controller 17 supplies the scale and is sent in a batch of its own, so it is in
            // place before the note arrives.
            rig.batch({event(0, 0xB0, 17, static_cast<uint8_t>(c.fScaleController))});
        }
        EXPECT_EQ(c.fOut, rig.velocityOf(c.fIn)) << c.fShape << " " << c.fScaleController << " " << int(c.fIn);
    }
}

TEST(MidiXModBlock, ModulationSourcesAndPitchBend)
{
    cXModRig rig;
    rig.batch({event(0, 0xB0, 1, 64)});
    EXPECT_FLOAT_EQ(64.0f / 127.0f, rig.get("XMod"));
    // Controller 33 is the low half of controller 1 (1 + 32). Once it has been seen, the value is
    // 64 * 128 + 0 = 8192 out of 16383.
    rig.batch({event(0, 0xB0, 33, 0), event(1, 0xB0, 1, 64)});
    EXPECT_FLOAT_EQ(8192.0f / 16383.0f, rig.get("XMod")) << "with its LSB the wheel has 14 bits";
    rig.set("XModMidiAftertouchEnable", 1.0f);
    rig.batch({event(0, 0xB0, 1, 127), event(1, 0xD0, 127, 0)});
    EXPECT_EQ(1.0f, rig.get("XMod")) << "the sum is limited to 1";

    struct cBend
    {
        uint8_t fLsb, fMsb;
        float fValue;
    };
    // The bytes 0x00 and 0x40 also make 8192, but the bend must be exactly 0.5, where 8192 / 16383
    // would come out slightly above it.
    for (const cBend& bend : {cBend{0x7F, 0x7F, 1.0f}, cBend{0x00, 0x40, 0.5f}, cBend{0, 0, 0.0f}})
    {
        rig.batch({event(0, 0xE0, bend.fLsb, bend.fMsb)});
        EXPECT_EQ(bend.fValue, rig.get("PitchBend"));
    }
    // Reset all controllers takes the bend to its centre, 0.5, and the modulation to 0.
    rig.batch({event(0, 0xB0, 121, 0)});
    EXPECT_EQ(0.5f, rig.get("PitchBend"));
    EXPECT_EQ(0.0f, rig.get("XMod"));
}

TEST(MidiXModBlock, LearnsTheAssignableController)
{
    cXModRig rig;
    rig.set("XModMidiCCNumberEnable", 1.0f);
    rig.set("XModMidiCCNumberLearn", 1.0f);
    // Controllers 32 to 63 carry low halves, so 40 is passed over and learning stays on.
    rig.batch({event(0, 0xB0, 40, 10)});
    EXPECT_EQ(1.0f, rig.get("XModMidiCCNumberLearn")) << "LSB controllers are not learnt";
    // The first event teaches number 70 and ends learning. The second already has the value 127
    // but does not move XMod in this batch.
    rig.batch({event(0, 0xB0, 70, 10), event(1, 0xB0, 70, 127)});
    EXPECT_EQ(70.0f, rig.get("XModMidiCCNumber"));
    EXPECT_EQ(0.0f, rig.get("XModMidiCCNumberLearn"));
    EXPECT_EQ(0.0f, rig.get("XMod")) << "the controller source waits for the next batch";
    rig.batch({event(0, 0xB0, 70, 127)});
    EXPECT_EQ(1.0f, rig.get("XMod"));
}

TEST(MidiXModBlock, HeldNotesPedalsAndActivity)
{
    cXModRig rig;
    // Note 60 is released while the pedal is down, so it still counts as held beside 62. Lifting
    // the pedal in the next batch leaves one.
    rig.batch({event(0, 0xB0, 64, 127), event(1, 0x90, 60, 100), event(2, 0x80, 60, 0), event(3, 0x90, 62, 90)});
    EXPECT_EQ(2.0f, rig.get("NoteOnCount"));
    EXPECT_EQ(1.0f, rig.get("SustainPedalDown"));
    EXPECT_EQ(62.0f, rig.get("MidiLastNoteOn"));
    rig.batch({event(0, 0xB0, 64, 0)});
    EXPECT_EQ(1.0f, rig.get("NoteOnCount"));
    // Controller 120 silences everything, which clears the count; note 200 then adds nothing to
    // it.
    rig.batch({event(0, 0xB0, 120, 0), event(1, 0x90, 200, 1)});
    EXPECT_EQ(0.0f, rig.get("NoteOnCount")) << "note numbers beyond 127 are not counted";

    // The counter starts near its end: 9997 goes to 9998, and the batch after that wraps it to 0
    // instead of reaching 9999.
    rig.set("MidiEventLed", 9997.0f);
    std::vector<PlugWrap::cMidiEvent> ten(10, event(0, 0xC0, 1, 0));
    EXPECT_EQ(ten, rig.batch(ten));
    EXPECT_EQ(9998.0f, rig.get("MidiEventLed")) << "a batch of ten adds one";
    rig.batch(ten);
    EXPECT_EQ(0.0f, rig.get("MidiEventLed"));

    // Both pedals come out once, as controllers 64 and 67 with value 127 at time 0; the second
    // empty batch has nothing left to send.
    rig.set("SustainPedalDown", 1.0f);
    rig.set("SoftPedalDown", 1.0f);
    EXPECT_EQ((std::vector<PlugWrap::cMidiEvent>{event(0, 0xB0, 64, 127), event(0, 0xB0, 67, 127)}), rig.batch({}))
        << "pedals set in the Model become controllers when no MIDI flows";
    EXPECT_TRUE(rig.batch({}).empty());
}
