#pragma once
// "cTransientTrig": turns the hits in an audio signal into MIDI notes. Per 64-frame batch the
// input is high-passed and scaled, a detection function (a fast over a slow envelope) decides
// whether a hit starts and how hard, and a pending note event is recorded. Audio and events then
// wait in delay lines of a settable latency, long enough for a spectral fingerprint of the hit to
// decide on the note (accept or reject targets, learned targets, note mapping) and for the event
// to be refined (onset, neighbour velocity, retrigger suppression, collapse, split velocity). The
// note-on leaves with the audio delayed by the same latency. Display arrays show the input peak,
// the detection strength and the trigger markers.
//
// Config "ch,<n>" or "ch,in" (channels from "NumInChannels" at prepare) and "wsize,<n>" (display
// points and fingerprint history). Ports "in" (0), "out" (1001), "outMidi" (1000). Registered to
// be driven every batch, so MIDI flows when nothing pulls the audio. Render thread only; the
// observed objects arrive between batches.

#include "FingerprintDisplayArray.h"
#include "SpectralAnalyzer.h"
#include "TrigDelayLine.h"

#include "platform/audio/BlockBases.h"
#include "platform/audio/dsp/FilterCoefficients.h"
#include "platform/common/ModelHandles.h"
#include "platform/common/ModelUtils.h"

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace Block
{
    class cTransientTrigBlock : public abcBlock, public Model::iObserver
    {
    public:
        static constexpr int kAnalysisSlots = 3;
        static constexpr int kTargets = 4;
        static constexpr int kLearningFingerprints = 8;

        // Pending event kinds (the status byte of an event while it waits).
        static constexpr uint8_t kKindTrigger = 0x90;
        static constexpr uint8_t kKindAllRejectMiss = 1;
        static constexpr uint8_t kKindAcceptMiss = 2;
        static constexpr uint8_t kKindRejected = 4;
        static constexpr uint8_t kKindAccepted = 8;
        static constexpr uint8_t kKindRetrigger = 0x10;
        // Flags (the last byte).
        static constexpr uint8_t kFlagDecaySource = 1;
        static constexpr uint8_t kFlagNoteMapped = 4;

        explicit cTransientTrigBlock(const cBlockConstructArgs& iArgs);
        ~cTransientTrigBlock() override;

        void prepare(float iSampleRate) override;
        void process(uint32_t iPort, cAudioBatchBuffer& ioBatch) override;
        void processMidi(uint32_t iPort, cMidiBatch& ioBatch) override;
        void drive(uint32_t iStamp) override;
        void activate(uint32_t iPort, uint32_t iStamp) override;
        void objectChanged(int iId, int iUserId, Model::cNotificationItem* iItem) override;

        int32_t getMinLatency() const { return fMinLatency; }
        int32_t getMaxLatency() const { return fMaxLatency; }
        int32_t getAudioLatency() const { return fAudioLine.getDelay(); }
        int32_t getMidiLatency() const { return fMidiLatency; }
        int32_t getNoteLength() const { return fNoteLength; }
        int32_t getChannels() const { return fChannels; }
        int32_t getWindowSize() const { return fWindowSize; }
        int32_t getDriveId() const { return fDriveId; }
        bool isStopped() const { return fStopped; }
        const cSpectralFingerprint& getTarget(int iTarget) const { return fTargets[iTarget]; }
        const cSpectralFingerprint& getLastFingerprint() const { return fLastFingerprint; }
        bool isLearning() const { return fLearning; }
        int getBusyAnalyses() const
        {
            int busy = 0;
            for (const int32_t countdown : fSlotCountdowns)
                busy += countdown != 0 ? 1 : 0;
            return busy;
        }

    private:
        enum eParam
        {
            eEnable,
            eSense,
            eHold,
            eFloor,
            eNoiseFloor,
            eAudioPeakVizdBScaling,
            eAudioPeakCurveResponse,
            eLatency,
            eTimeOffset,
            eShowTransientEnv,
            eInternalInputGain,
            eNewTrigAlgo,
            eStoreTrigCurvesInOutput,
            eDbScaleEnvCurve,
            eTrigSampleOffset,
            eAllowCollapseNotes,
            eDisableSampleOffsetCorrection,
            eDisableEnvCurveDecaying,
            eShowTransDecayCurve,
            eRetrigInhibitDecayTime,
            eHPFilterInputEnable,
            eHPFilterPostBoostEnable,
            eDefaultTrigNote,
            eSecondaryTrigNote,
            eSplitVelocityTrigEnable,
            eSplitVelocityTrigCrossing,
            eNoteVelLo,
            eNoteVelHi,
            eNoteVelResponse,
            eAutoLearnFingerprintAndGain,
            eFingerprintReject,
            eFingerprintMatchTooLow,
            eFingerprintEnableNoteMapping,
            kParamCount
        };
        enum eTargetParam
        {
            eRejectTarget,
            eEnableTarget,
            eIsValid,
            eTrigNote,
            kTargetParamCount
        };
        enum eObserved
        {
            eObservedSteerSigLevel = 1,
            eObservedAutoLearn,
            eObservedBalance,
            eObservedHPFilterFreq,
            eObservedVizTimeDivide,
            eObservedSetLastFromHistory,
            eObservedTargetIndex = 10,
            eObservedSetTarget = 20,
            eObservedClearTarget = 30,
        };

        struct cFilterState
        {
            float fLow = 0.0f;
            float fBand = 0.0f;
            float fHigh = 0.0f;
        };

        void bindObjects();
        void processBatch(int32_t iStamp);
        // Steps of a batch; each returns false when the batch stops there.
        bool takeInput();
        void detect(bool iInhibited, PlugWrap::cMidiEvent& ioPending, float& oTriggerPeak);
        void updateLatency();
        void middleProcessing();
        void displayPoint();
        void eventsOut(const PlugWrap::cMidiEvent& iPending, float iTriggerPeak);

        // Fingerprints and targets.
        void startAnalysis(int32_t iStamp);
        void advanceAnalyses();
        void classify();
        void autoLearn();
        void pickFromHistory(float iValue);
        void loadTargetFromArray(int iTarget);
        void setTarget(int iTarget, float iValue);
        void clearTarget(int iTarget, float iValue);
        bool isAllReject();
        float targetParam(int iTarget, eTargetParam iParam) { return fTargetParams[iTarget][iParam].get(); }

        float param(eParam iParam) { return fParams[iParam].get(); }
        void setOutput(int iId, float iValue);

        // Parameters, read each batch through cached handles.
        std::array<Model::cFloatWrap, kParamCount> fParams;
        Model::cFloatWrap fMsPerPointParam;
        std::array<std::array<Model::cFloatWrap, kTargetParamCount>, kTargets> fTargetParams;
        // Values the block writes.
        int fOutAudioGainId = -1;
        int fSrcOutGainId = -1;
        int fNonSilenceTickId = -1;
        int fGainNormQuoteId = -1;
        int fLearnProgressId = -1;
        int fLastValueId = -1;
        int fSetLastFromHistoryId = -1;
        std::array<int, kTargets> fSetTargetIds{};
        std::array<int, kTargets> fClearTargetIds{};
        std::array<int, kTargets> fTriggeredIds{};
        // Observed and made objects.
        int fHPFilterFreqId = -1;
        int fSteerSigLevelId = -1;
        int fBalanceId = -1;
        int fVizTimeDivideId = -1;
        int fGuiFeedbackId = -1;
        int fGuiFeedbackStampId = -1;
        int fGuiFeedbackStampHighId = -1;
        int fTimeStampHighId = -1;
        int fNumInChannelsId = -1;
        int fPeakBufLSizeId = -1;

        int64_t fLastStamp;
        cConnection fInput;
        cConnection* fInputSlot = &fInput;
        cConnection* fOutput = nullptr;
        cConnection* fOutputMidi = nullptr;
        cAudioBatchBuffer fInputBuffer;
        std::vector<PlugWrap::cMidiEvent> fMidiList;
        float fSampleRate = 44100.0f;
        float fInvSampleRate = 1.0f / 44100.0f;
        float fBatchesPerSecond = 44100.0f / 64.0f;
        int32_t fChannels = 2;
        int32_t fWindowSize = 256;
        float fMsPerPoint = 0.0f;
        int32_t fSamplesPerPoint = 512;
        int32_t fDisplayCountdown = 512;
        bool fStopped = false;
        int32_t fSilenceCountdown = 0;
        int32_t fBatchCounter = 0;
        int32_t fDisplayTickInterval = 1;
        bool fResetPending = true;
        bool fPreviousTrigger = false;
        int32_t fInhibit = 0;
        int32_t fNoteLength = 1;
        int32_t fNoteOffCountdown = 0;
        uint8_t fNoteOffNote = 0;
        int32_t fNoteOffOffset = 0;
        cStateVariableFilter fFilter;
        cFilterState fFilterStates[2];
        float fFastOneMinusC = 0.0f, fFastC = 0.0f, fFast = 0.0f;
        float fSlowOneMinusC = 0.0f, fSlowC = 0.0f, fSlow = 0.0f;
        float fSlowAttack = 0.0f, fFastAttack = 0.0f, fRelease = 0.0f;
        float fEnvelopes[4] = {};
        float fFollower = 0.0f;
        float fPreviousGate = 0.0f;
        int32_t fOnsetIndex = 0;
        float* fBlockBuffer = nullptr;
        int32_t fMidiLatency = -1;
        int32_t fMinLatency = 1;
        int32_t fMaxLatency = 1;
        int32_t fLastReportedStamp;
        int32_t fDriveId = -1;
        float fDecayFactor = 0.5f;

        cAudioBatchLine fAudioLine;
        cTrigDelayLine<PlugWrap::cMidiEvent> fEventLine;
        cTrigDelayLine<int32_t> fStampLine;
        cTrigDelayLine<float> fHighStampLine;
        cTrigDelayLine<float> fPeakLine;
        cTrigDelayLine<float> fRatioLine;
        cTrigDelayLine<float> fTriggerPeakLine;

        cParamArray fPeakBufL;
        cParamArray fPeakBufR;
        cParamArray fPeakBufTrig;
        std::vector<int32_t> fPointStamps;
        int32_t fPointStampIndex = 0;

        // Fingerprints and learning.
        cSpectralAnalyzer fAnalyzers[kAnalysisSlots];
        int32_t fSlotCountdowns[kAnalysisSlots] = {};
        int32_t fAnalysisBatches = 1;
        cSpectralFingerprint fTargets[kTargets];
        cSpectralFingerprint fLastFingerprint;
        bool fLearning = false;
        bool fCollecting = false;
        int32_t fLearningCountdown = 0;
        int32_t fLearningBatches = 0;
        int32_t fMatchCounter = 0;
        std::vector<float> fGainVector;
        cTrigDelayLine<cSpectralFingerprint> fLearningRing;
        cTrigDelayLine<cSpectralFingerprint> fHistory;
        cFingerprintDisplayArray fTargetArrays[kTargets];
        cFingerprintDisplayArray fLastArray;
    };

    std::shared_ptr<iBlock>& createTransientTrigBlock(std::shared_ptr<iBlock>& oBlock, const cBlockConstructArgs& iArgs);
}
