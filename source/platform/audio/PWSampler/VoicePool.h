#pragma once
// The voices of a drum sampler engine: a fixed pool of 200 records allocated once, the stealing
// estimates, the choke-group operations and the once-per-batch rendering of the voices into the
// engine channels (the control half: note-off mode, envelopes, vibrato, filter points, routing).

#include "VoiceEQDesigns.h"
#include "VoiceUnits.h"
#include "VoiceWindowPacer.h"
#include "platform/audio/dsp/ModulationHelpers.h"

#include <cstdint>
#include <memory>
#include <vector>

class iMultiSample;
class iSampleDataLayer;

namespace Block
{
    class cAEKPSlotParams;
    class cAEVoicePool;
    class cQZAudioEngine;

    constexpr int kVoiceSampleChannels = 9;

    // A voice's batch between its reading and its mixes: the control values and what its units
    // read, which the signal chain then runs on.
    struct cAEVoiceBatch
    {
        float fPitch[8];
        float fEQValues[8];
        float fAmp[32];
        cAEVoiceUnitControls fControls;
        alignas(16) float fMonoValues[kVoiceBatchFrames];
        alignas(16) tAEFloat4 fLanes[4][kVoiceBatchFrames];
        cAEVoiceQuadUnit::eLanes fStates[4];
        cAEVoiceQuadUnit* fReading[4];
        tAEFloat4* fReadLanes[4];
        int fCount = 0;
        cAEVoiceQuadUnit::cMonoSignal fMono;
        bool fMonoPlays = false;

        // What runSignals runs this batch on.
        cAEVoiceQuadUnit::cVoiceSignals signals() const
        {
            return {fReading, fReadLanes, fCount, &fControls, fMonoPlays ? &fMono : nullptr};
        }
        bool hasSignals() const { return fCount > 0 || fMonoPlays; }
    };

    class cAEVoice
    {
    public:
        // Playing, and a reader with frames left or a band-limit tail; clears the playing flag when
        // neither holds.
        bool isActive();
        // Asks for the cache lines the next render reads first, so that a voice's memory is on its
        // way while the voices before it render: two voices ahead the lines at fixed places (the
        // voice's fields and its streams' positions), one voice ahead the ring frames and filter
        // states those lead to.
        void prefetchFields() const;
        void prefetch() const;
        // Asks for the lines a start writes first, so that notes started one after another find
        // the next free voice's memory on its way.
        void prefetchStart() const;
        // A batch is rendered in two halves around the signal chain, so the pool can run several
        // voices' chains side by side: the envelopes, control values and reading, then the mixes.
        void beginRender(cAEVoiceBatch& oBatch);
        void finishRender(const cAEVoiceBatch& iBatch, float* const* ioChannels, float* oDiscard,
                          float* const* iScratch, std::vector<bool>& ioSilent);
        // Pitch multipliers [8], EQ values [8], amplitude values [32]; false when the release fade
        // reached 0.
        bool runEnvelopes(float* oPitch, float* oEQ, float* oAmp, bool& oAmpFlat);
        // One value per filter coefficient point.
        void filterEnvelopePoints(float* oValues, int32_t iCount);
        float filterCutoff(float iEnvelope, float iXMod, float iDepth) const;
        void routeColumn(int32_t iColumn, float* const* ioChannels, const float* iRendered,
                         std::vector<bool>& ioSilent);
        // The envelopes, EQ, filter and units of a note whose event fields are set; a followed voice
        // hands its envelope states over. Marks the voice playing.
        void start(const cAEVoice* iFollowed, const std::vector<iAESampleDataSupplier*>& iSuppliers, int32_t iOffset,
                   float iSampleRate, int32_t iFramesPerPoint);
        // Amplitude and filter envelopes jump to their release segment.
        void releaseJump();
        // Released over the slot's mute time (a damped voice squares its release gain first).
        void release();
        // Stops reading and forgets the note: suppliers dropped, states cleared.
        void reset(float iSampleRate);
        // Seconds played, from the first reader with a supplier.
        float playingSeconds() const;
        // The level in dB the stealing score starts from; -1000 when below 1e-7.
        float stealingLevel() const;
        // The choke-following level in dB.
        float followLevel() const;
        // The three channel-level estimates loudestOfGroup sums.
        float groupLevel() const;

        cQZAudioEngine* fEngine = nullptr;
        // The pool the voice belongs to and its place there (none for a voice of its own).
        cAEVoicePool* fPool = nullptr;
        int32_t fIndex = -1;
        bool fPlaying = false;
        int32_t fMode = 0;
        int32_t fSlot = -1;
        int32_t fStroke = 0;
        int32_t fVoiceStealingGroup = 0;
        float fVelocity = 0.0f;
        cAEKPSlotParams* fParams = nullptr;
        int32_t fChokeGroup = 0;
        bool fReleased = false;
        bool fDamped = false;
        float fDampingFactor = 1.0f;
        float fReleaseGain = 1.0f;
        uint8_t fNoteOffMode = 0;
        std::shared_ptr<iMultiSample> fStack;
        iSampleDataLayer* fLayer = nullptr;
        float fGroupGains[kVoiceSampleChannels] = {};
        float fGain = 1.0f;
        double fBaseRate = 1.0;
        double fBendFactor = 1.0;
        double fRate = 1.0;
        bool fPitchLocked = false;

        bool fPitchEnvActive = false;
        cMultiSegmentEnvelope fPitchEnv;
        int32_t fPitchHold = 0;
        float fPitchScale = 1.0f;
        float fLastPitchMultiplier = 1.0f;

        bool fEQActive = false;
        bool fEQDual = false;
        cAEVoiceEQSet fEQ[2];
        bool fEQEnvActive = false;
        cMultiSegmentEnvelope fEQEnv;

        bool fAmpEnvActive = false;
        cMultiSegmentEnvelope fAmpEnv;
        int32_t fAmpStartDelay = 0;
        float fAmpAttackRate = 0.0f;
        float fReachableLevel = 1.0f;

        cMultiSegmentEnvelope fFilterEnv;
        float fFilterDepth = 0.0f;
        float fFilterAttackRate = 0.0f;
        cStateVariableFilter fSvfPoints[kVoiceFilterPoints];
        cOnePoleFilter fOnePolePoints[kVoiceFilterPoints];
        bool fFirstBatch = true;
        int32_t fPreviousFilterType = -1;
        float fPreviousResonance = -1.0f;

        float fVibratoPhase = 0.0f;
        float fVibratoScale = 64.0f / 44100.0f;

        cAEVoiceMonoUnit fMono;
        cAEVoiceQuadUnit fQuads[4];

        cStateVariableFilter fLastSvf;
        cOnePoleFilter fLastOnePole;

    private:
        void computeFilterPoints(int32_t iFramesPerPoint);
        // Sets the released flag, telling the pool.
        void markReleased();
    };

    class cAEVoicePool
    {
    public:
        static constexpr int32_t kVoices = 200;

        cAEVoicePool(cQZAudioEngine* iEngine, int32_t iSlotCount, const std::vector<int32_t>& iStrokeCounts,
                     int32_t iGroupCount);

        int32_t countActive(bool iAll);
        // The voice with the lowest score among the active ones whose released flag is iReleased;
        // -1 when there is none (min 1e11, max -1e11).
        int32_t chooseVoiceToSteal(bool iReleased, int32_t iSlot, int32_t iStroke, float* oMinScore,
                                   float* oMaxScore);
        cAEVoice* loudestOfGroup(int32_t iGroup, int32_t* oVelocity);
        void dampGroup(int32_t iGroup, bool iDamp, float iFactor);
        void reset(float iSampleRate);
        void render(std::vector<bool>& ioSilent, int32_t iChannelCount, float* const* ioChannels);
        // The first inactive voice among those in use, or -1.
        int32_t firstInactive();
        // Sets voice iIndex up for a note with iSetUp (a callable taking the voice), keeping the
        // pool's record of which voices are active.
        template <typename tSetUp>
        void startVoice(int32_t iIndex, tSetUp&& iSetUp)
        {
            forgetVoice(iIndex);
            iSetUp(voice(iIndex));
            recordVoice(iIndex);
            fPacer.look(voice(iIndex));
            const int32_t next = firstInactive();
            if (next >= 0)
                voice(next).prefetchStart();
        }
        // A voice that was not released is being released.
        void voiceReleased(int32_t iIndex);

        cAEVoice& voice(int32_t iIndex) { return *fVoices[size_t(iIndex)]; }
        cAEVoiceEQDesigns& eqDesigns() { return fEQDesigns; }

        int32_t fTotalVoiceCount = 20;
        int32_t fMinActiveVoiceCount = 4;
        int32_t fMaxActiveVoiceCount = 16;

    private:
        // The record of which voices in use are active (as cAEVoice::isActive answers) and how many
        // of those are not released. Between renders a voice changes its activity only when it
        // starts or is reset, so the record is taken voice by voice once after a render and then
        // kept by the starts and releases: a note does not ask every voice again.
        void knowActivity();
        bool recordedActive(int32_t iIndex) const
        {
            return (fActiveBits[size_t(iIndex) / 64] >> (size_t(iIndex) % 64) & 1u) != 0;
        }
        void forgetVoice(int32_t iIndex);
        void recordVoice(int32_t iIndex);

        std::vector<std::unique_ptr<cAEVoice>> fVoices;
        bool fActivityKnown = false;
        // The number of voices in use the record was taken for.
        int32_t fActivityVoices = 0;
        uint64_t fActiveBits[(kVoices + 63) / 64] = {};
        int32_t fActiveCount = 0;
        int32_t fUnreleasedCount = 0;
        std::vector<int32_t> fGroupCounts;
        std::vector<int32_t> fSlotCounts;
        // Per slot, its first entry in fStrokeCounts.
        std::vector<int32_t> fStrokeBase;
        std::vector<int32_t> fStrokeCounts;
        cAEVoiceEQDesigns fEQDesigns;
        // Room for every window read in a batch and as many started before it.
        cAEVoiceWindowPacer fPacer{2 * size_t(kVoices) * kVoiceSampleChannels};
        alignas(16) float fDiscard[kVoiceBatchFrames];
        alignas(16) float fScratch[4][kVoiceBatchFrames];
    };
}
