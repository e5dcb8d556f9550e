#pragma once
// Stands between the host adapter and the engine instance and outlives reboots: towards the adapter
// it is the plug, towards the instance the host, and it forwards every call. A reboot the engine asks
// for is carried out at the next idle tick: a new instance (or only a new GUI) takes over the
// processing set-up, the state and the open editor, and the replaced objects are released only once
// no audio block can still be using them.

#include "GUIProxy.h"
#include "platform/PlugWrap/JUCE/iHost.h"
#include "platform/PlugWrap/JUCE/iPlug.h"

#include <atomic>
#include <functional>
#include <memory>

class cPlugWrapRebootProxy : public PlugWrap::iPlug, public PlugWrap::iHost, public iGUIProxyCallbacks
{
public:
    // Makes a plug that sees the given host as its own; the caller owns it.
    typedef std::function<PlugWrap::iPlug*(PlugWrap::iHost* iHost)> tPlugFactory;

    // The first instance comes from createPlugInstance. iRealHost is borrowed (may be null).
    explicit cPlugWrapRebootProxy(PlugWrap::iHost* iRealHost);
    cPlugWrapRebootProxy(PlugWrap::iHost* iRealHost, tPlugFactory iPlugFactory);
    ~cPlugWrapRebootProxy() override;
    cPlugWrapRebootProxy(const cPlugWrapRebootProxy&) = delete;
    cPlugWrapRebootProxy& operator=(const cPlugWrapRebootProxy&) = delete;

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

    // ---- PlugWrap::iHost
    bool beginEditParam(int32_t iIndex) override;
    void setEditParam(int32_t iIndex, float iValue) override;
    void endEditParam(int32_t iIndex) override;
    std::string getWrapperType() override;
    std::string getHostName() override;
    void requestReboot(int32_t iMode) override;
    PlugWrap::iHost* getRealHost() override;

    // ---- iGUIProxyCallbacks
    void guiProxyDestroyed() override;

    // For tests: the plug calls go to now, and the retire state (0 none, 1 waiting for a block, 2 due).
    PlugWrap::iPlug* getCurrentPlug() const { return fCurrentPlug.load(); }
    int32_t getRetireState() const { return fRetireState.load(); }
    bool isRebootPending() const { return fRebootPending.load(); }

private:
    struct tPrepareArgs
    {
        int32_t fNumInputs = 0;
        int32_t fNumOutputs = 0;
        float fSampleRate = 44100.0f;
        int32_t fMaxBlockSize = 64;
        bool fNonRealtime = false;
    };

    void reboot(int32_t iMode);
    void rebootGUIOnly();
    void rebootInstance(int32_t iMode);
    // Gives the editor's proxy a GUI of iPlug and retires the one it held; false without an open editor.
    bool exchangeGUI(PlugWrap::iPlug& iPlug);
    // Retired objects wait while a block that began before the exchange may still run.
    void markRetired();
    void releaseRetiredWhenDue();

    tPlugFactory fPlugFactory;
    std::atomic<PlugWrap::iPlug*> fCurrentPlug{nullptr};
    std::shared_ptr<PlugWrap::iPlug> fPlugOwner;
    std::shared_ptr<PlugWrap::iPlug> fRetiredPlug;
    std::shared_ptr<PlugWrap::iGUI> fRetiredGUI;
    std::atomic<int32_t> fProcessing{0};
    std::atomic<int32_t> fRetireState{0};
    PlugWrap::iHost* fRealHost = nullptr;
    cGUIProxy* fGUIProxy = nullptr;
    PlugWrap::iHostGUI* fHostGUI = nullptr;
    // Requested by the instance from whichever thread wrote its "reboot" value.
    std::atomic<bool> fRebootPending{false};
    std::atomic<int32_t> fRebootMode{1};
    tPrepareArgs fPrepareArgs;
    bool fPrepared = false;
};
