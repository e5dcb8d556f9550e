/*
 * Distorts one frequency band of the signal and mixes it back with the rest. Each sample is split
 * by one-pole filters, the band goes through the shaping networks chosen by fShape, and the
 * smoothed result is added to what the band left behind. Coefficients are computed lazily: changes
 * set fDirty, and the next block that is really processed runs setup before its first sample.
 */
#include "MagicDistortionPlug.h"

#include <cmath>

void cAEMagicDistortion::Prepare(float iSampleRate, int iMaxFrames, bool)
{
    if (iSampleRate != fSampleRate || iMaxFrames != fFrames)
    {
        fSampleRate = iSampleRate;
        fFrames = iMaxFrames;
        fDirty = true;
    }
    fMixSmoother.setCutoff(50.0f, fSampleRate);
    // The mix restarts from zero, so output begins as the dry input and the effect fades in.
    fMixSmoother.clear();
    clearMemories();
    for (int i = 0; i < 3; ++i)
    {
        fIntegrating[i].clear();
        fDifferentiating[i].clear();
        fAsymmetric[i].clear();
    }
}

void cAEMagicDistortion::Reset()
{
    clearMemories();
    fMixSmoother.clear();
    fIntegrating[0].clear();
    fDifferentiating[0].clear();
    fAsymmetric[0].clear();
}

void cAEMagicDistortion::setup()
{
    fMixTarget = fParams[eParam_Mix] * 0.01f;
    fDistGain = std::pow(10.0f, fParams[eParam_DistDb] / 20.0f);
    fPassGain = std::pow(10.0f, fParams[eParam_PassDb] / 20.0f);
    // refGain is derived with the rest but, as in the sound users know, not applied here.
    updateBandCoefficients();

    const float a = fParams[eParam_Amount] * 0.01f;
    // Only a value of exactly 1 selects the legacy formulas.
    const bool legacy = fParams[eParam_UseLegacy] == 1.0f;
    // Only the networks used by the current shape are set up; the others keep their earlier
    // coefficients.
    switch (fShape)
    {
    case 0: fAsymmetric[0].setup(a, fSampleRate); break;
    case 1: fDifferentiating[0].setup(a, fSampleRate, legacy); break;
    case 2: fIntegrating[0].setup(a, fSampleRate, legacy); break;
    case 3:
        fIntegrating[2].setup(a, fSampleRate, legacy);
        fAsymmetric[2].setup(a, fSampleRate);
        // The parallel branch of shape 3 gets a third of the amount: 60 percent becomes about 0.2.
        fDifferentiating[1].setup(a * 0.33f, fSampleRate, legacy);
        break;
    default: break;
    }
}

float cAEMagicDistortion::shape(float iBand, int iChannel)
{
    switch (fShape)
    {
    case 0: return fAsymmetric[0].step(iBand, iChannel);
    case 1: return fDifferentiating[0].step(iBand, iChannel);
    case 2: return fIntegrating[0].step(iBand, iChannel);
    default:
        // Shape 3 averages two branches: the integrating network feeding the asymmetric one, and
        // the differentiating network beside them.
        return 0.5f * (fAsymmetric[2].step(fIntegrating[2].step(iBand, iChannel), iChannel) +
                       fDifferentiating[1].step(iBand, iChannel));
    }
}

void cAEMagicDistortion::Process(int iNumFrames, bool iBypass, bool* ioSilent, float* ioLeft, float* ioRight)
{
    if (iNumFrames == 0)
        return;
    if (iNumFrames != fFrames)
    {
        fFrames = iNumFrames;
        fDirty = true;
    }
    // A silent block is still processed while the memories hold a tail, so the sound can ring out.
    // On this early exit fDirty stays set and setup waits for a later block.
    if (iBypass || (*ioSilent && memoriesDecayed()))
    {
        clearMemories();
        return;
    }
    if (fDirty)
    {
        fDirty = false;
        setup();
    }
    if (fShape < 0 || fShape > 3)
        return;

    const bool mono = ioRight == nullptr || ioRight == ioLeft;
    const int channels = mono ? 1 : 2;
    float* buffers[2] = {ioLeft, ioRight};
    for (int i = 0; i < iNumFrames; ++i)
    {
        float shaped[2];
        float x[2];
        for (int c = 0; c < channels; ++c)
        {
            cChannel& state = fChannels[c];
            x[c] = buffers[c][i];
            // Subtracting the low-pass leaves the highs, and a second low-pass on those leaves the
            // band.
            state.fLow = state.fLow + bandFlush(x[c] - state.fLow) * fKLow;
            state.fBand = state.fBand + bandFlush((x[c] - state.fLow) - state.fBand) * fKHigh;
            shaped[c] = shape(state.fBand, c);
            state.fDist = state.fDist + bandFlush(shaped[c] - state.fDist) * fKDist;
        }
        // Stepped once per frame on channel 0, so both sides share the same mix and the smoother
        // keeps one speed in mono and stereo.
        const float g = fMixSmoother.step(fMixTarget, 0);
        for (int c = 0; c < channels; ++c)
        {
            const cChannel& state = fChannels[c];
            // With x = 1, a band of 0.4, a distorted band of 0.6, g = 0.5 and both gains 1, this
            // gives 0.3 + 0.3 + 0.5 = 1.1. At g = 0 only x remains.
            buffers[c][i] = (x[c] - state.fBand) * (g * fPassGain) + state.fDist * (g * fDistGain) + (1.0f - g) * x[c];
        }
    }
    flushMemories(mono);
    *ioSilent = false;
}
