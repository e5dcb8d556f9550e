#pragma once
// "cPlugChain": runs a plug chain in place on every batch. The configuration text is the
// plug-chain table, optionally after "mono," (one channel) or "stereo,". A change of
// "FX_ResetCounter" clears the plugs' state before the next batch; every 16th batch, while the GUI
// window is open, the chain's feedbacks go to their Model values.

#include "PlugChain.h"

#include "platform/audio/BlockBases.h"
#include "platform/common/ModelHandles.h"

#include <memory>

namespace Block
{
    class cPlugChainBlock : public abcFilter, public Model::iObserver
    {
    public:
        // A damaged table raises the chain's xQZFormatException; the block is then not made.
        explicit cPlugChainBlock(const cBlockConstructArgs& iArgs);
        ~cPlugChainBlock() override;

        void prepare(float iSampleRate) override;
        void render(cAudioBatchBuffer& ioBatch) override;
        void objectChanged(int iId, int iUserId, Model::cNotificationItem* iItem) override;

        const std::shared_ptr<scAEPlugChain>& getChain() const { return fChain; }
        int32_t getNumChannels() const { return fNumChannels; }

    private:
        int fFeedbackCounter = 0;
        Model::cFloatWrap fGuiWindowIsOpen;
        std::shared_ptr<scAEPlugChain> fChain;
        bool fResetPending = false;
        int fResetCounterId = -1;
    };

    std::shared_ptr<iBlock>& createPlugChainBlock(std::shared_ptr<iBlock>& oBlock, const cBlockConstructArgs& iArgs);

    // Adds "cPlugChain" to the block factories made afterwards; the engine calls it before it
    // makes its factory. Calling it again changes nothing.
    void registerPlugChainBlockType();
}
