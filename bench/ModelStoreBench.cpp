// Model store access by id beside a plain std::atomic<float> array, on one and four threads.
// Float reads all threads share; float and string writes go to objects of the writing thread.
// Every write is a real change (it notifies, though nobody listens). "Virtual/getFloat" reads the
// plain array through a virtual call, to show what the interface call alone costs. At the end the
// program prints the store's time per operation over the plain array's for each pair.

#include "platform/common/Model.h"

#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <map>
#include <string>

namespace
{
    constexpr int kObjects = 256;  // a power of two
    constexpr int kPerThread = 64;

    struct cFixture
    {
        cFixture() : fStore(Model::makeStore(kObjects + 16))
        {
            for (int k = 0; k < kObjects; ++k)
            {
                fIds[static_cast<size_t>(k)] = fStore->declare(("Value" + std::to_string(k)).c_str(), Model::kKindFloat);
                fStore->setFloat(fIds[static_cast<size_t>(k)], static_cast<float>(k));
                fPlain[static_cast<size_t>(k)].store(static_cast<float>(k));
            }
        }
        Model::tStore fStore;
        std::array<int, kObjects> fIds{};
        std::array<std::atomic<float>, kObjects> fPlain{};
    };

    cFixture& fixture()
    {
        static cFixture sFixture;
        return sFixture;
    }

    void storeGetFloat(benchmark::State& ioState)
    {
        cFixture& f = fixture();
        unsigned k = static_cast<unsigned>(ioState.thread_index()) * kPerThread;
        float sum = 0.0f;
        for (auto _ : ioState)
            sum += f.fStore->getFloat(f.fIds[k++ & (kObjects - 1)]);
        benchmark::DoNotOptimize(sum);
    }

    void plainGetFloat(benchmark::State& ioState)
    {
        cFixture& f = fixture();
        unsigned k = static_cast<unsigned>(ioState.thread_index()) * kPerThread;
        float sum = 0.0f;
        for (auto _ : ioState)
            sum += f.fPlain[k++ & (kObjects - 1)].load();
        benchmark::DoNotOptimize(sum);
    }

    // The cost of the call alone: a virtual getter over the plain array, as the store is reached
    // through its interface.
    class iFloatSource
    {
    public:
        virtual float get(int iIndex) = 0;
        virtual ~iFloatSource() = default;
    };
    class cPlainSource final : public iFloatSource
    {
    public:
        float get(int iIndex) override { return fixture().fPlain[static_cast<size_t>(iIndex)].load(); }
    };
    iFloatSource* gSource = nullptr;

    void virtualGetFloat(benchmark::State& ioState)
    {
        static cPlainSource sSource;
        gSource = &sSource;
        benchmark::DoNotOptimize(gSource);
        cFixture& f = fixture();
        unsigned k = static_cast<unsigned>(ioState.thread_index()) * kPerThread;
        float sum = 0.0f;
        for (auto _ : ioState)
            sum += gSource->get(f.fIds[k++ & (kObjects - 1)] & (kObjects - 1));
        benchmark::DoNotOptimize(sum);
    }

    void storeSetFloat(benchmark::State& ioState)
    {
        cFixture& f = fixture();
        const unsigned base = static_cast<unsigned>(ioState.thread_index()) * kPerThread;
        unsigned k = 0;
        for (auto _ : ioState)
        {
            f.fStore->setFloat(f.fIds[base + (k % kPerThread)], static_cast<float>(k));
            ++k;
        }
    }

    void plainSetFloat(benchmark::State& ioState)
    {
        cFixture& f = fixture();
        const unsigned base = static_cast<unsigned>(ioState.thread_index()) * kPerThread;
        unsigned k = 0;
        for (auto _ : ioState)
        {
            f.fPlain[base + (k % kPerThread)].store(static_cast<float>(k));
            ++k;
        }
    }

    void storeSetString(benchmark::State& ioState)
    {
        cFixture& f = fixture();
        const unsigned base = static_cast<unsigned>(ioState.thread_index()) * kPerThread;
        const char* const texts[2] = {"parameter text A", "parameter text B"};
        unsigned k = 0;
        for (auto _ : ioState)
        {
            // Alternates per object, so every write changes the value.
            f.fStore->setString(f.fIds[base + (k % kPerThread)], texts[(k / kPerThread) & 1], 16);
            ++k;
        }
    }

    // Prints the usual table, then the ratio of every "Store/x" to its "Plain/x".
    class cRatioReporter : public benchmark::ConsoleReporter
    {
    public:
        void ReportRuns(const std::vector<Run>& iRuns) override
        {
            ConsoleReporter::ReportRuns(iRuns);
            for (const Run& run : iRuns)
            {
                if (!run.error_occurred && run.run_type == Run::RT_Iteration)
                    fTimes[run.benchmark_name()] = run.GetAdjustedRealTime();
            }
        }

        void Finalize() override
        {
            ConsoleReporter::Finalize();
            std::printf("\nstore time / plain std::atomic<float> array time (wall time per operation):\n");
            for (const auto& entry : fTimes)
            {
                const std::string& name = entry.first;
                if (name.compare(0, 6, "Store/") != 0)
                    continue;
                const auto plain = fTimes.find("Plain/" + name.substr(6));
                if (plain == fTimes.end() || plain->second <= 0.0)
                    continue;
                std::printf("  %-32s %6.2fx  (%.2f ns vs %.2f ns)\n", name.substr(6).c_str(),
                            entry.second / plain->second, entry.second, plain->second);
            }
            std::printf("store time / the same array read through a virtual call:\n");
            for (const auto& entry : fTimes)
            {
                const std::string& name = entry.first;
                const auto call = name.compare(0, 6, "Store/") == 0 ? fTimes.find("Virtual/" + name.substr(6))
                                                                     : fTimes.end();
                if (call != fTimes.end() && call->second > 0.0)
                    std::printf("  %-32s %6.2fx  (%.2f ns vs %.2f ns)\n", name.substr(6).c_str(),
                                entry.second / call->second, entry.second, call->second);
            }
        }

    private:
        std::map<std::string, double> fTimes;
    };
}

BENCHMARK(plainGetFloat)->Name("Plain/getFloat")->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(storeGetFloat)->Name("Store/getFloat")->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(virtualGetFloat)->Name("Virtual/getFloat")->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(plainSetFloat)->Name("Plain/setFloat")->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(storeSetFloat)->Name("Store/setFloat")->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(storeSetString)->Name("Store/setString")->Threads(1)->Threads(4)->UseRealTime();

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    cRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
