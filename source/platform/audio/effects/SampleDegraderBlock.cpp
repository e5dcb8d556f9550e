/*
 * Reduces the resolution of each batch in place, in amplitude and in time. The knobs give a base
 * number of levels and a base hold length, which are cached until a knob moves; the LFO and then
 * the transient detector multiply copies of them for the current batch, and the last loops apply
 * the result to the samples. Filter memories, the LFO phase and the hold counter live on between
 * batches, so prepare has to run before render and whenever the sample rate changes.
 */
#include "SampleDegraderBlock.h"

#include "EffectSupport.h"

#include "platform/audio/ConfigRecord.h"
#include "platform/audio/ParamBinding.h"
#include "platform/common/NumericUtils.h"
#include "platform/common/TraceScope.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>

namespace Block
{
    namespace
    {
        // The quantiser: truncation toward zero to iLevels steps.
        inline float quantise(float iValue, float iLevels, float iStep)
        {
            // With 4 levels, 0.7 becomes 2.8, then 2, then 0.5, and -0.7 becomes -0.5. Truncation
            // makes the zone around zero twice as wide as the other steps.
            return static_cast<float>(truncToInt32(iLevels * iValue)) * iStep;
        }
    }

    cSampleDegraderBlock::cSampleDegraderBlock(const cBlockConstructArgs& iArgs)
        : abcFilter(iArgs), fLfoSmoother(makeOnePole()), fHostPhase(iArgs.fModel)
    {
        const cConfigRecord config(fArgs.fConfig);
        // The bound leaves room for the value cell that follows a key. The loop stops after the
        // first "ch", so later ones have no effect.
        for (int cell = 0; cell + 1 < config.size(); ++cell)
        {
            if (config.text(cell) != "ch")
                continue;
            const std::string value = config.text(++cell);
            if (value == "in")
                fNumInChannelsId = fArgs.fModel->find("NumInChannels");
            else
                fDetectorChannels = static_cast<int32_t>(
                    std::clamp(std::strtol(value.c_str(), nullptr, 10), long(INT32_MIN), long(INT32_MAX)));
            break;
        }
        bindParam(fEnable, fArgs, "Enable", 1.0f);
        bindParam(fBitDepthEnable, fArgs, "BitDepthEnable", 1.0f);
        bindParam(fSampleRateEnable, fArgs, "SampleRateEnable", 1.0f);
        bindParam(fBitDepth, fArgs, "BitDepth", 0.5f);
        bindParam(fSampleRateKnob, fArgs, "SampleRate", 0.5f);
        bindParam(fLfoRate, fArgs, "LfoRate", 0.4f);
        bindParam(fLfoShape, fArgs, "LfoShape", 0.0f);
        bindParam(fLfoShapeInvert, fArgs, "LfoShapeInvert", 0.0f);
        bindParam(fLfoTempoSync, fArgs, "LfoTempoSync", 0.0f);
        bindParam(fLfoDepth, fArgs, "LfoDepth", 0.0f);
        bindParam(fAttackDepth, fArgs, "AttackDepth", 0.5f);
        bindParam(fDecayDepth, fArgs, "DecayDepth", 0.5f);
        fDetectorFilter.fFrequency = -1.0f;
        fDetectorFilter.fMaxFrequency = 0.45f;
        fDetectorFilter.fDamping = 1.0f;
        fDetectorFilter.fMaxDamping = 1.0f;
        fDetectorFilter.fF = 1.0f;
        fDetectorFilter.fEffectiveDamping = 1.0f;
    }

    void cSampleDegraderBlock::prepare(float iSampleRate)
    {
        abcFilter::prepare(iSampleRate);
        fHeld[0] = fHeld[1] = 0.0f;
        fHoldCounter = 0.0f;
        // Values outside the knobs' range force the next render to recompute; fHold in particular
        // depends on the sample rate.
        fLastBitDepth = fLastSampleRate = -1.0f;
        if (fNumInChannelsId != -1)
            fDetectorChannels = truncToInt32(fArgs.fModel->getFloat(fNumInChannelsId));
        fLfoSmoothed = 0.0f;
        fBatchPeriod = 64.0f / iSampleRate;
        // This filter steps once per batch, not once per frame, so the figure is 64 times the real
        // corner: 5644.8 / 64 = 88.2 Hz.
        fLfoSmoother.setCutoff(5644.8f / iSampleRate);
        fHostPhase.fSampleTime = 1.0 / iSampleRate;
        // Rates per second, so the followers' time constants are 1 s, about 33 ms and 0.8 ms, from
        // slow to fast.
        const float rates[3] = {1.0f, 30.0f, 1250.0f};
        for (int i = 0; i < 3; ++i)
            fPoles[i] = std::exp(-rates[i] / iSampleRate);
        fDetectorFilter.setFrequency(3840.0f / iSampleRate);
    }

    void cSampleDegraderBlock::render(cAudioBatchBuffer& ioBatch)
    {
        if (fEnable.get() < 0.5f || ioBatch.isSilent())
        {
            // Only noted here; the memories are cleared when the next audible, enabled batch
            // arrives, so old sound does not leak into it.
            fRearm = true;
            return;
        }
        if (fRearm)
        {
            fHeld[0] = fHeld[1] = 0.0f;
            for (cDetectorChannel& channel : fDetector)
                channel.fLow = channel.fBand = 0.0f;
            fFollowers[0] = fFollowers[1] = fFollowers[2] = 0.0f;
            fRearm = false;
        }
        const bool bits = fBitDepthEnable.get() > 0.0f;
        if (bits)
        {
            const float bitDepth = fBitDepth.get();
            if (bitDepth != fLastBitDepth)
            {
                fLastBitDepth = bitDepth;
                // This is 2^(8 * depth + 3): 8 levels at 0, 128 at 0.5 and 2048 at 1.
                const float levels = std::exp(((8.0f * bitDepth + 4.0f) - 1.0f) * std::log(2.0f));
                // Never fewer than 4 levels (0 would divide by zero); not a number keeps the last.
                if (!std::isnan(levels))
                    fLevels = std::max(4.0f, levels);
            }
        }
        bool decimate = false;
        if (fSampleRateEnable.get() > 0.0f)
        {
            const float knob = fSampleRateKnob.get();
            if (knob != fLastSampleRate)
            {
                fLastSampleRate = knob;
                // The target rate runs from 750 Hz to 48 kHz. Knob 0.5 gives 6000 Hz, a hold of
                // 7.35 frames at 44100 Hz; knob 1 gives 0.92, which is not above 1 and so leaves
                // decimation off.
                fHold = fSampleRate / (750.0f * std::exp(std::log(64.0f) * knob));
            }
            decimate = fHold > 1.0f;
        }
        if (!bits && !decimate)
            return;

        const float shape = fLfoShape.get();
        const float shapeInvert = fLfoShapeInvert.get();
        if (shape != fLastShape || shapeInvert != fLastShapeInvert)
        {
            fLastShape = shape;
            fLastShapeInvert = shapeInvert;
            // An index outside 0..6 keeps the shape function set before; 7 is handled where the
            // LFO is read.
            fShapeIndex = truncToInt32(shape);
            if (fShapeIndex >= 0 && fShapeIndex < 7)
                fLfo.fShape = lfoShapeByIndex(static_cast<uint32_t>(fShapeIndex), shapeInvert >= 0.5f);
        }
        float rate;
        if (fLfoTempoSync.get() < 0.5f)
            rate = fLfoRate.get() * 11.99f + 0.01f;
        else
        {
            // In sync the phase is derived from the host position in each batch instead of being
            // accumulated, so it follows jumps of the host. The floor of 0.01 on the length
            // prevents a division by zero.
            const double bars = fHostPhase.advance(kBatchFrames);
            const double length = std::max(static_cast<double>(fLfoRate.get()), 0.01);
            const double cycles = bars / length;
            const float phase = static_cast<float>(cycles - std::floor(cycles));
            // A fraction just below 1 in double can round to 1.0f, and a shape expects a phase
            // below 1; such a value, or not a number, restarts at 0.
            fLfo.fPhase = phase >= 0.0f && phase < 1.0f ? phase : 0.0f;
            rate = static_cast<float>(fHostPhase.fRate / length);
        }
        if (rate != fLastRate)
        {
            fLastRate = rate;
            // Cycles per batch, as the LFO advances once per batch: knob 0.4 gives 4.806 Hz, about
            // 0.007 at 44100 Hz.
            fLfo.fIncrement = rate * fBatchPeriod;
        }

        float levels = fLevels;
        float hold = fHold;
        const float lfoDepth = fLfoDepth.get();
        if (lfoDepth != 0.0f)
        {
            // Index 7 takes a new random level every batch.
            float v = fShapeIndex == 7 ? static_cast<float>(teqRand()) / 32767.0f * 2.0f - 1.0f : fLfo.fShape(fLfo.fPhase, fLfo.fMemory);
            fLfo.fPhase += fLfo.fIncrement;
            if (fLfo.fPhase >= 1.0f)
                fLfo.fPhase -= 1.0f;
            // Written as a negated range test so that not a number is caught too, along with a
            // phase that one subtraction could not bring back.
            if (!(fLfo.fPhase >= 0.0f && fLfo.fPhase < 1.0f))
                fLfo.fPhase = wrapLfoPhase(fLfo.fPhase);
            v *= lfoDepth;
            // Shapes 0 and 1 are used as they are; the others are smoothed after the depth was
            // applied, so their depth changes are smoothed as well.
            if (fShapeIndex > 1)
            {
                fLfoSmoothed = flushDenormal(fLfoSmoother.fPole * fLfoSmoothed + fLfoSmoother.fLowGain * v);
                v = fLfoSmoothed;
            }
            // Full swing is a factor of 16 either way; v = -0.5 gives 1/4, turning 128 levels into
            // 32. The same factor goes to the hold, where a larger value is coarser, while more
            // levels are finer.
            const float e = std::pow(2.0f, 4.0f * v);
            if (bits)
                levels = std::max(4.0f, levels * e);
            if (decimate)
            {
                hold *= e;
                decimate = hold > 1.0f;
            }
        }

        const int channels = std::min<int>(fNumChannels, ioBatch.fNumChannels);
        const float attackDepth = fAttackDepth.get();
        const float decayDepth = fDecayDepth.get();
        // 0.5 is the neutral position of both knobs; with both there the detector is skipped and
        // its followers stand still.
        if (attackDepth != 0.5f || decayDepth != 0.5f)
        {
            const float a = 2.0f * (attackDepth - 0.5f);
            const float b = 2.0f * (decayDepth - 0.5f);
            float attackRatio = 0.0f;
            float decayRatio = 0.0f;
            const bool both = fDetectorChannels == 2 && channels == 2;
            const float f = fDetectorFilter.fF;
            const float q = fDetectorFilter.fEffectiveDamping;
            for (int k = 0; k < kBatchFrames; ++k)
            {
                float high = 0.0f;
                for (int ch = 0; ch < (both ? 2 : 1); ++ch)
                {
                    cDetectorChannel& detector = fDetector[ch];
                    // A state-variable filter on the rectified signal: the low state moves first,
                    // using the previous band state, and the high output h is what remains. With
                    // two channels the larger h counts.
                    const float u = std::fabs(ioBatch.fChannels[ch][k]);
                    detector.fLow = detector.fLow + f * detector.fBand;
                    const float h = u - q * detector.fBand - detector.fLow;
                    detector.fBand = flushDenormal(detector.fBand + f * h);
                    high = ch == 0 ? h : std::max(high, h);
                }
                // On a steady input the high output settles at 0; the offset lets all followers
                // settle at the same small value, so the ratios tend to 1 and not to 0/0.
                const float e = high + 0.00001f;
                for (int i = 0; i < 3; ++i)
                    fFollowers[i] = fPoles[i] * fFollowers[i] + (1.0f - fPoles[i]) * e;
                // Followers: 0 slow, 1 middle, 2 fast.
                attackRatio = std::max(attackRatio, fFollowers[2] / fFollowers[1]);
                decayRatio = std::max(decayRatio, fFollowers[0] / fFollowers[2]);
            }
            // This is attackRatio^a * decayRatio^b. Attack depth 0.75 with decay depth 0.5 gives a
            // = 0.5 and b = 0, so an attack ratio of 4 doubles the amounts.
            const float m = std::exp(b * std::log(decayRatio) + a * std::log(attackRatio));
            if (bits)
                levels = std::max(4.0f, levels * m);
            if (decimate)
            {
                hold *= m;
                decimate = hold > 1.0f;
            }
        }
        // Kept for the getters only; fLevels and fHold stay unmodulated, so modulation does not
        // build up from batch to batch.
        fEffectiveLevels = levels;
        fEffectiveHold = hold;

        const float step = 1.0f / levels;
        if (!decimate)
        {
            for (int ch = 0; ch < channels; ++ch)
                for (int k = 0; k < kBatchFrames; ++k)
                    ioBatch.fChannels[ch][k] = quantise(ioBatch.fChannels[ch][k], levels, step);
            return;
        }
        for (int k = 0; k < kBatchFrames; ++k)
        {
            if (fHoldCounter > 0.0f)
                for (int ch = 0; ch < channels; ++ch)
                    ioBatch.fChannels[ch][k] = fHeld[ch];
            else
            {
                for (int ch = 0; ch < channels; ++ch)
                {
                    float& sample = ioBatch.fChannels[ch][k];
                    if (bits)
                        sample = quantise(sample, levels, step);
                    // Stored after quantising, so the repeats need no further rounding.
                    fHeld[ch] = sample;
                }
                // Adding instead of assigning keeps the fraction. From 0, a hold of 2.5 takes new
                // samples at frames 0, 3, 5 and 8, which averages 2.5 frames, and the remainder
                // passes into the next batch.
                fHoldCounter += hold;
            }
            fHoldCounter -= 1.0f;
        }
    }

    std::shared_ptr<iBlock>& createSampleDegraderBlock(std::shared_ptr<iBlock>& oBlock,
                                                       const cBlockConstructArgs& iArgs)
    {
        cTraceScope trace(isTraceEnabled(), eLogLevel_Debug);
        trace.beginText("Block::createSampleDegraderBlock");
        oBlock = std::make_shared<cSampleDegraderBlock>(iArgs);
        return oBlock;
    }
}
