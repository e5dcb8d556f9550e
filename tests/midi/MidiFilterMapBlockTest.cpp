/*
 * Runs drum notes and pedal controllers through a filter-map block and checks the remapped output.
 * The rig writes the settings to the Model before the block is made, then feeds a source and pulls
 * the block. Here the caller gives each batch its stamp, because the pedal logic depends on the
 * distance between stamps. The tests cover parameter changes, the ageing of the pedal history and
 * an empty kit map.
 */
#include "audio/AudioTestSupport.h"
#include "midi/MidiTestSupport.h"
#include "platform/audio/BlockFactory.h"
#include "platform/audio/Container.h"
#include "platform/audio/MidiFilterMapBlock.h"
#include "platform/common/ModelUtils.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using MidiTest::event;

namespace
{
    // Stroke type 0 = kick 36, 1 = snare 40.
    const char* const kKitMap = "MasterMapNoteNr,KitPieceSlot,ChokeNoteNr\nunits\n36,KPS_Kick,0\n40,KPS_Snare,0\n";

    // A filter-map block made by the factory behind a MIDI source, pulled batch by batch. The Model
    // holds the settings a kit would bring: note 38 plays stroke type 1 through an identity curve,
    // controller 4 is the pedal and 16 the snare position.
    struct cMapRig
    {
        // The settings go in first, so they are already in the Model when the block is made.
        explicit cMapRig(const std::string& iKitMap = kKitMap)
        {
            set("M_MAP_KeyMap_038", 1.0f);
            set("M_MAP_KPS02_TransformX2", 1.0f);
            set("M_MAP_KPS02_TransformY2", 1.0f);
            set("M_MAP_ST001_Vel_Modifier", 0.5f);
            set("M_MAP_Global_Vel_Hi", 1.0f);
            set("M_MAP_CCHihat_PedalControllerNumber", 4.0f);
            set("M_MAP_PosSnare_ControllerNumber", 16.0f);
            set("M_MAP_PosSnare_TransitionRangeHi", 1.0f);
            root = std::make_shared<Block::cContainer>(context.args("Root", "cContainer"));
            source = std::make_shared<AudioTest::cMidiSourceBlock>(context.args("Root/Midi"));
            Block::cBlockFactory factory;
            factory.createBlock(block, context.args("Root/Map", "cMidiFilterMap", iKitMap, "M_"));
            root->addBlock("Midi", source);
            root->addBlock("Map", block);
            root->connect("Midi.outMidi", "Map.inMidi");
            block->prepare(44100.0f);
        }
        void set(const char* iName, float iValue)
        {
            context.fModel->setFloat(Model::findOrCreateFloat(context.fModel, iName, 0.0f, false), iValue);
        }
        // Does not call deliver(): a value changed with set() still reaches the filter with the
        // next batch.
        std::vector<PlugWrap::cMidiEvent> batch(int32_t iStamp, const std::vector<PlugWrap::cMidiEvent>& iEvents)
        {
            source->fEvents = iEvents;
            source->activate(Block::kFirstOutputPort, static_cast<uint32_t>(iStamp));
            Block::cMidiBatch pulled;
            pulled.fStamp = iStamp;
            block->processMidi(Block::kFirstOutputPort, pulled);
            return std::vector<PlugWrap::cMidiEvent>(pulled.fEvents, pulled.fEvents + pulled.fCount);
        }

        AudioTest::cGraphContext context;
        std::shared_ptr<Block::cContainer> root;
        std::shared_ptr<AudioTest::cMidiSourceBlock> source;
        std::shared_ptr<Block::iBlock> block;
    };

    bool hasChick(const std::vector<PlugWrap::cMidiEvent>& iEvents)
    {
        // Looks for the note-on only; its note-off has status 0x8F.
        for (const auto& e : iEvents)
            if (e.fStatus == 0x9F && e.fData1 == 48)
                return true;
        return false;
    }
}

TEST(MidiFilterMapBlock, ParameterMirrorsModel)
{
    cMapRig rig;
    const Model::tStore& model = rig.context.fModel;
    for (const char* name : {"M_MAP_KeyMap_000", "M_MAP_KPS18_TransformY2", "M_MAP_Internal_SampleRate",
                             "M_MAP_ST001_Vel_Modifier", "M_MAP_Global_Vel_Hi.meta", "SampleRate"})
        EXPECT_NE(-1, model->find(name)) << name;
    // The kit map has two rows, so the stroke types end at 001.
    EXPECT_EQ(-1, model->find("M_MAP_ST002_Vel_Modifier")) << "one modifier per stroke type";
    EXPECT_EQ(44100.0f, model->getFloat(model->find("SampleRate")));

    // Note 38 plays stroke type 1, whose note is 40. The output moves to status 0x9F, and the
    // identity curve keeps velocity 100.
    EXPECT_EQ(std::vector<PlugWrap::cMidiEvent>{event(3, 0x9F, 40, 100)}, rig.batch(0, {event(3, 0x99, 38, 100)}));
    rig.set("M_MAP_Global_Vel_Hi", 0.5f);
    EXPECT_EQ(std::vector<PlugWrap::cMidiEvent>{event(3, 0x9F, 40, 51)}, rig.batch(64, {event(3, 0x99, 38, 100)}))
        << "the change reaches the filter at the next batch";
    rig.set("M_MAP_KeyMap_038", 0.0f);
    EXPECT_TRUE(rig.batch(128, {event(3, 0x99, 38, 100)}).empty());
}

TEST(MidiFilterMapBlock, StampGapAgesThePedalHistory)
{
    // "SampleRate" 1000 gives a pedal window of 130 frames. The fall of 50 at frame 10 of the first
    // batch makes the fall to 25 at frame 63 of the next a chick only while it is in the window:
    // 54 + 63 frames after it when the stamps are one batch apart, 36 more after a gap of 100.
    struct cCase
    {
        int32_t fFirst;
        int32_t fSecond;
        bool fChick;
    };
    // One batch after 16777200 the stamp is 16777264, which wraps at 2^24 = 16777216 to 48. So 48
    // stands for no gap, and 84 for the same gap of 36 as 0 to 100: 54 + 63 = 117 lies within 130
    // frames, 153 does not.
    const cCase cases[] = {{0, 64, true}, {0, 100, false}, {16777200, 48, true}, {16777200, 84, false}};
    for (const cCase& c : cases)
    {
        cMapRig rig;
        rig.set("SampleRate", 1000.0f);
        rig.set("M_MAP_CCHihat_ChickSensitivity", 0.5f);
        // The pedal falls from 110 to 60 with 54 of the batch's 64 frames left.
        rig.batch(c.fFirst, {event(0, 0xB0, 4, 110), event(10, 0xB0, 4, 60)});
        const auto out = rig.batch(c.fSecond, {event(63, 0xB0, 4, 25)});
        EXPECT_EQ(c.fChick, hasChick(out)) << c.fFirst << " -> " << c.fSecond;
        if (c.fChick)
        {
            ASSERT_EQ(2u, out.size());
            // The chick starts at the frame of the pedal event, and its note-off repeats the
            // velocity of the note-on.
            EXPECT_EQ(63, out[0].fPosition);
            EXPECT_EQ(event(64, 0x8F, 48, out[0].fData2), out[1]) << "the note-off lies one frame beyond the batch";
        }
    }
}

TEST(MidiFilterMapBlock, EmptyKitMapDropsNotesAndKeepsControllerRules)
{
    cMapRig rig("");
    auto* map = dynamic_cast<Block::cMidiFilterMapBlock*>(rig.block.get());
    ASSERT_NE(nullptr, map);
    EXPECT_EQ(246, map->getWrapper().filter().getNumParams());
    // Both events that come out have channel nibble F. With no stroke types note 38 has nothing to
    // play and is dropped. Controller 16 is the snare position and stays, as does the program
    // change, while controller 7 has no role in the settings and is dropped.
    EXPECT_EQ((std::vector<PlugWrap::cMidiEvent>{event(1, 0xBF, 16, 90), event(2, 0xCF, 5, 0)}),
              rig.batch(0, {event(0, 0x99, 38, 100), event(1, 0xB0, 16, 90), event(2, 0xC0, 5, 0),
                            event(3, 0xB0, 7, 90)}));
}
