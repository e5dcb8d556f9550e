/*
 * Runs a second-order recursive filter in place on one or two channels. Each SetParam recomputes
 * the target coefficients at once, and Process then moves the working set towards them, one step
 * per call. Settings that would leave the sound unchanged are detected in updateCoefficients,
 * which starts a crossfade to the dry signal; when Process finishes that fade it sets
 * fNeutralBypass and later calls skip the filter. Prepare must run before the first Process, since
 * it sets the sample rate, the fade length and the glide time.
 */
#include "BiQuadPlug.h"
#include "platform/common/MathConstants.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace
{
    using QVR::Math::kTwoPiF;
    // Limit for the sum of the last two output magnitudes of a channel; at or below it the tail
    // counts as finished.
    constexpr float kSettled = 0.00001f;

    // Adding and subtracting 0.0001 rounds anything below roughly 3.6e-12 to zero, without a
    // branch in the sample loop. It depends on the compiler keeping the two float operations in
    // order.
    inline float flushGuard(float iValue) { return (iValue + 0.0001f) - 0.0001f; }
    inline float flushTiny(float iValue) { return std::fabs(iValue) < 1e-9f ? 0.0f : iValue; }

    inline float filterSample(const cAEBiQuadPlug::cCoefficients& iC, cAEBiQuadPlug::cChannelState& ioS, float iX)
    {
        // Uses coefficients already divided by a0. The older memories must be overwritten first
        // below, or X1 and Y1 would be lost before they move to X2 and Y2.
        const float y = iC.fB0 * iX + iC.fB1 * ioS.fX1 + iC.fB2 * ioS.fX2 - iC.fA1 * ioS.fY1 - iC.fA2 * ioS.fY2;
        ioS.fX2 = ioS.fX1;
        ioS.fX1 = iX;
        ioS.fY2 = ioS.fY1;
        ioS.fY1 = y;
        return y;
    }
}

cAEBiQuadPlug::cAEBiQuadPlug(int iType) : fType(iType) {}

int cAEBiQuadPlug::GetParamIndex(const std::string& iName)
{
    if (iName == "freq")
        return eParam_Freq;
    if (iName == "q")
        return eParam_Q;
    // The gain is only offered for the types whose coefficients use it.
    if (iName == "db" && (fType == eType_Peak || fType == eType_LowShelf || fType == eType_HighShelf))
        return eParam_Db;
    return -1;
}

void cAEBiQuadPlug::GetParamRange(int iIndex, float* oMin, float* oMax)
{
    switch (iIndex)
    {
    case eParam_Freq:
        *oMin = 20.0f;
        *oMax = 20000.0f;
        break;
    case eParam_Q:
        *oMin = 0.01f;
        *oMax = 10000.0f;
        break;
    case eParam_Db:
        *oMin = -100.0f;
        *oMax = 100.0f;
        break;
    default:
        break;
    }
}

bool cAEBiQuadPlug::GetParamText(int iIndex, float iValue, std::string* oText)
{
    if (iIndex < 0 || iIndex > 2)
        return false;
    char text[64];
    std::snprintf(text, sizeof(text), iIndex == eParam_Freq ? "%.0f" : "%.2f", static_cast<double>(iValue));
    *oText = text;
    return true;
}

void cAEBiQuadPlug::clearState()
{
    fState[0] = cChannelState();
    fState[1] = cChannelState();
}

void cAEBiQuadPlug::stopGlideAndCrossfade()
{
    fGlideRemaining = 0;
    // A fade towards dry that is cut short lands where it was going.
    if (fCrossfadeActive && fCrossfadeDirection == 1)
        fNeutralBypass = true;
    fCrossfadeActive = false;
    fCrossfadeRemaining = 0;
}

void cAEBiQuadPlug::Prepare(float iSampleRate, int, bool)
{
    fSampleRate = iSampleRate;
    clearState();
    // Set before updateCoefficients so that the first set applies without a glide and a neutral
    // setting is bypassed without a fade.
    fFirstUpdate = true;
    // About 10 ms rounded down to whole blocks of 64 frames: 441 becomes 384 at 44100, 480 becomes
    // 448 at 48000.
    fCrossfadeLength = static_cast<int>(iSampleRate * 0.01f) / 64 * 64;
    fCrossfadeStep = fCrossfadeLength > 0 ? 1.0f / static_cast<float>(fCrossfadeLength) : 0.0f;
    updateCoefficients();
    fCurrent = fTarget;
    fGlideBase = static_cast<int>(iSampleRate * 0.075f);
    // Comes last because updateCoefficients may have started a fade if the previous setting was
    // neutral.
    stopGlideAndCrossfade();
}

void cAEBiQuadPlug::Reset()
{
    clearState();
    // Lets the next SetParam take effect without a glide.
    fFirstUpdate = true;
    fCurrent = fTarget;
    stopGlideAndCrossfade();
}

void cAEBiQuadPlug::SetParam(int iIndex, float iValue)
{
    if (iIndex == eParam_Freq)
        fFrequency = iValue;
    else if (iIndex == eParam_Q)
        fQ = iValue;
    else if (iIndex == eParam_Db)
        fGain = iValue;
    // Runs even when the value is unchanged, which restarts the glide.
    updateCoefficients();
}

void cAEBiQuadPlug::updateCoefficients()
{
    float w = fFrequency / fSampleRate;
    float qe = fQ;
    if (w > 0.49f)
        w = 0.49f;
    else if (w < 4.2e-5f)
    {
        // Very low corners get a q moved towards 0.707, sliding back to the parameter above 3.125e-5.
        const float ql = fQ + (0.707f - fQ) * 0.06f;
        // Example with q 10: ql is about 9.44, used up to 3.125e-5; from there it rises linearly
        // and reaches 10 again at 4.2e-5, so q has no jump at either end.
        qe = w <= 3.125e-5f ? ql : ql + (fQ - ql) * (w - 3.125e-5f) / 1.0749998e-5f;
        w = 4.2e-5f;
    }
    if (!fFirstUpdate)
    {
        // The glide is longer for higher corners: at 44100 the base is 3307 frames, giving about
        // 3295 at w = 0.49 but only about 627 at w = 4.2e-5.
        const int length = static_cast<int>(std::pow(2.0f * w, 0.1771f) * static_cast<float>(fGlideBase));
        fGlideRemaining = length;
        if (length != 0)
            fGlideStep = 1.0f / static_cast<float>(length);
    }
    else
        fGlideRemaining = 0;
    // Taken before the new set is stored below. After a Process call in mid-glide this is the
    // point reached so far, so the next glide continues from there.
    fStart = fCurrent;

    const float omega = kTwoPiF * w;
    const float s = std::sin(omega);
    const float c = std::cos(omega);
    const float alpha = s * 0.5f / qe;
    float a0 = 1.0f + alpha;
    float a1 = -2.0f * c;
    float a2 = 1.0f - alpha;

    bool neutral = false;
    // Tests the parameter itself, not the adjusted qe. A resonant or damped corner stays audible,
    // so it is not neutral even at an extreme frequency.
    const bool qNeutral = std::fabs(fQ - 0.707f) < 0.02f;
    switch (fType)
    {
    case eType_LowPass:
        neutral = fFrequency > 37461.0f && qNeutral;
        break;
    case eType_HighPass:
        neutral = fFrequency < 6.0f && qNeutral;
        break;
    case eType_Notch:
        neutral = (fFrequency < 6.0f || fFrequency > 37461.0f) && qNeutral;
        break;
    // A band-pass has no setting that passes the whole spectrum, so it is never neutral.
    case eType_BandPass:
        break;
    // Peak and shelves are flat at 0 dB, whatever their frequency and q.
    default:
        neutral = std::fabs(fGain) < 1e-4f;
        break;
    }
    if (!neutral)
    {
        // Cleared at once, so the filter is back in the path for the fade-in from dry.
        fNeutralBypass = false;
        if (fNeutral)
        {
            fCrossfadeRemaining = fCrossfadeLength;
            fCrossfadeActive = true;
            fCrossfadeDirection = 0;
        }
    }
    else if (fFirstUpdate)
        fNeutralBypass = true;
    else if (!fNeutral)
    {
        // Fading out keeps the filter running; fNeutralBypass is set only when the fade ends.
        fCrossfadeRemaining = fCrossfadeLength;
        fCrossfadeActive = true;
        fCrossfadeDirection = 1;
    }
    fNeutral = neutral;

    float b0 = 1.0f;
    float b1 = 0.0f;
    float b2 = 0.0f;
    switch (fType)
    {
    case eType_LowPass:
        b0 = b2 = (1.0f - c) / 2.0f;
        b1 = 1.0f - c;
        break;
    case eType_BandPass:
        // Equals sin(omega) / 2, so the gain at the centre is qe rather than 1.
        b0 = alpha * qe;
        b1 = 0.0f;
        b2 = -alpha * qe;
        break;
    case eType_HighPass:
        b0 = b2 = (1.0f + c) / 2.0f;
        b1 = -(1.0f + c);
        break;
    case eType_Notch:
        b0 = b2 = 1.0f;
        b1 = -2.0f * c;
        break;
    case eType_Peak:
    {
        // Half the gain in dB, because the peak's centre gain is a squared: 6 dB gives a = 1.41
        // and a centre gain of 2.
        const float a = std::pow(10.0f, fGain * 0.025f);
        b0 = 1.0f + alpha * a;
        b1 = -2.0f * c;
        b2 = 1.0f - alpha * a;
        a0 = 1.0f + alpha / a;
        a2 = 1.0f - alpha / a;
        break;
    }
    case eType_LowShelf:
    {
        const float a = std::pow(10.0f, fGain * 0.025f);
        const float beta = 2.0f * std::sqrt(a) * alpha;
        b0 = a * ((a + 1.0f) - (a - 1.0f) * c + beta);
        b1 = 2.0f * a * ((a - 1.0f) - (a + 1.0f) * c);
        b2 = a * ((a + 1.0f) - (a - 1.0f) * c - beta);
        a0 = (a + 1.0f) + (a - 1.0f) * c + beta;
        a1 = -2.0f * ((a - 1.0f) + (a + 1.0f) * c);
        a2 = (a + 1.0f) + (a - 1.0f) * c - beta;
        break;
    }
    case eType_HighShelf:
    {
        const float a = std::pow(10.0f, fGain * 0.025f);
        const float beta = 2.0f * std::sqrt(a) * alpha;
        b0 = a * ((a + 1.0f) + (a - 1.0f) * c + beta);
        b1 = -2.0f * a * ((a - 1.0f) + (a + 1.0f) * c);
        b2 = a * ((a + 1.0f) + (a - 1.0f) * c - beta);
        a0 = (a + 1.0f) - (a - 1.0f) * c + beta;
        a1 = 2.0f * ((a - 1.0f) - (a + 1.0f) * c);
        a2 = (a + 1.0f) - (a - 1.0f) * c - beta;
        break;
    }
    default:
        // An unknown type passes the signal.
        a0 = 1.0f;
        a1 = a2 = 0.0f;
        break;
    }
    cCoefficients result;
    result.fA1 = a1 / a0;
    result.fA2 = a2 / a0;
    result.fB0 = b0 / a0;
    result.fB1 = b1 / a0;
    result.fB2 = b2 / a0;
    // While a glide is pending, Process rebuilds fCurrent from fStart and fTarget before
    // filtering; without one this set is used directly.
    fCurrent = fTarget = result;
    fFirstUpdate = false;
}

bool cAEBiQuadPlug::stateSettled() const
{
    return std::fabs(fState[0].fY1) + std::fabs(fState[0].fY2) <= kSettled &&
           std::fabs(fState[1].fY1) + std::fabs(fState[1].fY2) <= kSettled;
}

void cAEBiQuadPlug::flushState()
{
    for (cChannelState& state : fState)
    {
        // Coarser than the guard in the sample loop, and it also covers the input memories, which
        // that guard leaves alone.
        state.fX2 = flushTiny(state.fX2);
        state.fX1 = flushTiny(state.fX1);
        state.fY2 = flushTiny(state.fY2);
        state.fY1 = flushTiny(state.fY1);
    }
}

void cAEBiQuadPlug::filterChannel(cChannelState& ioState, float* ioSamples, int iNumFrames, bool iMixing,
                                  float iMix0, float iMix1)
{
    // Works on local copies; the state is written back once at the end.
    const cCoefficients c = fCurrent;
    cChannelState s = ioState;
    const float mixSlope = iNumFrames > 0 ? (iMix1 - iMix0) / static_cast<float>(iNumFrames) : 0.0f;
    int i = 0;
    for (; i + 4 <= iNumFrames; i += 4)
    {
        // The mix moves in steps of four frames here, and per frame in the remainder loop. The
        // memories hold the unmixed output, so the fade does not disturb the filter.
        const float m = iMix0 + mixSlope * static_cast<float>(i);
        for (int k = i; k < i + 4; ++k)
        {
            const float x = ioSamples[k];
            const float y = filterSample(c, s, x);
            ioSamples[k] = iMixing ? (1.0f - m) * x + m * y : y;
        }
        s.fY2 = flushGuard(s.fY2);
        s.fY1 = flushGuard(s.fY1);
    }
    for (; i < iNumFrames; ++i)
    {
        const float m = iMix0 + mixSlope * static_cast<float>(i);
        const float x = ioSamples[i];
        const float y = filterSample(c, s, x);
        ioSamples[i] = iMixing ? (1.0f - m) * x + m * y : y;
        s.fY2 = flushGuard(s.fY2);
        s.fY1 = flushGuard(s.fY1);
    }
    ioState = s;
}

void cAEBiQuadPlug::Process(int iNumFrames, bool iBypass, bool* ioSilent, float* ioLeft, float* ioRight)
{
    // A mono chain passes one buffer twice; filtering it as two channels would apply the filter
    // twice.
    const bool stereo = ioRight != nullptr && ioRight != ioLeft;
    const bool out = iBypass || fNeutralBypass;
    if (fGlideRemaining != 0)
    {
        // Counted in frames but applied once per call: with a glide of 1000 and 250 frames, t is
        // 0.25 for this whole call.
        fGlideRemaining -= iNumFrames;
        if (out || fGlideRemaining <= 0)
        {
            // Leaving the signal during a glide drops the tail, so the settled test below returns
            // at once.
            if (out)
                clearState();
            fCurrent = fTarget;
            fGlideRemaining = 0;
        }
        else
        {
            const float t = 1.0f - static_cast<float>(fGlideRemaining) * fGlideStep;
            fCurrent.fA1 = fStart.fA1 + (fTarget.fA1 - fStart.fA1) * t;
            fCurrent.fA2 = fStart.fA2 + (fTarget.fA2 - fStart.fA2) * t;
            fCurrent.fB0 = fStart.fB0 + (fTarget.fB0 - fStart.fB0) * t;
            fCurrent.fB1 = fStart.fB1 + (fTarget.fB1 - fStart.fB1) * t;
            fCurrent.fB2 = fStart.fB2 + (fTarget.fB2 - fStart.fB2) * t;
        }
    }
    if (out)
    {
        if (stateSettled())
            return;
        // The ringing state decays on zeros; the caller's buffers stay as they came.
        for (int channel = 0; channel < (stereo ? 2 : 1); ++channel)
            for (int done = 0; done < iNumFrames; done += 64)
            {
                const int n = std::min(64, iNumFrames - done);
                std::fill(fScratch, fScratch + n, 0.0f);
                filterChannel(fState[channel], fScratch, n, false, 0.0f, 0.0f);
            }
        flushState();
        *ioSilent = false;
        return;
    }
    // Nothing to filter and nothing ringing. A crossfade also waits here, since its counter only
    // moves below.
    if (*ioSilent && stateSettled())
        return;
    if (fCrossfadeActive && fCrossfadeRemaining > 0)
    {
        const int r = fCrossfadeRemaining;
        const float d = fCrossfadeStep;
        float from;
        float to;
        if (fCrossfadeDirection == 1)
        {
            from = static_cast<float>(r);
            to = static_cast<float>(r - iNumFrames);
        }
        else
        {
            // With length 384 and 64 frames, the first fade-in call mixes from 0 to 0.167 and the
            // first fade-out call from 1 to 0.833.
            from = static_cast<float>(fCrossfadeLength - r);
            to = static_cast<float>(fCrossfadeLength - r + iNumFrames);
        }
        const float m0 = from * d;
        // The last call may be longer than the rest of the fade, which would push the end outside
        // 0 to 1.
        const float m1 = std::min(1.0f, std::max(0.0f, to * d));
        fCrossfadeRemaining = r - iNumFrames;
        filterChannel(fState[0], ioLeft, iNumFrames, true, m0, m1);
        if (stereo)
            filterChannel(fState[1], ioRight, iNumFrames, true, m0, m1);
        if (fCrossfadeRemaining < 1)
        {
            fCrossfadeActive = false;
            if (fCrossfadeDirection == 1)
            {
                // The output is fully dry by now, so the filter can leave without a click;
                // clearing the memories lets later calls return early and a new fade-in start from
                // rest.
                fNeutralBypass = true;
                clearState();
            }
        }
    }
    else
    {
        filterChannel(fState[0], ioLeft, iNumFrames, false, 0.0f, 0.0f);
        if (stereo)
            filterChannel(fState[1], ioRight, iNumFrames, false, 0.0f, 0.0f);
    }
    flushState();
    *ioSilent = false;
}
