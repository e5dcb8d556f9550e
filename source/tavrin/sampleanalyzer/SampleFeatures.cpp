/*
 * Reshapes planar audio, turns it into a band spectrogram with a spectral centroid, and maps
 * coordinates into their final range. makeSpectrogramLayout validates the bucket and hop settings
 * and fixes the frame count and crop length that computeSpectrogram then walks through. The
 * resulting features can be weighted by a hearing curve and normalised in place, while centroidOf
 * turns the running sums into an average. For coordinates, cAxisTransformations::complete has to
 * run first, because rotateCoordinates and placeCoordinates rely on the lists and matrix it
 * prepares. Bad settings and silent input are reported by exceptions.
 */
#include "SampleFeatures.h"

#include "platform/audio/analysis/SpectralAnalyzer.h"
#include "platform/common/Exceptions.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace QVR::SampleAnalysis
{
    namespace
    {
        // T[i] belongs to i x 20000 / 39 Hz.
        constexpr float kHearingTable[40] = {
            -0.0182f, 0.45f,  0.619f, 0.462f, 0.72f,  0.86f,  0.991f, 0.934f,  0.852f, 0.683f,
            0.547f,   0.438f, 0.351f, 0.281f, 0.225f, 0.181f, 0.154f, 0.141f,  0.134f, 0.129f,
            0.128f,   0.133f, 0.138f, 0.144f, 0.150f, 0.156f, 0.160f, 0.164f,  0.163f, 0.160f,
            0.150f,   0.136f, 0.118f, 0.096f, 0.073f, 0.0515f, 0.034f, 0.019f, 0.008f, 0.001f,
        };
        constexpr float kMaxPeakGain = 3.16f;

        // Callers rely on this not returning: makeSpectrogramLayout, for one, divides by a hop
        // right after checking it here.
        void invalid(const std::string& iWhat) { THROW(std::invalid_argument("cSampleDomainAnalyzer: " + iWhat)); }
    }

    // The data is planar: channel c occupies n consecutive values starting at c * n, before and
    // after the call. The new length is rounded down, so 100 frames going from 22050 to 44100 give
    // a ratio of 0.5 and 200 frames.
    void resampleChannels(int32_t iRateFrom, int32_t iRateTo, std::vector<float>& ioData, int32_t iChannels)
    {
        if (iChannels < 1 || iRateFrom < 1 || iRateTo < 1)
            THROW(std::invalid_argument("resampleChannels: rates and channel count must be positive"));
        const size_t n = ioData.size() / size_t(iChannels);
        const double ratio = double(iRateFrom) / double(iRateTo);
        const size_t outFrames = size_t(std::floor(double(n) / ratio));
        std::vector<float> out(outFrames * size_t(iChannels));
        for (int32_t c = 0; c < iChannels; ++c)
        {
            // A fresh interpolator per channel keeps the filter history of one channel out of the
            // start of the next.
            juce::LagrangeInterpolator interpolator;
            interpolator.reset();
            // The final 0 turns wrap-around off, so an input that runs out is continued with zeros
            // instead of looping to its start.
            if (outFrames > 0)
                interpolator.process(ratio, ioData.data() + size_t(c) * n, out.data() + size_t(c) * outFrames,
                                     int(outFrames), int(n), 0);
        }
        ioData.swap(out);
    }

    // Offset and length count frames per channel, and a length of -1 means up to the end. Both are
    // clamped to the data: with 100 frames, offset 90 and length 20 leave 10 frames, and an offset
    // past the end leaves none.
    void cropChannels(int32_t iOffset, int32_t iLength, int32_t iChannels, std::vector<float>& ioData)
    {
        if (iChannels < 1)
            THROW(std::invalid_argument("cropChannels: channel count must be positive"));
        const int64_t n = int64_t(ioData.size() / size_t(iChannels));
        const int64_t offset = std::clamp<int64_t>(iOffset, 0, n);
        int64_t length = iLength == -1 ? n - offset : iLength;
        length = std::clamp<int64_t>(length, 0, n - offset);
        if (offset == 0 && length == n)
            return;
        std::vector<float> out(size_t(length) * size_t(iChannels));
        for (int64_t c = 0; c < iChannels; ++c)
            std::copy_n(ioData.begin() + c * n + offset, length, out.begin() + c * length);
        ioData.swap(out);
    }

    // One hop value spaces the frames evenly over iCropLength. Two or more are read as (count,
    // hop) pairs, and iCropLength is then ignored because the pairs determine the length.
    cSpectrogramLayout makeSpectrogramLayout(int32_t iBuckets, int32_t iCropLength, const std::vector<int32_t>& iHops)
    {
        if (iBuckets < 1)
            invalid("nFFTBuckets must be at least 1");
        if (iHops.empty())
            invalid("fftHopSize holds no value");
        cSpectrogramLayout layout;
        layout.fBuckets = iBuckets;
        layout.fHops = iHops;
        layout.fHopPairs = iHops.size() >= 2;
        int64_t frames = 0;
        int64_t crop = iCropLength;
        if (!layout.fHopPairs)
        {
            if (iHops[0] < 1)
                invalid("fftHopSize must be at least 1");
            if (iCropLength < 0)
                invalid("fftCropLength must not be negative");
            // Integer division drops a partial hop: a crop of 1000 with hop 300 gives 3 frames. A
            // crop shorter than one hop gives 0 and is rejected below.
            frames = iCropLength / iHops[0];
        }
        else
        {
            // Pairs (count, hop); a last unpaired value is ignored.
            crop = 0;
            for (size_t i = 0; i + 1 < iHops.size(); i += 2)
            {
                if (iHops[i] < 1 || iHops[i + 1] < 1)
                    invalid("fftHopSize counts and hops must be at least 1");
                frames += iHops[i];
                crop += int64_t(iHops[i]) * iHops[i + 1];
            }
            // The first frame sits at the start and needs no hop before it, so one first hop comes
            // off. For 4, 100, 2, 200 that is 400 + 400 - 100 = 700, the distance from the first
            // frame to the sixth and last.
            crop -= iHops[1];
        }
        if (frames < 1)
            invalid("the spectrogram holds no frame");
        // Both values are still 64-bit here, so the limits are tested before anything is narrowed
        // to int32_t.
        if (frames * iBuckets > kMaxFeatureSize || crop > kMaxFeatureSize * int64_t(64))
            invalid("the spectrogram is too large");
        layout.fFrames = int32_t(frames);
        layout.fCropLength = int32_t(crop);
        return layout;
    }

    // Writes one row of fBuckets values per frame, starting at iPos. oFeatures must already hold
    // featureSize() values, since it is not resized, and rows after an early end keep their old
    // content. ioMono comes back longer by one analyzer input length of zeros.
    cSpectrogramResult computeSpectrogram(cSpectralAnalyzer& ioAnalyzer, cSpectralBands& ioBands,
                                          const cSpectrogramLayout& iLayout, std::vector<float>& ioMono, int32_t iPos,
                                          std::vector<float>& oFeatures)
    {
        ioAnalyzer.setSampleRate(44100.0f, 1);
        const int32_t L = ioAnalyzer.getFrameInputLength();
        const int64_t end = int64_t(iPos) + L + iLayout.fCropLength;
        ioMono.resize(ioMono.size() + size_t(L), 0.0f);
        const int64_t monoLength = int64_t(ioMono.size());
        const std::vector<float> zeros(size_t(L), 0.0f);

        // The pairs' counts; the first frame belongs to the first pair.
        std::vector<int32_t> hops = iLayout.fHops;
        if (iLayout.fHopPairs)
            hops[0] -= 1;
        size_t pair = 0;

        const int32_t featureSize = iLayout.featureSize();
        const int32_t buckets = iLayout.fBuckets;
        // Input for a frame starts three eighths of the input length before its position; with L =
        // 1024 that is 384 samples earlier.
        const int32_t pre = (3 * L) / 8;
        cSpectrogramResult result;
        int64_t pos = iPos;
        int64_t k = 0;
        while (pos < end)
        {
            ioAnalyzer.restart(int32_t(pos));
            int64_t s = pos - pre;
            // For example 7 becomes 6 and -3 becomes -4; clearing the low bit of the negated value
            // alone would round toward zero.
            s = s >= 0 ? s & ~int64_t(1) : -((-s + 1) & ~int64_t(1));  // down to even, toward minus infinity
            int64_t need = L;
            if (s < 0)
            {
                // Samples before the start of the buffer are replaced by zeros. Together with the
                // padding after the signal, the analyzer gets exactly L samples per frame,
                // whatever the position.
                ioAnalyzer.input(zeros.data(), nullptr, int32_t(-s));
                need = L + s;
                s = 0;
            }
            int64_t take = std::min(monoLength - s, need);
            take &= ~int64_t(1);
            if (take <= 0)
                break;
            ioAnalyzer.input(ioMono.data() + s, nullptr, int32_t(take));
            if (take < need)
                ioAnalyzer.input(zeros.data(), nullptr, int32_t(need - take));
            ioAnalyzer.computeBands(ioBands, false);
            std::copy_n(ioBands.fValues.begin(), buckets, oFeatures.begin() + k);
            k += buckets;
            // The frame that fills the buffer leaves the loop here, before the centroid sum, so
            // the average covers the frames before it.
            if (k >= featureSize)
                break;
            if (!iLayout.fHopPairs)
                pos += hops[0];
            else
            {
                pos += hops[2 * pair + 1];
                // Moves on to the next pair once this count is used up, but only if that pair has
                // both values. With 4, 100, 2, 200 the frames land at 0, 100, 200, 300, 500 and
                // 700.
                if (--hops[2 * pair] <= 0 && 2 * (pair + 1) + 1 < hops.size())
                    ++pair;
            }
            const float c = spectralCentroid(ioBands.fValues);
            result.fCentroidSum += c;
            if (c > 0.0f)
                ++result.fCentroidCount;
        }
        return result;
    }

    // Averages over the frames with a positive centroid, so silent frames do not pull the result
    // down. Without one there is nothing to divide by, and it throws.
    float centroidOf(const cSpectrogramResult& iResult)
    {
        if (iResult.fCentroidCount <= 0)
            THROW(std::runtime_error("Non-valid centroid - probably digital silence"));
        return iResult.fCentroidSum / float(iResult.fCentroidCount);
    }

    // Interpolates linearly between table entries: 1000 Hz gives x = 1.95, so 0.45 + 0.95 * (0.619
    // - 0.45), about 0.61. The negated comparison also sends NaN to 0.
    float hearingWeight(float iHz)
    {
        if (!(iHz >= 20.0f) || iHz >= 20000.0f)
            return 0.0f;
        const float x = iHz / 20000.0f * 39.0f;
        // The cap keeps i + 1 inside the table even if rounding lifts x to 39 just below 20000 Hz.
        const int i = std::min(int(x), 38);
        return kHearingTable[i] + (x - float(i)) * (kHearingTable[i + 1] - kHearingTable[i]);
    }

    void applyHearingWeighting(std::vector<float>& ioFeatures, int32_t iBuckets, float iFactor)
    {
        if (iFactor == 0.0f || iBuckets < 1)
            return;
        const size_t n = size_t(iBuckets);
        const size_t frames = ioFeatures.size() / n;
        for (size_t j = 0; j < n; ++j)
        {
            // The centre frequency of band j, with the bands spaced logarithmically over ten
            // octaves from about 10.8 to 11025 Hz. With 10 bands each spans an octave and the
            // first centre is about 15.2 Hz, where the weight is 0.
            const float f = float(10.7666015625 * std::exp(std::log(1024.0) * (double(j) + 0.5) / double(n)));
            // Blends between no weighting and the full curve: a weight of 0.6 with factor 0.5
            // gives a gain of 0.8.
            const float g = 1.0f + (hearingWeight(f) - 1.0f) * iFactor;
            for (size_t frame = 0; frame < frames; ++frame)
                ioFeatures[frame * n + j] *= g;
        }
    }

    // Plain mode scales the values to a sum of 1. The other mode brings the peak to 1 as far as
    // the gain limit allows. An all-zero spectrogram stays as it is in both.
    void normalizeSpectrogram(std::vector<float>& ioFeatures, bool iPlain)
    {
        if (iPlain)
        {
            float total = 0.0f;
            for (const float v : ioFeatures)
                total += v;
            if (total != 0.0f)
            {
                const float gain = 1.0f / total;
                for (float& v : ioFeatures)
                    v *= gain;
            }
            return;
        }
        float peak = ioFeatures.empty() ? 0.0f : *std::max_element(ioFeatures.begin(), ioFeatures.end());
        const float gain = peak == 0.0f ? 1.0f : 1.0f / peak;
        if (gain == 1.0f)
            return;
        // Only amplification is limited: a peak of 0.5 is doubled to 1, a peak of 0.1 reaches just
        // 0.316, and a peak of 4 is still brought down to 1.
        const float applied = std::min(gain, kMaxPeakGain);
        for (float& v : ioFeatures)
            v *= applied;
    }

    // Empty lists get neutral defaults, while a list that is started but too short is an error;
    // surplus values are kept and not used. Rotation is enabled only for exactly two axes and a
    // non-zero angle.
    void cAxisTransformations::complete(int32_t iCount, float iAngleDegrees)
    {
        const size_t n = size_t(std::max(iCount, 0));
        auto fill = [n](std::vector<float>& ioList, float iDefault, const char* iName) {
            if (ioList.empty())
                ioList.assign(n, iDefault);
            else if (ioList.size() < n)
                invalid(std::string(iName) + " holds " + std::to_string(ioList.size()) + " values, " +
                        std::to_string(n) + " needed");
        };
        fill(fShift, 0.0f, "shiftCoordinatesBy");
        fill(fScale, 1.0f, "scaleCoordinatesBy");
        fill(fLogCap, 1.0f, "logCapFactor");
        auto checkAxes = [iCount](const std::vector<int32_t>& iAxes, const char* iName) {
            for (const int32_t axis : iAxes)
                if (axis < 0 || axis >= iCount)
                    invalid(std::string(iName) + " names axis " + std::to_string(axis) + " of " +
                            std::to_string(iCount));
        };
        checkAxes(fRotateAxes, "rotateAxisIdx");
        checkAxes(fFlipAxes, "flipAxisIdx");
        fAngle = iAngleDegrees * 0.017453292f;
        fRotate = fRotateAxes.size() == 2 && fAngle != 0.0f;
        if (fRotate)
        {
            const float c = std::cos(fAngle);
            const float s = std::sin(fAngle);
            fRotation[0] = c;
            fRotation[1] = -s;
            fRotation[2] = s;
            fRotation[3] = c;
        }
    }

    void rotateCoordinates(std::vector<float>& ioCoords, const cAxisTransformations& iTransform)
    {
        if (!iTransform.fRotate)
            return;
        const size_t r0 = size_t(iTransform.fRotateAxes[0]);
        const size_t r1 = size_t(iTransform.fRotateAxes[1]);
        if (r0 >= ioCoords.size() || r1 >= ioCoords.size())
            return;
        // Both old values are read before either is written, since each result needs the two of
        // them. At 90 degrees (1, 0) becomes about (0, 1).
        const float a = ioCoords[r0];
        const float b = ioCoords[r1];
        ioCoords[r0] = a * iTransform.fRotation[0] + b * iTransform.fRotation[1];
        ioCoords[r1] = a * iTransform.fRotation[2] + b * iTransform.fRotation[3];
    }

    // Shifts, then scales, then compresses what falls outside 0 to 1, and flips last, so a flip
    // mirrors the compressed value around 0.5.
    void placeCoordinates(std::vector<float>& ioCoords, const cAxisTransformations& iTransform)
    {
        const size_t n = std::min({ioCoords.size(), iTransform.fShift.size(), iTransform.fScale.size(),
                                   iTransform.fLogCap.size()});
        for (size_t i = 0; i < n; ++i)
            ioCoords[i] = (ioCoords[i] + iTransform.fShift[i]) / iTransform.fScale[i];
        for (size_t i = 0; i < n; ++i)
        {
            // Values from 0 to 1 pass unchanged, and the logarithm joins them without a jump at
            // both ends. With a cap factor of 1, 10 becomes 2 and -9 becomes -1; a larger factor
            // compresses more strongly.
            const float v = ioCoords[i];
            if (v < 0.0f)
                ioCoords[i] = -std::log10(std::fabs(v) / iTransform.fLogCap[i] + 1.0f);
            else if (v > 1.0f)
                ioCoords[i] = std::log10((v - 1.0f) / iTransform.fLogCap[i] + 1.0f) + 1.0f;
        }
        for (const int32_t axis : iTransform.fFlipAxes)
            if (size_t(axis) < ioCoords.size())
                ioCoords[size_t(axis)] = 1.0f - ioCoords[size_t(axis)];
    }
}
