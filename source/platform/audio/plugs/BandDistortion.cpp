/*
 * Keeps the parameters of a band distortion and turns them into one-pole coefficients and a
 * reference gain; the audio loop itself is left to the derived plug. One table serves name lookup,
 * ranges, texts and defaults, so its positions must match eParam. storeParam only records a value
 * and raises fDirty; the coefficients stay as they were until updateBandCoefficients runs.
 */
#include "BandDistortion.h"

#include "platform/common/MathConstants.h"
#include "platform/common/NumericUtils.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace
{
    struct cParamInfo
    {
        const char* fName;
        float fMin, fMax, fDefault;
        const char* fFormat;  // null: no text
    };
    // Sorted by bytes: the index is the position.
    const cParamInfo kParams[abcAEBandDistortion::eParam_Count] = {
        {"amount", 0.0f, 100.0f, 0.0f, "%.0f"},
        {"distDB", -100.0f, 100.0f, 0.0f, "%.2f"},
        {"distLP", 20.0f, 20000.0f, 20000.0f, "%.0f"},
        {"highFreq", 20.0f, 20000.0f, 20000.0f, "%.0f"},
        {"lowFreq", 20.0f, 20000.0f, 20.0f, "%.0f"},
        {"mix", 0.0f, 100.0f, 100.0f, "%.0f"},
        {"passDB", -100.0f, 100.0f, 0.0f, "%.2f"},
        {"refLevel", -100.0f, 100.0f, 0.0f, "%.2f"},
        {"shape", 0.0f, 3.0f, 0.0f, nullptr},
        {"useLegacyBehaviour", 0.0f, 1.0f, 0.0f, nullptr},
    };

    // Computes k = 1 - exp(-2 * pi * f / fs); 20 Hz at 44100 gives about 0.00285. The ratio is
    // capped just below half the sample rate, so 20000 Hz at 32000 (0.625) counts as 0.49999.
    float onePole(float iFrequency, float iSampleRate)
    {
        return 1.0f - std::exp(-QVR::Math::kTwoPiF * std::min(iFrequency / iSampleRate, 0.49999f));
    }
}

abcAEBandDistortion::abcAEBandDistortion(int iShape) : fShape(iShape)
{
    for (int i = 0; i < eParam_Count; ++i)
        fParams[i] = kParams[i].fDefault;
    // Must follow the loop, which has just written the table's default shape 0.
    fParams[eParam_Shape] = static_cast<float>(iShape);
}

int abcAEBandDistortion::GetParamIndex(const std::string& iName)
{
    const cParamInfo* end = kParams + eParam_Count;
    const cParamInfo* found = std::lower_bound(kParams, end, iName, [](const cParamInfo& iInfo, const std::string& iKey) {
        return std::strcmp(iInfo.fName, iKey.c_str()) < 0;
    });
    // lower_bound lands on the next greater name, or the end, when the key is missing, so both
    // cases are ruled out here.
    if (found == end || iName != found->fName)
        return -1;
    return static_cast<int>(found - kParams);
}

bool abcAEBandDistortion::GetParamText(int iIndex, float iValue, std::string* oText)
{
    if (iIndex < 0 || iIndex >= eParam_Count || kParams[iIndex].fFormat == nullptr)
        return false;
    char text[64];
    std::snprintf(text, sizeof(text), kParams[iIndex].fFormat, static_cast<double>(iValue));
    *oText = text;
    return true;
}

void abcAEBandDistortion::paramRange(int iIndex, int iCount, float* oMin, float* oMax)
{
    if (iIndex < 0 || iIndex >= iCount)
        return;
    *oMin = kParams[iIndex].fMin;
    *oMax = kParams[iIndex].fMax;
}

bool abcAEBandDistortion::storeParam(int iIndex, float iValue, int iLastIndex)
{
    // A plug that takes fewer parameters passes a smaller iLastIndex to refuse the rest.
    if (iIndex < 0 || iIndex > iLastIndex)
        return false;
    if (iIndex == eParam_Shape)
    {
        // Compared after truncation: going from 2.1 to 2.9 stays shape 2 and does not raise
        // fDirty.
        const int shape = truncToInt32(iValue);
        if (shape != fShape)
        {
            fShape = shape;
            fParams[eParam_Shape] = static_cast<float>(shape);
            fDirty = true;
        }
        return true;
    }
    if (fParams[iIndex] != iValue)
    {
        fParams[iIndex] = iValue;
        fDirty = true;
    }
    return true;
}

void abcAEBandDistortion::updateBandCoefficients()
{
    const float low = fParams[eParam_LowFreq];
    fKLow = onePole(low, fSampleRate);
    // The upper edge never falls below the lower one: low 500 with high 200 puts both at 500 and
    // makes the two coefficients equal.
    fKHigh = onePole(std::max(low, fParams[eParam_HighFreq]), fSampleRate);
    fKDist = onePole(fParams[eParam_DistLp], fSampleRate);
    // The level is inverted: 20 dB gives a gain of 0.1, -20 dB gives 10.
    fRefGain = std::pow(10.0f, -fParams[eParam_RefLevel] / 20.0f);
}

bool abcAEBandDistortion::memoriesDecayed() const
{
    for (const cChannel& channel : fChannels)
        if (std::fabs(channel.fLow) > 1e-6f || std::fabs(channel.fBand) > 1e-6f || std::fabs(channel.fDist) > 1e-6f)
            return false;
    return true;
}

void abcAEBandDistortion::clearMemories()
{
    fChannels[0] = cChannel();
    fChannels[1] = cChannel();
}

void abcAEBandDistortion::flushMemories(bool iMono)
{
    for (cChannel& channel : fChannels)
    {
        channel.fLow = bandFlush(channel.fLow);
        channel.fBand = bandFlush(channel.fBand);
        channel.fDist = bandFlush(channel.fDist);
    }
    // Mirrors the one running channel, so stale values in the second cannot hold memoriesDecayed
    // at false.
    if (iMono)
        fChannels[1] = fChannels[0];
}
