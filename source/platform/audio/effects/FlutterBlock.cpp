/*
 * Multiplies the samples of a batch by flutter, wear and drop-out gains that render works out.
 * Render reads the controls once per batch, ramps from the fLast values of the previous batch to
 * the new ones, and stores the new ones at its end for the next call. The prepare step supplies
 * what render relies on, the sample period of the oscillators and the step sizes of the slew
 * limiters, and marks rate and stereo phase as stale so that render applies them again. A disabled
 * block returns early and leaves both the samples and the ramp state as they were.
 */
#include "FlutterBlock.h"

#include "EffectSupport.h"

#include "platform/audio/ConfigRecord.h"
#include "platform/audio/ParamBinding.h"
#include "platform/common/MathConstants.h"
#include "platform/common/ModelMeta.h"
#include "platform/common/NumericUtils.h"
#include "platform/common/TraceScope.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace Block
{
    namespace
    {
        constexpr float kHistoryMilliseconds = 11.609977f;

        // 1 beyond 1.1, else a smooth step of (|a| + 0.1) / 1.2.
        float smoothStep(float iValue)
        {
            // The sign is dropped, so steering to either side acts alike. An input of 0 does not
            // give 0: u is 0.083 and the result about 0.02, while 0.5 gives exactly 0.5.
            const float a = std::fabs(iValue);
            if (a > 1.1f)
                return 1.0f;
            const float u = (a + 0.1f) / 1.2f;
            return (3.0f - 2.0f * u) * u * u;
        }


        // One addition or subtraction covers phases within a turn of the range, such as -0.25
        // becoming 0.75; phases further out go to wrapLfoPhase.
        float wrapUnit(float iPhase)
        {
            if (iPhase < 0.0f)
                iPhase += 1.0f;
            // This test must follow the addition: a tiny negative phase plus 1 rounds to exactly
            // 1.0 and has to come back to 0.
            if (iPhase >= 1.0f)
                iPhase -= 1.0f;
            return iPhase >= 0.0f && iPhase < 1.0f ? iPhase : wrapLfoPhase(iPhase);
        }
    }

    cFlutterBlock::cFlutterBlock(const cBlockConstructArgs& iArgs) : abcFilter(iArgs)
    {
        const cConfigRecord config(fArgs.fConfig);
        for (int cell = 0; cell < config.size(); ++cell)
        {
            if (config.text(cell) != "size" || cell + 1 >= config.size())
                continue;
            const long size = std::strtol(config.text(cell + 1).c_str(), nullptr, 10);
            ++cell;
            // strtol gives 0 for text that is not a number, so such a size is refused here. The
            // upper limit keeps the cast to int32_t exact, and once the first history is active
            // later sizes are ignored.
            if (size > 0 && size <= 0x7fffffff && !fHistories[0].fActive)
            {
                fHistories[0].init(fArgs, static_cast<int32_t>(size), kHistoryMilliseconds, "1", 1);
                fHistories[1].init(fArgs, static_cast<int32_t>(size), kHistoryMilliseconds, "2", 1);
            }
        }
        bindParam(fEnable, fArgs, "Enable", 1.0f);
        bindParam(fDepth, fArgs, "Depth", 0.5f);
        bindParam(fDepthSteer, fArgs, "DepthSteerSig", 0.5f);
        bindScaledDefaultParam(fRate, fArgs, "Rate", Model::makeMetaSpec(8.0f, 11, 4.0f, 20.0f, 8.0f, nullptr));
        bindParam(fStereoPhase, fArgs, "StereoPhase", 0.0f);
        bindParam(fWearGain, fArgs, "WearGain", 1.0f);
        bindParam(fWearPan, fArgs, "WearPan", 1.0f);
        bindParam(fWearPanEnable, fArgs, "WearPanEnable", 0.0f);
        bindParam(fWearDepth, fArgs, "WearDepth", 1.0f);
        bindParam(fDropOutSteer, fArgs, "DropOutSteerSig", 1.0f);
        bindParam(fDropOutsMax, fArgs, "DropOutsMax", 1.0f);
        bindParam(fDropOutsMin, fArgs, "DropOutsMin", 0.0f);
        bindParam(fDropOutsAmount, fArgs, "DropOutsAmount", 0.0f);
        for (cAudioBatchBuffer& buffer : fVizBuffers)
        {
            buffer.setNumChannels(1);
            buffer.fGain = 1.0f;
        }
        fResetCounterId = findOrDeclareFloat(fArgs.fModel, "FX_ResetCounter", 0.0f);
        fListeners.add(fArgs.fModel, fArgs.fObserverHandle, fResetCounterId, 0, this, false);
    }

    // The listeners go first, while the oscillators that objectChanged writes to still exist.
    cFlutterBlock::~cFlutterBlock() { fListeners.clear(); }

    void cFlutterBlock::prepare(float iSampleRate)
    {
        abcFilter::prepare(iSampleRate);
        fInvSampleRate = 1.0f / iSampleRate;
        // The oscillator step depends on the sample period, so the rate must count as changed even
        // if its control has not moved.
        fRate.invalidate();
        fStereoPhaseStale = true;
        for (cLfo& oscillator : fOscillators)
        {
            oscillator.fSamplePeriod = fInvSampleRate;
            // This phase holds only until the first batch that render works through, where
            // fStereoPhaseStale replaces it with 0 and the stereo offset.
            oscillator.fPhase = 0.25f;
        }
        for (cAudioVizHistory& history : fHistories)
            if (history.fActive)
                history.fFramesPerPoint = history.framesPerPoint(iSampleRate);
        for (cSlewLimiter* slew : {&fDepthSlew, &fMinSlew, &fMaxSlew})
        {
            slew->fMaxStep = iSampleRate * 0.00005f * 0.015625f * 16384.0f;
            slew->fK = 1.0f - std::exp(-QVR::Math::kPiF * slew->fMaxStep / 0.001f);
            slew->fMinStep = 0.016384f;
        }
    }

    void cFlutterBlock::reset()
    {
        // Does nothing unless the last render found the block enabled with some flutter or wear
        // depth.
        if (!fActive)
            return;
        fDepthSlew.fJump = fMinSlew.fJump = fMaxSlew.fJump = true;
    }

    void cFlutterBlock::objectChanged(int iId, int, Model::cNotificationItem*)
    {
        // Both channels get the same phase here; the stereo offset returns when render next sees a
        // changed StereoPhase or a new prepare.
        if (iId == fResetCounterId)
            fOscillators[0].fPhase = fOscillators[1].fPhase = 0.25f;
    }

    void cFlutterBlock::render(cAudioBatchBuffer& ioBatch)
    {
        const float depth = fDepth.get();
        const float wearDepth = fWearDepth.get();
        // Drop-outs alone do not keep the block running: with both depths at 0 the batch passes
        // unchanged whatever DropOutsAmount says.
        if (fEnable.get() < 0.5f || (depth == 0.0f && wearDepth == 0.0f))
        {
            fActive = false;
            return;
        }
        fActive = true;
        // Silence returns before the oscillators, slews and histories move, so they pause and
        // carry on from the same state with the next audible batch.
        if (ioBatch.isSilent())
            return;

        const int channels = std::min<int>(fNumChannels, ioBatch.fNumChannels);
        // Steering of 0.5 halves the depth, and beyond 1.1 on either side it removes the flutter.
        const float depthNow = fDepthSlew.step(depth * (1.0f - smoothStep(fDepthSteer.get())));
        const bool stereoWear = channels == 2 && fWearPanEnable.get() == 1.0f;
        const float wearPan = fWearPan.get();
        float wearL;
        // Without panned wear both channels use wearL. The right value then stays at its last
        // level, which makes its ramp flat and gives a later return to panned wear its starting
        // point.
        float wearR = fLastWearR;
        if (stereoWear)
        {
            // A positive pan moves the wear to the right channel. With pan 1 and g 0.6 the left
            // gain is 1 and the right 0.4; with pan 0 both are 0.4.
            const float g = smoothStep(fWearGain.get()) * wearDepth;
            wearL = clampTo(1.0f - (1.0f - clampTo(wearPan, 0.0f, 1.0f)) * g, 0.031f, 1.0f);
            wearR = clampTo(1.0f - (clampTo(wearPan, -1.0f, 0.0f) + 1.0f) * g, 0.031f, 1.0f);
        }
        else
            wearL = clampTo(1.0f - smoothStep(fWearGain.get()) * wearDepth, 0.031f, 1.0f);

        if (!fRate.isRawCurrent())
        {
            const float rate = fRate.getScaled();
            for (cLfo& oscillator : fOscillators)
                oscillator.setFrequency(rate);
        }
        if (fStereoPhaseStale || !fStereoPhase.isCacheCurrent())
        {
            fStereoPhaseStale = false;
            fOscillators[0].fPhase = 0.0f;
            // Half a turn is the furthest offset for a control of 0 to 1: 0.5 gives a quarter
            // turn. The left phase restarts too, so that the offset between the channels is exact.
            fOscillators[1].fPhase = wrapUnit(fStereoPhase.get() * 0.5f);
        }

        // The steps run backwards from the new value: sample k is now + (63 - k) * step. Going
        // from 0 to 0.64 the step is -0.01, so the first sample gets 0.01 and the last exactly
        // 0.64.
        const float depthStep = (fLastDepth - depthNow) * 0.015625f;
        // A fade to 0 still counts as on, because the step is then positive. The flutter stops
        // only once both the old and the new depth are 0, and the oscillators then hold their
        // phase.
        const bool lfoOn = depthNow + depthStep > 0.0f;
        const float makeup = depthNow * 0.41253754f;
        wearL = clampTo(wearL, 0.0f, 1.0f);
        wearR = clampTo(wearR, 0.0f, 1.0f);
        const float wearLStep = (fLastWearL - wearL) * 0.015625f;
        const float wearRStep = (fLastWearR - wearR) * 0.015625f;
        const float steer = clampTo(fDropOutSteer.get(), 0.0f, 1.0f);
        const float steerStep = (fLastSteer - steer) * 0.015625f;
        const float hi = fMaxSlew.step(fDropOutsMax.get());
        const float lo = fMinSlew.step(fDropOutsMin.get());
        // Equal thresholds leave no range: the drop-out is then a switch at the threshold.
        const float inv = hi != lo ? 1.0f / (hi - lo) : 0.0f;
        const float hiStep = (fLastHi - hi) * 0.015625f;
        const float loStep = (fLastLo - lo) * 0.015625f;
        const float invStep = (fLastInv - inv) * 0.015625f;
        // Drop-outs pan half as far as wear: with WearPan 1 a full drop-out leaves the left
        // channel at 0.5 and takes the right to 0.
        const float dropPan = clampTo(wearPan * 0.5f, -1.0f, 1.0f);
        const float dropPanStep = (fLastDropPan - dropPan) * 0.015625f;
        const bool wearOn = wearDepth != 0.0f;
        // The amount is only a switch; its size does not scale the drop-outs.
        const bool dropOn = fDropOutsAmount.get() != 0.0f;

        float* viz0 = fVizBuffers[0].fChannels[0];
        float* viz1 = fVizBuffers[1].fChannels[0];
        for (int k = 0; k < kBatchFrames; ++k)
        {
            const float n = static_cast<float>(63 - k);
            const float depthN = depthNow + n * depthStep;
            float smallest = 1e30f;
            for (int i = 0; i < channels; ++i)
            {
                float c = 1.0f;
                if (lfoOn)
                {
                    const float y = fOscillators[i].next();
                    // The first factor swings between 1 - depth and 1 as y goes from -1 to 1. The
                    // make-up follows depthNow and so is constant within the batch, while depthN
                    // is ramped.
                    c = (1.0f + 0.5f * depthN * (y - 1.0f)) * (1.0f + makeup);
                }
                const bool right = stereoWear && i == 1;
                if (wearOn)
                    c *= clampTo(right ? wearR + n * wearRStep : wearL + n * wearLStep, 0.0f, 1.0f);
                if (dropOn)
                {
                    const float hiN = hi + n * hiStep;
                    const float loN = lo + n * loStep;
                    const float steerN = steer + n * steerStep;
                    float p;
                    if (hiN != loN)
                        p = (std::min(std::max(loN, steerN), hiN) - loN) * (inv + n * invStep);
                    else
                        p = steerN >= hiN ? 1.0f : 0.0f;
                    if (stereoWear)
                    {
                        const float pan = dropPan + n * dropPanStep;
                        const float r = right ? 1.0f - (1.0f - clampTo(pan, 0.0f, 1.0f)) * (1.0f - p)
                                              : 1.0f - (clampTo(pan, -1.0f, 0.0f) + 1.0f) * (1.0f - p);
                        c *= clampTo(r, 0.0f, 1.0f);
                    }
                    else
                        c *= p;
                }
                ioBatch.fChannels[i][k] *= c;
                if (stereoWear)
                    (i == 0 ? viz0 : viz1)[k] = c;
                smallest = std::min(smallest, c);
            }
            if (!stereoWear)
                viz0[k] = smallest;
        }
        fLastDepth = depthNow;
        fLastWearL = wearL;
        fLastWearR = wearR;
        fLastSteer = steer;
        fLastHi = hi;
        fLastLo = lo;
        fLastInv = inv;
        fLastDropPan = dropPan;

        // The constructor sets up both histories together, so the first one's flag stands for
        // both. Both are fed in either mode, which keeps them equally long.
        if (fHistories[0].fActive)
        {
            fHistories[0].processBatch(fVizBuffers[0]);
            fHistories[1].processBatch(stereoWear ? fVizBuffers[1] : fVizBuffers[0]);
        }
    }

    // Replaces what oBlock held and returns the caller's own reference, not a copy.
    std::shared_ptr<iBlock>& createFlutterBlock(std::shared_ptr<iBlock>& oBlock, const cBlockConstructArgs& iArgs)
    {
        cTraceScope trace(isTraceEnabled(), eLogLevel_Debug);
        trace.beginText("Block::createFlutterBlock");
        oBlock = std::make_shared<cFlutterBlock>(iArgs);
        return oBlock;
    }
}
