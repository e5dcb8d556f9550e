#pragma once
// "cSimpleSynth": a small polyphonic organ-like synthesizer. Every note-on of its MIDI input starts
// a voice (up to 127), a note-off releases all voices of the note, and the voices glide to their
// level per frame. It publishes the number of sounding voices in "<prefix>NumVoices".

#include "BlockBases.h"

#include <array>
#include <cstdint>
#include <memory>

namespace Block
{
    struct cSimpleSynthVoice
    {
        float fPhase = 0.0f;  // cycles, 0 <= phase < 1
        float fNote = 0.0f;
        float fLevel = 0.0f;
        float fTargetLevel = 0.0f;  // 0.2 while held, 0 after release
        uint8_t fNoteNumber = 0;
        float fPhaseIncrement = 0.0f;  // cycles per frame
    };

    // A polynomial sine of a phase in cycles (any value), within 0.0012 of sin(2 pi x).
    float approxSine(float iPhase);

    class cSimpleSynthBlock : public abcBlock
    {
    public:
        static constexpr int32_t kMaxVoices = 127;
        static constexpr float kHeldLevel = 0.2f;
        static constexpr float kGlide = 0.007f;
        static constexpr float kEndLevel = 0.00001f;

        explicit cSimpleSynthBlock(const cBlockConstructArgs& iArgs);

        void prepare(float iSampleRate) override { fSampleRate = iSampleRate; }
        void process(uint32_t iPort, cAudioBatchBuffer& ioBatch) override;
        void processMidi(uint32_t, cMidiBatch&) override {}
        void drive(uint32_t) override {}
        void activate(uint32_t iPort, uint32_t iStamp) override;

        int32_t getVoiceCount() const { return fVoiceCount; }
        const cSimpleSynthVoice& getVoice(int32_t iSlot) const { return fVoices[static_cast<size_t>(iSlot)]; }

    private:
        void handleEvents(const cMidiBatch& iBatch);

        std::array<cSimpleSynthVoice, kMaxVoices> fVoices{};
        int32_t fVoiceCount = 0;
        int32_t fNumVoicesId = -1;
        int32_t fNumChannels = 2;
        cConnection fInMidi;  // fActive is the pull flag
        cConnection* fInMidiSlot = &fInMidi;
        cConnection* fOutSlot = nullptr;
        float fSampleRate = 44100.0f;
    };

    std::shared_ptr<iBlock>& createSimpleSynthBlock(std::shared_ptr<iBlock>& oBlock, const cBlockConstructArgs& iArgs);
}
