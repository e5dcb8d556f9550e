/*
 * Declares a MIDI filter with two inputs: the batch handed to filterMidi and a separate chord
 * connection owned by the block. The chord state (counts, list, pitch-class set, root) is kept
 * once for the whole block, while modes, octaves and step positions are kept per channel in
 * 16-entry arrays. The played notes live in tables indexed by note and channel, so the state of a
 * key on one channel stays apart from the same key on another.
 */
#pragma once
// "cMidiChordTransform": recognises the chord held on "inMidiChord" (pitch classes and bass,
// published as "<prefix>ChordAndBassFeedback" and "<prefix>BassFeedback") and transforms "inMidi"
// per channel by "Mode_<channel>": six arpeggiator orders (0..5), snapping to the chord (6), mute
// (7) or through (8). Time is the store-wide clock "GlobalTime" in seconds of audio time.

#include "BlockBases.h"
#include "ModelSyncedParameters.h"

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace Block
{
    class cMidiChordTransformBlock : public abcMidiFilter, public abcModelSyncedParameters
    {
    public:
        // Lies outside the MIDI data range 0..127, so it can share a uint8_t with a note or
        // channel number without clashing with a real one.
        static constexpr uint8_t kNone = 255;
        // In seconds, like the clock: 40 ms, or 1764 frames at 44100 Hz.
        static constexpr float kSettleTime = 0.04f;

        explicit cMidiChordTransformBlock(const cBlockConstructArgs& iArgs);
        ~cMidiChordTransformBlock() override;

        void prepare(float iSampleRate) override;
        void filterMidi(cMidiBatch& ioInput) override;
        void accessParameter(int32_t iIndex, const char** oName, void* oValue, const void* iValue, int32_t* oKind,
                             float* oDefault) override;

        uint8_t getRoot() const { return fRoot; }
        // Jenkins' 32-bit integer hash.
        static uint32_t hash(uint32_t iValue);

    private:
        void handleChordEvents(const cMidiBatch& iChord, bool& oSeen, const PlugWrap::cMidiEvent*& oFirst);
        void recognise(float iNow);
        void publish(int32_t iFrame);
        void arpeggiate(const PlugWrap::cMidiEvent& iEvent, uint8_t iChannel, int32_t iMode);
        void chordMode(const PlugWrap::cMidiEvent& iEvent, uint8_t iChannel);
        // Candidates are int32_t, so a search can step below 0 or above 127 without the number
        // wrapping.
        bool fits(int32_t iNote) const;
        int32_t nearestFreeFitting(int32_t iNote, uint8_t iChannel) const;
        void assign(int32_t iOutput, uint8_t iInput, uint8_t iChannel, int32_t iFrame);
        void append(int32_t iFrame, uint8_t iStatus, uint8_t iData1, uint8_t iData2);
        int32_t modeOf(uint8_t iChannel) const;
        int32_t octavesOf(uint8_t iChannel) const;

        cConnection fChordInput;  // fActive is the pull flag
        // Ports are registered by the address of a connection pointer, hence this extra level. It
        // points into this very object, so a memberwise copy would still refer to the source's
        // connection.
        cConnection* fChordSlot = &fChordInput;

        float fReleaseTime = 0.0f;
        std::array<float, 16> fModes{};
        std::array<float, 16> fOctaves{};
        std::array<float, 16> fSingleNoteRepeat{};

        std::array<uint8_t, 128> fChordCounts{};
        std::vector<uint8_t> fChordList;
        int32_t fChordHeld = 0;
        float fLastChordOn = 0.0f;
        float fLastChordOff = 0.0f;
        bool fRecognitionPending = false;
        bool fReleased = false;
        bool fRevoicePending = false;
        int32_t fChordOnFrame = 0;
        float fModulation = 0.5f;
        std::array<bool, 12> fChordSet{};
        uint8_t fRoot = 0;
        float fSampleRate = 44100.0f;
        std::array<int32_t, 16> fStep{};
        std::array<int32_t, 16> fLastSingleNote{};
        std::array<int32_t, 16> fSustainIn{};
        std::array<int32_t, 16> fSustainOut{};
        // Index as [note][channel]. Swapping the two overruns the inner 16 entries for notes above
        // 15.
        std::array<std::array<bool, 16>, 128> fHeld{};
        std::array<std::array<uint8_t, 16>, 128> fStoredVelocity{};
        std::array<std::array<uint8_t, 16>, 128> fOutputNote{};
        std::array<std::array<uint8_t, 16>, 128> fOwner{};

        int32_t fGlobalTimeId = -1;
        int32_t fChordFeedbackId = -1;
        int32_t fBassFeedbackId = -1;
    };

    std::shared_ptr<iBlock>& createMidiChordTransformBlock(std::shared_ptr<iBlock>& oBlock,
                                                           const cBlockConstructArgs& iArgs);
}
