/*
 * Lifts a band out of each channel with two one-pole filters, bends it through the static curve
 * chosen by fShape, smooths the result with a third one-pole and mixes it with the rest of the
 * signal and the dry input. Process runs setup first whenever the block length changed or the
 * dirty flag is set, since the curves read constants that only setup derives. The filters depend
 * on their previous output and run sample by sample, while the curve is applied to groups of four.
 */
#include "SingleBandDistortionPlug.h"

#include <algorithm>
#include <cmath>

#if defined(__SSE__) || defined(__x86_64__)
#include <xmmintrin.h>
#define QVR_HAVE_RCP 1
#endif

namespace
{
    // A quick reciprocal refined by one Newton-Raphson step, r (2 - r d).
    void reciprocalFour(const float* iDenominators, float* oReciprocals)
    {
#ifdef QVR_HAVE_RCP
        const __m128 d = _mm_loadu_ps(iDenominators);
        // The estimate has a relative error of up to about 1.5 * 2^-12; the refinement squares it,
        // which brings the result close to full float precision.
        const __m128 r = _mm_rcp_ps(d);
        _mm_storeu_ps(oReciprocals, _mm_mul_ps(r, _mm_sub_ps(_mm_set1_ps(2.0f), _mm_mul_ps(r, d))));
#else
        for (int k = 0; k < 4; ++k)
            oReciprocals[k] = 1.0f / iDenominators[k];
#endif
    }
}

void cAESingleBandDistortion::Prepare(float iSampleRate, int iMaxFrames, bool)
{
    if (iSampleRate != fSampleRate || iMaxFrames != fFrames)
    {
        fSampleRate = iSampleRate;
        fFrames = iMaxFrames;
        fDirty = true;
    }
    clearMemories();
}

void cAESingleBandDistortion::setup()
{
    // Mix is a percentage: 25 gives m = 0.25, so the dry share is 0.75 and both wet gains are
    // scaled by 0.25.
    const float m = fParams[eParam_Mix] * 0.01f;
    fDry = 1.0f - m;
    fDistGain = std::pow(10.0f, fParams[eParam_DistDb] / 20.0f) * m;
    fPassGain = std::pow(10.0f, fParams[eParam_PassDb] / 20.0f) * m;
    updateBandCoefficients();
    const float ref = fRefGain;
    const float amount = fParams[eParam_Amount];
    switch (fShape)
    {
    case 0:
        fCurve = 0.5f * std::pow(50.0f, amount / 100.0f);
        // The root only holds for c >= 1: at c = 2/3, which small amounts reach, 3c - 2 is zero.
        // Both branches meet at c = 1, where the root is 1.
        fGain = fCurve >= 1.0f ? std::sqrt(fCurve / (3.0f * fCurve - 2.0f)) / ref : 1.0f / ref;
        fDrive = ref;
        break;
    case 1:
        fA = std::pow(100.0f, -0.013f * amount);
        fB = fA / 3.0f;
        fC = 1.7320508f * (fA + 1.0f) * (fA + 1.0f) / (fA + 3.0f) / ref;
        // This is the curve's value for a band of 0, where h equals fB; subtracting it keeps the
        // offset from leaving DC on silence.
        fD = fC * fB / (fB + fA);
        fDrive = ref;
        break;
    case 2:
        fDrive = 0.2f * std::pow(12.0f, amount / 100.0f) * ref;
        fGain = 0.707f / ref;
        break;
    case 3: {
        const float w = std::exp((6.0f - 0.06f * amount) * 0.6931472f);
        fDrive = w * ref;
        // Evens out the RMS of the steps 1..w to that of a full-scale ramp, 0.577: w = 1 gives
        // sqrt(2 / 6) = 0.577.
        fGain = std::sqrt(2.0f * w * w / ((2.0f * w + 1.0f) * (w + 1.0f))) / w / ref;
        break;
    }
    default: break;
    }
}

float cAESingleBandDistortion::shapeSample(float iBand) const
{
    switch (fShape)
    {
    case 0: {
        const float g = fDrive * iBand;
        const float a = 1.0f - std::fabs(g);
        return std::min(1.0f, std::max(-1.0f, (a * a * fCurve + 1.0f) * g)) * fGain;
    }
    case 1: {
        const float h = fDrive * iBand + fB;
        return h * fC / (std::fabs(h) + fA) - fD;
    }
    case 2: {
        const float v = fDrive * iBand + 0.25f;
        const float f = std::fabs(v - std::trunc(v)) - 0.5f;
        // Approximates sin(2 pi fDrive iBand). A band of 0 gives v = 0.25 and f = -0.25, so (8 -
        // 24) * 0.0625 + 1 = 0; f = 0 gives the crest, 1.
        return ((std::fabs(32.0f * f) - 24.0f) * f * f + 1.0f) * fGain;
    }
    // Rounds away from zero: 0.5 becomes 1 and -0.5 becomes -1, while magnitudes under 0.001 stay
    // 0.
    case 3: return std::trunc(fDrive * iBand + (iBand < 0.0f ? -0.999f : 0.999f)) * fGain;
    default: return 0.0f;
    }
}

void cAESingleBandDistortion::shapeFour(const float* iBand, float* oShaped) const
{
    if (fShape != 1)
    {
        for (int k = 0; k < 4; ++k)
            oShaped[k] = shapeSample(iBand[k]);
        return;
    }
    float h[4], denominators[4], reciprocals[4];
    for (int k = 0; k < 4; ++k)
    {
        h[k] = fDrive * iBand[k] + fB;
        denominators[k] = std::fabs(h[k]) + fA;
    }
    reciprocalFour(denominators, reciprocals);
    for (int k = 0; k < 4; ++k)
        oShaped[k] = h[k] * fC * reciprocals[k] - fD;
}

void cAESingleBandDistortion::processChannel(int iNumFrames, float* ioSamples, cChannel& ioState)
{
    int i = 0;
    for (; i + 4 <= iNumFrames; i += 4)
    {
        float band[4], shaped[4];
        for (int k = 0; k < 4; ++k)
        {
            const float x = ioSamples[i + k];
            ioState.fLow = ioState.fLow + bandFlush(x - ioState.fLow) * fKLow;
            ioState.fBand = ioState.fBand + bandFlush((x - ioState.fLow) - ioState.fBand) * fKHigh;
            band[k] = ioState.fBand;
        }
        shapeFour(band, shaped);
        for (int k = 0; k < 4; ++k)
        {
            // The buffer still holds the input here, because the first loop only read it.
            const float x = ioSamples[i + k];
            ioState.fDist = bandFlush(ioState.fDist + (shaped[k] - ioState.fDist) * fKDist);
            ioSamples[i + k] = (x - band[k]) * fPassGain + ioState.fDist * fDistGain + x * fDry;
        }
    }
    // Handles the last 0 to 3 samples with the same state, so 10 frames run as two groups and two
    // singles.
    for (; i < iNumFrames; ++i)
    {
        const float x = ioSamples[i];
        ioState.fLow = ioState.fLow + bandFlush(x - ioState.fLow) * fKLow;
        ioState.fBand = ioState.fBand + bandFlush((x - ioState.fLow) - ioState.fBand) * fKHigh;
        ioState.fDist = bandFlush(ioState.fDist + (shapeSample(ioState.fBand) - ioState.fDist) * fKDist);
        ioSamples[i] = (x - ioState.fBand) * fPassGain + ioState.fDist * fDistGain + x * fDry;
    }
}

void cAESingleBandDistortion::Process(int iNumFrames, bool iBypass, bool* ioSilent, float* ioLeft, float* ioRight)
{
    if (iNumFrames == 0)
        return;
    // Unlike the magic distortion the set-up runs before the bypass test.
    if (iNumFrames != fFrames)
    {
        fFrames = iNumFrames;
        fDirty = false;
        setup();
    }
    else if (fDirty)
    {
        fDirty = false;
        setup();
    }
    if (iBypass || (*ioSilent && memoriesDecayed()))
    {
        clearMemories();
        return;
    }
    if (fShape < 0 || fShape > 3)
        return;
    // A right pointer equal to the left is mono too; otherwise one buffer would be distorted
    // twice.
    const bool mono = ioRight == nullptr || ioRight == ioLeft;
    processChannel(iNumFrames, ioLeft, fChannels[0]);
    if (!mono)
        processChannel(iNumFrames, ioRight, fChannels[1]);
    flushMemories(mono);
    *ioSilent = false;
}
