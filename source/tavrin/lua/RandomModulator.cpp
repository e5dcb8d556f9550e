#include "RandomModulator.h"
#include "platform/common/MathConstants.h"

#include <algorithm>
#include <cmath>

namespace
{
    using QVR::Math::kTwoPiF;
    // The rate the constants are made for: 44100 frames in batches of 64.
    constexpr float kDesignRate = 689.0625f;

    float clampTo(float iValue, float iLow, float iHigh) { return std::min(std::max(iValue, iLow), iHigh); }

    float cutoffCoefficient(float iAmount, float iRate)
    {
        const float bent = bendCurve(iAmount, 0.9999f);
        return 1.0f - std::exp(-kTwoPiF * (20000.0f - 20000.0f * bent) / iRate);
    }
}

float bendCurve(float iX, float iK)
{
    const float denominator = ((2.0f * iK - 1.0f) * iX + 1.0f) - iK;
    if (denominator == 0.0f)
        return iK;
    return iK * iX / denominator;
}

void cRandomModulator::reset(int32_t iSeed)
{
    fPeak = 0.0f;
    fSmooth1 = 0.0f;
    fSmooth2 = 0.0f;
    fStateA = 0x67452301u;
    fStateB = (static_cast<uint32_t>(iSeed) * 1025u) ^ 0x90325477u;
}

void cRandomModulator::setParams(float iDepth, float iShape, float iSmoothing, float iHold, bool iBipolar,
                                 float iRate)
{
    fBipolar = iBipolar;
    fSmoothingCoefficient = cutoffCoefficient(iSmoothing, iRate);
    fReleaseCoefficient = cutoffCoefficient(iHold, iRate);
    const float q = clampTo(6.0f * iShape, 0.0f, 1.0f);
    const float r = (1.0f - q) * (1.0f - q) * (1.0f - q);
    fCurve = ((1.0f - r) * (kDesignRate / iRate - 1.0f) + 1.0f) *
             static_cast<float>(0.5 * std::pow(1.0 - static_cast<double>(iShape), 8.0));
    const float a = static_cast<float>(static_cast<double>(iShape * iSmoothing) *
                                       std::pow(1.0 - static_cast<double>(iHold), 3.0));
    float boost = 0.0f;
    if (!iBipolar)
        boost = 21.0f * a + 1.0f;
    else
    {
        const float smoothingPower = static_cast<float>(std::pow(static_cast<double>(iSmoothing), 0.05000000074505806));
        boost = (11.0f * a + 1.0f) /
                (smoothingPower * (iSmoothing * iSmoothing * iSmoothing * (0.02f - fSmoothingCoefficient) +
                                   fSmoothingCoefficient - 1.0f) +
                 1.0f);
    }
    const float level = clampTo(
        static_cast<float>(0.0625 * std::pow(1.0 - static_cast<double>(iShape), -1.7000000476837158)), 0.0f, 1.0f);
    fDepth = level * boost * iDepth;
}

float cRandomModulator::next()
{
    fStateA ^= fStateB;
    fStateB += fStateA;
    const float x = static_cast<float>(static_cast<int32_t>(fStateB));
    float v = 0.0f;
    if (fBipolar)
    {
        const float r = x * 4.656612873077393e-10f;  // 2^-31
        const float g = clampTo(bendCurve(r, fCurve), -1.0f, 1.0f);
        float e = std::fabs(g);
        if (fPeak > e)
            e = fPeak + (e - fPeak) * fReleaseCoefficient;
        fPeak = e;
        v = g < 0.0f ? -e : e;
    }
    else
    {
        const float r = x * 2.3283064365386963e-10f + 0.5f;  // 2^-32
        float g = clampTo(bendCurve(r, fCurve), 0.0f, 1.0f);
        if (fPeak > g)
            g = fPeak + (g - fPeak) * fReleaseCoefficient;
        fPeak = g;
        v = g;
    }
    fSmooth1 += (v - fSmooth1) * fSmoothingCoefficient;
    fSmooth2 += (fSmooth1 - fSmooth2) * fSmoothingCoefficient;
    return clampTo(fSmooth2 * fDepth, -1.0f, 1.0f);
}
