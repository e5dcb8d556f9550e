#pragma once
// Engine instances booted for real: hermetic folders with a temporary app domain, the real services
// object and real Lua, and in place of the audio engine and the GUI owner fakes that record what
// the instance asks of them.

#include "../services/ServicesTestSupport.h"

#include "platform/PlugWrap/JUCE/iHost.h"
#include "platform/common/Alert.h"
#include "platform/common/Model.h"
#include "platform/common/ModelUtils.h"
#include "tavrin/TavrinInstance.h"
#include "tavrin/TavrinInstanceFactory.h"
#include "tavrin/lua/LuaWithModelConnection.h"
#include "tavrin/services/TavrinGlobals.h"
#include "tavrin/services/TavrinLogInitializer.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace QVR::Test
{
    // What the fake audio engine saw; outlives the engine.
    struct cEngineProbe
    {
        std::function<void(const Model::tStore&)> fOnInit;  // runs inside init, may throw
        std::atomic<int> fInits{0};
        std::atomic<int> fPrepares{0};
        std::atomic<int> fLastPrepareInputs{-1};
        std::atomic<int> fLastPrepareOutputs{-1};
        std::atomic<int64_t> fProcessCalls{0};
        std::atomic<int> fInside{0};
        std::atomic<int> fOverlaps{0};          // process entered while another call was inside
        std::atomic<int> fUnzeroedBatches{0};   // offline batches whose input was not silence
        std::atomic<int> fBadChannelTables{0};  // missing, unaligned or overlapping channels
        std::atomic<int> fAfterDeletion{0};
        std::atomic<bool> fDeleted{false};
        std::atomic<int> fTransportCalls{0};
        std::atomic<int> fStopCalls{0};
        std::atomic<bool> fThrowInProcess{false};
        std::atomic<bool> fExpectSilentInput{false};  // set while only offline batches run
        bool fHadDriveManager = false;
    };

    class cFakeAudioEngine : public iAudioEngine
    {
    public:
        explicit cFakeAudioEngine(std::shared_ptr<cEngineProbe> iProbe) : fProbe(std::move(iProbe)) {}
        ~cFakeAudioEngine() override { fProbe->fDeleted = true; }

        void init(const Model::tStore& iModel, const Model::tObserverHandle&, const Model::tObserverHandle&,
                  const std::shared_ptr<Block::cDriveManager>& iDriveManager) override
        {
            ++fProbe->fInits;
            fProbe->fHadDriveManager = iDriveManager != nullptr;
            if (fProbe->fOnInit)
                fProbe->fOnInit(iModel);
        }
        int32_t flush() override { return 0; }
        void setHostTransport(float, int32_t, int32_t, bool, double, bool) override { ++fProbe->fTransportCalls; }
        void setHostStopped() override { ++fProbe->fStopCalls; }
        void prepare(int32_t iNumInputs, int32_t iNumOutputs, float, int32_t, bool) override
        {
            ++fProbe->fPrepares;
            fProbe->fLastPrepareInputs = iNumInputs;
            fProbe->fLastPrepareOutputs = iNumOutputs;
        }
        void process(int32_t iNumFrames, float** ioChannels, int32_t iNumInputs, int32_t iNumOutputs, int32_t,
                     const PlugWrap::cMidiEvent*) override
        {
            if (fProbe->fDeleted)
                ++fProbe->fAfterDeletion;
            if (fProbe->fInside.fetch_add(1) != 0)
                ++fProbe->fOverlaps;
            checkChannels(iNumFrames, ioChannels, std::max(iNumInputs, iNumOutputs), iNumInputs);
            for (int32_t k = 0; k < iNumOutputs; ++k)
                if (ioChannels[k])
                    std::fill(ioChannels[k], ioChannels[k] + iNumFrames, 1.0f);
            ++fProbe->fProcessCalls;
            fProbe->fInside.fetch_sub(1);
            if (fProbe->fThrowInProcess)
                throw std::runtime_error("engine broke");
        }
        std::shared_ptr<Block::iBlockFactory> getBlockFactory() override { return {}; }
        std::shared_ptr<Block::iBlock> getRootBlock() override { return {}; }
        void cancelWaits() override {}

    private:
        void checkChannels(int32_t iNumFrames, float** ioChannels, int32_t iSlots, int32_t iInputs)
        {
            for (int32_t k = 0; k < iSlots; ++k)
            {
                float* channel = ioChannels[k];
                if (channel == nullptr || reinterpret_cast<uintptr_t>(channel) % 16 != 0)
                {
                    ++fProbe->fBadChannelTables;
                    return;
                }
                for (int32_t j = 0; j < k; ++j)
                    if (std::abs(ioChannels[j] - channel) < iNumFrames)
                        ++fProbe->fBadChannelTables;
                if (k < iInputs && fProbe->fExpectSilentInput)
                    for (int32_t i = 0; i < iNumFrames; ++i)
                        if (channel[i] != 0.0f)
                        {
                            ++fProbe->fUnzeroedBatches;
                            break;
                        }
            }
        }

        std::shared_ptr<cEngineProbe> fProbe;
    };

    struct cGUIProbe
    {
        std::atomic<int> fWindows{0};
        std::atomic<int> fIdles{0};
        iTavrinInstance* fInstance = nullptr;
        bool fThrowInCreateWindow = false;
    };

    class cFakeGGUI : public iGGUI
    {
    public:
        explicit cFakeGGUI(std::shared_ptr<cGUIProbe> iProbe) : fProbe(std::move(iProbe)) {}
        int32_t flush() override { return 0; }
        void createWindow(const Model::tStore&, const Model::tObserverHandle&, const Model::tObserverHandle&,
                          const std::shared_ptr<Block::cDriveManager>&, iTavrinInstance* iInstance) override
        {
            if (fProbe->fThrowInCreateWindow)
                throw std::runtime_error("no window today");
            ++fProbe->fWindows;
            fProbe->fInstance = iInstance;
        }
        void idle() override { ++fProbe->fIdles; }
        PlugWrap::iGUI* openWindow(PlugWrap::iHost*, PlugWrap::iHostGUI*) override { return nullptr; }

    private:
        std::shared_ptr<cGUIProbe> fProbe;
    };

    // A host that records what the instance tells it.
    class cRecordingHost : public PlugWrap::iHost
    {
    public:
        bool beginEditParam(int32_t iIndex) override
        {
            add("begin " + std::to_string(iIndex));
            return true;
        }
        void setEditParam(int32_t iIndex, float iValue) override
        {
            char text[64];
            std::snprintf(text, sizeof(text), "set %d %g", iIndex, static_cast<double>(iValue));
            add(text);
        }
        void endEditParam(int32_t iIndex) override { add("end " + std::to_string(iIndex)); }
        std::string getWrapperType() override { return fWrapperType; }
        std::string getHostName() override { return "Test Host"; }
        void requestReboot(int32_t iMode) override { add("reboot " + std::to_string(iMode)); }
        iHost* getRealHost() override { return this; }

        std::vector<std::string> calls()
        {
            std::lock_guard<std::mutex> hold(fLock);
            return fCalls;
        }
        void clear()
        {
            std::lock_guard<std::mutex> hold(fLock);
            fCalls.clear();
        }

        std::string fWrapperType = "Standalone";

    private:
        void add(const std::string& iCall)
        {
            std::lock_guard<std::mutex> hold(fLock);
            fCalls.push_back(iCall);
        }
        std::mutex fLock;
        std::vector<std::string> fCalls;
    };

    // Counts alerts and answers OK.
    class cCountingAlerts : public QVR::iAlertBackend
    {
    public:
        bool showOkCancel(const std::string&, const std::string& iText) override
        {
            std::lock_guard<std::mutex> hold(fLock);
            fTexts.push_back(iText);
            return true;
        }
        std::vector<std::string> texts()
        {
            std::lock_guard<std::mutex> hold(fLock);
            return fTexts;
        }

    private:
        std::mutex fLock;
        std::vector<std::string> fTexts;
    };

    // Hermetic folders, an app domain with the base script, the real services object as the process's
    // services object, and the fakes installed as the instance's engine and GUI owner.
    class cEngineInstanceTest : public cHermeticFolders
    {
    protected:
        void SetUp() override
        {
            cHermeticFolders::SetUp();
            fAppFolder = domainFolder("app");
            fUserFolder = domainFolder("user");
            writeApp("BaseSystem.lua", "");
            QVR::LuaHostDetail::forgetBaseScriptForTesting();
            fPreviousFactory =
                setTavrinGlobalsFactory([] { return std::make_shared<cTavrinGlobals>(getTavrinLogInitializer()); });
            auto engineProbe = fEngine;
            auto guiProbe = fGUI;
            fPreviousCreators = setEngineCreators(cEngineCreators{
                [engineProbe] { return std::unique_ptr<iAudioEngine>(new cFakeAudioEngine(engineProbe)); },
                [guiProbe] { return std::unique_ptr<iGGUI>(new cFakeGGUI(guiProbe)); }});
            fPreviousAlerts = QVR::setAlertBackend(&fAlerts);
            QVR::resetAlertMutedForTesting();
        }

        void TearDown() override
        {
            fInstance.reset();
            QVR::setAlertBackend(fPreviousAlerts);
            setEngineCreators(fPreviousCreators);
            setTavrinGlobalsFactory(fPreviousFactory);
            cHermeticFolders::TearDown();
        }

        void writeApp(const std::string& iSpec, const std::string& iText) { writeFile(fAppFolder + iSpec, iText); }
        void writeUser(const std::string& iSpec, const std::string& iText) { writeFile(fUserFolder + iSpec, iText); }
        // The parameter table: a header "SymbolName,Type,Default,HostTextStyle,Set_State,Set_HostExposed"
        // and the given rows.
        void writeParams(const std::string& iRows)
        {
            writeApp("Tables/Params.csv",
                     "SymbolName,Type,Default,HostTextStyle,Set_State,Set_HostExposed\r\n" + iRows);
        }

        cTavrinInstance& boot()
        {
            fInstance = std::make_unique<cTavrinInstance>(&fHost);
            return *fInstance;
        }

        const Model::tStore& store() { return fInstance->getModel(); }
        int id(const char* iName) { return store()->find(iName); }
        float floatOf(const char* iName) { return store()->getFloat(id(iName)); }
        std::string textOf(const char* iName)
        {
            std::string text;
            store()->getString(id(iName), text);
            return text.c_str();
        }
        void setFloat(const char* iName, float iValue) { store()->setFloat(id(iName), iValue); }

        std::string fAppFolder;
        std::string fUserFolder;
        std::shared_ptr<cEngineProbe> fEngine = std::make_shared<cEngineProbe>();
        std::shared_ptr<cGUIProbe> fGUI = std::make_shared<cGUIProbe>();
        cRecordingHost fHost;
        cCountingAlerts fAlerts;
        std::unique_ptr<cTavrinInstance> fInstance;

    private:
        tTavrinGlobalsFactory fPreviousFactory;
        cEngineCreators fPreviousCreators;
        QVR::iAlertBackend* fPreviousAlerts = nullptr;
    };
}
