// The spectral analyser: decimation factors and stages, fingerprints and band spectra of synthetic
// frames (impulse, sines, noise) against values worked out by hand, similarity and copying.

#include "TestSupport.h"
#include "platform/audio/analysis/SpectralAnalyzer.h"
#include "platform/common/NumericUtils.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <vector>

namespace
{
    using QVR::Test::kPi;

    // One frame at 22050 Hz (factor 1): the samples go into the frame unchanged.
    void feedFrame(cSpectralAnalyzer& ioAnalyzer, const std::vector<float>& iFrame)
    {
        // The rate and the channel count are set first, then restart, then the samples. Factor 1
        // turns 1024 input samples into exactly one full frame, the right channel stays null
        // because the count is 1, and the tag 77 comes back later as fTag of a fingerprint.
        ioAnalyzer.setSampleRate(22050.0f, 1);
        ioAnalyzer.restart(77);
        ioAnalyzer.input(iFrame.data(), nullptr, static_cast<int32_t>(iFrame.size()));
    }

    std::vector<float> impulseAt(int iPosition)
    {
        // iPosition has to lie in 0..1023, since nothing here checks it before the write.
        std::vector<float> frame(1024, 0.0f);
        frame[static_cast<size_t>(iPosition)] = 1.0f;
        return frame;
    }

    std::vector<float> sineAtBin(double iBin, double iAmplitude)
    {
        // A whole iBin gives that many full periods in the frame, so the line falls exactly on a
        // bin: bin 40 at 22050 Hz is 40 x 22050 / 1024, about 861 Hz.
        std::vector<float> frame(1024);
        for (int t = 0; t < 1024; ++t)
            frame[static_cast<size_t>(t)] = static_cast<float>(iAmplitude * std::sin(2.0 * kPi * iBin * t / 1024.0));
        return frame;
    }

    cSpectralFingerprint fingerprintIn(int iBand)
    {
        // A single 1 among zeros has length 1, just like a normalised fingerprint, so the result
        // can be compared directly with computed ones. This relies on a new fingerprint starting
        // with zero values.
        cSpectralFingerprint fingerprint;
        fingerprint.fValues[iBand] = 1.0f;
        fingerprint.fValid = true;
        fingerprint.fEnergy = 0.5f;
        return fingerprint;
    }
}

TEST(SpectralAnalyzer, WindowIsSymmetricAndNeverZero)
{
    cSpectralAnalyzer analyzer;
    const float* w = analyzer.getWindow();
    // The window is 0.5 (1 - cos(2 pi (k + 1) / 1025)), so its two zeros fall at k = -1 and k =
    // 1024, just outside the frame. The first value is therefore small but positive, about 9.4e-6.
    EXPECT_NEAR(w[0], 0.5 * (1.0 - std::cos(2.0 * kPi / 1025.0)), 1e-9);
    EXPECT_GT(w[0], 0.0f);
    EXPECT_NEAR(w[511], 0.5 * (1.0 - std::cos(2.0 * kPi * 512.0 / 1025.0)), 1e-7);
    // The halves are compared for exact equality, so a window that evaluates the cosine separately
    // on both sides could fail by one rounding step.
    for (int k = 0; k < 512; ++k)
        ASSERT_EQ(w[k], w[1023 - k]) << k;
}

TEST(SpectralAnalyzer, DecimationFactorFollowsTheSampleRate)
{
    struct cCase
    {
        float fRate;
        int fFactor;
    };
    // The steps at 36000 and 72000 Hz are pinned from both sides. The step to factor 8 is only
    // known to lie above 96000 and at or below 144000 Hz.
    const cCase cases[] = {{22050.0f, 1}, {35999.0f, 1}, {36000.0f, 2}, {44100.0f, 2}, {48000.0f, 2},
                           {71999.0f, 2}, {72000.0f, 4}, {96000.0f, 4}, {144000.0f, 8}, {192000.0f, 8}};
    cSpectralAnalyzer analyzer;
    for (const cCase& c : cases)
        for (const int channels : {1, 2})
        {
            analyzer.setSampleRate(c.fRate, channels);
            EXPECT_EQ(analyzer.getDecimationFactor(), c.fFactor) << c.fRate;
            EXPECT_EQ(analyzer.getFrameInputLength(), c.fFactor * 1024) << c.fRate;
            // A whole frame of input fills the frame exactly.
            std::vector<float> input(static_cast<size_t>(c.fFactor * 1024), 0.25f);
            analyzer.restart(0);
            // A call of 64 samples is a multiple of every factor up to 8, so no call leaves an
            // incomplete group and the count can reach exactly 1024.
            for (size_t done = 0; done < input.size(); done += 64)
                analyzer.input(input.data() + done, input.data() + done, 64);
            EXPECT_EQ(analyzer.getFilled(), 1024) << c.fRate << " " << channels;
        }
}

TEST(SpectralAnalyzer, HalfbandStageImpulseResponseAndDcGain)
{
    cSpectralAnalyzer analyzer;
    analyzer.setSampleRate(44100.0f, 1);
    analyzer.restart(0);
    // An impulse on an even sample gives the even taps, one on an odd sample the centre tap.
    std::vector<float> input(64, 0.0f);
    // Output m sums tap j times input 2m - j over the taps 0..10. The impulse at 0 meets the even
    // taps at m = 0..5; the one at 13 meets the centre tap 5 when 2m - 5 = 13, so m = 9, where 2.0
    // x 0.5 = 1.
    input[0] = 1.0f;
    input[13] = 2.0f;
    analyzer.input(input.data(), nullptr, 64);
    ASSERT_EQ(analyzer.getFilled(), 32);
    const float* y = analyzer.getFrame();
    // The three taps sum to 0.25 and each occurs twice, which makes 0.5; the centre tap adds
    // another 0.5. That is the DC gain of 1 checked further down.
    const float c1 = 0.30057803f;
    const float c2 = -0.06358381f;
    const float c3 = 0.01300578f;
    const float expected[12] = {c3, c2, c1, c1, c2, c3, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f};
    for (int m = 0; m < 12; ++m)
        EXPECT_FLOAT_EQ(y[m], expected[m]) << m;
    for (int m = 12; m < 32; ++m)
        EXPECT_EQ(y[m], 0.0f) << m;

    // A constant passes every cascade with gain 1 once the states are filled.
    for (const float rate : {44100.0f, 96000.0f, 192000.0f})
    {
        // Two channels of 0.5 are summed to 1.0, so the expected output is 1.0 and not 0.5.
        analyzer.setSampleRate(rate, 2);
        analyzer.restart(0);
        std::vector<float> half(8192, 0.5f);
        // Two calls give 2048 input samples, which leave 1024, 512 or 256 outputs for factors 2, 4
        // and 8. The last one lies well past the filters' run-in, where the output is still
        // climbing.
        analyzer.input(half.data(), half.data(), 1024);
        analyzer.input(half.data(), half.data(), 1024);
        const int filled = analyzer.getFilled();
        ASSERT_GT(filled, 20);
        EXPECT_NEAR(analyzer.getFrame()[filled - 1], 1.0f, 1e-5) << rate;
    }
}

TEST(SpectralAnalyzer, InputRoutinesDropIncompleteGroups)
{
    cSpectralAnalyzer analyzer;
    std::vector<float> input(64, 1.0f);
    struct cCase
    {
        float fRate;
        int fChannels;
        int fFrames;
        int fWritten;
    };
    // The count written is the number of frames divided by the factor, rounded down: 17 frames at
    // factor 8 give 2, 9 at factor 4 give 2, and 7 at factor 8 give none.
    const cCase cases[] = {{192000.0f, 1, 7, 0}, {192000.0f, 2, 7, 0}, {192000.0f, 1, 17, 2}, {44100.0f, 1, 5, 2},
                           {96000.0f, 1, 6, 1},  {96000.0f, 2, 9, 2},  {22050.0f, 2, 3, 3}};
    for (const cCase& c : cases)
    {
        analyzer.setSampleRate(c.fRate, c.fChannels);
        analyzer.restart(0);
        analyzer.input(input.data(), input.data(), c.fFrames);
        EXPECT_EQ(analyzer.getFilled(), c.fWritten) << c.fRate << " " << c.fChannels << " " << c.fFrames;
    }
    // The stereo routines sum the channels without halving them.
    analyzer.setSampleRate(22050.0f, 2);
    analyzer.restart(0);
    // These values and their sums are exact in binary floating point, so the results can be
    // compared without a tolerance.
    const float left[2] = {0.25f, -1.0f};
    const float right[2] = {0.5f, 0.5f};
    analyzer.input(left, right, 2);
    EXPECT_EQ(analyzer.getFrame()[0], 0.75f);
    EXPECT_EQ(analyzer.getFrame()[1], -0.5f);
}

TEST(SpectralAnalyzer, FeedingInPiecesEqualsFeedingAtOnce)
{
    // The fixed seed makes the noise repeatable, and left and right differ so that a mixed-up
    // channel would show.
    teqSrand(5);
    std::vector<float> left(8192);
    std::vector<float> right(8192);
    for (size_t i = 0; i < left.size(); ++i)
    {
        left[i] = static_cast<float>(teqRand()) / kTeqRandMax - 0.5f;
        right[i] = static_cast<float>(teqRand()) / kTeqRandMax - 0.5f;
    }
    for (const float rate : {48000.0f, 88200.0f, 176400.0f})
        for (const int channels : {1, 2})
        {
            cSpectralAnalyzer whole;
            cSpectralAnalyzer pieces;
            whole.setSampleRate(rate, channels);
            pieces.setSampleRate(rate, channels);
            // The factors here are 2, 4 and 8, so a frame takes 2048, 4096 or 8192 input samples.
            // The last figure sets the size of the noise buffers.
            const int32_t length = whole.getFrameInputLength();
            whole.restart(1);
            pieces.restart(1);
            for (int32_t done = 0; done < length; done += 1024)
                whole.input(left.data() + done, right.data() + done, 1024);
            for (int32_t done = 0; done < length; done += 64)
                pieces.input(left.data() + done, right.data() + done, 64);
            ASSERT_EQ(pieces.getFilled(), 1024);
            // Equality is exact: the filter state carried from one call to the next must lead to
            // the same arithmetic whatever the block size.
            for (int i = 0; i < 1024; ++i)
                ASSERT_EQ(whole.getFrame()[i], pieces.getFrame()[i]) << rate << " " << channels << " " << i;
        }
}

TEST(SpectralAnalyzer, SilentFrameGivesAnInvalidFingerprint)
{
    cSpectralAnalyzer analyzer;
    feedFrame(analyzer, std::vector<float>(1024, 0.0f));
    cSpectralFingerprint silent;
    // A leftover value is planted before the call. Callers have to look at fValid, because the
    // checks below promise nothing about the values of a silent frame.
    silent.fValues[3] = 0.7f;
    analyzer.computeFingerprint(silent);
    EXPECT_FALSE(silent.fValid);
    EXPECT_EQ(silent.fEnergy, 0.0f);
    EXPECT_EQ(silent.fTag, 77);
    // An invalid fingerprint on either side gives similarity 0, even when it is compared with
    // itself.
    EXPECT_EQ(cSpectralFingerprint::similarity(silent, silent), 0.0f);
    EXPECT_EQ(cSpectralFingerprint::similarity(silent, fingerprintIn(2)), 0.0f);
    EXPECT_EQ(cSpectralFingerprint::similarity(fingerprintIn(2), silent), 0.0f);
}

// An impulse in the middle of the frame has the same power w^2 in every bin, so octave band l holds
// 2^l / 511 of the total.
TEST(SpectralAnalyzer, ImpulseFingerprintFollowsTheBandWidths)
{
    cSpectralAnalyzer analyzer;
    const double w = analyzer.getWindow()[512];
    feedFrame(analyzer, impulseAt(512));
    cSpectralFingerprint fingerprint;
    analyzer.computeFingerprint(fingerprint);
    ASSERT_TRUE(fingerprint.fValid);
    // Band l covers bins 2^l to 2^(l+1) - 1, so the nine bands hold 1 + 2 + ... + 256 = 511 bins;
    // DC and Nyquist are left out. Values are square roots of power shares: band 0 gets sqrt(1 /
    // 511) = 0.044 and band 8 sqrt(256 / 511) = 0.708.
    for (int band = 0; band < 9; ++band)
        EXPECT_NEAR(fingerprint.fValues[band], std::sqrt(std::ldexp(1.0, band) / 511.0), 1e-5) << band;
    // The energy is the root of the total power divided by 512, taken before normalising. With w
    // close to 1 that is 22.6 / 512, about 0.044.
    EXPECT_NEAR(fingerprint.fEnergy, std::sqrt(511.0) * w / 512.0, 1e-6);
}

// A sine on bin 40 lies in the band of bins 32..63; its energy follows from Parseval: the bins
// 1..511 hold N / 2 times the windowed signal's energy.
TEST(SpectralAnalyzer, SineFingerprintSitsInItsOctave)
{
    cSpectralAnalyzer analyzer;
    const std::vector<float> frame = sineAtBin(40.0, 0.5);
    // The windowed energy is summed in the time domain as an independent reference. It comes to
    // about 48 here, so the expected fingerprint energy is sqrt(512 x 48) / 512, about 0.306.
    double windowed = 0.0;
    for (int t = 0; t < 1024; ++t)
        windowed += std::pow(frame[static_cast<size_t>(t)] * analyzer.getWindow()[t], 2.0);
    feedFrame(analyzer, frame);
    cSpectralFingerprint fingerprint;
    analyzer.computeFingerprint(fingerprint);
    ASSERT_TRUE(fingerprint.fValid);
    // The window spreads the line mainly over bins 39 to 41, all inside 32..63, so the other bands
    // see only faint leakage.
    EXPECT_NEAR(fingerprint.fValues[5], 1.0f, 1e-4);
    for (int band = 0; band < 9; ++band)
        if (band != 5)
        {
            EXPECT_LT(fingerprint.fValues[band], 0.01f) << band;
        }
    EXPECT_NEAR(fingerprint.fEnergy, std::sqrt(512.0 * windowed) / 512.0, 1e-4);
    EXPECT_NEAR(cSpectralFingerprint::similarity(fingerprint, fingerprintIn(5)), 1.0f, 1e-3);
}

// White noise spreads like the impulse, so two noise frames of different seeds look alike and
// nothing like a low sine.
TEST(SpectralAnalyzer, NoiseFingerprintsAreAlike)
{
    cSpectralAnalyzer analyzer;
    cSpectralFingerprint first;
    cSpectralFingerprint second;
    for (const uint32_t seed : {11u, 12u})
    {
        teqSrand(seed);
        std::vector<float> frame(1024);
        for (float& x : frame)
            x = static_cast<float>(teqRand()) / kTeqRandMax * 2.0f - 1.0f;
        feedFrame(analyzer, frame);
        analyzer.computeFingerprint(seed == 11u ? first : second);
    }
    // The limit is well below 1 because the lowest bands hold only one, two or four bins, whose
    // power varies strongly from one seed to the next.
    EXPECT_GT(cSpectralFingerprint::similarity(first, second), 0.75f);
    // Only the bands with 64, 128 and 256 bins average enough noise to come close to the
    // flat-spectrum value.
    for (int band = 6; band < 9; ++band)
        EXPECT_NEAR(first.fValues[band], std::sqrt(std::ldexp(1.0, band) / 511.0), 0.06) << band;
    feedFrame(analyzer, sineAtBin(3.0, 1.0));
    cSpectralFingerprint low;
    analyzer.computeFingerprint(low);
    // For two normalised fingerprints the similarity drops below zero once their dot product is
    // under one half. The low sine sits in bands 1 and 2, where noise has very little of its
    // energy.
    EXPECT_LT(cSpectralFingerprint::similarity(first, low), 0.0f);
}

TEST(SpectralAnalyzer, SimilarityOfIdenticalAndDisjointFingerprints)
{
    // Both results fit one minus the Euclidean distance. Equal vectors have distance 0, and unit
    // vectors in different bands have distance sqrt(2), which gives about -0.414. The range
    // therefore reaches below zero.
    EXPECT_FLOAT_EQ(cSpectralFingerprint::similarity(fingerprintIn(4), fingerprintIn(4)), 1.0f);
    EXPECT_FLOAT_EQ(cSpectralFingerprint::similarity(fingerprintIn(0), fingerprintIn(8)),
                    static_cast<float>(1.0 - std::sqrt(2.0)));
}

TEST(SpectralAnalyzer, CopyingAnInvalidFingerprintKeepsTheValues)
{
    cSpectralFingerprint destination = fingerprintIn(3);
    cSpectralFingerprint invalid = fingerprintIn(6);
    invalid.fValid = false;
    invalid.fEnergy = 0.25f;
    invalid.fTag = 9;
    // Assigning from an invalid source takes over the flag, the energy and the tag but leaves the
    // destination's values alone, so band 3 stays at 1 and band 6 at 0. A valid source replaces
    // the values too, as the second assignment shows.
    destination = invalid;
    EXPECT_FALSE(destination.fValid);
    EXPECT_EQ(destination.fEnergy, 0.25f);
    EXPECT_EQ(destination.fTag, 9);
    EXPECT_EQ(destination.fValues[3], 1.0f);
    EXPECT_EQ(destination.fValues[6], 0.0f);
    destination = fingerprintIn(6);
    EXPECT_TRUE(destination.fValid);
    EXPECT_EQ(destination.fValues[6], 1.0f);
}

TEST(SpectralAnalyzer, GeometricSeriesAndBandWidths)
{
    // The ratio is the third root of 8 / 1, which is 2. The series starts at the first bound and
    // stops before the second, so 8 itself is not in it.
    const std::vector<double> series = makeGeometricSeries(1.0, 8.0, 3);
    ASSERT_EQ(series.size(), 3u);
    EXPECT_DOUBLE_EQ(series[0], 1.0);
    EXPECT_NEAR(series[1], 2.0, 1e-12);
    EXPECT_NEAR(series[2], 4.0, 1e-12);
    EXPECT_TRUE(makeGeometricSeries(1.0, 8.0, 0).empty());

    const cSpectralBands three(3);
    ASSERT_EQ(three.fWidths.size(), 3u);
    // The band edges grow geometrically from 1 to 512. With three bands the ratio is 8, the edges
    // are 1, 8, 64 and 512, and the widths are their differences.
    EXPECT_NEAR(three.fWidths[0], 7.0, 1e-9);
    EXPECT_NEAR(three.fWidths[1], 56.0, 1e-9);
    EXPECT_NEAR(three.fWidths[2], 448.0, 1e-9);
    EXPECT_FALSE(three.fValid);
    EXPECT_EQ(three.fValues, std::vector<float>(3, 0.0f));
    for (const int count : {1, 9, 24, 100})
    {
        const cSpectralBands bands(count);
        double sum = 0.0;
        for (const double width : bands.fWidths)
            sum += width;
        // The widths are differences of neighbouring edges, so for any count they must add up to
        // 512 - 1.
        EXPECT_NEAR(sum, 511.0, 1e-9) << count;
    }
    for (const int count : {0, -3})
        EXPECT_THROW(cSpectralBands{count}, std::invalid_argument) << count;
}

// With the mean power scaled to each band's nominal width, a flat spectrum gives every band
// sqrt(width / 511) after normalising, whether it is narrower than a bin or not.
TEST(SpectralAnalyzer, BandsOfAFlatSpectrum)
{
    cSpectralAnalyzer analyzer;
    const double w = analyzer.getWindow()[512];
    for (const int count : {3, 9, 20, 40})
    {
        cSpectralBands bands(count);
        feedFrame(analyzer, impulseAt(512));
        analyzer.computeBands(bands, true);
        ASSERT_TRUE(bands.fValid);
        for (int band = 0; band < count; ++band)
        {
            // With nine bands the ratio is 2 and the widths are the powers of two. With 40 bands
            // the ratio is about 1.17 and the first band is only 0.17 bins wide, which is the case
            // narrower than a bin.
            const double width = count == 9 ? std::ldexp(1.0, band) : bands.fWidths[static_cast<size_t>(band)];
            EXPECT_NEAR(bands.fValues[static_cast<size_t>(band)], std::sqrt(width / 511.0), 1e-5) << count << " " << band;
        }
        // The energy does not depend on how many bands the spectrum is divided into.
        EXPECT_NEAR(bands.fEnergy, std::sqrt(511.0) * w / 512.0, 1e-6) << count;
    }
}

TEST(SpectralAnalyzer, BandsPlaceASineAndNineBandsMatchTheFingerprint)
{
    cSpectralAnalyzer analyzer;
    // Three bands cover bins 1..7, 8..63 and 64..511.
    for (const auto& [bin, band] : {std::pair<double, int>{4.0, 0}, {30.0, 1}, {200.0, 2}})
    {
        cSpectralBands bands(3);
        feedFrame(analyzer, sineAtBin(bin, 1.0));
        analyzer.computeBands(bands, true);
        // Bins 4, 30 and 200 keep at least two bins of distance from the edges of their bands, so
        // the neighbouring bins filled by the window stay in the same band.
        EXPECT_GT(bands.fValues[static_cast<size_t>(band)], 0.99f) << bin;
    }

    teqSrand(21);
    std::vector<float> frame(1024);
    for (float& x : frame)
        x = static_cast<float>(teqRand()) / kTeqRandMax - 0.5f;
    cSpectralFingerprint fingerprint;
    feedFrame(analyzer, frame);
    analyzer.computeFingerprint(fingerprint);
    cSpectralBands nine(9);
    // The frame is fed again so that the band computation does not depend on what the fingerprint
    // computation left in the analyser.
    feedFrame(analyzer, frame);
    analyzer.computeBands(nine, true);
    for (int band = 0; band < 9; ++band)
        EXPECT_NEAR(nine.fValues[static_cast<size_t>(band)], fingerprint.fValues[band], 1e-6) << band;
    EXPECT_NEAR(nine.fEnergy, fingerprint.fEnergy, 1e-6);
}

TEST(SpectralAnalyzer, UnnormalisedBandsKeepTheEnergy)
{
    cSpectralAnalyzer analyzer;
    cSpectralBands bands(9);
    // This marker shows whether the call writes fEnergy. Without normalising it stays as the
    // caller set it.
    bands.fEnergy = 123.0f;
    feedFrame(analyzer, impulseAt(512));
    analyzer.computeBands(bands, false);
    EXPECT_TRUE(bands.fValid);
    EXPECT_EQ(bands.fEnergy, 123.0f);
    const double w = analyzer.getWindow()[512];
    // The raw value is the root of the band's summed power, here 256 bins of w^2, about 16, with
    // no division by 512 or by the total.
    EXPECT_NEAR(bands.fValues[8], std::sqrt(256.0) * w, 1e-4);

    cSpectralBands silent(5);
    feedFrame(analyzer, std::vector<float>(1024, 0.0f));
    // Silence has no total to divide by, so the bands are marked invalid and the energy is set to
    // 0.
    analyzer.computeBands(silent, true);
    EXPECT_FALSE(silent.fValid);
    EXPECT_EQ(silent.fEnergy, 0.0f);
}

// The power spectrum of the windowed impulse transformed back: the autocorrelation of w x delta.
TEST(SpectralAnalyzer, AutocorrelationSumOfAnImpulse)
{
    cSpectralAnalyzer analyzer;
    const double w2 = std::pow(static_cast<double>(analyzer.getWindow()[512]), 2.0);
    double expected = 0.0;
    for (int t = 0; t < 1024; ++t)
    {
        double y = 2.0 * w2;  // DC^2 + Nyquist^2 in bin 0
        // Each bin from 1 to 511 stands for itself and its mirror image, hence the factor 2. The
        // sum is 1024 w2 at t = 0, 2 w2 at odd t and 0 at the other even t, so the mean of the
        // magnitudes comes to 2 w2.
        for (int k = 1; k < 512; ++k)
            y += 2.0 * w2 * std::cos(2.0 * kPi * k * t / 1024.0);
        expected += std::fabs(y);
    }
    expected /= 1024.0;
    cSpectralBands bands(4);
    feedFrame(analyzer, impulseAt(512));
    analyzer.computeBands(bands, true);
    EXPECT_NEAR(bands.fAutocorrelationSum, expected, 1e-3 * expected);
}

TEST(SpectralAnalyzer, Centroid)
{
    struct cCase
    {
        std::vector<float> fValues;
        float fCentroid;
    };
    // The centroid is the weighted mean index divided by the last index: a single weight at index
    // 1 of five gives 1 / 4. A zero sum, one value or an empty list gives 0, where the division
    // would have no meaning.
    const cCase cases[] = {{{1, 0, 0}, 0.0f},   {{0, 0, 1}, 1.0f},     {{1, 1}, 0.5f},       {{1, 0, 1}, 0.5f},
                           {{0, 1, 0, 0, 0}, 0.25f}, {{0, 0, 0}, 0.0f}, {{5}, 0.0f},         {{}, 0.0f}};
    for (const cCase& c : cases)
        EXPECT_FLOAT_EQ(spectralCentroid(c.fValues), c.fCentroid) << c.fValues.size();
}
