#pragma once
// What the resonator blocks share: note numbers to periods and line capacities, the decay law,
// the damping and softening cutoffs, the resonator itself (a negative-feedback comb on a
// fractional delay line with an optional damping high-pass), the silence tail and the dry/wet
// interpolation across a batch.

#include "platform/audio/AudioBatch.h"
#include "platform/audio/dsp/FilterCoefficients.h"
#include "platform/audio/dsp/FixedDelayLine.h"

#include <cstdint>

namespace Block
{
    // The frequency of a note number (69 = 440 Hz), in double.
    double noteFrequency(double iNote);
    // One period of the note in samples.
    float notePeriod(double iNote, float iSampleRate);
    // Elements a line needs for its lowest note.
    int32_t noteLineCapacity(double iNote, float iSampleRate);
    // Feedback of a resonator of period P: falls (1 - Decay) * 48 dB per second.
    float decayFeedback(float iDecay, float iPeriod, float iSampleRate);
    // Damping: the frequency of note Dampen * 64. Softening: 1 kHz * 2^((0.5 - Soften) * 4).
    float dampCutoff(float iDampen, float iSampleRate);
    float softenCutoff(float iSoften, float iSampleRate);
    // Retunes a damping or softening filter when its parameter moved since the last batch; the filter
    // is on only for values above 0.
    void retuneToneFilter(float iValue, float& ioLastValue, bool& oOn, cOnePoleFilter& ioFilter,
                          float (*iCutoff)(float, float), float iSampleRate);

    class cResonator : public cFixedDelayLine
    {
    public:
        // The comb's output for input u; the line then takes (u - y * feedback) * fade gain.
        float step(float iInput, float iFadeGain, bool iDamp, const cOnePoleFilter& iDampFilter);

        float fDampIn = 0.0f;
        float fDampOut = 0.0f;
        float fPeriod = 0.0f;
        float fFeedback = 0.0f;
    };

    // The tail the resonator family renders after its input fell silent: 2.5 s / (1 - Decay).
    class cResonatorTail
    {
    public:
        // Before the parameter updates. False: the block returns and the batch stays silent. A
        // silent batch that goes on is zeroed with gain 1. iPreviousWet is reset with the tail.
        bool begin(cAudioBatchBuffer& ioBatch, float iLastDecay, float iSampleRate, float& ioPreviousWet);
        int32_t getCounter() const { return fCounter; }

    private:
        int32_t fCounter = -1;
    };

    // New dry and wet gains reach their values across the batch when the wet gain changed.
    struct cMixInterpolation
    {
        float fDry = 1.0f;
        float fWet = 0.0f;
        float fPreviousDry = -1.0f;
        float fPreviousWet = -1.0f;
        float fDryStep = 0.0f;
        float fWetStep = 0.0f;
        bool fRamp = false;

        void begin();
        float dry(int iFrame) const { return fRamp ? fPreviousDry + fDryStep * static_cast<float>(iFrame + 1) : fDry; }
        float wet(int iFrame) const { return fRamp ? fPreviousWet + fWetStep * static_cast<float>(iFrame + 1) : fWet; }
        void end();
    };
}
