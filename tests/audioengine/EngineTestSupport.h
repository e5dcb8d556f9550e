#pragma once
// An audio engine booted from a temporary app domain: folders for "app", "luasystem" and "user",
// a stereo bus layout, the process's services object, a Model with the instance's two queued
// observer handles and a drive manager, and two small blocks the boot scripts can make by type
// name: "cTestGain" (in place, "<prefix>Gain", driven at order 40) and "cTestSine" (port "out").

#include "lua/LuaTestSupport.h"

#include "platform/audio/BlockSystem.h"
#include "platform/common/Alert.h"
#include "platform/common/ModelUtils.h"
#include "tavrin/audioengine/TavrinAudioEngine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace EngineTest
{
    // Any drive, render or notification that reaches a test block after its destructor ran.
    inline std::atomic<long>& lateCalls()
    {
        static std::atomic<long> sCalls{0};
        return sCalls;
    }
    inline std::atomic<long>& liveTestBlocks()
    {
        static std::atomic<long> sCount{0};
        return sCount;
    }

    constexpr uint32_t kAlive = 0x600DB10Cu;

    class cTestGainBlock : public Block::abcFilter, public Model::iObserver
    {
    public:
        explicit cTestGainBlock(const Block::cBlockConstructArgs& iArgs) : abcFilter(iArgs)
        {
            const int id = Block::bindParam(fGain, iArgs, "Gain", 1.0f);
            if (iArgs.fDriveManager)
            {
                fDriveManager = iArgs.fDriveManager;
                fDriveId = fDriveManager->registerBlock(this, 40, 0);
            }
            fListeners.add(iArgs.fModel, iArgs.fBindingHandle, id, 0, this);
            ++liveTestBlocks();
        }
        ~cTestGainBlock() override
        {
            fListeners.clear();
            if (fDriveManager)
                fDriveManager->unregisterBlock(fDriveId);
            fAlive = 0;
            --liveTestBlocks();
        }
        void render(Block::cAudioBatchBuffer& ioBatch) override
        {
            check();
            if (ioBatch.isSilent())
                return;
            const float gain = fGain.get();
            for (int c = 0; c < ioBatch.fNumChannels; ++c)
                for (int k = 0; k < Block::kBatchFrames; ++k)
                    ioBatch.fChannels[c][k] *= gain;
        }
        void drive(uint32_t) override
        {
            check();
            fDrives.fetch_add(1, std::memory_order_relaxed);
        }
        void objectChanged(int, int, Model::cNotificationItem*) override
        {
            check();
            fNotifications.fetch_add(1, std::memory_order_relaxed);
        }

        std::atomic<long> fDrives{0};
        std::atomic<long> fNotifications{0};

    private:
        void check() const
        {
            if (fAlive != kAlive)
                lateCalls().fetch_add(1);
        }
        Model::cFloatWrap fGain;
        std::shared_ptr<Block::cDriveManager> fDriveManager;
        int32_t fDriveId = -1;
        volatile uint32_t fAlive = kAlive;
    };

    // Config: the frequency in Hz (440 by default); amplitude 1 on every channel, phase from the stamp.
    class cTestSineBlock : public Block::abcBlock
    {
    public:
        explicit cTestSineBlock(const Block::cBlockConstructArgs& iArgs) : abcBlock(iArgs)
        {
            if (!iArgs.fConfig.empty())
                fFrequency = std::stof(iArgs.fConfig);
            fPortManager->registerPort(&fOutput, "out", Block::kFirstOutputPort, 2);
        }
        void prepare(float iSampleRate) override { fSampleRate = iSampleRate; }
        void process(uint32_t, Block::cAudioBatchBuffer& ioBatch) override
        {
            const double step = 2.0 * M_PI * fFrequency / fSampleRate;
            for (int k = 0; k < Block::kBatchFrames; ++k)
            {
                const float value = static_cast<float>(std::sin(step * (static_cast<double>(ioBatch.fStamp) + k)));
                for (int c = 0; c < ioBatch.fNumChannels; ++c)
                    ioBatch.fChannels[c][k] = value;
            }
            ioBatch.fGain = 1.0f;
        }
        void processMidi(uint32_t, Block::cMidiBatch&) override {}
        void drive(uint32_t) override {}
        void activate(uint32_t, uint32_t iStamp) override { Block::activateConnection(fOutput, iStamp); }

    private:
        Block::cConnection* fOutput = nullptr;
        float fFrequency = 440.0f;
        float fSampleRate = 44100.0f;
    };

    inline std::shared_ptr<Block::iBlock>& createTestGainBlock(std::shared_ptr<Block::iBlock>& oBlock,
                                                               const Block::cBlockConstructArgs& iArgs)
    {
        oBlock = std::make_shared<cTestGainBlock>(iArgs);
        return oBlock;
    }
    inline std::shared_ptr<Block::iBlock>& createTestSineBlock(std::shared_ptr<Block::iBlock>& oBlock,
                                                               const Block::cBlockConstructArgs& iArgs)
    {
        oBlock = std::make_shared<cTestSineBlock>(iArgs);
        return oBlock;
    }

    inline void addTestBlockTypes(Block::iBlockFactory& ioFactory)
    {
        auto& factory = dynamic_cast<Block::cBlockFactory&>(ioFactory);
        factory.registerBlockType("cTestGain", &createTestGainBlock);
        factory.registerBlockType("cTestSine", &createTestSineBlock);
    }

    constexpr const char* kBaseScript =
        "function luaErrorFunc(message) return message end\n"
        "function luaModelChange(id) end\n";

    inline std::string stereoLayout(int iInputs = 2, int iOutputs = 2)
    {
        const auto spec = [](int iChannels) {
            return iChannels == 1 ? std::string("mono")
                                  : iChannels == 2 ? std::string("stereo") : "1-" + std::to_string(iChannels);
        };
        return "return { { [\"in\"] = { {\"Main In\", \"" + spec(iInputs) + "\", true, false} },\n"
               "           out = { {\"Main Out\", \"" + spec(iOutputs) + "\", true, false} } } }\n";
    }

    // Keeps the texts of the alerts shown while it lives.
    class cAlertCapture : public QVR::iAlertBackend
    {
    public:
        cAlertCapture() { fPrevious = QVR::setAlertBackend(this); }
        ~cAlertCapture() override { QVR::setAlertBackend(fPrevious); }
        bool showOkCancel(const std::string&, const std::string& iText) override
        {
            fTexts.push_back(iText);
            return true;
        }
        std::vector<std::string> fTexts;

    private:
        QVR::iAlertBackend* fPrevious = nullptr;
    };

    // Host buffers of a few channels, zeroed, in place as the instance hands them over.
    struct cHostBuffers
    {
        cHostBuffers(int iChannels, int iFrames) : fData(iChannels, std::vector<float>(iFrames, 0.0f))
        {
            for (auto& channel : fData)
                fPointers.push_back(channel.data());
        }
        float** channels() { return fPointers.data(); }
        void zero()
        {
            for (auto& channel : fData)
                std::fill(channel.begin(), channel.end(), 0.0f);
        }
        std::vector<std::vector<float>> fData;
        std::vector<float*> fPointers;
    };

    class cEngineTest : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            QVR::LuaHostDetail::forgetBaseScriptForTesting();
            fServices = std::make_shared<LuaTest::cFolderServices>();
            fServices->write("luasystem", "BaseSystem.lua", kBaseScript);
            fServices->write("app", "BusesLayout.lua", stereoLayout());
            std::shared_ptr<iTavrinGlobals> held = fServices;
            fPreviousServices = setTavrinGlobalsFactory([held] { return held; });
        }
        void TearDown() override
        {
            fEngine = nullptr;
            fEngineOwner.reset();
            setTavrinGlobalsFactory(fPreviousServices);
        }

        // Writes the boot script (none for an empty text) and boots a new engine.
        cTavrinAudioEngine& boot(const std::string& iBootScript, const std::string& iName = "AudioBoot.lua")
        {
            if (!iBootScript.empty())
                fServices->write("app", iName, iBootScript);
            fEngineOwner = AudioEngine_createInstance();
            fEngine = dynamic_cast<cTavrinAudioEngine*>(fEngineOwner.get());
            addTestBlockTypes(*fEngine->getBlockFactory());
            fEngine->init(fModel, fEngineHandle, fBindingHandle, fDrives);
            return *fEngine;
        }

        float value(const char* iName) { return fModel->getFloat(fModel->find(iName)); }
        void setValue(const char* iName, float iValue)
        {
            fModel->setFloat(Model::findOrCreateFloat(fModel, iName, iValue, false), iValue);
        }
        std::string text(const char* iName)
        {
            std::string result;
            fModel->getString(fModel->find(iName), result);
            return result;
        }

        std::shared_ptr<LuaTest::cFolderServices> fServices;
        tTavrinGlobalsFactory fPreviousServices;
        Model::tStore fModel = Model::makeStore(4000);
        Model::tObserverHandle fEngineHandle = fModel->createObserverHandle(nullptr, false, -1);
        Model::tObserverHandle fBindingHandle = fModel->createObserverHandle(nullptr, false, 20000);
        std::shared_ptr<Block::cDriveManager> fDrives = std::make_shared<Block::cDriveManager>();
        std::unique_ptr<iAudioEngine> fEngineOwner;
        cTavrinAudioEngine* fEngine = nullptr;
    };

    // Root-mean-square of a stretch of samples.
    inline double rms(const float* iSamples, int iCount)
    {
        double sum = 0.0;
        for (int k = 0; k < iCount; ++k)
            sum += static_cast<double>(iSamples[k]) * iSamples[k];
        return iCount > 0 ? std::sqrt(sum / iCount) : 0.0;
    }
}
