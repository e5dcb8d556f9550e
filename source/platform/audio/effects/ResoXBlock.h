/*
 * Lays out the state of the block and the calls by which audio batches and model changes reach it.
 * Resonators and all-pass stages sit in two groups, while the tone filters' coefficients are held
 * once and their histories are kept apart, per group and resonator. Two rings stand beside the
 * groups; readRing is const, so reading at a delay leaves the write position alone. fTail and fMix
 * carry fade-out and gain state from one batch to the next.
 */
#pragma once
// "cResoX": banks of twelve resonators (one bank, or two for a stereo bank) fed through a
// modulated pre-delay, with damping and softening inside every resonator, an optional chain of
// four diffusing delay stages that makes the bank a small reverb, a level curve for the wet signal
// and a level meter per resonator published for the GUI ("R00_0".."R11_1", their ids listed in
// "FeedBackIds_1" and "FeedBackIds_2" as little-endian int32).

#include "ResonatorRules.h"

#include "platform/audio/BlockBases.h"
#include "platform/audio/dsp/FixedDelayLine.h"
#include "platform/audio/dsp/Lfo.h"
#include "platform/audio/dsp/SlewLimiter.h"
#include "platform/common/ModelHandles.h"

#include <memory>

namespace Block
{
    class cResoXBlock : public abcFilter, public Model::iObserver
    {
    public:
        static constexpr int kResonators = 12;
        static constexpr int kStages = 4;

        explicit cResoXBlock(const cBlockConstructArgs& iArgs);
        ~cResoXBlock() override;

        void prepare(float iSampleRate) override;
        void reset() override;
        void render(cAudioBatchBuffer& ioBatch) override;
        void objectChanged(int iId, int iUserId, Model::cNotificationItem* iItem) override;
        void clearState();

        float getDry() const { return fMix.fDry; }
        float getWet() const { return fMix.fWet; }
        float getPreDelayTarget() const { return fPreDelayTarget; }
        int32_t getWobbleSpan() const { return fWobbleSpan; }
        // The mask is one less than the ring's length, which suits lengths that are powers of two:
        // 1024 samples go with mask 1023, and the starting mask of -1 gives 0. Only ring 0 is
        // asked.
        int32_t getRingSize() const { return fRings[0].fMask + 1; }
        // The indexed getters do no range check, so the caller keeps iGroup in 0..1 and iIndex in
        // 0..11 (iStage in 0..3).
        int32_t getResonatorDelay(int iGroup, int iIndex) const { return fGroups[iGroup].fResonators[iIndex].getDelay(); }
        int32_t getStageDelay(int iGroup, int iStage) const { return fGroups[iGroup].fStages[iStage].getDelay(); }
        int getMeterId(int iGroup, int iIndex) const { return fMeterIds[iGroup][iIndex]; }
        float getMeter(int iGroup, int iIndex) const { return fMeters[iGroup][iIndex]; }

    private:
        struct cResonatorLine : cFixedDelayLineBase<float>
        {
            float fSpare[4] = {0.0f, 0.0f, 0.0f, 0.0f};
            float fPeriod = 0.0f;
            float fFeedback = 0.0f;
        };
        struct cDelayAllPass : cFixedDelayLineBase<float>
        {
            float fCoefficient = 0.5f;
        };
        struct cGroup
        {
            cResonatorLine fResonators[kResonators];
            cDelayAllPass fStages[kStages];
        };
        struct cRing
        {
            // A plain pointer: copying or destroying this struct neither copies nor frees the
            // samples.
            float* fSamples = nullptr;
            int32_t fMask = -1;
            int32_t fWrite = 0;
        };

        float readRing(const cRing& iRing, float iDelay) const;
        void publishMeters(int iGroups);

        Model::cFloatWrap fEnable;
        Model::cFloatWrap fDecay;
        Model::cFloatParam fDampen;
        Model::cFloatParam fSoften;
        Model::cFloatWrap fLevel;
        Model::cFloatWrap fDoAllPass;
        Model::cFloatWrap fStereoDetune;
        Model::cFloatWrap fStereoMode;
        Model::cFloatWrap fDualMono;
        Model::cFloatWrap fEnableFeedBacks;
        Model::cFloatWrap fReverbMode;
        Model::cFloatParam fPreDelay;
        Model::cFloatWrap fPreWobbleNoise;
        Model::cFloatWrap fPreWobbleNoiseAmount;
        int fMeterIds[2][kResonators] = {};
        int fResetCounterId = -1;
        cRing fRings[2];
        cSlewLimiter fWobbleAmount;
        cLfo fWobble;
        float fWobbleDepth = 0.0f;
        int32_t fWobbleSpan = 1;
        int32_t fRingRequest = 2;
        float fInvSampleRate = 1.0f / 44100.0f;
        // Starts negative, the value that cResonatorTail::begin takes to mean that nothing can be
        // ringing yet, so that a silent batch ends at once.
        float fLastDecay = -1.0f;
        float fWetCurve = 0.0f;
        bool fLevelSeen = false;
        cMixInterpolation fMix;
        cResonatorTail fTail;
        bool fRetune = true;
        // One set of coefficients is kept for both groups; only the histories in fDampIn, fDampOut
        // and fSoftenOut are separate, so a retune needs no loop over resonators.
        cOnePoleFilter fDampFilter;
        cOnePoleFilter fSoftenFilter;
        float fEnergies[2][kResonators] = {};
        float fMeters[2][kResonators] = {};
        int32_t fMeterCounter = 0;
        float fMeterRelease = 0.0f;
        float fDampIn[2][kResonators] = {};
        float fDampOut[2][kResonators] = {};
        float fSoftenOut[2][kResonators] = {};
        cGroup fGroups[2];
        cOnePoleFilter fPreDelaySmoother;
        float fPreDelaySmoothed = 0.0f;
        float fPreDelayTarget = 1.0f;
    };

    std::shared_ptr<iBlock>& createResoXBlock(std::shared_ptr<iBlock>& oBlock, const cBlockConstructArgs& iArgs);
}
