/*
 * Computes the wave shapes of a low-frequency oscillator as plain functions of phase and hands
 * them out by index. The shapes share one signature, so a caller can swap the pointer while its
 * phase and two floats of memory carry on. Sample-and-hold alone uses that memory; the rest depend
 * only on the phase.
 */
#include "Lfo.h"

#include "platform/common/NumericUtils.h"

#include <cmath>

namespace
{
    // Takes the squared phase distance from a peak. 0 gives 0.9988062, which the callers scale by
    // 1.0011952 to 1; a quarter cycle, squared to 0.0625, gives about 0.
    inline float sinePolynomial(float iSquare)
    {
        return (iSquare * 57.341507f - 19.564743f) * iSquare + 0.9988062f;
    }

    float triangle(float x, float*) { return x < 0.5f ? 4.0f * (0.25f - x) : 4.0f * (x - 0.75f); }
    float triangleInverted(float x, float* m) { return -triangle(x, m); }

    float cosine(float x, float*)
    {
        // Each quarter measures its distance to the nearest peak, at phase 0, 0.5 or 1, and takes
        // that peak's sign.
        if (x < 0.25f)
            return sinePolynomial(x * x) * 1.0011952f;
        if (x < 0.5f)
            return sinePolynomial((0.5f - x) * (0.5f - x)) * -1.0011952f;
        if (x < 0.75f)
            return sinePolynomial((x - 0.5f) * (x - 0.5f)) * -1.0011952f;
        return sinePolynomial((1.0f - x) * (1.0f - x)) * 1.0011952f;
    }
    float cosineInverted(float x, float* m) { return -cosine(x, m); }

    float square(float x, float*) { return x < 0.5f ? 1.0f : -1.0f; }
    float squareInverted(float x, float*) { return x < 0.5f ? -1.0f : 1.0f; }

    float ramp(float x, float*) { return 2.0f * (0.5f - x); }
    float rampInverted(float x, float*) { return 2.0f * (x - 0.5f); }

    float threeSteps(float x, float*) { return x < 0.333f ? 1.0f : (x < 0.667f ? 0.0f : -1.0f); }
    float threeStepsInverted(float x, float* m) { return -threeSteps(x, m); }

    float fourSteps(float x, float*)
    {
        if (x < 0.25f)
            return 1.0f;
        if (x < 0.5f)
            return 0.33f;
        return x < 0.75f ? -0.33f : -1.0f;
    }
    float fourStepsInverted(float x, float* m) { return -fourSteps(x, m); }

    float sixSteps(float x, float*)
    {
        if (x < 0.167f)
            return 1.0f;
        if (x < 0.333f)
            return 0.6f;
        if (x < 0.5f)
            return 0.2f;
        if (x < 0.667f)
            return -0.2f;
        return x < 0.833f ? -0.6f : -1.0f;
    }
    float sixStepsInverted(float x, float* m) { return -sixSteps(x, m); }

    // A new level each time the phase wraps.
    float sampleAndHold(float x, float* ioMemory)
    {
        // A phase below the previous one counts as a wrap. With the -0.5 and 0 that cLfo starts
        // from, the output is 0 until the first wrap.
        if (x < ioMemory[0])
            ioMemory[1] = static_cast<float>(teqRand()) / 32767.0f * 2.0f - 1.0f;
        ioMemory[0] = x;
        return ioMemory[1];
    }

    // The position in the table is the public shape index, so both tables must keep the same
    // order.
    const tLfoShape kNormal[kLfoShapeCount] = {&triangle,   &cosine,    &square,   &ramp,
                                               &threeSteps, &fourSteps, &sixSteps, &sampleAndHold};
    // Sample-and-hold stands in both tables, so inverting leaves it as it is.
    const tLfoShape kInverted[kLfoShapeCount] = {&triangleInverted,   &cosineInverted,    &squareInverted,
                                                 &rampInverted,       &threeStepsInverted, &fourStepsInverted,
                                                 &sixStepsInverted,   &sampleAndHold};
}

float lfoSine(float iPhase, float*)
{
    if (iPhase < 0.5f)
    {
        const float y = (iPhase - 0.25f) * (iPhase - 0.25f);
        return sinePolynomial(y) * 1.0011952f;
    }
    const float y = (iPhase - 0.75f) * (iPhase - 0.75f);
    return -(sinePolynomial(y) * 1.0011952f);
}

float wrapLfoPhase(float iPhase)
{
    if (!std::isfinite(iPhase))
        return 0.0f;
    // -0.25 becomes 0.75. A tiny negative phase can round up to exactly 1.0, which the next line
    // turns into 0.
    const float wrapped = iPhase - std::floor(iPhase);
    return wrapped < 1.0f ? wrapped : 0.0f;
}

tLfoShape lfoShapeByIndex(uint32_t iIndex, bool iInverted)
{
    if (iIndex >= kLfoShapeCount)
        return nullptr;
    return iInverted ? kInverted[iIndex] : kNormal[iIndex];
}
