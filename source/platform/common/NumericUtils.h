#pragma once
// Small numeric tools: the fader curve, a signed square root, float-to-integer conversion of
// outside values, the 0..32767 random generator and the denormal guard of the audio path.

#include <cstdint>

// Linear gain of a fader knob position: 0 below 0.02, otherwise 10^(dB / 20) with
// dB = 25 * position - 24 - 1 / position (position 1 is exactly 0 dB).
float faderToGain(float iPosition);

// -sqrt(-x) for negative x, sqrt(x) otherwise.
float signedSqrt(float iValue);

// Truncation toward zero that is defined for every input: NaN gives 0, values beyond the int32
// range saturate. Model values come from scripts, so every float-to-integer step goes through here.
int32_t truncToInt32(float iValue);
int32_t truncToInt32(double iValue);

// The classic linear congruential generator (s = s * 214013 + 2531011, result (s >> 16) & 0x7fff):
// 0..32767, one state per thread, seeded 1. The C library's rand() has another range and is not used.
int teqRand();
void teqSrand(uint32_t iSeed);
constexpr int kTeqRandMax = 0x7fff;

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
