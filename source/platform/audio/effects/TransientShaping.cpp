/*
 * Turns audio into the control signals a transient shaper needs. The detector filters one sample
 * per step() call with the coefficients from prepare(), while the envelopes follow magnitudes and
 * return ratios of a B follower to an A follower. setCoefficients() must run before the ratios
 * mean anything, since the coefficients start at zero and leave the followers frozen. Follower
 * state persists between calls until resetFollowers() puts it back.
 */
#include "TransientShaping.h"
#include "platform/common/MathConstants.h"

#include "EffectSupport.h"

#include "platform/audio/dsp/TimeShapes.h"

#include <algorithm>
#include <cmath>

namespace Block
{
    namespace
    {
        using QVR::Math::kTwoPiF;

        float onePoleCoefficient(float iHertz, float iInvSampleRate)
        {
            return 1.0f - std::exp(-kTwoPiF * iHertz * iInvSampleRate);
        }
    }

    cTransientDetector::cTransientDetector() : fHighPass(makeOnePole()) {}

    void cTransientDetector::prepare(float iInvSampleRate)
    {
        fHighPass.setCutoff(80.0f * iInvSampleRate);
        fPeakEq.design(cBiquadCoefficients::eKind_PeakingDb, 3000.0f * iInvSampleRate, 0.2f, 12.3f);
    }

    void cTransientDetector::clear() { fLastInput = fHigh1 = fHigh2 = fOut1 = fOut2 = 0.0f; }

    float cTransientDetector::step(float iInput)
    {
        // fHigh1 serves both as the high-pass feedback and as the peaking filter's previous input,
        // so it may be shifted only after both expressions have read it.
        const float high = flushDenormal((iInput - fLastInput) * fHighPass.fHighGain + fHighPass.fPole * fHigh1);
        fLastInput = iInput;
        const float out = flushDenormal(fPeakEq.fB0 * high + fPeakEq.fB1 * fHigh1 + fPeakEq.fB2 * fHigh2 -
                                        fPeakEq.fA1 * fOut1 - fPeakEq.fA2 * fOut2);
        fHigh2 = fHigh1;
        fHigh1 = high;
        fOut2 = fOut1;
        fOut1 = out;
        return out;
    }

    void cPunchEnvelopes::setCoefficients(float iAttack, float iSustain, float iAttackTime, float iSustainTime,
                                          float iEnvelopeTime, float iInvSampleRate)
    {
        const float t = iInvSampleRate;
        const float o = fivePointCurve(iAttack, 0.0125f, 0.23809525f, 1.0f, 4.0f, 40.0f);
        const float base = 4.0f * iAttackTime * iAttackTime;
        const float rate = base * (iAttack > 0.5f ? 5.0f : 10.0f);
        // Just one of the two attack rates is raised. With o at 4, A charges at rate and B at four
        // times rate, so onsets push B over A above 1; with o at 0.25 the roles swap.
        fCoefAttackA = onePoleCoefficient(std::max(1.0f, 1.0f / o) * rate, t);
        fCoefAttackB = onePoleCoefficient(std::max(1.0f, o) * rate, t);
        fCoefRelease = onePoleCoefficient((iAttack > 0.5f ? 1.5f : 2.5f) * base, t);
        fDirection = iAttack >= 0.5f ? 1.0f : -1.0f;
        const float hs = fivePointCurve(iSustain, 0.33333334f, 0.7407407f, 1.0f, 1.8f, 3.4f);
        // c is 0 at the neutral knob and 1 at either end, easing the release factor from 3.0 to
        // 2.82.
        const float c = 2.0f * std::fabs(0.5f - iSustain);
        const float sustainRate = (3.0f - 0.18f * std::pow(c, 2.5f)) * iSustainTime * 1.24f;
        fCoefSustainAttack = onePoleCoefficient(0.65f * 0.65f * 0.65f * 0.65f * 16.0f * 50.0f, t);
        fCoefSustainA = onePoleCoefficient(std::max(1.0f, hs) * sustainRate, t);
        fCoefSustainB = onePoleCoefficient(std::max(1.0f, 1.0f / hs) * sustainRate, t);
        fMakeup = fivePointCurve(iEnvelopeTime * fDirection * 0.12f + iAttack, 1.92f, 1.36f, 1.0f, 0.55f, 0.32f);
    }

    void cPunchEnvelopes::resetFollowers()
    {
        // Equal non-zero starts make the ratios begin at 1 and keep the first division defined.
        fAttackEnvA = fAttackEnvASmooth = fAttackEnvB = fAttackEnvBSmooth = 1e-5f;
        fSustainEnvA = fSustainEnvAHold = fSustainEnvB = fSustainEnvBHold = 1e-5f;
    }

    float cPunchEnvelopes::attackRatio(float m)
    {
        fAttackEnvA += (m - fAttackEnvA) * (m > fAttackEnvA ? fCoefAttackA : fCoefRelease);
        // The second stage takes a rise at once and falls at the release rate, so it holds peaks
        // longer than the first.
        fAttackEnvASmooth +=
            (fAttackEnvA - fAttackEnvASmooth) * (fAttackEnvA > fAttackEnvASmooth ? 1.0f : fCoefRelease);
        fAttackEnvB += (m - fAttackEnvB) * (m > fAttackEnvB ? fCoefAttackB : fCoefRelease);
        fAttackEnvBSmooth +=
            (fAttackEnvB - fAttackEnvBSmooth) * (fAttackEnvB > fAttackEnvBSmooth ? 1.0f : fCoefRelease);
        return fAttackEnvBSmooth / fAttackEnvASmooth;
    }

    float cPunchEnvelopes::sustainRatio(float m)
    {
        // A falling magnitude aims at 1.4 times itself, so small dips don't pull the follower
        // down: from 1.0, an input of 0.8 aims at 1.12 and still rises, while 0.5 aims at 0.7 and
        // falls.
        if (m >= fSustainEnvA)
            fSustainEnvA += (m - fSustainEnvA) * fCoefSustainAttack;
        else
            fSustainEnvA += (1.4f * m - fSustainEnvA) * fCoefSustainA;
        if (fSustainEnvA >= fSustainEnvAHold)
            fSustainEnvAHold = fSustainEnvA;
        else
            fSustainEnvAHold += (1.4f * fSustainEnvA - fSustainEnvAHold) * fCoefSustainA;
        if (m >= fSustainEnvB)
            fSustainEnvB += (m - fSustainEnvB) * fCoefSustainAttack;
        else
            fSustainEnvB += (1.4f * m - fSustainEnvB) * fCoefSustainB;
        if (fSustainEnvB >= fSustainEnvBHold)
            fSustainEnvBHold = fSustainEnvB;
        else
            fSustainEnvBHold += (1.4f * fSustainEnvB - fSustainEnvBHold) * fCoefSustainB;
        return fSustainEnvBHold / fSustainEnvAHold;
    }
}
