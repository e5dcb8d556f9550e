#pragma once
// The smoothed random source with peak hold behind the 'N' (unipolar) and 'O' (bipolar) relations,
// and the bend curve the relations share.

#include <cstdint>

// k·x / (((2k - 1)·x + 1) - k): x itself for k = 0.5; for k in 0..1 it maps 0 to 0 and 1 to 1,
// bending up above 0.5 and down below. Where the denominator is 0 (k = 1 at x = 0, k = 0 at x = 1)
// it gives k, the limit along x.
float bendCurve(float iX, float iK);

class cRandomModulator
{
public:
    // Zero history and the generator seeded from iSeed, so equal seeds give equal sequences.
    void reset(int32_t iSeed);
    // iRate: steps per second, positive (the coefficients divide by it).
    void setParams(float iDepth, float iShape, float iSmoothing, float iHold, bool iBipolar, float iRate);
    // One step, in -1..1 (0..1 when unipolar).
    float next();

    float fPeak = 0.0f;
    float fSmooth1 = 0.0f;
    float fSmooth2 = 0.0f;
    uint32_t fStateA = 0;
    uint32_t fStateB = 0;
    bool fBipolar = false;
    float fReleaseCoefficient = 0.0f;
    float fSmoothingCoefficient = 0.0f;
    float fCurve = 0.5f;
    float fDepth = 0.0f;
};
