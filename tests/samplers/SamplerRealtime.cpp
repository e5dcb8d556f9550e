// The sample playback blocks render without locks or allocations once their sample sources are
// taken: looping, interpolating a region, grains, a sample of the sample manager and a waveform
// history, and a basic sampler's looping voices with new notes arriving, over many batches.

#include "SamplerTestSupport.h"
#include "audio/RealtimeProbe.h"

#include "platform/common/ModelUtils.h"
#include "platform/common/NumericUtils.h"

#include <cmath>

using namespace SamplerTest;

TEST(SamplerRealtime, PlayingNeitherAllocatesNorLocks)
{
    cSamplerGraph graph;
    graph.fServices->fManager->add(std::make_shared<AudioTest::cFakeSupplier>(
        "tone", 100000, 48000.0f, [](int32_t iFrame) { return std::sin(0.01f * static_cast<float>(iFrame)); }));
    auto midi = graph.add<AudioTest::cMidiSourceBlock>("Midi");
    Model::findOrCreateFloat(graph.fContext.fModel, "Basic_NumVoices", 8.0f, false);
    ASSERT_TRUE(graph.make("Basic", "cBasicSampler", "trigfeedback"));
    graph.connect("Midi.outMidi", "Basic.inMidi");
    graph.connect("Basic.out", "outBasic");
    for (const char* name : {"Loop", "Wav", "Gran", "Player", "Viz"})
    {
        const std::string type = std::string(name) == "Loop"     ? "cLooper"
                                 : std::string(name) == "Wav"    ? "cWavPlayer"
                                 : std::string(name) == "Gran"   ? "cGranularSampler"
                                 : std::string(name) == "Player" ? "cAudioPlayer"
                                                                 : "cAudioWaveViz";
        ASSERT_TRUE(graph.make(name, type, "")) << type;
    }
    graph.connect("Midi.outMidi", "Loop.inMidi");
    graph.connect("Midi.outMidi", "Gran.inMidi");
    graph.connect("Loop.out", "outLoop");
    graph.connect("Wav.out", "outWav");
    graph.connect("Gran.out", "outGran");
    graph.connect("Player.out", "Viz.in");
    graph.connect("Viz.out", "outPlayer");
    graph.fRoot->prepare(44100.0f);
    const auto buffer = rampBuffer(30000);
    for (const char* name : {"Loop", "Wav", "Gran", "Basic_Slot1"})
        graph.publish(name, buffer);
    graph.set("Basic_Slot1_NoteNumber", 60.0f);
    graph.set("Basic_Slot1_PlayMode", 2.0f);
    graph.set("Basic_Slot1_Pitch", 0.6f);
    graph.set("Basic_Slot1_AmpEnvEnable", 0.0f);
    graph.set("Basic_Slot1_MidiDelay", 0.01f);
    graph.set("Wav_SampleRate", 30000.0f);
    graph.set("Wav_Loop", 1.0f);
    graph.set("Wav_Play", 1.0f);
    graph.set("Gran_PlayMode", 3.0f);  // interval grains, advancing
    graph.set("Gran_PlayRate", 0.05f);
    graph.set("Gran_PlayPos", 0.01f);
    graph.fContext.fModel->setString(graph.id("Player_File"), "tone", -1);
    graph.set("Player_Loop", 1.0f);
    graph.fContext.fModel->setString(graph.id("Player_File"), "", -1);
    graph.fContext.deliver();
    graph.fContext.fModel->setString(graph.id("Player_File"), "tone", -1);
    graph.set("Player_Play", 1.0f);

    Block::cAudioBatchBuffer out(2);
    struct cPull
    {
        Block::iProcessor* fPort;
        uint32_t fIndex;
    };
    std::vector<cPull> pulls;
    const auto ports = graph.fRoot->getPortManager();
    for (const char* name : {"outLoop", "outWav", "outGran", "outPlayer", "outBasic"})
    {
        const uint32_t index = ports->findPort(name);
        ASSERT_NE(index, Block::kNoPort) << name;
        pulls.push_back({ports->getPort(index), index});
    }
    // The first batch takes the lists over (which resolves their tokens).
    for (const cPull& pull : pulls)
    {
        out.fStamp = graph.fStamp;
        pull.fPort->process(pull.fIndex, out);
    }
    graph.fStamp += Block::kBatchFrames;

    midi->fEvents = {AudioTest::midiEvent(0, 0x90, 60, 100)};
    const long allocations = gAllocations.load();
    const long locks = gLocks.load();
    int audible = 0;
    for (int32_t index = 0; index < 600; ++index)
    {
        // New notes now and then (delayed ones queue); the queue and the voices are built already.
        if (index % 50 == 0)
            midi->activate(0, static_cast<uint32_t>(graph.fStamp));
        {
            const cDenormalGuard denormals;
            const cCountingScope counting;
            for (const cPull& pull : pulls)
            {
                out.fStamp = graph.fStamp;
                pull.fPort->process(pull.fIndex, out);
                audible += out.isSilent() ? 0 : 1;
            }
        }
        graph.fStamp += Block::kBatchFrames;
    }
    EXPECT_EQ(gAllocations.load() - allocations, 0) << "allocations on the render path";
    EXPECT_EQ(gLocks.load() - locks, 0) << "locks on the render path";
    EXPECT_GT(audible, 5 * 500) << "the blocks did play";
}
