/*
 * Degrades a band of the signal by holding it on a slower clock and rounding it to coarse steps,
 * then blends it with the input. render first turns the knobs into per-batch values (clock step,
 * step size, smoothing, cutoffs, target gain and mix) and then runs each sample through the band
 * filters, the clocked feedback ring, the quantiser, a slew limit and a low-pass. Filter, ring and
 * clock state lives per channel between batches. prepare must run before render, since it sets the
 * smoothers' cutoffs and resets the state; a change of the reset counter resets it again.
 */
#include "BitColorBlock.h"
#include "platform/common/MathConstants.h"

#include "EffectSupport.h"

#include "platform/audio/ParamBinding.h"
#include "platform/common/ModelMeta.h"
#include "platform/common/NumericUtils.h"
#include "platform/common/TraceScope.h"

#include <algorithm>
#include <cmath>

namespace Block
{
    namespace
    {
        using QVR::Math::kPiF;

        float clampUnit(float iValue) { return std::min(std::max(iValue, 0.0f), 1.0f); }

        // The raw position read upward: reversed when the meta spec's range runs downward.
        float upwardPosition(Model::cFloatParam& iParam)
        {
            const Model::cMetaData& meta = iParam.getMeta();
            const float raw = iParam.get();
            // With a downward range a raw 0.3 reads as 0.7, so a higher result stands for a higher
            // scaled value either way.
            return meta.fScale.fMax > meta.fScale.fMin ? raw : 1.0f - raw;
        }
    }

    cBitColorBlock::cBitColorBlock(const cBlockConstructArgs& iArgs)
        : abcFilter(iArgs), fLowCut(makeOnePole()), fHighCut(makeOnePole()), fBitSmoother(makeOnePole()),
          fRateSmoother(makeOnePole()), fGainSmoother(makeOnePole()), fMixSmoother(makeOnePole())
    {
        bindParam(fEnable, fArgs, "Enable", 0.0f);
        bindParam(fMix, fArgs, "Mix", 1.0f);
        const struct
        {
            Model::cFloatParam* param;
            const char* name;
            float defaultValue;
            int type;
            float minimum;
            float maximum;
            float fifth;
        } smoothed[] = {
            {&fFilterLo, "FilterLo", 0.0f, 1, 20.0f, 20000.0f, 0.5f},
            {&fFilterHi, "FilterHi", 1.0f, 1, 20.0f, 20000.0f, 0.5f},
            {&fDegradeSR, "DegradeSR", 0.5f, 11, 10.0f, 44100.0f, 200.0f},
            {&fBitDepth, "BitDepth", 0.5f, 11, 1.0f, 24.0f, 5.0f},
            {&fRoundError, "RoundError", 0.5f, 25, 0.0f, 1.0f, 0.5f},
            {&fStereo, "Stereo", 1.0f, 24, 0.0f, 1.0f, 0.5f},
            {&fFocus, "Focus", 1.0f, 24, 0.0f, 1.0f, 0.5f},
        };
        for (const auto& entry : smoothed)
            bindSmoothedParam(*entry.param, fArgs, entry.name,
                              Model::makeMetaSpec(entry.defaultValue, entry.type, entry.minimum, entry.maximum,
                                                  entry.fifth, "%f"),
                              false);
        bindParam(fDegradeModRate, fArgs, "DegradeModRate", 0.1f);
        bindParam(fDegradeModDepth, fArgs, "DegradeModDepth", 0.1f);
        bindParam(fAliasSmoothing, fArgs, "AliasSmoothing", 0.0f);
        bindParam(fAA2, fArgs, "AA2", 0.5f);
        bindParam(fAA3, fArgs, "AA3", 0.5f);
        bindParam(fFeedback, fArgs, "Feedback", 0.5f);
        fResetCounterId = findOrDeclareFloat(fArgs.fModel, "FX_ResetCounter", 0.0f);
        // Registers this object for changes of the reset counter, which arrive in objectChanged;
        // the destructor clears the listeners so that none is left pointing at a dead block.
        fListeners.add(fArgs.fModel, fArgs.fObserverHandle, fResetCounterId, 0, this, false);
    }

    cBitColorBlock::~cBitColorBlock() { fListeners.clear(); }

    void cBitColorBlock::resetState()
    {
        fChannels[1].fClockPhase = 0.5f;
        fLfoPhase = 0.0f;
        // render's d lies between 0 and 1, so -1 can't match it and the next batch that renders
        // sets both filter cutoffs afresh.
        fLastD = -1.0f;
        fLowEffective = 0.0f;
        fHighEffective = 1.0f;
        for (cChannel& channel : fChannels)
        {
            channel.fRingPosition = 0;
            // The ring stores the signal raised by 1, so 1.0 is silence; the quantiser takes the 1
            // off again.
            std::fill(channel.fRing, channel.fRing + kRingSize, 1.0f);
            channel.fSlew = channel.fSmooth = 0.0f;
            channel.fHigh1In = channel.fHigh1Out = channel.fHigh2In = channel.fHigh2Out = 0.0f;
            channel.fLow1 = channel.fLow2 = 0.0f;
        }
        fSmoothedBits = fBitDepth.getScaled();
        fSmoothedRate = fDegradeSR.get();
        fSmoothedGain = 1.0f;
        fSmoothedMix = fMix.get();
    }

    void cBitColorBlock::prepare(float iSampleRate)
    {
        abcFilter::prepare(iSampleRate);
        // The bit and rate smoothers are stepped once per batch, the gain and mix smoothers below
        // once per sample.
        fBitSmoother.setCutoff(320.0f / iSampleRate);
        fRateSmoother.setCutoff(320.0f / iSampleRate);
        fGainSmoother.setCutoff(10.0f / iSampleRate);
        fMixSmoother.setCutoff(10.0f / iSampleRate);
        resetState();
    }

    void cBitColorBlock::objectChanged(int iId, int, Model::cNotificationItem*)
    {
        if (iId == fResetCounterId)
            resetState();
    }

    void cBitColorBlock::render(cAudioBatchBuffer& ioBatch)
    {
        if (fEnable.get() < 0.5f || ioBatch.isSilent())
            return;
        const float sampleRate = fSampleRate;
        const float fb = fFeedback.get();
        // Makes up for the (1 - fb) share with which the ring takes in new values: at fb = 0.5 the
        // input is raised by about 1.63.
        fFeedbackScale = 1.0f / (1.0f - 0.77f * fb);
        // The smoothers would keep a value that is not a number for good: such knob values are skipped.
        const float rawRate = fDegradeSR.get();
        if (std::isfinite(rawRate))
            fSmoothedRate = onePoleLow(fRateSmoother, rawRate, fSmoothedRate);
        // The rate is smoothed as a raw knob position and scaled afterwards, so it glides along
        // the knob's own curve; the bit depth is smoothed in scaled units.
        const float rate = fDegradeSR.getMeta().scale(fSmoothedRate);
        const float modDepth = fDegradeModDepth.get();
        // The modulation range is held as fourth roots, and the LFO moves between them before the
        // result is raised to the fourth power again. At depth 0 a rate of 441 at 44100 Hz gives
        // 0.32 clock ticks per sample.
        const float stepLo = std::pow((1.0f - modDepth) * rate * 32.0f / sampleRate, 0.25f);
        const float stepHi = std::pow((1.0f + modDepth) * rate * 32.0f / sampleRate, 0.25f);
        float mix = fMix.get();
        const float aliasSmoothing = fAliasSmoothing.get();
        // Sets how fast a new held value fades in over a clock period: at 0.5 the fade is done
        // after half the period, at 0 it is practically a jump.
        const float t = 1.0f / (aliasSmoothing + 0.00001f);
        // An offset of 0.5 rounds to the nearest step; at full round error it is 0.001, which
        // nearly cuts toward zero.
        fRoundingOffset = 0.5f - fRoundError.getScaled() * 0.499f;
        const float d0 = fRoundingOffset;
        const float stereoOffset = fStereo.getScaled() * 0.5f;
        const float bits = fBitDepth.getScaled();
        if (std::isfinite(bits))
            fSmoothedBits = onePoleLow(fBitSmoother, bits, fSmoothedBits);
        const float u = fSmoothedBits;
        // a is the number of steps per unit and b the step size: 3 bits give a = 4 and b = 0.25. c
        // lowers the level of coarse settings, down to 0.2 at 1 bit.
        const float a = std::pow(2.0f, u - 1.0f);
        const float b = 1.0f / a;
        const float v = clampUnit(1.0f - std::pow(b, 0.57f));
        const float c = 1.0f - (1.0f - std::pow(v, 1.5f)) * 0.8f;

        const float r = fDegradeModRate.get();
        // Maps the knob to 0 Hz at 0, 0.25 Hz at 0.5 and 440 Hz at 1, and advances the phase by 64
        // samples' worth.
        fLfoPhase += r * 0.0005681818f / (1.0f - r * 0.99886364f - 0.0005681818f) * 440.0f * 64.0f / sampleRate;
        fLfoPhase = fLfoPhase - std::floor(fLfoPhase);
        // A phase that is not a number fails this test too and starts over, else it would stay for
        // good.
        if (!(fLfoPhase >= 0.0f && fLfoPhase < 1.0f))
            fLfoPhase = 0.0f;
        const float x = 2.0f * fLfoPhase - 1.0f;
        const float angle = (std::fabs(x) - 0.5f) * kPiF;
        // A polynomial close to the cosine, with the sign flipped for the second half, makes a
        // sine of the phase: about 1 at 0.25, about -1 at 0.75.
        float s = angle * angle * (angle * angle * 0.03679168f - 0.49558073f) + 0.9988062f;
        if (x > 0.0f)
            s = -s;
        const float f = std::pow((0.5f * s + 0.5f) * (stepHi - stepLo) + stepLo, 4.0f);
        const float clockStep = std::min(std::max(f, 0.0f), 8.0f);

        const bool focusChanged = !fFocus.isRawCurrent();
        const float g = fFocus.get();
        const bool focusOff = g == 0.0f;

        // Smoothing fades out for low rates: l runs from 0 at 20 to 1 at 190, and at 105 (l = 0.5)
        // ay is 0.8 of the knob.
        const float l = clampUnit((rate - 20.0f) / 170.0f);
        const float ay = aliasSmoothing * 0.8f * l / (0.6f * l + 0.2f);
        // w runs from 0 at 1 bit to 1 at 4 bits, so the slew limit acts only on the coarsest
        // depths. When aA is almost 0 the limit is 10000, which avoids the division and in effect
        // switches it off.
        const float w = clampUnit((u - 1.0f) / 3.0f);
        const float aA = fAA2.get() * (1.0f - w) * ay;
        const float slewMax = aA < 0.00001f ? 10000.0f : 1.0f / (aA * aA * 0.008f * sampleRate);
        // The low-pass acts most at 4 bits and fades out toward 1 and 10 bits. q = 1 puts its
        // cutoff at 20000 Hz, q = 0.5 at 992 Hz and q = 0 at 200 Hz.
        const float bigX = clampUnit((u - 4.0f) / 6.0f);
        const float q = 1.0f - fAA3.get() * (1.0f - bigX) * w * ay;
        const float fc = q * 0.04f / (1.0f - 0.92f * q - 0.04f) * 19800.0f + 200.0f;
        const float smoothK = 1.0f - std::exp(-2.0f * kPiF * fc / sampleRate);
        const float bigW = clampUnit((rate - 20000.0f) / 24098.0f);
        const float bigV = clampUnit((u - 21.0f) / 2.5f);
        // With both rate and depth at the top, such as 44100 and 24 bits, the mix target reaches 0
        // and the output settles on the plain input.
        mix = mix * (1.0f - bigV * bigW);
        fMixTarget = mix;

        float d = 0.0f;
        bool dChanged = false;
        if (!focusChanged)
        {
            const float gBits = clampUnit((upwardPosition(fBitDepth) - 0.5f) * 2.0f);
            const float eRate = clampUnit((upwardPosition(fDegradeSR) - 0.5f) * 2.0f);
            // The lower of the two knobs counts, each only above its middle: positions 0.9 and 0.7
            // give 0.8 and 0.4, so d = 0.4.
            d = std::min(eRate, gBits);
        }
        dChanged = d != fLastD;
        fLastD = d;

        const bool hiChanged = !fFilterHi.isRawCurrent();
        if (hiChanged || focusChanged || dChanged)
        {
            const float h = fFilterHi.get();
            float cutoff;
            if (focusOff)
            {
                // With focus at 0 the filters open as the degrading eases: h = 0.5 and d = 0.4
                // give 0.7, while the low side shrinks toward 0 in the same way.
                fHighEffective = (1.0f - h) * d + h;
                cutoff = fFilterHi.getMeta().scale(fHighEffective);
            }
            else
            {
                fHighEffective = h;
                cutoff = fFilterHi.getScaled();
            }
            fHighCut.setCutoff(cutoff / sampleRate);
        }
        float gainTarget;
        const bool loChanged = !fFilterLo.isRawCurrent();
        if (loChanged || focusChanged || dChanged)
        {
            const float lo = fFilterLo.get();
            float cutoff;
            if (focusOff)
            {
                fLowEffective = (0.0f - lo) * d + lo;
                cutoff = fFilterLo.getMeta().scale(fLowEffective);
            }
            else
            {
                fLowEffective = lo;
                cutoff = fFilterLo.getScaled();
            }
            fLowCut.setCutoff(cutoff / sampleRate);
        }
        // A narrower band is made louder when focus is 0: a high of 0.7 and a low of 0.3 give open
        // = 0.6 and a gain of 2.08. The effective positions persist, as they are not renewed in
        // every batch.
        const float open = 1.0f - fHighEffective + fLowEffective;
        gainTarget = focusOff ? open * open * 3.0f + 1.0f : 1.0f;

        const int channels = std::min<int>(fNumChannels, ioBatch.fNumChannels);
        // Ties the second channel's clock to the first at an offset of up to 0.5. The 0.49 bound
        // keeps the sum below 1, so no tick is added.
        if (channels == 2 && fChannels[0].fClockPhase < 0.49f)
            fChannels[1].fClockPhase = fChannels[0].fClockPhase + stereoOffset;

        for (int k = 0; k < kBatchFrames; ++k)
        {
            fSmoothedMix = onePoleLow(fMixSmoother, mix, fSmoothedMix);
            fSmoothedGain = onePoleLow(fGainSmoother, gainTarget, fSmoothedGain);
            for (int ch = 0; ch < channels; ++ch)
            {
                cChannel& channel = fChannels[ch];
                float& sample = ioBatch.fChannels[ch][k];
                const float in = sample;
                float y = onePoleHigh(fLowCut, fSmoothedGain * in, channel.fHigh1In, channel.fHigh1Out);
                if (focusOff)
                    y = onePoleHigh(fLowCut, y, channel.fHigh2In, channel.fHigh2Out);
                y = onePoleLow(fHighCut, y, channel.fLow1);
                if (focusOff)
                    y = onePoleLow(fHighCut, y, channel.fLow2);
                const float kept = y;

                channel.fClockPhase += clockStep;
                // Only whole ticks write to the ring, and the fraction stays: 0.7 + 0.32 = 1.02
                // makes one tick and leaves 0.02. The clamp on clockStep holds n to 8 or less.
                const int32_t n = truncToInt32(channel.fClockPhase);
                if (n > 0)
                {
                    int32_t slot = channel.fRingPosition;
                    for (int32_t j = 1; j <= n; ++j)
                    {
                        slot = (channel.fRingPosition + j) % kRingSize;
                        const float m = kept * fFeedbackScale + 1.0f;
                        // Blends the new value with what the slot held one trip round the ring
                        // ago, so the echo's delay is counted in clock ticks and grows as the
                        // clock slows.
                        channel.fRing[slot] = (channel.fRing[slot] - m) * fb + m;
                    }
                    channel.fRingPosition = slot;
                    channel.fClockPhase -= static_cast<float>(n);
                }
                const auto quantise = [&](float iValue) {
                    const float centred = iValue - 1.0f;
                    // The offset takes the sign of the value, so both polarities round alike. With
                    // a = 4, 0.2 becomes 1 step at offset 0.5 and 0 steps at 0.001.
                    const int32_t steps = truncToInt32(centred >= 0.0f ? centred * a + d0 : centred * a - d0);
                    return static_cast<float>(steps) * b * c;
                };
                const float current = quantise(channel.fRing[channel.fRingPosition]);
                const float previous = quantise(channel.fRing[(channel.fRingPosition + kRingSize - 1) % kRingSize]);
                const float i = clampUnit(channel.fClockPhase * t);
                float nValue = i * (current - previous) + previous;
                if (std::fabs(nValue) < 1e-9f)
                    nValue = 0.0f;
                const float diff = nValue - channel.fSlew;
                if (std::fabs(diff) >= 0.000001f)
                    nValue = channel.fSlew + (diff < 0.0f ? -1.0f : 1.0f) * std::min(slewMax, std::fabs(diff));
                channel.fSlew = nValue;
                channel.fSmooth += (nValue - channel.fSmooth) * smoothK;
                // The part the filters removed comes back in proportion to focus. For in = 0.8,
                // kept = 0.5, g = 1, fSmooth = 0.4 and a mix of 0.5 the output is 0.75.
                sample = in + fSmoothedMix * ((in - kept) * g + channel.fSmooth - in);
            }
        }
    }

    std::shared_ptr<iBlock>& createBitColorBlock(std::shared_ptr<iBlock>& oBlock, const cBlockConstructArgs& iArgs)
    {
        cTraceScope trace(isTraceEnabled(), eLogLevel_Debug);
        trace.beginText("Block::createBitColorBlock");
        // Replaces whatever the caller's pointer held and returns that same reference, not a new
        // pointer.
        oBlock = std::make_shared<cBitColorBlock>(iArgs);
        return oBlock;
    }
}
