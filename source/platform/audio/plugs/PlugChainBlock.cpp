/*
 * Adapts a plug chain to the block graph. The constructor builds the chain from the configuration
 * text and registers for the reset counter. A change of that counter only raises a flag, which the
 * next render turns into a chain reset before it touches any audio. Each render folds the batch
 * gain into the samples, runs the chain over them and hands back a gain of 0 or 1.
 */
#include "PlugChainBlock.h"

#include "platform/audio/BlockFactory.h"
#include "platform/common/ModelUtils.h"
#include "platform/common/TraceScope.h"

#include <algorithm>

namespace Block
{
    namespace
    {
        std::string tableText(const std::string& iConfig)
        {
            // compare clips to the text's length, so a text shorter than the prefix, even an empty
            // one, is no match and comes back whole. The prefix is only cut off here; the channel
            // count comes from fNumChannels.
            if (iConfig.compare(0, 5, "mono,") == 0)
                return iConfig.substr(5);
            if (iConfig.compare(0, 7, "stereo,") == 0)
                return iConfig.substr(7);
            return iConfig;
        }
    }

    cPlugChainBlock::cPlugChainBlock(const cBlockConstructArgs& iArgs) : abcFilter(iArgs)
    {
        const Model::tStore& store = fArgs.fModel;
        fChain = scAEPlugChain::Create(L"proc", tableText(fArgs.fConfig), fNumChannels == 2, fArgs.fParamPrefix,
                                       store, fArgs.fBindingHandle, fArgs.fDeclareInSet, fArgs.fDeclareInState);
        fResetCounterId = store->find("FX_ResetCounter");
        // -1 means the store has no such value yet; declaring it gives the listener below an id to
        // watch.
        if (fResetCounterId == -1)
        {
            fResetCounterId = store->declare("FX_ResetCounter", Model::kKindFloat);
            store->setFloat(fResetCounterId, 0.0f);
        }
        fGuiWindowIsOpen.bind(store, Model::findOrCreateFloat(store, "GuiWindowIsOpen", 0.0f, false),
                              fArgs.fBindingHandle);
        fListeners.add(store, fArgs.fObserverHandle, fResetCounterId, 0, this, false);
    }

    // The registration points at this object, so it is dropped while the block's own members still
    // exist.
    cPlugChainBlock::~cPlugChainBlock() { fListeners.clear(); }

    void cPlugChainBlock::prepare(float iSampleRate)
    {
        abcFilter::prepare(iSampleRate);
        fChain->Prepare(iSampleRate, kBatchFrames, fNumChannels == 2);
    }

    void cPlugChainBlock::objectChanged(int iId, int, Model::cNotificationItem*)
    {
        if (iId == fResetCounterId)
            fResetPending = true;
    }

    void cPlugChainBlock::render(cAudioBatchBuffer& ioBatch)
    {
        if (fResetPending)
        {
            fChain->Reset();
            fResetPending = false;
        }
        const int channels = std::max(1, std::min<int>(fNumChannels, ioBatch.fNumChannels));
        const float gain = ioBatch.fGain;
        bool silent = gain == 0.0f;
        for (int c = 0; c < channels; ++c)
        {
            float* samples = ioBatch.fChannels[c];
            // Zeroed rather than skipped, because the chain still runs on a silent batch.
            if (silent)
                std::fill(samples, samples + kBatchFrames, 0.0f);
            else if (gain != 1.0f)
                for (int k = 0; k < kBatchFrames; ++k)
                    samples[k] *= gain;
        }
        // With one channel both pointers are fChannels[0], which the chain takes as mono.
        fChain->Process(kBatchFrames, false, &silent, ioBatch.fChannels[0], ioBatch.fChannels[channels - 1]);
        // The old gain is already in the samples and must not be applied a second time.
        ioBatch.fGain = silent ? 0.0f : 1.0f;

        fFeedbackCounter = (fFeedbackCounter + 1) % 16;
        if (fFeedbackCounter != 0 || fGuiWindowIsOpen.get() == 0.0f)
            return;
        for (int i = 0; i < fChain->GetNumFeedbacks(); ++i)
        {
            int id = -1;
            float value = 0.0f;
            fChain->GetFeedback(i, &id, &value);
            fArgs.fModel->setFloat(id, value);
        }
    }

    std::shared_ptr<iBlock>& createPlugChainBlock(std::shared_ptr<iBlock>& oBlock, const cBlockConstructArgs& iArgs)
    {
        cTraceScope trace(isTraceEnabled(), eLogLevel_Debug);
        trace.beginText("Block::createPlugChainBlock");
        oBlock = std::make_shared<cPlugChainBlock>(iArgs);
        return oBlock;
    }

    void registerPlugChainBlockType() { registerSharedBlockType("cPlugChain", &createPlugChainBlock); }
}
