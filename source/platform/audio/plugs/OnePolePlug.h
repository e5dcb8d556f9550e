#pragma once
// "lp6" / "hp6": a one-pole low-pass or high-pass for one channel (a stereo chain runs a twin on
// the right). The coefficient glides once per call and the plug goes idle, passing the signal
// without work, once it reaches the pass-through end; a frequency change wakes it.

#include "AEPlug.h"

class cAELHP6Plug : public iAEPlug
{
public:
    enum eMode
    {
        eMode_LowPass = 0,
        eMode_HighPass = 1,
    };

    explicit cAELHP6Plug(int iMode);

    bool IsStereo() override { return false; }
    int GetNumParams() override { return 1; }
    int GetNumFeedbacks() override { return 0; }
    int GetParamIndex(const std::string& iName) override { return iName == "freq" ? 0 : -1; }
    void GetParamRange(int iIndex, float* oMin, float* oMax) override;
    bool GetParamText(int iIndex, float iValue, std::string* oText) override;
    void Prepare(float iSampleRate, int iMaxFrames, bool iStereo) override;
    void SetParam(int iIndex, float iValue) override;
    float GetFeedback(int) override { return 0.0f; }
    void Process(int iNumFrames, bool iBypass, bool* ioSilent, float* ioLeft, float* ioRight) override;

    int getMode() const { return fMode; }
    float getFrequency() const { return fFrequency; }
    float getCurrentCoefficient() const { return fCurrent; }
    float getState() const { return fState; }
    bool isIdle() const { return fIdle; }

private:
    void updateCoefficient();

    int fMode;
    float fSampleRate = 44100.0f;
    float fFrequency = 441.0f;
    float fTarget = 0.0f;
    float fSmoothing = 0.0f;
    float fCurrent = 0.0f;
    float fState = 0.0f;
    bool fIdle = false;
};
