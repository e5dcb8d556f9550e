/*
 * Filters one channel with a single state variable: the low-pass outputs the state, the high-pass
 * the input minus the state. SetParam only moves a target coefficient, and each Process call takes
 * one step towards it before filtering the block.
 */
#include "OnePolePlug.h"
#include "platform/common/MathConstants.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace
{
    using QVR::Math::kTwoPiF;
}

cAELHP6Plug::cAELHP6Plug(int iMode) : fMode(iMode) { updateCoefficient(); }

void cAELHP6Plug::GetParamRange(int iIndex, float* oMin, float* oMax)
{
    if (iIndex != 0)
        return;
    *oMin = 20.0f;
    *oMax = 20000.0f;
}

bool cAELHP6Plug::GetParamText(int, float iValue, std::string* oText)
{
    char text[64];
    std::snprintf(text, sizeof(text), "%.0f", static_cast<double>(iValue));
    *oText = text;
    return true;
}

void cAELHP6Plug::updateCoefficient()
{
    if (fMode == eMode_LowPass)
    {
        if (fFrequency == 20000.0f)
        {
            // At coefficient 1 the state equals the input, so the filter glides to transparent
            // before it goes idle.
            fTarget = 1.0f;
            return;
        }
        if (fCurrent > 0.9999f)
            fIdle = false;
    }
    else
    {
        if (fFrequency == 20.0f)
        {
            fTarget = 0.0f;
            return;
        }
        if (fCurrent < 0.00001f)
            fIdle = false;
    }
    // 441 Hz at 44100 gives 1 - exp(-0.0628), about 0.061.
    fTarget = 1.0f - std::exp(-kTwoPiF * std::min(fFrequency / fSampleRate, 0.49999f));
}

void cAELHP6Plug::Prepare(float iSampleRate, int iMaxFrames, bool)
{
    fState = 0.0f;
    fSampleRate = iSampleRate;
    // The step is sized for calls of iMaxFrames, giving the glide a 10 Hz corner; shorter calls
    // glide faster in time.
    fSmoothing = 1.0f - std::exp(-kTwoPiF * static_cast<float>(iMaxFrames) * 10.0f / iSampleRate);
    fCurrent = fTarget;
    updateCoefficient();
}

void cAELHP6Plug::SetParam(int, float iValue)
{
    fFrequency = iValue;
    updateCoefficient();
}

void cAELHP6Plug::Process(int iNumFrames, bool iBypass, bool* ioSilent, float* ioLeft, float*)
{
    if (fIdle || iBypass || (*ioSilent && std::fabs(fState) <= 1e-6f))
    {
        fState = 0.0f;
        return;
    }
    fCurrent = fCurrent + (fTarget - fCurrent) * fSmoothing;
    if ((fMode == eMode_HighPass && fCurrent < 0.00001f) || (fMode == eMode_LowPass && fCurrent > 0.9999f))
    {
        // The block passes unfiltered from here on, and the next call clears the state.
        fIdle = true;
        return;
    }
    float state = fState;
    const float coefficient = fCurrent;
    for (int i = 0; i < iNumFrames; ++i)
    {
        const float x = ioLeft[i];
        state = state + (x - state) * coefficient;
        ioLeft[i] = fMode == eMode_LowPass ? state : x - state;
    }
    fState = std::fabs(state) < 1e-9f ? 0.0f : state;
    *ioSilent = false;
}
