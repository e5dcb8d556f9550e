#pragma once
// The low-frequency oscillator record of the modulation effects and its wave shapes. A shape maps a
// phase in 0..1 to -1..1; its two floats of memory (previous phase, held value) serve the
// sample-and-hold shape only. The indexed table is shared by every block with a shape selector.

#include <cstdint>

typedef float (*tLfoShape)(float iPhase, float* ioMemory);

// A polynomial that follows sin(2 pi x) to within about 0.001.
float lfoSine(float iPhase, float* ioMemory);

// Phases that left 0..1 by more than one step (or are not numbers) go back into it.
float wrapLfoPhase(float iPhase);

struct cLfo
{
    tLfoShape fShape = &lfoSine;
    float fMemory[2] = {-0.5f, 0.0f};
    float fPhase = 0.0f;
    float fIncrement = 20.0f / 44100.0f;
    float fFrequency = 20.0f;
    float fSamplePeriod = 1.0f / 44100.0f;

    void setFrequency(float iHertz)
    {
        fFrequency = iHertz;
        fIncrement = iHertz * fSamplePeriod;
    }
    // The value at the current phase; the phase then moves one sample on.
    float next()
    {
        const float value = fShape(fPhase, fMemory);
        fPhase += fIncrement;
        if (fPhase >= 1.0f)
            fPhase -= 1.0f;
        // Negative, runaway or undefined rates (scripts write any value) must not leave 0..1.
        if (!(fPhase >= 0.0f && fPhase < 1.0f))
            fPhase = wrapLfoPhase(fPhase);
        return value;
    }
};

constexpr uint32_t kLfoShapeCount = 8;

// Shapes 0..7: triangle, cosine, square, falling ramp, three steps, four steps, six steps and
// sample-and-hold; every shape but the last starts at +1 (at -1 inverted). Null for 8 and more.
tLfoShape lfoShapeByIndex(uint32_t iIndex, bool iInverted);
