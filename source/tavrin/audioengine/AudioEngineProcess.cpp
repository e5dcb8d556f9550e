// Rendering: prepare adopts the root named by "AudioRootPtr" and sizes the batches; process
// exchanges any number of host frames with the graph, which runs in batches of 64 frames one
// batch behind; the host transport is published in the Model.

#include "TavrinAudioEngine.h"

#include "platform/audio/AudioBatch.h"
#include "platform/audio/DriveManager.h"
#include "platform/common/Exceptions.h"
#include "platform/common/LogUtils.h"
#include "platform/common/ModelUtils.h"
#include "platform/common/NumericUtils.h"
#include "platform/common/TraceScope.h"
#include "tavrin/globals/TavrinGlobalsInterface.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>

namespace
{
    const char* const kNoDebugMonitor = "AudioDebugMonitorPort";

    void zeroFrames(float* oFrames, int32_t iCount)
    {
        std::fill(oFrames, oFrames + iCount, 0.0f);
    }
}

// Settles the format, wires the root, sizes and clears the batches, then prepares the blocks.
// connectRoot comes before the sizing because wireRoot finds the channel counts the batches need,
// and before the blocks are prepared because it may replace the root.
void cTavrinAudioEngine::prepare(int32_t iNumInputs, int32_t iNumOutputs, float iSampleRate, int32_t,
                                 bool iOffline)
{
    TRACE_SCOPE_INFO("cTavrinAudioEngine::prepare");
    float rate = iSampleRate;
    // The negated range test also turns away NaN. The last accepted rate takes over, or 44100
    // before there was one.
    if (!(rate >= 500.0f && rate <= 500000.0f))
    {
        LOG_INFO("Warning! Ignoring bogus sample rate info received from host!");
        rate = fSampleRate != 0.0f ? fSampleRate : 44100.0f;
    }
    // In free running mode an unchanged rate, channel layout and offline flag end the call here,
    // so batches, blocks and counters keep their state.
    if (getValue(fFreeRunningModeId) != 0.0f && rate == fSampleRate &&
        truncToInt32(getValue(fNumInChannelsId)) == iNumInputs &&
        truncToInt32(getValue(fNumOutChannelsId)) == iNumOutputs && (getValue(fIsOfflineId) != 0.0f) == iOffline)
    {
        LOG_INFO("No config changes, skipping prepare in free running mode");
        return;
    }
    if (rate != fSampleRate)
    {
        fSampleRate = rate;
        setValue(fSampleRateId, rate);
    }
    LOG_INFO("Sample rate: %f", fSampleRate);
    setValue(fNumInChannelsId, static_cast<float>(iNumInputs));
    setValue(fNumOutChannelsId, static_cast<float>(iNumOutputs));
    LOG_INFO("Channel config: %d In -> %d Out", iNumInputs, iNumOutputs);
    LOG_INFO("Render mode: %s", iOffline ? "offline" : "online");

    connectRoot();

    // Room for the larger of what graph and host use, since either side may have more channels.
    fOutputBatch->setNumChannels(std::max(fRootOutputChannels, iNumOutputs));
    fInputBatch->setNumChannels(std::max(fConnectedInputs, iNumInputs));
    fOutputBatch->clear();
    fInputBatch->clear();
    // The position restarts with cleared buffers, so the first 64 graph frames handed to the host
    // are silence.
    fBatchFill = 0;
    setValue(fIsOfflineId, iOffline ? 1.0f : 0.0f);

    const std::shared_ptr<Block::iBlock> root = getRootBlock();
    root->prepare(fSampleRate);
    fAudioInBlock->prepare(fSampleRate);
    const std::shared_ptr<Block::iPortManager> inputPorts = fAudioInBlock->getPortManager();
    for (const int32_t port : inputPorts->getPortIndices())
        if (Block::iProcessor* data = inputPorts->getPort(static_cast<uint32_t>(port)))
            data->prepare(fSampleRate);
    if (fDriveManager)
        fDriveManager->rebuildDriveList();

    // 0.015625 is 1/64, so this is batches per second: 750 at 48000 Hz.
    const float batchRate = fSampleRate * 0.015625f;
    if (fLua)
        fLua->sendNotifications(batchRate, fModelSyncDriveEnable.get() == 1.0f);
    const int syncId = fModel->find("DoSyncEveryBatch");
    fSyncEveryBatch = syncId >= 0 && fModel->getFloat(syncId) != 0.0f;

    fPendingMidi.clear();
    fPendingMidi.reserve(kPendingMidiCapacity);
    fPendingMidiOverflowLogged = false;
    fFramesProcessed = 0;
    fFramesBatched = 0;

    // With the marker file present, offline rendering holds here until LoadingData reads 0. The
    // loop itself delivers notifications and moves IdleTimerTick, so work driven by them goes on
    // while this thread waits.
    if (iOffline && fServices && fServices->resourceExists("user", "Settings/wait_for_loadingdata.txt", false))
    {
        const int tickId = Model::findOrCreateFloat(fModel, "IdleTimerTick", 0.0f, false);
        for (;;)
        {
            if (fBindingHandle)
                fModel->processNotifications(fBindingHandle);
            if (fEngineHandle)
                fModel->processNotifications(fEngineHandle);
            // Steps of 4096 wrap at 24 bits: 16773120 + 4096 gives 0. A float holds each whole
            // number in that range exactly.
            setValue(tickId, static_cast<float>((truncToInt32(getValue(tickId)) + 4096) & 0xFFFFFF));
            if (fLua)
                fLua->sendNotifications(batchRate, fModelSyncDriveEnable.get() == 1.0f);
            if (getValue(fLoadingDataId) == 0.0f)
                break;
            // A loader that never finishes must not keep the instance from going away.
            if (fWaitsCancelled.load())
            {
                LOG_INFO("Waiting for LoadingData ended: the instance is being destroyed or rebooted");
                break;
            }
            LOG_INFO("Waiting for LoadingData");
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
}

// Chooses the root: an empty token list or a name without a live container keeps the current one,
// and a different live container replaces it. Each path leaves a wired root.
void cTavrinAudioEngine::connectRoot()
{
    fRootHolders = readAudioRootTokens(fModel, fAudioRootPtrId);
    const std::shared_ptr<Block::iBlock> current = getRootBlock();
    if (fRootHolders.empty())
    {
        // Nothing published: the engine keeps the root it has.
        if (!fRootWired)
            wireRoot();
        return;
    }
    const std::shared_ptr<Block::iBlock> named = LiveObjects::find<Block::iBlock>(fRootHolders[0]);
    if (!named || named->asConstruct() == nullptr)
    {
        LOG_ERROR("cTavrinAudioEngine::prepare: \"AudioRootPtr\" names no live root container, keeping the current "
                  "root");
        if (!fRootWired)
            wireRoot();
        return;
    }
    if (named == current)
    {
        // The boot root is heard and fed from the first prepare on, without counting an adoption.
        if (!fRootWired)
            wireRoot();
        return;
    }
    // The monitor and the wiring have records at the old root's ports, so both go before setRoot
    // can release it. applyDebugMonitor comes last because it looks up its port in the new root.
    dropDebugMonitor();
    unwireRoot();
    setRoot(named);
    wireRoot();
    applyDebugMonitor();
    setValue(fAudioRootPtrCountId, getValue(fAudioRootPtrCountId) + 1.0f);
}

// Connects the audio input block to the root by port name, notes the root's output for runBatch to
// pull from, and finds the channel counts of both sides. Input ports the root lacks are skipped.
void cTavrinAudioEngine::wireRoot()
{
    const std::shared_ptr<Block::iBlock> root = getRootBlock();
    fConnectedInputs = 0;
    char name[32];
    for (int32_t i = 0; i < fLayoutInputs; ++i)
    {
        char target[32];
        std::snprintf(name, sizeof name, "o%02d", static_cast<int>(i));
        std::snprintf(target, sizeof target, "inAudio%02d", static_cast<int>(i));
        Block::cConnection connection;
        Block::connect(connection, fAudioInBlock, name, root, target, false);
        if (connection.fTo == nullptr)
            continue;
        Block::cConnection::getTargetPortManager(connection)->connect(connection);
        fRootWiring.push_back(connection);
        // The highest connected input plus one, not a count: inputs 0 and 3 alone give 4, so
        // channel 3 still gets copied.
        fConnectedInputs = i + 1;
    }
    // A single "inAudio" port takes the input as a whole; its channel width can raise the number
    // found above.
    Block::cConnection whole;
    Block::connect(whole, fAudioInBlock, "out", root, "inAudio", false);
    if (whole.fTo != nullptr)
    {
        Block::iPortManager* ports = Block::cConnection::getTargetPortManager(whole);
        ports->connect(whole);
        fRootWiring.push_back(whole);
        fConnectedInputs = std::max(fConnectedInputs, ports->getPortChannels(whole.fToPort));
    }

    // runBatch pulls from the root directly, so the source side of this connection is what gets
    // tested.
    Block::connect(fOutputConnection, root, "outAudio", root, "", false);
    fRootOutputChannels = 0;
    if (fOutputConnection.fFrom != nullptr)
    {
        Block::iPortManager* ports = Block::cConnection::getSourcePortManager(fOutputConnection);
        fRootOutputChannels = ports->getPortChannels(fOutputConnection.fFromPort);
    }

    Block::cConnection debug;
    Block::connect(debug, root, "inDebug", root, "outDebug", false);
    if (debug.fTo == nullptr)
        root->asConstruct()->connect("inDebug", "outDebug");
    fRootWired = true;
}

void cTavrinAudioEngine::unwireRoot()
{
    // The records live at the root's ports and the audio input keeps their addresses: withdraw them
    // before that root may go, so the input never reaches into a freed root.
    for (const Block::cConnection& connection : fRootWiring)
        Block::cConnection::getTargetPortManager(connection)->disconnect(connection);
    fRootWiring.clear();
    fOutputConnection.reset();
    fRootOutputChannels = 0;
    fConnectedInputs = 0;
    fRootWired = false;
}

// Swaps host frames with the batch buffers in place: host input is stored at fBatchFill, and the
// output of the batch before is read from the same position. fProcessDriveMul decides how many
// graph frames a host block drives.
void cTavrinAudioEngine::process(int32_t iNumFrames, float** ioChannels, int32_t iNumInputs, int32_t iNumOutputs,
                                 int32_t, const PlugWrap::cMidiEvent*)
{
    const cDenormalGuard denormals;
    const bool syncDrive = fModelSyncDriveEnable.get() == 1.0f;
    const int32_t mul = truncToInt32(fProcessDriveMul.get());
    // With a host block of 256, a factor of 2 drives 512 graph frames and -100 drives exactly 100;
    // 0 draws a count, where a teqRand() of 16384 gives 513. INT32_MIN has its own case because
    // its negation does not fit.
    int32_t frames = 0;
    if (mul >= 1)
        frames = static_cast<int32_t>(std::min<int64_t>(static_cast<int64_t>(mul) * iNumFrames, INT32_MAX));
    else if (mul < 0)
        frames = mul == INT32_MIN ? INT32_MAX : -mul;
    else
        frames = 1 - truncToInt32(static_cast<float>(teqRand()) * -3.0518509e-5f * 1024.0f);
    LOG_DEBUG("process numSamples %d", frames);

    // A changed layout is published and logged, but the batches keep their size; the limits in the
    // loop below hold the copies within their capacity.
    if (truncToInt32(getValue(fNumInChannelsId)) != iNumInputs ||
        truncToInt32(getValue(fNumOutChannelsId)) != iNumOutputs)
    {
        setValue(fNumInChannelsId, static_cast<float>(iNumInputs));
        setValue(fNumOutChannelsId, static_cast<float>(iNumOutputs));
        LOG_ERROR("Channel config changed during process: %d In -> %d Out", iNumInputs, iNumOutputs);
    }

    bool playing = getValue(fHostIsPlayingId) != 0.0f;
    const float override = getValue(fOverrideHostTransportId);
    // A change to a nonzero override continues from the current host position. A change to 0 asks
    // for a resync, which is served further down in this same call.
    if (override != fLastOverride)
    {
        if (override != 0.0f)
        {
            fOverrideTicks = 0;
            fOverrideFraction = getValue(fHostPositionId);
            setValue(fHostIsPlayingId, 1.0f);
            playing = true;
        }
        else
            setValue(fForceResyncId, 1.0f);
        fLastOverride = override;
    }
    // A quarter note has 1920 ticks, so tempo * 1920 / 60, or tempo * 32, is ticks per second. 120
    // bpm at 48000 Hz gives 0.08 ticks per frame.
    const double ticksPerFrame =
        fSampleRate > 0.0f ? (1.0 / fSampleRate) * static_cast<double>(getValue(fHostTempoId)) * 32.0 : 0.0;
    if (override != 0.0f && playing)
    {
        // Whole ticks and remainder are kept apart so that the fraction is not lost in a growing
        // float: 64 frames at 0.08 make 5.12, which adds 5 ticks and carries 0.12. The loop below
        // moves the published position further, and the next call sets it again from these two.
        const double x = frames * ticksPerFrame + fOverrideFraction;
        const double whole = std::floor(x);
        fOverrideFraction = x - whole;
        fOverrideTicks += static_cast<int32_t>(whole);
        setValue(fHostPositionId, static_cast<float>(fOverrideTicks + fOverrideFraction));
    }
    if (getValue(fForceResyncId) != 0.0f)
    {
        setValue(fHostResyncPositionId, getValue(fHostPositionId));
        setValue(fForceResyncId, 0.0f);
    }

    const float batchRate = fSampleRate * 0.015625f;
    // Script notifications go out once per call here, or before every batch in the loop, not both.
    if (!fSyncEveryBatch && fLua)
        fLua->sendNotifications(batchRate, syncDrive);

    Block::cAudioBatchBuffer& input = *fInputBatch;
    Block::cAudioBatchBuffer& output = *fOutputBatch;
    // A full batch is run at the start of the next round, not when it fills up. With fBatchFill at
    // 40, 100 frames go as 24, 64 and 12, with a batch run before the second and the third piece.
    for (int32_t q = 0; q < frames;)
    {
        if (fBatchFill >= kEngineBatchFrames)
        {
            if (fSyncEveryBatch && fLua)
                fLua->sendNotifications(batchRate, syncDrive);
            runBatch();
            fBatchFill = 0;
        }
        const int32_t n = std::min(frames - q, kEngineBatchFrames - fBatchFill);
        const int32_t inputs = std::min({fConnectedInputs, iNumInputs, input.fCapacity});
        const int32_t outputs = std::min({fRootOutputChannels, iNumOutputs, output.fCapacity});
        if (mul == 1)
        {
            // Input is taken before output is written, because the host passes one set of buffers
            // for both.
            for (int32_t k = 0; k < inputs; ++k)
            {
                if (ioChannels[k] != nullptr)
                    Block::copyFloats(n, input.fChannels[k] + fBatchFill, ioChannels[k] + q);
                else
                    zeroFrames(input.fChannels[k] + fBatchFill, n);
            }
            input.fNumChannels = inputs;
            // A stereo root on a mono host is averaged, so 0.6 and 0.2 give 0.4.
            if (iNumOutputs == 1 && fRootOutputChannels == 2 && output.fCapacity >= 2)
            {
                if (ioChannels[0] != nullptr)
                    for (int32_t i = 0; i < n; ++i)
                        ioChannels[0][q + i] =
                            (output.fChannels[0][fBatchFill + i] + output.fChannels[1][fBatchFill + i]) * 0.5f;
            }
            else
            {
                // Host channels beyond the graph's outputs are set to zero, else they would play
                // back what the host passed in.
                for (int32_t k = 0; k < iNumOutputs; ++k)
                {
                    if (ioChannels[k] == nullptr)
                        continue;
                    if (k < outputs)
                        Block::copyFloats(n, ioChannels[k] + q, output.fChannels[k] + fBatchFill);
                    else
                        zeroFrames(ioChannels[k] + q, n);
                }
            }
        }
        else
        {
            // Frames are matched by index; host frames that get no graph frame keep what they hold.
            for (int32_t i = 0; i < n; ++i)
            {
                // With 256 host and 512 graph frames, graph frames 2 and 3 both fall on host frame
                // 1; with 128 graph frames, graph frame 1 falls on host frame 2. The product is
                // made in 64 bits because it can pass the int range.
                const int32_t h =
                    static_cast<int32_t>(static_cast<int64_t>(iNumFrames) * (q + i) / static_cast<int64_t>(frames));
                for (int32_t k = 0; k < inputs; ++k)
                    if (ioChannels[k] != nullptr)
                        input.fChannels[k][fBatchFill + i] = ioChannels[k][h];
                for (int32_t k = 0; k < outputs; ++k)
                    if (ioChannels[k] != nullptr)
                        ioChannels[k][h] = output.fChannels[k][fBatchFill + i];
            }
        }
        q += n;
        fBatchFill += n;
        // The position moves with each piece, so a batch run within this call finds it advanced to
        // that place in the block.
        if (playing)
            setValue(fHostPositionId, getValue(fHostPositionId) + static_cast<float>(n * ticksPerFrame));
    }
    fFramesProcessed += frames;
}

// Turns the filled input batch into the next output batch. Clocks and scripts go first, then the
// audio input, pending notifications and the drives, and last the pull on the root or on the
// monitored port.
void cTavrinAudioEngine::runBatch()
{
    setValue(fTimeStampId, static_cast<float>(fStamp));
    // The batch runs at the time of its first frame; the clock moves on with every batch, heard or not.
    setValue(fGlobalTimeId, static_cast<float>(fRenderedSeconds));
    if (fSampleRate > 0.0f)
        fRenderedSeconds += static_cast<double>(kEngineBatchFrames) / fSampleRate;
    if (fHasProcessFunction && fLua)
        fLua->callGlobalFunction("process");

    // Keeps the highest number of monitored model accesses counted between two batches; the
    // counters restart right after.
    fMonitorSetCountMax.set(static_cast<float>(
        std::max(truncToInt32(fMonitorSetCountMax.get()), static_cast<int32_t>(fModel->getMonitoredSetCount()))));
    fMonitorGetCountMax.set(static_cast<float>(
        std::max(truncToInt32(fMonitorGetCountMax.get()), static_cast<int32_t>(fModel->getMonitoredGetCount()))));
    fModel->resetMonitoredSetCount();
    fModel->resetMonitoredGetCount();

    fFramesBatched += kEngineBatchFrames;
    Block::cAudioBatchBuffer& output = *fOutputBatch;
    output.fGain = 0.0f;
    // Without an output connection the graph is not run, and the time stamp stands still while the
    // global time goes on.
    if (fOutputConnection.fFrom != nullptr)
    {
        fInputBatch->fGain = 0.0f;
        fInputBatch->fStamp = static_cast<int32_t>(fStamp);
        fAudioInBlock->activate(0, fStamp);

        if (fBindingHandle)
            fModel->processNotifications(fBindingHandle);
        if (fEngineHandle)
            fModel->processNotifications(fEngineHandle);
        if (fDriveManager)
            fDriveManager->driveAll(fStamp);

        // A connected monitor takes the place of the root's output: its source port is pulled
        // directly.
        Block::cConnection& pulled = fDebugConnection.fFrom != nullptr ? fDebugConnection : fOutputConnection;
        pulled.fActive = true;
        output.fStamp = static_cast<int32_t>(fStamp);
        pulled.fFrom->process(pulled.fFromPort, output);
        if (output.isSilent())
            pulled.fActive = false;

        // The stamp wraps at 16777216, within the range where a float, as the Model stores it,
        // holds whole numbers exactly. That is a multiple of 64, so a stamp counted up from 0
        // lands on 0 again, and the high part counts the wraps.
        fStamp = (fStamp + kEngineBatchFrames) & 0xFFFFFFu;
        if (fStamp == 0)
        {
            const float high = getValue(fTimeStampHighId) + 1.0f;
            setValue(fTimeStampHighId, high);
            LOG_DEBUG("TimeStamp wrapped: %f", static_cast<double>(high));
        }
    }
    // process hands this buffer out while the next batch fills, so a silent one is cleared to keep
    // old samples from being heard.
    if (output.isSilent())
        output.clear();
}

// Publishes the host's transport as ticks, beat and fraction. While the override is on, the call
// changes nothing, so process alone moves the position.
void cTavrinAudioEngine::setHostTransport(float iTempo, int32_t iTimeSigNumerator, int32_t iTimeSigDenominator,
                                          bool iPlaying, double iPositionQuarterNotes, bool iResync)
{
    if (getValue(fOverrideHostTransportId) != 0.0f)
        return;
    setValue(fHostTempoId, iTempo);
    setValue(fHostIsPlayingId, iPlaying ? 1.0f : 0.0f);
    // A part of the signature that is zero or negative counts as 4, which also rules out a
    // division by zero below.
    const int32_t numerator = iTimeSigNumerator > 0 ? iTimeSigNumerator : 4;
    const int32_t denominator = iTimeSigDenominator > 0 ? iTimeSigDenominator : 4;
    const float ratio = static_cast<float>(numerator) / static_cast<float>(denominator);
    if (ratio != getValue(fHostTimeSignRatioId))
    {
        char text[32];
        std::snprintf(text, sizeof text, "%d/%d", static_cast<int>(numerator), static_cast<int>(denominator));
        fModel->setString(fHostTimeSignId, text, -1);
        setValue(fHostTimeSignRatioId, ratio);
    }
    const float ticks = static_cast<float>(iPositionQuarterNotes * 1920.0);
    LOG_DEBUG("new ppqPosition: %f", static_cast<double>(ticks));
    setValue(fHostPositionId, ticks);
    if (iResync)
    {
        // Listeners of the resync position hear a second resync at the same place too.
        if (getValue(fHostResyncPositionId) == ticks)
            setValue(fHostResyncPositionId, ticks + 1.0f);
        setValue(fHostResyncPositionId, ticks);
        setValue(fHostResyncBeatPositionId, static_cast<float>(iPositionQuarterNotes));
        // fStamp is the stamp the batch being filled will run with, so adding fBatchFill gives the
        // frame the resync falls on.
        setValue(fHostResyncTimeStampId, static_cast<float>(fStamp) + static_cast<float>(fBatchFill));
        if (getValue(fHostMarkFirstBeatId) != 0.0f)
        {
            setValue(fHostFirstBeatOffsetId, ticks);
            setValue(fHostMarkFirstBeatId, 0.0f);
        }
    }
    // floor rather than truncation keeps the fraction from going negative before the start: -0.25
    // gives beat -1 and fraction 0.75.
    const double beat = std::floor(iPositionQuarterNotes);
    setValue(fHostPositionBeatId, static_cast<float>(beat));
    setValue(fHostPositionFracId, static_cast<float>(iPositionQuarterNotes - beat));
}

void cTavrinAudioEngine::setHostStopped() { setValue(fHostIsPlayingId, 0.0f); }

// Rebuilds the monitor when its port setting changes; dropping first keeps the old connection from
// staying registered at the root.
void cTavrinAudioEngine::objectChanged(int iId, int, Model::cNotificationItem*)
{
    if (iId != fAudioDebugMonitorPortId)
        return;
    dropDebugMonitor();
    applyDebugMonitor();
}

void cTavrinAudioEngine::dropDebugMonitor()
{
    // The record at the root's side is withdrawn first, then the formerly monitored source is
    // prepared again. The reset below sends runBatch back to the root's output.
    if (fDebugConnection.fTo != nullptr)
    {
        Block::cConnection::getTargetPortManager(fDebugConnection)->disconnect(fDebugConnection);
        if (fDebugConnection.fFrom != nullptr)
            fDebugConnection.fFrom->prepare(fSampleRate);
    }
    fDebugConnection.reset();
}

// Stores fDebugConnection after the checks have passed, so a setting that fails one leaves
// runBatch on the root's output, given that the old monitor was dropped before the call.
void cTavrinAudioEngine::applyDebugMonitor()
{
    if (!fModel || fAudioDebugMonitorPortId < 0)
        return;
    std::string value;
    fModel->getString(fAudioDebugMonitorPortId, value);
    if (value.empty())
        return;
    // The value comes from scripts: anything that names no port of the root leaves the monitor off.
    const std::shared_ptr<Block::iBlock> root = getRootBlock();
    // The last dot splits block path from port: "Root/Synth/Filter.out" gives block "Synth/Filter"
    // and port "out". The 5 is the length of "Root/".
    const size_t dot = value.rfind('.');
    if (value.compare(0, 5, "Root/") != 0 || dot == std::string::npos || dot < 5)
    {
        LOG_ERROR("%s: \"%s\" is not of the form Root/<block path>.<port>, the monitor stays off", kNoDebugMonitor,
                  value.c_str());
        return;
    }
    const std::string path = value.substr(5, dot - 5);
    const std::string port = value.substr(dot + 1);
    std::shared_ptr<Block::iBlock> block;
    // An exception from the path lookup is caught, so a bad setting does not break off prepare or
    // a notification.
    try
    {
        block = root->asConstruct()->getBlock(path);
    }
    catch (const std::exception& error)
    {
        LOG_ERROR("%s: %s, the monitor stays off", kNoDebugMonitor, error.what());
        return;
    }
    if (!block || block->getPortManager()->findPort(port) == Block::kNoPort)
    {
        LOG_ERROR("%s: \"%s\" names no port of the graph, the monitor stays off", kNoDebugMonitor, value.c_str());
        return;
    }
    Block::cConnection connection;
    Block::connect(connection, block, port, root, "outDebug", false);
    if (connection.fTo == nullptr || connection.fFrom == nullptr)
    {
        LOG_ERROR("%s: the root has no \"outDebug\" port yet, the monitor stays off", kNoDebugMonitor);
        return;
    }
    // The root's port manager gets the connection registered; the stored copy is what runBatch
    // pulls from and dropDebugMonitor later withdraws.
    Block::cConnection::getTargetPortManager(connection)->connect(connection);
    fDebugConnection = connection;
    fDebugConnection.fFrom->prepare(fSampleRate);
}
