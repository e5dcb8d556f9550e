/*
 * Checks a block that copies model values from a list of source ids to a list of target ids when a
 * matching MIDI message arrives. The configuration text has one rule per line: message kind,
 * number, then the names of the target and source lists. A rig creates five sources and five
 * targets, runs one batch through a new block and returns all target values, so unwanted writes
 * show up as well.
 */
#include "audio/AudioTestSupport.h"
#include "midi/MidiTestSupport.h"
#include "platform/audio/BlockFactory.h"
#include "platform/audio/Container.h"
#include "platform/audio/MidiToParamBlock.h"
#include "platform/common/ModelUtils.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using MidiTest::event;

namespace
{
    struct cToParamRig
    {
        cToParamRig()
        {
            for (int k = 0; k < 5; ++k)
            {
                // Sources hold 10 to 14 and targets start at 0, so a value in a target tells which
                // source it came from.
                sources.push_back(Model::findOrCreateFloat(context.fModel, "S" + std::to_string(k), 10.0f + k, false));
                targets.push_back(Model::findOrCreateFloat(context.fModel, "T" + std::to_string(k), 0.0f, false));
            }
            ids("SourceIds", sources);
            // Three targets face five sources. The copy ends with the shorter list, so the last
            // two targets stay at 0.
            ids("TargetIds", {targets[0], targets[1], targets[2]});
        }
        // An id list is stored as the raw bytes of 32-bit integers in a string object, with the
        // length given in bytes. Calling this again for the same name replaces the list, but it
        // must happen before run() builds the block.
        void ids(const char* iName, const std::vector<int32_t>& iIds)
        {
            const int id = context.fModel->declare(iName, Model::kKindString);
            context.fModel->setString(id, iIds.data(), static_cast<int>(iIds.size() * sizeof(int32_t)));
        }
        std::vector<float> run(const std::string& iConfig, const std::vector<PlugWrap::cMidiEvent>& iEvents)
        {
            auto root = std::make_shared<Block::cContainer>(context.args("Root", "cContainer"));
            auto source = std::make_shared<AudioTest::cMidiSourceBlock>(context.args("Root/Midi"));
            Block::cBlockFactory factory;
            factory.createBlock(block, context.args("Root/P", "cMidiToParam", iConfig));
            root->addBlock("Midi", source);
            root->addBlock("P", block);
            root->connect("Midi.outMidi", "P.inMidi");
            block->prepare(44100.0f);
            source->fEvents = iEvents;
            Block::cMidiBatch pulled;
            block->processMidi(Block::kFirstOutputPort, pulled);
            // The input is consumed even when it matches no rule.
            EXPECT_EQ(0, pulled.fCount) << "no MIDI leaves the block";
            std::vector<float> values;
            for (int32_t id : targets)
                values.push_back(context.fModel->getFloat(id));
            return values;
        }

        AudioTest::cGraphContext context;
        std::vector<int32_t> sources, targets;
        std::shared_ptr<Block::iBlock> block;
    };
}

TEST(MidiToParamBlock, CopiesSourcesToTargetsOnMatchingMessages)
{
    struct cCase
    {
        const char* fWhat;
        const char* fConfig;
        std::vector<PlugWrap::cMidiEvent> fIn;
        std::vector<float> fTargets;
    };
    const std::vector<float> untouched = {0, 0, 0, 0, 0};
    const std::vector<float> copied = {10, 11, 12, 0, 0};
    // The channel is ignored: status 0x95 matches a note-on rule and 0xB3 a cc rule. Kind and
    // number must both fit, so in the second case a note-off 36 and a controller 35 change
    // nothing. In the third, the second line of the configuration matches.
    const cCase cases[] = {
        {"a note-on of the note on any channel, velocity 0 included", "note-on,36,TargetIds,SourceIds",
         {event(0, 0x95, 36, 0)}, copied},
        {"other notes and kinds do not match", "note-on,36,TargetIds,SourceIds\ncc,36,TargetIds,SourceIds",
         {event(0, 0x90, 37, 100), event(0, 0x80, 36, 0), event(0, 0xB0, 35, 1)}, untouched},
        {"controllers and note-offs", "note-off,5,TargetIds,SourceIds\ncc,7,TargetIds,SourceIds",
         {event(0, 0xB3, 7, 1)}, copied},
        {"kinds are case-sensitive", "NoteOn,36,TargetIds,SourceIds", {event(0, 0x90, 36, 100)}, untouched},
        {"a missing object does nothing", "note-on,36,Nowhere,SourceIds", {event(0, 0x90, 36, 100)}, untouched},
    };
    for (const cCase& c : cases)
    {
        cToParamRig rig;
        EXPECT_EQ(c.fTargets, rig.run(c.fConfig, c.fIn)) << c.fWhat;
    }
}

TEST(MidiToParamBlock, IdsOfNoFloatObjectAreDropped)
{
    cToParamRig rig;
    const int text = rig.context.fModel->declare("Text", Model::kKindString);
    // Dropping a bad id must not shift the others. The targets at indexes 1 and 4 still get
    // sources 1 and 4, the values 11 and 14, where closing the gaps first would give them 10 and
    // 11.
    rig.ids("TargetIds", {1000000, rig.targets[1], text, -5, rig.targets[4]});
    EXPECT_EQ((std::vector<float>{0, 11, 0, 0, 14}), rig.run("cc,1,TargetIds,SourceIds", {event(0, 0xB0, 1, 0)}));
    auto* block = dynamic_cast<Block::cMidiToParamBlock*>(rig.block.get());
    ASSERT_NE(nullptr, block);
    // The unusable ids are absent from the mapping itself: of five entries, two remain.
    EXPECT_EQ(2u, block->getMappings()[0].fTargets.size());
}
