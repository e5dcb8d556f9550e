/*
 * Multiplies blocks by a gain that moves smoothly to its target, with both plugs sharing one ramp
 * routine. Parameters set a target gain; Process hands the target, the current gain and two speeds
 * to the ramp, which changes the buffers in place and stores the gain it reached. The first plug
 * computes its target at once in SetParam, the second marks it stale and computes it at the next
 * Process or Prepare. Prepare supplies the speeds, so it has to run before a glide can move.
 */
#include "GainPlugs.h"
#include "platform/common/MathConstants.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace
{
    using QVR::Math::kTwoPiF;
    constexpr float kLn10 = 2.3025851f;

    float fastCoefficient(float iSampleRate) { return 1.0f - std::exp(-kTwoPiF * std::min(40.0f / iSampleRate, 0.49999f)); }
    float slowCoefficient(float iSampleRate, int iMaxFrames)
    {
        // The limit keeps the step below about 0.957 for large blocks, so the gain cannot reach or
        // pass its target in one call. 512 frames at 48000 Hz give about 0.49.
        return 1.0f - std::exp(-kTwoPiF * std::min(static_cast<float>(iMaxFrames) * 10.0f / iSampleRate, 0.49999f));
    }
    void multiply(int iNumFrames, float* ioSamples, float iGain)
    {
        for (int i = 0; i < iNumFrames; ++i)
            ioSamples[i] *= iGain;
    }
}

void applyGainRamp(int iNumFrames, bool iBypass, bool* ioSilent, float* ioLeft, float* ioRight, float* ioCurrent,
                   float iTarget, float iFastCoefficient, float iSlowCoefficient)
{
    float target = iTarget;
    // Targets within a hair of 0 or 1 become exact, because the settled path below compares with
    // == to mute or to skip the work.
    if (std::fabs(target) < 1e-9f)
        target = 0.0f;
    else if (std::fabs(target - 1.0f) < 1e-9f)
        target = 1.0f;
    // In mono both pointers may be the same buffer, and scaling it twice would square the gain.
    const bool stereo = ioRight != nullptr && ioRight != ioLeft;

    if (std::fabs(*ioCurrent - target) >= 0.0001f)
    {
        // Nothing audible is produced, so the gain takes one slow step for the call and the
        // buffers stay as they are.
        if (iBypass || *ioSilent)
        {
            *ioCurrent = *ioCurrent + (target - *ioCurrent) * iSlowCoefficient;
            return;
        }
        float g = *ioCurrent;
        for (int i = 0; i + 4 <= iNumFrames; i += 4)
        {
            const float step = (target - g) * iFastCoefficient;
            // The four frames spread the step in quarters: from 1.0 with a step of -0.4 the gains
            // are 1.0, 0.9, 0.8 and 0.7, and the next group starts at 0.6.
            const float gains[4] = {g, g + 0.25f * step, g + 0.5f * step, g + 0.75f * step};
            for (int k = 0; k < 4; ++k)
            {
                ioLeft[i + k] *= gains[k];
                if (stereo)
                    ioRight[i + k] *= gains[k];
            }
            g = g + step;
        }
        *ioCurrent = g;
        return;
    }

    *ioCurrent = target;
    // At a gain of exactly one the samples are already right.
    if (iBypass || *ioSilent || target == 1.0f)
        return;
    if (target != 0.0f)
    {
        multiply(iNumFrames, ioLeft, target);
        if (stereo)
            multiply(iNumFrames, ioRight, target);
        return;
    }
    // Raising the flag tells the caller that the zeroed block carries no signal.
    std::fill(ioLeft, ioLeft + iNumFrames, 0.0f);
    if (stereo)
        std::fill(ioRight, ioRight + iNumFrames, 0.0f);
    *ioSilent = true;
}

int cAEGainPlug::GetParamIndex(const std::string& iName)
{
    if (iName == "gain")
        return eParam_Gain;
    if (iName == "db")
        return eParam_Db;
    if (iName == "legacyReset")
        return eParam_LegacyReset;
    return -1;
}

void cAEGainPlug::GetParamRange(int, float* oMin, float* oMax)
{
    *oMin = -100.0f;
    *oMax = 100.0f;
}

void cAEGainPlug::SetParam(int iIndex, float iValue)
{
    if (iIndex == eParam_Gain)
        fGain = iValue;
    else if (iIndex == eParam_Db)
        fDb = iValue;
    else if (iIndex == eParam_LegacyReset)
        fLegacyReset = iValue >= 0.5f;
    // exp(ln 10 * dB / 20) equals 10^(dB / 20): a gain of 0.5 at 6 dB gives about 0.998.
    // Recomputed for whichever index was set, as both factors count.
    fTarget = fGain * std::exp(kLn10 * fDb * 0.05f);
}

void cAEGainPlug::Prepare(float iSampleRate, int iMaxFrames, bool)
{
    fFast = fastCoefficient(iSampleRate);
    fCurrent = fTarget;
    fAfterSilence = true;
    fSlow = slowCoefficient(iSampleRate, iMaxFrames);
}

void cAEGainPlug::Process(int iNumFrames, bool iBypass, bool* ioSilent, float* ioLeft, float* ioRight)
{
    // After silence there is no running signal to click, so the gain can jump.
    if (fAfterSilence && !fLegacyReset)
        fCurrent = fTarget;
    applyGainRamp(iNumFrames, iBypass, ioSilent, ioLeft, ioRight, &fCurrent, fTarget, fFast, fSlow);
    // Read after the ramp, so a block muted by a settled gain of 0 counts as silence too; raising
    // the gain from there jumps unless legacyReset is set.
    fAfterSilence = *ioSilent;
}

int cAEQZGainPlug::GetParamIndex(const std::string& iName)
{
    if (iName == "x")
        return eParam_X;
    if (iName == "n")
        return eParam_N;
    if (iName == "k")
        return eParam_K;
    return -1;
}

void cAEQZGainPlug::GetParamRange(int iIndex, float* oMin, float* oMax)
{
    if (iIndex == eParam_X)
    {
        *oMin = 0.0f;
        *oMax = 1.0f;
    }
    else if (iIndex == eParam_N || iIndex == eParam_K)
    {
        *oMin = -10000.0f;
        *oMax = 10000.0f;
    }
}

bool cAEQZGainPlug::GetParamText(int iIndex, float iValue, std::string* oText)
{
    if (iIndex != eParam_X)
        return false;
    // Catches zero before the division by iValue.
    if (iValue < 1e-9f)
    {
        *oText = "-oo";
        return true;
    }
    // Uses the given position with the stored n and k, so text can be made for a position that is
    // not set. For n = 20, k = -10 and x = 0.5 it is 10 - 10 - 2, shown as -2.00.
    const double db = static_cast<double>(fN) * iValue + fK - 1.0 / iValue;
    if (db < -250.0)
    {
        *oText = "-oo";
        return true;
    }
    char text[64];
    std::snprintf(text, sizeof(text), "%.2f", db);
    *oText = text;
    return true;
}

void cAEQZGainPlug::SetParam(int iIndex, float iValue)
{
    // An unknown index yields null and changes nothing; an equal value returns early and saves the
    // exponential in updateGain.
    float* field = iIndex == eParam_X ? &fX : iIndex == eParam_N ? &fN : iIndex == eParam_K ? &fK : nullptr;
    if (field == nullptr || *field == iValue)
        return;
    *field = iValue;
    fDirty = true;
}

void cAEQZGainPlug::updateGain()
{
    if (!fDirty)
        return;
    if (fX < 1e-9f)
        fTarget = 0.0f;
    else
    {
        const float g = std::exp(kLn10 * (fN * fX + fK - 1.0f / fX) * 0.05f);
        // The threshold is 10^(-250 / 20), the same floor at which GetParamText shows "-oo".
        fTarget = std::fabs(g) < 3.1622776e-13f ? 0.0f : g;
    }
    fDirty = false;
}

void cAEQZGainPlug::Prepare(float iSampleRate, int iMaxFrames, bool)
{
    fFast = fastCoefficient(iSampleRate);
    fSlow = slowCoefficient(iSampleRate, iMaxFrames);
    // Has to come before the copy below, or the current gain would start from a stale target.
    updateGain();
    fCurrent = fTarget;
}

void cAEQZGainPlug::Process(int iNumFrames, bool iBypass, bool* ioSilent, float* ioLeft, float* ioRight)
{
    // Several parameter changes between two blocks cost one computation here. Unlike the other
    // plug, this one does not jump after silence.
    updateGain();
    applyGainRamp(iNumFrames, iBypass, ioSilent, ioLeft, ioRight, &fCurrent, fTarget, fFast, fSlow);
}
