/*
 * Wraps one block of a given type with a MIDI source so that a test can set Model values, feed
 * events and read the result back. The constructor fills the Model first, then builds and connects
 * the graph and prepares the block. After that, batch() runs under a stamp that grows by 64 a
 * call, and a change made with set() is delivered at the start of the next batch().
 */
#pragma once
// A MIDI block made by the factory behind a MIDI source in a container, pulled batch by batch the
// way the engine does: the Model's queued notifications first, then a pull of "outMidi".

#include "audio/AudioTestSupport.h"
#include "platform/audio/BlockFactory.h"
#include "platform/audio/Container.h"
#include "platform/common/ModelUtils.h"

#include <memory>
#include <string>
#include <vector>

namespace MidiTest
{
    struct cMidiBlockRig
    {
        cMidiBlockRig(const char* iType, const std::string& iConfig = "", const std::string& iPrefix = "B_",
                      const std::vector<std::pair<std::string, float>>& iBefore = {}, int iMaxObjects = 0)
        {
            if (iMaxObjects > 0)
            {
                // A store of another size replaces the context's own, so both handles are made
                // anew on it. This must come before the first value and block, which would
                // otherwise sit in the old store.
                context.fModel = Model::makeStore(iMaxObjects);
                context.fObserverHandle = context.fModel->createObserverHandle(nullptr, false, -1);
                context.fBindingHandle = context.fModel->createObserverHandle(nullptr, false, 20000);
            }
            // Set before the block is made, so the values are already there for its constructor.
            for (const auto& value : iBefore)
                set(value.first, value.second);
            root = std::make_shared<Block::cContainer>(context.args("Root", "cContainer"));
            source = std::make_shared<AudioTest::cMidiSourceBlock>(context.args("Root/Midi"));
            Block::cBlockFactory factory;
            factory.createBlock(block, context.args("Root/B", iType, iConfig, iPrefix));
            root->addBlock("Midi", source);
            root->addBlock("B", block);
            root->connect("Midi.outMidi", "B.inMidi");
            block->prepare(44100.0f);
        }
        void set(const std::string& iName, float iValue)
        {
            context.fModel->setFloat(Model::findOrCreateFloat(context.fModel, iName, 0.0f, false), iValue);
        }
        // Unlike set(), this does not create the value, so the name has to exist.
        float get(const std::string& iName) { return context.fModel->getFloat(context.fModel->find(iName.c_str())); }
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

        // Declared first, so it is destroyed after the blocks built from it.
        AudioTest::cGraphContext context;
        std::shared_ptr<Block::cContainer> root;
        std::shared_ptr<AudioTest::cMidiSourceBlock> source;
        std::shared_ptr<Block::iBlock> block;
        int32_t stamp = 0;
    };
}
