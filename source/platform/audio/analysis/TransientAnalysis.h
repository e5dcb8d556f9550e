#pragma once
// Transients of a whole decoded sample: the offline form of the trigger block's detection (a
// high-passed level whose fast and slow envelopes part at an attack). Each transient gets its
// onset, strength, peak, spectral centroid, relative spectral energy and relative loudness and a
// band spectrum; two display envelopes cover the whole sample. Also the loudness measure (a
// K-weighted mean square over an exponential window, its maximum over time) used per slice here and
// by the sample analyzer.
//
// One analysis belongs to one thread at a time; the results of a run stay until the next.

#include "platform/audio/dsp/FilterCoefficients.h"

#include <cstddef>
#include <cstdint>
#include <vector>

// Handed to the scripts as raw bytes, 40 a record, little-endian: the layout is an interface.
struct cTransientRecord
{
    int32_t fSamplePos = 0;        // onset in frames from the start of the sample
    int32_t fPadding0 = 0;
    double fSamplePosFrac = 0.0;   // onset / frame count
    float fSpectralCentroid = 0.0f;
    float fFpEnergy = 0.0f;        // dB of the band energy at the onset; the loudest record is 0
    float fTransVal = 0.0f;        // peak detection ratio in the hold time; the strongest is 1
    float fPeakVal = 0.0f;         // largest magnitude in the 20 ms from the onset
    float fLUFS = 0.0f;            // loudness of the slice up to the next onset; the loudest is 0
    int32_t fPadding1 = 0;
};
static_assert(sizeof(cTransientRecord) == 40, "transient records are exchanged as 40 raw bytes");
static_assert(offsetof(cTransientRecord, fSamplePosFrac) == 8, "record layout");
static_assert(offsetof(cTransientRecord, fSpectralCentroid) == 16, "record layout");
static_assert(offsetof(cTransientRecord, fFpEnergy) == 20, "record layout");
static_assert(offsetof(cTransientRecord, fTransVal) == 24, "record layout");
static_assert(offsetof(cTransientRecord, fPeakVal) == 28, "record layout");
static_assert(offsetof(cTransientRecord, fLUFS) == 32, "record layout");

// Loudness in dB of iFrames frames of up to 8 channels: high-pass at 50 Hz and a high shelf of
// iShelfGainDb at 1500 Hz, the mean square over an exponential window of iWindowSeconds, its
// maximum, 10 log10 - 0.691; never below -300. More than 8 channels or fewer than 1 throw
// std::invalid_argument.
float measureLoudness(const float* const* iChannels, int iChannelCount, int iFrames, float iSampleRate,
                      float iWindowSeconds, float iShelfGainDb);

class cTransientAnalysis
{
public:
    cTransientAnalysis();
    ~cTransientAnalysis();
    cTransientAnalysis(const cTransientAnalysis&) = delete;
    cTransientAnalysis& operator=(const cTransientAnalysis&) = delete;

    // iChannelCount is 1 or 2 (the second pointer is read only for 2); filter position and
    // sensitivity run from 0 to 1, collapse time and loudness window are seconds. Bad arguments
    // (channel count, a missing channel, negative frame count, envelope points below 1, band count
    // below 1, sample rate below 1) throw std::invalid_argument and keep the previous results.
    void analyze(const float* const iChannels[2], int iChannelCount, int iSampleRate, int iFrameCount,
                 int iEnvelopePoints, float iFilterPosition, float iSensitivity, float iCollapseTime,
                 float iLoudnessWindow, int iBandCount);

    // Decay time of a transient to half its peak, in frames, from the peak envelope; 0 for an
    // index outside the records or without an envelope.
    float getHalfAmpPos(int iIndex) const;
    // ln(half-amplitude time in seconds + 1e-6).
    float getTransientLength(int iIndex) const;

    const std::vector<cTransientRecord>& getTransients() const { return fTransients; }
    const std::vector<float>& getPeakEnvelope() const { return fPeakEnvelope; }
    const std::vector<float>& getTransientEnvelope() const { return fTransientEnvelope; }
    const std::vector<std::vector<float>>& getBandValues() const { return fBandValues; }
    int32_t getFrameCount() const { return fFrameCount; }
    int32_t getSampleRate() const { return fSampleRate; }

private:
    struct cSmoother
    {
        float fOneMinusC = 0.0f;
        float fC = 0.0f;
        float fState = 0.0f;
    };
    struct cFilterState
    {
        float fLow = 0.0f;
        float fBand = 0.0f;
        float fHigh = 0.0f;
    };

    void postProcess(const float* const iChannels[2], int iChannelCount, float iCollapseTime, float iLoudnessWindow,
                     int iBandCount);

    std::vector<cTransientRecord> fTransients;
    int32_t fFrameCount = 0;
    int32_t fSampleRate = 0;
    std::vector<float> fPeakEnvelope;
    std::vector<float> fTransientEnvelope;
    std::vector<std::vector<float>> fBandValues;
    int32_t fEnvelopePoints = 0;
    cSmoother fFast;
    cSmoother fSlow;
    cFilterState fLeftState;
    cFilterState fRightState;
    cStateVariableFilter fFilter;
    float fFilterRange[2] = {200.0f, 1200.0f};
    float* fBlockBuffer = nullptr;  // 128 floats, 16-byte aligned
    float fSensitivityRange[2] = {0.8f, 1.0f};
    float fRates[2] = {1250.0f, 30.0f};
};
