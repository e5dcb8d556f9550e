/*
 * Adds a reverb tail to the batch in place, frame by frame, leaving the dry signal at full level.
 * prepare sizes the delay lines from the sample rate and must run before render; it also marks the
 * knob-derived values stale, so the next enabled render recomputes them. Both filter banks are
 * flat arrays indexed by side * count + stage, left side first.
 */
#include "SimpleReverbBlock.h"

#include "EffectSupport.h"

#include "platform/audio/ParamBinding.h"
#include "platform/common/NumericUtils.h"
#include "platform/common/TraceScope.h"

#include <algorithm>

namespace Block
{
    namespace
    {
        // Times are in seconds, so the tuning holds across sample rates: 0.0253 s is about 1116
        // samples at 44.1 kHz. kChannelOffset takes about 11.5 samples off the left and adds them
        // to the right, so the two tails differ.
        constexpr float kCombTimes[cSimpleReverbBlock::kCombs] = {0.025306122f, 0.026938776f, 0.028956916f,
                                                                  0.030748298f, 0.0322449f,   0.033809524f,
                                                                  0.035306122f, 0.036666665f};
        constexpr float kAllPassTimes[cSimpleReverbBlock::kAllPasses] = {0.0126077095f, 0.01f, 0.0077324263f,
                                                                         0.0051020407f};
        constexpr float kChannelOffset = 0.00026077096f;
    }

    cSimpleReverbBlock::cSimpleReverbBlock(const cBlockConstructArgs& iArgs) : abcFilter(iArgs)
    {
        bindParam(fEnable, fArgs, "Enable", 1.0f);
        bindParam(fRoomSize, fArgs, "RoomSize", 0.1f);
        bindParam(fDampening, fArgs, "Dampening", 0.1f);
        bindParam(fPreDelayKnob, fArgs, "PreDelay", 0.0f);
        bindParam(fMix, fArgs, "Mix", 1.0f);
    }

    void cSimpleReverbBlock::prepare(float iSampleRate)
    {
        abcFilter::prepare(iSampleRate);
        for (int side = 0; side < 2; ++side)
        {
            const float offset = side == 0 ? -kChannelOffset : kChannelOffset;
            for (int j = 0; j < kCombs; ++j)
            {
                const int32_t n = truncToInt32((kCombTimes[j] + offset) * iSampleRate + 0.5f);
                cDelayComb& comb = fCombs[side * kCombs + j];
                comb.setCapacity(n);
                comb.setDelay(n);
            }
            for (int k = 0; k < kAllPasses; ++k)
            {
                const int32_t n = truncToInt32((kAllPassTimes[k] + offset) * iSampleRate + 0.5f);
                cDelayAllPass& stage = fAllPasses[side * kAllPasses + k];
                stage.setCapacity(n);
                stage.setDelay(n);
                stage.fFeedback = 0.5f;
            }
        }
        fPreDelay.setCapacity(truncToInt32(iSampleRate * 0.5f + 0.5f));
        // The pre-delay in samples depends on the rate, so even an unchanged knob has to be
        // applied again.
        fCombsStale = fPreDelayStale = true;
    }

    void cSimpleReverbBlock::render(cAudioBatchBuffer& ioBatch)
    {
        if (fEnable.get() < 0.5f)
            return;
        const int channels = std::min<int>(fNumChannels, ioBatch.fNumChannels);
        // The wet signal is added to raw samples, so a pending gain has to be applied first. Zero
        // is written outright because 0 times a NaN or infinity isn't 0. A zeroed batch still runs
        // on, which lets the tail ring out.
        if (ioBatch.fGain != 1.0f)
        {
            const float gain = ioBatch.fGain;
            for (int c = 0; c < ioBatch.fNumChannels; ++c)
                for (int k = 0; k < kBatchFrames; ++k)
                    ioBatch.fChannels[c][k] = gain == 0.0f ? 0.0f : ioBatch.fChannels[c][k] * gain;
            ioBatch.fGain = 1.0f;
        }
        const float roomSize = fRoomSize.get();
        const float dampening = fDampening.get();
        if (fCombsStale || roomSize != fLastRoomSize || dampening != fLastDampening)
        {
            fCombsStale = false;
            fLastRoomSize = roomSize;
            fLastDampening = dampening;
            for (cDelayComb& comb : fCombs)
            {
                // For knobs from 0 to 1 the feedback spans 0.7 to 0.98, below 1 so that the combs
                // decay; 0.1 gives 0.728. fD1 and fD2 sum to 1, so damping dulls the highs without
                // raising the loop gain.
                comb.fFeedback = roomSize * 0.28f + 0.7f;
                comb.fD1 = dampening * 0.4f;
                comb.fD2 = 1.0f - comb.fD1;
            }
        }
        const float preDelay = fPreDelayKnob.get();
        if (fPreDelayStale || preDelay != fLastPreDelay)
        {
            fPreDelayStale = false;
            fLastPreDelay = preDelay;
            fPreDelay.setDelay(truncToInt32(preDelay * fSampleRate * 0.5f + 0.5f));
        }
        const float mix = fMix.get();
        float* left = ioBatch.fChannels[0];
        float* right = channels > 1 ? ioBatch.fChannels[1] : nullptr;
        for (int k = 0; k < kBatchFrames; ++k)
        {
            // Mono counts its channel twice to match equal left and right. The small factor
            // offsets the build-up in the combs, where a steady input can grow 50-fold at feedback
            // 0.98.
            const float input = (left[k] + (right != nullptr ? right[k] : left[k])) * 0.015f;
            // Written before it is read: a delay of 1 is no delay.
            fPreDelay.write(input);
            const float x = fPreDelay.read();
            float sums[2] = {0.0f, 0.0f};
            for (int side = 0; side < channels; ++side)
                for (int j = 0; j < kCombs; ++j)
                {
                    cDelayComb& comb = fCombs[side * kCombs + j];
                    // Read comes before write, so o is an earlier sample and not the one being
                    // stored. The sum takes o itself while a damped copy goes back into the line,
                    // so highs fade faster with repeated passes.
                    const float o = comb.read();
                    comb.fFilter = comb.fFilter * comb.fD1 + o * comb.fD2;
                    comb.write(flushDenormal(comb.fFilter * comb.fFeedback + x));
                    sums[side] += o;
                }
            for (int side = 0; side < channels; ++side)
            {
                float signal = sums[side];
                for (int j = 0; j < kAllPasses; ++j)
                {
                    cDelayAllPass& stage = fAllPasses[side * kAllPasses + j];
                    // An impulse of 1 leaves a stage as -1, then 1, 0.5, 0.25 one delay apart,
                    // which turns a single echo into a decaying series.
                    const float b = stage.read();
                    stage.write(signal + b * stage.fFeedback);
                    signal = b - signal;
                }
                (side == 0 ? left : right)[k] += signal * mix;
            }
        }
    }

    std::shared_ptr<iBlock>& createSimpleReverbBlock(std::shared_ptr<iBlock>& oBlock, const cBlockConstructArgs& iArgs)
    {
        cTraceScope trace(isTraceEnabled(), eLogLevel_Debug);
        trace.beginText("Block::createSimpleReverbBlock");
        oBlock = std::make_shared<cSimpleReverbBlock>(iArgs);
        return oBlock;
    }
}
