/*
 * Checks that the sustain block turns pedal messages into later note-offs. Each script is a list
 * of input batches with the exact output expected for each of them. A helper builds a fresh graph
 * per script and runs its batches in order through one block, so pedal state and held note-offs
 * carry over from batch to batch but not between scripts.
 */
#include "audio/AudioTestSupport.h"
#include "midi/MidiTestSupport.h"
#include "platform/audio/BlockFactory.h"
#include "platform/audio/Container.h"

#include <gtest/gtest.h>

#include <vector>

using MidiTest::event;

namespace
{
    typedef std::vector<PlugWrap::cMidiEvent> tEvents;

    // The factory's block behind a MIDI source: the output of each of a series of batches.
    std::vector<tEvents> runBatches(const char* iType, const std::vector<tEvents>& iBatches, const char* iConfig = "",
                                    AudioTest::cGraphContext* iContext = nullptr)
    {
        AudioTest::cGraphContext ownContext;
        // A caller can pass its own context to prepare or inspect the model; otherwise a local one
        // is used. That one is declared before the blocks, so it is destroyed after them.
        AudioTest::cGraphContext& context = iContext != nullptr ? *iContext : ownContext;
        auto root = std::make_shared<Block::cContainer>(context.args("Root", "cContainer"));
        auto source = std::make_shared<AudioTest::cMidiSourceBlock>(context.args("Root/Midi"));
        std::shared_ptr<Block::iBlock> block;
        Block::cBlockFactory factory;
        factory.createBlock(block, context.args("Root/B", iType, iConfig, "B_"));
        root->addBlock("Midi", source);
        root->addBlock("B", block);
        root->connect("Midi.outMidi", "B.inMidi");
        block->prepare(44100.0f);
        std::vector<tEvents> outputs;
        int32_t stamp = 0;
        for (const tEvents& events : iBatches)
        {
            source->fEvents = events;
            source->activate(Block::kFirstOutputPort, static_cast<uint32_t>(stamp));
            Block::cMidiBatch pulled;
            pulled.fStamp = stamp;
            stamp += 64;
            block->processMidi(Block::kFirstOutputPort, pulled);
            // An entry is added even when nothing came out, so outputs line up with the input
            // batches by index.
            outputs.emplace_back(pulled.fEvents, pulled.fEvents + pulled.fCount);
        }
        return outputs;
    }
}

TEST(MidiSustainBlock, HoldsNoteOffsWhileThePedalIsDown)
{
    struct cScript
    {
        const char* fWhat;
        std::vector<tEvents> fIn;
        std::vector<tEvents> fOut;
    };
    // Held events leave at the frame of the pedal-up, not at their own: a note-off from frame 2
    // goes out at frame 20 of the next batch. In the second script the note sounds again when the
    // pedal rises at frame 4, so its held note-off waits until frame 9 and goes out just before
    // the new one. It keeps its form, a note-on with velocity 0.
    const cScript scripts[] = {
        {"the note-off comes at the pedal-up frame, no controller 64 leaves",
         {{event(0, 0xB0, 64, 127), event(1, 0x90, 60, 100), event(2, 0x80, 60, 0)}, {event(20, 0xB0, 64, 0)}},
         {{event(1, 0x90, 60, 100)}, {event(20, 0x80, 60, 0)}}},
        {"a re-struck note keeps its held note-off until its next note-off",
         {{event(0, 0xB0, 64, 127), event(1, 0x90, 60, 100), event(2, 0x90, 60, 0), event(3, 0x90, 60, 90),
           event(4, 0xB0, 64, 0)},
          {event(9, 0x80, 60, 0)}},
         {{event(1, 0x90, 60, 100), event(3, 0x90, 60, 90)}, {event(9, 0x90, 60, 0), event(9, 0x80, 60, 0)}}},
        {"all notes off waits for the pedal and follows the held note-offs",
         {{event(0, 0xB3, 64, 100), event(1, 0x93, 62, 100), event(2, 0x83, 62, 0), event(3, 0xB3, 123, 0),
           event(5, 0xB3, 64, 10)}},
         {{event(1, 0x93, 62, 100), event(5, 0x83, 62, 0), event(5, 0xB3, 123, 0)}}},
        {"a note-off of a note never started passes, pedal or not",
         {{event(0, 0xB0, 64, 127), event(1, 0x80, 61, 0), event(2, 0xB0, 123, 0)}},
         {{event(1, 0x80, 61, 0)}}},
        {"a second down value changes nothing; the flush covers every channel of the note",
         {{event(0, 0xB0, 64, 127), event(0, 0xB1, 64, 127), event(1, 0x90, 60, 100), event(1, 0x91, 60, 100),
           event(2, 0x80, 60, 0), event(2, 0x81, 60, 0), event(3, 0xB0, 64, 100), event(7, 0xB0, 64, 0)}},
         {{event(1, 0x90, 60, 100), event(1, 0x91, 60, 100), event(7, 0x80, 60, 0), event(7, 0x81, 60, 0)}}},
        {"other events and notes beyond 127 pass",
         {{event(0, 0xB0, 64, 127), event(1, 0xE0, 0, 64), event(2, 0x80, 200, 0), event(3, 0xB0, 7, 1)}},
         {{event(1, 0xE0, 0, 64), event(2, 0x80, 200, 0), event(3, 0xB0, 7, 1)}}},
    };
    // In the script with two channels only channel 0 lifts its pedal, yet the note-offs of both
    // channels are released at frame 7. Where the pedal stays down to the end, a held controller
    // 123 never appears in the output.
    for (const cScript& script : scripts)
        EXPECT_EQ(script.fOut, runBatches("cMidiSustain", script.fIn)) << script.fWhat;
}
