#pragma once
// "cSampleDegrader": bit-depth reduction (truncation) and sample-rate reduction (sample and hold)
// in place, both swept by a per-batch LFO of the eight indexed shapes and by a transient detector
// whose attack and decay responses push the amounts. No dry/wet mix: while active the output is the
// degraded signal. Config: "ch,<n>" or "ch,in" sets the detector's channel count.

#include "platform/audio/BlockBases.h"
#include "platform/audio/dsp/FilterCoefficients.h"
#include "platform/audio/dsp/Lfo.h"
#include "platform/audio/dsp/ModulationHelpers.h"
#include "platform/common/ModelHandles.h"

#include <memory>

namespace Block
{
    class cSampleDegraderBlock : public abcFilter
    {
    public:
        explicit cSampleDegraderBlock(const cBlockConstructArgs& iArgs);

        void prepare(float iSampleRate) override;
        void render(cAudioBatchBuffer& ioBatch) override;

        float getLevels() const { return fLevels; }
        float getHold() const { return fHold; }
        float getEffectiveLevels() const { return fEffectiveLevels; }
        float getEffectiveHold() const { return fEffectiveHold; }
        int32_t getDetectorChannels() const { return fDetectorChannels; }

    private:
        struct cDetectorChannel
        {
            float fLow = 0.0f;
            float fBand = 0.0f;
        };

        Model::cFloatWrap fEnable;
        Model::cFloatWrap fBitDepthEnable;
        Model::cFloatWrap fSampleRateEnable;
        Model::cFloatWrap fBitDepth;
        Model::cFloatWrap fSampleRateKnob;
        Model::cFloatWrap fLfoRate;
        Model::cFloatWrap fLfoShape;
        Model::cFloatWrap fLfoShapeInvert;
        Model::cFloatWrap fLfoTempoSync;
        Model::cFloatWrap fLfoDepth;
        Model::cFloatWrap fAttackDepth;
        Model::cFloatWrap fDecayDepth;
        int fNumInChannelsId = -1;
        int32_t fDetectorChannels = 2;
        bool fRearm = true;
        float fLastBitDepth = -1.0f;
        float fLastSampleRate = -1.0f;
        float fLevels = 128.0f;
        float fHold = 1.0f;
        float fEffectiveLevels = 128.0f;
        float fEffectiveHold = 1.0f;
        float fHoldCounter = 0.0f;
        float fHeld[2] = {0.0f, 0.0f};
        cLfo fLfo;
        float fBatchPeriod = 64.0f / 44100.0f;
        float fLfoSmoothed = 0.0f;
        cOnePoleFilter fLfoSmoother;
        float fLastRate = -1.0f;
        float fLastShape = -1.0f;
        float fLastShapeInvert = -1.0f;
        int32_t fShapeIndex = 0;
        cHostSyncedPhase fHostPhase;
        float fPoles[3] = {0.0f, 0.0f, 0.0f};
        float fFollowers[3] = {0.0f, 0.0f, 0.0f};
        cDetectorChannel fDetector[2];
        cStateVariableFilter fDetectorFilter;
    };

    std::shared_ptr<iBlock>& createSampleDegraderBlock(std::shared_ptr<iBlock>& oBlock,
                                                       const cBlockConstructArgs& iArgs);
}
