#pragma once
// "magicDistort": a band between two one-pole edges is driven through one of four saturating
// networks, low-passed and mixed back with the rest and the dry signal by a smoothed mix.

#include "BandDistortion.h"
#include "DistortionShapers.h"

class cAEMagicDistortion : public abcAEBandDistortion
{
public:
    cAEMagicDistortion() : abcAEBandDistortion(3) {}

    void GetParamRange(int iIndex, float* oMin, float* oMax) override { paramRange(iIndex, eParam_Count, oMin, oMax); }
    void Prepare(float iSampleRate, int iMaxFrames, bool iStereo) override;
    void Reset() override;
    void SetParam(int iIndex, float iValue) override { storeParam(iIndex, iValue, eParam_UseLegacy); }
    void Process(int iNumFrames, bool iBypass, bool* ioSilent, float* ioLeft, float* ioRight) override;

    float getMixTarget() const { return fMixTarget; }

private:
    void setup();
    float shape(float iBand, int iChannel);

    float fMixTarget = 1.0f;
    float fDistGain = 1.0f;
    float fPassGain = 1.0f;
    cIntegratingShaper fIntegrating[3];
    cDifferentiatingShaper fDifferentiating[3];
    cAsymmetricShaper fAsymmetric[3];
    cSmoothingFilter fMixSmoother;
};
