#pragma once
// "cLimiter": a memoryless soft-clipping limiter. "Threshold" sets the drive into a cubic curve and
// the matching make-up gain (0.5 is neutral); the smoothed input peak goes to "<prefix>Saturation"
// every 16 batches while the GUI window is open.

#include "platform/audio/BlockBases.h"
#include "platform/common/ModelHandles.h"

#include <memory>

namespace Block
{
    class cLimiterBlock : public abcFilter
    {
    public:
        explicit cLimiterBlock(const cBlockConstructArgs& iArgs);

        void prepare(float iSampleRate) override;
        void render(cAudioBatchBuffer& ioBatch) override;

        float getDrive() const { return fDrive; }
        float getMakeup() const { return fMakeup; }

    private:
        Model::cFloatWrap fEnable;
        Model::cFloatWrap fThreshold;
        Model::cFloatWrap fSaturation;
        Model::cFloatWrap fGuiWindowIsOpen;
        bool fThresholdSeen = false;
        float fDrive = 0.72538453f;
        float fMakeup = 1.0f;
        float fPeak = 0.0f;
        float fReleaseCoefficient = 0.975f;
        int32_t fMeterCounter = 0;
    };

    std::shared_ptr<iBlock>& createLimiterBlock(std::shared_ptr<iBlock>& oBlock, const cBlockConstructArgs& iArgs);
}
