/*
 * Turns the input level into a compressor gain, one value per group of four frames.
 * UpdateCoefficients converts the parameters into gains and filter coefficients when the dirty
 * flag is set, and has to run before resetRunState, which copies two of those gains. Process then
 * follows a peak envelope, interpolates the reduction from one row of a shared curve table and
 * ramps the channel gain towards it. Parameter changes glide, but a reset, a bypassed call or
 * finished silence snaps the running state to its targets.
 */
#include "ModernCompPlug.h"
#include "platform/common/MathConstants.h"

#include "platform/common/NumericUtils.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

namespace
{
    using QVR::Math::kTwoPiF;

    float powerByLogs(float iBase, float iExponent) { return std::exp(std::log(iBase) * iExponent); }

    struct cCurveTable
    {
        std::vector<float> fValues;
        cCurveTable() : fValues(ModernCompPlugIn::kCurveCount * ModernCompPlugIn::kCurveLength)
        {
            for (int k = 0; k < ModernCompPlugIn::kCurveCount; ++k)
            {
                // The factor is 1/31, so slopes fall geometrically from 1 at k = 0 to 1/8 at k =
                // 31. On the last curve a level of 2 becomes 2^0.125, about 1.09.
                const float s = powerByLogs(0.125f, static_cast<float>(k) * 0.032258064f);
                for (int j = 0; j < ModernCompPlugIn::kCurveLength; ++j)
                    fValues[k * ModernCompPlugIn::kCurveLength + j] =
                        ModernCompPlugIn::curveValue(s, static_cast<float>(j) * 256.0f / 1024.0f);
            }
        }
    };

    // Built on first use; a function-local static is safe when plugs are made on several threads.
    const cCurveTable& curveTable()
    {
        static const cCurveTable sTable;
        return sTable;
    }

    const char* const kNames[ModernCompPlugIn::eParam_Count] = {
        "Threshold", "Ratio", "Attack", "Release", "Output",
        "Make-up", "Make-upMult", "Make-upRef", "Make-upAttack", "Make-upRelease"};
}

float ModernCompPlugIn::curveValue(float iSlope, float iLevel)
{
    const float x = iLevel;
    if (x < 0.5f)
        return x;
    if (x < 1.5f)
    {
        // The knee is a cubic from 0.5 to 1.5^s whose end tangents also use the outer points -0.5
        // and 2.5^s. With slope 1 the cubic and square terms cancel and the result is the level
        // itself.
        const float t = x - 0.5f;
        const float e = powerByLogs(1.5f, iSlope);
        const float p = powerByLogs(2.5f, iSlope);
        return (1.0f - 1.5f * e + 0.5f * p) * t * t * t + (2.0f * e - 1.75f - 0.5f * p) * t * t + (0.5f * e + 0.25f) * t +
               0.5f;
    }
    return powerByLogs(x, iSlope);
}

const float* ModernCompPlugIn::curve(int iIndex) { return curveTable().fValues.data() + iIndex * kCurveLength; }

ModernCompPlugIn::ModernCompPlugIn()
{
    fCurve = curve(0);
}

int ModernCompPlugIn::GetParamIndex(const std::string& iName)
{
    for (int i = 0; i < eParam_Count; ++i)
        if (iName == kNames[i])
            return i;
    return -1;
}

// Parameters not listed leave both outputs untouched, so the caller has to fill in defaults first.
void ModernCompPlugIn::GetParamRange(int iIndex, float* oMin, float* oMax)
{
    switch (iIndex)
    {
    case eParam_Threshold:
    case eParam_Output:
    case eParam_MakeUpRef:
        *oMin = -96.0f;
        *oMax = 96.0f;
        break;
    case eParam_Ratio:
        *oMin = 1.0f;
        *oMax = 8.0f;
        break;
    case eParam_Attack:
    case eParam_Release:
        *oMin = 0.01f;
        *oMax = 10000.0f;
        break;
    default: break;
    }
}

bool ModernCompPlugIn::GetParamText(int iIndex, float iValue, std::string* oText)
{
    if (iIndex == eParam_Ratio)
    {
        char text[64];
        std::snprintf(text, sizeof(text), "%.2f : 1", static_cast<double>(iValue));
        *oText = text;
        return true;
    }
    if (iIndex == eParam_MakeUp)
    {
        *oText = iValue < 0.5f ? "Out" : "In";
        return true;
    }
    return false;
}

void ModernCompPlugIn::SetParam(int iIndex, float iValue)
{
    if (iIndex >= 0 && iIndex < eParam_Count)
        fParams[iIndex] = iIndex == eParam_MakeUp ? (iValue >= 0.5f ? 1.0f : 0.0f) : iValue;
    fDirty = true;
}

float ModernCompPlugIn::GetFeedback(int) { return 20.0f * std::log10(fMeter); }

void ModernCompPlugIn::UpdateCoefficients()
{
    if (!fDirty)
        return;
    const float sr = fSampleRate;
    const float threshold = fParams[eParam_Threshold];
    const float ratio = fParams[eParam_Ratio];
    const float attack = fParams[eParam_Attack];
    const float release = fParams[eParam_Release];
    // 2.3025851 is ln 10, so this is the inverse of the threshold as a linear gain: -20 dB gives
    // 10, and a signal at the threshold then reads 1 on the curve.
    const float u = std::exp(-threshold * 0.05f * 2.3025851f);
    float m = 1.0f;
    if (fParams[eParam_MakeUp] != 0.0f && u > 1.0f)
    {
        // h is 0 at thresholds 0 and -96 and peaks at 0.9 at -48. With both make-up exponents at
        // 0, a threshold of -24 and a ratio of 4 give 24 * 0.75 * 0.675 = 12.15 dB.
        const float q = 1.0f + threshold / 48.0f;
        const float h = 0.9f - 0.9f * q * q;
        const float b = u * powerByLogs(1.4546691f * powerByLogs(attack, 0.16276422f), -fParams[eParam_MakeUpAttack]) *
                        powerByLogs(8.0f * powerByLogs(release, -0.30103f), -fParams[eParam_MakeUpRelease]);
        m = powerByLogs(powerByLogs(b, (ratio - 1.0f) / ratio), h);
    }
    fDetectorGain = std::pow(10.0f, -fParams[eParam_MakeUpRef] / 20.0f) * u;
    fOutputGain = std::pow(10.0f, fParams[eParam_Output] / 20.0f) * m;
    // This one is applied once per group of four frames, the next once per call, which is why a
    // new block size marks the coefficients dirty.
    fSampleSmoothing = 1.0f - std::exp(-kTwoPiF * std::min(160.0f / sr, 0.49999f));
    fBlockSmoothing = 1.0f - std::exp(-kTwoPiF * std::min(static_cast<float>(fBlockSize) * 160.0f / sr, 0.49999f));
    fMeterRelease = 1.0f - powerByLogs(0.9999f, 176400.0f / sr);
    // The remaining distance falls to 5% within the attack time: 10 ms at 48 kHz is 120 groups and
    // a coefficient near 0.0247. The release takes 2.5 times its value in milliseconds.
    fAttack = 1.0f - powerByLogs(0.05f, 4.0f / (sr * 0.001f * attack));
    fRelease = 1.0f - powerByLogs(0.05f, 4.0f / (sr * 0.0025f * release));
    if (fAttack > 0.25f)
    {
        // A coefficient of 0.4 gives 0.4, 0.8, 1, 1, so a full group still ends on its target.
        for (int k = 0; k < 4; ++k)
            fFastRamp[k] = std::min(fAttack * static_cast<float>(k + 1), 1.0f);
    }
    else
    {
        for (int k = 0; k < 4; ++k)
            fFastRamp[k] = 0.25f * static_cast<float>(k + 1);
    }
    fDirty = false;
}

void ModernCompPlugIn::SelectCurve(float iRatio)
{
    if (iRatio == fCurveRatio)
        return;
    fCurveRatio = iRatio;
    // 2.0794415 is ln 8, so ratios 1 to 8 spread over curves 0 to 31; a ratio of 4 lands on 20.67
    // and takes curve 20.
    const int k = truncToInt32(std::max(0.0f, (31.0f / 2.0794415f) * std::log(iRatio)));
    fCurve = curve(std::min(std::max(k, 0), kCurveCount - 1));
}

int ModernCompPlugIn::getCurveIndex() const { return static_cast<int>((fCurve - curve(0)) / kCurveLength); }

void ModernCompPlugIn::resetRunState()
{
    for (float& gain : fPreviousGain)
        gain = fOutputGain;
    fSmoothedOutputGain = fOutputGain;
    fSmoothedDetectorGain = fDetectorGain;
    SelectCurve(fParams[eParam_Ratio]);
    fMeter = 1.0f;
    fEnvelope = 1e-9f;
}

void ModernCompPlugIn::Prepare(float iSampleRate, int iMaxFrames, bool)
{
    if (iSampleRate != fSampleRate)
    {
        fSampleRate = iSampleRate;
        fDirty = true;
    }
    if (iMaxFrames != fBlockSize)
    {
        fBlockSize = std::max(1, iMaxFrames);
        fDirty = true;
    }
    UpdateCoefficients();
    resetRunState();
}

void ModernCompPlugIn::Process(int iNumFrames, bool iBypass, bool* ioSilent, float* ioLeft, float* ioRight)
{
    if (iNumFrames != fBlockSize)
    {
        fBlockSize = iNumFrames;
        fDirty = true;
    }
    UpdateCoefficients();
    // Silent input is still processed while the envelope is at 1e-6 or more, so the release can
    // run out first.
    if (iBypass || (*ioSilent && fEnvelope < 1e-6f))
    {
        resetRunState();
        return;
    }
    bool smoothing = true;
    if (std::fabs(fSmoothedDetectorGain - fDetectorGain) <= 1e-4f && std::fabs(fSmoothedOutputGain - fOutputGain) <= 1e-4f)
    {
        fSmoothedDetectorGain = fDetectorGain;
        fSmoothedOutputGain = fOutputGain;
        smoothing = false;
    }
    const float ratio = fParams[eParam_Ratio];
    float r = ratio;
    // Each call covers part of the way to the new ratio; a gap under 1e-4 is closed exactly.
    if (std::fabs(ratio - fCurveRatio) >= 1e-4f)
        r = fCurveRatio + (ratio - fCurveRatio) * fBlockSmoothing;
    SelectCurve(r);

    const bool stereo = ioRight != nullptr && ioRight != ioLeft;
    static const float kLinearRamp[4] = {0.25f, 0.5f, 0.75f, 1.0f};
    for (int i = 0; i < iNumFrames; i += 4)
    {
        const int count = std::min(4, iNumFrames - i);
        if (smoothing)
            fSmoothedDetectorGain += (fDetectorGain - fSmoothedDetectorGain) * fSampleSmoothing;
        float peak = 0.0f;
        for (int k = 0; k < count; ++k)
        {
            const float magnitude = stereo ? (std::fabs(ioLeft[i + k]) + std::fabs(ioRight[i + k])) * 0.5f
                                           : std::fabs(ioLeft[i + k]);
            // The added 1e-9 keeps the envelope above zero and out of the denormal range.
            peak = std::max(peak, magnitude * fSmoothedDetectorGain + 1e-9f);
        }
        const float d = peak - fEnvelope;
        // True when the peak is more than twice the envelope, so only jumps above about 6 dB take
        // the fast ramp.
        const float* ramp = d - fEnvelope > 0.0f ? fFastRamp : kLinearRamp;
        fEnvelope += d * (d > 0.0f ? fAttack : fRelease);

        float g = 1.0f;
        const float e = fEnvelope;
        if (e > 0.5f)
        {
            const float p = 4.0f * e;
            // An envelope of 2 reads entry 8. Past the end of the table the index stays at 1022
            // and f exceeds 1, which extends the last segment in a straight line.
            const int index = static_cast<int>(std::min(std::floor(p), 1022.0f));
            const float f = p - static_cast<float>(index);
            g = (fCurve[index] + (fCurve[index + 1] - fCurve[index]) * f) / e;
        }
        // The meter follows a falling gain at once and recovers slowly, so brief reductions stay
        // readable.
        fMeter = g < fMeter ? g : fMeter + (g - fMeter) * fMeterRelease;
        if (smoothing)
            fSmoothedOutputGain += (fOutputGain - fSmoothedOutputGain) * fSampleSmoothing;
        const float target = fSmoothedOutputGain * g;
        for (int k = 0; k < count; ++k)
        {
            // All four entries hold the previous group's target, so the ramp leads from that gain
            // to the new one.
            const float gain = fPreviousGain[k] + (target - fPreviousGain[k]) * ramp[k];
            ioLeft[i + k] *= gain;
            if (stereo)
                ioRight[i + k] *= gain;
        }
        for (float& previous : fPreviousGain)
            previous = target;
    }
    *ioSilent = false;
}
