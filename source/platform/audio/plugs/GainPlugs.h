#pragma once
// "gain" and "qzgain": a smoothed multiply. Both glide with two speeds: a fast 40 Hz step per
// group of four frames while audio is processed, a slow 10 Hz step (at the call rate) per call
// while bypassed or silent.

#include "AEPlug.h"

// Applies a gain gliding from *ioCurrent towards iTarget in place (ioRight == ioLeft for mono) and
// updates *ioCurrent. A settled gain of 0 zeroes the buffers and sets the silent flag.
void applyGainRamp(int iNumFrames, bool iBypass, bool* ioSilent, float* ioLeft, float* ioRight, float* ioCurrent,
                   float iTarget, float iFastCoefficient, float iSlowCoefficient);

// gain * 10^(db / 20). Jumps to its target at the first call after a silent call or Prepare,
// unless legacyReset asks for the glide.
class cAEGainPlug : public iAEPlug
{
public:
    enum eParam
    {
        eParam_Gain = 0,
        eParam_Db = 1,
        eParam_LegacyReset = 2,
    };

    bool IsStereo() override { return true; }
    int GetNumParams() override { return 3; }
    int GetNumFeedbacks() override { return 0; }
    int GetParamIndex(const std::string& iName) override;
    void GetParamRange(int iIndex, float* oMin, float* oMax) override;
    bool GetParamText(int, float, std::string*) override { return false; }
    void Prepare(float iSampleRate, int iMaxFrames, bool iStereo) override;
    void SetParam(int iIndex, float iValue) override;
    float GetFeedback(int) override { return 0.0f; }
    void Process(int iNumFrames, bool iBypass, bool* ioSilent, float* ioLeft, float* ioRight) override;

    float getCurrent() const { return fCurrent; }
    float getTarget() const { return fTarget; }
    float getFastCoefficient() const { return fFast; }
    float getSlowCoefficient() const { return fSlow; }

private:
    float fGain = 1.0f;
    float fDb = 0.0f;
    float fCurrent = 1.0f;
    float fTarget = 1.0f;
    float fFast = 0.0f;
    float fSlow = 0.0f;
    bool fAfterSilence = true;
    bool fLegacyReset = false;
};

// A fader law: 10^((n * x + k - 1 / x) / 20) for the knob position x, 0 at x = 0 and below -250 dB.
class cAEQZGainPlug : public iAEPlug
{
public:
    enum eParam
    {
        eParam_X = 0,
        eParam_N = 1,
        eParam_K = 2,
    };

    bool IsStereo() override { return true; }
    int GetNumParams() override { return 3; }
    int GetNumFeedbacks() override { return 0; }
    int GetParamIndex(const std::string& iName) override;
    void GetParamRange(int iIndex, float* oMin, float* oMax) override;
    // Index 0 only: the gain in dB with two decimals, "-oo" below -250 dB.
    bool GetParamText(int iIndex, float iValue, std::string* oText) override;
    void Prepare(float iSampleRate, int iMaxFrames, bool iStereo) override;
    void SetParam(int iIndex, float iValue) override;
    float GetFeedback(int) override { return 0.0f; }
    void Process(int iNumFrames, bool iBypass, bool* ioSilent, float* ioLeft, float* ioRight) override;

    float getCurrent() const { return fCurrent; }
    float getTarget() const { return fTarget; }
    bool isDirty() const { return fDirty; }

private:
    void updateGain();

    float fX = 0.0f;
    float fN = 0.0f;
    float fK = 0.0f;
    bool fDirty = true;
    float fCurrent = 0.0f;
    float fTarget = 0.0f;
    float fFast = 0.0f;
    float fSlow = 0.0f;
};
