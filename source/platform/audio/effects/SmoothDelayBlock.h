#pragma once
// "cSmoothDelay": a fully wet delay per channel (rings of at least four seconds) whose time glides
// without clicks: slew-limited, ramped across each batch and read with interpolation. "StereoMode"
// picks the delayed channels (1 left, 2 right, 3 both, 0 none), so one side can be shifted
// against the other.

#include "platform/audio/BlockBases.h"
#include "platform/audio/dsp/SlewLimiter.h"
#include "platform/common/ModelHandles.h"

#include <memory>

namespace Block
{
    class cSmoothDelayBlock : public abcFilter, public Model::iObserver
    {
    public:
        explicit cSmoothDelayBlock(const cBlockConstructArgs& iArgs);
        ~cSmoothDelayBlock() override;

        void prepare(float iSampleRate) override;
        void reset() override;
        void render(cAudioBatchBuffer& ioBatch) override;
        void objectChanged(int iId, int iUserId, Model::cNotificationItem* iItem) override;

        int32_t getRingSize(int iChannel) const { return fChannels[iChannel].fMask + 1; }
        float getDelay(int iChannel) const { return fChannels[iChannel].fDelay; }

    private:
        struct cChannel
        {
            float* fRing = nullptr;
            int32_t fMask = -1;
            int32_t fWrite = 0;
            cSlewLimiter fSlew;
            float fTargetDelay = -1.0f;
            float fDelay = 0.0f;
        };

        void clearRings();
        float readAt(const cChannel& iChannel, float iDelay) const;

        Model::cFloatParam fEnable;
        Model::cFloatParam fTime;
        Model::cFloatParam fStereoMode;
        cChannel fChannels[2];
        bool fActive = false;
        int32_t fTail = -1;
        float fInvSampleRate = 1.0f / 44100.0f;
        int fResetCounterId = -1;
    };

    std::shared_ptr<iBlock>& createSmoothDelayBlock(std::shared_ptr<iBlock>& oBlock, const cBlockConstructArgs& iArgs);
}
