#pragma once
// "cWobbler": a pitch wobble read from a short delay line at a position that two sine LFOs and an
// external noise value move. A dry/wet "Mix" with up to 3 dB of boost at half mix, fades when the
// modulation goes on or off, a tail that drains the delay after the input falls silent, and two
// optional GUI histories of the modulation ("size,<n>" in the config text).

#include "platform/audio/BlockBases.h"
#include "platform/audio/dsp/AudioVizHistory.h"
#include "platform/audio/dsp/FilterCoefficients.h"
#include "platform/audio/dsp/Lfo.h"
#include "platform/audio/dsp/SlewLimiter.h"
#include "platform/common/ModelHandles.h"

#include <memory>

namespace Block
{
    class cWobblerBlock : public abcFilter, public Model::iObserver
    {
    public:
        explicit cWobblerBlock(const cBlockConstructArgs& iArgs);
        ~cWobblerBlock() override;

        void prepare(float iSampleRate) override;
        void reset() override;
        void render(cAudioBatchBuffer& ioBatch) override;
        void objectChanged(int iId, int iUserId, Model::cNotificationItem* iItem) override;

        int32_t getMaxDelay() const { return fMaxDelay; }
        int32_t getRingSize() const { return fRings[0].fMask + 1; }
        float getLastGain() const { return fLastGain; }
        bool hasHistories() const { return fHistories[0].fActive; }

    private:
        struct cRing
        {
            float* fSamples = nullptr;
            int32_t fMask = -1;
            int32_t fWrite = 0;
        };

        void rephase();
        void startFade(float iDepth);
        float readLinear(const cRing& iRing, float iDelay) const;
        float readCubic(const cRing& iRing, float iDelay) const;

        Model::cFloatWrap fEnable;
        Model::cFloatParam fDepth;
        Model::cFloatParam fDepth2;
        Model::cFloatParam fRate;
        Model::cFloatParam fRate2;
        Model::cFloatWrap fLfoNoise;
        Model::cFloatWrap fLfoNoiseScaler;
        Model::cFloatWrap fStereoPhase;
        Model::cFloatWrap fMix;
        cRing fRings[2];
        int32_t fMaxDelay = 1;
        cLfo fLfoA[2];
        cLfo fLfoB[2];
        float fDelay[2] = {0.0f, 0.0f};
        cOnePoleFilter fDelayFilter;
        cSlewLimiter fDepthSlew;
        cSlewLimiter fDepth2Slew;
        cSlewLimiter fStereoPhaseSlew;
        cSlewLimiter fNoiseScalerSlew;
        cSlewLimiter fMixSlew;
        cSlewLimiter fBoostSlew;
        bool fActive = false;
        int32_t fTail = -1;
        bool fDraining = false;
        int32_t fFadeCounter = 0;
        int32_t fFadeLength = 1;
        int32_t fDisableFade = 0;
        int32_t fDisableFadeLength = 10;
        bool fEnableSeen = false;
        float fLastNoise = 0.0f;
        bool fLastDepthOn = false;
        float fLastCenter = 0.0f;
        float fLastMix = 0.0f;
        float fLastGain = 0.0f;
        float fLastStereoPhase = 0.0f;
        float fMixBoostDb = 3.0f;
        float fSampleRateInUse = 44100.0f;
        cAudioBatchBuffer fVizBuffers[2];
        cAudioVizHistory fHistories[2];
        int fResetCounterId = -1;
    };

    std::shared_ptr<iBlock>& createWobblerBlock(std::shared_ptr<iBlock>& oBlock, const cBlockConstructArgs& iArgs);
}
