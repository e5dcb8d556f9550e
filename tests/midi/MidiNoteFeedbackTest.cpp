/*
 * Checks the block the factory makes for cMidiNoteToFeedback, which counts note-ons per note
 * number in float model values. A rig puts a MIDI source in front of the block inside a container.
 * A test writes a start value into the model, runs a batch through the block and reads the value
 * back, so input travels as MIDI while the result is read from the model. Each batch has its own
 * stamp, 64 above the last, because the block counts just once for a stamp.
 */
#include "audio/AudioTestSupport.h"
#include "midi/MidiTestSupport.h"
#include "platform/audio/BlockFactory.h"
#include "platform/audio/Container.h"
#include "platform/common/ModelUtils.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using MidiTest::event;

namespace
{
    struct cFeedbackRig
    {
        cFeedbackRig()
        {
            root = std::make_shared<Block::cContainer>(context.args("Root", "cContainer"));
            source = std::make_shared<AudioTest::cMidiSourceBlock>(context.args("Root/Midi"));
            Block::cBlockFactory factory;
            factory.createBlock(block, context.args("Root/Fb", "cMidiNoteToFeedback", "", "F_"));
            root->addBlock("Midi", source);
            root->addBlock("Fb", block);
            root->connect("Midi.outMidi", "Fb.inMidi");
        }
        void set(int iNote, float iValue)
        {
            context.fModel->setFloat(context.fModel->find(("F_Note_" + std::to_string(iNote)).c_str()), iValue);
        }
        float get(int iNote)
        {
            return context.fModel->getFloat(context.fModel->find(("F_Note_" + std::to_string(iNote)).c_str()));
        }
        // Delivers pending model notifications before the pull, then returns the events the block
        // hands on. The stamp has already moved on when this returns, so the batch just run is
        // stamp - 64.
        std::vector<PlugWrap::cMidiEvent> batch(const std::vector<PlugWrap::cMidiEvent>& iEvents)
        {
            context.deliver();
            source->fEvents = iEvents;
            source->activate(Block::kFirstOutputPort, static_cast<uint32_t>(stamp));
            Block::cMidiBatch pulled;
            pulled.fStamp = stamp;
            stamp += 64;
            block->processMidi(Block::kFirstOutputPort, pulled);
            return std::vector<PlugWrap::cMidiEvent>(pulled.fEvents, pulled.fEvents + pulled.fCount);
        }

        AudioTest::cGraphContext context;
        std::shared_ptr<Block::cContainer> root;
        std::shared_ptr<AudioTest::cMidiSourceBlock> source;
        std::shared_ptr<Block::iBlock> block;
        int32_t stamp = 0;
    };
}

TEST(MidiNoteFeedback, CountsNoteOnsWithTheVelocityAsFraction)
{
    struct cCase
    {
        float fBefore;
        uint8_t fStatus;
        uint8_t fVelocity;
        float fAfter;
    };
    // The whole part counts and the fraction is 0.999 x velocity / 127, which stays below 1:
    // velocity 64 adds 0.5034330. 999.999 still steps to 1000, but from 1000.5 the count restarts
    // at 1, plus 0.7866142 for velocity 100. A note-on of velocity 0 counts too.
    const cCase cases[] = {
        {0.0f, 0x90, 127, 1.9990001f}, {0.0f, 0x90, 64, 1.5034330f},       {0.0f, 0x9C, 1, 1.0078661f},
        {0.0f, 0x90, 0, 1.0f},         {1000.5f, 0x90, 100, 1.7866142f}, {999.999f, 0x90, 0, 1000.0f},
        {999.999f, 0x90, 127, 1000.99902f}, {3.25f, 0x80, 90, 3.25f},    {3.25f, 0xA0, 90, 3.25f},
    };
    for (const cCase& c : cases)
    {
        cFeedbackRig rig;
        EXPECT_EQ(1.0f, rig.context.fModel->getFloat(rig.context.fModel->find("F_Note_127.AudioToGui")));
        rig.set(60, c.fBefore);
        const std::vector<PlugWrap::cMidiEvent> in = {event(2, c.fStatus, 60, c.fVelocity)};
        EXPECT_EQ(in, rig.batch(in));
        EXPECT_FLOAT_EQ(c.fAfter, rig.get(60)) << c.fBefore << " " << int(c.fStatus) << " " << int(c.fVelocity);
    }
}

TEST(MidiNoteFeedback, WorksOncePerStamp)
{
    cFeedbackRig rig;
    rig.batch({event(0, 0x90, 36, 64), event(1, 0x90, 36, 64), event(2, 0x90, 200, 64)});
    // The old fraction is dropped before the next count: 0 becomes 1.5034330, then 2.5034330 and
    // not 3.0068660.
    EXPECT_FLOAT_EQ(2.5034330f, rig.get(36)) << "each note-on counts, notes beyond 127 are skipped";
    Block::cMidiBatch again;
    again.fStamp = rig.stamp - 64;
    rig.block->processMidi(Block::kFirstOutputPort, again);
    EXPECT_EQ(0, again.fCount) << "a second pull of the stamp receives nothing";
    EXPECT_FLOAT_EQ(2.5034330f, rig.get(36));
}
