/*
 * Fills each pulled batch by copying runs of frames from the sample buffers, wrapping from the
 * loop end to the loop start as often as the batch needs. A changed list only activates the
 * output; the list itself is read in the next process call, which also resets the position and
 * loop bounds.
 */
#include "LooperBlock.h"

#include "platform/common/LogUtils.h"
#include "platform/common/ModelUtils.h"
#include "platform/common/NumericUtils.h"
#include "platform/common/TraceScope.h"

#include <algorithm>

namespace Block
{
    cLooperBlock::cLooperBlock(const cBlockConstructArgs& iArgs) : abcBlock(iArgs)
    {
        fPortManager->registerPort(&fMidiInputSlot, "inMidi", 0, 0);
        fPortManager->registerPort(&fOutput, "out", kFirstOutputPort, 2);
        fSource.bind(fArgs.fModel, fArgs.fParamPrefix, fName);
        fTimeStampId = Model::findOrCreateFloat(fArgs.fModel, "TimeStamp", 0.0f, false);
        fListeners.add(fArgs.fModel, fArgs.fObserverHandle, fSource.getListId(), 0, this);
    }

    void cLooperBlock::objectChanged(int, int, Model::cNotificationItem*)
    {
        activate(0, static_cast<uint32_t>(truncToInt32(fArgs.fModel->getFloat(fTimeStampId))));
    }

    void cLooperBlock::prepare(float iSampleRate)
    {
        fSampleRate = iSampleRate;
        fSource.reserve(4);
    }

    void cLooperBlock::process(uint32_t, cAudioBatchBuffer& ioBatch)
    {
        // refresh is also true when the new list resolves to nothing; fFrames is then 0 and the
        // batch ends as silence below.
        if (fSource.refresh())
        {
            // Acknowledged like every other reader, so the publisher can hand over the next buffer.
            fSource.acknowledge();
            fPosition = 0;
            fFrames = fSource.getNumFrames();
            fLoopStart = 0;
            fLoopEnd = fFrames;
        }
        // Pulled ahead of the silence check, so a pending input is consumed and its flag cleared
        // even with nothing to play.
        if (fMidiInput.fActive && fMidiInput.fFrom != nullptr)
        {
            cMidiBatch midi;
            midi.fStamp = ioBatch.fStamp;
            fMidiInput.fFrom->processMidi(fMidiInput.fFromPort, midi);
            fMidiInput.fActive = false;
        }
        if (fFrames <= 0 || ioBatch.fNumChannels < 1)
        {
            ioBatch.fGain = 0.0f;
            return;
        }
        // A mono source gives channel 0 for both pointers, so it plays on both outputs.
        const float* left = fSource.getChannel(0);
        const float* right = fSource.getChannel(1);
        float* outLeft = ioBatch.fChannels[0];
        float* outRight = ioBatch.fNumChannels > 1 ? ioBatch.fChannels[1] : nullptr;
        int32_t filled = 0;
        while (filled < kBatchFrames)
        {
            if (fPosition >= fLoopEnd)
                fPosition = fLoopStart;
            // With 10 frames left before the loop end and 64 to fill, count is 10 and the next
            // pass starts at fLoopStart. The wrap above and fFrames > 0 keep count at 1 or more,
            // so the loop ends.
            const int32_t count = std::min(fLoopEnd - fPosition, kBatchFrames - filled);
            copyFloats(count, outLeft + filled, left + fPosition);
            if (outRight != nullptr)
                copyFloats(count, outRight + filled, right + fPosition);
            fPosition += count;
            filled += count;
        }
        ioBatch.fFlag = false;
        ioBatch.fGain = 1.0f;
    }

    std::shared_ptr<iBlock>& createLooperBlock(std::shared_ptr<iBlock>& oBlock, const cBlockConstructArgs& iArgs)
    {
        cTraceScope trace(isTraceEnabled(), eLogLevel_Debug);
        trace.beginText("Block::createLooperBlock");
        oBlock = std::make_shared<cLooperBlock>(iArgs);
        return oBlock;
    }
}
