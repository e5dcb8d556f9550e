/*
 * Checks MIDI blocks in two ways: a stored pattern is played through a synth until its note ends,
 * and each listed block type is created by the factory and asked for its output port. In the first
 * test the player and the synth share one Model, which also holds the host values and the pattern.
 * Each step uses one stamp for driving and pulling.
 */
#include "audio/AudioTestSupport.h"
#include "lua/LuaTestSupport.h"
#include "midi/MidiTestSupport.h"
#include "platform/audio/BlockFactory.h"
#include "platform/audio/Container.h"
#include "platform/audio/DriveManager.h"
#include "platform/audio/scripted/LuaMidiProcessor.h"
#include "platform/common/ModelUtils.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

using MidiTest::event;

// A pattern of the MIDI player sounds through the simple synth, pulled batch by batch as the
// engine does: notifications, the drive manager, then a pull of the synth's output.
TEST(MidiGraph, PlayerPatternSoundsThroughTheSynth)
{
    AudioTest::cGraphContext context;
    // Declared before the player is made, so that they exist by then. All but the tempo keep their
    // initial values.
    for (const char* name : {"HostTempo", "HostIsPlaying", "HostPosition", "HostFirstBeatOffset", "FreeRunningMode"})
        context.fModel->declare(name, Model::kKindFloat);
    context.fModel->setFloat(context.fModel->find("HostTempo"), 120.0f);
    const std::vector<PlugWrap::cMidiEvent> pattern = {event(0, 0x90, 69, 100), event(480, 0x80, 69, 0)};
    // The pattern is stored as the raw bytes of the events, so the length has to be given in
    // bytes, and the layout is that of cMidiEvent.
    context.fModel->setString(context.fModel->declare("P_Events_1", Model::kKindString), pattern.data(),
                              static_cast<int>(pattern.size() * sizeof(PlugWrap::cMidiEvent)));
    // 1920 ticks are 24000 frames at this tempo, and the 200 batches cover only 12800, so the
    // pattern does not come round a second time.
    Model::findOrCreateFloat(context.fModel, "P_LengthPPQ", 1920.0f, false);
    Model::findOrCreateFloat(context.fModel, "P_Play", 1.0f, false);

    auto root = std::make_shared<Block::cContainer>(context.args("Root", "cContainer"));
    Block::cBlockFactory factory;
    std::shared_ptr<Block::iBlock> player, synth;
    factory.createBlock(player, context.args("Root/Player", "cMidiPlayer", "", "P_"));
    factory.createBlock(synth, context.args("Root/Synth", "cSimpleSynth", "", "S_"));
    root->addBlock("Player", player);
    root->addBlock("Synth", synth);
    root->connect("Player.outMidi", "Synth.inMidi");
    player->prepare(48000.0f);
    synth->prepare(48000.0f);
    // Done once both blocks exist and are prepared, so that driveAll() can work with them.
    context.fDriveManager->rebuildDriveList();

    Block::cAudioBatchBuffer out(2);
    int sounding = 0;
    float voicesSeen = 0.0f;
    // 480 ticks at 120 BPM and 48000 Hz are 6000 frames: the note ends after some 94 batches.
    for (int32_t batch = 0; batch < 200; ++batch)
    {
        context.deliver();
        const uint32_t stamp = static_cast<uint32_t>(batch * 64);
        context.fDriveManager->driveAll(stamp);
        out.fStamp = static_cast<int32_t>(stamp);
        synth->process(Block::kFirstOutputPort, out);
        sounding += out.isSilent() ? 0 : 1;
        // Keeps the highest value, because the count may fall back once the note has ended.
        voicesSeen = std::max(voicesSeen, context.fModel->getFloat(context.fModel->find("S_NumVoices")));
    }
    EXPECT_EQ(1.0f, voicesSeen);
    // 6000 / 64 is about 94 batches, so 90 leaves a little room.
    EXPECT_GT(sounding, 90);
    EXPECT_LT(sounding, 200) << "the note-off ends the voice";
}

// Every MIDI block type of the vocabulary comes out of the factory, from plain graph arguments.
TEST(BlockFactory, RegistersTheMidiBlockTypes)
{
    QVR::LuaHostDetail::forgetBaseScriptForTesting();
    auto services = std::make_shared<LuaTest::cFolderServices>();
    services->write("luasystem", "BaseSystem.lua", "function luaErrorFunc(message) return message end");
    Block::registerLuaMidiProcessorBlockType();
    Block::cBlockFactory factory;
    for (const char* type : {"cMidiPlayer", "cMidiRecorder", "cMidiFilterMap", "cMidiNoteCount", "cMidiTrig",
                             "cLuaMidiProcessor", "cMidiChordTransform", "cMidiTool", "cMidiSustain", "cMidiToParam",
                             "cMidiXMod", "cSimpleSynth", "cMidiNoteToFeedback"})
    {
        // A new context per type keeps the Model values of one block away from the next.
        AudioTest::cGraphContext context;
        Block::cBlockConstructArgs args = context.args(std::string("Root/") + type, type, "", std::string(type) + "_");
        args.fServices = services;
        std::shared_ptr<Block::iBlock> block;
        factory.createBlock(block, args);
        ASSERT_NE(nullptr, block) << type;
        EXPECT_EQ(type, block->getType());
        // The synth gives out audio, so its port has another name.
        EXPECT_NE(Block::kNoPort, block->getPortManager()->findPort(std::string(type) == "cSimpleSynth" ? "out" : "outMidi"))
            << type;
    }
}
