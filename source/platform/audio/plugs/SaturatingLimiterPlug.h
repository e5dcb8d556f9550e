#pragma once
// "satLimit": soft saturation into a cubic curve that reaches full scale at the clip point; the
// threshold sets where it begins. Feedback 0 is the shaved-off energy as a decaying level in dB.

#include "AEPlug.h"

class cAESaturatingLimiter : public iAEPlug
{
public:
    bool IsStereo() override { return true; }
    int GetNumParams() override { return 2; }
    int GetNumFeedbacks() override { return 1; }
    int GetParamIndex(const std::string& iName) override;
    void GetParamRange(int iIndex, float* oMin, float* oMax) override;
    bool GetParamText(int, float, std::string*) override { return false; }
    void Prepare(float iSampleRate, int iMaxFrames, bool iStereo) override;
    void SetParam(int iIndex, float iValue) override;
    // The meter in dB for any index; -250 when empty.
    float GetFeedback(int iIndex) override;
    void Process(int iNumFrames, bool iBypass, bool* ioSilent, float* ioLeft, float* ioRight) override;

    float getMeter() const { return fMeter; }
    float getBlockDecay() const { return fBlockDecay; }
    float getDrive() const { return fDrive; }

private:
    void updateDecay();

    float fSampleRate = 44100.0f;
    int fBlockSize = 0;
    bool fStereo = false;
    float fDisplayDecay = 500.0f;
    float fBlockDecay = 0.0f;
    float fMeterCoefficient = 0.0f;
    float fMeter = 0.0f;
    float fDrive = 0.0f;
    float fOutputGain = 0.0f;
};
