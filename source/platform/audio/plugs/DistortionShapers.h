#pragma once
// The saturating networks of the magic distortion, built on the arc tangent, and the small
// smoothing filter they are made of. Each network is set up from an amount 0..1 and a sample rate
// and steps one sample of one of two channels per call, with memories per channel.

#include <cstdint>

// y = l x + r x[-1] + e y; gain 1 at 0 Hz. With a fixed input it is a parameter smoother, on a
// signal a gentle low-pass. The high-pass step shares e and the memories.
class cSmoothingFilter
{
public:
    cSmoothingFilter();
    void setCutoff(float iFrequency, float iSampleRate);
    void clear();

    float step(float iX, int iChannel)
    {
        float& y = fY[iChannel];
        y = fL * iX + fR * fX1[iChannel] + fE * y;
        fX1[iChannel] = iX;
        return y;
    }
    float highPassStep(float iX, int iChannel)
    {
        float& y = fY[iChannel];
        y = fW * iX - fW * fX1[iChannel] + fE * y;
        fX1[iChannel] = iX;
        return y;
    }

    float getE() const { return fE; }
    float getL() const { return fL; }
    float getR() const { return fR; }

private:
    void setE(float iE);

    float fE = 0.0f;
    float fL = 0.0f;
    float fR = 0.0f;
    float fW = 0.0f;
    float fY[2] = {0.0f, 0.0f};
    float fX1[2] = {0.0f, 0.0f};
};

// Leaky integrator into an arc tangent, differentiated again: soft, level-dependent saturation,
// then a low-pass and a low shelf.
class cIntegratingShaper
{
public:
    void setup(float iAmount, float iSampleRate, bool iLegacy);
    float step(float iX, int iChannel);
    void clear();

    float getDrive() const { return fDrive; }
    float getGain() const { return fGain; }
    float getLeak() const { return fLeak; }

private:
    cSmoothingFilter fDriveSmoother;
    cSmoothingFilter fLeakSmoother;
    cSmoothingFilter fGainSmoother;
    cSmoothingFilter fOutput;
    float fDrive = 1.0f;
    float fLeak = 0.999f;
    float fGain = 1.0f;
    float fShelfL = 1.0f;
    float fShelfQ = 0.0f;
    float fShelfB = 0.0f;
    float fShelfIn[2] = {0.0f, 0.0f};
    float fShelfOut[2] = {0.0f, 0.0f};
    float fSum[2] = {0.0f, 0.0f};
    float fLastAtan[2] = {0.0f, 0.0f};
    bool fNonLegacy = true;
};

// The arc tangent of the driven signal's difference to its copy one 44.1 kHz sample earlier (a
// fractional delay by Catmull-Rom at other rates), integrated with a leak and high-passed.
class cDifferentiatingShaper
{
public:
    static constexpr int kRingSize = 16;

    void setup(float iAmount, float iSampleRate, bool iLegacy);
    float step(float iX, int iChannel);
    void clear();

    float getDelay() const { return fDelay; }
    float getScale() const { return fScale; }
    float getLeak() const { return fLeak; }

private:
    cSmoothingFilter fDriveSmoother;
    cSmoothingFilter fGainSmoother;
    cSmoothingFilter fLeakSmoother;
    cSmoothingFilter fHighPass;
    float fDrive = 1.0f;
    float fGain = 1.0f;
    float fLeak = 0.999f;
    float fDelay = 1.0f;
    float fScale = 1.0f;
    float fAccumulator[2] = {0.0f, 0.0f};
    float fPrevious[2] = {0.0f, 0.0f};
    float fRing[2][kRingSize] = {};
    int fWriteIndex[2] = {0, 0};
    bool fNonLegacy = true;
};

// Bends one polarity with the arc tangent and passes the other, twice around a high-pass, so
// even harmonics appear; then a high-pass and a low-pass.
class cAsymmetricShaper
{
public:
    void setup(float iAmount, float iSampleRate);
    float step(float iX, int iChannel);
    void clear();

private:
    cSmoothingFilter fDriveSmoother;
    cSmoothingFilter fGainSmoother;
    cSmoothingFilter fFirstHighPass;
    cSmoothingFilter fSecondHighPass;
    cSmoothingFilter fOutput;
    float fDrive = 1.0f;
    float fGain = 1.0f;
};
