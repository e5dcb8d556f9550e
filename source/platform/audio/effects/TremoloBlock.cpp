/*
 * Applies gain, filter and pan modulation in place, batch by batch. render() settles the enable
 * state, shape and frequency first, then fills one LFO buffer that drives both the gain and the
 * filter cutoff, and refills the same buffer from the second LFO for panning. The amounts reached
 * are stored so the next batch continues without a step. prepare() must run before render() to
 * match LFO periods, ramps and smoothers to the sample rate.
 */
#include "TremoloBlock.h"
#include "platform/common/MathConstants.h"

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
        using QVR::Math::kPiF;

        cParamRamp makeTremoloRamp()
        {
            cParamRamp ramp;
            ramp.fMaxStep = 2205.0f / 44100.0f;
            ramp.fJumpThreshold = 1e-4f;
            ramp.fSteps = truncToInt32(44100.0f * 0.03f / 64.0f);
            ramp.fStepIndex = -1;
            return ramp;
        }

        void setSlew(cSlewLimiter& ioSlew, float iMaxStep)
        {
            ioSlew.fMinStep = 0.016384f;
            ioSlew.fMaxStep = iMaxStep;
            ioSlew.fK = 1.0f - std::exp(-kPiF * iMaxStep / 0.1f);
        }

        // Wraps to one cycle: 1.5 and -0.5 both give 0.5. A tiny negative phase can round up to
        // exactly 1.0 in the subtraction; that case and NaN give 0.
        float wrapped(double iPhase)
        {
            const double phase = iPhase - std::floor(iPhase);
            return phase >= 0.0 && phase < 1.0 ? static_cast<float>(phase) : 0.0f;
        }
    }

    cTremoloBlock::cTremoloBlock(const cBlockConstructArgs& iArgs)
        : abcFilter(iArgs), fHostPhase(iArgs.fModel), fDepthRamp(makeTremoloRamp()), fPanRamp(makeTremoloRamp()),
          fLfoSmoother(makeOnePole()), fPanLfoSmoother(makeOnePole())
    {
        bindParam(fEnable, fArgs, "Enable", 0.0f);
        bindParam(fRate, fArgs, "Rate", 0.4f);
        bindParam(fShape, fArgs, "Shape", 0.0f);
        bindParam(fShapeInvert, fArgs, "ShapeInvert", 0.0f);
        bindParam(fTempoSync, fArgs, "TempoSync", 0.0f);
        bindParam(fDepth, fArgs, "Depth", 0.5f);
        bindParam(fXMod2Depth, fArgs, "XMod2Depth", 0.6f);
        bindParam(fFilterEnable, fArgs, "FilterEnable", 0.0f);
        bindParam(fFilterCutoff, fArgs, "FilterCutoff", 0.46875f);
        bindParam(fFilterDepth, fArgs, "FilterDepth", 0.6f);
        bindParam(fXMod2FilterCutoff, fArgs, "XMod2FilterCutoff", 0.5f);
        bindParam(fXMod2FilterDepth, fArgs, "XMod2FilterDepth", 0.8f);
        bindParam(fPannerDepth, fArgs, "PannerDepth", 0.0f);
        bindParam(fXMod2PannerDepth, fArgs, "XMod2PannerDepth", 0.5f);
        fXModId = findOrDeclareFloat(fArgs.fModel, "XMod", 0.0f);
    }

    void cTremoloBlock::prepare(float iSampleRate)
    {
        abcFilter::prepare(iSampleRate);
        // Makes the next frequency comparison in render() fail, so setFrequency() runs again under
        // the new sample period.
        fLfoFrequency = -1.0f;
        fInvSampleRate = static_cast<float>(1.0 / iSampleRate);
        fHostPhase.fSampleTime = 1.0 / iSampleRate;
        for (cParamRamp* ramp : {&fDepthRamp, &fPanRamp})
        {
            ramp->fSteps = truncToInt32(iSampleRate * 0.03f / 64.0f);
            ramp->fMaxStep = 2205.0f / iSampleRate;
        }
        fLfo.fSamplePeriod = 1.0f / iSampleRate;
        // Halving the period lets both LFOs take the same frequency while the pan LFO runs at half
        // speed.
        fPanLfo.fSamplePeriod = 1.0f / (2.0f * iSampleRate);
        setSlew(fCutoffSlew, 8.82f * 16384.0f / iSampleRate);
        // 564.48 is 64 times 8.82: this limiter is stepped once per batch and the cutoff one once
        // per sample, so both allow the same change over 64 frames.
        setSlew(fDepthSlew, 564.48f * 16384.0f / iSampleRate);
        setSlew(fModCutoffSlew, 441.0f * 16384.0f / iSampleRate);
        setSlew(fResSlew, 441.0f * 16384.0f / iSampleRate);
        fLfoSmoother.setCutoff(88.2f / iSampleRate);
        fPanLfoSmoother.setCutoff(44.1f / iSampleRate);
        fLfoSmoothed = fPanLfoSmoothed = 0.0f;
    }

    void cTremoloBlock::reset()
    {
        // On activation render() sets fActive before calling this; the other order would return
        // here and skip the restart.
        if (!fActive)
            return;
        fDepthRamp.fStepIndex = fPanRamp.fStepIndex = -1;
        fCutoffSlew.fJump = fDepthSlew.fJump = fModCutoffSlew.fJump = fResSlew.fJump = true;
    }

    // An amount of 0.5 is neutral; above it the value is pushed towards 1, below it towards 0.
    // With XMod at 1, a value of 0.4 becomes 0.7 at amount 0.75 and 0.2 at amount 0.25.
    float cTremoloBlock::pushed(float iValue, float iAmount, float iXMod) const
    {
        if (iXMod == 0.0f || iAmount == 0.5f)
            return iValue;
        const float m = (iAmount - 0.5f) * 2.0f * iXMod;
        return m > 0.0f ? iValue + (1.0f - iValue) * m : iValue * (1.0f + m);
    }

    void cTremoloBlock::fillLfo(cLfo& ioLfo, cOnePoleFilter& iSmoother, float& ioSmoothed, float* oValues)
    {
        // Square, ramp and the indices beyond the table step: they are smoothed.
        const bool smoothed = fShapeIndex > 1;
        for (int i = 0; i < kBatchFrames; ++i)
        {
            float y = ioLfo.next();
            if (smoothed)
            {
                ioSmoothed = flushDenormal(y * iSmoother.fLowGain + iSmoother.fPole * ioSmoothed);
                y = ioSmoothed;
            }
            oValues[i] = y;
        }
    }

    void cTremoloBlock::render(cAudioBatchBuffer& ioBatch)
    {
        if (fEnable.get() < 0.5f)
        {
            fActive = false;
            return;
        }
        if (!fActive)
        {
            fActive = true;
            fLfo.fPhase = fPanLfo.fPhase = 0.0f;
            fLfoSmoothed = fPanLfoSmoothed = 0.0f;
            reset();
        }
        if (ioBatch.isSilent())
        {
            // Silence rewinds both LFOs, so in free-running mode the next sound starts at the
            // beginning of a cycle.
            fLfo.fPhase = fPanLfo.fPhase = 0.0f;
            return;
        }
        const float shape = fShape.get();
        const float shapeInvert = fShapeInvert.get();
        if (shape != fShapeValue || shapeInvert != fShapeInvertValue)
        {
            fShapeValue = shape;
            fShapeInvertValue = shapeInvert;
            fShapeIndex = truncToInt32(shape);
            // Only the first four shapes of the table; other indices keep the function.
            if (fShapeIndex >= 0 && fShapeIndex < 4)
                fLfo.fShape = fPanLfo.fShape = lfoShapeByIndex(static_cast<uint32_t>(fShapeIndex), shapeInvert >= 0.5f);
        }
        float frequency;
        if (fTempoSync.get() >= 0.5f)
        {
            // With sync on, the rate value is a cycle length, floored at 0.01 to avoid dividing by
            // zero, and the phase is set from the host position in each sounding batch. At
            // position 3 with length 2 the LFO sits at 0.5 and the pan LFO at 0.75.
            const double bars = fHostPhase.advance(kBatchFrames);
            const double length = std::max(static_cast<double>(fRate.get()), 0.01);
            fLfo.fPhase = wrapped(bars / length);
            fPanLfo.fPhase = wrapped(0.5 * bars / length);
            frequency = static_cast<float>(fHostPhase.fRate / length);
        }
        else
            frequency = fRate.get() * 11.99f + 0.01f;
        if (frequency != fLfoFrequency)
        {
            fLfoFrequency = frequency;
            fLfo.setFrequency(frequency);
            fPanLfo.setFrequency(frequency);
        }
        const float xmod = fArgs.fModel->getFloat(fXModId);
        float lfo[kBatchFrames];
        fillLfo(fLfo, fLfoSmoother, fLfoSmoothed, lfo);
        const int channels = std::min<int>(fNumChannels, ioBatch.fNumChannels);

        float depth = 0.0f;
        // Halved so that full depth gives a gain of 0.5 * lfo + 0.5: 0 at an LFO value of -1 and 1
        // at +1.
        fDepthRamp.next(0.5f * pushed(fDepth.get(), fXMod2Depth.get(), xmod), depth);
        if (depth <= 0.0f && fAmount <= 0.0f)
            fAmount = 0.0f;
        else
        {
            for (int c = 0; c < channels; ++c)
                for (int i = 0; i < kBatchFrames; ++i)
                {
                    // Glides from the previous amount in steps of 1/64, reaching 63/64 of the way
                    // at i = 63; the next batch starts on the target.
                    const float amount =
                        depth == fAmount ? depth : fAmount + (depth - fAmount) * static_cast<float>(i) * 0.015625f;
                    ioBatch.fChannels[c][i] *= amount * lfo[i] + (1.0f - amount);
                }
            fAmount = depth;
        }

        if (fFilterEnable.get() > 0.5f)
        {
            const float cut = pushed(fFilterCutoff.get(), fXMod2FilterCutoff.get(), xmod);
            const float dep = fDepthSlew.step(pushed(fFilterDepth.get(), fXMod2FilterDepth.get(), xmod));
            // One knob sets both resonance and sweep. The damping res is 1.1 up to 0.375 and falls
            // to 0.15 from 0.625 on; the sweep mod is 0 between those points and grows to 0.5 at
            // either end. At 0.8, res is 0.15, t is 0.4 and mod is about 0.109.
            const float res = 1.1f - 0.95000005f * std::min(std::max((dep - 0.5f) * 4.0f + 0.5f, 0.0f), 1.0f);
            const float t = dep < 0.5f ? 2.0f * dep : 1.0f - 2.0f * (dep - 0.5f);
            const float e = std::min(std::max(1.0f - 1.3333334f * t, 0.0f), 1.0f);
            const float mod = 0.5f * e * e;
            for (int i = 0; i < kBatchFrames; ++i)
            {
                const float r = fResSlew.step(res);
                const float c = fCutoffSlew.step(cut);
                // The LFO pulls the cutoff down from c: at +1 it leaves c as it is, and at -1 with
                // mod at 0.5 the target is 0.
                const float v = fModCutoffSlew.step(c * (1.0f - mod * (1.0f - lfo[i])));
                // Maps 0..1 exponentially to 20 Hz..20 kHz, in cycles per sample; 0.5 is about 632
                // Hz.
                const float f = 20.0f * std::pow(1000.0f, v) * fInvSampleRate;
                if (f != fSvfFreq || r != fSvfRes)
                {
                    fSvfFreq = f;
                    fSvfRes = r;
                    const float s = std::sin(kPiF * f);
                    const float k = 1.0f - std::cos(kPiF * f);
                    // fSvfF is worked out from the damping of the previous update, so these two
                    // lines can't be swapped without changing the tuning.
                    fSvfF = std::sqrt(2.0f * k * s / (k * fSvfQ + s));
                    fSvfQ = std::min(fSvfF * r / s, 2.0f - fSvfF);
                }
                for (int ch = 0; ch < channels; ++ch)
                {
                    float& sample = ioBatch.fChannels[ch][i];
                    // The second pass filters the first pass's output through the same fLow and
                    // fBand state of that channel.
                    for (int pass = 0; pass < 2; ++pass)
                    {
                        fLow[ch] = fLow[ch] + fSvfF * fBand[ch];
                        const float high = sample - fSvfQ * fBand[ch] - fLow[ch];
                        fBand[ch] = flushDenormal(fBand[ch] + fSvfF * high);
                        sample = fLow[ch];
                    }
                }
            }
        }

        // Overwrites the tremolo LFO values, so it has to follow the filter section that reads
        // them.
        fillLfo(fPanLfo, fPanLfoSmoother, fPanLfoSmoothed, lfo);
        float pan = 0.0f;
        fPanRamp.next(pushed(fPannerDepth.get(), fXMod2PannerDepth.get(), xmod), pan);
        if (pan <= 0.0f && fPanAmount <= 0.0f)
        {
            fPanAmount = 0.0f;
            return;
        }
        if (channels == 2)
            for (int i = 0; i < kBatchFrames; ++i)
            {
                const float amount =
                    pan == fPanAmount ? pan : fPanAmount + (pan - fPanAmount) * static_cast<float>(i) * 0.015625f;
                const float z = amount * lfo[i];
                // At z = 0 both gains are 1. At z = 0.5 left is about 0.58 and right 1.25; at z =
                // 1 left is silent and right peaks at 4/3.
                ioBatch.fChannels[0][i] *= 1.3333334f - 0.33333334f * (1.0f + z) * (1.0f + z);
                ioBatch.fChannels[1][i] *= 1.3333334f - 0.33333334f * (1.0f - z) * (1.0f - z);
            }
        fPanAmount = pan;
    }

    std::shared_ptr<iBlock>& createTremoloBlock(std::shared_ptr<iBlock>& oBlock, const cBlockConstructArgs& iArgs)
    {
        cTraceScope trace(isTraceEnabled(), eLogLevel_Debug);
        trace.beginText("Block::createTremoloBlock");
        oBlock = std::make_shared<cTremoloBlock>(iArgs);
        return oBlock;
    }
}
