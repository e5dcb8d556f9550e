/*
 * Checks a block that passes MIDI on while it writes what it saw to the Model: the number of held
 * notes, an activity value and, with a kit map, flashes per kit piece and stroke type. The rig
 * feeds a source and pulls the block under a stamp that grows by 64, and the tests then read the
 * Model by name. The counts are read after a whole batch, so what happens inside a batch shows
 * only in its result.
 */
#include "audio/AudioTestSupport.h"
#include "midi/MidiTestSupport.h"
#include "platform/audio/BlockFactory.h"
#include "platform/audio/Container.h"
#include "platform/audio/MidiNoteCountBlock.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using MidiTest::event;

namespace
{
    struct cCountRig
    {
        explicit cCountRig(const std::string& iKitMap = "")
        {
            root = std::make_shared<Block::cContainer>(context.args("Root", "cContainer"));
            source = std::make_shared<AudioTest::cMidiSourceBlock>(context.args("Root/Midi"));
            Block::cBlockFactory factory;
            factory.createBlock(block, context.args("Root/Count", "cMidiNoteCount", iKitMap));
            root->addBlock("Midi", source);
            root->addBlock("Count", block);
            root->connect("Midi.outMidi", "Count.inMidi");
        }
        // Returns the batch itself, whose event pointer it does not own; use it before the next
        // call.
        Block::cMidiBatch batch(const std::vector<PlugWrap::cMidiEvent>& iEvents)
        {
            source->fEvents = iEvents;
            source->activate(Block::kFirstOutputPort, static_cast<uint32_t>(stamp));
            Block::cMidiBatch pulled;
            pulled.fStamp = stamp;
            stamp += 64;
            block->processMidi(Block::kFirstOutputPort, pulled);
            return pulled;
        }
        float get(const char* iName) { return context.fModel->getFloat(context.fModel->find(iName)); }

        AudioTest::cGraphContext context;
        std::shared_ptr<Block::cContainer> root;
        std::shared_ptr<AudioTest::cMidiSourceBlock> source;
        std::shared_ptr<Block::iBlock> block;
        int32_t stamp = 0;
    };

    // Both lists have the same length: entry b of fCounts belongs to batch b.
    struct cScript
    {
        const char* fWhat;
        std::vector<std::vector<PlugWrap::cMidiEvent>> fBatches;
        std::vector<float> fCounts;  // "NoteOnCount" after each batch
    };
}

TEST(MidiNoteCountBlock, HeldNotesWithSustain)
{
    // In the third script the note-off at frame 2 is held back, so the count stays 1 through an
    // empty batch until controller 64 falls to 0. In the fourth the pedal is already up again when
    // the batch ends, and the held-back note still counts as 1.
    const cScript scripts[] = {
        {"a repeated note-on counts once", {{event(0, 0x90, 36, 100)}, {event(0, 0x90, 36, 90)}}, {1, 1}},
        {"note-offs and velocity-0 note-ons release, on any channel",
         {{event(0, 0x90, 36, 100), event(1, 0x93, 38, 100)}, {event(0, 0x80, 36, 0), event(1, 0x93, 38, 0)}},
         {2, 0}},
        {"a sustained note-off waits for the pedal-up batch",
         {{event(0, 0x90, 38, 100), event(1, 0xB0, 64, 127), event(2, 0x80, 38, 0)}, {}, {event(0, 0xB0, 64, 0)}},
         {1, 1, 0}},
        {"the pedal down and up within one batch releases nothing",
         {{event(0, 0x90, 38, 100)}, {event(0, 0xB0, 64, 127), event(1, 0x80, 38, 0), event(2, 0xB0, 64, 0)}},
         {1, 1}},
        {"all notes off with the pedal down waits for the pedal",
         {{event(0, 0x90, 60, 100), event(0, 0x90, 62, 100), event(1, 0xB0, 64, 100), event(2, 0xB0, 123, 0)},
          {event(0, 0xB0, 64, 10)}},
         {2, 0}},
        {"all sound off releases at once, pedal or not",
         {{event(0, 0x90, 60, 100), event(0, 0x90, 62, 100), event(1, 0xB0, 64, 127)}, {event(0, 0xB0, 120, 0)}},
         {2, 0}},
        {"reset all controllers lifts the pedal",
         {{event(0, 0x90, 60, 100), event(1, 0xB0, 64, 127), event(2, 0x80, 60, 0)}, {event(0, 0xB0, 121, 0)}},
         {1, 0}},
        {"notes beyond 127 are not counted", {{event(0, 0x90, 200, 100), event(0, 0x80, 128, 0)}}, {0}},
    };
    for (const cScript& script : scripts)
    {
        // A new rig per script, so no held note or pedal carries over.
        cCountRig rig;
        for (size_t b = 0; b < script.fBatches.size(); ++b)
        {
            const Block::cMidiBatch out = rig.batch(script.fBatches[b]);
            EXPECT_EQ(script.fBatches[b].size(), static_cast<size_t>(out.fCount)) << "passes everything on";
            EXPECT_EQ(script.fCounts[b], rig.get("NoteOnCount")) << script.fWhat << ", batch " << b;
        }
    }
}

TEST(MidiNoteCountBlock, ActivityValueBlinksWhileNotesAreHeld)
{
    cCountRig rig;
    EXPECT_EQ(1.0f, rig.get("MidiEventLed.AudioToGui"));
    rig.batch({event(0, 0x90, 36, 100)});
    rig.batch({});
    EXPECT_EQ(2.0f, rig.get("MidiEventLed"));
    // Near the end of the range: one more batch with a held note gives 0 instead of a larger
    // number.
    rig.context.fModel->setFloat(rig.context.fModel->find("MidiEventLed"), 9998.5f);
    rig.batch({});
    EXPECT_EQ(0.0f, rig.get("MidiEventLed"));
    rig.batch({event(0, 0x80, 36, 0)});
    rig.batch({});
    EXPECT_EQ(0.0f, rig.get("MidiEventLed")) << "nothing held, nothing blinks";
}

TEST(MidiNoteCountBlock, KitMapFlashesKitPieceAndStrokeType)
{
    // The rows for 38 and 40 are the ones played below; 300 and -2 are no MIDI notes.
    const std::string kitMap = "MasterMapNoteNr,InternalId,KitPieceSlot\nunits\n"
                               "38,5,KPS_Snare\n40,90,KPS_Tom1\n300,3,KPS_Cym1\n-2,3,KPS_Cym1\n41,4,KPS_Bogus\n";
    cCountRig rig(kitMap);
    EXPECT_EQ(1.0f, rig.get("Sampler_RID2_MidiFeedback.AudioToGui"));
    EXPECT_EQ(1.0f, rig.get("StrokeType_80_ListFlash.AudioToGui"));
    EXPECT_EQ(-1, rig.context.fModel->find("StrokeType_81_ListFlash"));

    rig.batch({event(0, 0x90, 38, 100)});
    // The value is the number of the hit plus velocity / 128: 1 + 100 / 128 = 1.78125. Hits are
    // counted over all kit pieces, so the next ones give 2 + 0 / 128 = 2 and 3 + 64 / 128 = 3.5.
    EXPECT_EQ(1.78125f, rig.get("Sampler_SNAR_MidiFeedback"));
    EXPECT_EQ(1.0f, rig.get("StrokeType_5_ListFlash"));
    rig.batch({event(0, 0x90, 37, 0)});
    EXPECT_EQ(2.0f, rig.get("Sampler_KICK_MidiFeedback")) << "an unlisted note is slot 0, velocity 0 included";
    EXPECT_EQ(2.0f, rig.get("StrokeType_0_ListFlash"));
    rig.batch({event(0, 0x90, 40, 64)});
    EXPECT_EQ(3.5f, rig.get("Sampler_TOM1_MidiFeedback")) << "an internal id beyond 80 flashes no stroke type";
    // The third hit would have left a 3 here: type 0 is what an unlisted note flashes, type 3 what
    // the skipped rows name.
    for (float flash : {rig.get("StrokeType_0_ListFlash"), rig.get("StrokeType_3_ListFlash")})
        EXPECT_NE(3.0f, flash);
    EXPECT_EQ(0.0f, rig.get("Sampler_CYM1_MidiFeedback")) << "rows with notes outside 0..127 are skipped";
    // Three hits are done, so the loop ends on the 256th: 256 wraps to 0 and leaves 0.78125, while
    // the stroke type shows 256.
    for (int hit = 4; hit <= 256; ++hit)
        rig.batch({event(0, 0x90, 38, 100)});
    EXPECT_EQ(0.78125f, rig.get("Sampler_SNAR_MidiFeedback")) << "the hit counter wraps at 256";
    EXPECT_EQ(256.0f, rig.get("StrokeType_5_ListFlash")) << "the flash count only grows";
}

TEST(MidiNoteCountBlock, PassesInputToTheFirstPullOfAStamp)
{
    cCountRig rig;
    // The source is filled by hand and both pulls keep the batch's default stamp, so the second
    // one repeats the first.
    rig.source->fEvents = {event(0, 0x90, 36, 100), event(5, 0xB0, 1, 2)};
    Block::cMidiBatch first;
    rig.block->processMidi(Block::kFirstOutputPort, first);
    ASSERT_EQ(2, first.fCount);
    EXPECT_EQ(rig.source->fEvents, std::vector<PlugWrap::cMidiEvent>(first.fEvents, first.fEvents + first.fCount))
        << "the upstream's events, unchanged";
    Block::cMidiBatch second;
    // A count the block would not write for this input of two events, so an overwrite would show.
    second.fCount = 7;
    rig.block->processMidi(Block::kFirstOutputPort, second);
    EXPECT_EQ(7, second.fCount) << "a second pull of the stamp leaves the batch alone";
    EXPECT_EQ(nullptr, second.fEvents);
    EXPECT_EQ(1.0f, rig.get("NoteOnCount"));
}
