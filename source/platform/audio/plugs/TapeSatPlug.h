#pragma once
// "tapeSat": tape-style saturation. Per sample the signal is driven, its low band optionally
// replaced by a saturated copy of its envelope, its high band optionally compressed through a
// shared curve table, and the result soft-clipped by a cubic. A gate stops all work once input
// and output have been quiet for a quarter second. Feedback 0 is the clipper's reduction in dB.

#include "AEPlug.h"

#include <cstdint>

class TapeSatPlugIn : public iAEPlug
{
public:
    enum eParam
    {
        eParam_Drive = 0,
        eParam_LowStatus = 1,
        eParam_LowFreq = 2,
        eParam_LowWarmth = 3,
        eParam_HighStatus = 4,
        eParam_HighFreq = 5,
        eParam_HighComp = 6,
        eParam_Bias = 7,
        eParam_GainReduction = 8,
        eParam_Count = 9,
    };
    static constexpr int kCurveRows = 17;
    static constexpr int kCurveLength = 4096;
    static constexpr float kClipInput = 1.4907119751f;
    static constexpr float kClipOutput = 0.993808f;

    TapeSatPlugIn();

    bool IsStereo() override { return true; }
    int GetNumParams() override { return eParam_Count; }
    int GetNumFeedbacks() override { return 1; }
    int GetParamIndex(const std::string& iName) override;
    void GetParamRange(int, float*, float*) override {}
    bool GetParamText(int, float, std::string*) override { return false; }
    void Prepare(float iSampleRate, int iMaxFrames, bool iStereo) override;
    void Reset() override;
    void SetParam(int iIndex, float iValue) override;
    float GetFeedback(int iIndex) override;
    void Process(int iNumFrames, bool iBypass, bool* ioSilent, float* ioLeft, float* ioRight) override;

    bool IsGateClosed() const { return fGateCounter <= 0; }
    void SetHoldLength(int iLength);

    // Row r of the shared high-section table: (j / 64)^(0.5946^(r / 15)).
    static const float* curveRow(int iRow);

    float getDrive() const { return fDrive; }
    float getDriveTarget() const { return fDriveTarget; }
    float getSamplePeriod() const { return fPeriod; }
    float getMeter() const { return fMeter; }
    bool isActive() const { return fActive; }
    int getGateCounter() const { return fGateCounter; }

private:
    struct cChannel
    {
        float fLow1 = 0.0f, fLow1In = 0.0f;
        float fLow2 = 0.0f, fLow2In = 0.0f;
        float fWarmth = 0.0f, fWarmthIn = 0.0f;
        float fHigh1 = 0.0f, fHigh1In = 0.0f;
        float fHigh2 = 0.0f, fHigh2In = 0.0f;
        float fLowEnvelope = 0.0f;
        float fHighEnvelope = 0.0f;
    };

    void applyParam(int iIndex);
    void updateFilterCoefficients();
    void filterReset();
    void setStates(float iValue);
    void activate();
    float noise();
    // One channel's drive, sections and clipper; iX already holds the noise. Returns y and the
    // clipper's input in *oDriven.
    float shape(float iX, float iNoise, cChannel& ioChannel, float* oDriven);
    void updateMeter(float iRatio);

    float fParams[eParam_Count] = {0.0f, 1.0f, 0.5f, 0.0f, 1.0f, 0.5f, 0.0f, 0.5f, 0.0f};
    float fDriveTarget = 0.5f;
    float fLowFrequency = 0.0f;
    float fLowDriveTarget = 0.0f;
    float fLowMakeUpTarget = 0.0f;
    float fHighFrequency = 0.0f;
    float fHighDetector = 1.0f;
    int fHighRow = 0;
    float fBias = 1.0f;
    float fInverseBias = 1.0f;
    float fLowRelease = 0.0f;   // envelope release of the low section, from LowWarmth

    float fDrive = 0.5f;
    float fLowDrive = 0.0f;
    float fLowMakeUp = 0.0f;
    float fPeriod = 1.0f / 44100.0f;

    float fLowB = 0.0f, fLowA = 0.0f;
    float fWarmthB = 0.0f, fWarmthA = 0.0f;
    float fHighB = 0.0f, fHighA = 0.0f;
    float fHighAttack = 0.0f, fHighRelease = 0.0f;
    float fMeterRelease = 0.0f;
    cChannel fChannels[2];

    uint32_t fNoise1 = 592;
    uint32_t fNoise2 = 153768;
    uint32_t fNoise3 = 1526;

    float fMeter = 1.0f;
    float fFeedback = 1.0f;
    int fHoldLength = 11025;
    int fGateCounter = 11025;
    bool fActive = false;
};
