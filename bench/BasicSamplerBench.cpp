// The basic sampler's batch with 1, 16 and 64 voices of one looping slot at a pitch other than 1
// (so every voice interpolates), without and with 16 EQ-match bands, as a real-time factor
// (seconds of audio rendered per second).

#include "audio/AudioTestSupport.h"
#include "platform/audio/BlockSystem.h"
#include "platform/audio/samplers/BasicSampler.h"
#include "platform/audio/samplers/SampleSource.h"
#include "platform/common/Model.h"
#include "platform/common/ModelUtils.h"
#include "platform/common/NumericUtils.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace
{
    // Builds a small graph of note source and sampler, starts the voices with one untimed batch,
    // checks that they run as asked, and only then times further batches. The first argument is
    // the voice count, the second switches the EQ match.
    void basicSamplerBatch(benchmark::State& ioState)
    {
        const int voices = static_cast<int>(ioState.range(0));
        const bool eq = ioState.range(1) != 0;
        const float rate = 44100.0f;
        AudioTest::cGraphContext graph;
        const Model::tStore& store = graph.fModel;
        const auto deliver = [&] { graph.deliver(); };
        // Both counts go into the model before the sampler block is created, so they are already
        // there when its factory runs.
        Model::findOrCreateFloat(store, "S_NumSlots", 3.0f, false);
        Model::findOrCreateFloat(store, "S_NumVoices", static_cast<float>(voices), false);

        auto root = std::make_shared<Block::cContainer>(graph.args("Root", "cContainer"));
        auto notes = std::make_shared<AudioTest::cMidiSourceBlock>(graph.args("Root/Notes", "cNotes"));
        std::shared_ptr<Block::iBlock> block;
        Block::createBasicSamplerBlock(
            block, graph.args("Root/S", "cBasicSampler", eq ? "multivelo,fpsize,16" : "", "S_"));
        root->asConstruct()->addBlock("Notes", notes);
        root->asConstruct()->addBlock("S", block);
        root->asConstruct()->connect("Notes.outMidi", "S.inMidi");
        root->asConstruct()->connect("S.out", "out");

        // 200000 frames are about 4.5 seconds at 44.1 kHz. The same noise fills both channels, and
        // the fixed seed makes it equal in every run.
        std::vector<float> samples(200000);
        teqSrand(3);
        for (float& sample : samples)
            sample = static_cast<float>(teqRand()) / kTeqRandMax - 0.5f;
        const auto buffer = Block::cSampleSourceBuffer::create({samples, samples});
        const auto setFloat = [&](const std::string& iName, float iValue) { store->setFloat(store->find(iName.c_str()), iValue); };
        const float lufs[3] = {-10.0f, -3.0f, -30.0f};
        const float magnitude[3] = {1.0f, 2.0f, 0.5f};
        // Slot 1 alone gets note 60, the note sent below; slots 2 and 3 sit at 120 but still carry
        // their own loudness and fingerprint.
        for (int k = 1; k <= 3; ++k)
        {
            const std::string slot = "S_Slot" + std::to_string(k) + "_";
            Block::publishSampleSource(store, store->find((slot + "SampleSourcePtr").c_str()), buffer);
            setFloat(slot + "NoteNumber", k == 1 ? 60.0f : 120.0f);
            setFloat(slot + "PlayMode", 2.0f);
            setFloat(slot + "Pitch", 0.6f);
            // Without the envelope's timed stages the looping voices sound for as long as the run.
            setFloat(slot + "AmpEnvEnable", 0.0f);
            setFloat(slot + "LUFS", lufs[k - 1]);
            // The fingerprint is stored as raw float bytes, 16 * 4 = 64 of them. The length must
            // be passed because 1.0f itself contains zero bytes, which would end a C string early.
            const std::vector<float> fingerprint(16, magnitude[k - 1]);
            store->setString(store->find((slot + "Fingerprint").c_str()), fingerprint.data(),
                             static_cast<int>(fingerprint.size() * sizeof(float)));
        }
        setFloat("S_EQMatchEnable", eq ? 1.0f : 0.0f);
        deliver();
        root->prepare(rate);

        // One note-on per voice, all for the same note, so 16 voices need 16 events in the first
        // batch.
        for (int v = 0; v < voices; ++v)
            notes->fEvents.push_back({0, 0x90, 60, 64, 0});
        const auto ports = root->getPortManager();
        const uint32_t out = ports->findPort("out");
        Block::cAudioBatchBuffer batch(2);
        int32_t stamp = 0;
        // Each pull moves the stamp on by one batch, so the next one asks for new audio and not
        // for the same position again.
        const auto pull = [&] {
            batch.fStamp = stamp;
            ports->getPort(out)->process(out, batch);
            stamp += Block::kBatchFrames;
        };
        // This batch takes in the note-ons and stays out of the timing. The events are cleared
        // right after it, so that the timed batches cannot start the notes again.
        pull();
        notes->fEvents.clear();
        auto* sampler = static_cast<Block::cBasicSamplerBlock*>(block.get());
        int sounding = 0;
        for (const auto& voice : sampler->getVoices())
            sounding += voice.isSounding() ? 1 : 0;
        // The empty test comes first because it guards the index. The first voice answers for all
        // of them here.
        bool eqOn = !sampler->getVoices().empty() && sampler->getVoices()[0].fEqMatchOn;
        if (sounding != voices || eqOn != eq)
        {
            ioState.SkipWithError("the voices did not start as set up");
            return;
        }
        const cDenormalGuard denormals;
        for (auto _ : ioState)
        {
            pull();
            // A silent batch would make the figures meaningless, so the run is marked as failed.
            // The loop must be left by hand, since SkipWithError does not end it.
            if (batch.isSilent())
            {
                ioState.SkipWithError("the voices stopped");
                break;
            }
            benchmark::DoNotOptimize(batch.fChannels[0]);
            benchmark::ClobberMemory();
        }
        // 64 frames last about 1.45 ms at 44.1 kHz, and kIsRate divides the total by the elapsed
        // time: a batch that takes 14.5 microseconds gives a factor near 100. The 64 has to agree
        // with kBatchFrames.
        ioState.counters["rt_factor"] =
            benchmark::Counter(64.0 / rate * static_cast<double>(ioState.iterations()), benchmark::Counter::kIsRate);
        // Seconds per voice and batch (printed with an SI prefix: "n" is nanoseconds).
        ioState.counters["per_voice_batch"] = benchmark::Counter(
            static_cast<double>(voices), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
        ioState.SetLabel(eq ? "16 EQ bands" : "no EQ");
    }
}

BENCHMARK(basicSamplerBatch)->ArgNames({"voices", "eq"})->ArgsProduct({{1, 16, 64}, {0, 1}});
