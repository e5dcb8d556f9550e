/*
 * Converts a signed time setting into a sample count and bends a 0 to 1 knob position through five
 * given values.
 */
#include "TimeShapes.h"

#include "platform/common/NumericUtils.h"

int32_t timeSpecToSamples(float iSpec, float iSampleRate, int32_t iBatchSize)
{
    if (iSpec >= 0.0f)
        return truncToInt32(iSpec * iSampleRate + 0.5f);
    const float s = -iSpec;
    const int32_t n = truncToInt32((s < 1.0f ? iSampleRate : static_cast<float>(iBatchSize)) * s + 0.5f);
    if (iBatchSize <= 0)
        return n;
    // At 44100 Hz with batches of 64, -0.01 gives n = 441 and d = 504, which comes down to 448,
    // seven batches.
    const int64_t d = static_cast<int64_t>(n) + iBatchSize - 1;
    return static_cast<int32_t>(d - d % iBatchSize);
}

float fivePointCurve(float iX, float iY0, float iY1, float iY2, float iY3, float iY4)
{
    float c;
    float t;
    float low;
    float high;
    if (iX < 0.5f)
    {
        c = (iY1 - iY0) / (iY2 - iY0);
        t = 2.0f * iX;
        low = iY0;
        high = iY2;
    }
    else
    {
        c = (iY3 - iY2) / (iY4 - iY2);
        t = 2.0f * (iX - 0.5f);
        low = iY2;
        high = iY4;
    }
    // c is the share of the half's rise reached at t = 0.5, and c = 0.5 makes the half a straight
    // line.
    return c * t / ((2.0f * c - 1.0f) * t + 1.0f - c) * (high - low) + low;
}
