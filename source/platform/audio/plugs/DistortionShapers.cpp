/*
 * Computes coefficients for three arc tangent saturators and runs them one sample at a time. Each
 * setup turns an amount and a sample rate into drive, gain and filter settings, and each step
 * passes drive and gain through 50 Hz smoothers so that a new setup does not click. The gain is
 * derived from the inverse of the drive, so more drive mainly changes the bend, not the level.
 * Setup has to precede step, and clear empties the memories while keeping the settings.
 */
#include "DistortionShapers.h"
#include "PlugMath.h"

#include <algorithm>
#include <cassert>
#include <cmath>

namespace
{
    // A value far below 0.0001 is lost in the sum and comes back as exactly zero, so decaying
    // feedback does not linger in denormals.
    float flush(float iValue) { return (iValue + 0.0001f) - 0.0001f; }

    float smoothingE(float iFrequency, float iSampleRate)
    {
        // Keeps the cutoff just below half the sample rate, whatever frequency is asked for.
        const float limited = std::min(0.499f * iSampleRate, iFrequency);
        return std::exp(static_cast<float>(-(static_cast<double>(limited) * 6.2831852 / iSampleRate)));
    }

    using QVR::Plugs::power;
}

cSmoothingFilter::cSmoothingFilter() { setE(std::exp(-0.14247586f)); }

void cSmoothingFilter::setE(float iE)
{
    fE = iE;
    // l and r add up to 1 - e, which makes the gain at 0 Hz exactly one: e = 0.9 gives about
    // 0.0893 and 0.0107, together 0.1.
    fL = (1.0f - fE) / 1.12f;
    fR = 0.12f * fL;
    // Scales the high-pass to a gain of one at half the sample rate; at 0 Hz its two input terms
    // cancel.
    fW = (1.0f + fE) / 2.0f;
}

void cSmoothingFilter::setCutoff(float iFrequency, float iSampleRate) { setE(smoothingE(iFrequency, iSampleRate)); }

void cSmoothingFilter::clear()
{
    // A cleared parameter smoother starts again from zero, so drive and gain rise to their values
    // rather than starting there.
    fY[0] = fY[1] = 0.0f;
    fX1[0] = fX1[1] = 0.0f;
}

void cIntegratingShaper::setup(float iAmount, float iSampleRate, bool iLegacy)
{
    const float a = iAmount;
    fOutput.setCutoff(20000.0f - 12000.0f * a, iSampleRate);
    fDriveSmoother.setCutoff(50.0f, iSampleRate);
    fGainSmoother.setCutoff(50.0f, iSampleRate);
    fLeakSmoother.setCutoff(50.0f, iSampleRate);

    // The shelf lifts 0 Hz by 1 / m, which is 9 dB at full amount, with its pole at 355 Hz and its
    // zero near 1000 Hz. At amount 0, m is 1, pole and zero coincide and the shelf passes its
    // input unchanged.
    const float m = power(10.0f, -9.0f * a / 20.0f);
    const float p = 350.0f * a + 5.0f;
    const float z = p / m;
    const float w = smoothingE(z, iSampleRate);
    fShelfB = smoothingE(p, iSampleRate);
    fShelfL = (1.0f / m) * (1.0f - fShelfB) / std::fabs(w - 1.0f);
    fShelfQ = -fShelfL * w;

    const float f = 0.5f * a;
    fDrive = 0.03f * std::exp(4.0f * f);
    // Uses the drive before any rate scaling below; the product of both stays at f + 1.2, from 1.2
    // to 1.7.
    fGain = (f + 1.2f) / fDrive;
    fNonLegacy = !iLegacy;
    if (iLegacy)
        fLeak = power(0.5f, (50.0f * f + 1.0f) / iSampleRate);
    else
    {
        // At 44100 Hz rho is 1 and the values match the legacy branch. At 88200 Hz the drive is
        // halved, as twice as many samples are summed, and the gain doubled, as each difference is
        // half as large.
        const float rho = iSampleRate / 44100.0f;
        const float k = 1.0f - power(0.5f, (50.0f * f + 1.0f) / 44100.0f);
        fLeak = 1.0f - power(std::max(k, 0.0f), rho);
        fDrive = fDrive / rho;
        fGain = fGain * rho;
    }
}

float cIntegratingShaper::step(float iX, int iChannel)
{
    const float d = fDriveSmoother.step(fDrive, iChannel);
    // The leak applies to the new input as well as to the old sum.
    fSum[iChannel] = fLeakSmoother.step(fLeak, iChannel) * (d * iX + fSum[iChannel]);
    const float t = std::atan(fSum[iChannel]);
    // For small sums the arc tangent is nearly linear, so this difference is close to d * x; large
    // sums sit on its flat part and give little output.
    const float v = (t - fLastAtan[iChannel]) * fGainSmoother.step(fGain, iChannel);
    fLastAtan[iChannel] = t;
    const float o = fOutput.step(v, iChannel);
    const float result = fShelfL * o + fShelfQ * fShelfIn[iChannel] + fShelfB * fShelfOut[iChannel];
    // Stored only after result is formed, because the shelf needs the previous input and output.
    fShelfOut[iChannel] = result;
    fShelfIn[iChannel] = o;
    return result;
}

void cIntegratingShaper::clear()
{
    fDriveSmoother.clear();
    fLeakSmoother.clear();
    fGainSmoother.clear();
    fOutput.clear();
    for (int c = 0; c < 2; ++c)
        fShelfIn[c] = fShelfOut[c] = fSum[c] = fLastAtan[c] = 0.0f;
}

void cDifferentiatingShaper::setup(float iAmount, float iSampleRate, bool iLegacy)
{
    const float a = iAmount;
    const float g0 = 0.3f * std::exp(5.0f * a);
    fDrive = g0 * power(10.0f, (10.0f * a + 20.0f) / 20.0f);
    fGain = power(10.0f, (4.0f * a * a - 14.0f * a) / 20.0f) * (4.0f * a * a + a + 1.2f) * 0.125f / g0;
    // The accumulator halves every iSampleRate / (1336.5 * a + 1) samples: one second at amount 0,
    // under a millisecond at 1.
    fLeak = power(0.5f, (a * 4050.0f * 0.33f + 1.0f) / iSampleRate);
    fNonLegacy = !iLegacy;
    if (fNonLegacy)
    {
        // The length of one 44.1 kHz sample at this rate, about 2.18 samples at 96000 Hz.
        fDelay = iSampleRate * 2.2675737e-5f;
        fScale = 1.0f / fDelay;
        // The ring holds delays up to 13 samples: rates up to about 570 kHz, beyond the engine's.
        assert(static_cast<int>(fDelay) + 2 < kRingSize);
        // Holds the limit where assert is compiled out: a delay of 13 reads up to 15 samples back,
        // the oldest slot of 16.
        fDelay = std::min(fDelay, static_cast<float>(kRingSize - 3));
    }
    fHighPass.setCutoff(20.0f, iSampleRate);
    fDriveSmoother.setCutoff(50.0f, iSampleRate);
    fGainSmoother.setCutoff(50.0f, iSampleRate);
    fLeakSmoother.setCutoff(50.0f, iSampleRate);
}

float cDifferentiatingShaper::step(float iX, int iChannel)
{
    const float x = iX * fDriveSmoother.step(fDrive, iChannel);
    float g;
    if (fNonLegacy)
    {
        constexpr int kMask = kRingSize - 1;
        float* ring = fRing[iChannel];
        int& w = fWriteIndex[iChannel];
        // The index moves before the write, so w is the newest sample and w - n the one n steps
        // earlier.
        w = (w + 1) & kMask;
        ring[w] = x;
        const int n = static_cast<int>(fDelay);
        const float f = fDelay - static_cast<float>(n);
        const int k = w - n;
        const float p0 = ring[(k + 1) & kMask];
        const float p1 = ring[k & kMask];
        const float p2 = ring[(k - 1) & kMask];
        const float p3 = ring[(k - 2) & kMask];
        // The cubic gives p1 at f = 0 and p2 at f = 1. At 96000 Hz n is 2 and f about 0.18, so the
        // result lies near p1.
        const float delayed =
            p1 + 0.5f * f * ((p2 - p0) + f * ((2.0f * p0 - 5.0f * p1 + 4.0f * p2 - p3) + f * (3.0f * (p1 - p2) + p3 - p0)));
        g = std::atan(x - delayed) * fScale;
    }
    else
    {
        g = std::atan(x - fPrevious[iChannel]);
        fPrevious[iChannel] = x;
    }
    fAccumulator[iChannel] = fLeakSmoother.step(fLeak, iChannel) * (fAccumulator[iChannel] + g);
    // The high-pass removes the slow offset that the accumulator builds up.
    return flush(fHighPass.highPassStep(fAccumulator[iChannel] * fGainSmoother.step(fGain, iChannel), iChannel));
}

void cDifferentiatingShaper::clear()
{
    fDriveSmoother.clear();
    fGainSmoother.clear();
    fLeakSmoother.clear();
    fHighPass.clear();
    for (int c = 0; c < 2; ++c)
    {
        fAccumulator[c] = fPrevious[c] = 0.0f;
        fWriteIndex[c] = 0;
        std::fill(fRing[c], fRing[c] + kRingSize, 0.0f);
    }
}

void cAsymmetricShaper::setup(float iAmount, float iSampleRate)
{
    const float a = iAmount;
    const float g0 = 0.3f * std::exp(3.0f * a);
    fDrive = g0;
    // Each of the two stages has a small-signal gain of drive times gain, which is a + 1.
    fGain = (a + 1.0f) / g0;
    fFirstHighPass.setCutoff(25.0f, iSampleRate);
    fSecondHighPass.setCutoff(50.0f * a + 7.0f, iSampleRate);
    fOutput.setCutoff(9000.0f - 5000.0f * a, iSampleRate);
    fDriveSmoother.setCutoff(50.0f, iSampleRate);
    fGainSmoother.setCutoff(50.0f, iSampleRate);
}

float cAsymmetricShaper::step(float iX, int iChannel)
{
    const float g = fDriveSmoother.step(fDrive, iChannel);
    const float u = fGainSmoother.step(fGain, iChannel);
    // The sign flips here and again in the second stage, so polarity is restored and each half of
    // the wave is bent once. With g = 0.3 and u = 1 / 0.3, an input of -10 becomes atan(3) * u,
    // about 4.2, while +10 passes as -10 and is bent next.
    float v = -g * iX;
    if (v >= 0.0f)
        v = std::atan(v);
    const float d = flush(fFirstHighPass.highPassStep(u * v, iChannel));
    float e = -d * g;
    if (e >= 0.0f)
        e = std::atan(e);
    const float j = flush(fSecondHighPass.highPassStep(e * u, iChannel));
    return fOutput.step(j, iChannel);
}

void cAsymmetricShaper::clear()
{
    fDriveSmoother.clear();
    fGainSmoother.clear();
    fFirstHighPass.clear();
    fSecondHighPass.clear();
    fOutput.clear();
}
