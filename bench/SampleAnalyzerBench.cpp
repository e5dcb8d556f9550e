// Files per second of the sample-domain analyzer over a domain of one-second drum-like WAV files
// (mono and stereo, 44.1 and 48 kHz), with map coordinates and in export mode. The batch of the
// whole domain is taken by the benchmark thread as the script would.

#include "AnalyzerTestSupport.h"

#include <benchmark/benchmark.h>

namespace
{
    constexpr int kFiles = 24;

    class cBenchDomain : public AnalyzerTest::cAnalyzerTest
    {
    public:
        cBenchDomain()
        {
            SetUp();
            setInfoTraceEnabled(false);
            for (int i = 0; i < kFiles; ++i)
            {
                const int rate = i % 3 == 2 ? 48000 : 44100;
                const int channels = i % 2 ? 2 : 1;
                writeWav("user", "hit" + std::to_string(i) + ".wav",
                         AnalyzerTest::noiseHit(rate, 1.0f, 0.01f * float(i % 7), channels, uint32_t(i + 1)),
                         channels, rate);
            }
        }
        ~cBenchDomain() override { TearDown(); }
        void TestBody() override {}

        void analyzeDomain(bool iDump)
        {
            const std::vector<std::string> batches = run(arguments(list({Lua::LuaValue("user")}), Lua::LuaValue(),
                                                                   settings(), 1000),
                                                         iDump);
            benchmark::DoNotOptimize(batches.data());
        }
    };

    void BM_AnalyzeDomain(benchmark::State& ioState)
    {
        cBenchDomain domain;
        const bool dump = ioState.range(0) != 0;
        for (auto _ : ioState)
            domain.analyzeDomain(dump);
        ioState.SetItemsProcessed(int64_t(ioState.iterations()) * kFiles);
        ioState.SetLabel(dump ? "export" : "coordinates");
    }
}

BENCHMARK(BM_AnalyzeDomain)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
