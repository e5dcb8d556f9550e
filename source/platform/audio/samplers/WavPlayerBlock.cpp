/*
 * Renders a region of the published samples into batches, resampling when the source and engine
 * rates differ. objectChanged and process share fPosition, fStartFrame and fEndFrame: parameter
 * changes move the bounds and the position, while process advances the position and wraps or stops
 * at the end. A new list is taken over only inside process and only while Play is not 0, and its
 * length then turns the region fractions into frames. prepare sets the engine rate that the ratio
 * divides by.
 */
#include "WavPlayerBlock.h"

#include "platform/audio/ParamBinding.h"
#include "platform/common/LogUtils.h"
#include "platform/common/ModelMeta.h"
#include "platform/common/ModelUtils.h"
#include "platform/common/NumericUtils.h"
#include "platform/common/TraceScope.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace Block
{
    // Defined here so that the header needs no JUCE include. Each output channel has its own
    // interpolator because it carries past samples from one call to the next.
    struct cWavPlayerBlock::cInterpolators
    {
        juce::LagrangeInterpolator fChannel[2];
    };

    cWavPlayerBlock::cWavPlayerBlock(const cBlockConstructArgs& iArgs)
        : abcBlock(iArgs), fInterpolators(std::make_unique<cInterpolators>())
    {
        const Model::tStore& store = fArgs.fModel;
        fPortManager->registerPort(&fOutput, "out", kFirstOutputPort, 2);
        fTimeStampId = Model::findOrCreateFloat(store, "TimeStamp", 0.0f, false);
        bindSmoothedParam(fPlay, fArgs, "Play", Model::makeMetaSpec(0.0f, 26, 0.0f, 1.0f, 0.5f, nullptr), false);
        bindSmoothedParam(fStartPos, fArgs, "StartPos", "", false);
        bindSmoothedParam(fEndPos, fArgs, "EndPos", "", false);
        fEndPos.set(1.0f);
        bindOutputParam(fPlayPos, fArgs, "PlayPos", 0.0f, true);
        bindOutputParam(fSampleRate, fArgs, "SampleRate", 44100.0f, false);
        bindOutputParam(fLoop, fArgs, "Loop", 0.0f, false);
        fSource.bind(store, fArgs.fParamPrefix, fName);
        fListeners.add(store, fArgs.fBindingHandle, fPlay.getId(), 0, this);
        fListeners.add(store, fArgs.fBindingHandle, fStartPos.getId(), 1, this);
        fListeners.add(store, fArgs.fBindingHandle, fEndPos.getId(), 2, this);
    }

    // Defined here, where cInterpolators is a complete type, because unique_ptr must be able to
    // delete it.
    cWavPlayerBlock::~cWavPlayerBlock() { fListeners.clear(); }

    void cWavPlayerBlock::resetInterpolators()
    {
        for (juce::LagrangeInterpolator& interpolator : fInterpolators->fChannel)
            interpolator.reset();
    }

    void cWavPlayerBlock::prepare(float iSampleRate)
    {
        fEngineRate = iSampleRate;
        fSource.reserve(4);
        resetInterpolators();
    }

    // With 1000 frames, 0.25 gives 250, 1.5 gives 1000 and -0.2 gives 0. The negated comparison
    // also sends a NaN to 0, ahead of the cast, which could not represent it.
    int32_t cWavPlayerBlock::regionFrame(float iFraction) const
    {
        // Fractions outside 0 .. 1 (or not numbers) would read outside the buffer.
        const double frame = std::trunc(static_cast<double>(fFrames) * static_cast<double>(iFraction));
        if (!(frame > 0.0))
            return 0;
        return frame >= fFrames ? fFrames : static_cast<int32_t>(frame);
    }

    void cWavPlayerBlock::objectChanged(int iId, int, Model::cNotificationItem*)
    {
        // Read through the store: the parameters' own caches may not have seen the change yet.
        if (iId == fPlay.getId())
        {
            // Only exactly 1 wakes the output, but any change of Play, to 0 as well, rewinds to
            // the region start.
            if (value(fPlay.getId()) == 1.0f)
                activate(0, static_cast<uint32_t>(truncToInt32(value(fTimeStampId))));
            fPlayPos.set(value(fStartPos.getId()));
            fPosition = fStartFrame;
        }
        else if ((iId == fStartPos.getId() || iId == fEndPos.getId()) && fFrames != 0)
        {
            const int32_t start = regionFrame(value(fStartPos.getId()));
            const int32_t end = regionFrame(value(fEndPos.getId()));
            // A position still inside the new region plays on; one outside jumps to the new start,
            // and Play is set to 0 when Loop is off. With bounds 200 to 500, position 300 stays
            // and 600 goes to 200.
            if (fPosition < start || fPosition > end)
            {
                if (value(fLoop.getId()) < 0.5f)
                    fPlay.set(0.0f);
                fPlayPos.set(value(fStartPos.getId()));
                fPosition = start;
            }
            fStartFrame = start;
            fEndFrame = end;
        }
    }

    void cWavPlayerBlock::process(uint32_t, cAudioBatchBuffer& ioBatch)
    {
        if (fPlay.get() == 0.0f)
        {
            ioBatch.fGain = 0.0f;
            return;
        }
        // Comes after the Play check, so a list published while stopped stays unacknowledged until
        // playback starts. The interpolators are reset because their history belongs to the old
        // samples.
        if (fSource.refresh())
        {
            fPosition = 0;
            resetInterpolators();
            fSource.acknowledge();
            fFrames = fSource.getNumFrames();
            fChannels = fSource.getNumChannels();
            if (fFrames > 0)
            {
                fPlayPos.set(fStartPos.get());
                fStartFrame = regionFrame(fStartPos.get());
                fEndFrame = regionFrame(fEndPos.get());
                fPosition = fStartFrame;
            }
        }
        // Source frames per output frame: 44100 over 48000 is 0.91875, so a batch of 64 outputs
        // would want 58.8 frames, rounded up to 59 below.
        const float ratio = static_cast<float>(static_cast<double>(fSampleRate.get()) / fEngineRate);
        const bool looping = fLoop.get() == 1.0f;
        // No buffer, or a rate that gives no progress: silence.
        if (fFrames <= 0 || !(ratio > 0.0f) || !std::isfinite(ratio) || ioBatch.fNumChannels < 1)
        {
            ioBatch.fGain = 0.0f;
            return;
        }

        const float* source[2] = {fSource.getChannel(0), fSource.getChannel(fChannels > 1 ? 1 : 0)};
        float* out[2] = {ioBatch.fChannels[0], ioBatch.fNumChannels > 1 ? ioBatch.fChannels[1] : nullptr};
        const int32_t wanted = static_cast<int32_t>(std::ceil(static_cast<double>(kBatchFrames) * ratio));
        int32_t filled = 0;
        bool stalled = false;
        while (filled < kBatchFrames)
        {
            if (fPosition >= fEndFrame)
            {
                if (!looping)
                {
                    // The end of a region played once: the frames already written stay, the rest
                    // is zeroed, and the gain is 1 so that the last samples are heard.
                    fPlayPos.set(static_cast<float>(fPosition) / static_cast<float>(fFrames));
                    fPlay.set(0.0f);
                    for (float* channel : out)
                        if (channel != nullptr)
                            std::memset(channel + filled, 0, static_cast<size_t>(kBatchFrames - filled) * sizeof(float));
                    ioBatch.fFlag = false;
                    ioBatch.fGain = 1.0f;
                    return;
                }
                fPosition = fStartFrame;
            }
            const int32_t available = fEndFrame - fPosition;
            int32_t produced = 0;
            if (ratio == 1.0f)
            {
                produced = std::min(available, kBatchFrames - filled);
                for (int channel = 0; channel < 2; ++channel)
                    if (out[channel] != nullptr)
                        copyFloats(produced, out[channel] + filled, source[channel] + fPosition);
                fPosition += produced;
            }
            else
            {
                produced = kBatchFrames - filled;
                bool last = false;
                if (available < wanted)
                {
                    // Too few frames for a full batch: 30 at ratio 0.91875 cover 32.65 outputs, so
                    // at most 32 are made, and the region then counts as used up.
                    produced = static_cast<int32_t>(std::floor(static_cast<double>(available) / ratio));
                    produced = std::min(produced, kBatchFrames - filled);
                    last = true;
                }
                // The interpolator consumes at most the available frames for this many outputs
                // (its position stays below 1 + ratio between calls).
                int32_t used = 0;
                // The position is shared, so the used count of the last channel run moves it for
                // both.
                for (int channel = 0; channel < 2; ++channel)
                    if (out[channel] != nullptr)
                        used = fInterpolators->fChannel[channel].process(static_cast<double>(ratio),
                                                                         source[channel] + fPosition,
                                                                         out[channel] + filled, produced);
                fPosition = last ? fEndFrame : std::min(fPosition + used, fEndFrame);
            }
            filled += produced;
            // A region that gives no frame at all (empty, or shorter than one step) would spin here
            // for ever when it loops.
            if (produced == 0)
            {
                // One pass without output is allowed, since a short rest before the wrap may give
                // nothing: at ratio 4, 3 frames left yield 0 outputs. A second in a row means the
                // region itself is too short; a region of no frames leaves at once.
                if (stalled || available <= 0)
                    break;
                stalled = true;
            }
            else
                stalled = false;
        }
        // Reached only through the break above: whatever was written is cleared and the gain is 0.
        if (filled < kBatchFrames)
        {
            for (float* channel : out)
                if (channel != nullptr)
                    std::memset(channel, 0, kBatchFrames * sizeof(float));
            ioBatch.fGain = 0.0f;
            return;
        }
        fPlayPos.set(static_cast<float>(fPosition) / static_cast<float>(fFrames));
        ioBatch.fFlag = false;
        ioBatch.fGain = 1.0f;
    }

    std::shared_ptr<iBlock>& createWavPlayerBlock(std::shared_ptr<iBlock>& oBlock, const cBlockConstructArgs& iArgs)
    {
        cTraceScope trace(isTraceEnabled(), eLogLevel_Debug);
        trace.beginText("Block::createWavPlayerBlock");
        oBlock = std::make_shared<cWavPlayerBlock>(iArgs);
        return oBlock;
    }
}
