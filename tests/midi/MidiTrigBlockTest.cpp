/*
 * Posts lists of target notes to a "cMidiTrig" block through string parameters used as mailboxes,
 * then plays trigger notes and checks what comes out. In layer mode the targets are added to the
 * note-on; in round robin mode a single pick replaces it. A posted list takes effect with the next
 * batch, so tests that look at the block's lists directly run an empty batch first.
 */
#include "audio/AudioTestSupport.h"
#include "midi/MidiTestSupport.h"
#include "platform/audio/BlockFactory.h"
#include "platform/audio/Container.h"
#include "platform/audio/MidiTrigBlock.h"
#include "platform/common/ModelUtils.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

using MidiTest::event;

namespace
{
    // The wiring is a MIDI source connected to the block inside a container. Both blocks are added
    // before connect, which finds them by the names given there. The trig pointer does not own
    // anything: it views the object held by block and is null if the factory built another type.
    struct cTrigRig
    {
        cTrigRig()
        {
            root = std::make_shared<Block::cContainer>(context.args("Root", "cContainer"));
            source = std::make_shared<AudioTest::cMidiSourceBlock>(context.args("Root/Midi"));
            Block::cBlockFactory factory;
            factory.createBlock(block, context.args("Root/Trig", "cMidiTrig", "", "T_"));
            trig = dynamic_cast<Block::cMidiTrigBlock*>(block.get());
            root->addBlock("Midi", source);
            root->addBlock("Trig", block);
            root->connect("Midi.outMidi", "Trig.inMidi");
            block->prepare(44100.0f);
        }
        // Records of a trigger note and its targets, written to mailbox k as the script procedure does.
        void post(int iMailbox, const std::vector<std::vector<uint8_t>>& iRecords)
        {
            // A record is 21 bytes: the trigger, then room for 20 targets, with zeros filling the
            // rest. {38, 45, 46} becomes these three bytes and 18 zeros. A record passed in must
            // not be longer than 21.
            std::string bytes;
            for (const auto& record : iRecords)
            {
                std::string one(21, '\0');
                for (size_t i = 0; i < record.size(); ++i)
                    one[i] = static_cast<char>(record[i]);
                bytes += one;
            }
            const int id = context.fModel->find(("T_KeyTrigInjected" + std::to_string(iMailbox)).c_str());
            // The length is passed along because the zero padding would end a C string early.
            context.fModel->setString(id, bytes.data(), static_cast<int>(bytes.size()));
        }
        void setRoundRobin(bool iOn)
        {
            context.fModel->setFloat(context.fModel->find("T_RoundRobinModeEnable"), iOn ? 1.0f : 0.0f);
        }
        std::vector<PlugWrap::cMidiEvent> batch(const std::vector<PlugWrap::cMidiEvent>& iEvents)
        {
            // Delivery comes first, so that mailboxes and switches set since the last batch reach
            // the block before it processes events.
            context.deliver();
            source->fEvents = iEvents;
            source->activate(Block::kFirstOutputPort, static_cast<uint32_t>(stamp));
            // The pull must carry the stamp the source was activated with; the stamp moves on by
            // 64 afterwards so that the next batch counts as new.
            Block::cMidiBatch pulled;
            pulled.fStamp = stamp;
            stamp += 64;
            block->processMidi(Block::kFirstOutputPort, pulled);
            return std::vector<PlugWrap::cMidiEvent>(pulled.fEvents, pulled.fEvents + pulled.fCount);
        }
        // Uses at, so a batch without output throws and fails the test instead of reading past the
        // end.
        uint8_t roundRobinNote(uint8_t iNote) { return batch({event(0, 0x90, iNote, 100)}).at(0).fData1; }

        AudioTest::cGraphContext context;
        std::shared_ptr<Block::cContainer> root;
        std::shared_ptr<AudioTest::cMidiSourceBlock> source;
        std::shared_ptr<Block::iBlock> block;
        Block::cMidiTrigBlock* trig = nullptr;
        int32_t stamp = 0;
    };
}

TEST(MidiTrigBlock, LayerModeAddsNoteOnsOfTheTargets)
{
    cTrigRig rig;
    // The 0 after 42 ends the list, so 50 is not played.
    rig.post(36, {{36, 38, 42, 0, 50}});
    EXPECT_EQ((std::vector<PlugWrap::cMidiEvent>{event(4, 0x90, 36, 90), event(4, 0x90, 38, 90),
                                                 event(4, 0x90, 42, 90), event(9, 0x80, 36, 0),
                                                 event(10, 0x92, 36, 0), event(10, 0x92, 38, 0),
                                                 event(10, 0x92, 42, 0), event(11, 0x90, 200, 9)}),
              rig.batch({event(4, 0x90, 36, 90), event(9, 0x80, 36, 0), event(10, 0x92, 36, 0),
                         event(11, 0x90, 200, 9)}))
        << "targets stop at the first 0; a velocity-0 note-on spreads too; notes beyond 127 pass";
    EXPECT_EQ("", [&] {
        std::string text;
        rig.context.fModel->getString(rig.context.fModel->find("T_KeyTrigInjected36"), text);
        return text;
    }()) << "the mailbox is emptied";
}

TEST(MidiTrigBlock, MailboxAppliesOnlyTheLastRecord)
{
    cTrigRig rig;
    rig.post(5, {{40, 41}, {38, 45, 46}});
    rig.batch({});
    // A first entry of 0 means an empty list: the record for 40 was overwritten by the later one
    // in the same post.
    EXPECT_EQ(0, rig.trig->getList(40)[0]);
    EXPECT_EQ(45, rig.trig->getList(38)[0]);
    rig.post(5, {{127, 1, 2}});
    rig.batch({});
    EXPECT_EQ(45, rig.trig->getList(38)[0]) << "trigger 127 changes nothing";
    // Three events are the note itself plus 45 and 46.
    EXPECT_EQ(3u, rig.batch({event(0, 0x90, 38, 1)}).size());
    rig.post(7, {{38}});
    EXPECT_EQ(1u, rig.batch({event(0, 0x90, 38, 1)}).size()) << "an empty list clears the note's list";
}

TEST(MidiTrigBlock, RoundRobinPlaysEveryTargetOncePerPass)
{
    cTrigRig rig;
    rig.setRoundRobin(true);
    rig.post(0, {{38, 38, 42, 46}});
    // This goes to a second mailbox, because one mailbox applies just the last record it holds.
    rig.post(1, {{60, 61}});
    rig.batch({});
    EXPECT_TRUE(rig.batch({event(0, 0x80, 38, 0), event(1, 0xA0, 38, 5)}).empty())
        << "every event of a note with a list is replaced";
    // No target is 0, so the first comparison passes. The value is kept from pass to pass, which
    // also forbids the last pick of one pass from opening the next.
    uint8_t previous = 0;
    for (int pass = 0; pass < 50; ++pass)
    {
        std::set<uint8_t> seen;
        for (int k = 0; k < 3; ++k)
        {
            const uint8_t pick = rig.roundRobinNote(38);
            EXPECT_NE(previous, pick) << "pass " << pass;
            previous = pick;
            seen.insert(pick);
        }
        EXPECT_EQ((std::set<uint8_t>{38, 42, 46}), seen) << "pass " << pass;
    }
    for (int k = 0; k < 5; ++k)
        EXPECT_EQ(61, rig.roundRobinNote(60)) << "a single target always";
}

TEST(MidiTrigBlock, RoundRobinDuplicateTargetsTerminates)
{
    cTrigRig rig;
    rig.setRoundRobin(true);
    // With two equal targets no pick can differ from the one before. The block must accept the
    // repeat rather than search for another note forever.
    rig.post(0, {{38, 40, 40}});
    rig.batch({});
    for (int k = 0; k < 10; ++k)
        EXPECT_EQ(40, rig.roundRobinNote(38));
}
