// The drum sampler block made by the block factory from a kit description, against the services
// object's real scan of WAV files (written with libsndfile) and stack files: its ports, parameters
// and drive registration, one render per stamp however many ports are pulled, silent outputs,
// the voice-count limits, loading progress through the idle tick, re-activation of its outputs
// when MIDI arrives while it is driven, and its withdrawal from the drive manager.

#include "MidiHitsBlock.h"
#include "ServicesTestSupport.h"

#include "platform/audio/BlockFactory.h"
#include "platform/audio/DriveManager.h"
#include "platform/audio/PWSampler/PWSamplerBlock.h"
#include "platform/audio/drums/MultiSampleStack.h"
#include "platform/audio/drums/SampleManager.h"
#include "platform/common/Exceptions.h"
#include "platform/common/Model.h"
#include "platform/common/ModelUtils.h"
#include "tavrin/services/SampleScanning.h"
#include "tavrin/services/TavrinGlobals.h"
#include "tavrin/services/TavrinLogInitializer.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <chrono>
#include <cmath>
#include <thread>

using namespace QVR::Test;

namespace
{
    std::string lines(std::initializer_list<std::string> iLines)
    {
        std::string text;
        for (const std::string& line : iLines)
            text += line + "\n";
        return text;
    }

    // 32-bit float PCM at 44.1 kHz, iChannels interleaved; every channel holds an impulse of 1.0 at
    // frame 0 and iTail elsewhere.
    void writeImpulseWav(const std::string& iPath, int iChannels, int iFrames, float iTail)
    {
        std::filesystem::create_directories(std::filesystem::path(iPath).parent_path());
        SF_INFO info{};
        info.samplerate = 44100;
        info.channels = iChannels;
        info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
        SNDFILE* file = sf_open(iPath.c_str(), SFM_WRITE, &info);
        ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
        std::vector<float> samples(size_t(iChannels * iFrames), iTail);
        for (int channel = 0; channel < iChannels; ++channel)
            samples[size_t(channel)] = 1.0f;
        sf_writef_float(file, samples.data(), iFrames);
        sf_close(file);
    }

    // "Main" (2 channels) and "Kick" (1). A slot row without a pair's cells routes it to the engine
    // channels of the same numbers.
    const std::string kKit = lines({
        "OutPortName\tChannels",
        "Main\t2\tMainL\tMainR",
        "Kick\t1\tKickMono",
        "---",
        "KPSlotName\tVoiceStealingGroup\tMonoMix\tOH_L\tOH_R",
        "Kick\tA\tKickMono\tMainL\tMainR",
        "Snare\tB\tKickMono",
        "---",
        "Note\tSlot\tStroke",
        "36\tKick\tHIT",
        "38\tSnare\tHIT",
    });

    // The consumer of an output: counts the activations it receives.
    class cSink : public Block::iProcessor
    {
    public:
        void prepare(float) override {}
        void process(uint32_t, Block::cAudioBatchBuffer&) override {}
        void processMidi(uint32_t, Block::cMidiBatch&) override {}
        void drive(uint32_t) override {}
        void activate(uint32_t, uint32_t) override { ++fActivations; }
        Block::iBlock* asBlock() override { return nullptr; }
        Block::cPortManager* getOwnerPortManager() override { return nullptr; }

        int fActivations = 0;
    };

    // Every value written to one Model float.
    class cValueLog : public Model::iObserver
    {
    public:
        ~cValueLog() override
        {
            if (fStore)
                fStore->removeListener(fHandle, fId, 0, this);
        }
        void watch(const Model::tStore& iStore, const char* iName)
        {
            fStore = iStore;
            fId = iStore->find(iName);
            fHandle = iStore->createObserverHandle(this, true, -1);
            iStore->addListener(fHandle, fId, 0, this, true);
        }
        void objectChanged(int iId, int, Model::cNotificationItem*) override { fValues.push_back(fStore->getFloat(iId)); }

        Model::tStore fStore;
        Model::tObserverHandle fHandle;
        int fId = -1;
        std::vector<float> fValues;
    };

    class PWSamplerBlock : public cHermeticFolders
    {
    protected:
        void SetUp() override
        {
            cHermeticFolders::SetUp();
            setSampleEngineFactories(&scAESampleManager::Create, &createMultiSampleStack);
            scAEStack::setMissingSampleReports(false);

            const std::string kits = domainFolder("user") + "Kits/";
            for (const char* piece : {"000101", "000102"})
            {
                writeFile(kits + piece + "_x.kpinfo", "");
                writeFile(kits + "P" + piece + "/" + piece + "_HIT.stackv3",
                          lines({"Impulse", "1\t20", "", "", "0\t0", " --- Layer 1 ---",
                                 std::string("0\t\t\t\tKiA") + (piece + 3) + "S0000CL_imps.wav"}));
            }
            writeImpulseWav(kits + "P000101/KiA101S0000CL_imps.wav", 1, 4000, 0.0f);
            writeImpulseWav(kits + "P000101/KiA101S0000OH_imps.wav", 2, 4000, 0.0f);
            writeImpulseWav(kits + "P000102/KiA102S0000CL_imps.wav", 1, 40000, 0.25f);
            fServices = std::make_shared<cTavrinGlobals>(getTavrinLogInitializer());
            fServices->scanAndManageSamples({"user"});

            Block::registerDrumSamplerBlockType();
            fFactory = Block::makeBlockFactory();
            fArgs.fPath = "Drums";
            fArgs.fType = "cPWSampler";
            fArgs.fModel = fModel;
            fArgs.fObserverHandle = fModel->createObserverHandle(nullptr, true, -1);
            fArgs.fBindingHandle = fArgs.fObserverHandle;
            fArgs.fParamPrefix = "D_";
            fArgs.fConfig = kKit;
            fArgs.fServices = fServices;
            fArgs.fDriveManager = fDrives;
        }
        void TearDown() override
        {
            fBlock.reset();
            fHits.reset();
            fServices.reset();
            setSampleEngineFactories({}, {});
            scAEStack::setMissingSampleReports(true);
            cHermeticFolders::TearDown();
        }

        // The block, fed by a MIDI source block.
        Block::cPWSamplerBlock& make()
        {
            std::shared_ptr<Block::iBlock> block;
            fFactory->createBlock(block, fArgs);
            EXPECT_TRUE(block);
            fBlock = block;
            Block::cBlockConstructArgs sourceArgs = fArgs;
            sourceArgs.fPath = "Hits";
            sourceArgs.fConfig.clear();
            fHits = std::make_shared<cMidiHitsBlock>(sourceArgs);
            connectPorts(fHits, "outMidi", fBlock, "inMidi");
            fBlock->prepare(44100.0f);
            fDrives->rebuildDriveList();
            return dynamic_cast<Block::cPWSamplerBlock&>(*fBlock);
        }

        float value(const std::string& iName) { return fModel->getFloat(fModel->find(iName.c_str())); }
        void setValue(const std::string& iName, float iValue)
        {
            fModel->setFloat(Model::findOrCreateFloat(fModel, iName, iValue, false), iValue);
        }
        // The sample manager has loaded what was asked for.
        void waitForLoader()
        {
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (!fServices->getSampleManager()->IsIdle() && std::chrono::steady_clock::now() < end)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }

        Model::tStore fModel = Model::makeStore(4000);
        std::shared_ptr<cTavrinGlobals> fServices;
        std::shared_ptr<Block::iBlockFactory> fFactory;
        std::shared_ptr<Block::cDriveManager> fDrives = std::make_shared<Block::cDriveManager>();
        Block::cBlockConstructArgs fArgs;
        std::shared_ptr<Block::iBlock> fBlock;
        std::shared_ptr<cMidiHitsBlock> fHits;
        cValueLog fProgress;
        cValueLog fData;
    };
}

TEST_F(PWSamplerBlock, FactoryBuildsItFromTheKitAndItLeavesTheDriveManagerWhenDestroyed)
{
    Block::cPWSamplerBlock& block = make();
    const std::shared_ptr<Block::iPortManager> ports = block.getPortManager();
    EXPECT_EQ(ports->getPortIndices(), (std::vector<int32_t>{0, 1000, 1001}));
    EXPECT_EQ(ports->findPort("inMidi"), 0u);
    EXPECT_EQ(ports->getPortName(1000, false), "Main");
    EXPECT_EQ(ports->getPortChannels(1000), 2);
    EXPECT_EQ(ports->getPortName(1001, false), "Kick");
    EXPECT_EQ(ports->getPortChannels(1001), 1);
    EXPECT_EQ(block.getEngine().getNumChannels(), 3);
    EXPECT_EQ(block.getEngine().getSlotParams().size(), 2u);
    for (const char* name : {"D_Kick_Level", "D_Snare_KPSelection", "D_Kick_OH_Pan", "D_TotalVoiceCount",
                             "D_LoadingProgress", "D_LoadingData", "D_NoteTuning_127", "IdleTimerTick", "TimeStamp"})
        EXPECT_GE(fModel->find(name), 0) << name;
    // Every slot has the pair parameters of the shared slot header.
    EXPECT_GE(fModel->find("D_Snare_OH_Pan"), 0);
    EXPECT_EQ(fDrives->getNumEntries(), 2u);
    EXPECT_EQ(block.getDriveId(), 60001);

    fBlock.reset();
    EXPECT_EQ(fDrives->getNumEntries(), 1u);
    fDrives->driveAll(64);  // the list holds no processor that is gone
}

TEST_F(PWSamplerBlock, KitErrorMakesNoBlock)
{
    fArgs.fConfig = lines({"OutPortName", "Main\t1\tM", "---", "Nonsense"});
    std::shared_ptr<Block::iBlock> block;
    EXPECT_THROW(fFactory->createBlock(block, fArgs), xQZFormatException);
    EXPECT_FALSE(block);
    EXPECT_EQ(fDrives->getNumEntries(), 0u);
}

TEST_F(PWSamplerBlock, PortsOfOneStampRenderOnceAndSilentOnesHaveGainZero)
{
    Block::cPWSamplerBlock& block = make();
    Block::cAudioBatchBuffer main(2), kick(1);
    for (Block::cAudioBatchBuffer* batch : {&main, &kick})
    {
        batch->fStamp = 640;
        for (int channel = 0; channel < batch->fNumChannels; ++channel)
            std::fill(batch->fChannels[channel], batch->fChannels[channel] + Block::kBatchFrames, 7.0f);
        batch->fGain = 1.0f;
    }
    block.process(1000, main);
    block.process(1001, kick);
    EXPECT_EQ(block.getRenderCount(), 1);
    // Nothing plays: gain 0, and the silent buffers are still copied.
    for (Block::cAudioBatchBuffer* batch : {&main, &kick})
    {
        EXPECT_EQ(batch->fGain, 0.0f);
        for (int channel = 0; channel < batch->fNumChannels; ++channel)
            for (int frame = 0; frame < Block::kBatchFrames; ++frame)
                ASSERT_EQ(batch->fChannels[channel][frame], 0.0f);
    }
    main.fStamp = kick.fStamp = 704;
    block.process(1001, kick);
    block.process(1000, main);
    block.drive(704);
    EXPECT_EQ(block.getRenderCount(), 2);
}

TEST_F(PWSamplerBlock, VoiceCountsAreClampedIntegers)
{
    struct cCase
    {
        float fModelValue;
        int32_t fCount;
    };
    for (const cCase& row : {cCase{0.0f, 1}, cCase{500.0f, 200}, cCase{20.9f, 20}, cCase{-3.0f, 1}})
    {
        SCOPED_TRACE(row.fModelValue);
        fModel = Model::makeStore(4000);
        SetUp();
        for (const char* name : {"D_TotalVoiceCount", "D_MinActiveVoiceCount", "D_MaxActiveVoiceCount"})
            Model::findOrCreateFloat(fModel, name, row.fModelValue, false);
        Block::cAEVoicePool& pool = make().getEngine().getPool();
        EXPECT_EQ(pool.fTotalVoiceCount, row.fCount);
        EXPECT_EQ(pool.fMinActiveVoiceCount, row.fCount);
        EXPECT_EQ(pool.fMaxActiveVoiceCount, row.fCount);
        fBlock.reset();
    }
}

TEST_F(PWSamplerBlock, KitPieceChangeLoadsOnTheIdleTick)
{
    make();
    waitForLoader();
    float tick = 0.0f;
    setValue("IdleTimerTick", ++tick);
    setValue("IdleTimerTick", ++tick);
    ASSERT_EQ(value("D_LoadingData"), 0.0f);
    ASSERT_EQ(value("D_LoadingProgress"), 1.0f);
    const float resets = value("FX_ResetCounter");

    fProgress.watch(fModel, "D_LoadingProgress");
    fData.watch(fModel, "D_LoadingData");

    // A script selects a kit piece: nothing happens before the next tick.
    setValue("D_Kick_KPSelection", 102.0f);
    EXPECT_EQ(value("D_LoadingData"), 0.0f);
    setValue("IdleTimerTick", ++tick);
    EXPECT_EQ(value("D_LoadingData"), 1.0f);
    EXPECT_EQ(value("FX_ResetCounter"), resets + 1.0f);

    for (const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         std::chrono::steady_clock::now() < giveUp && value("D_LoadingData") != 0.0f;)
    {
        setValue("IdleTimerTick", ++tick);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(value("D_LoadingData"), 0.0f);
    EXPECT_EQ(value("FX_ResetCounter"), resets + 1.0f);

    // Every value written: 0 at the load start, then 0.001, rising to 1.0.
    const std::vector<float>& progress = fProgress.fValues;
    ASSERT_GE(progress.size(), 3u);
    EXPECT_EQ(progress[0], 0.0f);
    EXPECT_EQ(progress[1], 0.001f);
    EXPECT_EQ(progress.back(), 1.0f);
    for (size_t step = 2; step < progress.size(); ++step)
        EXPECT_GE(progress[step], progress[step - 1]) << "progress went back at write " << step;
    EXPECT_EQ(fData.fValues, (std::vector<float>{1.0f, 0.0f}));
}

TEST_F(PWSamplerBlock, DestroyingAnIdleBlockStartsNoLoad)
{
    make();
    waitForLoader();
    float tick = 0.0f;
    setValue("IdleTimerTick", ++tick);
    setValue("IdleTimerTick", ++tick);
    ASSERT_EQ(value("D_LoadingData"), 0.0f);
    const float resets = value("FX_ResetCounter");

    // The slots let their kit pieces go as they are destroyed; that is no load the GUI should wait for.
    fBlock.reset();
    EXPECT_EQ(value("D_LoadingData"), 0.0f);
    EXPECT_EQ(value("D_LoadingProgress"), 1.0f);
    EXPECT_EQ(value("FX_ResetCounter"), resets);
}

TEST_F(PWSamplerBlock, MidiWhileDrivenReactivatesSoundingOutputsThenStopsDriving)
{
    // Kit piece 102 has a mono sample only: nothing reaches the overhead pair.
    Model::findOrCreateFloat(fModel, "D_Snare_KPSelection", 102.0f, false);
    Block::cPWSamplerBlock& block = make();
    waitForLoader();
    cSink mainSink, kickSink;
    Block::cConnection mainOut{&block, 1000, &mainSink, 0, false};
    Block::cConnection kickOut{&block, 1001, &kickSink, 0, false};
    block.getPortManager()->connect(mainOut);
    block.getPortManager()->connect(kickOut);

    // Unpulled, the block is driven; without MIDI its outputs stay off and it stops driving.
    fDrives->driveAll(0);
    EXPECT_EQ(block.getRenderCount(), 1);
    EXPECT_EQ(fHits->fPulls, 1);
    fDrives->driveAll(64);
    EXPECT_EQ(block.getRenderCount(), 1);

    // The source activates the block's input; the drive pulls the note, and the outputs with sound
    // come back on: only "Kick".
    fHits->fHits = {{128, noteOn(38, 127, 40)}};
    fDrives->driveAll(128);
    EXPECT_EQ(block.getRenderCount(), 2);
    EXPECT_EQ(fHits->fPulls, 2);
    EXPECT_TRUE(kickOut.fActive);
    EXPECT_EQ(kickSink.fActivations, 1);
    EXPECT_FALSE(mainOut.fActive);
    EXPECT_EQ(mainSink.fActivations, 0);
    EXPECT_FALSE(block.isChannelSilent(2));
    EXPECT_TRUE(block.isChannelSilent(0));
    fDrives->driveAll(192);
    EXPECT_EQ(block.getRenderCount(), 2) << "driving stops after the batch with MIDI";

    // The note's batch as the consumer pulls it: the impulse at the note's offset.
    Block::cAudioBatchBuffer kick(1);
    kick.fStamp = 128;
    EXPECT_TRUE(Block::pullInto(kickOut, kick));
    EXPECT_EQ(block.getRenderCount(), 2);
    for (int frame = 0; frame < Block::kBatchFrames; ++frame)
        EXPECT_NEAR(kick.fChannels[0][frame], frame < 40 ? 0.0f : frame == 40 ? 1.0f : 0.25f, 1e-5) << frame;
}
