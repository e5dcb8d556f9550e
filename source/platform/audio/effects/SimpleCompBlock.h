#pragma once
// "cSimpleComp": a feed-forward compressor in the decibel domain with peak or RMS detection, an
// optional sidechain input ("sidechain" config) with an optional 80 Hz high-pass, automatic
// make-up gain and a gain-reduction meter for the GUI every 16 batches.

#include "platform/audio/BlockBases.h"
#include "platform/audio/dsp/FilterCoefficients.h"
#include "platform/common/ModelHandles.h"

#include <memory>

namespace Block
{
    class cSimpleCompBlock : public abcFilter
    {
    public:
        explicit cSimpleCompBlock(const cBlockConstructArgs& iArgs);

        void prepare(float iSampleRate) override;
        void render(cAudioBatchBuffer& ioBatch) override;

        float getLastReduction() const { return fLastReduction; }

    private:
        Model::cFloatWrap fEnable;
        Model::cFloatWrap fThreshold;
        Model::cFloatWrap fRatio;
        Model::cFloatWrap fAttack;
        Model::cFloatWrap fRelease;
        Model::cFloatWrap fAveraging;
        Model::cFloatWrap fGainComp;
        Model::cFloatWrap fHiPassSidechain;
        int fGuiFeedbackId = -1;
        Model::cFloatWrap fGuiWindowIsOpen;
        float fAttackCoefficient = 0.0f;
        float fReleaseCoefficient = 0.0f;
        float fAttackSource = -1.0f;
        float fReleaseSource = -1.0f;
        float fEnvelope = 1e-25f;
        float fRms = 1e-25f;
        float fRmsCoefficient = 0.0f;
        int32_t fMeterCounter = 0;
        float fLastMeter = 0.0f;
        float fLastReduction = 0.0f;
        cAudioBatchBuffer fSidechainBatch;
        cBiquadCoefficients fHighPass;
        float fHighPassState[2][4] = {};
    };

    std::shared_ptr<iBlock>& createSimpleCompBlock(std::shared_ptr<iBlock>& oBlock, const cBlockConstructArgs& iArgs);
}
