// Each effect block's 64-frame batch at 44.1 kHz stereo, as the engine asks for it (the block's
// drive when it is a driven block, then a pull of its output fed by a noise source), with audible
// input and with silent input once the tails are spent, as a real-time factor ("rt_factor":
// seconds of audio per second of work). The knobs are set off their neutral values so that every
// block does its work. After the table, each silent row is compared with its audible one: the goal
// is a cost under a tenth.

#include "BenchRatioReporter.h"

#include "platform/audio/BlockSystem.h"
#include "platform/audio/DriveManager.h"
#include "platform/audio/drums/MultiSampleStack.h"
#include "platform/audio/drums/SampleManager.h"
#include "platform/audio/drums/TestSampleDataSupplier.h"
#include "platform/audio/dsp/MultiSample.h"
#include "platform/audio/effects/EffectBlockTypes.h"
#include "platform/common/Model.h"
#include "platform/common/ModelUtils.h"
#include "platform/common/NumericUtils.h"

#include "../tests/TavrinGlobalsTestBase.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

namespace
{
    // The simple reverb's silent batches carry its tail for ever: it has no silent state to reach.
    const char* const kTypes[] = {"cGain",        "cDelay",      "cChorus",       "cFlutter",   "cPhaser",
                                  "cTransientShaper", "cTransientShaperFX", "cReso12", "cReso1", "cResoX",
                                  "cBitColor",    "cClickFix",   "cCrossover",    "cEnvelopeTrig", "cLimiter",
                                  "cStereoWidth", "cSmoothDelay", "cTremolo",     "cWobbler",   "cSimpleComp",
                                  "cSimpleReverb", "cSampleDegrader", "cPitchShifter", "cNoise", "cNoiseFX"};
    constexpr int kTypeCount = static_cast<int>(sizeof(kTypes) / sizeof(kTypes[0]));

    // The noise blocks' stacks: one stack of the engine's white-noise test sample per noise type.
    class cNoiseServices : public QVR::Test::cTavrinGlobalsTestBase
    {
    public:
        cNoiseServices()
        {
            fManager->registerSample("NoL001S0000CL_take", std::make_unique<Block::cTestSampleDataSupplier>());
            fStack = createMultiSampleStack("Noise", "Noise\n1\t40\n\n\n0\n --- Layer 1 ---\n0\t\t\t\tNoL001S0000CL_take.wav\n",
                                            1, 16.0, 0, fManager);
        }
        std::shared_ptr<iMultiSample> getStack(int32_t, int32_t) override { return fStack; }

        std::shared_ptr<scAESampleManager> fManager = std::make_shared<scAESampleManager>();
        std::shared_ptr<iMultiSample> fStack;
    };

    class cNoiseSource : public Block::abcBlock
    {
    public:
        explicit cNoiseSource(const Block::cBlockConstructArgs& iArgs) : abcBlock(iArgs)
        {
            fPortManager->registerPort(&fOutput, "out", Block::kFirstOutputPort, 2);
            teqSrand(3);
            for (float& sample : fNoise)
                sample = static_cast<float>(teqRand()) / kTeqRandMax - 0.5f;
        }
        void prepare(float) override {}
        void process(uint32_t, Block::cAudioBatchBuffer& ioBatch) override
        {
            ioBatch.fGain = fSilent ? 0.0f : 1.0f;
            if (fSilent)
                return;
            const int offset = (ioBatch.fStamp / 64) % 15 * 64;
            for (int c = 0; c < ioBatch.fNumChannels; ++c)
                Block::copyFloats(64, ioBatch.fChannels[c], fNoise + offset + c * 17);
        }
        void processMidi(uint32_t, Block::cMidiBatch&) override {}
        void drive(uint32_t) override {}
        void activate(uint32_t, uint32_t iStamp) override { Block::activateConnection(fOutput, iStamp); }

        bool fSilent = false;
        float fNoise[1024 + 64] = {};
        Block::cConnection* fOutput = nullptr;
    };

    struct cGraph
    {
        Model::tStore fModel = Model::makeStore(4000);
        Model::tObserverHandle fObserverHandle = fModel->createObserverHandle(nullptr, false, -1);
        Model::tObserverHandle fBindingHandle = fModel->createObserverHandle(nullptr, false, 20000);
        std::shared_ptr<Block::cDriveManager> fDrives = std::make_shared<Block::cDriveManager>();
        std::shared_ptr<cNoiseServices> fServices = std::make_shared<cNoiseServices>();
        std::shared_ptr<cNoiseSource> fSource;
        std::shared_ptr<Block::iBlock> fEffect;
        bool fDriven = false;
        int fPositionId = -1;
        Block::cAudioBatchBuffer fBatch{2};
        int32_t fStamp = 0;

        Block::cBlockConstructArgs args(const std::string& iPath, const std::string& iType, const std::string& iConfig,
                                        const std::string& iPrefix)
        {
            Block::cBlockConstructArgs result;
            result.fPath = iPath;
            result.fType = iType;
            result.fModel = fModel;
            result.fObserverHandle = fObserverHandle;
            result.fBindingHandle = fBindingHandle;
            result.fParamPrefix = iPrefix;
            result.fConfig = iConfig;
            result.fDriveManager = fDrives;
            result.fServices = fServices;
            return result;
        }

        void set(const char* iName, float iValue)
        {
            fModel->setFloat(Model::findOrCreateFloat(fModel, iName, 0.0f, false), iValue);
        }

        explicit cGraph(const std::string& iType)
        {
            Block::registerEffectBlockTypes();
            Model::findOrCreateFloat(fModel, "TimeStamp", 0.0f, false);
            fSource = std::make_shared<cNoiseSource>(args("Root/Src", "cTest", "", ""));
            Block::makeBlockFactory()->createBlock(fEffect, args("Root/Fx", iType, "", "P_"));
            set("P_Enable", 1.0f);
            set("P_HiddenEnable", 1.0f);
            set("P_Gain", 0.5f);
            set("P_Attack", 0.8f);
            set("P_Width", 0.8f);
            set("P_Threshold", 0.5f);
            set("P_FilterEnable", 1.0f);
            set("P_1_AmpEnvEnable", 1.0f);
            set("P_NoiseLevel", 0.5f);
            fPositionId = Model::findOrCreateFloat(fModel, "HostPosition", 0.0f, false);
            fDriven = fDrives->getNumEntries() > 0;
            Block::cConnection connection;
            Block::connect(connection, fSource, "out", fEffect, "in", true);
            fEffect->getPortManager()->connect(connection);
            fEffect->prepare(44100.0f);
        }

        // Parameter changes reach the block before the timed batches (delivering them is the
        // engine's work, not the block's).
        void deliver()
        {
            fModel->processNotifications(fBindingHandle);
            fModel->processNotifications(fObserverHandle);
        }

        void batch()
        {
            // The transport moves on, so the envelope trigger's slots cycle.
            fModel->setFloat(fPositionId, static_cast<float>(fStamp % 7680));
            if (fDriven)
                fEffect->drive(static_cast<uint32_t>(fStamp));
            fBatch.fStamp = fStamp;
            fEffect->process(Block::kFirstOutputPort, fBatch);
            fStamp = (fStamp + 64) & 0xFFFFFF;
        }
    };

    void effectBatch(benchmark::State& ioState)
    {
        cDenormalGuard guard;
        const std::string type = kTypes[ioState.range(0)];
        const bool silent = ioState.range(1) != 0;
        cGraph graph(type);
        graph.deliver();
        for (int i = 0; i < 200; ++i)
            graph.batch();
        if (silent)
        {
            // Shorten the resonators' decay so their tails are spent before timing starts.
            const int decay = graph.fModel->find("P_Decay");
            if (decay != -1)
                graph.fModel->setFloat(decay, 0.2f);
            graph.deliver();
            graph.fSource->fSilent = true;
            for (int i = 0; i < 20000 && (i < 10 || graph.fBatch.fGain != 0.0f); ++i)
                graph.batch();
        }
        for (auto _ : ioState)
        {
            graph.batch();
            benchmark::DoNotOptimize(graph.fBatch.fChannels[0]);
            benchmark::ClobberMemory();
        }
        ioState.counters["rt_factor"] =
            benchmark::Counter(64.0 / 44100.0 * static_cast<double>(ioState.iterations()), benchmark::Counter::kIsRate);
        ioState.SetLabel(type + (silent ? " silent" : " audible"));
    }
}

BENCHMARK(effectBatch)->ArgNames({"block", "silent"})->ArgsProduct({benchmark::CreateDenseRange(0, kTypeCount - 1, 1), {0, 1}});

int main(int iArgc, char** iArgv)
{
    std::vector<QVRBench::tRatioRow> rows;
    for (int i = 0; i < kTypeCount; ++i)
    {
        const std::string base = "effectBatch/block:" + std::to_string(i) + "/silent:";
        rows.push_back({std::string(kTypes[i]) + " silent / audible", base + "1", base + "0", QVRBench::eCompare::eTime,
                        "< 0.1"});
    }
    return QVRBench::runWithRatios(iArgc, iArgv, rows);
}
