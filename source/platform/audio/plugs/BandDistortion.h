#pragma once
// What the two band distortions share: the ten parameter names in byte order, their ranges and
// display texts, and the band split of two one-pole edges with the low-pass after the shaper.

#include "AEPlug.h"

class abcAEBandDistortion : public iAEPlug
{
public:
    enum eParam
    {
        eParam_Amount = 0,
        eParam_DistDb = 1,
        eParam_DistLp = 2,
        eParam_HighFreq = 3,
        eParam_LowFreq = 4,
        eParam_Mix = 5,
        eParam_PassDb = 6,
        eParam_RefLevel = 7,
        eParam_Shape = 8,
        eParam_UseLegacy = 9,
        eParam_Count = 10,
    };

    bool IsStereo() override { return true; }
    int GetNumParams() override { return eParam_Count; }
    int GetNumFeedbacks() override { return 0; }
    int GetParamIndex(const std::string& iName) override;
    bool GetParamText(int iIndex, float iValue, std::string* oText) override;
    float GetFeedback(int) override { return 0.0f; }

    float getParam(int iIndex) const { return fParams[iIndex]; }
    int getShape() const { return fShape; }
    float getLowCoefficient() const { return fKLow; }
    float getHighCoefficient() const { return fKHigh; }
    float getDistCoefficient() const { return fKDist; }
    float getRefGain() const { return fRefGain; }

protected:
    explicit abcAEBandDistortion(int iShape);

    // The table's range for indices below iCount.
    static void paramRange(int iIndex, int iCount, float* oMin, float* oMax);
    // Stores a changed value (the shape truncated) and marks the plug dirty; false for an
    // index outside 0..iLastIndex.
    bool storeParam(int iIndex, float iValue, int iLastIndex);
    // kLow, kHigh, kDist and refGain from the parameters and the sample rate.
    void updateBandCoefficients();
    bool memoriesDecayed() const;
    void clearMemories();
    void flushMemories(bool iMono);

    struct cChannel
    {
        float fLow = 0.0f;
        float fBand = 0.0f;
        float fDist = 0.0f;
    };

    float fParams[eParam_Count];
    bool fDirty = true;
    int fShape;
    float fSampleRate = 44100.0f;
    int fFrames = 0;
    float fKLow = 0.0f;
    float fKHigh = 0.0f;
    float fKDist = 0.0f;
    float fRefGain = 1.0f;
    cChannel fChannels[2];
};

// (value + 0.0001) - 0.0001: keeps filter memories out of the denormal range.
inline float bandFlush(float iValue) { return (iValue + 0.0001f) - 0.0001f; }
