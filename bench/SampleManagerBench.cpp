// The sample manager's loader and its rings:
// - loader throughput in clusters per second: many streamed TQAC samples (real files, in the page
//   cache after the first pass) are asked for whole at once; the loader opens each one and loads
//   every cluster of it, and the run ends when the manager is idle;
// - the audio thread's push latency: one load job pushed into the ring (and an unload scheduled)
//   while the loader drains the ring on its own thread, in nanoseconds per call.

#include "drums/DrumsTestSupport.h"
#include "platform/audio/drums/SampleManager.h"
#include "platform/audio/drums/TQACSample.h"
#include "platform/common/StringUtils.h"
#include "tavrin/archives/ExternalResourceCatalog.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

namespace
{
    using namespace DrumsTest;

    constexpr int32_t kClustersPerSample = 24;
    constexpr int kMostStreams = 256;

    // kMostStreams files of one sample each in a folder removed at exit.
    const std::string& sampleFolder()
    {
        static const std::string sFolder = [] {
            const cTQACFixture file(kClustersPerSample * 2048, false);
            std::random_device random;
            const std::filesystem::path folder =
                std::filesystem::temp_directory_path() / ("qvr-bench-" + std::to_string(random()));
            std::filesystem::create_directories(folder);
            for (int i = 0; i < kMostStreams; ++i)
            {
                std::ofstream out(folder / ("S" + std::to_string(i) + ".tqac"), std::ios::binary);
                out.write(reinterpret_cast<const char*>(file.fBytes.data()), static_cast<std::streamsize>(file.fBytes.size()));
            }
            static const std::filesystem::path sRemove = folder;
            std::atexit([] {
                std::error_code ignored;
                std::filesystem::remove_all(sRemove, ignored);
            });
            return folder.string() + "/";
        }();
        return sFolder;
    }

    void waitIdle(iAESampleManager& iManager)
    {
        while (!iManager.IsIdle())
            std::this_thread::yield();
    }

    void BM_LoaderThroughput(benchmark::State& state)
    {
        const int streams = static_cast<int>(state.range(0));
        auto catalog = std::make_shared<cQZExternalResourceCatalog>(utf8ToWide(sampleFolder()));
        int64_t clusters = 0;
        for (auto _ : state)
        {
            state.PauseTiming();
            auto manager = scAESampleManager::Create();
            auto* owner = static_cast<scAESampleManager*>(manager.get());
            std::vector<iAESampleDataSupplier*> samples;
            for (int i = 0; i < streams; ++i)
            {
                const std::string name = "S" + std::to_string(i);
                const int index = catalog->indexOf(utf8ToWide(name + ".tqac").c_str());
                owner->onResourceFound("Kit/", name + ".tqac", cResourceRef(catalog, index));
                samples.push_back(manager->FindSample(name));
                samples.back()->AddUse(1);
            }
            manager->Start();
            state.ResumeTiming();
            for (iAESampleDataSupplier* sample : samples)
                sample->RequestData(3, 0, -1);
            waitIdle(*manager);
            state.PauseTiming();
            for (iAESampleDataSupplier* sample : samples)
                if (!sample->IsDataReady(0, kClustersPerSample * 2048))
                    state.SkipWithError("a sample was not loaded");
            clusters += int64_t(streams) * kClustersPerSample;
            manager->Stop();
            manager.reset();
            state.ResumeTiming();
        }
        state.counters["clusters/s"] = benchmark::Counter(static_cast<double>(clusters), benchmark::Counter::kIsRate);
    }
    BENCHMARK(BM_LoaderThroughput)->Arg(8)->Arg(64)->Arg(kMostStreams)->Unit(benchmark::kMillisecond)->UseRealTime();

    // A supplier whose jobs cost nothing: what is measured is the ring.
    class cFreeSupplier : public cRecordingSupplier
    {
    public:
        cFreeSupplier() : cRecordingSupplier("free", 1000) {}
        int32_t ProcessLoadJob(const cAESampleJob& iJob, int32_t) override { return iJob.fNumClusters; }
        void Unload(int32_t) override {}
    };

    void BM_AudioThreadPushJob(benchmark::State& state)
    {
        scAESampleManager manager;
        cFreeSupplier supplier;
        manager.Start();
        cAESampleJob job{2, 0, &supplier, 0, 1};
        int32_t counter = 0;
        for (auto _ : state)
        {
            job.fFirstCluster = counter++;
            benchmark::DoNotOptimize(manager.PushJobs(1, &job));
        }
        state.SetItemsProcessed(state.iterations());
        waitIdle(manager);
        manager.Stop();
    }
    BENCHMARK(BM_AudioThreadPushJob)->Unit(benchmark::kNanosecond);

    void BM_AudioThreadScheduleUnload(benchmark::State& state)
    {
        scAESampleManager manager;
        cFreeSupplier supplier;
        manager.Start();
        int32_t generation = 0;
        for (auto _ : state)
            if (!manager.ScheduleUnload(&supplier, &generation))
                std::this_thread::yield();  // the ring is full until the loader drains it
        state.SetItemsProcessed(state.iterations());
        manager.Stop();
    }
    BENCHMARK(BM_AudioThreadScheduleUnload)->Unit(benchmark::kNanosecond);
}
