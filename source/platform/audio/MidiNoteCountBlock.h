#pragma once
// "cMidiNoteCount": passes its MIDI input through unchanged and watches it for the GUI. It counts
// held notes (honouring the sustain pedal) in "NoteOnCount", blinks "MidiEventLed" while notes are
// held, and, given a kit map as configuration text, flashes "Sampler_<kit piece id>_MidiFeedback"
// and "StrokeType_<id>_ListFlash" on every note-on. The names carry no prefix: one block per Model.

#include "BlockBases.h"

#include <array>
#include <cstdint>
#include <memory>

namespace Block
{
    class cMidiNoteCountBlock : public abcBlock
    {
    public:
        static constexpr int32_t kNumStrokeTypeIds = 81;
        static constexpr int32_t kLedWrap = 9999;

        explicit cMidiNoteCountBlock(const cBlockConstructArgs& iArgs);

        void prepare(float) override {}
        void process(uint32_t, cAudioBatchBuffer&) override {}
        // Hands the upstream's events of the stamp to the first puller; a second pull of the same
        // stamp leaves the batch alone.
        void processMidi(uint32_t iPort, cMidiBatch& ioBatch) override;
        void drive(uint32_t) override {}
        void activate(uint32_t iPort, uint32_t iStamp) override;

        int32_t getHeldCount() const { return fHeldCount; }

    private:
        void loadKitMap(const std::string& iText);
        void noteOn(uint8_t iNote, uint8_t iVelocity);
        void noteOff(uint8_t iNote);
        void flash(uint8_t iNote, uint8_t iVelocity);
        void releaseAll();

        cConnection fInput;  // fActive is the pull flag: activation sets it, a pull clears it
        cConnection* fInputSlot = &fInput;
        cConnection* fOutput = nullptr;
        int32_t fPreviousStamp = -1;
        Model::tStore fStore;
        int32_t fLedId = -1;
        int32_t fCountId = -1;
        std::array<uint8_t, 128> fHeld{};
        std::array<uint8_t, 128> fPending{};
        int32_t fHeldCount = 0;
        bool fSustain = false;
        std::array<uint8_t, 128> fKit{};
        std::array<uint8_t, 128> fInternalId{};
        std::array<int32_t, 18> fKitPieceIds{};
        std::array<int32_t, kNumStrokeTypeIds> fFlashIds{};
        float fHitCounter = 0.0f;
        float fFlashCount = 0.0f;
        bool fHasKitMap = false;
    };

    std::shared_ptr<iBlock>& createMidiNoteCountBlock(std::shared_ptr<iBlock>& oBlock,
                                                      const cBlockConstructArgs& iArgs);
}
