#pragma once
// "cReso12": twelve resonators tuned to the semitones of one octave ("Transpose" and the shared
// "Tuning_Master"), mixed with the dry input through a cosine/sine crossfade by "Level". It works
// only while "<prefix>HiddenEnable" is above 0.5 too; switching on fades in over 0.25 s, switching
// off fades out over 0.67 s and lets the longest period drain.

#include "ResonatorRules.h"

#include "platform/audio/BlockBases.h"
#include "platform/common/ModelHandles.h"

#include <memory>

namespace Block
{
    class cReso12Block : public abcFilter, public Model::iObserver
    {
    public:
        static constexpr int kResonators = 12;

        explicit cReso12Block(const cBlockConstructArgs& iArgs);
        ~cReso12Block() override;

        void prepare(float iSampleRate) override;
        void render(cAudioBatchBuffer& ioBatch) override;
        void objectChanged(int iId, int iUserId, Model::cNotificationItem* iItem) override;

        bool isActive() const { return fActive; }
        int32_t getFadeDirection() const { return fFadeDirection; }
        int32_t getTailBatches() const { return fTailBatches; }
        const cResonator& getResonator(int iChannel, int iIndex) const { return fChannels[iChannel].fResonators[iIndex]; }

    private:
        struct cChannel
        {
            cResonator fResonators[kResonators];
            float fSoften = 0.0f;
        };

        Model::cFloatWrap fEnable;
        Model::cFloatWrap fDecay;
        Model::cFloatWrap fDampen;
        Model::cFloatWrap fSoften;
        Model::cFloatWrap fTranspose;
        Model::cFloatWrap fLevel;
        int fHiddenEnableId = -1;
        int fTuningMasterId = -1;
        int32_t fFadeInLength = 1;
        int32_t fFadeOutLength = 1;
        float fLastDecay = -1.0f;
        float fLastDampen = -1.0f;
        float fLastSoften = -1.0f;
        float fLastTranspose = -1.0f;
        float fLastLevel = -1.0f;
        bool fActive = false;
        bool fDampOn = false;
        bool fSoftenOn = false;
        cMixInterpolation fMix;
        cResonatorTail fTail;
        int32_t fFadeDirection = 0;
        int32_t fFadePosition = 0;
        int32_t fTailBatches = 0;
        cOnePoleFilter fDampFilter;
        cOnePoleFilter fSoftenFilter;
        cChannel fChannels[2];
    };

    std::shared_ptr<iBlock>& createReso12Block(std::shared_ptr<iBlock>& oBlock, const cBlockConstructArgs& iArgs);
}
