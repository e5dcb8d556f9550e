#pragma once
// "cClickFix": hides the click of an abrupt change elsewhere (a preset or sample switch). When the
// watched unprefixed Model value (the config text, or "GlobalClickFix") changes while the signal is
// audible, the next batch becomes a short fade from the last output sample to silence and the
// following 100 ms fade back in.

#include "platform/audio/BlockBases.h"
#include "platform/common/ModelHandles.h"

#include <memory>

namespace Block
{
    class cClickFixBlock : public abcFilter, public Model::iObserver
    {
    public:
        static constexpr int kMaxChannels = 32;

        explicit cClickFixBlock(const cBlockConstructArgs& iArgs);
        ~cClickFixBlock() override;

        void prepare(float iSampleRate) override;
        void render(cAudioBatchBuffer& ioBatch) override;
        void objectChanged(int iId, int iUserId, Model::cNotificationItem* iItem) override;

        int getWatchedId() const { return fWatchedId; }
        bool isFadeOutPending() const { return fFadeOutPending; }
        bool isFadingIn() const { return fFadeInActive; }

    private:
        float fRunningPeak = 0.0f;
        float fWindowPeak = 0.0f;
        int32_t fWindowCounter = 0;
        int32_t fWindowLength = -1;
        float fLast[kMaxChannels] = {};
        float fFadeInGain = 0.0f;
        float fFadeInIncrement = 1.0f;
        bool fFadeOutPending = false;
        bool fFadeInActive = false;
        int fWatchedId = -1;
    };

    std::shared_ptr<iBlock>& createClickFixBlock(std::shared_ptr<iBlock>& oBlock, const cBlockConstructArgs& iArgs);
}
