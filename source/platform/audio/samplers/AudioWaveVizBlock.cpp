/*
 * Reduces the passing audio to a scrolling history of peaks. render keeps a running peak over the
 * analysed channels and, once enough frames have gone by, pushes it into fHistory and starts over.
 * The length of that interval depends on both a Model value and the sample rate, so prepare and
 * objectChanged each recompute it. fTick is shared by render and the reset, and its new value is
 * published whenever either has run.
 */
#include "AudioWaveVizBlock.h"

#include "platform/audio/ParamBinding.h"
#include "platform/common/LogUtils.h"
#include "platform/common/NumericUtils.h"
#include "platform/common/TraceScope.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace Block
{
    namespace
    {
        // About 512 frames at 44100 Hz.
        constexpr float kDefaultMsPerPoint = 11.609976768493652f;
        // A history larger than this is a mistake in the construction text, not a display.
        constexpr long kMaxPoints = 100000;
    }

    cAudioWaveVizBlock::cAudioWaveVizBlock(const cBlockConstructArgs& iArgs) : abcFilter(iArgs)
    {
        const Model::tStore& store = fArgs.fModel;
        const std::string& prefix = fArgs.fParamPrefix;
        bindParam(fEnable, fArgs, "Enable", 1.0f);
        bindParam(fLimitEnable, fArgs, "LimitEnable", 0.0f);
        bindParam(fGainOutput, fArgs, "GainOutput", 1.0f);
        bindOutputParam(fNonSilenceTick, fArgs, "NonSilenceTick", 1.0f, true);
        fMsPerPointId = Model::findOrCreateFloat(store, prefix + "AudioVizHistoryMsPP", kDefaultMsPerPoint, false);
        fResetId = Model::findOrCreateFloat(store, prefix + "ResetVizVectorTrig", 0.0f, false);
        // No points, or a text that is no number, would leave nothing to push into: the default.
        if (!fArgs.fConfig.empty())
        {
            // strtol stops at the first character that is no digit: "200px" gives 200, "abc" gives
            // 0 and so the default, and 500000 is held to 100000.
            const long points = std::strtol(fArgs.fConfig.c_str(), nullptr, 10);
            if (points > 0)
                fPointCount = static_cast<int32_t>(std::min(points, kMaxPoints));
            else
                logPrintf(eLogLevel_Info, "%s: history of \"%s\" points; %d points instead", fName.c_str(),
                          fArgs.fConfig.c_str(), kDefaultPoints);
        }
        // The array takes its length from fPointCount, so the construction text must be read
        // before this.
        fHistory.declare(store, prefix + "AudioVizHistory", fPointCount, 0.0f, true);
        fListeners.add(store, fArgs.fObserverHandle, fMsPerPointId, 0, this);
        fListeners.add(store, fArgs.fObserverHandle, fResetId, 1, this);
    }

    void cAudioWaveVizBlock::computeFramesPerPoint()
    {
        // 10 ms at 48000 Hz gives 480 frames. The fraction is dropped.
        fFramesPerPoint = truncToInt32(fArgs.fModel->getFloat(fMsPerPointId) * fSampleRate * 0.001f);
    }

    void cAudioWaveVizBlock::prepare(float iSampleRate)
    {
        abcFilter::prepare(iSampleRate);
        computeFramesPerPoint();
    }

    void cAudioWaveVizBlock::render(cAudioBatchBuffer& ioBatch)
    {
        // A skipped batch advances neither the peak nor the frame count, so the display stands
        // still during silence instead of scrolling zeros.
        if (fEnable.get() < 0.5f || ioBatch.fGain == 0.0f)
            return;
        fNonSilenceTick.set(static_cast<float>(++fTick));
        const int32_t channels = std::min(fNumChannels, ioBatch.fNumChannels);
        for (int32_t channel = 0; channel < channels; ++channel)
        {
            const float* samples = ioBatch.fChannels[channel];
            // The running peak is the first argument of std::max, so a NaN sample compares false
            // and leaves the peak as it was.
            for (int k = 0; k < kBatchFrames; ++k)
                fPeak = std::max(fPeak, std::fabs(samples[k]));
        }
        fFramesSincePoint += kBatchFrames;
        // Checked once per batch, so a point covers the first whole number of batches that reaches
        // fFramesPerPoint; a value of 0 gives a point for each analysed batch.
        if (fFramesSincePoint >= fFramesPerPoint)
        {
            // "GainOutput" scales only the displayed point. With the limit on, a peak of 0.8 at
            // gain 2 is pushed as 1 instead of 1.6.
            float point = fGainOutput.get() * fPeak;
            if (fLimitEnable.get() > 0.0f)
                point = std::clamp(point, 0.0f, 1.0f);
            fHistory.push(point);
            fPeak = 0.0f;
            fFramesSincePoint = 0;
        }
    }

    void cAudioWaveVizBlock::objectChanged(int iId, int, Model::cNotificationItem*)
    {
        if (iId == fMsPerPointId)
        {
            fFramesSincePoint = 0;
            computeFramesPerPoint();
        }
        else if (iId == fResetId && fArgs.fModel->getFloat(fResetId) != 0.0f)
        {
            // One zero for each point pushes the whole old waveform out of the history.
            for (int32_t point = 0; point < fPointCount; ++point)
                fHistory.push(0.0f);
            // Setting the trigger back lets it fire again. The notification this write may cause
            // finds 0 and does nothing.
            fArgs.fModel->setFloat(fResetId, 0.0f);
            fNonSilenceTick.set(static_cast<float>(++fTick));
        }
    }

    std::shared_ptr<iBlock>& createAudioWaveVizBlock(std::shared_ptr<iBlock>& oBlock, const cBlockConstructArgs& iArgs)
    {
        cTraceScope trace(isTraceEnabled(), eLogLevel_Debug);
        trace.beginText("Block::createAudioWaveVizBlock");
        oBlock = std::make_shared<cAudioWaveVizBlock>(iArgs);
        return oBlock;
    }
}
