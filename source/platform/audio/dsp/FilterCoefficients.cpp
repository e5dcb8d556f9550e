/*
 * Turns frequencies, Q, damping and gain into filter coefficients. A biquad design first stores
 * alpha and the cosine of the angular frequency, then fills one row of the kind's formulas,
 * divided through by a0; setGain reruns only the gain rows from those two stored values, so it
 * relies on an earlier design. The one-pole and state-variable setters keep their last inputs and
 * return early when the clamped value is unchanged. No signal passes through here.
 */
#include "FilterCoefficients.h"
#include "platform/common/MathConstants.h"

#include <algorithm>
#include <cmath>

namespace
{
    using QVR::Math::kTwoPiF;
    using QVR::Math::kPiF;
    constexpr float kLn10 = 2.3025851f;

    void storeNormalised(cBiquadCoefficients& oRecord, float iB0, float iB1, float iB2, float iA0, float iA1,
                         float iA2)
    {
        // Dividing by a0 makes the leading denominator term 1, which the recursion assumes; iA0
        // must not be 0.
        const float inverse = 1.0f / iA0;
        oRecord.fB0 = iB0 * inverse;
        oRecord.fB1 = iB1 * inverse;
        oRecord.fB2 = iB2 * inverse;
        oRecord.fA1 = iA1 * inverse;
        oRecord.fA2 = iA2 * inverse;
    }

    // The rows of the gain-dependent kinds 4..7.
    void designGainKind(cBiquadCoefficients& oRecord, int32_t iKind, float iAmplitude)
    {
        const float c = oRecord.fCosW0;
        const float alpha = oRecord.fAlpha;
        const float a = iAmplitude;
        if (iKind == cBiquadCoefficients::eKind_PeakingDb || iKind == cBiquadCoefficients::eKind_PeakingLinear)
        {
            // At the centre frequency the response is (alpha * a) / (alpha / a) = a * a, while at
            // 0 and at half the sample rate it stays 1. The division needs a nonzero amplitude.
            storeNormalised(oRecord, 1.0f + alpha * a, -2.0f * c, 1.0f - alpha * a, 1.0f + alpha / a, -2.0f * c,
                            1.0f - alpha / a);
            return;
        }
        // Both shelves reach a gain of a * a on their own side and 1 on the other. The high shelf
        // is the low shelf with the sign of each cosine term turned and b1 and a1 negated.
        const float beta = 2.0f * std::sqrt(a) * alpha;
        if (iKind == cBiquadCoefficients::eKind_LowShelf)
            storeNormalised(oRecord, a * ((a + 1.0f) - (a - 1.0f) * c + beta), 2.0f * a * ((a - 1.0f) - (a + 1.0f) * c),
                            a * ((a + 1.0f) - (a - 1.0f) * c - beta), (a + 1.0f) + (a - 1.0f) * c + beta,
                            -2.0f * ((a - 1.0f) + (a + 1.0f) * c), (a + 1.0f) + (a - 1.0f) * c - beta);
        else
            storeNormalised(oRecord, a * ((a + 1.0f) + (a - 1.0f) * c + beta),
                            -2.0f * a * ((a - 1.0f) + (a + 1.0f) * c), a * ((a + 1.0f) + (a - 1.0f) * c - beta),
                            (a + 1.0f) - (a - 1.0f) * c + beta, 2.0f * ((a - 1.0f) - (a + 1.0f) * c),
                            (a + 1.0f) - (a - 1.0f) * c - beta);
    }

    float amplitudeOf(int32_t iKind, float iGain)
    {
        // Decibels become 10^(dB / 40), the square root of the linear gain, because the rows apply
        // the amplitude twice: 12 dB gives about 1.995, and its square 3.98 is 12 dB again. The
        // linear kind skips this step, so an iGain of 2 peaks at 4.
        return iKind == cBiquadCoefficients::eKind_PeakingLinear ? iGain : std::exp(kLn10 * (iGain * 0.025f));
    }
}

void cBiquadCoefficients::design(int32_t iKind, float iFrequency, float iQ, float iGain)
{
    // The cap stays below 0.5, where the sine and with it alpha would drop to 0. iQ must not be 0.
    // A frequency of 0.25 with Q 0.5 gives a cosine of about 0 and an alpha of about 1.
    const float w0 = std::min(0.49f, iFrequency) * kTwoPiF;
    fAlpha = std::sin(w0) * 0.5f / iQ;
    fCosW0 = std::cos(w0);
    const float c = fCosW0;
    const float alpha = fAlpha;
    switch (iKind)
    {
    case eKind_LowPass:
        storeNormalised(*this, (1.0f - c) / 2.0f, 1.0f - c, (1.0f - c) / 2.0f, 1.0f + alpha, -2.0f * c, 1.0f - alpha);
        break;
    case eKind_BandPass:
        // alpha * iQ equals half the sine of w0, so before the division by a0 the numerator does
        // not depend on Q.
        storeNormalised(*this, alpha * iQ, 0.0f, -alpha * iQ, 1.0f + alpha, -2.0f * c, 1.0f - alpha);
        break;
    case eKind_HighPass:
        storeNormalised(*this, (1.0f + c) / 2.0f, -(1.0f + c), (1.0f + c) / 2.0f, 1.0f + alpha, -2.0f * c,
                        1.0f - alpha);
        break;
    case eKind_Notch:
        storeNormalised(*this, 1.0f, -2.0f * c, 1.0f, 1.0f + alpha, -2.0f * c, 1.0f - alpha);
        break;
    case eKind_PeakingDb:
    case eKind_PeakingLinear:
    case eKind_LowShelf:
    case eKind_HighShelf:
        designGainKind(*this, iKind, amplitudeOf(iKind, iGain));
        break;
    default:
        // No design is defined: pass the signal unchanged rather than leave stale coefficients.
        fB0 = 1.0f;
        fB1 = fB2 = fA1 = fA2 = 0.0f;
        break;
    }
}

void cBiquadCoefficients::setGain(int32_t iKind, float iGain)
{
    if (iKind < eKind_PeakingDb || iKind > eKind_HighShelf)
        return;
    designGainKind(*this, iKind, amplitudeOf(iKind, iGain));
}

void designCrossoverCoefficients(cCrossoverCoefficients& oRecord, float iFrequency, float iSampleRate)
{
    // Here the frequency is in hertz and must lie strictly between 0 and half of iSampleRate; 0
    // would end in 0 / 0. Only the ratio k / wd shapes the result, so the common factor in w
    // cancels.
    const float w = iFrequency * kPiF;
    const float quotient = w / iSampleRate;
    const double t = std::tan(static_cast<double>(quotient));
    const double wd = w;
    const double k = wd / t;
    // g is 1 / (wd + k)^2, which gives both outputs the same double real pole. At a quarter of the
    // sample rate k equals wd: the low pair is 0.25 and 0.5, the high pair 0.25 and -0.5, and fA1
    // and fA2 are 0. Each output is then at half amplitude and they are opposite in phase, so a
    // plain sum cancels at the crossover.
    const double g = 1.0 / (wd * wd + k * k + 2.0 * k * wd);
    oRecord.fLowB0 = static_cast<float>(wd * wd * g);
    oRecord.fLowB1 = static_cast<float>(2.0 * wd * wd * g);
    oRecord.fHighB0 = static_cast<float>(k * k * g);
    oRecord.fHighB1 = static_cast<float>(-2.0 * k * k * g);
    oRecord.fA1 = static_cast<float>((2.0 * wd * wd - 2.0 * k * k) * g);
    oRecord.fA2 = static_cast<float>((k * k - 2.0 * k * wd + wd * wd) * g);
}

void cOnePoleFilter::setCutoff(float iCutoff)
{
    if (iCutoff == fCutoff)
        return;
    float x = iCutoff;
    if (x > fMaxCutoff)
        x = fMaxCutoff;
    if (x < 0.0f)
        x = 0.0f;
    // Compared again after clamping, so a request that stays above the maximum does not cost an
    // exponential on every call.
    if (x == fCutoff)
        return;
    fCutoff = x;
    // The gains give the low-pass unity at 0 Hz and the high-pass unity at half the sample rate. A
    // cutoff of 0.1 gives a pole of about 0.533, a low gain of 0.467 and a high gain of 0.767.
    const float d = std::exp(x * -kTwoPiF);
    fPole = d;
    fLowGain = 1.0f - d;
    fHighGain = (d + 1.0f) * 0.5f;
}

void cStateVariableFilter::setFrequency(float iFrequency)
{
    if (iFrequency == fFrequency)
        return;
    float x = iFrequency;
    if (x > fMaxFrequency)
        x = fMaxFrequency;
    if (x < 0.0f)
        x = 0.0f;
    if (x == fFrequency)
        return;
    fFrequency = x;
    fF = 2.0f * std::sin(x * kPiF);
    // The damping limit shrinks as the frequency rises: at 1/6, fF is 1 and the limit is 1.
    // fDamping keeps the requested value, so a damping of 1.5 held to 1 here returns in full once
    // the frequency falls far enough.
    fMaxDamping = 2.0f - fF;
    fEffectiveDamping = std::min(fDamping, fMaxDamping);
}

void cStateVariableFilter::setDamping(float iDamping)
{
    if (iDamping == fDamping)
        return;
    float x = iDamping;
    if (x < 0.0f)
    {
        if (fDamping == 0.0f)
            return;
        x = 0.0f;
    }
    fDamping = x;
    fEffectiveDamping = std::min(x, fMaxDamping);
}

void cStateVariableFilter::setFrequencyAndDamping(float iFrequency, float iDamping)
{
    if (iFrequency == fFrequency && iDamping == fDamping)
        return;
    fFrequency = iFrequency;
    fDamping = iDamping;
    const float w = kPiF * iFrequency;
    const float c = std::cos(w), s = std::sin(w);
    // Reads fEffectiveDamping before the last line replaces it, so the order matters. iFrequency
    // is not clamped here and must lie strictly between 0 and 1, since s is a divisor. At 0.5 with
    // an old effective damping of 1, fF is about 1, and an iDamping of 0.6 stays 0.6.
    fF = std::sqrt(2.0f * (1.0f - c) * s / ((1.0f - c) * fEffectiveDamping + s));
    fMaxDamping = 2.0f - fF;
    fEffectiveDamping = std::min(iDamping * fF / s, fMaxDamping);
}
