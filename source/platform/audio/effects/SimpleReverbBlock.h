#pragma once
// "cSimpleReverb": a stereo comb and all-pass reverb. A mono sum of the input passes a pre-delay,
// eight damped feedback combs per channel in parallel and four all-passes per channel in series;
// the wet signal is added to the dry one at "Mix". The right channel's delays are 23 samples (at
// 44.1 kHz) longer. A "mono" block runs the left bank on its one channel.

#include "platform/audio/BlockBases.h"
#include "platform/audio/dsp/FixedDelayLine.h"
#include "platform/common/ModelHandles.h"

#include <memory>

namespace Block
{
    class cSimpleReverbBlock : public abcFilter
    {
    public:
        static constexpr int kCombs = 8;
        static constexpr int kAllPasses = 4;

        explicit cSimpleReverbBlock(const cBlockConstructArgs& iArgs);

        void prepare(float iSampleRate) override;
        void render(cAudioBatchBuffer& ioBatch) override;

        int32_t getCombDelay(int iIndex) const { return fCombs[iIndex].getDelay(); }
        int32_t getAllPassDelay(int iIndex) const { return fAllPasses[iIndex].getDelay(); }
        int32_t getPreDelay() const { return fPreDelay.getDelay(); }
        float getCombFeedback() const { return fCombs[0].fFeedback; }

        struct cDelayComb : cFixedDelayLineBase<float>
        {
            float fFeedback = 0.5f;
            float fFilter = 0.0f;
            float fD1 = 0.5f;
            float fD2 = 0.5f;
        };
        struct cDelayAllPass : cFixedDelayLineBase<float>
        {
            float fFeedback = 0.5f;
        };

    private:
        Model::cFloatWrap fEnable;
        Model::cFloatWrap fRoomSize;
        Model::cFloatWrap fDampening;
        Model::cFloatWrap fPreDelayKnob;
        Model::cFloatWrap fMix;
        cDelayComb fCombs[2 * kCombs];
        cDelayAllPass fAllPasses[2 * kAllPasses];
        cFixedDelayLineBase<float> fPreDelay;
        bool fCombsStale = true;
        bool fPreDelayStale = true;
        float fLastRoomSize = -1.0f;
        float fLastDampening = -1.0f;
        float fLastPreDelay = -1.0f;
    };

    std::shared_ptr<iBlock>& createSimpleReverbBlock(std::shared_ptr<iBlock>& oBlock, const cBlockConstructArgs& iArgs);
}
