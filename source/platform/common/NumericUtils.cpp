/*
 * Provides numeric helpers for gain, conversion, random numbers and denormal handling. The
 * generator keeps its state per thread, and the guard changes the floating-point control register
 * of the thread it runs on, so it must be destroyed on that thread.
 */
#include "NumericUtils.h"

#include <cmath>
#include <cstdint>

#if defined(__x86_64__) || defined(__SSE__)
#include <xmmintrin.h>
#define TAVRIN_DENORMALS_MXCSR 1
#elif defined(__aarch64__)
#define TAVRIN_DENORMALS_FPCR 1
#endif

float faderToGain(float iPosition)
{
    // Returning early also keeps zero out of the division. At 0.02 the curve is already down to
    // -73.5 dB.
    if (iPosition < 0.02f)
        return 0.0f;
    const float decibels = 25.0f * iPosition - 24.0f - 1.0f / iPosition;
    const float ln10 = 2.30258509299404568402f;
    return std::exp(ln10 * decibels * 0.05f);
}

float signedSqrt(float iValue) { return iValue < 0.0f ? -std::sqrt(-iValue) : std::sqrt(iValue); }

int32_t truncToInt32(double iValue)
{
    // NaN fails both comparisons below and would reach the cast, which is undefined for it.
    if (std::isnan(iValue))
        return 0;
    // Both limits are exact in double, so the comparisons decide the saturated cases exactly.
    if (iValue >= 2147483647.0)
        return INT32_MAX;
    if (iValue <= -2147483648.0)
        return INT32_MIN;
    return static_cast<int32_t>(iValue);
}

int32_t truncToInt32(float iValue) { return truncToInt32(static_cast<double>(iValue)); }

namespace
{
    thread_local uint32_t tRandomState = 1;
}

int teqRand()
{
    // Unsigned arithmetic wraps modulo 2^32 as the generator requires. From seed 1 the state
    // becomes 2745024 and the first result is 41.
    tRandomState = tRandomState * 214013u + 2531011u;
    return static_cast<int>((tRandomState >> 16) & 0x7fffu);
}

void teqSrand(uint32_t iSeed) { tRandomState = iSeed; }

#if defined(TAVRIN_DENORMALS_MXCSR)

// Flush-to-zero (bit 15) and denormals-are-zero (bit 6).
static constexpr unsigned kFlushDenormalsBits = 0x8040;

cDenormalGuard::cDenormalGuard() : fSavedState(_mm_getcsr()) { _mm_setcsr(static_cast<unsigned>(fSavedState) | kFlushDenormalsBits); }

cDenormalGuard::~cDenormalGuard() { _mm_setcsr(static_cast<unsigned>(fSavedState)); }

#elif defined(TAVRIN_DENORMALS_FPCR)

// FPCR.FZ (bit 24) flushes both inputs and results on this architecture.
static constexpr uint64_t kFlushToZeroBit = uint64_t(1) << 24;

cDenormalGuard::cDenormalGuard()
{
    // The old state is saved before the bit is added, leaving the other control bits unchanged.
    uint64_t state = 0;
    asm volatile("mrs %0, fpcr" : "=r"(state));
    fSavedState = state;
    state |= kFlushToZeroBit;
    asm volatile("msr fpcr, %0" : : "r"(state));
}

cDenormalGuard::~cDenormalGuard() { asm volatile("msr fpcr, %0" : : "r"(fSavedState)); }

#else

cDenormalGuard::cDenormalGuard() : fSavedState(0) {}

cDenormalGuard::~cDenormalGuard() {}

#endif
