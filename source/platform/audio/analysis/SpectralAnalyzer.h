#pragma once
// Spectral descriptions of one short frame of audio: 1024 samples after halfband decimation, so
// that a frame spans roughly the same time (43 to 46 ms) and its bands roughly the same
// frequencies at 44.1 kHz, 48 kHz and their multiples. A nine-value octave fingerprint recognises a
// hit by its sound; a band spectrum with any number of geometric bands is a feature vector.
//
// The analyser is fed in pieces (a block feeds 64 frames a batch) after restart and asked for one
// result once decimationFactor x 1024 input frames went in. Feeding and computing allocate nothing.

#include "platform/audio/dsp/RealFFT.h"

#include <cstdint>
#include <vector>

struct cSpectralFingerprint
{
    static constexpr int kNumValues = 9;

    cSpectralFingerprint() = default;
    cSpectralFingerprint(const cSpectralFingerprint& iOther) { *this = iOther; }
    // The values travel only from a valid source: an invalid one marks the destination invalid and
    // leaves its old values in place.
    cSpectralFingerprint& operator=(const cSpectralFingerprint& iOther);

    // 0 when either is invalid; else 1 - the Euclidean distance of the values (double precision),
    // so 1 for identical fingerprints and never below 1 - sqrt(2).
    static float similarity(const cSpectralFingerprint& iA, const cSpectralFingerprint& iB);

    float fValues[kNumValues] = {};  // octave band magnitudes whose squares sum to 1
    bool fValid = false;             // the frame had energy in bins 1..511
    float fEnergy = 0.0f;            // sqrt(power of bins 1..511) / 512
    int32_t fTag = 0;                // the analyser's tag of the frame
};

class cSpectralBands
{
public:
    // bandCount below 1 throws std::invalid_argument. The widths run geometrically from bin 1 to
    // bin 512 and sum to 511.
    explicit cSpectralBands(int iBandCount);

    std::vector<float> fValues;
    std::vector<double> fWidths;
    float fAutocorrelationSum = 0.0f;
    bool fValid = false;
    float fEnergy = 0.0f;  // written only by a normalising computation
};

// count values from iFirst, each the previous times exp(ln(last / first) / count) (multiplied in
// turn); none for a count below 1.
std::vector<double> makeGeometricSeries(double iFirst, double iLast, int iCount);

// Position of the centre of mass of the values between 0 (all in the first) and 1 (all in the
// last); 0 when they sum to 0 or there is only one.
float spectralCentroid(const std::vector<float>& iValues);

class cSpectralAnalyzer
{
public:
    static constexpr int32_t kFrameSize = 1024;

    using tInputRoutine = void (*)(cSpectralAnalyzer& ioAnalyzer, const float* iLeft, const float* iRight,
                                   int32_t iFrames);

    cSpectralAnalyzer();
    ~cSpectralAnalyzer();
    cSpectralAnalyzer(const cSpectralAnalyzer&) = delete;
    cSpectralAnalyzer& operator=(const cSpectralAnalyzer&) = delete;

    // One channel selects the mono routines, any other count the sums of the first two channels.
    // The factor is 1 below 36 kHz, 2 below 72 kHz, 4 below 144 kHz and 8 above; the states of the
    // stages in use start from zero.
    void setSampleRate(float iSampleRate, int32_t iChannels);
    // The next samples start a new frame; the decimator states carry on, so a continuous stream can
    // be analysed frame after frame.
    void restart(int32_t iTag);
    // Feeds input frames through the routine setSampleRate chose (iRight is ignored for mono).
    // Samples beyond the end of the frame are dropped.
    void input(const float* iLeft, const float* iRight, int32_t iFrames) { fInput(*this, iLeft, iRight, iFrames); }

    // Both work on the current frame and overwrite it, so each frame gives one result.
    void computeFingerprint(cSpectralFingerprint& oFingerprint);
    void computeBands(cSpectralBands& ioBands, bool iNormalise);

    int32_t getDecimationFactor() const { return fFactor; }
    // Input frames a whole frame takes: factor x 1024.
    int32_t getFrameInputLength() const { return fFactor * kFrameSize; }
    int32_t getTag() const { return fTag; }
    // Samples written into the current frame.
    int32_t getFilled() const { return static_cast<int32_t>(fCursor - frame()); }
    const float* getFrame() const { return frame(); }
    const float* getWindow() const { return fWork + 2 * kFrameSize; }
    tInputRoutine getInputRoutine() const { return fInput; }

    static void inputMonoDiv1(cSpectralAnalyzer& ioAnalyzer, const float* iLeft, const float* iRight, int32_t iFrames);
    static void inputMonoDiv2(cSpectralAnalyzer& ioAnalyzer, const float* iLeft, const float* iRight, int32_t iFrames);
    static void inputMonoDiv4(cSpectralAnalyzer& ioAnalyzer, const float* iLeft, const float* iRight, int32_t iFrames);
    static void inputMonoDiv8(cSpectralAnalyzer& ioAnalyzer, const float* iLeft, const float* iRight, int32_t iFrames);
    static void inputStereoDiv1(cSpectralAnalyzer& ioAnalyzer, const float* iLeft, const float* iRight, int32_t iFrames);
    static void inputStereoDiv2(cSpectralAnalyzer& ioAnalyzer, const float* iLeft, const float* iRight, int32_t iFrames);
    static void inputStereoDiv4(cSpectralAnalyzer& ioAnalyzer, const float* iLeft, const float* iRight, int32_t iFrames);
    static void inputStereoDiv8(cSpectralAnalyzer& ioAnalyzer, const float* iLeft, const float* iRight, int32_t iFrames);

private:
    static constexpr int kStageFloats = 9;  // s0..s4, then 0.5, c1, c2, c3

    float* frame() const { return fWork; }
    float* spectrum() const { return fWork + kFrameSize; }
    float* window() const { return fWork + 2 * kFrameSize; }

    // Runs iStages halfband stages over iCount samples and appends the result to the frame.
    void decimate(const float* iSource, int32_t iCount, int iStages);
    void append(const float* iSource, int32_t iCount);
    void windowAndTransform();
    float autocorrelationSum();

    float* fCursor;
    float* fWork;  // frame, FFT output (scratch of the input routines), window: 3 x 1024, 16-byte aligned
    int32_t fTag = 0;
    cRealFFT fFFT;
    tInputRoutine fInput = nullptr;
    float fStages[3][kStageFloats];
    int32_t fFactor = 1;
};
