#pragma once
// The pieces both transient shapers share: the detector (an 80 Hz high-pass followed by a 3 kHz
// peaking lift) and the punch envelopes, whose attack ratio of a fast and a slow follower shapes
// attacks and whose sustain ratio of two release speeds shapes the sustain.

#include "platform/audio/dsp/FilterCoefficients.h"

namespace Block
{
    class cTransientDetector
    {
    public:
        cTransientDetector();
        void prepare(float iInvSampleRate);
        void clear();
        float step(float iInput);

    private:
        cOnePoleFilter fHighPass;
        cBiquadCoefficients fPeakEq;
        float fLastInput = 0.0f;
        float fHigh1 = 0.0f;
        float fHigh2 = 0.0f;
        float fOut1 = 0.0f;
        float fOut2 = 0.0f;
    };

    struct cPunchEnvelopes
    {
        // A and S are the attack and sustain knobs (0.5 neutral); the times are the knob values of
        // the attack and sustain detection; iInvSampleRate is the sample period.
        void setCoefficients(float iAttack, float iSustain, float iAttackTime, float iSustainTime,
                             float iEnvelopeTime, float iInvSampleRate);
        void resetFollowers();
        // The attack followers take the magnitude; the result is B-smooth over A-smooth.
        float attackRatio(float iMagnitude);
        // The sustain followers take the magnitude; the result is B-hold over A-hold.
        float sustainRatio(float iMagnitude);

        float fCoefAttackA = 0.0f;
        float fCoefAttackB = 0.0f;
        float fCoefRelease = 0.0f;
        float fCoefSustainAttack = 0.0f;
        float fCoefSustainA = 0.0f;
        float fCoefSustainB = 0.0f;
        float fDirection = 1.0f;
        float fMakeup = 1.0f;
        float fAttackEnvA = 1e-5f;
        float fAttackEnvASmooth = 1e-5f;
        float fAttackEnvB = 1e-5f;
        float fAttackEnvBSmooth = 1e-5f;
        float fSustainEnvA = 1e-5f;
        float fSustainEnvAHold = 1e-5f;
        float fSustainEnvB = 1e-5f;
        float fSustainEnvBHold = 1e-5f;
        float fAttackHold = 1.0f;
    };
}
