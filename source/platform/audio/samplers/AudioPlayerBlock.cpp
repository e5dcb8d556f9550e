/*
 * Streams one sample through fReader into the output batch, steered by Model parameters.
 * objectChanged selects a new sample when the name changes and wakes the output connection while
 * "Play" is on; process then pulls frames batch by batch. fPlaying remembers whether the previous
 * batches were playing, so that process can tell the moment "Play" goes off from the silence after
 * it. The reader's position is the other state kept between batches, and both ways of stopping
 * rewind it.
 */
#include "AudioPlayerBlock.h"

#include "platform/audio/ParamBinding.h"
#include "platform/common/LogUtils.h"
#include "platform/common/ModelUtils.h"
#include "platform/common/NumericUtils.h"
#include "platform/common/TraceScope.h"
#include "tavrin/globals/TavrinGlobalsInterface.h"

#include <cstring>

namespace Block
{
    namespace
    {
        // Runs while the members are being initialised; without services the reader is built with
        // a null manager.
        std::shared_ptr<iAESampleManager> sampleManagerOf(const cBlockConstructArgs& iArgs)
        {
            return iArgs.fServices ? iArgs.fServices->getSampleManager() : std::shared_ptr<iAESampleManager>();
        }
    }

    cAudioPlayerBlock::cAudioPlayerBlock(const cBlockConstructArgs& iArgs)
        : abcBlock(iArgs), fReader(sampleManagerOf(iArgs))
    {
        const Model::tStore& store = fArgs.fModel;
        fPortManager->registerPort(&fOutput, "out", kFirstOutputPort, 2);
        fPlayId = bindParam(fPlay, fArgs, "Play", 0.0f);
        fFileId = Model::findOrCreateString(store, fArgs.fParamPrefix + "File", "", false);
        bindParam(fGain, fArgs, "Gain", 1.0f);
        bindParam(fLoop, fArgs, "Loop", 0.0f);
        fTimeStampId = Model::findOrCreateFloat(store, "TimeStamp", 0.0f, false);
        // Names up to this length are read without allocating on the render thread.
        fFileName.reserve(256);
        // Needs fFileId and fLoop bound, so it comes after them; the listeners are added last,
        // when the first selection is already done.
        selectSample();
        fListeners.add(store, fArgs.fBindingHandle, fPlayId, 0, this);
        fListeners.add(store, fArgs.fObserverHandle, fFileId, 1, this);
    }

    cAudioPlayerBlock::~cAudioPlayerBlock() { fListeners.clear(); }

    void cAudioPlayerBlock::selectSample()
    {
        fArgs.fModel->getString(fFileId, fFileName);
        // A stored text may carry its terminator.
        const size_t end = fFileName.find('\0');
        if (end != std::string::npos)
            fFileName.resize(end);
        fReader.setSampleByName(fFileName);
        fReader.setLooping(fLoop.get() >= 0.5f);
    }

    // Both listeners land here. A new name is selected before the output is woken, so the next
    // batch reads the new sample.
    void cAudioPlayerBlock::objectChanged(int iId, int, Model::cNotificationItem*)
    {
        if (iId == fFileId)
            selectSample();
        // Read through the store: the wrap's cache may not have seen the change yet.
        if (fArgs.fModel->getFloat(fPlayId) > 0.5f)
            activate(0, static_cast<uint32_t>(truncToInt32(fArgs.fModel->getFloat(fTimeStampId))));
    }

    void cAudioPlayerBlock::process(uint32_t, cAudioBatchBuffer& ioBatch)
    {
        bool fadeOut = false;
        // "Play" going off is seen once: fPlaying is cleared and this batch still renders, with
        // the fade. From the next batch on, the early return with gain 0 applies.
        if (fPlay.get() >= 0.5f)
            fPlaying = true;
        else
        {
            if (!fPlaying)
            {
                ioBatch.fGain = 0.0f;
                return;
            }
            fPlaying = false;
            fadeOut = true;
        }
        if (ioBatch.fNumChannels < 1)
        {
            ioBatch.fGain = 0.0f;
            return;
        }
        ioBatch.fFlag = false;
        if (!fReader.isSampleReady())
        {
            // A sample still loading gives a batch of zeros with gain 1, not a batch marked
            // silent. fPlaying stays set while "Play" is on, so sound begins once the reader is
            // ready.
            for (int32_t channel = 0; channel < ioBatch.fNumChannels; ++channel)
                std::memset(ioBatch.fChannels[channel], 0, kBatchFrames * sizeof(float));
            ioBatch.fGain = 1.0f;
            return;
        }
        const float gain = fGain.get();
        // Written as a negation so that NaN also counts as silence. Nothing is read here, so the
        // reader keeps its position while the gain is 0.
        if (!(gain > 0.0f))
        {
            ioBatch.fGain = 0.0f;
            return;
        }
        // The gain travels with the batch; the samples themselves are written unscaled.
        ioBatch.fGain = gain;
        float* left = ioBatch.fChannels[0];
        float* right = ioBatch.fNumChannels >= 2 && fChannels >= 2 ? ioBatch.fChannels[1] : left;
        int32_t filled = 0;
        while (filled < kBatchFrames)
        {
            // One read may return fewer frames than asked for, so reading goes on from the filled
            // part until the batch is full or nothing more comes.
            const int32_t got = fReader.read(kBatchFrames - filled, left + filled, right + filled);
            if (got <= 0)
                break;
            filled += got;
        }
        if (fReader.isAtEnd())
        {
            fReader.rewind();
            // Clearing fPlaying together with "Play" makes the next batch silent at once, instead
            // of taking the switch-off for a user's stop and fading out a rewound sample.
            fPlay.set(0.0f);
            fPlaying = false;
            return;
        }
        if (fadeOut)
        {
            for (int32_t channel = 0; channel < ioBatch.fNumChannels; ++channel)
            {
                float* samples = ioBatch.fChannels[channel];
                // 0.015384615 is 1/65, so the last frame of the batch is scaled by 1/65, close to
                // silence.
                for (int k = 0; k < kBatchFrames; ++k)
                    samples[k] *= static_cast<float>(kBatchFrames - k) * 0.015384615f;
            }
            if (fReader.isSampleReady())
                fReader.rewind();
        }
    }

    std::shared_ptr<iBlock>& createAudioPlayerBlock(std::shared_ptr<iBlock>& oBlock, const cBlockConstructArgs& iArgs)
    {
        cTraceScope trace(isTraceEnabled(), eLogLevel_Debug);
        trace.beginText("Block::createAudioPlayerBlock");
        oBlock = std::make_shared<cAudioPlayerBlock>(iArgs);
        return oBlock;
    }
}
