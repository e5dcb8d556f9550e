// The engine instance's processing: audio set-up and transport for the engine, the processing step
// shared by host blocks and the offline render thread, the render-state machine that keeps the two
// apart, processing-time counters and the state map.
//
// Render states: 0 idle, 1 a host block runs, 2 offline rendering armed, 3 an offline batch runs,
// 4 stopping. Only the step that moved the state to 1 or 3 runs processI, and it alone moves the state
// on to the pending one, so the processing step never runs twice at the same time.

#include "TavrinInstance.h"
#include "TavrinInstanceConstants.h"

#include "PlugState.h"
#include "platform/common/Alert.h"
#include "platform/common/CountedLogContext.h"
#include "platform/common/LogUtils.h"
#include "platform/common/TeqThreads.h"
#include "platform/common/TraceScope.h"
#include "tavrin/globals/TavrinGlobalsInterface.h"
#include "tavrin/storage/TavrinDatabases.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <new>
#include <thread>

namespace
{
    using namespace QVR::InstanceConstants;
    // The history moves on once the count is above this, so an entry covers at least 33 timed
    // steps.
    constexpr int32_t kCountedStepsPerHistoryEntry = 32;

    int64_t microsecondsNow()
    {
        // The steady clock never runs backwards, so differences are never negative. A single
        // reading has no meaning as a time of day.
        return std::chrono::duration_cast<std::chrono::microseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }

    // The zeroed channels of one offline batch: one 16-byte aligned block of channel samples followed
    // by the table of channel pointers. Grows when a later prepare raises the channel count.
    class cOfflineBatchBuffer
    {
    public:
        ~cOfflineBatchBuffer() { std::free(fBlock); }

        // The returned table stays valid until a call with a larger count replaces the block. A
        // count of 0 still allocates one channel, so the result is never null.
        float** channels(int32_t iChannelCount)
        {
            if (iChannelCount > fCapacity || fBlock == nullptr)
                allocate(std::max(iChannelCount, 1));
            // Each batch starts from silence; otherwise the output of the last batch would be the
            // input of this one.
            std::fill(fSamples, fSamples + static_cast<size_t>(fCapacity) * kBatchFrames, 0.0f);
            return fPointers;
        }

    private:
        void allocate(int32_t iChannelCount)
        {
            const size_t sampleBytes = static_cast<size_t>(iChannelCount) * kBatchFrames * sizeof(float);
            const size_t pointerBytes = static_cast<size_t>(iChannelCount) * sizeof(float*);
            // aligned_alloc wants a size that is a multiple of the alignment. With 8-byte
            // pointers, 3 channels need 768 + 24 = 792 bytes, rounded up to 800.
            const size_t total = (sampleBytes + pointerBytes + 15) / 16 * 16;
            void* block = std::aligned_alloc(16, total);
            if (block == nullptr)
                throw std::bad_alloc();
            // The old block goes only after the new one exists, so a failed allocation leaves the
            // buffer usable as it was.
            std::free(fBlock);
            fBlock = block;
            fCapacity = iChannelCount;
            fSamples = static_cast<float*>(block);
            // The samples take 256 bytes per channel, so the pointer table behind them starts on a
            // 16-byte boundary too.
            fPointers = reinterpret_cast<float**>(static_cast<char*>(block) + sampleBytes);
            for (int32_t k = 0; k < iChannelCount; ++k)
                fPointers[k] = fSamples + static_cast<size_t>(k) * kBatchFrames;
        }

        void* fBlock = nullptr;
        float* fSamples = nullptr;
        float** fPointers = nullptr;
        int32_t fCapacity = 0;
    };
}

// Calls are serialised by the lock. Exceptions of the engine end as alerts instead of passing to
// the caller, with a separate crash message for lack of memory.
void cTavrinInstance::prepare(int32_t iNumInputs, int32_t iNumOutputs, float iSampleRate, int32_t iMaxBlockSize,
                              bool iNonRealtime)
{
    LOG_CONTEXT_COUNTED(fModel, "prepare");
    TRACE_SCOPE_DEBUG("cTavrinInstance::prepare");
    const std::lock_guard<std::mutex> preparing(fPrepareLock);
    // Tested under the lock, so a call that had to wait while leaving began changes nothing.
    if (fLeaving.load())
        return;
    // run reads both counts afresh before each batch, so a new layout applies from the next
    // offline batch on.
    fNumInputs.store(iNumInputs);
    fNumOutputs.store(iNumOutputs);
    try
    {
        if (fAudioEngine)
            fAudioEngine->prepare(iNumInputs, iNumOutputs, iSampleRate, iMaxBlockSize, iNonRealtime);
    }
    catch (const std::bad_alloc& exception)
    {
        alert(getCrashMessage(true) + "cTavrinInstance::prepare exception: " + exception.what());
    }
    catch (const std::exception& exception)
    {
        alert(getCrashMessage(false) + "cTavrinInstance::prepare exception: " + exception.what());
    }
    catch (...)
    {
        alert(getCrashMessage(false) + "cTavrinInstance::prepareunknown exception");
    }
}

void cTavrinInstance::updateTransport(float iBpm, int32_t iTimeSigNumerator, int32_t iTimeSigDenominator,
                                      bool iIsPlaying, double iPpqPosition, bool iJumped)
{
    LOG_CONTEXT_COUNTED(fModel, "updateTransport");
    TRACE_SCOPE_DEBUG("cTavrinInstance::updateTransport");
    if (fAudioEngine)
        fAudioEngine->setHostTransport(iBpm, iTimeSigNumerator, iTimeSigDenominator, iIsPlaying, iPpqPosition,
                                       iJumped);
}

void cTavrinInstance::stopTransport()
{
    LOG_CONTEXT_COUNTED(fModel, "stopTransport");
    TRACE_SCOPE_INFO("cTavrinInstance::stopTransport");
    if (fAudioEngine)
        fAudioEngine->setHostStopped();
}

void cTavrinInstance::process(int32_t iNumSamples, float** ioChannels, int32_t iNumInputs, int32_t iNumOutputs,
                              int32_t iNumMidiEvents, const PlugWrap::cMidiEvent* iMidiEvents)
{
    LOG_CONTEXT_COUNTED(fModel, "process");
    TRACE_SCOPE_DEBUG("cTavrinInstance::process");
    int32_t expected = kRenderStateIdle;
    // Claims the step. When the state is anything but idle, the block returns with ioChannels
    // untouched.
    if (!fRenderState.compare_exchange_strong(expected, kRenderStateHost))
        return;
    processI(iNumSamples, ioChannels, iNumInputs, iNumOutputs, iNumMidiEvents, iMidiEvents);
    // Read after the step, so a change requested while the block was running takes effect now.
    const int32_t pending = fPendingRenderState.load();
    LOG_DEBUG("online audio render pending process state: %d", pending);
    fRenderState.store(pending);
}

// Requests a switch between host and offline rendering. An armed state does not fall back to idle
// here, since the exchange starts only from idle: run does one more batch and then stores the
// pending state.
void cTavrinInstance::setOfflineRendering(bool iOffline)
{
    const int32_t next = iOffline ? kRenderStateArmed : kRenderStateIdle;
    // Stored before the exchange: when the exchange fails because a step is still processing, that
    // step picks up this value at its end.
    fPendingRenderState.store(next);
    int32_t expected = kRenderStateIdle;
    fRenderState.compare_exchange_strong(expected, next);
}

void cTavrinInstance::run()
{
    cOfflineBatchBuffer buffer;
    // Both kinds of step overwrite the state with the pending one when they end, so a stop has to
    // be in the pending state as well to outlast a running step.
    while (fRenderState.load() < kRenderStateStopping)
    {
        int32_t expected = kRenderStateArmed;
        if (!fRenderState.compare_exchange_strong(expected, kRenderStateOffline))
        {
            // Not armed: wait a millisecond instead of spinning.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        {
            TRACE_SCOPE_DEBUG("offline audio render");
            const int32_t inputs = fNumInputs.load();
            const int32_t outputs = fNumOutputs.load();
            float** channels = nullptr;
            try
            {
                // The buffer serves input and output in place, so it needs the larger count: 2
                // inputs and 6 outputs take 6 channels.
                channels = buffer.channels(std::max(inputs, outputs));
            }
            catch (const std::bad_alloc&)
            {
                LOG_ERROR("offline audio render: no memory for %d channels", std::max(inputs, outputs));
            }
            if (channels != nullptr)
            {
                processI(kBatchFrames, channels, inputs, outputs, 0, nullptr);
                fOfflineBatches.fetch_add(1);
            }
            // Also reached when the batch was skipped for lack of memory; otherwise the state
            // would stay offline and neither side could run again.
            const int32_t pending = fPendingRenderState.load();
            LOG_DEBUG("offline audio render pending process state: %d", pending);
            fRenderState.store(pending);
        }
    }
}

// Starts a new history entry: moves the index on around the ring, clears that entry and resets the
// running figures. processI calls it before timingEnter, so the reset does not fall into its own
// measurement.
void cTavrinInstance::advanceTimeHistory()
{
    if (!fProcessTiming.fEnabled || fProcessTiming.fCount <= kCountedStepsPerHistoryEntry)
        return;
    const int indexId = fProcessTimeHistory.getIndexId();
    const std::vector<int>& entries = fProcessTimeHistory.getElementIds();
    if (indexId < 0 || entries.empty())
        return;
    const int count = static_cast<int>(entries.size());
    // With 8 entries, index 7 moves to 0. The second addition of count keeps the position valid
    // for a negative stored index: -3 gives (-2 + 8) % 8 = 6.
    const int position = ((static_cast<int>(fModel->getFloat(indexId)) + 1) % count + count) % count;
    fModel->setFloat(entries[position], 0.0f);
    fModel->setFloat(indexId, static_cast<float>(position));
    fProcessTiming.fTotal = 0;
    fProcessTiming.fMaximum = 0;
    fProcessTiming.fCount = 0;
}

void cTavrinInstance::timingEnter()
{
    if (!fProcessTiming.fEnabled)
        return;
    // Calls may nest; only the outermost one takes the start time, so nested time is not counted
    // twice.
    if (++fProcessTiming.fDepth == 1)
        fProcessTiming.fStart = microsecondsNow();
}

void cTavrinInstance::timingLeave()
{
    // A leave without a matching enter is ignored, which keeps the depth from going negative.
    if (!fProcessTiming.fEnabled || fProcessTiming.fDepth <= 0)
        return;
    if (--fProcessTiming.fDepth == 0)
    {
        const int64_t elapsed = microsecondsNow() - fProcessTiming.fStart;
        fProcessTiming.fTotal += elapsed;
        ++fProcessTiming.fCount;
        fProcessTiming.fMaximum = std::max(fProcessTiming.fMaximum, elapsed);
        fProcessTiming.fStart = 0;
    }
}

void cTavrinInstance::processI(int32_t iNumSamples, float** ioChannels, int32_t iNumInputs, int32_t iNumOutputs,
                               int32_t iNumMidiEvents, const PlugWrap::cMidiEvent* iMidiEvents)
{
    TRACE_SCOPE_DEBUG("cTavrinInstance::processI");
    try
    {
        // A boot that ended early leaves nothing to process.
        if (!fModel || !fLua || !fAudioEngine)
            return;
        advanceTimeHistory();
        timingEnter();
        // Queued model notifications and then Lua's go out before the engine runs, so what they
        // change is in place for this block.
        fModel->processNotifications(fQueuedObserver);
        fLua->sendNotifications(0.0f, true);
        fAudioEngine->process(iNumSamples, ioChannels, iNumInputs, iNumOutputs, iNumMidiEvents, iMidiEvents);
        timingLeave();
    }
    catch (const std::bad_alloc& exception)
    {
        // Exceptions of the step become alerts here, which lets process and run go on to the store
        // that releases the render state.
        alert(getCrashMessage(true) + "cTavrinInstance::process exception: " + exception.what());
    }
    catch (const std::exception& exception)
    {
        alert(getCrashMessage(false) + "cTavrinInstance::process exception: " + exception.what());
    }
    catch (...)
    {
        alert(getCrashMessage(false) + "cTavrinInstance::processunknown exception");
    }
}

void cTavrinInstance::getState(PlugWrap::tPlugState& ioState)
{
    TRACE_SCOPE_INFO("cTavrinInstance::getState");
    if (!fModel)
        return;
    getPlugState(fModel, ioState, "Set_State");
    // This loop only writes log lines; the state is already complete in ioState.
    for (int32_t i = 0; i < getParamCount(); ++i)
    {
        const int modelId = static_cast<int>(fHostExposedParamIdToModelId[i]);
        if (isParamLogged(modelId))
            logPrintf(eLogLevel_Debug, "getState() %3d = (%s) %f (%s)", i, fHostExposedParamNames[i].c_str(),
                      static_cast<double>(fModel->getFloat(modelId)), getParamAsText(i, getParam(i)).c_str());
    }
}

void cTavrinInstance::setState(const PlugWrap::tPlugState& iState)
{
    TRACE_SCOPE_INFO("cTavrinInstance::setState");
    if (!fModel)
        return;
    // Held to the end of the method, so the lock covers both the restore and the refill of the
    // mirror. The instance id is part of the lock's name. Without globals no lock is taken.
    std::shared_ptr<TeqThreads::MutexLock> held;
    if (fGlobals)
        held = fGlobals->getDatabases().lockMutex("SetState" + std::to_string(fModel->getInstanceId()), false);
    setPlugState(fModel, fGlobals.get(), iState, "Set_State");
    // After the restore, so the mirror takes the restored values.
    refillAutomationMirror();
}
