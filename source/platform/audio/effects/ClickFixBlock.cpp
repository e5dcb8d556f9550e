/*
 * Tracks the signal's recent peak and last output samples so that a change of the watched value
 * can be masked. The notification only raises a flag; the next render replaces its batch with a
 * fade-out, and later batches are faded in. A pending fade-out takes priority over silence
 * handling, and peak tracking runs after the fade-in so that it sees what is really output.
 */
#include "ClickFixBlock.h"

#include "EffectSupport.h"

#include "platform/common/NumericUtils.h"
#include "platform/common/TraceScope.h"

#include <algorithm>
#include <cmath>

namespace Block
{
    cClickFixBlock::cClickFixBlock(const cBlockConstructArgs& iArgs) : abcFilter(iArgs)
    {
        const std::string name = fArgs.fConfig.empty() ? std::string("GlobalClickFix") : fArgs.fConfig;
        fWatchedId = findOrDeclareFloat(fArgs.fModel, name.c_str(), 0.0f);
        fListeners.add(fArgs.fModel, fArgs.fObserverHandle, fWatchedId, 0, this, false);
    }

    cClickFixBlock::~cClickFixBlock() { fListeners.clear(); }

    void cClickFixBlock::prepare(float iSampleRate)
    {
        abcFilter::prepare(iSampleRate);
        // Gain step per sample for a fade of 0.1 s: 1/4800 at 48 kHz.
        fFadeInIncrement = 1.0f / (iSampleRate * 0.1f);
        std::fill(fLast, fLast + kMaxChannels, 0.0f);
        // The peak window spans 27 ms, or 1296 samples at 48 kHz.
        fWindowLength = truncToInt32(iSampleRate * 27.0f / 1000.0f);
    }

    void cClickFixBlock::objectChanged(int iId, int, Model::cNotificationItem*)
    {
        // Ignored during a fade-in and when the last full window stayed at or below 0.001, about
        // -60 dB, where a forced fade would have nothing to hide.
        if (iId == fWatchedId && !fFadeInActive && fWindowPeak > 0.001f)
            fFadeOutPending = true;
    }

    void cClickFixBlock::render(cAudioBatchBuffer& ioBatch)
    {
        // Only the last samples of the first 32 channels are kept.
        const int channels = std::min(ioBatch.fNumChannels, kMaxChannels);
        if (fFadeOutPending)
        {
            // Ramps down from the held sample, starting at its full value. The held value already
            // contains the batch gain, so the gain is set to 1 below.
            for (int c = 0; c < channels; ++c)
                for (int k = 0; k < kBatchFrames; ++k)
                    ioBatch.fChannels[c][k] = fLast[c] * static_cast<float>(kBatchFrames - k) / 64.0f;
            // No last sample is held for these channels, so they go straight to zero.
            for (int c = channels; c < ioBatch.fNumChannels; ++c)
                std::fill(ioBatch.fChannels[c], ioBatch.fChannels[c] + kBatchFrames, 0.0f);
            ioBatch.fGain = 1.0f;
            fFadeInGain = 0.0f;
            fFadeOutPending = false;
            fFadeInActive = true;
            return;
        }
        if (ioBatch.isSilent())
        {
            // Clearing the peaks keeps a change during silence from triggering a fade.
            fFadeInActive = false;
            fRunningPeak = fWindowPeak = 0.0f;
            fWindowCounter = 0;
            return;
        }
        if (fFadeInActive)
            for (int k = 0; k < kBatchFrames; ++k)
            {
                for (int c = 0; c < ioBatch.fNumChannels; ++c)
                    ioBatch.fChannels[c][k] *= fFadeInGain;
                fFadeInGain += fFadeInIncrement;
                if (fFadeInGain >= 1.0f)
                {
                    fFadeInActive = false;
                    // The remaining samples of the batch are already at full level.
                    break;
                }
            }
        float peak = 0.0f;
        for (int c = 0; c < channels; ++c)
        {
            const float* samples = ioBatch.fChannels[c];
            fLast[c] = ioBatch.fGain * samples[kBatchFrames - 1];
            // Estimates the peak from every fourth sample, 15 per channel.
            for (int k = 0; k < 57; k += 4)
                peak = std::max(peak, std::fabs(samples[k]));
        }
        fRunningPeak = std::max(fRunningPeak, peak * ioBatch.fGain);
        fWindowCounter += kBatchFrames;
        if (fWindowCounter > fWindowLength)
        {
            // The notification judges a completed window, so a brief dip in level does not count
            // as silence.
            fWindowPeak = fRunningPeak;
            fRunningPeak = 0.0f;
            fWindowCounter = 0;
        }
    }

    std::shared_ptr<iBlock>& createClickFixBlock(std::shared_ptr<iBlock>& oBlock, const cBlockConstructArgs& iArgs)
    {
        cTraceScope trace(isTraceEnabled(), eLogLevel_Debug);
        trace.beginText("Block::createClickFixBlock");
        oBlock = std::make_shared<cClickFixBlock>(iArgs);
        return oBlock;
    }
}
