#pragma once
// "cStereoWidth": a mid/side width control. "Width" 0 folds to mono, 0.5 leaves the signal as it
// is and 1 gives up to 6 dB more side and 6 dB less mid.

#include "platform/audio/BlockBases.h"
#include "platform/audio/dsp/SlewLimiter.h"
#include "platform/common/ModelHandles.h"

#include <memory>

namespace Block
{
    class cStereoWidthBlock : public abcFilter
    {
    public:
        explicit cStereoWidthBlock(const cBlockConstructArgs& iArgs);

        void prepare(float iSampleRate) override;
        void render(cAudioBatchBuffer& ioBatch) override;

    private:
        Model::cFloatParam fWidth;
        Model::cFloatWrap fEnable;
        cSlewLimiter fWidthSlew;
        float fSideGain = 0.5f;
        float fMidGain = 0.5f;
        float fLastWidth = 0.5f;
        float fRampStep = 1.0f / 64.0f;
    };

    std::shared_ptr<iBlock>& createStereoWidthBlock(std::shared_ptr<iBlock>& oBlock, const cBlockConstructArgs& iArgs);
}
