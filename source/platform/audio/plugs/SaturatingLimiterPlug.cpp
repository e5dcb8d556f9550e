/*
 * Limits samples in place with a soft curve followed by a hard clip, and meters how much was
 * clipped. SetParam turns the threshold into a drive and an output gain, while Prepare and any
 * change of block size refresh the meter's decay through updateDecay. Process adds clipped energy
 * to fMeter, which GetFeedback reports in decibels.
 */
#include "SaturatingLimiterPlug.h"

#include <algorithm>
#include <cmath>

namespace
{
    constexpr float kLimiterLn10 = 2.3025851f;
}

int cAESaturatingLimiter::GetParamIndex(const std::string& iName)
{
    if (iName == "threshold")
        return 0;
    if (iName == "dispdecay")
        return 1;
    return -1;
}

void cAESaturatingLimiter::GetParamRange(int iIndex, float* oMin, float* oMax)
{
    if (iIndex == 0)
    {
        *oMin = -100.0f;
        *oMax = 100.0f;
    }
    else if (iIndex == 1)
    {
        *oMin = 1.0f;
        *oMax = 100000.0f;
    }
}

void cAESaturatingLimiter::SetParam(int iIndex, float iValue)
{
    if (iIndex == 0)
    {
        // Drive and output gain undo each other apart from the constant, so the threshold moves
        // the clip level but not the gain of quiet samples. At -6 dB they are about 1.45 and 0.5.
        fDrive = std::exp(kLimiterLn10 * -iValue * 0.05f) * 0.72538453f;
        fOutputGain = std::exp(kLimiterLn10 * iValue * 0.05f);
    }
    else if (iIndex == 1)
    {
        fDisplayDecay = iValue;
        updateDecay();
    }
}

void cAESaturatingLimiter::updateDecay()
{
    if (fBlockSize == 0)
    {
        fBlockDecay = fMeterCoefficient = 0.0f;
        return;
    }
    const float n = fDisplayDecay / 1000.0f * fSampleRate;
    // Over n samples the meter's energy falls by a factor of 10^2.4, or 24 dB; 1000 ms at 48000 Hz
    // makes n 48000.
    const float a = n == 0.0f ? 0.0f : std::exp(std::log(1.0f / std::pow(10.0f, -2.4f)) * (-1.0f / n));
    fMeterCoefficient = 1.0f - a;
    fBlockDecay = std::pow(a, static_cast<float>(fBlockSize * (fStereo ? 2 : 1)));
}

void cAESaturatingLimiter::Prepare(float iSampleRate, int iMaxFrames, bool iStereo)
{
    fSampleRate = iSampleRate;
    fBlockSize = iMaxFrames;
    fStereo = iStereo;
    fMeter = 0.0f;
    updateDecay();
}

float cAESaturatingLimiter::GetFeedback(int)
{
    const float v = fMeter * fMeterCoefficient;
    // The floor keeps the logarithm finite and reads as -250 dB.
    return 20.0f * std::log10(std::max(std::sqrt(v), 3.1622776e-13f));
}

void cAESaturatingLimiter::Process(int iNumFrames, bool iBypass, bool* ioSilent, float* ioLeft, float* ioRight)
{
    if (iNumFrames == 0)
        return;
    if (iNumFrames != fBlockSize)
    {
        fBlockSize = iNumFrames;
        updateDecay();
    }
    if (iBypass)
    {
        fMeter = 0.0f;
        return;
    }
    float sums[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    if (!*ioSilent)
    {
        // Without a separate right buffer one pass is enough; a second would shape the same
        // samples twice.
        const bool stereo = fStereo && ioRight != nullptr && ioRight != ioLeft;
        for (int channel = 0; channel < (stereo ? 2 : 1); ++channel)
        {
            float* samples = channel == 0 ? ioLeft : ioRight;
            for (int i = 0; i < iNumFrames; ++i)
            {
                // Adding and subtracting 8 rounds tiny values to zero, so this must not be
                // simplified away.
                const float f = (fDrive * samples[i] + 8.0f) - 8.0f;
                const float clipped = std::min(1.0f, std::max(-1.0f, f));
                // At the clip point the curve gives 1.54 - 0.54 = 1, so the output there equals
                // fOutputGain.
                const float g = 1.54f * clipped - 0.54f * clipped * clipped * clipped;
                samples[i] = g * fOutputGain;
                // The meter counts what the clip point cut off; below it the curve only bends.
                sums[i & 3] += (f - clipped) * (f - clipped);
            }
        }
    }
    // Silent blocks add nothing, so the meter just decays.
    fMeter = ((((sums[0] + fMeter) + sums[1]) + sums[2]) + sums[3]) * fBlockDecay;
    fMeter = (fMeter + 0.0001f) - 0.0001f;
}
