// Cost of the engine's process for one 64-frame batch, as nanoseconds and as a share of the batch's
// time budget at 44.1 kHz ("budget_%", 1.45 ms): an empty root that passes its input on, a chain
// of 20 gain blocks built and handed over as the GUI does it (with and without the pruning
// pass), and a batch that delivers 100 changes of 1000 bound parameters beside a quiet one.

#include "BenchRatioReporter.h"
#include "TavrinGlobalsTestBase.h"
#include "audioengine/EngineTestBlocks.h"

#include "platform/common/ModelUtils.h"
#include "tavrin/audioengine/TavrinAudioEngine.h"
#include "tavrin/globals/TavrinGlobalsInterface.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

namespace
{
    // Times the engine's process call on one 64-frame batch at a time. cBenchServices answers
    // resource requests from Lua files in a temporary folder, and cBenchEngine installs it through
    // the globals factory before it creates the engine. The graph comes either from the boot
    // script or from beginRoot, add and handOver, which leave a root's token in the model; prepare
    // has to follow, and only then are batches timed. setBudget turns the summed seconds into
    // shares of the batch's duration, and main pairs the rows to be compared.
    constexpr double kBatchBudgetSeconds = 64.0 / 44100.0;

    // The app and luasystem domains as folders of a temporary tree.
    class cBenchServices : public QVR::Test::cTavrinGlobalsTestBase
    {
    public:
        cBenchServices()
            : fRoot(std::filesystem::temp_directory_path() / ("qvr-engine-bench-" + std::to_string(std::random_device()())))
        {
            write("luasystem", "BaseSystem.lua", "function luaErrorFunc(m) return m end\nfunction luaModelChange() end\n");
            write("app", "BusesLayout.lua",
                  "return { { [\"in\"] = { {\"In\", \"stereo\", true, false} }, out = { {\"Out\", \"stereo\", true, false} } } }\n");
        }
        ~cBenchServices() override
        {
            // The error_code overload reports failure instead of throwing, which a destructor must
            // not do; a folder that cannot be removed is left behind.
            std::error_code ignored;
            std::filesystem::remove_all(fRoot, ignored);
        }
        void write(const std::string& iDomain, const std::string& iName, const std::string& iText)
        {
            std::filesystem::create_directories(fRoot / iDomain);
            std::ofstream(fRoot / iDomain / iName) << iText;
        }
        bool resourceExists(const char* iDomain, const char* iPath, bool) override
        {
            return std::filesystem::is_regular_file(fRoot / iDomain / iPath);
        }
        std::string& getTextResource(const char* iDomain, const char* iPath, bool, std::string& oText) override
        {
            std::ifstream in(fRoot / iDomain / iPath);
            std::stringstream text;
            // A file that did not open adds no characters, so a missing resource gives an empty
            // text and no error.
            text << in.rdbuf();
            oText = text.str();
            return oText;
        }
        std::string getFullPath(const char* iDomain, const char* iPath, bool) override
        {
            return (fRoot / iDomain / iPath).string();
        }

    private:
        std::filesystem::path fRoot;
    };

    struct cBenchEngine
    {
        std::shared_ptr<cBenchServices> fServices = std::make_shared<cBenchServices>();
        // Declared ahead of the two handles because their initialisers call it: members are set up
        // in declaration order, and below them it would be used before it is built.
        Model::tStore fModel = Model::makeStore(8000);
        Model::tObserverHandle fEngineHandle = fModel->createObserverHandle(nullptr, false, -1);
        Model::tObserverHandle fBindingHandle = fModel->createObserverHandle(nullptr, false, 20000);
        std::shared_ptr<Block::cDriveManager> fDrives = std::make_shared<Block::cDriveManager>();
        std::unique_ptr<iAudioEngine> fEngine;
        std::shared_ptr<Block::iBlock> fRoot;
        LiveObjects::cToken fRootToken;
        // 2 does not convert to a vector implicitly, so the braces pick the count-and-value
        // constructor: two channels of 64 samples. They are never resized, which keeps the
        // pointers in fChannels valid.
        std::vector<std::vector<float>> fHost{2, std::vector<float>(64)};
        float* fChannels[2] = {fHost[0].data(), fHost[1].data()};

        explicit cBenchEngine(const std::string& iBootScript)
        {
            std::shared_ptr<iTavrinGlobals> held = fServices;
            setTavrinGlobalsFactory([held] { return held; });
            fServices->write("app", "AudioBoot.lua", iBootScript);
            fEngine = AudioEngine_createInstance();
            EngineTest::addTestBlockTypes(*fEngine->getBlockFactory());
            fEngine->init(fModel, fEngineHandle, fBindingHandle, fDrives);
        }
        ~cBenchEngine()
        {
            // The engine goes first, while the factory still gives out the services. The empty
            // factory then drops the lambda's share of them, so that the temporary folder can go
            // with this object.
            fEngine.reset();
            setTavrinGlobalsFactory(tTavrinGlobalsFactory());
        }

        Block::cBlockConstructArgs args(const std::string& iName, const std::string& iType, const std::string& iConfig,
                                        const std::string& iPrefix)
        {
            // iPrefix keeps the parameters of equal blocks apart in the one model: prefix "B3_"
            // leads to names such as "B3_P7", which the delivery benchmark looks up.
            Block::cBlockConstructArgs result;
            result.fPath = "Root/" + iName;
            result.fType = iType;
            result.fModel = fModel;
            result.fObserverHandle = fEngineHandle;
            result.fBindingHandle = fBindingHandle;
            result.fParamPrefix = iPrefix;
            result.fConfig = iConfig;
            result.fDeclareInSet = true;
            result.fDriveManager = fDrives;
            return result;
        }
        void add(const std::string& iName, const std::string& iType, const std::string& iConfig = "",
                 const std::string& iPrefix = "")
        {
            std::shared_ptr<Block::iBlock> block;
            fEngine->getBlockFactory()->createBlock(block, args(iName, iType, iConfig, iPrefix));
            fRoot->asConstruct()->addBlock(iName, block);
        }
        // A root built as the GUI builds one, handed over through "AudioRootPtr".
        void beginRoot() { fRoot = createRootContainerBlock(fEngine->getBlockFactory(), fModel); }
        void handOver(bool iPrune)
        {
            if (iPrune)
                Block::optimiseGraph(*fRoot);
            // The model is given only what get() returns, so the token itself stays in a member
            // until after the engine is gone.
            fRootToken = LiveObjects::cToken(fRoot);
            writeAudioRootTokens(fModel, fModel->find("AudioRootPtr"), {fRootToken.get()});
        }
        void prepare()
        {
            fEngine->prepare(2, 2, 44100.0f, 64, false);
            for (int c = 0; c < 2; ++c)
                for (int k = 0; k < 64; ++k)
                    fHost[c][k] = std::sin(0.05f * static_cast<float>(k + c));
            process();  // the first call after prepare runs no batch
        }
        // The buffers are not refilled between calls: whatever one call leaves in fHost is the
        // input of the next.
        void process() { fEngine->process(64, fChannels, 2, 2, 0, nullptr); }
    };

    // "budget_%" from the wall clock, "cpu_budget_%" from the processor time of the process (the
    // two differ on a loaded machine, where the wall clock also counts time spent descheduled).
    void setBudget(benchmark::State& ioState, double iSeconds, double iCpuSeconds)
    {
        if (ioState.iterations() == 0)
            return;
        const double iterations = static_cast<double>(ioState.iterations());
        // Example: 1000 batches in 0.0145 s are 14.5 us each, and of a budget of 1451 us that is
        // 1.0 %.
        ioState.counters["budget_%"] = 100.0 * iSeconds / iterations / kBatchBudgetSeconds;
        ioState.counters["cpu_budget_%"] = 100.0 * iCpuSeconds / iterations / kBatchBudgetSeconds;
    }
    double cpuSeconds() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

    void runBatches(benchmark::State& ioState, cBenchEngine& ioEngine)
    {
        const auto start = std::chrono::steady_clock::now();
        const double cpuStart = cpuSeconds();
        for (auto _ : ioState)
        {
            ioEngine.process();
            benchmark::DoNotOptimize(ioEngine.fHost[0][0]);
        }
        setBudget(ioState, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
                  cpuSeconds() - cpuStart);
    }

    void BM_EngineEmptyRoot(benchmark::State& ioState)
    {
        // The boot script joins input to output itself, so nothing is built or handed over here;
        // the other benchmarks start with an empty script and bring their own root.
        cBenchEngine engine("cpp:proc('connect', 'inAudio', 'outAudio')\n");
        engine.prepare();
        runBatches(ioState, engine);
    }
    BENCHMARK(BM_EngineEmptyRoot);

    void BM_EngineTwentyGains(benchmark::State& ioState)
    {
        const bool prune = ioState.range(0) != 0;
        ioState.SetLabel(prune ? "pruned" : "unpruned");
        cBenchEngine engine("");
        engine.beginRoot();
        std::string from = "inAudio";
        // from is the open end of the chain: inAudio feeds Gain1.in, Gain1.out feeds Gain2.in, and
        // after the loop Gain20.out is left for outAudio, 21 connections in all.
        for (int k = 1; k <= 20; ++k)
        {
            const std::string name = "Gain" + std::to_string(k);
            engine.add(name, "cTestGain", "", name + "_");
            engine.fRoot->asConstruct()->connect(from, name + ".in");
            from = name + ".out";
        }
        engine.fRoot->asConstruct()->connect(from, "outAudio");
        engine.handOver(prune);
        engine.prepare();
        runBatches(ioState, engine);
    }
    BENCHMARK(BM_EngineTwentyGains)->Arg(0)->Arg(1);

    // 1000 parameters bound on the binding handle (ten blocks of 100); range(0) changes of them are
    // queued before each batch (outside the timing) and delivered by the batch.
    void BM_EngineParameterDelivery(benchmark::State& ioState)
    {
        const int changes = static_cast<int>(ioState.range(0));
        cBenchEngine engine("");
        engine.beginRoot();
        for (int b = 0; b < 10; ++b)
            engine.add("Params" + std::to_string(b), "cTestParams", "100", "B" + std::to_string(b) + "_");
        // The only block connected to the audio path; the ten parameter blocks have no
        // connections, so the two rows differ in the changes delivered and not in the audio work.
        engine.add("Gain", "cTestGain", "", "G_");
        engine.fRoot->asConstruct()->connect("inAudio", "Gain.in");
        engine.fRoot->asConstruct()->connect("Gain.out", "outAudio");
        engine.handOver(true);
        engine.prepare();
        std::vector<int> ids;
        // Ids are looked up ahead so that finding by name stays out of the loop; block b's
        // parameter k lands at index 100 * b + k.
        for (int b = 0; b < 10; ++b)
            for (int k = 0; k < 100; ++k)
                ids.push_back(engine.fModel->find(("B" + std::to_string(b) + "_P" + std::to_string(k)).c_str()));
        size_t next = 0;
        float value = 0.0f;
        double seconds = 0.0;
        double cpu = 0.0;
        for (auto _ : ioState)
        {
            ioState.PauseTiming();
            value += 0.001f;
            // 7 and 1000 share no factor, so the steps reach all 1000 parameters before one
            // repeats: the first batch of 100 takes indexes 0, 7, 14 up to 693, the second starts
            // at 700.
            for (int k = 0; k < changes; ++k)
                engine.fModel->setFloat(ids[(next++ * 7) % ids.size()], value);
            ioState.ResumeTiming();
            // Timed by hand because runBatches would count the queueing above as well. The wall
            // interval encloses both processor-clock reads, so seconds includes their small cost.
            const auto start = std::chrono::steady_clock::now();
            const double cpuStart = cpuSeconds();
            engine.process();
            cpu += cpuSeconds() - cpuStart;
            seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            benchmark::DoNotOptimize(engine.fHost[0][0]);
        }
        setBudget(ioState, seconds, cpu);
    }
    BENCHMARK(BM_EngineParameterDelivery)->Arg(0)->Arg(100);
}

int main(int argc, char** argv)
{
    // The names must match the registered ones, with the argument after a slash: Arg(100) gives
    // "BM_EngineParameterDelivery/100". A changed Arg has to be changed here too.
    return QVRBench::runWithRatios(
        argc, argv,
        {{"20 gains unpruned vs empty root", "BM_EngineTwentyGains/0", "BM_EngineEmptyRoot", QVRBench::eCompare::eTime,
          "budget: empty < 1%, 20 gains < 3%"},
         {"20 gains pruned vs unpruned", "BM_EngineTwentyGains/1", "BM_EngineTwentyGains/0", QVRBench::eCompare::eTime,
          "at most 1"},
         {"100 of 1000 params delivered vs 0", "BM_EngineParameterDelivery/100", "BM_EngineParameterDelivery/0",
          QVRBench::eCompare::eTime, "see budget_%"}});
}
