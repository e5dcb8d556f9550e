/*
 * Mixes left and right into each other through four gains. Parameter changes only mark the matrix
 * dirty; the next Process call rebuilds the target and moves the current matrix towards it while
 * sound is playing. After silence the current matrix jumps to the target instead, unless the
 * legacy reset flag is set, in which case it jumps in Prepare. Bypassed and mono calls leave the
 * samples alone but keep the matrix moving, so the sound resumes with up-to-date gains.
 */
#include "PanWidthPlug.h"

#include "platform/common/MathConstants.h"
#include "platform/common/NumericUtils.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

int cAEPanWidthPlug::GetParamIndex(const std::string& iName)
{
    static const char* const kNames[] = {"pan", "width", "type", "phaseinv", "legacyReset"};
    for (int i = 0; i < 5; ++i)
        if (iName == kNames[i])
            return i;
    return -1;
}

void cAEPanWidthPlug::GetParamRange(int iIndex, float* oMin, float* oMax)
{
    switch (iIndex)
    {
    case eParam_Pan:
    case eParam_Width:
        *oMin = -1.0f;
        *oMax = 1.0f;
        break;
    case eParam_Type:
        *oMin = 0.0f;
        *oMax = 5.0f;
        break;
    case eParam_PhaseInvert:
    case eParam_LegacyReset:
        *oMin = 0.0f;
        *oMax = 1.0f;
        break;
    default: break;
    }
}

bool cAEPanWidthPlug::GetParamText(int iIndex, float iValue, std::string* oText)
{
    char text[64];
    switch (iIndex)
    {
    case eParam_Pan:
        // A pan of -0.5 reads "<50", and the exact centre gets a space instead of an arrow.
        std::snprintf(text, sizeof(text), "%c%.0f", iValue < 0.0f ? '<' : iValue > 0.0f ? '>' : ' ',
                      static_cast<double>(std::fabs(iValue * 100.0f)));
        *oText = text;
        return true;
    case eParam_Width:
        std::snprintf(text, sizeof(text), "%+.0f", static_cast<double>(iValue * 100.0f));
        *oText = text;
        return true;
    case eParam_Type: {
        static const char* const kTypes[] = {"CrossMix",         "Stereo",           "Reversed",
                                             "Only Left Source", "Only Right Source", "Stereo"};
        const int type = truncToInt32(iValue);
        if (type >= 0 && type <= 5)
            *oText = kTypes[type];
        return true;
    }
    case eParam_PhaseInvert: *oText = iValue >= 0.5f ? "Inverted" : "Normal"; return true;
    default: return false;
    }
}

void cAEPanWidthPlug::SetParam(int iIndex, float iValue)
{
    float* value = iIndex == eParam_Pan ? &fPan : iIndex == eParam_Width ? &fWidth : iIndex == eParam_Type ? &fType : nullptr;
    if (value != nullptr)
    {
        // An unchanged value does not mark the matrix dirty, so repeated settings cost no rebuild.
        if (*value != iValue)
        {
            *value = iValue;
            fDirty = true;
        }
        return;
    }
    bool* flag = iIndex == eParam_PhaseInvert ? &fPhaseInvert : iIndex == eParam_LegacyReset ? &fLegacyReset : nullptr;
    if (flag != nullptr && *flag != (iValue >= 0.5f))
    {
        *flag = iValue >= 0.5f;
        fDirty = true;
    }
}

void cAEPanWidthPlug::updateTarget()
{
    const float p = fPan;
    const float w = fWidth;
    float m[4];
    switch (truncToInt32(fType))
    {
    case 0: {
        const float s = w > 0.0f ? 1.0f : (w < 0.0f ? -1.0f : 0.0f);
        // The spread is limited to the room left beside the pan position, which keeps a and b
        // within -1 to 1. Pan 0.5 with width 1 gives a = 0 and b = 1: the left source sits in the
        // centre at 0.75 on both sides, the right source plays only on the right. A negative width
        // swaps the two.
        const float v = std::min(std::fabs(w), 1.0f - std::fabs(p)) * s;
        const float a = p - v;
        const float b = p + v;
        m[0] = panLeft(a);
        m[1] = panLeft(b);
        m[2] = panRight(a);
        m[3] = panRight(b);
        break;
    }
    case 1:
        // Width crossfades between swapped channels at 0 and straight ones at 1, while the pan
        // scales each output. Type 5 is the same with the width reversed.
        m[0] = w * panLeft(p);
        m[1] = (1.0f - w) * panLeft(p);
        m[2] = (1.0f - w) * panRight(p);
        m[3] = w * panRight(p);
        break;
    case 2:
        m[0] = 0.0f;
        m[1] = panLeft(p);
        m[2] = panRight(p);
        m[3] = 0.0f;
        break;
    case 3:
        m[0] = panLeft(p);
        m[1] = 0.0f;
        m[2] = panRight(p);
        m[3] = 0.0f;
        break;
    case 4:
        m[0] = 0.0f;
        m[1] = panLeft(p);
        m[2] = 0.0f;
        m[3] = panRight(p);
        break;
    case 5:
        m[0] = (1.0f - w) * panLeft(p);
        m[1] = w * panLeft(p);
        m[2] = w * panRight(p);
        m[3] = (1.0f - w) * panRight(p);
        break;
    // An unknown type keeps the last target.
    default: std::copy(fTarget, fTarget + 4, m); break;
    }
    // The range check matters because an unknown type has copied a target that may already be
    // inverted; negating it again would flip the polarity on each rebuild.
    if (fPhaseInvert && truncToInt32(fType) >= 0 && truncToInt32(fType) <= 5)
        for (float& value : m)
            value = -value;
    std::copy(m, m + 4, fTarget);
}

void cAEPanWidthPlug::Prepare(float iSampleRate, int, bool)
{
    if (fLegacyReset)
        std::copy(fTarget, fTarget + 4, fCurrent);
    // Makes the next Process call start at the target without a glide, unless the legacy flag is
    // set.
    fPreviousSilent = true;
    fSmoothing = 1.0f - std::exp(-QVR::Math::kTwoPiF * std::min(20.0f / iSampleRate, 0.49999f));
    fFrameCounter = 0;
}

bool cAEPanWidthPlug::gliding() const
{
    // A remaining difference below 0.0001 counts as arrived, so the exponential approach does not
    // keep the glide running for good.
    for (int k = 0; k < 4; ++k)
        if (std::fabs(fTarget[k] - fCurrent[k]) >= 0.0001f)
            return true;
    return false;
}

void cAEPanWidthPlug::flushCurrent()
{
    // Clears tiny leftovers so that the following steps do not work on denormals.
    for (float& value : fCurrent)
        if (std::fabs(value) < 1e-9f)
            value = 0.0f;
}

void cAEPanWidthPlug::step()
{
    for (int k = 0; k < 4; ++k)
        fCurrent[k] = fCurrent[k] + (fTarget[k] - fCurrent[k]) * fSmoothing;
}

void cAEPanWidthPlug::Process(int iNumFrames, bool iBypass, bool* ioSilent, float* ioLeft, float* ioRight)
{
    if (fDirty)
    {
        updateTarget();
        fDirty = false;
    }
    // This has to follow the rebuild above, so that sound after silence starts with the new
    // matrix.
    if (!fLegacyReset && fPreviousSilent)
        std::copy(fTarget, fTarget + 4, fCurrent);

    const bool separate = ioRight != nullptr && ioRight != ioLeft;
    if (!iBypass && !*ioSilent && separate)
    {
        // Decided once per call, so a glide that arrives in mid-block goes on stepping until the
        // block ends.
        const bool glide = gliding();
        if (glide)
            flushCurrent();
        for (int i = 0; i < iNumFrames; ++i)
        {
            // The matrix steps on the even frames of the stream, whatever the call sizes.
            if (glide && ((fFrameCounter + i) & 1) == 0)
                step();
            const float l = ioLeft[i];
            const float r = ioRight[i];
            ioLeft[i] = fCurrent[0] * l + fCurrent[1] * r;
            ioRight[i] = fCurrent[2] * l + fCurrent[3] * r;
        }
    }
    else if (*ioSilent && !fLegacyReset)
        std::copy(fTarget, fTarget + 4, fCurrent);
    else if (gliding())
    {
        // Reached when bypassed or mono, or when silent with the legacy flag: the matrix advances
        // by the same frame parity as in the audible loop.
        flushCurrent();
        for (int i = 0; i < iNumFrames; ++i)
            if (((fFrameCounter + i) & 1) == 0)
                step();
    }
    else
        std::copy(fTarget, fTarget + 4, fCurrent);

    // Only the parity matters; the mask keeps it and the count from overflowing.
    fFrameCounter = (fFrameCounter + iNumFrames) & 0x3fffffff;
    // Process does not write the silence flag, so this is the state the caller passed in.
    fPreviousSilent = *ioSilent;
}
