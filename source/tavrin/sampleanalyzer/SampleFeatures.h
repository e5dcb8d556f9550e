#pragma once
// The measuring steps of the sample analyzer that need no file: planar channel resampling and
// cropping, the spectrogram of a mono signal with its hop pattern, hearing weighting and
// normalisation of a spectrogram, and the transformations that place a projected point on the map.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

class cSpectralAnalyzer;
class cSpectralBands;

namespace QVR::SampleAnalysis
{
    // Each of iChannels consecutive channels becomes floor(n / (from / to)) frames through a fresh
    // Lagrange interpolator.
    void resampleChannels(int32_t iRateFrom, int32_t iRateTo, std::vector<float>& ioData, int32_t iChannels);
    // Keeps frames iOffset .. iOffset + iLength - 1 of each channel (iLength -1: to the end). The
    // range is limited to the frames present.
    void cropChannels(int32_t iOffset, int32_t iLength, int32_t iChannels, std::vector<float>& ioData);

    // Frames of a spectrogram: one hop value, or (count, hop) pairs.
    struct cSpectrogramLayout
    {
        int32_t fBuckets = 0;
        int32_t fCropLength = 0;      // after the pair rule: c0 h0 + c1 h1 + ... - h0
        std::vector<int32_t> fHops;   // as the script gave them
        bool fHopPairs = false;
        int32_t fFrames = 0;
        int32_t featureSize() const { return fFrames * fBuckets; }
    };
    // Checks the values (buckets, counts and hops at least 1, a crop length not negative, at least
    // one frame, a spectrogram of at most kMaxFeatureSize values); std::invalid_argument otherwise.
    cSpectrogramLayout makeSpectrogramLayout(int32_t iBuckets, int32_t iCropLength, const std::vector<int32_t>& iHops);
    constexpr int32_t kMaxFeatureSize = 1 << 24;

    // The spectrogram of ioMono (at 44100 Hz; L zeros are appended) from the transient at iPos into
    // oFeatures (featureSize values, zero where no frame reaches), each frame starting 3L/8 before
    // its position. Returns the mean centroid of the frames with a positive one; throws
    // std::runtime_error "Non-valid centroid - probably digital silence" when there is none. The
    // throw comes after the weighting and normalisation, which the caller applies in between.
    struct cSpectrogramResult
    {
        float fCentroidSum = 0.0f;
        int32_t fCentroidCount = 0;
    };
    cSpectrogramResult computeSpectrogram(cSpectralAnalyzer& ioAnalyzer, cSpectralBands& ioBands,
                                          const cSpectrogramLayout& iLayout, std::vector<float>& ioMono, int32_t iPos,
                                          std::vector<float>& oFeatures);
    float centroidOf(const cSpectrogramResult& iResult);

    // The hearing weight of a frequency (0 outside 20 Hz .. 20 kHz), interpolated in the 40-value table.
    float hearingWeight(float iHz);
    // Band j of every frame times 1 + (w(f_j) - 1) x factor, f_j the band's centre at 44100 Hz.
    void applyHearingWeighting(std::vector<float>& ioFeatures, int32_t iBuckets, float iFactor);
    // By the sum (plain) or by the peak, the peak gain at most 3.16.
    void normalizeSpectrogram(std::vector<float>& ioFeatures, bool iPlain);

    struct cAxisTransformations
    {
        std::vector<float> fShift;
        std::vector<float> fScale;
        std::vector<float> fLogCap;
        std::vector<int32_t> fRotateAxes;
        std::vector<int32_t> fFlipAxes;
        float fAngle = 0.0f;  // radians
        float fRotation[4] = {1.0f, 0.0f, 0.0f, 1.0f};
        bool fRotate = false;

        // Defaults for empty lists, the rotation from the angle in degrees; every list the script
        // gave must cover iCount coordinates and every axis index lie inside them
        // (std::invalid_argument otherwise).
        void complete(int32_t iCount, float iAngleDegrees);
    };
    void rotateCoordinates(std::vector<float>& ioCoords, const cAxisTransformations& iTransform);
    // Shift and scale, logarithmic compression outside 0 .. 1, flips.
    void placeCoordinates(std::vector<float>& ioCoords, const cAxisTransformations& iTransform);
}
