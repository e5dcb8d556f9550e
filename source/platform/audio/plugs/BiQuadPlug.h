#pragma once
// The second-order filter plug behind "lp12", "bp12", "hp12", "notch12", "bpPeak", "lpShelf" and
// "hpShelf". Parameter changes glide to the new coefficients over a time that grows with the
// frequency; an acoustically neutral setting fades the filter out over 10 ms and then takes it
// out of the signal (no work per call) until a setting needs it again.

#include "AEPlug.h"

class cAEBiQuadPlug : public iAEPlug
{
public:
    enum eType
    {
        eType_LowPass = 0,
        eType_BandPass = 1,
        eType_HighPass = 2,
        eType_Notch = 3,
        eType_Peak = 4,
        eType_LowShelf = 5,
        eType_HighShelf = 6,
    };
    enum eParam
    {
        eParam_Freq = 0,
        eParam_Q = 1,
        eParam_Db = 2,
    };

    explicit cAEBiQuadPlug(int iType);

    bool IsStereo() override { return true; }
    int GetNumParams() override { return 3; }
    int GetNumFeedbacks() override { return 0; }
    int GetParamIndex(const std::string& iName) override;
    void GetParamRange(int iIndex, float* oMin, float* oMax) override;
    bool GetParamText(int iIndex, float iValue, std::string* oText) override;
    void Prepare(float iSampleRate, int iMaxFrames, bool iStereo) override;
    void Reset() override;
    void SetParam(int iIndex, float iValue) override;
    float GetFeedback(int) override { return 0.0f; }
    void Process(int iNumFrames, bool iBypass, bool* ioSilent, float* ioLeft, float* ioRight) override;

    // Coefficients in the order a1, a2, b0, b1, b2, divided by a0.
    struct cCoefficients
    {
        float fA1 = 0.0f;
        float fA2 = 0.0f;
        float fB0 = 0.0f;
        float fB1 = 0.0f;
        float fB2 = 0.0f;
    };
    struct cChannelState
    {
        float fX2 = 0.0f;
        float fX1 = 0.0f;
        float fY2 = 0.0f;
        float fY1 = 0.0f;
    };

    int getType() const { return fType; }
    float getFrequency() const { return fFrequency; }
    float getQ() const { return fQ; }
    float getGain() const { return fGain; }
    const cCoefficients& getCurrent() const { return fCurrent; }
    const cCoefficients& getTarget() const { return fTarget; }
    int getGlideBase() const { return fGlideBase; }
    int getGlideRemaining() const { return fGlideRemaining; }
    int getCrossfadeLength() const { return fCrossfadeLength; }
    bool isCrossfading() const { return fCrossfadeActive; }
    bool isNeutralBypassed() const { return fNeutralBypass; }
    const cChannelState& getState(int iChannel) const { return fState[iChannel]; }

private:
    void updateCoefficients();
    void clearState();
    void stopGlideAndCrossfade();
    bool stateSettled() const;
    void flushState();
    // Filters in place in groups of four, flushing the output memories after each group; with a
    // crossfade mix the output is (1 - m) dry + m filtered, m moving from iMix0 to iMix1.
    void filterChannel(cChannelState& ioState, float* ioSamples, int iNumFrames, bool iMixing, float iMix0,
                       float iMix1);

    int fType;
    float fSampleRate = 44100.0f;
    float fFrequency = 20.0f;
    float fQ = 1.0f;
    float fGain = 0.0f;
    cCoefficients fCurrent;
    cCoefficients fStart;
    cCoefficients fTarget;
    int fGlideBase = 5000;
    int fGlideRemaining = 0;
    float fGlideStep = 0.0002f;
    cChannelState fState[2];
    bool fNeutralBypass = false;
    bool fNeutral = false;
    bool fCrossfadeActive = false;
    int fCrossfadeRemaining = 0;
    int fCrossfadeLength = 0;
    float fCrossfadeStep = 0.0f;
    int fCrossfadeDirection = 0;
    bool fFirstUpdate = true;
    // The ringing tail of a bypassed filter runs into this, never into the caller's buffers.
    float fScratch[64] = {};
};
