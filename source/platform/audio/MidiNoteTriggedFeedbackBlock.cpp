/*
 * Publishes a Model float per MIDI note that changes with each note-on, so a listener can see both
 * that a note was struck and how hard. The constructor finds or creates the 128 values and binds
 * them; processMidi pulls the upstream events, leaves them unchanged and rewrites the value of
 * each note struck. The value itself holds the counter, with no separate copy in the block.
 */
#include "MidiNoteTriggedFeedbackBlock.h"

#include "platform/common/LogUtils.h"
#include "platform/common/ModelUtils.h"
#include "platform/common/TraceScope.h"

#include <cmath>
#include <string>

namespace Block
{
    cMidiNoteTriggedFeedbackBlock::cMidiNoteTriggedFeedbackBlock(const cBlockConstructArgs& iArgs)
        : abcBlock(iArgs), fStore(iArgs.fModel)
    {
        fPortManager->registerPort(&fInMidiSlot, "inMidi", 0, 0);
        fPortManager->registerPort(&fOutMidiSlot, "outMidi", kFirstOutputPort, 0);
        for (size_t n = 0; n < fNoteValues.size(); ++n)
        {
            const std::string name = iArgs.fParamPrefix + "Note_" + std::to_string(n);
            // Looked up first so that a value already in the store is kept; only a newly declared
            // one is set to 0.
            int32_t id = fStore->find(name.c_str());
            if (id == -1)
            {
                id = fStore->declare(name.c_str(), Model::kKindFloat);
                fStore->setFloat(id, 0.0f);
            }
            Model::findOrCreateFloat(fStore, name + ".AudioToGui", 1.0f, false);
            fNoteValues[n].bind(fStore, id, iArgs.fBindingHandle);
        }
    }

    void cMidiNoteTriggedFeedbackBlock::activate(uint32_t, uint32_t iStamp)
    {
        activateConnection(fOutMidiSlot, iStamp);
    }

    void cMidiNoteTriggedFeedbackBlock::processMidi(uint32_t, cMidiBatch& ioBatch)
    {
        // A second pull with the same stamp stops here, so its notes are not counted twice.
        if (ioBatch.fStamp == fLastStamp)
            return;
        fLastStamp = ioBatch.fStamp;
        if (fInMidi.fActive && fInMidi.fFrom != nullptr)
        {
            fInMidi.fFrom->processMidi(fInMidi.fFromPort, ioBatch);
            fInMidi.fActive = false;
        }
        for (int32_t k = 0; k < ioBatch.fCount; ++k)
        {
            const PlugWrap::cMidiEvent& event = ioBatch.fEvents[k];
            if ((event.fStatus & 0xF0) != 0x90 || event.fData1 >= 128)
                continue;
            Model::cFloatWrap& value = fNoteValues[event.fData1];
            const float current = value.get();
            // A value far outside the counter's range (set from outside) restarts the count.
            const int32_t count = std::fabs(current) < 1.0e9f ? static_cast<int32_t>(current) % 1000 : 0;
            // The factor 0.999 keeps a velocity scaled to 1 just below it, so the fraction can't
            // be mistaken for another count.
            const float fraction = static_cast<float>(event.fData2) * fVelocityScale * 0.999f;
            // Truncation above drops the old velocity: 41.5 becomes 42 plus the new fraction. A
            // stored 999.5 gives 1000, and 1000.5 wraps to 1, so consecutive hits always differ in
            // their whole part.
            value.set((static_cast<float>(count) + 1.0f) + fraction);
        }
    }

    std::shared_ptr<iBlock>& createMidiTriggedFeedbackBlock(std::shared_ptr<iBlock>& oBlock,
                                                            const cBlockConstructArgs& iArgs)
    {
        cTraceScope trace(isTraceEnabled(), eLogLevel_Debug);
        trace.beginText("Block::createMidiTriggedFeedbackBlock");
        oBlock = std::make_shared<cMidiNoteTriggedFeedbackBlock>(iArgs);
        return oBlock;
    }
}
