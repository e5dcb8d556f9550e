#pragma once
// The engine instance: joins the instance's Model store, its Lua state, the audio engine and the
// scripted GUI owner, and is the plug the host adapter sees. Boots in its constructor; a failed boot
// shows one alert and leaves an instance that lives on with what it had set up. Owns the offline
// render thread, which drives the processing step in batches of 64 frames while scripts ask for it.

#include "tavrin/interfaces/AudioEngineInterface.h"
#include "tavrin/interfaces/GGUIInterface.h"
#include "tavrin/interfaces/TavrinInstanceInterface.h"
#include "tavrin/lua/LuaWithModelConnection.h"
#include "platform/PlugWrap/JUCE/iHost.h"
#include "platform/PlugWrap/JUCE/iPlug.h"
#include "platform/common/Model.h"
#include "platform/common/ModelHandles.h"
#include "platform/common/ModelMeta.h"
#include "platform/common/ModelUtils.h"
#include "platform/common/TeqThreads.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class iTavrinGlobals;
class cTavrinBroadcastCallback;

// How a host-exposed parameter's value is shown: through its meta data (printf format or labels),
// or through a style key of the host readout table.
struct cHostExposedParamTextStyle
{
    bool fUsesHostTextStyle = true;
    std::string fHostTextStyle;
    Model::cMetaData fMetaData;
};

// Processing-time counters of the processing step (microseconds).
struct cTimingStats
{
    bool fEnabled = false;
    int32_t fDepth = 0;
    int32_t fCount = 0;
    int64_t fStart = 0;
    int64_t fTotal = 0;
    int64_t fMaximum = 0;
};

class cTavrinInstance : public iTavrinInstance,
                        public PlugWrap::iPlug,
                        public Model::iObserver,
                        public iHardCodedLuaListener,
                        public TeqThreads::Thread
{
public:
    // Boots, then starts the render thread. iHost is borrowed and must outlive the instance.
    explicit cTavrinInstance(PlugWrap::iHost* iHost);
    ~cTavrinInstance() override;
    cTavrinInstance(const cTavrinInstance&) = delete;
    cTavrinInstance& operator=(const cTavrinInstance&) = delete;

    // ---- iTavrinInstance
    PlugWrap::iHost* getRealHost() override;
    void beginEditAutomationParam(uint32_t iModelId) override;
    void setEditAutomationParam(uint32_t iModelId, float iValue) override;
    void endEditAutomationParam(uint32_t iModelId) override;
    void pushAutomationToHost() override;
    std::string getWrapperType() override;
    std::shared_ptr<Block::iBlockFactory> getBlockFactory() override;
    void setOfflineRendering(bool iOffline) override;
    iAudioEngine* getAudioEngine() override;

    // ---- PlugWrap::iPlug
    bool hasEditor() override;
    PlugWrap::iGUI* createEditor(PlugWrap::iHostGUI* iHost) override;
    int32_t getWidth() override;
    int32_t getHeight() override;
    float getZoom() override;
    float getIdleRate() override;
    int32_t getParamCount() override;
    const char* getParamName(int32_t iIndex) override;
    float getParamDefault(int32_t iIndex) override;
    int32_t getParamNumSteps(int32_t iIndex) override;
    int32_t getLatencySamples(float iSampleRate) override;
    bool isUsingLegacyAutomationParamIds() override;
    float getParam(int32_t iIndex) override;
    std::string getParamAsText(int32_t iIndex, float iValue) override;
    void setParam(int32_t iIndex, float iValue) override;
    void prepare(int32_t iNumInputs, int32_t iNumOutputs, float iSampleRate, int32_t iMaxBlockSize,
                 bool iNonRealtime) override;
    void updateTransport(float iBpm, int32_t iTimeSigNumerator, int32_t iTimeSigDenominator, bool iIsPlaying,
                         double iPpqPosition, bool iJumped) override;
    void stopTransport() override;
    void process(int32_t iNumSamples, float** ioChannels, int32_t iNumInputs, int32_t iNumOutputs,
                 int32_t iNumMidiEvents, const PlugWrap::cMidiEvent* iMidiEvents) override;
    void getState(PlugWrap::tPlugState& ioState) override;
    void setState(const PlugWrap::tPlugState& iState) override;
    void idle() override;

    // ---- Model::iObserver
    void objectChanged(int iId, int iUserId, Model::cNotificationItem* iItem) override;

    // ---- iHardCodedLuaListener
    void proc(const std::string& iName, const Lua::LuaValueList& iArguments, Lua::LuaValueList& oResults) override;

    // ---- The offline render thread's body.
    void run() override;

    // For tests and the GUI owner: the instance's store (empty when the boot failed before making it).
    const Model::tStore& getModel() const { return fModel; }
    int32_t getRenderState() const { return fRenderState.load(); }
    // The number of offline batches rendered so far.
    int64_t getOfflineBatchCount() const { return fOfflineBatches.load(); }

    // Reads "model_trace_monitor" into the store's monitor filters; with iSave also stores the text as
    // "Settings/model_trace_monitor.txt" of domain "user".
    void applyModelTraceMonitor(bool iSave);

private:
    void doBoot(PlugWrap::iHost* iHost);
    void bootSteps();
    void publishInformationValues();
    void registerHostExposedParams();
    void settle();

    void processI(int32_t iNumSamples, float** ioChannels, int32_t iNumInputs, int32_t iNumOutputs,
                  int32_t iNumMidiEvents, const PlugWrap::cMidiEvent* iMidiEvents);
    void advanceTimeHistory();
    void timingEnter();
    void timingLeave();

    void hostParamChanged(int32_t iIndex, int iModelId);
    void refillAutomationMirror();
    // The host index of a Model id, or -1.
    int32_t hostIndexOf(uint32_t iModelId) const;
    // iIndex when valid, else 0; -1 when there are no host parameters.
    int32_t clampIndex(int32_t iIndex) const;
    bool isParamLogged(int iModelId);

    // Declaration order is destruction order in reverse; the destructor releases explicitly where the
    // order matters.
    std::unique_ptr<cTavrinBroadcastCallback> fBroadcastCallback;
    std::shared_ptr<iTavrinGlobals> fGlobals;
    // Read by the direct listener in whichever thread writes a host parameter.
    std::atomic<bool> fSettingParamFromHost{false};
    Model::tStore fModel;
    Model::tObserverHandle fDirectObserver;
    Model::tObserverHandle fQueuedObserver;
    Model::tObserverHandle fEngineObserver;
    Model::tObserverHandle fBindingObserver;
    std::shared_ptr<Block::cDriveManager> fDriveManager;
    std::shared_ptr<cLuaWithModelConnection> fLua;
    std::unique_ptr<iAudioEngine> fAudioEngine;
    std::unique_ptr<iGGUI> fGUI;
    bool fWindowCreated = false;
    std::vector<float> fAutomationMirror;
    std::vector<uint32_t> fHostExposedParamIdToModelId;
    std::vector<std::string> fHostExposedParamNames;
    std::vector<std::shared_ptr<cHostExposedParamTextStyle>> fHostExposedParamTextStyles;
    std::vector<bool> fEditingHostParams;
    cTimingStats fProcessTiming;
    uint32_t fMeasurePerformanceId = 0;
    cParamArray fProcessTimeHistory;
    uint32_t fResetMeasurementsId = 0;
    uint32_t fStartTimedMeasurementsId = 0;
    uint32_t fTimeStampId = 0;
    uint32_t fSampleRateId = 0;
    uint32_t fBinaryTypeId = 0;
    int fRebootId = -1;
    Model::cFloatWrap fBlockAutomationFromHost;
    Model::cFloatWrap fAlwaysPushAutomationToHost;
    Model::cFloatWrap fZoom;
    PlugWrap::iHost* fHost = nullptr;
    std::atomic<int32_t> fRenderState{0};
    std::atomic<int32_t> fPendingRenderState{0};
    std::atomic<int32_t> fNumInputs{0};
    std::atomic<int32_t> fNumOutputs{0};
    std::atomic<int64_t> fOfflineBatches{0};
    bool fClearHardwareBreakpointsOnIdle = false;
    // Held for the whole of prepare, which may wait for loaders on the host's thread: the destructor
    // ends that wait and takes the lock before the engine goes. fLeaving turns later prepares away.
    std::mutex fPrepareLock;
    std::atomic<bool> fLeaving{false};
};
