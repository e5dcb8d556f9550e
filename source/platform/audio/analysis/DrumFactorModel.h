#pragma once
// How much a one-shot sound behaves like a drum hit: seven features of a mono buffer, and a small
// network that turns the first of them into a value between 0 and 1.

#include "NeuralNetwork.h"

#include <cstdint>
#include <memory>
#include <vector>

class cRealFFT;

struct cDrumFactorFeatures
{
    float fSalience = 0.0f;       // periodicity salience through tan, about -12.7 .. 12.7
    float fDecay = 0.0f;          // sqrt of the energy-weighted mean time after the transient
    float fPitch = 0.0f;          // log2(f0 / 55 Hz) / 5
    float fAttack = 0.0f;         // sqrt of (envelope peak time - transient time), 0 when negative
    float fLateTransient = 0.0f;  // 0 .. 1, strength of a second onset
    float fOnsetTime = 0.0f;      // seconds
    float fTransientTime = 0.0f;  // seconds
};
static_assert(sizeof(cDrumFactorFeatures) == 7 * sizeof(float), "records are passed as float rows");

// Frame and block sizes that depend only on the sample rate.
struct cDrumFactorSizes
{
    int32_t fW1 = 0;  // periodicity frame
    int32_t fN1 = 0;  // its FFT size
    int32_t fH1 = 0;  // periodicity hop
    int32_t fW2 = 0;  // band frame and FFT size
    int32_t fHop = 0; // band hop
    int32_t fK = 0;   // band frames in the 70 ms ring
    int32_t fL = 0;   // blocks of the rise search
    int32_t fHold = 0;  // blocks of a masked stretch
    float fTb = 0.0f;   // block duration
};

class cDrumFactorModel
{
public:
    // The network text comes from a data file: it must parse, have 1 to 7 inputs and at least 2
    // outputs, else xQZFormatException.
    explicit cDrumFactorModel(const char* iNetworkText);
    ~cDrumFactorModel();
    cDrumFactorModel(const cDrumFactorModel&) = delete;
    cDrumFactorModel& operator=(const cDrumFactorModel&) = delete;

    // std::invalid_argument("DrumFactor: invalid sample rate") for a rate that gives no usable sizes.
    static cDrumFactorSizes sizesFor(float iSampleRate);

    // Throws std::runtime_error ("Too quiet audio", "Temporal masking error", "Salience out of
    // reasonable range", "Late transient out of bounds", "late transient normalization error",
    // "DrumFactor feature out of bounds"); the record may then be partly filled.
    void computeFeatures(cDrumFactorFeatures& oFeatures, const float* iSamples, int32_t iCount, float iSampleRate);

    // With labels (0 or 1 per record) a new network is trained first, seeded with the time. oOut
    // (may be null) receives the class-1 probability of each record.
    void estimate(const cDrumFactorFeatures* iRecords, int32_t iCount, bool iVerbose, float* oOut,
                  const int32_t* iLabels);

    const cNeuralNetwork& network() const { return *fNetwork; }

    // The sample analyzer sets these from its Model values before a run.
    float fMaskingLevelDb = 15.0f;
    float fFloorDb = 30.0f;
    float fMaskingTime = 0.07f;

private:
    void prepareTables(const cDrumFactorSizes& iSizes);

    std::unique_ptr<cNeuralNetwork> fNetwork;
    std::unique_ptr<cRealFFT> fAnalysisFFT;
    std::unique_ptr<cRealFFT> fBandFFT;
    std::vector<float> fAnalysisWindow;
    std::vector<float> fLagWeights;
    std::vector<float> fBandWindow;
    std::vector<float> fFrame;     // N1 (or W2) work values
    std::vector<float> fSpectrum;
};
