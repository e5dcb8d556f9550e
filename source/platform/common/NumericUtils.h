#pragma once
// Small numeric tools: the fader curve, a signed square root and the denormal guard of the audio path.

#include <cstdint>

// Linear gain of a fader knob position: 0 below 0.02, otherwise 10^(dB / 20) with
// dB = 25 * position - 24 - 1 / position (position 1 is exactly 0 dB).
float faderToGain(float iPosition);

// -sqrt(-x) for negative x, sqrt(x) otherwise.
float signedSqrt(float iValue);

// While it lives the processor flushes denormal floats to zero (results and inputs); the
// destructor restores the state saved by the constructor, so guards nest.
class cDenormalGuard
{
public:
    cDenormalGuard();
    ~cDenormalGuard();
    cDenormalGuard(const cDenormalGuard&) = delete;
    cDenormalGuard& operator=(const cDenormalGuard&) = delete;

private:
    uint64_t fSavedState;
};
