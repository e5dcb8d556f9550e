// Cost of one 64-frame batch of the block graph, the way the engine renders it (activate the
// audio input, drive, pull the root's output), as nanoseconds and as a share of the batch's time
// budget at 44.1 kHz ("budget_%"). A chain of 20 gain-like filters is measured with and without
// the pruning pass.

#include "platform/audio/BlockSystem.h"
#include "platform/common/Model.h"
#include "platform/common/NumericUtils.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <string>

namespace
{
    // Renders a block graph batch by batch without the engine and times it. cBenchGraph builds an
    // input block, a root container and a chain of cScaleBlock filters, and then plays the
    // engine's part in renderBatch: it activates the input, drives the blocks and pulls the root's
    // output, all with one stamp. runBatches repeats this and reports the mean batch time against
    // the batch's duration.
    constexpr double kBatchBudgetSeconds = 64.0 / 44100.0;

    // Scales its batch in place: the least a real effect block does.
    class cScaleBlock : public Block::abcFilter
    {
    public:
        explicit cScaleBlock(const Block::cBlockConstructArgs& iArgs) : abcFilter(iArgs) {}
        void render(Block::cAudioBatchBuffer& ioBatch) override
        {
            // A silent batch costs no arithmetic, which is why the input has to hold a signal,
            // here a sine. Twenty of these blocks leave 0.999^20, about 98 %, of the level.
            if (ioBatch.isSilent())
                return;
            for (int c = 0; c < ioBatch.fNumChannels; ++c)
                for (int k = 0; k < Block::kBatchFrames; ++k)
                    ioBatch.fChannels[c][k] *= 0.999f;
        }
    };

    struct cBenchGraph
    {
        Model::tStore fModel = Model::makeStore(1000);
        std::shared_ptr<Block::cDriveManager> fDrives = std::make_shared<Block::cDriveManager>();
        Block::cAudioBatchBuffer fInput{2};
        Block::cAudioBatchBuffer fOutput{2};
        std::shared_ptr<Block::iBlock> fAudioIn;
        std::shared_ptr<Block::cContainer> fRoot;
        Block::cConnection fOutputConnection;
        int32_t fStamp = 0;

        Block::cBlockConstructArgs args(const std::string& iPath, const std::string& iType, const std::string& iConfig)
        {
            Block::cBlockConstructArgs result;
            result.fPath = iPath;
            result.fType = iType;
            result.fModel = fModel;
            result.fConfig = iConfig;
            result.fDriveManager = fDrives;
            return result;
        }

        explicit cBenchGraph(int iChainLength, bool iPrune)
        {
            // The input block gets the address of fInput, which is filled further down, so this
            // object must stay where it was built.
            Block::createAudioInBlock(fAudioIn, args("AudioIn", "cAudioIn", "2"), &fInput);
            fRoot = std::make_shared<Block::cContainer>(args("Root", "cContainer", "in,2,out,2"));
            std::string previous = "inAudio";
            for (int k = 1; k <= iChainLength; ++k)
            {
                const std::string name = "Gain" + std::to_string(k);
                fRoot->addBlock(name, std::make_shared<cScaleBlock>(args("Root/" + name, "cGain", "")));
                fRoot->connect(previous, name + ".in");
                previous = name + ".out";
            }
            // With a chain length of 0 previous is still "inAudio", so the input goes straight to
            // the output: the empty root.
            fRoot->connect(previous, "outAudio");
            // Pruned before feeding, preparing and building the drive list, so that these see the
            // graph in its final shape.
            if (iPrune)
                Block::optimiseGraph(*fRoot);
            // The engine feeds the root's input from the audio input block.
            Block::cConnection feed;
            Block::connect(feed, fAudioIn, "out", fRoot, "inAudio", true);
            fRoot->getPortManager()->connect(feed);
            fRoot->prepare(44100.0f);
            fDrives->rebuildDriveList();
            // Serves as the pulling end: renderBatch uses fFrom and fFromPort, while the to side
            // only repeats the root with an empty port name.
            Block::connect(fOutputConnection, fRoot, "outAudio", fRoot, "", false);
            for (int c = 0; c < 2; ++c)
                for (int k = 0; k < Block::kBatchFrames; ++k)
                    fInput.fChannels[c][k] = std::sin(0.05f * static_cast<float>(k + c));
        }

        void renderBatch()
        {
            const cDenormalGuard denormals;
            fAudioIn->activate(0, static_cast<uint32_t>(fStamp));
            fDrives->driveAll(static_cast<uint32_t>(fStamp));
            fOutputConnection.fActive = true;
            fOutput.fStamp = fStamp;
            fOutputConnection.fFrom->process(fOutputConnection.fFromPort, fOutput);
            // Adds a batch's frames and wraps at 24 bits: after 262,144 batches of 64 frames the
            // sum is 16,777,216, which the mask turns into 0. The stamp stays a multiple of 64 and
            // never goes negative.
            fStamp = (fStamp + Block::kBatchFrames) & 0xFFFFFF;
        }
    };

    void runBatches(benchmark::State& ioState, cBenchGraph& ioGraph)
    {
        const auto start = std::chrono::steady_clock::now();
        for (auto _ : ioState)
        {
            ioGraph.renderBatch();
            benchmark::DoNotOptimize(ioGraph.fOutput.fChannels[0][0]);
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (ioState.iterations() > 0)
            ioState.counters["budget_%"] =
                100.0 * seconds / static_cast<double>(ioState.iterations()) / kBatchBudgetSeconds;
    }

    void BM_EmptyRootBatch(benchmark::State& ioState)
    {
        cBenchGraph graph(0, false);
        runBatches(ioState, graph);
    }
    BENCHMARK(BM_EmptyRootBatch);

    void BM_TwentyGainChainBatch(benchmark::State& ioState)
    {
        // Built and pruned before the timed loop, so neither counts in the figures.
        cBenchGraph graph(20, ioState.range(0) != 0);
        ioState.SetLabel(ioState.range(0) != 0 ? "pruned" : "unpruned");
        runBatches(ioState, graph);
    }
    BENCHMARK(BM_TwentyGainChainBatch)->Arg(0)->Arg(1);
}
