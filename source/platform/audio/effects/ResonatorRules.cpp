/*
 * Holds the arithmetic and the small per-batch state machines used around a comb resonator. Pitch
 * and tone settings become periods, gains and cutoffs, the cutoffs as fractions of the sample
 * rate. The tail decides whether a batch is rendered at all; the mix fixes its gain steps in begin
 * and stores the reached gains in end, which has to follow the last frame.
 */
#include "ResonatorRules.h"

#include "EffectSupport.h"

#include "platform/common/NumericUtils.h"

#include <algorithm>
#include <cmath>

namespace Block
{
    double noteFrequency(double iNote) { return 440.0 * std::pow(2.0, (iNote - 69.0) / 12.0); }

    float notePeriod(double iNote, float iSampleRate)
    {
        return 1.0f / static_cast<float>(noteFrequency(iNote) / iSampleRate);
    }

    int32_t noteLineCapacity(double iNote, float iSampleRate)
    {
        // Negating before the truncation and subtracting from 1 gives the whole part of the period
        // plus one: note 69 at 44100 Hz has a period of 100.23 samples, so 1 - (-100) = 101.
        return 1 - truncToInt32(-1.0 / (noteFrequency(iNote) / iSampleRate));
    }

    float decayFeedback(float iDecay, float iPeriod, float iSampleRate)
    {
        return std::pow(10.0f, ((iDecay - 1.0f) * 48.0f) / (iSampleRate / iPeriod) / 20.0f);
    }

    float dampCutoff(float iDampen, float iSampleRate)
    {
        return static_cast<float>(noteFrequency(iDampen * 64.0f)) / iSampleRate;
    }

    float softenCutoff(float iSoften, float iSampleRate)
    {
        return 1000.0f * std::pow(2.0f, (0.5f - iSoften) * 4.0f) / iSampleRate;
    }

    void retuneToneFilter(float iValue, float& ioLastValue, bool& oOn, cOnePoleFilter& ioFilter,
                          float (*iCutoff)(float, float), float iSampleRate)
    {
        if (iValue == ioLastValue)
            return;
        ioLastValue = iValue;
        oOn = iValue > 0.0f;
        if (oOn)
            ioFilter.setCutoff(iCutoff(iValue, iSampleRate));
    }

    float cResonator::step(float iInput, float iFadeGain, bool iDamp, const cOnePoleFilter& iDampFilter)
    {
        float y = readAllPass();
        if (iDamp)
        {
            const float raw = y;
            y = flushDenormal(iDampFilter.fHighGain * (y - fDampIn) + iDampFilter.fPole * fDampOut);
            fDampIn = raw;
            fDampOut = y;
        }
        // The fade gain scales the fed-back part too, so a gain below 1 also shortens the ringing.
        write((iInput - y * fFeedback) * iFadeGain);
        return y;
    }

    bool cResonatorTail::begin(cAudioBatchBuffer& ioBatch, float iLastDecay, float iSampleRate, float& ioPreviousWet)
    {
        if (!ioBatch.isSilent())
        {
            fCounter = -1;
            return true;
        }
        if (iLastDecay < 1.0f)
        {
            if (fCounter < 0)
            {
                if (iLastDecay < 0.0f)
                {
                    fCounter = 0;
                    ioPreviousWet = -1.0f;
                    return false;
                }
                // log10(0.000001) is -6, so decay 0.5 at 44100 Hz gives about 220500 frames, or 5
                // seconds.
                fCounter = std::max(0, truncToInt32(std::log10(0.000001f) * iSampleRate * 0.41666666f /
                                                    (iLastDecay - 1.0f)));
            }
            // Tested before the subtraction, so a last partial batch is still rendered. The
            // counter then stays at 0 until sound sets it back to -1.
            if (fCounter == 0)
            {
                ioPreviousWet = -1.0f;
                return false;
            }
            fCounter = std::max(fCounter - kBatchFrames, 0);
        }
        ioBatch.clear();
        ioBatch.fGain = 1.0f;
        return true;
    }

    void cMixInterpolation::begin()
    {
        fRamp = !(fWet == fPreviousWet || fPreviousWet < 0.0f);
        if (fRamp)
        {
            // dry() and wet() add frame + 1 steps, so frame 63 lands on the new gain: wet from 0
            // to 0.5 moves by 0.0078125 per frame.
            fDryStep = (fDry - fPreviousDry) / 64.0f;
            fWetStep = (fWet - fPreviousWet) / 64.0f;
        }
    }

    void cMixInterpolation::end()
    {
        fPreviousDry = fDry;
        fPreviousWet = fWet;
    }
}
