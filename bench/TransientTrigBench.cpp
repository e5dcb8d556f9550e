// The transient-trigger block's 64-frame batch at 44.1 kHz stereo as the engine asks for it (its
// drive, a pull of "out" and one of "outMidi"), as batches per second and as a real-time factor
// ("rt_factor": seconds of audio per second of work). With hits every 8 batches, the most
// sensitive setting and collapsing notes (10 ms hold) three fingerprint analyses are in flight
// all the time ("analyses" is their mean count); the quiet row has none.

#include "BenchRatioReporter.h"

#include "platform/audio/BlockSystem.h"
#include "platform/audio/DriveManager.h"
#include "platform/audio/analysis/AnalysisBlockTypes.h"
#include "platform/audio/analysis/TransientTrigBlock.h"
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
    constexpr int kPeriodBatches = 8;

    class cHitSource : public Block::abcBlock
    {
    public:
        explicit cHitSource(const Block::cBlockConstructArgs& iArgs) : abcBlock(iArgs)
        {
            fPortManager->registerPort(&fOutput, "out", Block::kFirstOutputPort, 2);
            fPeriod.resize(64 * kPeriodBatches);
            for (size_t t = 0; t < fPeriod.size(); ++t)
                fPeriod[t] = static_cast<float>(0.9 * std::pow(0.5, t / 80.0) * std::sin(0.4 * static_cast<double>(t)));
        }
        void prepare(float) override {}
        void process(uint32_t, Block::cAudioBatchBuffer& ioBatch) override
        {
            ioBatch.fGain = 1.0f;
            const size_t offset = static_cast<size_t>(ioBatch.fStamp / 64 % kPeriodBatches) * 64;
            for (int c = 0; c < ioBatch.fNumChannels; ++c)
                for (int k = 0; k < 64; ++k)
                    ioBatch.fChannels[c][k] = fQuiet ? 0.001f * static_cast<float>(k & 1) : fPeriod[offset + k];
        }
        void processMidi(uint32_t, Block::cMidiBatch&) override {}
        void drive(uint32_t) override {}
        void activate(uint32_t, uint32_t iStamp) override { Block::activateConnection(fOutput, iStamp); }

        bool fQuiet = false;
        std::vector<float> fPeriod;
        Block::cConnection* fOutput = nullptr;
    };

    struct cGraph
    {
        Model::tStore fModel = Model::makeStore(4000);
        Model::tObserverHandle fObserverHandle = fModel->createObserverHandle(nullptr, false, -1);
        Model::tObserverHandle fBindingHandle = fModel->createObserverHandle(nullptr, false, 20000);
        std::shared_ptr<Block::cDriveManager> fDrives = std::make_shared<Block::cDriveManager>();
        std::shared_ptr<cHitSource> fSource;
        std::shared_ptr<Block::iBlock> fBlock;
        Block::cAudioBatchBuffer fBatch{2};
        int32_t fStamp = 0;

        Block::cBlockConstructArgs args(const std::string& iPath, const std::string& iType, const std::string& iConfig)
        {
            Block::cBlockConstructArgs result;
            result.fPath = iPath;
            result.fType = iType;
            result.fModel = fModel;
            result.fObserverHandle = fObserverHandle;
            result.fBindingHandle = fBindingHandle;
            result.fParamPrefix = "T_";
            result.fConfig = iConfig;
            result.fDriveManager = fDrives;
            return result;
        }

        explicit cGraph(bool iQuiet)
        {
            Block::registerAnalysisBlockTypes();
            fSource = std::make_shared<cHitSource>(args("Root/Src", "cTest", ""));
            fSource->fQuiet = iQuiet;
            Block::makeBlockFactory()->createBlock(fBlock, args("Root/Trig", "cTransientTrig", "ch,2,wsize,256"));
            fModel->setFloat(fModel->find("T_AllowCollapseNotes"), 1.0f);
            // Most sensitive: every hit triggers although the slow envelope never settles.
            fModel->setFloat(fModel->find("T_Sense"), 1.0f);
            Block::cConnection connection;
            Block::connect(connection, fSource, "out", fBlock, "in", true);
            fBlock->getPortManager()->connect(connection);
            fBlock->prepare(44100.0f);
            fModel->processNotifications(fBindingHandle);
            fModel->processNotifications(fObserverHandle);
        }

        void batch()
        {
            fBlock->drive(static_cast<uint32_t>(fStamp));
            fBatch.fStamp = fStamp;
            fBlock->process(Block::kFirstOutputPort + 1, fBatch);
            Block::cMidiBatch midi;
            midi.fStamp = fStamp;
            fBlock->processMidi(Block::kFirstOutputPort, midi);
            benchmark::DoNotOptimize(midi.fCount);
            fStamp = (fStamp + 64) & 0xFFFFFF;
        }
    };

    void trigBatch(benchmark::State& ioState)
    {
        cDenormalGuard guard;
        const bool quiet = ioState.range(0) != 0;
        cGraph graph(quiet);
        auto& trig = dynamic_cast<Block::cTransientTrigBlock&>(*graph.fBlock);
        for (int i = 0; i < 400; ++i)
            graph.batch();
        int64_t busy = 0;
        for (auto _ : ioState)
        {
            graph.batch();
            busy += trig.getBusyAnalyses();
            benchmark::DoNotOptimize(graph.fBatch.fChannels[0]);
            benchmark::ClobberMemory();
        }
        ioState.SetItemsProcessed(ioState.iterations());
        ioState.counters["rt_factor"] =
            benchmark::Counter(64.0 / 44100.0 * static_cast<double>(ioState.iterations()), benchmark::Counter::kIsRate);
        ioState.counters["analyses"] = static_cast<double>(busy) / static_cast<double>(ioState.iterations());
        ioState.SetLabel(quiet ? "quiet input" : "hits, three analyses in flight");
    }
}

BENCHMARK(trigBatch)->ArgName("quiet")->Arg(0)->Arg(1);

int main(int iArgc, char** iArgv)
{
    return QVRBench::runWithRatios(
        iArgc, iArgv,
        {{"three analyses / quiet", "trigBatch/quiet:0", "trigBatch/quiet:1", QVRBench::eCompare::eTime, "none"}});
}
