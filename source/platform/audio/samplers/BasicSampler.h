/*
 * The block owns the slots and the voices. A slot turns its bound parameters and sample source
 * into derived values ready for rendering; a voice points to the slot it plays and keeps its own
 * read positions, fades and envelopes. Block-wide settings live once in the block, and the slots
 * reach them through a pointer. Change notifications mark a slot's derived values invalid, and
 * refresh rebuilds them. With "multivelo" the slots are also arranged in velocity layer groups,
 * which are handed to a voice when it starts.
 */
#pragma once
// "cBasicSampler": a fixed number of slots (each a sample from a published sample source, a trigger
// note, levels, pitch, play mode, envelopes and options) played by MIDI through a fixed pool of
// voices, mixed into "out" or, with "multiout", into one stereo port per slot.
//
// Threads: everything runs on the render thread; change notifications arrive queued between
// batches. Rendering allocates nothing once prepared.

#include "SampleSource.h"

#include "platform/audio/BlockBases.h"
#include "platform/audio/dsp/FilterCoefficients.h"
#include "platform/audio/dsp/ModulationHelpers.h"
#include "platform/common/ModelHandles.h"

#include <array>
#include <memory>
#include <string>
#include <vector>

namespace Block
{
    // A float count and 16-byte aligned storage.
    class cAlignedBuffer
    {
    public:
        cAlignedBuffer() = default;
        ~cAlignedBuffer() { release(); }
        // Two copies would free the same storage, so copying is ruled out.
        cAlignedBuffer(const cAlignedBuffer&) = delete;
        cAlignedBuffer& operator=(const cAlignedBuffer&) = delete;

        // Zeroed; a count of 0 leaves no storage.
        void allocate(size_t iFloats);
        // Also the first step of allocate, so old contents are dropped, not carried over.
        void release();
        float* data() const { return fData; }
        size_t size() const { return fCount; }

    private:
        float* fData = nullptr;
        // Counted in floats, not bytes.
        size_t fCount = 0;
    };

    // Filled by the block's updateSettings, except fTriggerFeedback and fBandCount, which come
    // from the construction text and stay fixed.
    struct cBasicSamplerSettings
    {
        float fVelocityDynamic = 1.0f;
        float fStartOffsetMax = 0.2f;
        float fStartOffsetVelocityLimit = 127.0f;
        bool fTriggerFeedback = false;
        // In frames: a block time of 0.25 s at 48000 Hz gives 12000.
        int32_t fMuteGroupProtection = 0;
        // 2 to the power of semitones / 12, so 12 semitones give 2 and -12 give 0.5.
        float fGlobalPitchRatio = 1.0f;
        // Sets the length of the slots' first fingerprints and, with "multivelo", the number of
        // filter bands in each voice.
        int32_t fBandCount = 0;
        bool fMultiVeloActive = false;
        bool fEqMatchActive = false;
        float fEqMatchQ = 0.2f;
    };

    // The fingerprint is borrowed, not owned, and may be null.
    struct cVelocityLayerEntry
    {
        float fLufs = 0.0f;
        int32_t fSlotIndex = 0;
        const std::vector<float>* fFingerprint = nullptr;
        bool fEnabled = false;
    };

    // The block makes four groups, keyed 0 to 3, each with one entry per slot.
    struct cVelocityLayerGroup
    {
        std::vector<cVelocityLayerEntry> fEntries;
        int32_t fNoteKey = 0;
    };

    // The arrays hold eight points, so fCount must not go above 8.
    struct cEnvelopePoints
    {
        int32_t fCount = 1;
        int32_t fLoopStart = 0;
        int32_t fLoopEnd = 0;
        float fRateFactor = 1.0f;
        // This initialiser sets only the first level to 1; the other seven are 0.
        float fLevels[8] = {1.0f};
        float fRates[8] = {};
        float fShapes[8] = {};
    };

    class cBasicSamplerSlot
    {
    public:
        // Indexes both fParams and the kSlotParams table, so a new entry needs a row at the same
        // place there.
        enum eParam
        {
            eMultiVeloEnable, eLevelLL, eLevelRR, eLevelLR, eLevelRL, ePitch, eNoteNumber, eMonoPhonic,
            eVelToSampleStart, eVelToVolDynamic, ePlayMode, eGateOnNoteOff, eMidiDelay, eBlockedBy,
            eSampleHalfAmpPos, eSampleExtendFactor, eSampleFadeLoopMs, eSpreadAmount, eSpreadMode, eMuteGroup,
            eMute, eSolo, eTriggedFeedback, eLUFS, eAmpEnvEnable, eAmpEnvAttackEnable, eAmpEnvDecayEnable,
            eAmpEnvSustainEnable, eAmpEnvReleaseEnable, eAmpEnvAttackLevel, eAmpEnvReleaseLevel,
            eAmpEnvDecayLevel, eAmpEnvSustainLevel, eAmpEnvAttack, eAmpEnvDecay, eAmpEnvSustain, eAmpEnvRelease,
            eAmpEnvAttackCurve, eAmpEnvDecayCurve, eAmpEnvSustainCurve, eAmpEnvReleaseCurve, eAmpEnvTransient,
            eAmpEnvTransientReduceTime, eAmpEnvTransientBoostTime, eAmpEnvTransientBoostLevel,
            eAmpEnvTransientReduceLevel, eAmpEnvTransientReduceCurve, eAmpEnvTransientBoostCurve,
            eParamCount
        };

        // Must run before the block adds its listeners, which need the ids set here.
        void bindSampleSource(const Model::tStore& iStore, const std::string& iPrefix);
        // Rebuilds the derived state when a change made it invalid; with iForRender also takes this
        // batch's smoothed pitch.
        void refresh(bool iForRender);
        static float envelopeSegmentRate(float iValue, float iMinimum, float iMaximum, float iSampleRate);

        float raw(eParam iParam) { return fParams[iParam].get(); }
        float scaled(eParam iParam) { return fParams[iParam].getScaled(); }
        bool hasSample() const { return !fSource.isEmpty(); }

        Model::tStore fStore;
        std::string fName;
        float fLevelLL = 0.5f, fLevelRR = 0.5f, fLevelLR = 0.5f, fLevelRL = 0.5f;
        float fRateRatio = 1.0f;
        float fPitchRatio = 1.0f;
        float fVelocityDynamic = 1.0f;
        float fStartOffsetDepth = 0.0f;
        // 1/64, so the start fade needs 64 steps to cover the range from 0 to 1.
        float fStartFadeStep = 0.015625f;
        float fNoteOffFadeTime = 0.01f;
        // Reciprocal of the fade length in frames: 0.01 s at 44100 Hz is 441. prepare recomputes
        // it for the actual rate.
        float fNoteOffFadeStep = 1.0f / 441.0f;
        // Points into the owning block and is null until the block's constructor sets it.
        cBasicSamplerSettings* fSettings = nullptr;
        int32_t fNoteNumber = -1;
        int32_t fPlayMode = 0;
        bool fGateOnNoteOff = false;
        int32_t fSpreadMode = 0;
        bool fMonophonic = false;
        cSampleSourceReader fSource;
        int32_t fChannels = 0;
        int32_t fFrames = 0;
        int32_t fLoopStart = 0;
        int fFingerprintId = -1;
        // Plain pointers without ownership. When the sample changes, the block silences the voices
        // on this slot before it refreshes the slot.
        const float* fLeftData = nullptr;
        const float* fRightData = nullptr;
        int32_t fFadeInLength = 0;
        int32_t fFadeOutStart = 0;
        float fFadeInStep = 1.0f;
        float fFadeOutStep = 1.0f;
        std::vector<float> fFingerprint;
        int32_t fLayerGroup = 0;
        bool fAmpEnvOn = false;
        cEnvelopePoints fAmpEnv;
        bool fTransientOn = false;
        cEnvelopePoints fTransient;
        std::array<Model::cFloatParam, eParamCount> fParams;
        int fOffsetId = -1, fEndId = -1, fLoopId = -1, fFadeInId = -1, fFadeOutId = -1, fRateId = -1;
        int32_t fCachedOffset = -999, fCachedEnd = -999;
        int32_t fCachedFadeIn = -1, fCachedFadeOut = -1;
        float fSampleRate = 44100.0f;
        // Cleared by prepare and by each notification that carries this slot's user id.
        bool fCacheValid = false;
        // The block moves this mark to fPitchDoneLastBatch once per batch and clears it.
        bool fPitchDoneThisBatch = false;
        bool fPitchDoneLastBatch = false;

    private:
        void buildEnvelopes();
    };

    struct cEqMatchBand
    {
        float fLeft[4] = {};   // x1, x2, y1, y2
        float fRight[4] = {};
        cBiquadCoefficients fCoefficients;
        // A fraction of the sample rate, not Hz; set in the block's prepare.
        float fFrequency = 0.0f;

        static void initBands(std::vector<cEqMatchBand>& ioBands, size_t iCount);
    };

    // Has two readers, A and B, each with its own position, fraction and on flag. The voice pool
    // is sized once, in the block's constructor.
    class cBasicSamplerVoice
    {
    public:
        void start(cBasicSamplerSlot& ioSlot, int32_t iIndex, int32_t iOffset, int32_t iVelocity, int32_t iNote,
                   const cVelocityLayerGroup* iLayers);
        void render(float* oLeft, float* oRight);
        bool isSounding() const;
        // Starts from full level; a call during a running fade sets the level back to 1.
        void startFadeOut()
        {
            fFadeOutOn = true;
            fFadeOutLevel = 1.0f;
        }
        // Stops both readers at once, without a fade, and leaves fSlot as it was.
        void silence() { fReaderA = fReaderB = false; }

        cBasicSamplerSlot* fSlot = nullptr;
        // Picks the output port in multi-output mode; render is skipped there for an index outside
        // the slots.
        int32_t fSlotIndex = -1;
        int32_t fPositionA = 0;
        float fFractionA = 0.0f;
        int32_t fPositionB = 0;
        float fFractionB = 0.0f;
        int32_t fStartOffset = 0;
        int32_t fNote = 0;
        int32_t fBatches = 0;
        bool fReaderA = false, fReaderB = false;
        bool fStereo = false;
        float fFadeOutLevel = 0.0f;
        bool fFadeOutOn = false;
        bool fStartFadeOn = false;
        float fStartFadeLevel = 0.0f;
        bool fAmpEnvOn = false, fTransientOn = false;
        cMultiSegmentEnvelope fAmpEnv, fTransient;
        float fVelocityGain = 1.0f;
        bool fReverse = false, fLoop = false, fPingPong = false;
        int32_t fLoopLength = 0;
        std::vector<cEqMatchBand> fBands;
        bool fEqMatchOn = false;

    private:
        void readChannel(float* oOut, const float* iData, float* ioGains, int32_t& ioPosition, float& ioFraction,
                         float iRateOffset, bool& ioOn);
        void startEqMatch(const cVelocityLayerGroup& iLayers);
    };

    class cBasicSamplerBlock : public abcBlock, public Model::iObserver
    {
    public:
        // Counts from the Model or the construction text are held to these bounds, and a request
        // outside them is logged.
        static constexpr int32_t kMaxSlots = 1024;
        static constexpr int32_t kMaxVoices = 1024;
        static constexpr int32_t kMaxBands = 256;

        explicit cBasicSamplerBlock(const cBlockConstructArgs& iArgs);
        ~cBasicSamplerBlock() override;

        void prepare(float iSampleRate) override;
        void process(uint32_t iPort, cAudioBatchBuffer& ioBatch) override;
        void processMidi(uint32_t, cMidiBatch&) override {}
        void drive(uint32_t iStamp) override;
        void activate(uint32_t iPort, uint32_t iStamp) override;
        void objectChanged(int iId, int iUserId, Model::cNotificationItem* iItem) override;

        int32_t getNumSlots() const { return static_cast<int32_t>(fSlots.size()); }
        int32_t getNumVoices() const { return static_cast<int32_t>(fVoices.size()); }
        int32_t getDriveId() const { return fDriveId; }
        const cBasicSamplerSettings& getSettings() const { return fSettings; }
        cBasicSamplerSlot& getSlot(int32_t iIndex) { return *fSlots[static_cast<size_t>(iIndex)]; }
        const std::vector<cBasicSamplerVoice>& getVoices() const { return fVoices; }
        size_t getPendingEvents() const { return fPending.size(); }

    private:
        // Indexes fParams and kBlockParams alike, so both must keep the same order.
        enum eBlockParam
        {
            eNumSlots, eNumVoices, eVelToVolDynamic, eVelToSampleStartMaxOffset, eVelToSampleStartVelocityLimit,
            eMuteSlotsBlockTime, eIgnoreCCAllOff, eGlobalPitch, eMultiVeloEnable, eEQMatchEnable, eEQMatchFilterQ,
            eBlockParamCount
        };

        void updateSettings();
        void renderSingleOutput(cAudioBatchBuffer& ioBatch);
        void renderStamp(int32_t iStamp);
        void shiftPitchFlags();
        void processMidiInput(int32_t iStamp);
        void handleMidiEvent(const PlugWrap::cMidiEvent& iEvent, bool iReplayed);
        void noteOn(int32_t iOffset, int32_t iNote, int32_t iVelocity, bool iReplayed, const PlugWrap::cMidiEvent& iEvent);
        void noteOff(int32_t iNote, bool iReplayed, const PlugWrap::cMidiEvent& iEvent);
        int32_t delayFrames(cBasicSamplerSlot& ioSlot) const;
        void rebuildVelocityLayers(int32_t iGroup);
        void readFingerprint(cBasicSamplerSlot& ioSlot);

        cConnection fMidiInput;
        // registerPort takes the address of a connection pointer, so the embedded input needs a
        // pointer of its own.
        cConnection* fMidiInputSlot = &fMidiInput;
        // Held by pointer so that a slot's address stays the same while voices refer to it.
        std::vector<std::unique_ptr<cBasicSamplerSlot>> fSlots;
        std::vector<cBasicSamplerVoice> fVoices;
        std::array<Model::cFloatParam, eBlockParamCount> fParams;
        cBasicSamplerSettings fSettings;
        std::vector<cVelocityLayerGroup> fLayerGroups;
        double fSampleRate = 44100.0;
        float fInverseSampleRate = 1.0f / 44100.0f;
        int32_t fDriveId = -1;
        // Starts at -1 so that a first stamp of 0 still renders.
        int32_t fLastStamp = -1;
        cAlignedBuffer fOutputBuffer;
        // Two per slot into fOutputBuffer: slot index s has its left channel at 2 * s and its
        // right at 2 * s + 1.
        std::vector<float*> fChannelPointers;
        std::vector<bool> fSoundingPorts;
        std::vector<PlugWrap::cMidiEvent> fPending;
        // The port manager is given the addresses of these elements, so the vector must keep its
        // size once the ports are registered.
        std::vector<cConnection*> fOutputs;
        bool fMultiOut = false;
        bool fMultiVelo = false;
        bool fSoloActive = false;
    };

    std::shared_ptr<iBlock>& createBasicSamplerBlock(std::shared_ptr<iBlock>& oBlock, const cBlockConstructArgs& iArgs);
}
