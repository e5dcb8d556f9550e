#pragma once
// "cMidiRecorder": hands its MIDI input on unchanged and records it into the Model's MIDI scratch
// pad, each event carrying the ticks (1920 per quarter note at "HostTempo") since the previous
// one. Recording runs while "RecordingMidi" is set, or starts by itself on the first note-on with
// "AutoRecordMidi", aligned to the bar of the host's last resync. The configuration text
// "recOnlyOnHostIsPlaying" allows automatic starts only while the host plays.

#include "BlockBases.h"

#include <cstdint>
#include <memory>

namespace Block
{
    class cMidiRecorderBlock : public abcBlock
    {
    public:
        static constexpr int32_t kTicksPerQuarter = 1920;
        static constexpr int32_t kMaxDeltaTicks = (1 << 28) - 1;
        static constexpr int32_t kStampRange = 1 << 24;

        explicit cMidiRecorderBlock(const cBlockConstructArgs& iArgs);

        void prepare(float iSampleRate) override;
        void process(uint32_t, cAudioBatchBuffer&) override {}
        // The first pull of a stamp gets the input's events, later ones nothing.
        void processMidi(uint32_t iPort, cMidiBatch& ioBatch) override;
        void drive(uint32_t) override {}
        void activate(uint32_t iPort, uint32_t iStamp) override;

        bool isRecording() const { return fRecording; }
        int32_t getOrigin() const { return fOrigin; }

    private:
        bool above(int32_t iId) { return fStore->getFloat(iId) > 0.5f; }
        void startAutomatically(const cMidiBatch& iBatch, int32_t iStamp);
        void record(const cMidiBatch& iBatch, int32_t iStamp);

        Model::tStore fStore;
        std::shared_ptr<Model::iMidiScratchPad> fPad;
        cConnection fInput;  // fActive is the pull flag
        cConnection* fInputSlot = &fInput;
        cConnection* fOutput = nullptr;
        int32_t fRecordingId = -1;
        int32_t fAutoRecordId = -1;
        int32_t fResetId = -1;
        int32_t fHostTempoId = -1;
        int32_t fHostIsPlayingId = -1;
        int32_t fResyncStampId = -1;
        int32_t fResyncBeatId = -1;
        int32_t fTimeSignRatioId = -1;
        float fSampleRate = 0.0f;
        int32_t fLastStamp = -1;
        bool fRecording = false;
        int32_t fOrigin = 0;
        double fTickFraction = 0.0;
        bool fHostOnly = false;
        bool fAwaitingFirst = false;
    };

    std::shared_ptr<iBlock>& createMidiRecorderBlock(std::shared_ptr<iBlock>& oBlock, const cBlockConstructArgs& iArgs);
}
