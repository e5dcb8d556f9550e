#pragma once
// "cTremolo": three LFO sections in place on each batch: a tremolo, a resonant low-pass whose
// cutoff the same LFO sweeps, and an auto-panner on a second LFO at half the rate. Four shapes,
// each invertible, free-running (0.01 to 12 Hz) or on the host tempo; "XMod" pushes each
// section's depth or cutoff by a per-section amount.

#include "platform/audio/BlockBases.h"
#include "platform/audio/dsp/FilterCoefficients.h"
#include "platform/audio/dsp/Lfo.h"
#include "platform/audio/dsp/ModulationHelpers.h"
#include "platform/audio/dsp/SlewLimiter.h"
#include "platform/common/ModelHandles.h"

#include <memory>

namespace Block
{
    class cTremoloBlock : public abcFilter
    {
    public:
        explicit cTremoloBlock(const cBlockConstructArgs& iArgs);

        void prepare(float iSampleRate) override;
        void reset() override;
        void render(cAudioBatchBuffer& ioBatch) override;

        const cLfo& getLfo() const { return fLfo; }
        const cLfo& getPanLfo() const { return fPanLfo; }
        float getAmount() const { return fAmount; }
        float getResonance() const { return fSvfRes; }

    private:
        float pushed(float iValue, float iAmount, float iXMod) const;
        void fillLfo(cLfo& ioLfo, cOnePoleFilter& iSmoother, float& ioSmoothed, float* oValues);

        Model::cFloatWrap fEnable;
        Model::cFloatWrap fRate;
        Model::cFloatWrap fShape;
        Model::cFloatWrap fShapeInvert;
        Model::cFloatWrap fTempoSync;
        Model::cFloatWrap fDepth;
        Model::cFloatWrap fXMod2Depth;
        Model::cFloatWrap fFilterEnable;
        Model::cFloatWrap fFilterCutoff;
        Model::cFloatWrap fFilterDepth;
        Model::cFloatWrap fXMod2FilterCutoff;
        Model::cFloatWrap fXMod2FilterDepth;
        Model::cFloatWrap fPannerDepth;
        Model::cFloatWrap fXMod2PannerDepth;
        bool fActive = false;
        float fShapeValue = -1.0f;
        float fShapeInvertValue = -1.0f;
        int32_t fShapeIndex = 0;
        cLfo fLfo;
        cLfo fPanLfo;
        float fLfoFrequency = -1.0f;
        cHostSyncedPhase fHostPhase;
        int fXModId = -1;
        cParamRamp fDepthRamp;
        cParamRamp fPanRamp;
        float fAmount = 0.0f;
        float fPanAmount = 0.0f;
        cOnePoleFilter fLfoSmoother;
        cOnePoleFilter fPanLfoSmoother;
        float fLfoSmoothed = 0.0f;
        float fPanLfoSmoothed = 0.0f;
        cSlewLimiter fCutoffSlew;
        cSlewLimiter fDepthSlew;
        cSlewLimiter fModCutoffSlew;
        cSlewLimiter fResSlew;
        float fSvfFreq = -1.0f;
        float fSvfRes = 0.0f;
        float fSvfF = 0.0f;
        float fSvfQ = 1.0f;
        float fLow[2] = {0.0f, 0.0f};
        float fBand[2] = {0.0f, 0.0f};
        float fInvSampleRate = 1.0f / 44100.0f;
    };

    std::shared_ptr<iBlock>& createTremoloBlock(std::shared_ptr<iBlock>& oBlock, const cBlockConstructArgs& iArgs);
}
