#pragma once
// An audio engine booted from a temporary app domain: folders for "app", "luasystem" and "user",
// a stereo bus layout, the process's services object, a Model with the instance's two queued
// observer handles and a drive manager, and the test blocks of EngineTestBlocks.h.

#include "EngineTestBlocks.h"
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
            for (const auto& type : fExtraTypes)
                dynamic_cast<Block::cBlockFactory&>(*fEngine->getBlockFactory()).registerBlockType(type.first, type.second);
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
        // Block types of one test, added to the engine's factory before it boots.
        std::vector<std::pair<const char*, Block::tBlockCreator>> fExtraTypes;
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
