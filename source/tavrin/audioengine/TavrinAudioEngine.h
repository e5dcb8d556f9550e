#pragma once
// The audio side of one engine instance. It owns the block graph (the root container "Root" that
// the boot script "AudioBoot" fills, and the audio input block outside it), the Lua state of that
// script, and the Model values through which blocks and scripts follow time and the host
// transport. The graph runs in batches of 64 frames, one batch behind the host.
//
// Threads: init runs on the booting thread; process, and everything a batch calls (notifications
// of the two handles, driving, the script's process function), on the render thread; prepare on
// the render thread or while no process runs. getRootBlock may be called from any thread.

#include "tavrin/interfaces/AudioEngineInterface.h"

#include "platform/audio/BlockInterfaces.h"
#include "platform/common/LiveObjectRegistry.h"
#include "platform/common/ModelHandles.h"
#include "tavrin/lua/LuaWithModelConnection.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class iTavrinGlobals;

namespace Block
{
    class cAudioBatchBuffer;
}

constexpr int32_t kEngineBatchFrames = 64;
// Room for MIDI queued by "pushMidiEvent" between two prepares; later events are dropped.
constexpr size_t kPendingMidiCapacity = 2048;

class cTavrinAudioEngine : public iAudioEngine, public iHardCodedLuaListener, public Model::iObserver
{
public:
    cTavrinAudioEngine();
    ~cTavrinAudioEngine() override;
    cTavrinAudioEngine(const cTavrinAudioEngine&) = delete;
    cTavrinAudioEngine& operator=(const cTavrinAudioEngine&) = delete;

    void init(const Model::tStore& iModel, const Model::tObserverHandle& iEngineHandle,
              const Model::tObserverHandle& iBindingHandle,
              const std::shared_ptr<Block::cDriveManager>& iDriveManager) override;
    int32_t flush() override { return 0; }
    void setHostTransport(float iTempo, int32_t iTimeSigNumerator, int32_t iTimeSigDenominator, bool iPlaying,
                          double iPositionQuarterNotes, bool iResync) override;
    void setHostStopped() override;
    void prepare(int32_t iNumInputs, int32_t iNumOutputs, float iSampleRate, int32_t iMaxBlockSize,
                 bool iOffline) override;
    void process(int32_t iNumFrames, float** ioChannels, int32_t iNumInputs, int32_t iNumOutputs,
                 int32_t iNumMidiEvents, const PlugWrap::cMidiEvent* iMidiEvents) override;
    std::shared_ptr<Block::iBlockFactory> getBlockFactory() override { return fBlockFactory; }
    std::shared_ptr<Block::iBlock> getRootBlock() override;
    void cancelWaits() override { fWaitsCancelled.store(true); }

    // The script procedures "createBlock", "connect", "pushMidiEvent" and "getLatencySamples".
    void proc(const std::string& iName, const Lua::LuaValueList& iArguments, Lua::LuaValueList& oResults) override;

    // "AudioDebugMonitorPort" changed (delivered with the engine handle, on the render thread).
    void objectChanged(int iId, int iUserId, Model::cNotificationItem* iItem) override;

    // For tests and tools.
    const std::vector<PlugWrap::cMidiEvent>& getPendingMidi() const { return fPendingMidi; }
    bool hasProcessFunction() const { return fHasProcessFunction; }
    bool hasBootScript() const { return fLua != nullptr; }
    const std::shared_ptr<Block::iBlock>& getAudioInBlock() const { return fAudioInBlock; }
    uint32_t getStamp() const { return fStamp; }
    // Seeds the stamp of the next batch (kept to 24 bits), so a wrap can be reached quickly.
    void setStampForTesting(uint32_t iStamp) { fStamp = iStamp & 0xFFFFFFu; }
    void runBatchForTesting() { runBatch(); }

private:
    void declareEngineValues();
    void runBootScript(const std::string& iPath);
    void runBatch();
    void connectRoot();
    // Wires the audio input to fRootBlock and measures its output; the wiring is remembered.
    void wireRoot();
    void unwireRoot();
    void applyDebugMonitor();
    void dropDebugMonitor();
    void setRoot(const std::shared_ptr<Block::iBlock>& iRoot);
    float getValue(int iId) { return fModel->getFloat(iId); }
    void setValue(int iId, float iValue) { fModel->setFloat(iId, iValue); }

    void procCreateBlock(const Lua::LuaValueList& iArguments);
    void procConnect(const Lua::LuaValueList& iArguments);
    void procPushMidiEvent(const Lua::LuaValueList& iArguments);
    void procGetLatencySamples(const Lua::LuaValueList& iArguments, Lua::LuaValueList& oResults);

    Model::tStore fModel;
    Model::tObserverHandle fBindingHandle;
    Model::tObserverHandle fEngineHandle;
    std::shared_ptr<Block::cDriveManager> fDriveManager;
    std::shared_ptr<Block::iBlockFactory> fBlockFactory;
    Block::cConnection fOutputConnection;
    // Written by init and prepare, read by getRootBlock on other threads; the batch never reads it.
    std::shared_ptr<Block::iBlock> fRootBlock;
    std::mutex fRootLock;
    std::shared_ptr<Block::iBlock> fAudioInBlock;
    // "AudioRootPtr": tokens of the live-object registry, 8 bytes each; fRootToken names the boot root.
    std::vector<uint64_t> fRootHolders;
    LiveObjects::cToken fRootToken;
    Block::cConnection fDebugConnection;
    std::shared_ptr<cLuaWithModelConnection> fLua;
    bool fHasProcessFunction = false;
    std::shared_ptr<iTavrinGlobals> fServices;
    std::unique_ptr<Block::cAudioBatchBuffer> fOutputBatch;
    std::unique_ptr<Block::cAudioBatchBuffer> fInputBatch;
    int32_t fBatchFill = 0;
    std::vector<PlugWrap::cMidiEvent> fPendingMidi;
    bool fPendingMidiOverflowLogged = false;
    int32_t fFramesProcessed = 0;
    int32_t fFramesBatched = 0;
    bool fSyncEveryBatch = false;
    Model::cFloatWrap fMonitorSetCountMax;
    Model::cFloatWrap fMonitorGetCountMax;
    Model::cFloatWrap fProcessDriveMul;
    Model::cFloatWrap fModelSyncDriveEnable;

    int fTimeStampId = -1;
    int fTimeStampHighId = -1;
    int fSampleRateId = -1;
    int fHostTempoId = -1;
    int fHostTimeSignId = -1;
    int fHostTimeSignRatioId = -1;
    int fHostIsPlayingId = -1;
    int fHostPositionId = -1;
    int fHostResyncPositionId = -1;
    int fHostResyncBeatPositionId = -1;
    int fHostResyncTimeStampId = -1;
    int fHostPositionBeatId = -1;
    int fHostPositionFracId = -1;
    int fHostMarkFirstBeatId = -1;
    int fHostFirstBeatOffsetId = -1;
    int fFreeRunningModeId = -1;
    int fForceResyncId = -1;
    int fOverrideHostTransportId = -1;
    int fNumInChannelsId = -1;
    int fNumOutChannelsId = -1;
    int fAudioRootPtrId = -1;
    int fAudioRootPtrCountId = -1;
    int fIsOfflineId = -1;
    int fLoadingDataId = -1;
    int fAudioDebugMonitorPortId = -1;
    int fVerboseTraceAudioId = -1;
    int fBlockReflectionId = -1;
    int fGlobalTimeId = -1;

    float fSampleRate = 0.0f;
    int32_t fConnectedInputs = 0;
    int32_t fRootOutputChannels = 0;
    int32_t fLayoutInputs = 0;
    int32_t fLayoutOutputs = 0;
    double fOverrideFraction = 0.0;
    int32_t fOverrideTicks = 0;
    float fLastOverride = -1.0f;
    uint32_t fStamp = 0;
    // "GlobalTime": seconds of audio the batches have rendered since the engine was made. Never reset,
    // so differences of it stay valid across prepares.
    double fRenderedSeconds = 0.0;

    // True while init runs the boot script: the only time the graph may be built by script.
    bool fBooting = false;
    // Whether fRootBlock is wired to the audio input (the boot root is wired at the first prepare).
    bool fRootWired = false;
    // The connections wireRoot registered at the root's ports, withdrawn before another root is wired.
    std::vector<Block::cConnection> fRootWiring;
    bool fDebugListening = false;
    // Set by cancelWaits from any thread; read by the offline prepare's wait for "LoadingData".
    std::atomic<bool> fWaitsCancelled{false};
};

// A new, empty "cContainer" at path "Root" whose own ports have the largest input and output
// channel totals of the bus layouts ("in,I,out,O").
std::shared_ptr<Block::iBlock> createRootContainerBlock(const std::shared_ptr<Block::iBlockFactory>& iFactory,
                                                        const Model::tStore& iModel);

// The largest total input and output channel counts among the bus layouts.
void getLargestBusChannels(int32_t& oInputs, int32_t& oOutputs);

// The application mode that names the boot script ("AudioBoot<mode>.lua"): the text after
// "appMode=" when it is at most 32 letters, digits, "_" or "-"; anything else gives "" (logged).
std::string bootScriptAppMode(const std::string& iCommandLine);

// "AudioRootPtr" holds 8-byte tokens of the live-object registry, each naming a root block
// (registered as Block::iBlock). Readers resolve them with LiveObjects::find and never trust bytes.
std::vector<uint64_t> readAudioRootTokens(const Model::tStore& iModel, int iId);
void writeAudioRootTokens(const Model::tStore& iModel, int iId, const std::vector<uint64_t>& iTokens);
