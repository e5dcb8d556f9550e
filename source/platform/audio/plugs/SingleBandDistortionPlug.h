#pragma once
// "distort": the band between two one-pole edges through one of four static waveshapers (soft
// clip, offset rational clip, sine fold, staircase), low-passed and mixed back with unsmoothed
// gains. Shares its parameter names and texts with the magic distortion; the legacy switch has
// no meaning here.

#include "BandDistortion.h"

class cAESingleBandDistortion : public abcAEBandDistortion
{
public:
    cAESingleBandDistortion() : abcAEBandDistortion(0) {}

    void GetParamRange(int iIndex, float* oMin, float* oMax) override { paramRange(iIndex, eParam_Shape + 1, oMin, oMax); }
    void Prepare(float iSampleRate, int iMaxFrames, bool iStereo) override;
    void Reset() override { clearMemories(); }
    void SetParam(int iIndex, float iValue) override { storeParam(iIndex, iValue, eParam_Shape); }
    void Process(int iNumFrames, bool iBypass, bool* ioSilent, float* ioLeft, float* ioRight) override;

    // The static curve of the current shape (after the set-up), on one band value.
    float shapeSample(float iBand) const;

private:
    void setup();
    void processChannel(int iNumFrames, float* ioSamples, cChannel& ioState);
    // Four band values at once; shape 1 divides by a refined reciprocal estimate.
    void shapeFour(const float* iBand, float* oShaped) const;

    float fDry = 0.0f;
    float fDistGain = 1.0f;
    float fPassGain = 1.0f;
    float fDrive = 1.0f;    // k
    float fGain = 1.0f;
    float fCurve = 0.0f;    // c of the soft clip
    float fA = 0.0f, fB = 0.0f, fC = 0.0f, fD = 0.0f;  // the offset rational clip
};
