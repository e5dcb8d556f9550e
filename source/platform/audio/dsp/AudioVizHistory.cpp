/*
 * Reduces a block's audio to one value per time slice and publishes these points, a tick and the
 * progress of the current slice through the Model. init binds the outputs and must come first; the
 * owner then stores a point length in fFramesPerPoint, and processBatch runs once per batch. fPeak
 * gathers the samples while fFramesIntoPoint counts towards the next push. fFrozen stops only the
 * gathering: ticks and points go on.
 */
#include "AudioVizHistory.h"

#include "platform/audio/ParamBinding.h"
#include "platform/common/ModelMeta.h"
#include "platform/common/NumericUtils.h"

#include <algorithm>
#include <cmath>

void cAudioVizHistory::init(const Block::cBlockConstructArgs& iArgs, int32_t iPointCount, float iMilliseconds,
                            const std::string& iName, int32_t iMode)
{
    fMode = iMode;
    // The smallest-magnitude search starts from 1.0, so a point whose samples all exceed magnitude
    // 1 is stored as 1.0.
    fPeak = iMode == eMode_Smallest ? 1.0f : 0.0f;
    fFramesIntoPoint = 0;
    fModel = iArgs.fModel;
    Block::bindOutputParam(*this, iArgs, ("AudioVizNonSilenceTick_" + iName).c_str(), 1.0f, false);
    fMilliseconds = iMilliseconds;
    fPointCount = iPointCount;
    fHistory.declare(fModel, iArgs.fParamPrefix + "AudioVizHistory_" + iName, iPointCount, 0.0f, true);
    const std::string spec = Model::makeMetaSpec(0.0f, 24, 0.0f, 1.0f, 0.5f, nullptr);
    const std::string subWindowName = iArgs.fParamPrefix + "AudioVizSubWinOff_" + iName;
    fSubWindow.bind(fModel, subWindowName.c_str(), -1, iArgs.fObserverHandle, spec.c_str(), false, false);
    fReady = fActive = true;
}

int32_t cAudioVizHistory::framesPerPoint(float iSampleRate) const
{
    // 48000 Hz and 10 ms give 480 frames. A product below 1 truncates to 0, which processBatch
    // treats as not prepared.
    return truncToInt32(iSampleRate * fMilliseconds * 0.001f);
}

void cAudioVizHistory::processBatch(const Block::cAudioBatchBuffer& iBatch)
{
    fTick += 1;
    set(static_cast<float>(fTick));
    if (!fFrozen)
    {
        if (iBatch.fGain == 0.0f)
            fPeak = 0.0f;
        else
            for (int frame = 0; frame < Block::kBatchFrames; ++frame)
                for (int channel = 0; channel < iBatch.fNumChannels; ++channel)
                {
                    const float x = iBatch.fChannels[channel][frame];
                    if (fMode == eMode_Largest)
                    {
                        if (std::fabs(x) > std::fabs(fPeak))
                            fPeak = x;
                    }
                    else if (fMode == eMode_Smallest)
                    {
                        if (std::fabs(fPeak) > std::fabs(x))
                            fPeak = x;
                    }
                    else
                        fPeak = std::max(fPeak, std::fabs(x));
                }
    }
    if (fFramesPerPoint <= 0)
    {
        // Not prepared yet: a point length of 0 would push every batch and divide by zero.
        fSubWindow.set(0.0f);
        return;
    }
    fFramesIntoPoint += Block::kBatchFrames;
    if (fFramesIntoPoint >= fFramesPerPoint)
    {
        // A nonzero fPushValue replaces the measured peak for one point; 0 means that none is
        // waiting.
        if (fPushValue != 0.0f)
        {
            fHistory.push(fPushValue);
            fPushValue = 0.0f;
        }
        else
            fHistory.push(fPeak);
        // Surplus frames count towards the next point, so the average spacing stays at
        // fFramesPerPoint as long as a point spans at least one batch.
        fFramesIntoPoint -= fFramesPerPoint;
        fPeak = fMode == eMode_Smallest ? 1.0f : 0.0f;
    }
    fSubWindow.set(static_cast<float>(fFramesIntoPoint) / static_cast<float>(fFramesPerPoint));
}
