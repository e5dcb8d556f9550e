#pragma once
// "cTransientShaper": the punch shaper without latency, with fixed detection timings and a ramped
// makeup gain, on one or two channels ("mono" config: one). "Attack" and "Decay" at 0.5 are
// neutral. Every 16th batch, while the GUI window is open, the largest gain change of the batches
// since goes to "<prefix>GuiFeedback".

#include "TransientShaping.h"

#include "platform/audio/BlockBases.h"
#include "platform/audio/dsp/ModulationHelpers.h"
#include "platform/common/ModelHandles.h"

#include <memory>

namespace Block
{
    class cTransientShaperBlock : public abcFilter, public Model::iObserver
    {
    public:
        explicit cTransientShaperBlock(const cBlockConstructArgs& iArgs);
        ~cTransientShaperBlock() override;

        void prepare(float iSampleRate) override;
        void reset() override;
        void render(cAudioBatchBuffer& ioBatch) override;
        void objectChanged(int iId, int iUserId, Model::cNotificationItem* iItem) override;

        const cPunchEnvelopes& getPunch() const { return fPunch; }
        float getGainExtreme() const { return fGainExtreme; }

    private:
        void clearDetection();
        void setGuiFeedback(float iValue);

        Model::cFloatWrap fEnable;
        Model::cFloatWrap fAttack;
        Model::cFloatWrap fAttackDecayEnvTime;
        Model::cFloatWrap fDecay;
        int fResetCounterId = -1;
        int fGuiFeedbackId = -1;
        Model::cFloatWrap fGuiWindowIsOpen;
        float fInvSampleRate = 1.0f / 44100.0f;
        float* fGainBuffer = nullptr;
        cTransientDetector fDetector;
        cPunchEnvelopes fPunch;
        cParamRamp fMakeupRamp;
        bool fNeedsReset = true;
        bool fKnobsChanged = true;
        float fLastKnobs[3] = {-1.0f, -1.0f, -1.0f};
        float fGainExtreme = 0.0f;
        int32_t fGuiCounter = 0;
        float fGuiLast = 0.5f;
        float fGuiIdle = 0.5f;
        float fGuiScale = 0.2f;
        float fGuiOffset = 0.5f;
    };

    std::shared_ptr<iBlock>& createTransientShaperBlock(std::shared_ptr<iBlock>& oBlock,
                                                        const cBlockConstructArgs& iArgs);
}
