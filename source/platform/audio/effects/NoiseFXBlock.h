#pragma once
// "cNoiseFX": puts out recorded noise in place of its input. The noise (one multi-sample stack of
// kit piece 990101 per "NoiseType") loops from a start drawn from the store's instance number, is
// shaped sample by sample by an envelope follower listening to the input ("Follow"), coloured by a
// high shelf at 800 Hz with loudness compensation ("Tone") and scaled by a ramped level. Disabled,
// it passes its input. A driven block; config words: "ch" <n> or "ch" "in", "wsize" <points> (a
// GUI peak history of the input), "types" <n> and "driverprio" <n> (drive order 80 + n).

#include "platform/audio/BlockBases.h"
#include "platform/audio/dsp/FilterCoefficients.h"
#include "platform/audio/dsp/ModulationHelpers.h"
#include "platform/audio/dsp/ResamplingSampleReader.h"
#include "platform/audio/dsp/SlewLimiter.h"
#include "platform/common/ModelHandles.h"
#include "platform/common/ModelUtils.h"

#include <cstdint>
#include <memory>
#include <vector>

class iMultiSample;

namespace Block
{
    // Direct-form-I memories of one biquad channel.
    struct cBiquadMemory
    {
        float fX1 = 0.0f;
        float fX2 = 0.0f;
        float fY1 = 0.0f;
        float fY2 = 0.0f;
    };

    class cNoiseFXBlock : public abcBlock, public Model::iObserver
    {
    public:
        explicit cNoiseFXBlock(const cBlockConstructArgs& iArgs);
        ~cNoiseFXBlock() override;

        void prepare(float iSampleRate) override;
        void process(uint32_t iPort, cAudioBatchBuffer& ioBatch) override;
        void processMidi(uint32_t, cMidiBatch&) override {}
        void drive(uint32_t iStamp) override;
        void activate(uint32_t, uint32_t) override {}
        void objectChanged(int iId, int iUserId, Model::cNotificationItem* iItem) override;

        // The block's result for a stamp, made once.
        void runBatch(int32_t iStamp);

        // The start of the noise for an instance number: a multiple of 64 below iLength.
        static int32_t randomStart(int32_t iInstanceNumber, int32_t iLength);

        int32_t getNumChannels() const { return fNumChannels; }
        int32_t getNumStacks() const { return static_cast<int32_t>(fStacks.size()); }
        int32_t getNoiseType() const { return fNoiseType; }
        int32_t getHistorySize() const { return fHistorySize; }
        int32_t getDriveId() const { return fDriveId; }
        int32_t getTickDivisor() const { return fTickDivisor; }
        int32_t getLevelRampSteps() const { return fLevelRamp.fSteps; }
        float getLevelRampMaxStep() const { return fLevelRamp.fMaxStep; }
        float getTargetGain() const { return fTargetGain; }
        float getToneComp() const { return fToneComp; }
        float getLastTone() const { return fLastTone; }
        bool isToneOn() const { return fToneOn; }
        bool isRandomSeekPending() const { return fRandomSeekPending; }
        const cResamplingSampleReader& getReader() const { return fReader; }

    private:
        void selectType(int32_t iType);
        void makeFollowCurve(float iFollow, bool& oAllZero);
        void pushHistoryPoint();

        int32_t fNumChannels = 2;
        int32_t fRegisteredChannels = 2;
        int fNumInChannelsId = -1;
        int32_t fHistorySize = 0;
        bool fHistoryEnabled = false;
        int32_t fDriveId = -1;

        cConnection fInput;
        cConnection* fInputSlot = &fInput;
        cConnection* fOutput = nullptr;
        cAudioBatchBuffer fBatch;
        cAudioBatchBuffer fFollowCurve{1};
        int32_t fLastStamp = -1;
        bool fBusy = false;
        float fSampleRate = 44100.0f;

        std::vector<std::shared_ptr<iMultiSample>> fStacks;
        int32_t fNoiseType = -1;
        // The type last asked for: a type beyond the stacks is chosen once, not again every batch.
        int32_t fRequestedType = -1;
        float fStackGain = 1.0f;
        cResamplingSampleReader fReader{std::shared_ptr<iAESampleManager>()};
        bool fRandomSeekPending = true;
        int32_t fInstanceNumber = 0;
        float fTargetGain = 0.0f;
        cParamRamp fLevelRamp;
        bool fLevelSeen = false;
        float fLastLevel = 0.0f;

        cSlewLimiter fToneSlew;
        float fLastTone = 0.5f;
        cBiquadCoefficients fToneFilter;
        bool fToneOn = false;
        cBiquadMemory fToneMemory[2];
        float fToneComp = 1.0f;
        float fToneCompPrev = 1.0f;

        cBiquadCoefficients fFollowFilter;
        cBiquadMemory fFollowMemory;
        float fFollowEnv = 0.0f;
        float fFollowHold = 0.0f;

        cParamArray fPeakBufL;
        float fPeakPeriodMs = 8.333333f;
        int32_t fPeakPeriod = 0;
        int32_t fPeakCountdown = 0;
        float fPeakExtreme = 0.0f;
        int32_t fTickCounter = 0;
        int32_t fTickDivisor = 1;

        Model::cFloatWrap fEnable;
        Model::cFloatWrap fNoiseTypeParam;
        Model::cFloatParam fNoiseLevel;
        Model::cFloatWrap fGateLevel;
        Model::cFloatWrap fDecayTime;
        Model::cFloatWrap fRandomSeekEnable;
        Model::cFloatWrap fTone;
        Model::cFloatWrap fTimeStamp;
        Model::cFloatParam fFollow;
        Model::cFloatParam fFollowThreshold;
        Model::cFloatParam fFollowGainComp;
        Model::cFloatParam fFollowAttack;
        Model::cFloatParam fFollowDecay0;
        Model::cFloatParam fFollowDecay1;
        Model::cFloatParam fFollowDecayCurve;
        Model::cFloatParam fFollowPreFilter;
        int fHostIsPlayingId = -1;
        int fResetCounterId = -1;
        Model::cFloatWrap fPeakBufMsPP;
        Model::cFloatWrap fNonSilenceTick;
    };

    std::shared_ptr<iBlock>& createNoiseFXBlock(std::shared_ptr<iBlock>& oBlock, const cBlockConstructArgs& iArgs);
}
