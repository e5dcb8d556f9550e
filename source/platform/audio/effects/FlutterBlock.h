#pragma once
// "cFlutter": tape flutter and wear on the level of the signal. Each channel is multiplied by a
// flutter gain (a 4..20 Hz sine whose depth a steering signal reduces), a wear gain that can be
// panned between the channels, and a drop-out gain from a steering signal between two slewed
// thresholds. Control values move once per batch and are ramped across its 64 samples. With
// "size,<n>" in the config text the applied gains also go to two visualisation histories.

#include "platform/audio/BlockBases.h"
#include "platform/audio/dsp/AudioVizHistory.h"
#include "platform/audio/dsp/Lfo.h"
#include "platform/audio/dsp/SlewLimiter.h"
#include "platform/common/ModelHandles.h"

#include <memory>

namespace Block
{
    class cFlutterBlock : public abcFilter, public Model::iObserver
    {
    public:
        explicit cFlutterBlock(const cBlockConstructArgs& iArgs);
        ~cFlutterBlock() override;

        void prepare(float iSampleRate) override;
        void reset() override;
        void render(cAudioBatchBuffer& ioBatch) override;
        void objectChanged(int iId, int iUserId, Model::cNotificationItem* iItem) override;

        const cLfo& getOscillator(int iChannel) const { return fOscillators[iChannel]; }
        bool hasHistories() const { return fHistories[0].fActive; }
        const cAudioVizHistory& getHistory(int iIndex) const { return fHistories[iIndex]; }

    private:
        Model::cFloatWrap fEnable;
        Model::cFloatWrap fDepth;
        Model::cFloatWrap fDepthSteer;
        Model::cFloatParam fRate;
        Model::cFloatWrap fStereoPhase;
        Model::cFloatWrap fWearGain;
        Model::cFloatWrap fWearPan;
        Model::cFloatWrap fWearPanEnable;
        Model::cFloatWrap fWearDepth;
        Model::cFloatWrap fDropOutSteer;
        Model::cFloatWrap fDropOutsMax;
        Model::cFloatWrap fDropOutsMin;
        Model::cFloatWrap fDropOutsAmount;
        int fResetCounterId = -1;
        float fInvSampleRate = 1.0f / 44100.0f;
        cLfo fOscillators[2];
        cSlewLimiter fDepthSlew;
        cSlewLimiter fMinSlew;
        cSlewLimiter fMaxSlew;
        bool fStereoPhaseStale = true;
        // The values reached at the end of the previous batch.
        float fLastDepth = 0.0f;
        float fLastWearL = 0.0f;
        float fLastWearR = 0.0f;
        float fLastSteer = 0.0f;
        float fLastHi = 0.0f;
        float fLastLo = -0.1f;
        float fLastInv = 0.0f;
        float fLastDropPan = 0.0f;
        bool fActive = false;
        cAudioBatchBuffer fVizBuffers[2];
        cAudioVizHistory fHistories[2];
    };

    std::shared_ptr<iBlock>& createFlutterBlock(std::shared_ptr<iBlock>& oBlock, const cBlockConstructArgs& iArgs);
}
