/*
 * Moves mono batches between graph ports through a lock-free queue with one writing and one
 * reading side. The recorder fills its queue while "out" is pulled and empties it through
 * "outBuffer"; the player fills on "outBuffer" and empties on "out". Control comes in as model
 * parameters: objectChanged reacts to Playing, Recording and Purge, and process writes state such
 * as Available back to the model. Both process methods choose their side by port number alone.
 */
#include "StreamQueueBlocks.h"

#include "platform/audio/ParamBinding.h"

#include "platform/common/LogUtils.h"
#include "platform/common/ModelUtils.h"
#include "platform/common/NumericUtils.h"
#include "platform/common/TraceScope.h"

#include <cstring>

namespace Block
{
    namespace
    {
        // The same constant registers the port and selects the branch in the player's process, so
        // both follow if the numbering changes.
        constexpr uint32_t kOutBufferPort = kFirstOutputPort + 1;

        // Turns a queued element back into a mono batch. Channels are allocated only if the batch
        // has none; otherwise its storage stays and just the count drops to 1. The gain travels
        // beside the samples and is not multiplied in, and fFlag is left to the caller.
        void takeElement(cAudioBatchBuffer& ioBatch, const cSingleBatch& iElement)
        {
            if (ioBatch.fCapacity < 1)
                ioBatch.setNumChannels(1);
            ioBatch.fNumChannels = 1;
            ioBatch.fGain = iElement.fGain;
            std::memcpy(ioBatch.fChannels[0], iElement.fSamples, sizeof(iElement.fSamples));
        }

        // Keeps channel 0 and drops the others. A batch without channels becomes 64 zeros with its
        // gain, so it still takes up one element and the queue keeps its timing.
        void fillElement(cSingleBatch& oElement, const cAudioBatchBuffer& iBatch)
        {
            oElement.fGain = iBatch.fGain;
            if (iBatch.fNumChannels > 0)
                std::memcpy(oElement.fSamples, iBatch.fChannels[0], sizeof(oElement.fSamples));
            else
                std::memset(oElement.fSamples, 0, sizeof(oElement.fSamples));
        }

        // Consuming with a function that ignores its argument empties the queue from the reading
        // side, without touching the writer's index.
        void discardAll(tBatchQueue& ioQueue)
        {
            ioQueue.consume_all([](const cSingleBatch&) {});
        }
    }

    // ---- player ----

    cStreamPlayerBlock::cStreamPlayerBlock(const cBlockConstructArgs& iArgs)
        : abcBlock(iArgs), fWriter(std::make_shared<tBatchQueue>(kStreamPlayerQueueBatches)), fReader(fWriter)
    {
        bindUnlistedParam(fPlaying, fArgs, "Playing", "", true);
        bindUnlistedParam(fAvailable, fArgs, "Available", "", true);
        bindUnlistedParam(fPurge, fArgs, "Purge", "", true);
        // Only the id is kept, because the stamp is read afresh from the model each time playback
        // starts.
        fTimeStampId = Model::findOrCreateFloat(fArgs.fModel, "TimeStamp", 0.0f, false);
        fPortManager->registerPort(&fInputSlot, "in", 0, 1);
        fPortManager->registerPort(&fInBufferSlot, "inBuffer", 1, 1);
        fPortManager->registerPort(&fOutput, "out", kFirstOutputPort, 1);
        fPortManager->registerPort(&fOutBuffer, "outBuffer", kOutBufferPort, 1);
        fListeners.add(fArgs.fModel, fArgs.fObserverHandle, fPlaying.getId(), 0, this);
        fListeners.add(fArgs.fModel, fArgs.fObserverHandle, fPurge.getId(), 0, this);
    }

    // The listeners go first, while the members that objectChanged uses still exist.
    cStreamPlayerBlock::~cStreamPlayerBlock() { fListeners.clear(); }

    // Playing at 0.5 or above activates whatever is connected to "out", with the model's TimeStamp
    // cut to a whole number. Purge stops playback, empties the queue and then resets itself;
    // should that reset notify this method again, the value is below 0.5 and nothing more happens.
    void cStreamPlayerBlock::objectChanged(int iId, int, Model::cNotificationItem*)
    {
        if (iId == fPlaying.getId() && value(fPlaying) >= 0.5f)
            activate(0, static_cast<uint32_t>(truncToInt32(fArgs.fModel->getFloat(fTimeStampId))));
        else if (iId == fPurge.getId() && value(fPurge) >= 0.5f)
        {
            fPlaying.set(0.0f);
            discardAll(*fReader);
            fPurge.set(0.0f);
        }
    }

    void cStreamPlayerBlock::process(uint32_t iPort, cAudioBatchBuffer& ioBatch)
    {
        if (iPort == kOutBufferPort)
        {
            // Room is checked before pulling: a batch pulled from "inBuffer" with nowhere to go
            // would be lost. The raised flag tells the caller that no data came.
            if (fWriter->write_available() == 0)
            {
                fAvailable.set(0.0f);
                ioBatch.fGain = 1.0f;
                ioBatch.fFlag = true;
                return;
            }
            // A flagged batch carries no data, so it is passed back without being queued.
            pullInto(fInBuffer, ioBatch);
            if (ioBatch.fFlag)
                return;
            fillElement(fElement, ioBatch);
            fWriter->push(fElement);
            // Available counts free elements, not queued ones: one push into an empty queue of
            // 8192 leaves 8191.
            fAvailable.set(static_cast<float>(fWriter->write_available()));
            return;
        }
        // While stopped the queue is not touched, so waiting batches are still there when Playing
        // is set again.
        if (value(fPlaying) < 0.5f)
        {
            ioBatch.fGain = 0.0f;
            return;
        }
        // An empty queue ends playback instead of waiting: the batch gets gain 0 and Playing drops
        // to 0, so batches queued later stay silent until Playing is set again.
        if (fReader->pop(fElement))
            takeElement(ioBatch, fElement);
        else
        {
            ioBatch.fGain = 0.0f;
            fPlaying.set(0.0f);
        }
    }

    // ---- recorder ----

    cStreamRecorderBlock::cStreamRecorderBlock(const cBlockConstructArgs& iArgs)
        : abcBlock(iArgs), fWriter(std::make_shared<tBatchQueue>(kStreamRecorderQueueBatches)), fReader(fWriter)
    {
        bindUnlistedParam(fRecording, fArgs, "Recording", "", false);
        bindUnlistedParam(fStopped, fArgs, "Stopped", "", true);
        fStopped.set(1.0f);
        bindUnlistedParam(fStartStamp, fArgs, "RecordingStartTimeStamp", "", true);
        bindUnlistedParam(fStartStampHigh, fArgs, "RecordingStartTimeStampHigh", "", true);
        bindUnlistedParam(fBufferOverflow, fArgs, "BufferOverflow", "", true);
        bindUnlistedParam(fAvailable, fArgs, "Available", "", true);
        bindUnlistedParam(fPurge, fArgs, "Purge", "", true);
        fTimeStampHighId = Model::findOrCreateFloat(fArgs.fModel, "TimeStampHigh", 0.0f, true);
        fPortManager->registerPort(&fInputSlot, "in", 0, 1);
        fPortManager->registerPort(&fOutput, "out", kFirstOutputPort, 1);
        fPortManager->registerPort(&fOutBuffer, "outBuffer", kOutBufferPort, 1);
        fListeners.add(fArgs.fModel, fArgs.fObserverHandle, fRecording.getId(), 0, this);
        fListeners.add(fArgs.fModel, fArgs.fObserverHandle, fPurge.getId(), 0, this);
    }

    cStreamRecorderBlock::~cStreamRecorderBlock() { fListeners.clear(); }

    // Stopped mirrors Recording inverted. A purge is only requested here and carried out in
    // handOut, because emptying the queue belongs to the side that reads it.
    void cStreamRecorderBlock::objectChanged(int iId, int, Model::cNotificationItem*)
    {
        if (iId == fRecording.getId())
            fStopped.set(value(fRecording) >= 0.5f ? 0.0f : 1.0f);
        else if (iId == fPurge.getId() && value(fPurge) >= 0.5f)
        {
            fRecording.set(0.0f);
            fPurgePending.store(true);
        }
    }

    // Runs on the writing side. With a full queue the new batch is dropped and the queued ones
    // stay; BufferOverflow then reads 1 until a batch fits again. The parameter is written only
    // when its value has to change, not for each batch.
    void cStreamRecorderBlock::record(const cAudioBatchBuffer& iBatch)
    {
        const float stopped = value(fStopped);
        if (stopped != fLastStopped)
        {
            fLastStopped = stopped;
            if (stopped == 0.0f)
            {
                fStartStamp.set(static_cast<float>(iBatch.fStamp));
                fStartStampHigh.set(fArgs.fModel->getFloat(fTimeStampHighId));
            }
        }
        if (fWriter->write_available() > 0)
        {
            fillElement(fInElement, iBatch);
            fWriter->push(fInElement);
            if (value(fBufferOverflow) >= 0.5f)
                fBufferOverflow.set(0.0f);
        }
        else if (value(fBufferOverflow) < 0.5f)
            fBufferOverflow.set(1.0f);
        fAvailable.set(static_cast<float>(fWriter->write_available()));
    }

    // Answers one pull with at most one batch. The gain of 1 set first holds for empty answers;
    // takeElement replaces it with the recorded gain.
    void cStreamRecorderBlock::handOut(cAudioBatchBuffer& ioBatch)
    {
        LOG_DEBUG("StreamToRecorderBlock outBuffer port, bufferSize is %d", static_cast<int>(fReader->read_available()));
        ioBatch.fGain = 1.0f;
        // Exchange reads and clears the request in one step, so a purge requested just afterwards
        // is kept for the next pull. Purge returns to 0 only after the queue was emptied, which
        // lets the requester see that it is done.
        if (fPurgePending.exchange(false))
        {
            ioBatch.fFlag = true;
            discardAll(*fReader);
            fPurge.set(0.0f);
        }
        if (!fReader->pop(fOutElement))
        {
            ioBatch.fFlag = true;
            return;
        }
        ioBatch.fFlag = false;
        takeElement(ioBatch, fOutElement);
    }

    // A port other than the first output is treated as "outBuffer".
    void cStreamRecorderBlock::process(uint32_t iPort, cAudioBatchBuffer& ioBatch)
    {
        if (iPort != kFirstOutputPort)
        {
            handOut(ioBatch);
            return;
        }
        // The input is pulled before the recording state is looked at, so audio passes through
        // even when nothing is recorded. While a purge waits for the reading side, no batch is
        // queued.
        pullInto(fInput, ioBatch);
        if (value(fRecording) < 0.5f || fPurgePending.load())
            return;
        record(ioBatch);
    }

    // The returned reference is oBlock itself; a block it held before is released by the
    // assignment.
    std::shared_ptr<iBlock>& createStreamPlayerBlock(std::shared_ptr<iBlock>& oBlock, const cBlockConstructArgs& iArgs)
    {
        cTraceScope trace(isTraceEnabled(), eLogLevel_Debug);
        trace.beginText("Block::createStreamPlayerBlock");
        oBlock = std::make_shared<cStreamPlayerBlock>(iArgs);
        return oBlock;
    }

    std::shared_ptr<iBlock>& createStreamRecorderBlock(std::shared_ptr<iBlock>& oBlock, const cBlockConstructArgs& iArgs)
    {
        cTraceScope trace(isTraceEnabled(), eLogLevel_Debug);
        trace.beginText("Block::createStreamRecorderBlock");
        oBlock = std::make_shared<cStreamRecorderBlock>(iArgs);
        return oBlock;
    }
}
