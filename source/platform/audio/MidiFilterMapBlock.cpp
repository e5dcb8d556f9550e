/*
 * Runs MIDI batches through a mapping filter whose parameters follow Model values. The constructor
 * declares an entry per filter parameter; filterMidi then applies queued changes, ages the filter
 * by the time since the previous batch, and pushes the surviving events and requested note-offs to
 * fEvents. Batch stamps are the sole measure of elapsed time.
 */
#include "MidiFilterMapBlock.h"

#include "ParamBinding.h"

#include "platform/common/LogUtils.h"
#include "platform/common/ModelMeta.h"
#include "platform/common/TraceScope.h"

namespace Block
{
    cMidiFilterMapBlock::cMidiFilterMapBlock(const cBlockConstructArgs& iArgs)
        : abcMidiFilter(iArgs), fWrapper(iArgs.fModel, iArgs.fParamPrefix, iArgs.fConfig)
    {
        cQZMidiFilterEdrummingandCustomMapping& filter = fWrapper.filter();
        const std::string setName = paramSetName(iArgs);
        const int32_t count = filter.getNumParams();
        for (int32_t i = 0; i < count; ++i)
            Model::declareParamMeta(iArgs.fModel, iArgs.fDeclareInSet, setName,
                                    iArgs.fParamPrefix + filter.getParamName(i), 0.0f, iArgs.fDeclareInState);
    }

    void cMidiFilterMapBlock::filterMidi(cMidiBatch& ioInput)
    {
        // Model changes land between batches, never inside one.
        fWrapper.deliverNotifications();

        // Stamps wrap, so a negative gap means the range was passed: from 16777200 to 16 gives
        // -16777184, and adding 2^24 yields 32.
        int32_t gap = ioInput.fStamp - fPreviousStamp;
        if (gap < 0)
            gap += kStampRange;
        fPreviousStamp = ioInput.fStamp;

        cQZMidiFilterEdrummingandCustomMapping& filter = fWrapper.filter();
        // Only the excess is aged here, because the regular block below adds kBatchFrames itself:
        // a gap of three batches gives two here and one there.
        if (gap > kBatchFrames)
        {
            // Batches nobody pulled still age the pedal history.
            filter.beginBlock(gap - kBatchFrames);
            filter.endBlock();
        }
        filter.beginBlock(kBatchFrames);
        for (int32_t k = 0; k < ioInput.fCount; ++k)
        {
            // Working on a copy keeps the input batch unchanged whatever the filter does to the
            // event.
            PlugWrap::cMidiEvent event = ioInput.fEvents[k];
            bool noteOffRequest = false;
            if (filter.filterEvent(event, noteOffRequest, true))
                fEvents.push_back(event);
            // Tested apart from the filter's result, so a note-off can be added even when the
            // event itself was dropped.
            if (noteOffRequest)
            {
                PlugWrap::cMidiEvent noteOff = event;
                noteOff.fPosition = event.fPosition + 1;
                // The low nibble keeps the channel: 0x99 becomes 0x89.
                noteOff.fStatus = static_cast<uint8_t>(0x80 | (event.fStatus & 0x0F));
                fEvents.push_back(noteOff);
            }
        }
        filter.endBlock();
    }

    std::shared_ptr<iBlock>& createMidiFilterMapBlock(std::shared_ptr<iBlock>& oBlock,
                                                      const cBlockConstructArgs& iArgs)
    {
        cTraceScope trace(isTraceEnabled(), eLogLevel_Debug);
        trace.beginText("Block::createMidiFilterMapBlock");
        oBlock = std::make_shared<cMidiFilterMapBlock>(iArgs);
        return oBlock;
    }
}
