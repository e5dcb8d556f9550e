#pragma once
// "cMidiNoteToFeedback": hands MIDI on unchanged and shows note-ons to the GUI. Each note-on of
// note n sets "<prefix>Note_<n>" to (its count mod 1000) + 1 plus velocity / 127 x 0.999, so every
// note-on changes the value, even when note and velocity repeat.

#include "BlockBases.h"

#include "platform/common/ModelHandles.h"

#include <array>
#include <cstdint>
#include <memory>

namespace Block
{
    class cMidiNoteTriggedFeedbackBlock : public abcBlock
    {
    public:
        explicit cMidiNoteTriggedFeedbackBlock(const cBlockConstructArgs& iArgs);

        void prepare(float) override {}
        void process(uint32_t, cAudioBatchBuffer&) override {}
        // The first pull of a stamp gets the input's events; later pulls leave the batch alone.
        void processMidi(uint32_t iPort, cMidiBatch& ioBatch) override;
        void drive(uint32_t) override {}
        void activate(uint32_t iPort, uint32_t iStamp) override;

    private:
        cConnection fInMidi;  // fActive is the pull flag
        cConnection* fInMidiSlot = &fInMidi;
        cConnection* fOutMidiSlot = nullptr;
        int32_t fLastStamp = -1;
        Model::tStore fStore;
        float fVelocityScale = 1.0f / 127.0f;
        std::array<Model::cFloatWrap, 128> fNoteValues;
    };

    std::shared_ptr<iBlock>& createMidiTriggedFeedbackBlock(std::shared_ptr<iBlock>& oBlock,
                                                            const cBlockConstructArgs& iArgs);
}
