/*
 * Runs each sample through a smoothed drive, an optional low section, an optional high section and
 * a cubic clipper, all inside shape. Parameter changes are turned into targets and coefficients by
 * applyParam, and Process glides the drives and the low make-up towards their targets. The fActive
 * flag ties the life cycle together: Prepare and bypass clear it, and the next active Process call
 * runs activate, which derives everything again for the current sample period. The gate counter
 * and the meter are shared by both channels, the filter states are not.
 */
#include "TapeSatPlug.h"

#include "platform/common/MathConstants.h"
#include "platform/common/NumericUtils.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace
{
    constexpr int kHoldSamples = 11025;  // a quarter second at the 44.1 kHz the hold is sized for

    const char* const kNames[TapeSatPlugIn::eParam_Count] = {"Drive",      "LowStatus", "LowFreq",
                                                              "LowWarmth",  "HighStatus", "HighFreq",
                                                              "HighComp",   "Bias",       "G.R."};

    // Built on first use; a function-local static is safe when plugs are made on several threads.
    const std::vector<float>& tapeCurveTable()
    {
        static const std::vector<float> sTable = [] {
            std::vector<float> table(TapeSatPlugIn::kCurveRows * TapeSatPlugIn::kCurveLength);
            for (int r = 0; r < TapeSatPlugIn::kCurveRows; ++r)
            {
                // Row 0 has exponent 1 and is the straight line j / 64; row 15 has 0.5946, so its
                // last entries reach about 11.9 instead of 64.
                const float exponent = std::pow(0.5946f, static_cast<float>(r) / 15.0f);
                for (int j = 0; j < TapeSatPlugIn::kCurveLength; ++j)
                    table[r * TapeSatPlugIn::kCurveLength + j] = std::pow(static_cast<float>(j) / 64.0f, exponent);
            }
            return table;
        }();
        return sTable;
    }

    // NaN fails the comparison and becomes 0, so it can't spread into the coefficients.
    float clampToUnit(float iValue) { return iValue >= 0.0f ? std::min(iValue, 1.0f) : 0.0f; }

    // Bilinear one-pole coefficients for K = tan(pi f T).
    float tanK(float iFrequency, float iPeriod) { return std::tan(QVR::Math::kPiF * iFrequency * iPeriod); }
}

const float* TapeSatPlugIn::curveRow(int iRow) { return tapeCurveTable().data() + iRow * kCurveLength; }

TapeSatPlugIn::TapeSatPlugIn()
{
    // Builds the table now, so that the first shape call doesn't have to run its 69632 powers.
    tapeCurveTable();
    for (int i = 0; i < eParam_GainReduction; ++i)
        applyParam(i);
    filterReset();
}

int TapeSatPlugIn::GetParamIndex(const std::string& iName)
{
    for (int i = 0; i < eParam_Count; ++i)
        if (iName == kNames[i])
            return i;
    return -1;
}

void TapeSatPlugIn::SetHoldLength(int iLength)
{
    fHoldLength = iLength;
    fGateCounter = iLength;
}

void TapeSatPlugIn::applyParam(int iIndex)
{
    const float x = fParams[iIndex];
    switch (iIndex)
    {
    // Exponential: 0 gives 0.5, 0.5 gives 8 and 1 gives 128.
    case eParam_Drive: fDriveTarget = std::pow(256.0f, x) * 0.5f; break;
    case eParam_LowFreq: {
        const float f = 0.167f * (1.0f + x);
        // Over the whole range of x the corner only moves from about 62.6 Hz to about 100.2 Hz.
        fLowFrequency = 50.0f + 450.0f * f * f;
        updateFilterCoefficients();
        break;
    }
    case eParam_LowWarmth: {
        // The 0.1 keeps c above 0, so the division in the make-up stays finite at x = 0. From x =
        // 0 to 1 the drive target goes from 0.39 to about 144 while the make-up falls from about
        // 13.2 to 0.14.
        const float c = 0.65f * (36.9f * x * x + 0.1f);
        fLowDriveTarget = 6.0f * c;
        fLowMakeUpTarget = 10.0f / (std::pow(c, 0.65f) * std::pow(10.0f, 0.65f)) * std::pow(10.0f, -0.3f * x);
        const float rest = 1.0f - x;
        fLowRelease = rest * rest * 0.43f + 0.07f;
        break;
    }
    case eParam_HighFreq:
        fHighFrequency = 2500.0f + 2500.0f * x * x;
        updateFilterCoefficients();
        break;
    case eParam_HighComp:
        fHighDetector = std::pow(0.595f, x);
        fHighRow = truncToInt32(15.0f * x);
        break;
    case eParam_Bias:
        // Runs from 0.25 to 4 and is 1 at x = 0.5; it can't be 0, so the inverse exists.
        fBias = std::pow(16.0f, x) * 0.25f;
        fInverseBias = 1.0f / fBias;
        break;
    default: break;  // the two switches are read where they act
    }
}

void TapeSatPlugIn::updateFilterCoefficients()
{
    const float kLow = tanK(fLowFrequency, fPeriod);
    fLowB = kLow / (1.0f + kLow);
    // The low-pass feedback is stored for subtraction in shape, the high-pass one below for
    // addition. Swapping the sign of either would break the filter.
    fLowA = (kLow - 1.0f) / (kLow + 1.0f);
    const float kWarmth = tanK(1.9f * fLowFrequency, fPeriod);
    fWarmthB = kWarmth / (1.0f + kWarmth);
    fWarmthA = (kWarmth - 1.0f) / (kWarmth + 1.0f);
    const float kHigh = tanK(fHighFrequency, fPeriod);
    fHighB = 1.0f / (1.0f + kHigh);
    fHighA = (1.0f - kHigh) / (1.0f + kHigh);
    // Over one period of the corner frequency the attack leaves 0.2929 of the distance to go; the
    // release takes fifty times as long.
    fHighAttack = 1.0f - std::pow(0.2929f, fHighFrequency * fPeriod);
    fHighRelease = 1.0f - std::pow(0.2929f, 0.02f * fHighFrequency * fPeriod);
    fMeterRelease = 1.0f - std::pow(0.9999f, 44100.0f * fPeriod);
}

void TapeSatPlugIn::setStates(float iValue)
{
    for (cChannel& channel : fChannels)
    {
        channel.fLow1 = channel.fLow1In = channel.fLow2 = channel.fLow2In = iValue;
        channel.fWarmth = channel.fWarmthIn = iValue;
        channel.fHigh1 = channel.fHigh1In = channel.fHigh2 = channel.fHigh2In = iValue;
        channel.fLowEnvelope = channel.fHighEnvelope = 0.0f;
    }
}

void TapeSatPlugIn::filterReset()
{
    fMeter = fFeedback = 1.0f;
    updateFilterCoefficients();
    setStates(1e-6f);
}

void TapeSatPlugIn::activate()
{
    SetHoldLength(kHoldSamples);
    for (int i = 0; i < eParam_GainReduction; ++i)
    {
        // Applying all inputs again is what brings a sample period set by Prepare into the
        // filters. The smoothed values then jump to their targets, so a restart doesn't glide from
        // old settings.
        fParams[i] = clampToUnit(fParams[i]);
        applyParam(i);
    }
    fDrive = fDriveTarget;
    fLowDrive = fLowDriveTarget;
    fLowMakeUp = fLowMakeUpTarget;
}

void TapeSatPlugIn::Prepare(float iSampleRate, int, bool)
{
    if (fActive)
    {
        // This still uses the old period; clearing fActive makes the next Process call recompute
        // the coefficients with the new one.
        filterReset();
        fActive = false;
    }
    // NaN passes both range comparisons, hence its own test. 192000 is kept, 8000 falls back to
    // 44100.
    const float rate = (iSampleRate > 200000.0f || iSampleRate < 20000.0f || std::isnan(iSampleRate)) ? 44100.0f : iSampleRate;
    fPeriod = 1.0f / rate;
}

void TapeSatPlugIn::Reset()
{
    fMeter = fFeedback = 1.0f;
    SetHoldLength(kHoldSamples);
    setStates(1e-6f);
    fDrive = fDriveTarget;
    fLowDrive = fLowDriveTarget;
    fLowMakeUp = fLowMakeUpTarget;
}

void TapeSatPlugIn::SetParam(int iIndex, float iValue)
{
    // The gain reduction index is an output and can't be set.
    if (iIndex < 0 || iIndex >= eParam_GainReduction)
        return;
    fParams[iIndex] = clampToUnit(iValue);
    applyParam(iIndex);
}

float TapeSatPlugIn::GetFeedback(int) { return 20.0f * std::log10(fFeedback); }

float TapeSatPlugIn::noise()
{
    // Each register feeds only on itself, so one that reached 0 would stay there; the seeds are
    // nonzero. The combined bits are scaled to about +-1e-17, far below audibility but well above
    // the denormal float range.
    fNoise1 = (((fNoise1 >> 6) ^ (fNoise1 >> 15)) & 0x1fffu) ^ (fNoise1 << 13);
    fNoise2 = (((fNoise2 >> 7) ^ (fNoise2 >> 9)) & 0xfffffu) ^ (fNoise2 << 20);
    fNoise3 = (((fNoise3 >> 8) ^ (fNoise3 >> 14)) & 0x1ffffu) ^ (fNoise3 << 17);
    const uint32_t bits = fNoise1 ^ fNoise2 ^ fNoise3;
    return static_cast<float>((static_cast<double>(bits) * 2.3283064365e-10 * 2.0 - 1.0) * 1e-17);
}

float TapeSatPlugIn::shape(float iX, float iNoise, cChannel& ioChannel, float* oDriven)
{
    const float n = iNoise;
    float x = iX * fDrive;
    if (fParams[eParam_LowStatus] >= 0.5f)
    {
        cChannel& c = ioChannel;
        const float l1 = fLowB * (x + c.fLow1In) - fLowA * c.fLow1;
        c.fLow1In = x;
        c.fLow1 = l1;
        const float l1n = l1 + n;
        const float l2 = fLowB * (l1n + c.fLow2In) - fLowA * c.fLow2;
        c.fLow2In = l1n;
        c.fLow2 = l2;
        x = x - l2;
        // The comparison is signed: a rise is taken over at once, while a fall, including negative
        // half-waves, is followed at the release rate.
        if (l2 > c.fLowEnvelope)
            c.fLowEnvelope = l2;
        else
            c.fLowEnvelope += (l2 - c.fLowEnvelope) * fLowRelease;
        // Bounded by +-fLowDrive; an envelope of 5 gives half of it.
        const float s = c.fLowEnvelope * fLowDrive / (std::fabs(c.fLowEnvelope) + 5.0f);
        const float w = fWarmthB * (s + c.fWarmthIn) - fWarmthA * c.fWarmth;
        c.fWarmthIn = s;
        c.fWarmth = w;
        x = x + (w + n) * fLowMakeUp;
    }
    if (fParams[eParam_HighStatus] >= 0.5f)
    {
        cChannel& c = ioChannel;
        const float h1 = fHighB * (x - c.fHigh1In) + fHighA * c.fHigh1;
        c.fHigh1In = x;
        c.fHigh1 = h1;
        const float h1n = h1 + n;
        const float h2 = fHighB * (h1n - c.fHigh2In) + fHighA * c.fHigh2;
        c.fHigh2In = h1n;
        c.fHigh2 = h2;
        x = x - h2;
        const float v = h2 * fHighDetector;
        const float magnitude = std::fabs(v);
        c.fHighEnvelope += (magnitude - c.fHighEnvelope) * (magnitude > c.fHighEnvelope ? fHighAttack : fHighRelease);
        const float envelope = c.fHighEnvelope;
        // Maps any envelope into 0..4094. With envelope 2 and bias 1, level is 1 and p is 2047;
        // row 0 then adds about v / 2. In general row 0 adds about v / (1 + level), so quiet highs
        // pass and loud ones are held down.
        const float level = envelope * 0.5f * fBias;
        const float p = level / (level + 1.0f) * 4094.0f;
        // Stopping at kCurveLength - 2 keeps index + 1 inside the row.
        const int index = std::min(std::max(truncToInt32(p), 0), kCurveLength - 2);
        const float* row = curveRow(fHighRow);
        const float g = row[index] + (row[index + 1] - row[index]) * (p - static_cast<float>(index));
        // An envelope of exactly 0 (v was 0 too) would give 0/0; the term is 0 then.
        if (envelope > 0.0f)
            x = x + g * (v * 0.03125f * fInverseBias / envelope);
    }
    *oDriven = x;
    // The cubic has its peak here, 1.4907 - 0.15 * 1.4907^3 = 0.9938, so the clip joins it without
    // a step or a kink.
    if (x >= kClipInput)
        return kClipOutput;
    if (x <= -kClipInput)
        return -kClipOutput;
    return x - 0.15f * x * x * x;
}

void TapeSatPlugIn::updateMeter(float iRatio)
{
    // Drops to a lower ratio at once and recovers slowly, by about 0.0001 of the distance per
    // sample at 44.1 kHz.
    fMeter = iRatio < fMeter ? iRatio : fMeter + (iRatio - fMeter) * fMeterRelease;
}

void TapeSatPlugIn::Process(int iNumFrames, bool iBypass, bool* ioSilent, float* ioLeft, float* ioRight)
{
    if (iBypass)
    {
        if (fActive)
        {
            filterReset();
            fActive = false;
        }
        return;
    }
    if (!fActive)
    {
        activate();
        fActive = true;
    }
    if (*ioSilent)
        return;
    const bool stereo = ioRight != nullptr && ioRight != ioLeft;
    for (int i = 0; i < iNumFrames; ++i)
    {
        const float n = noise();
        fLowMakeUp += (fLowMakeUpTarget - fLowMakeUp) / 64.0f + n;
        fLowDrive += (fLowDriveTarget - fLowDrive) / 64.0f + n;
        fDrive += (fDriveTarget - fDrive) / 32.0f + n;

        const float xl = ioLeft[i] + n;
        const float xr = stereo ? ioRight[i] + n : 0.0f;
        if ((stereo ? std::fabs(xl) + std::fabs(xr) : std::fabs(xl)) > 1e-6f)
            fGateCounter = fHoldLength;
        // Gated samples skip shape, so the filter states freeze, but the noise and the parameter
        // glides above keep running.
        if (fGateCounter < 1)
        {
            ioLeft[i] = 0.0f;
            if (stereo)
                ioRight[i] = 0.0f;
            continue;
        }
        float drivenLeft = 0.0f, drivenRight = 0.0f;
        const float yl = shape(xl, n, fChannels[0], &drivenLeft);
        // The offset on both sides makes silence read as ratio 1 rather than 0/0, and keeps the
        // logarithm in GetFeedback finite.
        float ratio = (std::fabs(yl) + 1e-4f) / (std::fabs(drivenLeft) + 1e-4f);
        float quiet = std::fabs(yl);
        ioLeft[i] = yl;
        if (stereo)
        {
            const float yr = shape(xr, n, fChannels[1], &drivenRight);
            ratio = std::min(ratio, (std::fabs(yr) + 1e-4f) / (std::fabs(drivenRight) + 1e-4f));
            quiet += std::fabs(yr);
            ioRight[i] = yr;
        }
        updateMeter(ratio);
        // Only an unbroken run of quiet output closes the gate; one louder sample restarts the
        // full hold.
        if (quiet < 1e-6f)
            --fGateCounter;
        else
            fGateCounter = fHoldLength;
    }
    fFeedback = fMeter;
    *ioSilent = false;
}
