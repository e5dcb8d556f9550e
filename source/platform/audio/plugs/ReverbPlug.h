#pragma once
// "ambienceVerb", "roomVerb", "hallVerb", "plateVerb": an algorithmic stereo reverb. The two
// inputs are summed, run through one of four networks that live in one shared delay memory, and
// only the reverberated signal is written back. Above 66150 Hz the network runs at a half or a
// quarter of the rate between a decimator and an interpolator; the plug stops working once its
// output has been silent for 2048 frames of silent input.

#include "AEPlug.h"

#include <cstdint>
#include <string>

// An all-pass biquad of the audio-EQ cookbook.
struct cVerbBiquad
{
    float fSampleRate = 44100.0f;
    float fFrequency = 1000.0f;
    float fQ = 0.5f;
    float fA0 = 1.0f, fA1 = 0.0f, fA2 = 0.0f, fB0 = 1.0f, fB1 = 0.0f, fB2 = 0.0f;
    float fX[3] = {0.0f, 0.0f, 0.0f};
    float fY[3] = {0.0f, 0.0f, 0.0f};

    void Design();
    float step(float iX)
    {
        const float y = fB0 * iX + fB1 * fX[1] + fB2 * fX[2] - fA1 * fY[1] - fA2 * fY[2];
        fX[2] = fX[1];
        fX[1] = iX;
        fY[2] = fY[1];
        fY[1] = y;
        fX[0] = iX;
        fY[0] = y;
        return y;
    }
};

class PSPVerbPlugIn : public iAEPlug
{
public:
    enum eAlgorithm
    {
        eAlgorithm_Ambience = 0,
        eAlgorithm_Room = 1,
        eAlgorithm_Hall = 2,
        eAlgorithm_Plate = 3,
    };
    enum eParam
    {
        eParam_Algorithm = 0,
        eParam_Decay = 1,
        eParam_Damp = 2,
        eParam_Diffusion = 3,
    };
    static constexpr int kMaxTaps = 81;
    static constexpr int kRingSize = 65536;
    static constexpr int kSilentFrames = 2048;

    explicit PSPVerbPlugIn(int iAlgorithm);
    ~PSPVerbPlugIn() override;
    PSPVerbPlugIn(const PSPVerbPlugIn&) = delete;
    PSPVerbPlugIn& operator=(const PSPVerbPlugIn&) = delete;

    bool IsStereo() override { return true; }
    int GetNumParams() override { return 4; }
    int GetNumFeedbacks() override { return 0; }
    int GetParamIndex(const std::string& iName) override;
    void GetParamRange(int, float*, float*) override {}
    bool GetParamText(int iIndex, float iValue, std::string* oText) override;
    void Prepare(float iSampleRate, int iMaxFrames, bool iStereo) override;
    void Reset() override;
    void SetParam(int iIndex, float iValue) override;
    float GetFeedback(int) override { return 0.0f; }
    void Process(int iNumFrames, bool iBypass, bool* ioSilent, float* ioLeft, float* ioRight) override;

    void ProcessCore(float* const* iInputs, float* const* oOutputs, int iNumFrames);
    void GetParamDisplay(int iInternalIndex, std::string* oText, float iValue);
    float ParseParamText(int iInternalIndex, const char* iText);
    float GetOne() { return 1.0f; }
    void SetInternalParam(int iInternalIndex, float iValue);
    float GetInternalParam(int iInternalIndex);
    void GetInternalParamName(int iInternalIndex, std::string* oText);
    void Suspend() {}
    void Resume();

    // Decay as a time in seconds for the current network, and its inverse; false for an
    // algorithm outside 0..3.
    bool decayTime(float iDecay, float* oSeconds) const;

    int getAlgorithm() const { return fAlgorithm; }
    float getInternalRate() const { return fInternalRate; }
    int getReductionFactor() const { return fReduction; }
    int getSilentCounter() const { return fSilentCounter; }
    bool isBypassed() const { return fBypass; }
    float getFeedbackGain() const { return fFeedbackGain; }
    float getScale() const { return fScale; }
    float getDiffusionCoefficient() const { return fDiffusionCoefficient; }
    float getDampingCoefficient() const { return fDampingCoefficient; }
    const float* getOutputGains() const { return fOutputGains; }
    int getTapCount() const { return fTapCount; }
    int getTapPosition(int iIndex) const { return fTaps[iIndex].fPosition; }
    bool isTapReader(int iIndex) const { return fTaps[iIndex].fReader != 0; }
    bool isTapWriter(int iIndex) const { return fTaps[iIndex].fWriter != 0; }
    const cVerbBiquad& getBiquad(int iIndex) const { return fBiquads[iIndex]; }

private:
    struct cTap
    {
        uint8_t fReader = 0;
        uint8_t fWriter = 0;
        int fPosition = 0;
    };
    struct cResampler
    {
        float fDecimator[64] = {};
        float fInterpolator[64] = {};
    };

    void setupNetwork();
    void SetupAmbience();
    void SetupRoom();
    void SetupHall();
    void SetupPlate();
    void RunAmbience(const float* iInput, float* oLeft, float* oRight, int iNumFrames);
    void RunRoom(const float* iInput, float* oLeft, float* oRight, int iNumFrames);
    void RunHall(const float* iInput, float* oLeft, float* oRight, int iNumFrames);
    void RunPlate(const float* iInput, float* oLeft, float* oRight, int iNumFrames);
    void runNetwork(const float* iLeft, const float* iRight, float* oLeft, float* oRight, int iNumFrames);
    void clearNetworkMemory(int iRingSize, int iStates);
    void setTap(int iIndex, int iPosition, bool iReader, bool iWriter);
    // The four frames at a tap plus a sub-offset, and the write of four frames at a tap.
    void read4(int iTap, int iOffset, float* oValues) const;
    void write4(int iTap, const float* iValues);
    // Combs of room and hall: groups of four lines that write the input plus the damped feedback.
    void runCombs(int iCombs, const float* iInput);
    void allPassStage(int iStart, int iEnd, int iOffset, float iCoefficient, float* ioValues);
    void lowPass(float* ioValues, int iState, float iCoefficient);
    void nextDither(float* ioValues);

    int fAlgorithm;
    float fDecay = 0.5f;
    float fDamp = 0.5f;
    float fDiffusion = 0.5f;

    float fFeedbackGain = 0.0f;
    float fScale = 1.0f;
    float fDiffusionCoefficient = 0.0f;
    float fDampingCoefficient = 0.0f;
    float fLowPassCoefficients[13] = {};
    float fOutputGains[6] = {};

    float fSampleRate = 44100.0f;
    float fInternalRate = 44100.0f;
    int fReduction = 0;
    int fMaxFrames = 64;
    bool fBypass = true;
    bool fStereoSum = true;
    int fSilentCounter = kSilentFrames;

    cVerbBiquad fBiquads[10];
    cTap fTaps[kMaxTaps];
    int fTapCount = 0;

    float* fMemory = nullptr;  // the ring and its mirror area
    int fRingMask = kRingSize - 1;
    int fTime = 0;             // how far every position has advanced, masked
    float* fStates = nullptr;  // low-pass states of the lines
    float fDitherSign = 1.0f;

    cResampler fResamplers[2];
    int fDecimatorPosition = 63;
    int fInterpolatorPosition = 63;
    float fScratchIn[2][64] = {};
    float fScratchOut[2][64] = {};
};
