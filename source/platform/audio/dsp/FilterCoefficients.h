#pragma once
// Coefficient records shared by the filters of the graph: a biquad from the cookbook forms, a
// second-order low/high crossover pair, a one-pole and a state-variable filter. They hold only
// coefficients and design inputs; owners keep the filter memories and run the recursions.
// Frequencies are normalised (hertz / sample rate); the arithmetic is single precision unless
// noted, so results match the other platform to float rounding.

#include <cstdint>

// y[n] = fB0 x[n] + fB1 x[n-1] + fB2 x[n-2] - fA1 y[n-1] - fA2 y[n-2].
struct cBiquadCoefficients
{
    enum eKind : int32_t
    {
        eKind_LowPass = 0,
        eKind_BandPass = 1,  // peak gain Q
        eKind_HighPass = 2,
        eKind_Notch = 3,
        eKind_PeakingDb = 4,
        eKind_PeakingLinear = 5,  // gain is a linear amplitude
        eKind_LowShelf = 6,
        eKind_HighShelf = 7,
    };

    float fB0 = 1.0f;
    float fB1 = 0.0f;
    float fB2 = 0.0f;
    float fA1 = 0.0f;
    float fA2 = 0.0f;
    float fAlpha = 0.0f;
    float fCosW0 = 1.0f;

    // Only the upper end of the frequency is bounded (0.49). A kind outside 0..7 gives the identity.
    void design(int32_t iKind, float iFrequency, float iQ, float iGain);
    // Follows a new gain for kinds 4..7 from the stored alpha and cosine; other kinds are left.
    void setGain(int32_t iKind, float iGain);
};

// Low-pass b0, b1 and high-pass b0, b1 over one shared denominator; b2 of each equals its b0.
struct cCrossoverCoefficients
{
    float fLowB0 = 0.0f;
    float fLowB1 = 0.0f;
    float fHighB0 = 0.0f;
    float fHighB1 = 0.0f;
    float fA1 = 0.0f;
    float fA2 = 0.0f;
};

void designCrossoverCoefficients(cCrossoverCoefficients& oRecord, float iFrequency, float iSampleRate);

// Low-pass y = fLowGain x + fPole y'; high-pass y = fHighGain (x - x') + fPole y'.
struct cOnePoleFilter
{
    float fCutoff = 0.0f;
    float fMaxCutoff = 0.5f;
    float fLowGain = 1.0f;
    float fHighGain = 1.0f;
    float fPole = 0.0f;

    // Returns early when nothing changes, so owners may call it every batch.
    void setCutoff(float iCutoff);
};

struct cStateVariableFilter
{
    float fFrequency = 0.0f;
    float fMaxFrequency = 0.5f;
    float fDamping = 0.0f;
    float fMaxDamping = 2.0f;
    float fF = 0.0f;
    float fEffectiveDamping = 0.0f;

    void setFrequency(float iFrequency);
    void setDamping(float iDamping);
    // For a filter stepped twice per frame: the cutoff is scaled by pi, not 2 pi, and f is tuned
    // with the effective damping the record had before the call.
    void setFrequencyAndDamping(float iFrequency, float iDamping);
};
