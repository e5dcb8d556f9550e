#pragma once
// "panWidth": a 2-by-2 remix of a stereo pair derived from a pan position, a width and one of six
// routing types, with optional polarity inversion. Matrix changes glide at 20 Hz, one step on
// every second frame of the stream. A mono chain passes untouched.

#include "AEPlug.h"

class cAEPanWidthPlug : public iAEPlug
{
public:
    enum eParam
    {
        eParam_Pan = 0,
        eParam_Width = 1,
        eParam_Type = 2,
        eParam_PhaseInvert = 3,
        eParam_LegacyReset = 4,
    };

    bool IsStereo() override { return true; }
    int GetNumParams() override { return 5; }
    int GetNumFeedbacks() override { return 0; }
    int GetParamIndex(const std::string& iName) override;
    void GetParamRange(int iIndex, float* oMin, float* oMax) override;
    bool GetParamText(int iIndex, float iValue, std::string* oText) override;
    void Prepare(float iSampleRate, int iMaxFrames, bool iStereo) override;
    void SetParam(int iIndex, float iValue) override;
    float GetFeedback(int) override { return 0.0f; }
    void Process(int iNumFrames, bool iBypass, bool* ioSilent, float* ioLeft, float* ioRight) override;

    // Left-to-left, right-to-left, left-to-right, right-to-right.
    const float* getTargetMatrix() const { return fTarget; }
    const float* getCurrentMatrix() const { return fCurrent; }
    float getSmoothingCoefficient() const { return fSmoothing; }

    static float panLeft(float iPan) { return (0.25f - 0.25f * iPan) * (iPan + 3.0f); }
    static float panRight(float iPan) { return (3.0f - iPan) * (0.25f * iPan + 0.25f); }

private:
    void updateTarget();
    bool gliding() const;
    void flushCurrent();
    void step();

    float fPan = 0.0f;
    float fWidth = 0.0f;
    float fType = 0.0f;
    bool fPhaseInvert = false;
    bool fLegacyReset = false;
    bool fDirty = true;
    float fTarget[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    float fCurrent[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    float fSmoothing = 0.0f;
    int fFrameCounter = 0;
    bool fPreviousSilent = true;
};
