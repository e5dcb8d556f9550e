#pragma once
// "modernSoftComp": a feed-forward compressor. A peak envelope of the threshold-normalised input
// drives a soft-knee static curve picked from a shared table of 32 ratios (1:1 to 8:1); gains
// move once per group of four frames. Feedback 0 is the gain reduction in dB.

#include "AEPlug.h"

class alignas(16) ModernCompPlugIn : public iAEPlug
{
public:
    enum eParam
    {
        eParam_Threshold = 0,
        eParam_Ratio = 1,
        eParam_Attack = 2,
        eParam_Release = 3,
        eParam_Output = 4,
        eParam_MakeUp = 5,
        eParam_MakeUpMult = 6,
        eParam_MakeUpRef = 7,
        eParam_MakeUpAttack = 8,
        eParam_MakeUpRelease = 9,
        eParam_Count = 10,
    };
    static constexpr int kCurveCount = 32;
    static constexpr int kCurveLength = 1024;

    ModernCompPlugIn();

    bool IsStereo() override { return true; }
    int GetNumParams() override { return eParam_Count; }
    int GetNumFeedbacks() override { return 1; }
    int GetParamIndex(const std::string& iName) override;
    void GetParamRange(int iIndex, float* oMin, float* oMax) override;
    bool GetParamText(int iIndex, float iValue, std::string* oText) override;
    void Prepare(float iSampleRate, int iMaxFrames, bool iStereo) override;
    void Reset() override { resetRunState(); }
    void SetParam(int iIndex, float iValue) override;
    float GetFeedback(int iIndex) override;
    void Process(int iNumFrames, bool iBypass, bool* ioSilent, float* ioLeft, float* ioRight) override;

    // Curve k of the shared table: output levels for the input levels j / 4 (1 is the threshold).
    static const float* curve(int iIndex);
    // The curve of slope s at level x, as the table holds it.
    static float curveValue(float iSlope, float iLevel);

    void UpdateCoefficients();
    void SelectCurve(float iRatio);

    float getDetectorGain() const { return fDetectorGain; }
    float getOutputGain() const { return fOutputGain; }
    float getBlockSmoothing() const { return fBlockSmoothing; }
    float getAttack() const { return fAttack; }
    float getEnvelope() const { return fEnvelope; }
    float getMeter() const { return fMeter; }
    int getCurveIndex() const;
    bool isDirty() const { return fDirty; }

private:
    void resetRunState();

    bool fDirty = true;
    float fSampleRate = 44100.0f;
    int fBlockSize = 64;
    float fParams[eParam_Count] = {0.0f, 1.0f, 0.1f, 10.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};

    float fDetectorGain = 0.0f;
    float fOutputGain = 0.0f;
    float fSampleSmoothing = 0.0f;
    float fBlockSmoothing = 0.0f;
    float fMeterRelease = 0.0f;
    float fAttack = 0.0f;
    float fRelease = 0.0f;
    alignas(16) float fFastRamp[4] = {0.25f, 0.5f, 0.75f, 1.0f};

    float fEnvelope = 0.0f;
    alignas(16) float fPreviousGain[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    float fMeter = 1.0f;
    float fSmoothedOutputGain = 0.0f;
    float fSmoothedDetectorGain = 0.0f;
    float fCurveRatio = 0.0f;
    const float* fCurve = nullptr;
};
