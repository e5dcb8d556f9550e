#pragma once
// "delay": the input of some milliseconds ago, no feedback and no dry signal. The delay glides
// at 5 Hz (one step per call, the read position moving linearly inside the call), can be rounded
// up to a multiple of a sample count, and the line's count of trailing silence answers blocks
// that can only read silence without touching the ring.

#include "AEPlug.h"

// A power-of-two ring of floats with the count of its most recent silent samples. Stereo users
// store frames interleaved; every index is masked with size - 1.
class cAEDelay
{
public:
    explicit cAEDelay(int iLength = 0);
    virtual ~cAEDelay();
    cAEDelay(const cAEDelay&) = delete;
    cAEDelay& operator=(const cAEDelay&) = delete;

    // Same length: nothing. Otherwise new zeroed storage (an allocation).
    void resize(int iLength);
    void clear();
    void write(const float* iSamples, int iCount);
    void writeSilence(int iCount);
    // iCount samples starting iDelay samples back from the write index; zeros when the silent run
    // covers that span.
    void read(int iDelay, int iCount, float* oSamples) const;

    int getSilentRun() const { return fSilentRun; }
    int getLength() const { return fLength; }
    int getSize() const { return fSize; }
    int getWriteIndex() const { return fWriteIndex; }
    float at(int iIndex) const { return fStorage[iIndex & (fSize - 1)]; }
    void put(float iValue)
    {
        fStorage[fWriteIndex] = iValue;
        fWriteIndex = (fWriteIndex + 1) & (fSize - 1);
    }
    void markWritten() { fSilentRun = 0; }

private:
    void allocate(int iLength);
    void release();

    int fSilentRun = 0;
    int fLength = 0;
    int fSize = 0;
    float* fStorage = nullptr;
    int fWriteIndex = 0;
};

class cAEDelayPlug : public iAEPlug
{
public:
    enum eParam
    {
        eParam_Time = 0,
        eParam_MaxTime = 1,
        eParam_RoundTo = 2,
        eParam_LegacyReset = 3,
    };

    bool IsStereo() override { return true; }
    int GetNumParams() override { return 4; }
    int GetNumFeedbacks() override { return 0; }
    int GetParamIndex(const std::string& iName) override;
    void GetParamRange(int iIndex, float* oMin, float* oMax) override;
    bool GetParamText(int, float, std::string*) override { return false; }
    void Prepare(float iSampleRate, int iMaxFrames, bool iStereo) override;
    void Reset() override;
    // May resize the line (an allocation on the calling thread) when the longest delay changes.
    void SetParam(int iIndex, float iValue) override;
    float GetFeedback(int) override { return 0.0f; }
    void Process(int iNumFrames, bool iBypass, bool* ioSilent, float* ioLeft, float* ioRight) override;

    float getTargetDelay() const { return fTargetDelay; }
    float getCurrentDelay() const { return fCurrentDelay; }
    float getGlideCoefficient() const { return fGlide; }
    const cAEDelay& getLine() const { return fLine; }

private:
    void updateDelay();
    int delaySamples(float iMilliseconds) const;

    float fSampleRate = 44100.0f;
    int fMaxFrames = 64;
    bool fStereo = false;
    float fTime = 100.0f;
    float fMaxTime = 500.0f;
    int fRoundTo = 0;
    float fTargetDelay = 0.0f;
    float fCurrentDelay = 0.0f;
    float fGlide = 0.0f;
    cAEDelay fLine;
    bool fLegacyReset = false;
};
