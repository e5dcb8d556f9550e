#pragma once
// "cTransientShaperFX": a multichannel transient shaper with a punch mode (ratios of envelope
// followers of different speeds) and a natural mode (a look-ahead shaper whose detector reads the
// undelayed input). Every channel passes a delay line of the block's latency in both modes. A
// driven block: it pulls its own input every batch and drains its delay lines after the input falls
// silent. Config words: "ch" <n> or "ch" "in" (channels from "NumInChannels"), "wsize" <points>
// (a GUI history of peak and gain change) and "driverprio" <n> (drive order 80 + n).

#include "TransientShaping.h"

#include "platform/audio/BlockBases.h"
#include "platform/audio/dsp/FixedDelayLine.h"
#include "platform/audio/dsp/ModulationHelpers.h"
#include "platform/common/ModelHandles.h"
#include "platform/common/ModelUtils.h"

#include <memory>
#include <vector>

namespace Block
{
    class cTransientShaperFXBlock : public abcBlock
    {
    public:
        // Raises std::runtime_error for a channel count below one.
        explicit cTransientShaperFXBlock(const cBlockConstructArgs& iArgs);
        ~cTransientShaperFXBlock() override;

        void prepare(float iSampleRate) override;
        void process(uint32_t iPort, cAudioBatchBuffer& ioBatch) override;
        void processMidi(uint32_t, cMidiBatch&) override {}
        void drive(uint32_t iStamp) override;
        void activate(uint32_t, uint32_t) override {}

        int32_t getNumChannels() const { return fNumChannels; }
        int32_t getHistorySize() const { return fHistorySize; }
        int32_t getDriveId() const { return fDriveId; }
        int32_t getLatency() const { return fDelayLines.empty() ? 0 : fDelayLines[0]->getDelay(); }
        bool isSilent() const { return fSilent; }
        const cPunchEnvelopes& getPunch() const { return fPunch; }

    private:
        void runBatch(int32_t iStamp);
        void resetEnvelopes();
        void computeCoefficients(bool iNatural, float iAttack, float iSustain);
        void naturalGains();
        void punchGains();
        void historyStep(float iPeak);
        void pushHistory(float iLeft, float iRight);
        int32_t latencySamples();

        int32_t fNumChannels = 2;
        int32_t fRegisteredChannels = 2;
        int fNumInChannelsId = -1;
        int32_t fHistorySize = 0;
        bool fHistoryEnabled = false;
        int32_t fDriveId = -1;
        float fSampleRate = 44100.0f;
        float fInvSampleRate = 1.0f / 44100.0f;
        cAudioBatchBuffer fBatch;
        float* fGainBuffer = nullptr;
        std::vector<std::unique_ptr<cFixedDelayLineBase<float>>> fDelayLines;
        cConnection fInput;
        cConnection* fInputSlot = &fInput;
        cConnection* fOutput = nullptr;

        int32_t fLastStamp = -1;
        bool fSilent = true;
        int32_t fSilentCountdown = 0;
        cParamRamp fAttackRamp;
        cParamRamp fSustainRamp;
        cTransientDetector fDetector;
        float fLastGain = 1.0f;
        cPunchEnvelopes fPunch;
        // Natural mode.
        float fNatCoefRise = 0.0f;
        float fNatCoefFall = 0.0f;
        float fNatCoefF1 = 0.0f;
        float fNatCoefD1 = 0.0f;
        float fNatCoefF2 = 0.0f;
        float fNatSm = 1.0f;
        float fNatAttackExp = 0.0f;
        float fNatSustainExp = 0.0f;
        float fNatPeak = 0.0f;
        float fNatPeakHold = 0.0f;
        float fNatSmooth1 = 0.0f;
        float fNatSmooth2 = 0.0f;
        float fNatSlowRise = 0.001f;
        float fNatSlowFall = 0.001f;
        cOnePoleFilter fNatOutFilter;
        float fNatOut1 = 1.0f;
        float fNatOut2 = 1.0f;
        bool fNatural = false;
        bool fNaturalChanged = true;
        float fLastNatural = -1.0f;
        // The knob values the coefficients were made from.
        float fLastInputs[8] = {-1.0f, -1.0f, -1.0f, -1.0f, -1.0f, -1.0f, -1.0f, -1.0f};
        float fAttackNow = 0.5f;
        float fSustainNow = 0.5f;

        // The GUI history.
        cParamArray fPeakBufL;
        cParamArray fPeakBufR;
        float fPeakPeriodMs = 8.333333f;
        int32_t fPeakPeriod = 1;
        int32_t fPeakCountdown = 1;
        float fPeakExtreme = 0.0f;
        float fGainExtreme = 0.0f;
        bool fHistorySilent = true;
        int32_t fHistoryCountdown = 0;
        int32_t fTickCounter = 0;
        int32_t fTickDivisor = 1;
        Model::cFloatWrap fNonSilenceTick;
        Model::cFloatWrap fPeakBufMsPP;

        Model::cFloatWrap fEnable;
        Model::cFloatWrap fNaturalParam;
        Model::cFloatWrap fAttack;
        Model::cFloatWrap fAttackDecayEnvTime;
        Model::cFloatWrap fSustain;
        Model::cFloatWrap fAttackTime;
        Model::cFloatWrap fSustainTime;
        Model::cFloatWrap fNatLatency;
        Model::cFloatWrap fNatF1;
        Model::cFloatWrap fNatF2;
        Model::cFloatWrap fNatF3;
        Model::cFloatWrap fNatD1;
        Model::cFloatWrap fNatSmParam;
    };

    std::shared_ptr<iBlock>& createTransientShaperFXBlock(std::shared_ptr<iBlock>& oBlock,
                                                          const cBlockConstructArgs& iArgs);
}
