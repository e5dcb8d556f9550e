/*
 * Declares the phaser block, whose state falls into three groups: parameter handles read in each
 * batch, cached values that tell whether a parameter has changed, and one cChannel per audio
 * channel with everything that must survive between batches. The getters return what the last
 * render worked out, so they lag a parameter change until the next batch that is rendered in full.
 */
#pragma once
// "cPhaser": up to 104 first-order all-pass stages per channel whose common coefficient an LFO of
// eight shapes sweeps, free-running or on the host tempo, with feedback around the chain and an
// equal-power dry/wet mix with loudness compensation. The global "XMod" can push Feedback and
// Level.

#include "platform/audio/BlockBases.h"
#include "platform/audio/dsp/FilterCoefficients.h"
#include "platform/audio/dsp/Lfo.h"
#include "platform/audio/dsp/ModulationHelpers.h"
#include "platform/audio/dsp/SilenceTail.h"
#include "platform/common/ModelHandles.h"

#include <cstdint>
#include <memory>

namespace Block
{
    class cPhaserBlock : public abcFilter
    {
    public:
        // Sizes the memories of each channel, so render must clamp the rate-scaled count to it: 60
        // stages at 96000 Hz would become 131 and are held at 104.
        static constexpr uint32_t kMaxStages = 104;
        // The stage count after activation, before Stages was read.
        static constexpr uint32_t kStagesUnset = 0xFFFFFFFFu;

        explicit cPhaserBlock(const cBlockConstructArgs& iArgs);

        void prepare(float iSampleRate) override;
        void reset() override;
        void render(cAudioBatchBuffer& ioBatch) override;

        uint32_t getStageCount() const { return fStageCount; }
        float getBaseAmount() const { return fBaseAmount; }
        float getDepth() const { return fDepth; }
        float getDry() const { return fDry; }
        float getWet() const { return fWet; }
        float getFeedback() const { return fFeedbackNow; }
        uint32_t getShapeIndex() const { return fShapeIndex; }
        const cLfo& getLfo(int iChannel) const { return fChannels[iChannel].fLfo; }

    private:
        // fStageIn and fStageOut keep each stage's previous input and output, fFeedbackMemory the
        // chain's last output. fLastAmount starts at -1, which no clamped amount can equal, so the
        // first sample works out the coefficient.
        struct cChannel
        {
            cLfo fLfo;
            float fLastAmount = -1.0f;
            float fCoefficient = 0.0f;
            float fStageIn[kMaxStages] = {};
            float fStageOut[kMaxStages] = {};
            float fFeedbackMemory = 0.0f;
            float fSmoothing = 0.0f;
        };

        float pushedByXMod(float iValue, float iAmount, float iXMod) const;
        float stereoOffset() const;

        Model::cFloatWrap fEnable;
        Model::cFloatWrap fStages;
        Model::cFloatWrap fPhase;
        Model::cFloatWrap fFeedback;
        Model::cFloatWrap fXMod2Feedback;
        Model::cFloatWrap fModShape;
        Model::cFloatWrap fModShapeInvert;
        Model::cFloatWrap fModRate;
        Model::cFloatWrap fModDepth;
        Model::cFloatWrap fModStereo;
        Model::cFloatWrap fTempoSync;
        Model::cFloatWrap fLevel;
        Model::cFloatWrap fXMod2Level;
        int fXModId = -1;
        cParamRamp fLevelRamp;
        cParamRamp fFeedbackRamp;
        cHostSyncedPhase fHostPhase;
        // In this group -1 means that the value must be derived again; prepare and render write it
        // to force that.
        float fLastStages = -1.0f;
        float fLastPhase = -1.0f;
        float fLastModShape = -1.0f;
        float fLastModShapeInvert = -1.0f;
        float fLastRate = -1.0f;
        float fLastModDepth = -1.0f;
        float fLastModStereo = -1.0f;
        bool fActive = false;
        bool fStereo = false;
        uint32_t fStageCount = kStagesUnset;
        // The rounded Stages value before rate scaling; fStageCount is the number of stages that
        // really run.
        int32_t fStagesSet = 1;
        uint32_t fShapeIndex = 1;
        float fBaseAmount = 0.0f;
        float fDepth = 0.0f;
        float fDry = 0.0f;
        float fWet = 0.0f;
        float fFeedbackNow = 0.0f;
        cSilenceTail fTail;
        cOnePoleFilter fSmoother;
        cChannel fChannels[2];
    };

    std::shared_ptr<iBlock>& createPhaserBlock(std::shared_ptr<iBlock>& oBlock, const cBlockConstructArgs& iArgs);
}
