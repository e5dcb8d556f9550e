/*
 * Sets the length of a float delay ring and keeps its all-pass in step. setFractionalDelay clamps
 * the request, splits it between ring length and all-pass coefficient, then either clears
 * everything or fades the old samples inside the new ring. The fading path leaves the all-pass
 * memory as it was.
 */
#include "FixedDelayLine.h"

#include "platform/common/NumericUtils.h"

#include <algorithm>

void cFixedDelayLine::setCapacity(int32_t iCapacity)
{
    cFixedDelayLineBase<float>::setCapacity(iCapacity);
    if (fFraction != 0.0f)
    {
        fFraction = 0.0f;
        // Matches (1 - 0) / (1 + 0), the coefficient for a fraction of 0.
        fAllPassCoefficient = 1.0f;
    }
    clear();
}

void cFixedDelayLine::clear()
{
    cFixedDelayLineBase<float>::clear();
    fAllPassIn = 0.0f;
    fAllPassOut = 0.0f;
}

void cFixedDelayLine::setFractionalDelay(float iSamples, bool iInterpolate, int32_t iFadeLength)
{
    // Lengths come from Model values: huge or undefined ones clamp instead of overflowing.
    int32_t whole = truncToInt32(iSamples);
    float fraction = iSamples - static_cast<float>(whole);
    if (!(fraction >= 0.0f && fraction < 1.0f))
        fraction = 0.0f;
    if (whole >= fCapacity)
    {
        whole = fCapacity - 1;
        fraction = 0.0f;
    }
    else if (whole < 1)
    {
        whole = 1;
        fraction = 0.0f;
    }
    if (iInterpolate)
    {
        // The all-pass behaves best with a fraction in 0.5..1.5.
        if (fraction < 0.5f && whole != 0)
        {
            // 10.3 samples become a ring of 9 and a fraction of 1.3, with a coefficient of -0.3 /
            // 2.3, about -0.13.
            whole -= 1;
            fraction += 1.0f;
        }
        if (fraction != fFraction)
        {
            fFraction = fraction;
            fAllPassCoefficient = (1.0f - fraction) / (1.0f + fraction);
        }
    }
    if (whole == fDelay)
        return;
    bool faded = false;
    if (iFadeLength > 0 && whole > 0 && fBuffer != nullptr)
    {
        // Bounded by the old length too, so only samples that were really in the ring are faded.
        const int32_t n = std::min(std::min(iFadeLength, whole), fDelay);
        // Rotating the old ring puts its next elements in delivery order at the front, in place.
        std::rotate(fBuffer, fPosition, fEnd + 1);
        const int32_t limit = std::min(whole, fCapacity);
        // With n = 4 the gains are 1, 0.75, 0.5 and 0.25; the next loop silences the rest, which
        // may hold stale storage.
        for (int32_t i = 0; i < n; ++i)
            fBuffer[i] = fBuffer[i] * static_cast<float>(n - i) / static_cast<float>(n);
        for (int32_t i = n; i < limit; ++i)
            fBuffer[i] = 0.0f;
        faded = true;
    }
    fDelay = std::max(1, std::min(whole, fCapacity));
    fPosition = fBuffer;
    fEnd = fBuffer + fDelay - 1;
    if (!faded)
        clear();
}
