// The drum sampler's voices: the time of one 64-frame batch with 20, 64 and 200 voices that use
// every channel group (the mono mix and eight stereo channels), with the filter and the 12-band EQ
// off and on, at 44.1 and 96 kHz. "realtime" is the real-time factor (audio time rendered per
// second of one core); "voices_rt" the voices one core would keep in real time at that cost
// (the goal: 256 at 44.1 kHz). Also 64 voices whose slot plays the mono mix alone or one stereo
// channel alone. After the table each voice count with filter and EQ on is printed beside the same
// voices with both off. And 200 voices started together: the batch times that follow.
// --voice_vector_bytes=16|32|64 times the voices with vectors of at most that width (the width
// used is printed with the context), so each form can be timed on one machine.

#include "BenchRatioReporter.h"
#include "TavrinGlobalsTestBase.h"

#include "platform/audio/BlockInterfaces.h"
#include "platform/audio/PWSampler/AudioEngine.h"
#include "platform/audio/PWSampler/VoiceUnits.h"
#include "platform/audio/drums/RawSample.h"
#include "platform/audio/dsp/MultiSample.h"
#include "platform/common/Model.h"
#include "platform/common/ModelUtils.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace
{
    constexpr int kFrames = 1 << 20;

    class cBenchLayer : public iSampleDataLayer
    {
    public:
        const std::vector<iAESampleDataSupplier*>& CurrentSlot() override { return fSuppliers; }
        const std::vector<iAESampleDataSupplier*>& SlotAt(uint8_t) override { return fSuppliers; }
        void CommitRoundRobin() override {}
        float EnvelopeLevelAt(float) override { return 0.0f; }
        float PeakEnvelopeLevel() override { return 0.0f; }
        std::vector<iAESampleDataSupplier*> fSuppliers;
    };

    class cBenchStack : public iMultiSample
    {
    public:
        bool SelectLayer(float, iSampleDataLayer** oLayer, float* oTop, float* oLevel) override
        {
            *oLayer = &fLayer;
            if (oTop != nullptr)
                *oTop = 0.0f;
            if (oLevel != nullptr)
                *oLevel = 0.0f;
            return true;
        }
        bool SelectLayerByVelocity(int32_t, bool, float* oGain, iSampleDataLayer** oLayer) override
        {
            *oGain = 1.0f;
            *oLayer = &fLayer;
            return true;
        }
        bool SelectLayerByTwoVelocities(int32_t, int32_t, bool, float, float* oGain, iSampleDataLayer** oLayer) override
        {
            return SelectLayerByVelocity(0, false, oGain, oLayer);
        }
        void AddUse(int32_t, const int32_t*) override {}
        void GetLoadState(int32_t* oStarts, int32_t* oWhole, int32_t* oTotal, const int32_t*, bool) override
        {
            *oStarts = *oWhole = *oTotal = 1;
        }
        void RequestData(int32_t, int32_t, int32_t, const int32_t*) override {}
        const std::vector<float>& GetGroupGains() const override { return fGains; }
        double GetPitchRatio() const override { return 1.0; }
        void SetPitchRatio(double) override {}
        bool HasAmpEnvelope() const override { return false; }
        float LowestLayerEnvelopeLevel() override { return 0.0f; }
        float HighestLayerEnvelopeLevel() override { return 0.0f; }

        cBenchLayer fLayer;
        std::vector<float> fGains = std::vector<float>(kMultiSampleGroups, 0.5f);
    };

    class cBenchServices : public QVR::Test::cTavrinGlobalsTestBase
    {
    public:
        // iOnlyGroup >= 0: that channel group alone has a sample.
        explicit cBenchServices(int iOnlyGroup = -1)
        {
            uint32_t seed = 1;
            for (int group = 0; group < kMultiSampleGroups; ++group)
            {
                if (iOnlyGroup >= 0 && group != iOnlyGroup)
                {
                    fStack->fLayer.fSuppliers.push_back(nullptr);
                    continue;
                }
                auto left = std::make_shared<std::vector<float>>(kFrames), right = std::make_shared<std::vector<float>>(kFrames);
                for (int i = 0; i < kFrames; ++i)
                {
                    seed = seed * 214013u + 2531011u;
                    (*left)[size_t(i)] = float((seed >> 16) & 0x7FFF) / 32768.0f - 0.5f;
                    (*right)[size_t(i)] = (*left)[size_t(i)] * 0.5f;
                }
                fSamples.push_back(std::make_unique<cAERawSample>(48000.0f, left, group == 0 ? left : right));
                fStack->fLayer.fSuppliers.push_back(fSamples.back().get());
            }
        }
        std::shared_ptr<iMultiSample> getStack(int32_t iKitPiece, int32_t) override
        {
            return iKitPiece == 1 ? fStack : nullptr;
        }
        int strokeTypeNameToId(const std::string& iName) override { return iName == "HIT" ? 200 : -1; }

        std::vector<std::unique_ptr<cAERawSample>> fSamples;
        std::shared_ptr<cBenchStack> fStack = std::make_shared<cBenchStack>();
    };

    std::string kitText()
    {
        std::string ports = "OutPortName\nMain\t17\tM";
        std::string header = "KPSlotName\tVoiceStealingGroup\tMonoMix";
        std::string row = "Kick\tA\tM";
        for (int pair = 1; pair <= 8; ++pair)
            for (const char* side : {"_L", "_R"})
            {
                const std::string channel = "P" + std::to_string(pair) + side;
                ports += "\t" + channel;
                header += "\t" + channel;
                row += "\t" + channel;
            }
        return ports + "\n---\n" + header + "\n" + row + "\n---\nNote\tSlot\tStroke\n36\tKick\tHIT\n";
    }

    // An engine of one kit piece ("Kick", note 36) that uses every channel group, with the
    // filter and the EQ switched as asked.
    struct cBenchEngine
    {
        cBenchEngine(bool iFilter, bool iEQ, float iRate, int iOnlyGroup)
        {
            fArgs.fModel = Model::makeStore(4000);
            fArgs.fObserverHandle = fArgs.fModel->createObserverHandle(nullptr, true, -1);
            fArgs.fParamPrefix = "D_";
            fArgs.fServices = std::make_shared<cBenchServices>(iOnlyGroup);
            fArgs.fConfig = kitText();
            set("Kick_KPSelection", 1);
            set("TotalVoiceCount", 200);
            set("MinActiveVoiceCount", 200);
            set("MaxActiveVoiceCount", 200);
            set("Kick_EnvFiltersEnable", 1);
            set("Kick_Filter_Enable", iFilter ? 1 : 0);
            set("Kick_Filter_Type", 1);
            set("Kick_Filter_Resonance", 0.3f);
            set("Kick_EQ_Enable", iEQ ? 1 : 0);
            set("Kick_AmpEnv_Enable", 1);
            fEngine = std::make_unique<Block::cQZAudioEngine>(std::make_shared<Block::scAEGlobals>(), fArgs);
            for (int band = 1; band <= 12; ++band)
            {
                set("Kick_EQ_Band" + std::to_string(band) + "_Freq", 0.2f + 0.05f * float(band));
                set("Kick_EQ_Band" + std::to_string(band) + "_Gain", 0.5f + 0.02f * float(band));
            }
            fEngine->prepare(iRate);
            fEngine->idleStep();
            fBuffers.assign(size_t(fEngine->getNumChannels()), std::vector<float>(64));
            for (auto& buffer : fBuffers)
                fPointers.push_back(buffer.data());
            fSilent.assign(fBuffers.size(), true);
        }
        void set(const std::string& iName, float iValue)
        {
            fArgs.fModel->setFloat(Model::findOrCreateFloat(fArgs.fModel, "D_" + iName, iValue, false), iValue);
        }
        void hit()
        {
            PlugWrap::cMidiEvent note;
            note.fStatus = 0x90;
            note.fData1 = 36;
            note.fData2 = 100;
            fEngine->handleMidiEvent(note);
        }
        void render() { fEngine->render(fPointers.data(), fSilent); }

        Block::cBlockConstructArgs fArgs;
        std::unique_ptr<Block::cQZAudioEngine> fEngine;
        std::vector<std::vector<float>> fBuffers;
        std::vector<float*> fPointers;
        std::vector<bool> fSilent;
    };

    void runVoices(benchmark::State& ioState, int iVoices, bool iFilter, bool iEQ, float iRate, int iOnlyGroup)
    {
        cBenchEngine bench(iFilter, iEQ, iRate, iOnlyGroup);
        Block::cQZAudioEngine& engine = *bench.fEngine;
        auto fill = [&]() {
            while (engine.getPool().countActive(true) < iVoices)
                bench.hit();
        };
        fill();
        for (auto _ : ioState)
        {
            bench.render();
            if (engine.getPool().countActive(true) < iVoices)
            {
                ioState.PauseTiming();
                fill();
                ioState.ResumeTiming();
            }
            benchmark::DoNotOptimize(bench.fBuffers[0][0]);
        }
        const double audioSeconds = 64.0 / iRate;
        ioState.counters["realtime"] =
            benchmark::Counter(audioSeconds * double(ioState.iterations()), benchmark::Counter::kIsRate);
        ioState.counters["voices_rt"] =
            benchmark::Counter(iVoices * audioSeconds * double(ioState.iterations()), benchmark::Counter::kIsRate);
    }
}

namespace
{
    // 200 voices with filter and EQ started by notes of one batch, and the 32 batches that follow
    // (two rounds of the windows' refills, which the pool spreads over the batches for voices
    // started together): each iteration times every batch on its own. "p50_us", "p99_us" and "max_us" are
    // the batch times' median, slowest 1% and slowest over all iterations, "batch_us" the time one
    // batch of audio lasts (64 frames at 44.1 kHz): the goal is p99_us within it.
    void BM_DrumVoicesStartedTogether(benchmark::State& ioState)
    {
        constexpr int kVoices = 200;
        constexpr int kBatchesAfter = 32;
        cBenchEngine bench(true, true, 44100.0f, -1);
        std::vector<double> times;
        for (auto _ : ioState)
        {
            bench.fEngine->prepare(44100.0f);
            bench.render();
            for (int b = 0; b <= kBatchesAfter; ++b)
            {
                const auto start = std::chrono::steady_clock::now();
                if (b == 0)
                    for (int v = 0; v < kVoices; ++v)
                        bench.hit();
                bench.render();
                times.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
            }
            benchmark::DoNotOptimize(bench.fBuffers[0][0]);
        }
        if (bench.fEngine->getPool().countActive(true) != kVoices)
            ioState.SkipWithError("not every voice started");
        std::sort(times.begin(), times.end());
        auto at = [&times](double iShare) { return times[std::min(times.size() - 1, size_t(iShare * double(times.size())))]; };
        ioState.counters["p50_us"] = at(0.5);
        ioState.counters["p99_us"] = at(0.99);
        ioState.counters["max_us"] = times.back();
        ioState.counters["batch_us"] = 64.0 / 44100.0 * 1e6;
    }

    void BM_DrumVoices(benchmark::State& ioState)
    {
        runVoices(ioState, int(ioState.range(0)), ioState.range(1) != 0, ioState.range(2) != 0,
                  float(ioState.range(3)), -1);
    }

    // Voices whose slot plays one channel group: 0 the mono mix, 1 the first stereo channel.
    void BM_DrumVoicesOneGroup(benchmark::State& ioState)
    {
        runVoices(ioState, int(ioState.range(0)), ioState.range(1) != 0, ioState.range(2) != 0, 44100.0f,
                  int(ioState.range(3)));
    }
}

BENCHMARK(BM_DrumVoices)
    ->ArgNames({"voices", "filter", "eq", "rate"})
    ->ArgsProduct({{20, 64, 200}, {0, 1}, {0, 1}, {44100, 96000}})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DrumVoicesStartedTogether)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_DrumVoicesOneGroup)
    ->ArgNames({"voices", "filter", "eq", "group"})
    ->ArgsProduct({{64}, {0, 1}, {0, 1}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);

namespace
{
    // Takes --voice_vector_bytes=N (16, 32 or 64) out of the arguments and applies it (the widest
    // the processor has when it is absent); the width used, which is narrower where the processor
    // lacks the one asked, goes into the printed context. False for another value.
    bool applyVoiceVectorBytes(int& ioArgc, char** ioArgv)
    {
        constexpr const char* kFlag = "--voice_vector_bytes=";
        const size_t flagLength = std::strlen(kFlag);
        std::string asked = "64";
        int kept = 1;
        for (int a = 1; a < ioArgc; ++a)
        {
            if (std::strncmp(ioArgv[a], kFlag, flagLength) == 0)
                asked = ioArgv[a] + flagLength;
            else
                ioArgv[kept++] = ioArgv[a];
        }
        ioArgc = kept;
        if (asked != "16" && asked != "32" && asked != "64")
        {
            std::fprintf(stderr, "%s takes 16, 32 or 64, not \"%s\"\n", kFlag, asked.c_str());
            return false;
        }
        benchmark::AddCustomContext("voice_vector_bytes",
                                    std::to_string(Block::useVoiceVectorBytes(std::stoi(asked))));
        return true;
    }
}

int main(int argc, char** argv)
{
    if (!applyVoiceVectorBytes(argc, argv))
        return 1;
    std::vector<QVRBench::tRatioRow> rows;
    for (const char* voices : {"20", "64", "200"})
    {
        const std::string prefix = std::string("BM_DrumVoices/voices:") + voices;
        rows.push_back({std::string(voices) + " voices, filter+EQ vs neither", prefix + "/filter:1/eq:1/rate:44100",
                        prefix + "/filter:0/eq:0/rate:44100", QVRBench::eCompare::eTime,
                        "voices_rt >= 256 with filter+EQ"});
    }
    for (const char* group : {"0", "1"})
    {
        const std::string prefix = "BM_DrumVoicesOneGroup/voices:64";
        rows.push_back({std::string(group[0] == '0' ? "mono only" : "one stereo") + ", filter+EQ vs neither",
                        prefix + "/filter:1/eq:1/group:" + group, prefix + "/filter:0/eq:0/group:" + group,
                        QVRBench::eCompare::eTime, "64 voices"});
    }
    return QVRBench::runWithRatios(argc, argv, rows);
}
