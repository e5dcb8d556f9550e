/*
 * Declares the state and parameter bindings of a block that colours up to two channels and acts
 * both as an audio filter and as an observer of Model values. Filters and smoothed control values
 * are held once for the block, while the sample histories sit in one cChannel per channel, so left
 * and right keep separate memories. The getters read internal state and change nothing.
 */
#pragma once
// "cBitColor": lo-fi colouring. The input is band-limited by a low and a high cut, resampled by a
// modulated sample-and-hold clock that writes into a small feedback ring, quantised to a smoothed
// fractional bit depth, slew-limited and low-passed against aliasing, and mixed with the dry signal.

#include "platform/audio/BlockBases.h"
#include "platform/audio/dsp/FilterCoefficients.h"
#include "platform/common/ModelHandles.h"

#include <memory>

namespace Block
{
    class cBitColorBlock : public abcFilter, public Model::iObserver
    {
    public:
        static constexpr int kRingSize = 32;

        explicit cBitColorBlock(const cBlockConstructArgs& iArgs);
        ~cBitColorBlock() override;

        void prepare(float iSampleRate) override;
        void render(cAudioBatchBuffer& ioBatch) override;
        void objectChanged(int iId, int iUserId, Model::cNotificationItem* iItem) override;

        // Neither index is checked: the channel must be 0 or 1 and the slot must lie in 0..31,
        // below kRingSize.
        float getRingSlot(int iChannel, int iSlot) const { return fChannels[iChannel].fRing[iSlot]; }
        float getClockPhase(int iChannel) const { return fChannels[iChannel].fClockPhase; }
        float getRoundingOffset() const { return fRoundingOffset; }
        float getMixTarget() const { return fMixTarget; }

    private:
        // What one channel has to remember between samples. The initialisers start it from
        // silence, with a zeroed ring and the clock at phase 0.
        struct cChannel
        {
            float fClockPhase = 0.0f;
            int32_t fRingPosition = 0;
            float fRing[kRingSize] = {};
            float fHigh1In = 0.0f;
            float fHigh1Out = 0.0f;
            float fHigh2In = 0.0f;
            float fHigh2Out = 0.0f;
            float fLow1 = 0.0f;
            float fLow2 = 0.0f;
            float fSlew = 0.0f;
            float fSmooth = 0.0f;
        };

        void resetState();

        Model::cFloatWrap fEnable;
        Model::cFloatWrap fMix;
        Model::cFloatParam fFilterLo;
        Model::cFloatParam fFilterHi;
        Model::cFloatParam fDegradeSR;
        Model::cFloatParam fBitDepth;
        Model::cFloatParam fRoundError;
        Model::cFloatParam fStereo;
        Model::cFloatParam fFocus;
        Model::cFloatWrap fDegradeModRate;
        Model::cFloatWrap fDegradeModDepth;
        Model::cFloatWrap fAliasSmoothing;
        Model::cFloatWrap fAA2;
        Model::cFloatWrap fAA3;
        Model::cFloatWrap fFeedback;
        // Holds -1 until a Model id has been stored.
        int fResetCounterId = -1;
        cOnePoleFilter fLowCut;
        cOnePoleFilter fHighCut;
        cOnePoleFilter fBitSmoother;
        cOnePoleFilter fRateSmoother;
        cOnePoleFilter fGainSmoother;
        cOnePoleFilter fMixSmoother;
        float fSmoothedBits = 0.0f;
        float fSmoothedRate = 0.0f;
        float fSmoothedGain = 1.0f;
        // Starts at the same value as fMixTarget, so there is no initial glide between the two.
        float fSmoothedMix = 1.0f;
        float fFeedbackScale = 1.0f;
        float fLastD = -1.0f;
        float fLowEffective = 0.0f;
        float fHighEffective = 1.0f;
        float fLfoPhase = 0.0f;
        float fRoundingOffset = 0.5f;
        float fMixTarget = 1.0f;
        cChannel fChannels[2];
    };

    // Returns a reference to a shared pointer, so the return itself adds no further owner.
    std::shared_ptr<iBlock>& createBitColorBlock(std::shared_ptr<iBlock>& oBlock, const cBlockConstructArgs& iArgs);
}
