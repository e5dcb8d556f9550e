// Filter coefficient records against the cookbook formulas (in double) and against the magnitude
// response the coefficients give at a few frequencies.

#include "platform/audio/dsp/FilterCoefficients.h"
#include "platform/common/NumericUtils.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>

namespace
{
    constexpr double kPi = 3.14159265358979323846;

    // Coefficients already divided by a0, in the same layout as the record under test, so the
    // fields compare one to one.
    struct cReference
    {
        double b0, b1, b2, a1, a2;
    };

    // The cookbook rows, written out independently of the code under test.
    cReference cookbook(int iKind, double iF, double iQ, double iGain)
    {
        // Frequency is a fraction of the sample rate, capped just below Nyquist: 0.6 is treated as
        // 0.49. There is no lower bound.
        const double w0 = std::min(0.49, iF) * 2.0 * kPi;
        const double c = std::cos(w0);
        const double alpha = std::sin(w0) / (2.0 * iQ);
        // For decibels, a is the square root of the amplitude gain, because the peak and shelf
        // rows apply it twice: 6 dB gives a = 1.413, and a squared is 1.995. Kind 5 takes a
        // directly, so its gain of 2 means four times the amplitude at the centre.
        const double a = iKind == 5 ? iGain : std::pow(10.0, iGain / 40.0);
        const double sa = 2.0 * std::sqrt(a) * alpha;
        // These starting values pass the signal through unchanged if no case matches.
        double b0 = 1, b1 = 0, b2 = 0, a0 = 1, a1 = 0, a2 = 0;
        switch (iKind)
        {
        case 0: b0 = (1 - c) / 2; b1 = 1 - c; b2 = b0; a0 = 1 + alpha; a1 = -2 * c; a2 = 1 - alpha; break;
        // alpha times Q is half the sine, so the gain at the centre equals Q. The band-pass
        // therefore peaks at 0 dB only when Q is 1.
        case 1: b0 = alpha * iQ; b1 = 0; b2 = -alpha * iQ; a0 = 1 + alpha; a1 = -2 * c; a2 = 1 - alpha; break;
        case 2: b0 = (1 + c) / 2; b1 = -(1 + c); b2 = b0; a0 = 1 + alpha; a1 = -2 * c; a2 = 1 - alpha; break;
        case 3: b0 = 1; b1 = -2 * c; b2 = 1; a0 = 1 + alpha; a1 = -2 * c; a2 = 1 - alpha; break;
        case 4:
        // Kinds 4 and 5 share this row and differ only in how a was obtained. At a = 1 numerator
        // and denominator are equal, so the filter is flat.
        case 5: b0 = 1 + alpha * a; b1 = -2 * c; b2 = 1 - alpha * a; a0 = 1 + alpha / a; a1 = -2 * c; a2 = 1 - alpha / a; break;
        case 6:
            // Kinds 6 and 7 mirror each other: the signs of the cosine terms swap, which moves the
            // boost or cut from the low end to the high end.
            b0 = a * ((a + 1) - (a - 1) * c + sa); b1 = 2 * a * ((a - 1) - (a + 1) * c); b2 = a * ((a + 1) - (a - 1) * c - sa);
            a0 = (a + 1) + (a - 1) * c + sa; a1 = -2 * ((a - 1) + (a + 1) * c); a2 = (a + 1) + (a - 1) * c - sa;
            break;
        case 7:
            b0 = a * ((a + 1) + (a - 1) * c + sa); b1 = -2 * a * ((a - 1) + (a + 1) * c); b2 = a * ((a + 1) + (a - 1) * c - sa);
            a0 = (a + 1) - (a - 1) * c + sa; a1 = 2 * ((a - 1) - (a + 1) * c); a2 = (a + 1) - (a - 1) * c - sa;
            break;
        }
        return {b0 / a0, b1 / a0, b2 / a0, a1 / a0, a2 / a0};
    }

    // |H(e^jw)| of y = b0 x + b1 x' + b2 x'' - a1 y' - a2 y'' at a frequency in hertz.
    double magnitude(const cBiquadCoefficients& iC, double iHz, double iRate)
    {
        // z1 stands for a delay of one sample at this frequency and its square for two. The
        // coefficients are widened to double first, so the only float error measured is that of
        // the record.
        const std::complex<double> z1 = std::polar(1.0, -2.0 * kPi * iHz / iRate);
        const std::complex<double> z2 = z1 * z1;
        return std::abs((double(iC.fB0) + double(iC.fB1) * z1 + double(iC.fB2) * z2) /
                        (1.0 + double(iC.fA1) * z1 + double(iC.fA2) * z2));
    }

    double db(double iMagnitude) { return 20.0 * std::log10(iMagnitude); }
}

TEST(DspCoefficients, BiquadMatchesCookbookForEveryKind)
{
    cDenormalGuard guard;
    struct cCase
    {
        int kind;
        float f, q, gain;
    };
    // Frequencies are fractions of the rate, and the 0.6 row exercises the cap. The last column is
    // in decibels except for kind 5, where 0.25 is the linear a. Kinds 0 to 3 ignore it.
    const cCase cases[] = {
        {0, 1000.0f / 44100, 0.707f, 0}, {0, 0.6f, 2.0f, 0},        {1, 0.05f, 4.0f, 0},
        {2, 200.0f / 48000, 0.5f, 0},    {3, 0.1f, 1.0f, 0},        {4, 0.02f, 1.5f, -9.0f},
        {5, 0.02f, 1.5f, 0.25f},         {6, 0.01f, 0.707f, 12.0f}, {7, 0.2f, 0.9f, -6.0f},
    };
    for (const cCase& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "kind " << c.kind << " f " << c.f);
        cBiquadCoefficients record;
        record.design(c.kind, c.f, c.q, c.gain);
        // The reference gets the same rounded floats as the record, so the tolerance covers only
        // the design's own arithmetic.
        const cReference ref = cookbook(c.kind, c.f, c.q, c.gain);
        EXPECT_NEAR(record.fB0, ref.b0, 2e-5);
        EXPECT_NEAR(record.fB1, ref.b1, 2e-5);
        EXPECT_NEAR(record.fB2, ref.b2, 2e-5);
        EXPECT_NEAR(record.fA1, ref.a1, 2e-5);
        EXPECT_NEAR(record.fA2, ref.a2, 2e-5);
    }
}

TEST(DspCoefficients, FrequencyBoundsAndIdentities)
{
    cBiquadCoefficients clamped, at049, negative;
    clamped.design(0, 0.6f, 0.707f, 0);
    at049.design(0, 0.49f, 0.707f, 0);
    // Exact equality holds because both requests reach the formulas as the same 0.49.
    EXPECT_EQ(clamped.fB0, at049.fB0);
    EXPECT_EQ(clamped.fA1, at049.fA1);
    // No lower bound: a negative frequency keeps its sign in the sine.
    negative.design(0, -0.1f, 0.707f, 0);
    EXPECT_NEAR(negative.fCosW0, std::cos(-0.1 * 2 * kPi), 1e-6);
    // The cosine is even and cannot show the sign, while the sine turns alpha negative.
    EXPECT_LT(negative.fAlpha, 0.0f);

    cBiquadCoefficients flat;
    // 0 dB gives a = 1, where numerator and denominator coincide and the filter passes everything.
    flat.design(4, 0.05f, 1.0f, 0.0f);
    EXPECT_FLOAT_EQ(flat.fB0, 1.0f);
    EXPECT_FLOAT_EQ(flat.fB1, flat.fA1);
    EXPECT_FLOAT_EQ(flat.fB2, flat.fA2);

    cBiquadCoefficients linear, decibels;
    linear.design(5, 0.05f, 1.0f, 2.0f);
    // 40 log10(2) is about 12.04 dB, which the decibel formula turns back into a = 2, the value
    // kind 5 is given directly.
    decibels.design(4, 0.05f, 1.0f, static_cast<float>(40.0 * std::log10(2.0)));
    EXPECT_NEAR(linear.fB0, decibels.fB0, 1e-6);
    EXPECT_NEAR(linear.fB2, decibels.fB2, 1e-6);
    EXPECT_NEAR(linear.fA2, decibels.fA2, 1e-6);

    cBiquadCoefficients unknown;
    // A kind without a formula yields a pass-through: b0 is 1 and the rest are zero.
    unknown.design(9, 0.1f, 1.0f, 3.0f);
    EXPECT_EQ(unknown.fB0, 1.0f);
    EXPECT_EQ(unknown.fB1 + unknown.fB2 + unknown.fA1 + unknown.fA2, 0.0f);
}

TEST(DspCoefficients, SetGainFollowsWithoutNewDesign)
{
    for (int kind = 4; kind <= 7; ++kind)
    {
        cBiquadCoefficients moved, fresh;
        moved.design(kind, 0.03f, 0.8f, 3.0f);
        // setGain receives no frequency or Q, so it has to work from what design stored, and
        // design must come first. The result must not depend on the earlier gain of 3. Kind 5
        // reads -7.5 as the raw factor in both records, so the comparison still holds.
        moved.setGain(kind, -7.5f);
        fresh.design(kind, 0.03f, 0.8f, -7.5f);
        EXPECT_NEAR(moved.fB0, fresh.fB0, 1e-6) << kind;
        EXPECT_NEAR(moved.fB1, fresh.fB1, 1e-6) << kind;
        EXPECT_NEAR(moved.fA2, fresh.fA2, 1e-6) << kind;
    }
    cBiquadCoefficients highPass;
    highPass.design(2, 0.03f, 0.8f, 0.0f);
    const cBiquadCoefficients before = highPass;
    // A high-pass has no gain term, so this call must leave its coefficients as they were.
    highPass.setGain(2, 12.0f);
    EXPECT_EQ(highPass.fB0, before.fB0);
    EXPECT_EQ(highPass.fA1, before.fA1);
}

TEST(DspCoefficients, MagnitudeResponseAtChosenFrequencies)
{
    const double rate = 44100.0;
    const float fc = static_cast<float>(1000.0 / rate);
    struct cCase
    {
        int kind;
        float q, gain;
        double hz, expectedDb, toleranceDb;
    };
    // Q of 1 / sqrt(2) gives the Butterworth shape, with half power, or -3.01 dB, at the corner.
    // Peak and shelf rows are checked once where the full gain applies and once far away, where
    // they must return to 0 dB.
    const cCase cases[] = {
        {0, 0.70710678f, 0, 10.0, 0.0, 0.01},   {0, 0.70710678f, 0, 1000.0, -3.01, 0.05},
        {2, 0.70710678f, 0, 1000.0, -3.01, 0.05},
        {2, 0.70710678f, 0, 20000.0, 0.0, 0.05},  {1, 1.0f, 0, 1000.0, 0.0, 0.01},
        {4, 2.0f, 6.0f, 1000.0, 6.0, 0.01},       {4, 2.0f, 6.0f, 20.0, 0.0, 0.05},
        {6, 0.70710678f, 12.0f, 20.0, 12.0, 0.1}, {6, 0.70710678f, 12.0f, 20000.0, 0.0, 0.1},
        {7, 0.70710678f, -6.0f, 20000.0, -6.0, 0.1}, {7, 0.70710678f, -6.0f, 20.0, 0.0, 0.1},
    };
    for (const cCase& c : cases)
    {
        cBiquadCoefficients record;
        record.design(c.kind, fc, c.q, c.gain);
        EXPECT_NEAR(db(magnitude(record, c.hz, rate)), c.expectedDb, c.toleranceDb)
            << "kind " << c.kind << " at " << c.hz << " Hz";
    }
    // Far above the corner the low-pass follows the warped second-order Butterworth magnitude.
    cBiquadCoefficients lowPass;
    lowPass.design(0, fc, 0.70710678f, 0);
    for (const double hz : {5000.0, 10000.0, 18000.0})
    {
        // The digital design compresses the frequency axis, so the distance from the corner is a
        // ratio of tangents. At 5000 Hz omega is about 5.21 rather than 5, giving about -28.7 dB
        // instead of -28.0, a gap well above the tolerance.
        const double omega = std::tan(kPi * hz / rate) / std::tan(kPi * 1000.0 / rate);
        EXPECT_NEAR(db(magnitude(lowPass, hz, rate)), -10.0 * std::log10(1.0 + std::pow(omega, 4.0)), 0.05) << hz;
    }
    cBiquadCoefficients notch;
    notch.design(3, fc, 1.0f, 0);
    // The zeros sit at the notch frequency, but coefficients rounded to float leave a small
    // residue, hence a limit instead of zero.
    EXPECT_LT(magnitude(notch, 1000.0, rate), 1e-3);
}

TEST(DspCoefficients, CrossoverPair)
{
    cCrossoverCoefficients quarter;
    // A quarter of the rate makes t = tan(pi / 4) = 1 and d = 4, so both b0 are 1/4, the b1 are
    // plus and minus 1/2, and the feedback terms vanish.
    designCrossoverCoefficients(quarter, 11025.0f, 44100.0f);
    EXPECT_NEAR(quarter.fLowB0, 0.25f, 1e-6);
    EXPECT_NEAR(quarter.fLowB1, 0.5f, 1e-6);
    EXPECT_NEAR(quarter.fHighB0, 0.25f, 1e-6);
    EXPECT_NEAR(quarter.fHighB1, -0.5f, 1e-6);
    EXPECT_NEAR(quarter.fA1, 0.0f, 1e-6);
    EXPECT_NEAR(quarter.fA2, 0.0f, 1e-6);

    // Against the closed forms in t alone.
    cCrossoverCoefficients record;
    designCrossoverCoefficients(record, 800.0f, 48000.0f);
    const double t = std::tan(800.0 * kPi / 48000.0);
    // Both halves share a denominator with two equal poles at (1 - t) / (1 + t). Hence a2 is that
    // pole squared and a1 is minus twice the pole.
    const double d = (1 + t) * (1 + t);
    EXPECT_NEAR(record.fLowB0, t * t / d, 1e-6);
    EXPECT_NEAR(record.fHighB0, 1 / d, 1e-6);
    EXPECT_NEAR(record.fA1, 2 * (t * t - 1) / d, 1e-6);
    EXPECT_NEAR(record.fA2, (1 - t) * (1 - t) / d, 1e-6);
}

TEST(DspCoefficients, OnePoleAndStateVariableSetters)
{
    cOnePoleFilter onePole;
    // The limit is set before the first setCutoff, which applies it: 0.4 becomes 0.25, giving a
    // pole of exp(-pi / 2), about 0.208.
    onePole.fMaxCutoff = 0.25f;
    onePole.setCutoff(0.4f);
    EXPECT_EQ(onePole.fCutoff, 0.25f);
    EXPECT_NEAR(onePole.fPole, std::exp(-0.25 * 2 * kPi), 1e-6);
    // 1 - p gives the low-pass unity gain at zero frequency, and (1 + p) / 2 gives the high-pass
    // unity gain at Nyquist.
    EXPECT_NEAR(onePole.fLowGain, 1 - onePole.fPole, 1e-7);
    EXPECT_NEAR(onePole.fHighGain, (1 + onePole.fPole) / 2, 1e-7);
    onePole.fPole = 123.0f;  // marks whether the next call recomputes
    onePole.setCutoff(0.4f);
    EXPECT_EQ(onePole.fPole, 123.0f);
    // Negative cutoffs are raised to 0, where the pole is exp(0) = 1. The marker is gone, so a
    // changed cutoff does recompute.
    onePole.setCutoff(-1.0f);
    EXPECT_EQ(onePole.fCutoff, 0.0f);
    EXPECT_EQ(onePole.fPole, 1.0f);

    cStateVariableFilter svf;
    svf.setDamping(1.5f);
    // f is 2 sin(pi * frequency), so half the rate gives its maximum of 2 and leaves 2 - f = 0 for
    // damping.
    svf.setFrequency(0.5f);
    EXPECT_FLOAT_EQ(svf.fF, 2.0f);
    EXPECT_NEAR(svf.fMaxDamping, 0.0f, 1e-6);
    EXPECT_NEAR(svf.fEffectiveDamping, 0.0f, 1e-6);
    svf.setFrequency(0.1f);
    EXPECT_NEAR(svf.fF, 2 * std::sin(0.1 * kPi), 1e-6);
    // Here f is about 0.618, so the bound of 1.382 wins over the requested 1.5.
    EXPECT_FLOAT_EQ(svf.fEffectiveDamping, 2.0f - svf.fF) << "bounded by 2 - f";
    svf.setFrequency(0.01f);
    // At 0.01 the bound rises to about 1.94 and the full 1.5 returns. The request is therefore
    // kept apart from the bounded value and survives frequency changes.
    EXPECT_FLOAT_EQ(svf.fEffectiveDamping, 1.5f);
    // Negative damping is stored as 0, and the effective value follows without another
    // setFrequency.
    svf.setDamping(-3.0f);
    EXPECT_EQ(svf.fDamping, 0.0f);
    EXPECT_EQ(svf.fEffectiveDamping, 0.0f);
}
