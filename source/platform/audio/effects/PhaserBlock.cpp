/*
 * Runs each channel through a chain of first-order all-pass stages and mixes the result with the
 * dry signal, one batch at a time. A batch reads the parameters, compares them with the values
 * last seen and recalculates only what a change affects; the sample loop then turns the LFO into a
 * coefficient and runs the chain. The sections of render depend on their order, because an earlier
 * one sets a cached value to -1 to make a later one run: new stages force phase, a new shape
 * forces stereo and rate, and stereo forces rate. prepare comes first, since it gives the LFOs
 * their sample period.
 */
#include "PhaserBlock.h"

#include "EffectSupport.h"

#include "platform/audio/ParamBinding.h"
#include "platform/common/NumericUtils.h"
#include "platform/common/TraceScope.h"

#include <algorithm>
#include <cmath>

namespace Block
{
    namespace
    {
        // Only the jump threshold and the step index of -1 outlast prepare, which replaces fSteps
        // and fMaxStep with values for the sample rate.
        cParamRamp makePhaserRamp()
        {
            cParamRamp ramp;
            ramp.fMaxStep = 1000000.0f;
            ramp.fJumpThreshold = 0.0001f;
            ramp.fSteps = 64;
            ramp.fStepIndex = -1;
            return ramp;
        }

        // One subtraction is enough for the sums formed in render: a start below 1 plus an offset
        // of at most 0.5, so 0.8 + 0.5 gives 0.3. Other values fall through to wrapLfoPhase.
        float wrapPhase(float iPhase)
        {
            if (iPhase >= 1.0f)
                iPhase -= 1.0f;
            return iPhase >= 0.0f && iPhase < 1.0f ? iPhase : wrapLfoPhase(iPhase);
        }
    }

    cPhaserBlock::cPhaserBlock(const cBlockConstructArgs& iArgs)
        : abcFilter(iArgs), fLevelRamp(makePhaserRamp()), fFeedbackRamp(makePhaserRamp()), fHostPhase(iArgs.fModel),
          fSmoother(makeOnePole())
    {
        bindParam(fEnable, fArgs, "Enable", 0.0f);
        bindParam(fStages, fArgs, "Stages", 20.0f);
        bindParam(fPhase, fArgs, "Phase", 0.33f);
        bindParam(fFeedback, fArgs, "Feedback", 0.75f);
        bindParam(fXMod2Feedback, fArgs, "XMod2Feedback", 0.0f);
        bindParam(fModShape, fArgs, "ModShape", 0.0f);
        bindParam(fModShapeInvert, fArgs, "ModShapeInvert", 0.0f);
        bindParam(fModRate, fArgs, "ModRate", 0.5f);
        bindParam(fModDepth, fArgs, "ModDepth", 0.7f);
        bindParam(fModStereo, fArgs, "ModStereo", 1.0f);
        bindParam(fTempoSync, fArgs, "TempoSync", 0.0f);
        bindParam(fLevel, fArgs, "Level", 1.0f);
        bindParam(fXMod2Level, fArgs, "XMod2Level", 0.0f);
        // XMod is looked up in the model by its plain name and read by id in each batch, unlike
        // the parameters above, which are bound through the block's arguments.
        fXModId = findOrDeclareFloat(fArgs.fModel, "XMod", 0.0f);
    }

    void cPhaserBlock::prepare(float iSampleRate)
    {
        abcFilter::prepare(iSampleRate);
        // Makes the next render work out the stage count and the LFO increments again, as both
        // depend on the sample rate.
        fLastStages = fLastRate = -1.0f;
        // The cutoff argument shrinks as the rate grows, 0.001 at 44100 Hz and 0.0005 at 88200 Hz,
        // so the smoothing takes about the same time at either rate.
        fSmoother.setCutoff((44100.0f / iSampleRate) * 0.001f);
        for (cChannel& channel : fChannels)
        {
            channel.fLfo.fSamplePeriod = 1.0f / iSampleRate;
            channel.fSmoothing = 0.0f;
        }
        // The ramps advance once per batch of 64 samples, so the lengths are counted in batches:
        // 0.1 s at 44100 Hz is 4410 / 64, cut to 68 steps, and the 0.05 s for feedback gives 34.
        fLevelRamp.fSteps = truncToInt32(iSampleRate * 0.1f / 64.0f);
        fLevelRamp.fMaxStep = 0.01f * 44100.0f / iSampleRate;
        fFeedbackRamp.fSteps = truncToInt32(iSampleRate * 0.05f / 64.0f);
        fFeedbackRamp.fMaxStep = 0.05f * 44100.0f / iSampleRate;
        fHostPhase.fSampleTime = 1.0 / iSampleRate;
    }

    // Puts both ramps back to the step state they were constructed with. render sets fActive
    // before it calls this on activation, otherwise the early return would skip the work.
    void cPhaserBlock::reset()
    {
        if (!fActive)
            return;
        fLevelRamp.fStepIndex = -1;
        fFeedbackRamp.fStepIndex = -1;
    }

    // An amount of 0.5 is neutral; above it the value moves towards 1, below it towards 0, in
    // proportion to the distance left. With value 0.75 and XMod 0.5, an amount of 0.75 gives e =
    // 0.25 and 0.8125, while 0.25 gives e = -0.25 and 0.5625.
    float cPhaserBlock::pushedByXMod(float iValue, float iAmount, float iXMod) const
    {
        if (iXMod == 0.0f || iAmount == 0.5f)
            return iValue;
        const float e = (iAmount - 0.5f) * iXMod * 2.0f;
        return e > 0.0f ? iValue + (1.0f - iValue) * e : iValue * (1.0f + e);
    }

    // The lead of the second channel's LFO over the first, in cycles: a quarter or a half
    // depending on the shape, and zero in mono.
    float cPhaserBlock::stereoOffset() const
    {
        if (!fStereo)
            return 0.0f;
        return fShapeIndex < 3 || fShapeIndex == 5 ? 0.25f : 0.5f;
    }

    void cPhaserBlock::render(cAudioBatchBuffer& ioBatch)
    {
        if (fEnable.get() < 0.5f)
        {
            fActive = false;
            return;
        }
        // First batch after being disabled: the unset count makes the stages section run, and that
        // in turn makes the phase section run.
        if (!fActive)
        {
            fActive = true;
            fLastStages = fLastModStereo = -1.0f;
            fStageCount = kStagesUnset;
            reset();
        }
        // The tail length grows with the stage count and Phase: 20 stages at 0.33 give 6.6 + 0.99,
        // cut to 7. It is 0 until both have been read once.
        if (!fTail.keepsSounding(ioBatch, [this] {
                if (fStageCount == 0 || fStageCount == kStagesUnset || fLastPhase < 0.0f)
                    return 0;
                return truncToInt32(static_cast<float>(fStageCount) * fLastPhase + 0.99f);
            }))
            return;

        const float stages = fStages.get();
        if (stages != fLastStages || fStageCount == kStagesUnset)
        {
            fLastStages = stages;
            fStagesSet = truncToInt32(stages + 0.5f);
            // The chain grows with the sample rate to keep its sound: 20 stages stay 20 at 44100
            // Hz and become 44 at 96000 Hz. The clamp keeps the count inside the memory arrays.
            const uint32_t n = static_cast<uint32_t>(std::clamp(
                truncToInt32((fSampleRate / 44110.0f) * static_cast<float>(fStagesSet) + 0.5f), 1, int32_t(kMaxStages)));
            if (fStageCount != kStagesUnset && n > fStageCount)
            {
                for (cChannel& channel : fChannels)
                {
                    uint32_t count = fStageCount;
                    if (count == 0)
                    {
                        channel.fStageIn[0] = channel.fStageOut[0] = 0.0f;
                        channel.fFeedbackMemory = 0.0f;
                        count = 1;
                    }
                    // New stages start from the memories of the last stage, so the chain does not click.
                    for (uint32_t k = count; k < n; ++k)
                    {
                        channel.fStageIn[k] = channel.fStageIn[k - 1];
                        channel.fStageOut[k] = channel.fStageOut[k - 1];
                    }
                }
                fLastModShape = -1.0f;
            }
            fStageCount = n;
            // The base amount divides by the number of stages, so it has to be worked out again
            // below.
            fLastPhase = -1.0f;
        }

        const float phase = fPhase.get();
        if (phase != fLastPhase)
        {
            // Phase 0.33 with 20 stages gives 10.56 / 20 = 0.528. The divisor is the count before
            // rate scaling, so the sample rate does not move the sweep.
            fLastPhase = phase;
            // Stages below one would divide by zero.
            fBaseAmount = std::max(0.01f, phase * 32.0f / static_cast<float>(std::max(fStagesSet, 1)));
        }

        const float xmod = fArgs.fModel->getFloat(fXModId);
        const float feedback = pushedByXMod(fFeedback.get(), fXMod2Feedback.get(), xmod);
        float feedbackNow = 0.0f;
        // The stages pass all frequencies at unit gain, so feedback held at 0.97 or below keeps
        // the loop gain under one and the resonance decays.
        fFeedbackRamp.next(std::max(0.01f, std::min(feedback, 0.97f)), feedbackNow);
        fFeedbackNow = feedbackNow;

        const float shape = fModShape.get();
        const float shapeInvert = fModShapeInvert.get();
        if (shape != fLastModShape || shapeInvert != fLastModShapeInvert)
        {
            fLastModShape = shape;
            fLastModShapeInvert = shapeInvert;
            fShapeIndex = static_cast<uint32_t>(truncToInt32(shape));
            const tLfoShape function = lfoShapeByIndex(fShapeIndex, shapeInvert >= 0.5f);
            // An index without a shape function leaves the previous function in place.
            if (function != nullptr)
            {
                for (int c = 0; c < 2; ++c)
                {
                    fChannels[c].fLfo.fShape = function;
                    if (c > 0)
                        fChannels[c].fSmoothing = 0.0f;
                }
            }
            fLastModStereo = fLastRate = -1.0f;
        }

        const float modDepth = fModDepth.get();
        if (modDepth != fLastModDepth)
        {
            fLastModDepth = modDepth;
            fDepth = 2.0f * modDepth;
        }

        float rate;
        float start = 0.0f;
        if (fTempoSync.get() < 0.5f)
        {
            const float r = fModRate.get();
            // Bends the 0 to 1 control into a rate: 0.5 gives 0.45 / 0.5 = 0.9 and 1 gives 0.9 /
            // 0.075 = 12. At 0 the lower bound of 0.01 keeps the LFO moving.
            rate = std::max(0.01f, 12.0f * 0.075f * r / ((1.0f - 0.85f * r) - 0.075f));
        }
        else
        {
            const double bars = fHostPhase.advance(kBatchFrames);
            const double length = std::max(static_cast<double>(fModRate.get()), 0.01);
            const double cycles = bars / length;
            // Only the fraction of a cycle counts: position 2.25 with length 0.5 is 4.5 cycles, so
            // the LFO starts the batch at 0.5. Setting it in each batch keeps the sweep locked to
            // the host.
            start = static_cast<float>(cycles - std::floor(cycles));
            rate = static_cast<float>(fHostPhase.fRate / length);
            for (int c = 0; c < 2; ++c)
                fChannels[c].fLfo.fPhase = wrapPhase(start + static_cast<float>(c) * stereoOffset());
        }

        const float modStereo = fModStereo.get();
        if (modStereo != fLastModStereo)
        {
            fLastModStereo = modStereo;
            fStereo = modStereo >= 0.5f;
            for (int c = 0; c < 2; ++c)
            {
                // Repeats the phase setting made for tempo sync, because stereoOffset depends on
                // the fStereo just changed. Free-running, start is 0 and the sweep begins anew.
                fChannels[c].fLfo.fPhase = wrapPhase(start + static_cast<float>(c) * stereoOffset());
                fChannels[c].fSmoothing = 0.0f;
            }
            fLastRate = -1.0f;
        }

        if (rate != fLastRate)
        {
            fLastRate = rate;
            const bool halved =
                fStereo && (fShapeIndex == 2 || fShapeIndex == 3 || fShapeIndex == 4 || fShapeIndex == 8);
            for (cChannel& channel : fChannels)
                channel.fLfo.setFrequency(halved ? rate * 0.5f : rate);
        }

        float level = 0.0f;
        fLevelRamp.next(pushedByXMod(fLevel.get(), fXMod2Level.get(), xmod), level);
        const float m = std::max(0.0f, std::min(level, 1.0f));
        // Equals (1 + m * feedback) to the power -0.2, which lowers the output as resonance builds
        // up: full level with feedback 0.75 gives 1.75^-0.2, about 0.89.
        const float g = std::pow(10.0f, -0.2f * std::log10(m * feedbackNow + 1.0f));
        fDry = std::sqrt(1.0f - m) * g;
        fWet = std::sqrt(m) * g;

        const int channels = std::min<int>(fNumChannels, ioBatch.fNumChannels);
        // Bounds what enters the chain, so feedback cannot build up without end; Phase 0.33 allows
        // 1.83 either way. The dry signal is not limited.
        const float limit = fLastPhase + 1.5f;
        const uint32_t stageCount = fStageCount;
        const bool smoothed = fShapeIndex > 1;
        for (int k = 0; k < kBatchFrames; ++k)
        {
            // Declared outside the channel loop on purpose: in mono only channel 0 steps its LFO,
            // and channel 1 reuses the amount of the same sample.
            float amount = 0.0f;
            for (int c = 0; c < channels; ++c)
            {
                cChannel& channel = fChannels[c];
                if (fStereo || c == 0)
                {
                    const float v = channel.fLfo.next();
                    amount = (v + 1.0f) * fDepth + fBaseAmount;
                    if (smoothed)
                    {
                        amount = flushDenormal(fSmoother.fLowGain * amount + fSmoother.fPole * channel.fSmoothing);
                        channel.fSmoothing = amount;
                    }
                    // An amount of -1 would make the divisor of the coefficient zero; from 0
                    // upwards the coefficient stays above -1 and at most 1. An amount of 0.528
                    // gives 0.472 / 1.528, about 0.31.
                    amount = std::max(amount, 0.0f);
                }
                if (amount != channel.fLastAmount)
                {
                    channel.fLastAmount = amount;
                    channel.fCoefficient = (1.0f - amount) / (1.0f + amount);
                }
                const float coefficient = channel.fCoefficient;
                float* samples = ioBatch.fChannels[c];
                const float x = samples[k];
                float u = std::min(std::max(x + feedbackNow * channel.fFeedbackMemory, -limit), limit);
                for (uint32_t s = 0; s < stageCount; ++s)
                {
                    // First-order all-pass: the previous input plus the coefficient times the
                    // difference of new input and previous output. Each stage feeds the next
                    // through u.
                    const float y = flushDenormal((u - channel.fStageOut[s]) * coefficient + channel.fStageIn[s]);
                    channel.fStageIn[s] = u;
                    channel.fStageOut[s] = y;
                    u = y;
                }
                channel.fFeedbackMemory = u;
                samples[k] = u * fWet + x * fDry;
            }
        }
    }

    std::shared_ptr<iBlock>& createPhaserBlock(std::shared_ptr<iBlock>& oBlock, const cBlockConstructArgs& iArgs)
    {
        cTraceScope trace(isTraceEnabled(), eLogLevel_Debug);
        trace.beginText("Block::createPhaserBlock");
        oBlock = std::make_shared<cPhaserBlock>(iArgs);
        return oBlock;
    }
}
