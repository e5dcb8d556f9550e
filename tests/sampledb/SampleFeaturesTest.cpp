// The sample analyzer's measuring steps: channel resampling and cropping, the spectrogram's frame
// layout and frame placement against frames fed by hand, hearing weighting, normalisation, the
// silence failure, and the placement of projected points on the map.

#include "platform/audio/analysis/SpectralAnalyzer.h"
#include "tavrin/sampleanalyzer/SampleFeatures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <vector>

using namespace QVR::SampleAnalysis;

namespace
{
    // Gives noise, not a rising line: a linear congruential generator with a fixed seed, so each
    // run gets the same samples. The top 24 bits of s divided by 2^23 lie from 0 to just under 2;
    // minus 1 and times iScale they lie from -iScale to just under iScale. The unsigned product
    // wraps by definition, which the generator relies on.
    std::vector<float> ramp(size_t iCount, float iScale = 1.0f)
    {
        std::vector<float> x(iCount);
        uint32_t s = 12345;
        for (size_t i = 0; i < iCount; ++i)
        {
            s = s * 1664525u + 1013904223u;
            x[i] = iScale * (float(s >> 8) / 8388608.0f - 1.0f);
        }
        return x;
    }

    // The bands of one frame fed by hand: iZeros zeros, then the samples from iFrom, then zeros to L.
    std::vector<float> frameByHand(const std::vector<float>& iMono, int32_t iZeros, int32_t iFrom, int32_t iBuckets)
    {
        // The expected bands come from an analyzer of their own, so nothing left over in the
        // tested analyzer can reach them.
        cSpectralAnalyzer analyzer;
        analyzer.setSampleRate(44100.0f, 1);
        cSpectralBands bands(iBuckets);
        // The length is asked for only after the sample rate is set, as the frame length in use
        // goes with the rate.
        const int32_t L = analyzer.getFrameInputLength();
        std::vector<float> input(size_t(L), 0.0f);
        // Positions past the end of iMono keep the zero set above. A negative position would turn
        // into a huge size_t and be skipped too, so a start before the sample has to be asked for
        // with iZeros.
        for (int32_t i = iZeros; i < L; ++i)
            if (size_t(iFrom + i - iZeros) < iMono.size())
                input[size_t(i)] = iMono[size_t(iFrom + i - iZeros)];
        analyzer.restart(0);
        analyzer.input(input.data(), nullptr, L);
        analyzer.computeBands(bands, false);
        return bands.fValues;
    }

    // Features lie frame after frame, so band b of frame k is at k * bands + b. The tolerance is
    // absolute near zero and grows with the value: an expected 100 allows about 0.001.
    void expectFrame(const std::vector<float>& iFeatures, int iFrame, const std::vector<float>& iExpected)
    {
        for (size_t b = 0; b < iExpected.size(); ++b)
            EXPECT_NEAR(iFeatures[size_t(iFrame) * iExpected.size() + b], iExpected[b],
                        1e-5f * (1.0f + std::fabs(iExpected[b])))
                << "frame " << iFrame << " band " << b;
    }
}

TEST(SampleFeatures, ResampleAndCropKeepChannelsConsecutive)
{
    // Channels are stored one after the other, not interleaved. Each gets its own constant level,
    // so a resampler that ran across the border or left channel 1 at its old offset would show the
    // wrong level.
    std::vector<float> data(2 * 4800);
    for (size_t i = 0; i < 4800; ++i)
    {
        data[i] = 0.5f;
        data[4800 + i] = -0.25f;
    }
    resampleChannels(48000, 44100, data, 2);
    // 4800 * 44100 / 48000 = 4410 frames per channel. The vector shrinks, and channel 1 now begins
    // at 4410 instead of 4800.
    ASSERT_EQ(data.size(), 2u * 4410u);
    // Frame 2000 is far from both ends of the channel, so edge effects of the resampling do not
    // enter.
    EXPECT_NEAR(data[2000], 0.5f, 1e-4f);
    EXPECT_NEAR(data[4410 + 2000], -0.25f, 1e-4f);
    std::vector<float> up(1000, 1.0f);
    resampleChannels(22050, 44100, up, 1);
    EXPECT_EQ(up.size(), 2000u);

    std::vector<float> planar = {0, 1, 2, 3, 4, 10, 11, 12, 13, 14};
    std::vector<float> same = planar;
    cropChannels(0, 5, 2, same);
    EXPECT_EQ(same, planar);
    // Start 1 and length 3 count frames, taken from each of the two channels: 1 to 3 from the
    // first five values, 11 to 13 from the second five.
    cropChannels(1, 3, 2, planar);
    EXPECT_EQ(planar, (std::vector<float>{1, 2, 3, 11, 12, 13}));
    std::vector<float> tail = {0, 1, 2, 3};
    // A length of -1 takes everything from the start to the end, here frames 2 and 3.
    cropChannels(2, -1, 1, tail);
    EXPECT_EQ(tail, (std::vector<float>{2, 3}));
    std::vector<float> past = {0, 1, 2, 3};
    cropChannels(3, 10, 1, past);  // limited to the frames present
    EXPECT_EQ(past, (std::vector<float>{3}));
}

TEST(SampleFeatures, LayoutOfHopsAndPairs)
{
    // A single value is the hop: 4096 / 1000 = 4.096 gives 4 frames, and 4 frames of 8 buckets
    // make 32 features.
    const cSpectrogramLayout single = makeSpectrogramLayout(8, 4096, {1000});
    EXPECT_EQ(single.fFrames, 4);
    EXPECT_EQ(single.featureSize(), 32);
    EXPECT_EQ(single.fCropLength, 4096);
    // Several values are read as pairs of a count and a hop; the 7 left without a partner adds
    // nothing. 2 + 3 = 5 frames. The crop length is derived as the way from the first frame to the
    // last: 1 * 512 + 3 * 1024 = 3584, as the first frame stands at 0.
    const cSpectrogramLayout pairs = makeSpectrogramLayout(6, 0, {2, 512, 3, 1024, 7});
    EXPECT_TRUE(pairs.fHopPairs);
    EXPECT_EQ(pairs.fFrames, 5);
    EXPECT_EQ(pairs.fCropLength, 3584);
    // One broken rule per row: no buckets, a zero hop, a crop shorter than the hop, a negative
    // crop, no hops, a pair with a zero count, a pair with a negative hop, and 2^20 buckets times
    // 2^20 frames, whose 2^40 features do not fit 32 bits.
    const struct
    {
        int32_t buckets, crop;
        std::vector<int32_t> hops;
    } bad[] = {{0, 4096, {1024}}, {8, 4096, {0}}, {8, 100, {1024}}, {8, -5, {1}}, {8, 0, {}},
               {8, 0, {0, 512}}, {8, 0, {2, -1}}, {1 << 20, 1 << 20, {1}}};
    for (const auto& c : bad)
        EXPECT_THROW(makeSpectrogramLayout(c.buckets, c.crop, c.hops), std::invalid_argument) << c.buckets;
}

TEST(SampleFeatures, FramesStartThreeEighthsBeforeTheirPosition)
{
    cSpectralAnalyzer analyzer;
    cSpectralBands bands(6);
    const int32_t L = 2048;  // 1024 after halving at 44100 Hz
    const std::vector<float> original = ramp(20000, 0.3f);

    // A transient at frame 0: the first frame takes 3L/8 leading zeros.
    const cSpectrogramLayout layout = makeSpectrogramLayout(6, 3 * 1000, {1000});
    // The call gets a copy because it appends L zeros to its input; the hand-fed frames need the
    // untouched samples.
    std::vector<float> mono = original;
    std::vector<float> features(size_t(layout.featureSize()), 0.0f);
    const cSpectrogramResult result = computeSpectrogram(analyzer, bands, layout, mono, 0, features);
    EXPECT_EQ(mono.size(), original.size() + size_t(L));
    expectFrame(features, 0, frameByHand(original, 3 * L / 8, 0, 6));
    // 3L/8 is 768, so frame 1 starts at 1000 - 768 = 232 and no longer needs leading zeros.
    expectFrame(features, 1, frameByHand(original, 0, 1000 - 768, 6));
    expectFrame(features, 2, frameByHand(original, 0, 2000 - 768, 6));
    EXPECT_EQ(result.fCentroidCount, 2);  // the last frame's centroid is not counted
    EXPECT_GT(centroidOf(result), 0.0f);

    // Pairs {2, 512, 3, 1024}: frames at p, p + 512, p + 1536, p + 2560, p + 3584; an odd start
    // rounds down to an even sample.
    const cSpectrogramLayout pairs = makeSpectrogramLayout(6, 0, {2, 512, 3, 1024});
    // Start again from the original, since the first call lengthened mono.
    mono = original;
    std::vector<float> five(size_t(pairs.featureSize()), 0.0f);
    const int32_t p = 5001;
    computeSpectrogram(analyzer, bands, pairs, mono, p, five);
    const int32_t starts[] = {p, p + 512, p + 1536, p + 2560, p + 3584};
    // The & ~1 clears the lowest bit. p is odd and the hops are even, so each start here is odd:
    // 5001 - 768 = 4233 becomes 4232.
    for (int k = 0; k < 5; ++k)
        expectFrame(five, k, frameByHand(original, 0, (starts[k] - 768) & ~1, 6));
}

TEST(SampleFeatures, AShortSampleLeavesTheLastFramesZero)
{
    cSpectralAnalyzer analyzer;
    cSpectralBands bands(4);
    const cSpectrogramLayout layout = makeSpectrogramLayout(4, 10 * 1024, {1024});
    std::vector<float> mono = ramp(3000, 0.5f);
    // The buffer must be zero beforehand: frames after the point where the loop stops are not
    // written and keep what they held.
    std::vector<float> features(size_t(layout.featureSize()), 0.0f);
    computeSpectrogram(analyzer, bands, layout, mono, 0, features);
    // Frames start at -768 + 1024 k; with 3000 samples, frame 3 (start 2304) is the last one that
    // holds any, and the loop stops at frame 6, past the L zeros appended.
    for (int k = 0; k < 10; ++k)
    {
        float sum = 0.0f;
        for (int b = 0; b < 4; ++b)
            sum += features[size_t(k) * 4 + size_t(b)];
        // Frames 4 and 5 start at 3328 and 4352, inside the appended zeros, and frames 6 to 9 are
        // not computed, so both groups must read exactly 0.
        if (k <= 3)
            EXPECT_GT(sum, 0.0f) << k;
        else
            EXPECT_EQ(sum, 0.0f) << k;
    }
}

TEST(SampleFeatures, DigitalSilenceHasNoCentroid)
{
    cSpectralAnalyzer analyzer;
    cSpectralBands bands(4);
    const cSpectrogramLayout layout = makeSpectrogramLayout(4, 4096, {1024});
    std::vector<float> mono(10000, 0.0f);
    std::vector<float> features(size_t(layout.featureSize()), 0.0f);
    // Silence does not fail here: the call stands outside the try block, so an exception from it
    // would fail the test. The error belongs to centroidOf.
    const cSpectrogramResult result = computeSpectrogram(analyzer, bands, layout, mono, 100, features);
    try
    {
        centroidOf(result);
        FAIL() << "silence has a centroid";
    }
    catch (const std::runtime_error& error)
    {
        // The exact text is part of the check, so rewording the message breaks this test.
        EXPECT_STREQ(error.what(), "Non-valid centroid - probably digital silence");
    }
}

TEST(SampleFeatures, HearingWeightingAndNormalisation)
{
    EXPECT_EQ(hearingWeight(19.9f), 0.0f);
    EXPECT_EQ(hearingWeight(20000.0f), 0.0f);
    // The weights are a table with a step of 20000 / 39, about 513 Hz. Point 6 holds 0.991; half a
    // step on, the value is the mean of 0.991 and the next point's 0.934, which shows linear
    // interpolation.
    EXPECT_NEAR(hearingWeight(6.0f * 20000.0f / 39.0f), 0.991f, 1e-5f);
    EXPECT_NEAR(hearingWeight(6.5f * 20000.0f / 39.0f), (0.991f + 0.934f) / 2, 1e-5f);

    const int32_t n = 5;
    std::vector<float> features(size_t(n) * 3, 1.0f);
    std::vector<float> unchanged = features;
    // Strength 0 must leave the values exactly as they were.
    applyHearingWeighting(unchanged, n, 0.0f);
    EXPECT_EQ(unchanged, features);
    std::vector<float> half = features;
    applyHearingWeighting(features, n, 1.0f);
    applyHearingWeighting(half, n, 0.5f);
    for (int32_t j = 0; j < n; ++j)
    {
        // Centre frequency of band j on a logarithmic scale covering a factor of 1024. With n = 5,
        // band 0 is at 10.77 * 2 = 21.5 Hz and band 2 at 10.77 * 32 = 344.5 Hz.
        const float f = float(44100.0 / 4096.0 * std::pow(1024.0, (j + 0.5) / n));
        for (int frame = 0; frame < 3; ++frame)
        {
            EXPECT_NEAR(features[size_t(frame * n + j)], hearingWeight(f), 1e-6f) << j;
            // The strength blends between 1 and the full weight: at 0.5 a weight of 0.5 would give
            // 0.75.
            EXPECT_NEAR(half[size_t(frame * n + j)], 1.0f + (hearingWeight(f) - 1.0f) * 0.5f, 1e-6f) << j;
        }
    }

    std::vector<float> small = {0.1f, 0.05f, 0.0f};
    normalizeSpectrogram(small, false);
    EXPECT_FLOAT_EQ(small[0], 0.1f * 3.16f);  // the gain stops at 3.16
    // The peak of 2 is brought to 1, and the other value keeps its ratio to it.
    std::vector<float> large = {2.0f, 1.0f};
    normalizeSpectrogram(large, false);
    EXPECT_FLOAT_EQ(large[0], 1.0f);
    EXPECT_FLOAT_EQ(large[1], 0.5f);
    // An all-zero spectrogram has no peak to divide by and must come back as zeros, not NaN.
    std::vector<float> zeros = {0.0f, 0.0f};
    normalizeSpectrogram(zeros, false);
    EXPECT_EQ(zeros, (std::vector<float>{0.0f, 0.0f}));
    // With true the values are divided by their sum, 1 + 3 = 4, instead of by the peak.
    std::vector<float> plain = {1.0f, 3.0f};
    normalizeSpectrogram(plain, true);
    EXPECT_FLOAT_EQ(plain[0], 0.25f);
    EXPECT_FLOAT_EQ(plain[1], 0.75f);
}

TEST(SampleFeatures, CoordinatesRotatedShiftedCompressedAndFlipped)
{
    cAxisTransformations rotate;
    rotate.fRotateAxes = {0, 1};
    rotate.complete(2, 90.0f);
    ASSERT_TRUE(rotate.fRotate);
    std::vector<float> point = {0.3f, 0.7f};
    rotateCoordinates(point, rotate);
    // A quarter turn about the origin takes (x, y) to (-y, x).
    EXPECT_NEAR(point[0], -0.7f, 1e-6f);
    EXPECT_NEAR(point[1], 0.3f, 1e-6f);

    cAxisTransformations place;
    place.complete(3, 0.0f);
    EXPECT_FALSE(place.fRotate);
    std::vector<float> coords = {1.5f, -0.5f, 0.25f};
    placeCoordinates(coords, place);
    // Past 1, only the overshoot is compressed: 1 + log10(1 + 0.5) = 1.1761. Below 0 it is
    // mirrored: -log10(1 + 0.5) = -0.1761. Values between 0 and 1, such as 0.25, pass unchanged.
    EXPECT_NEAR(coords[0], 1.1760913f, 1e-6f);
    EXPECT_NEAR(coords[1], -0.1760913f, 1e-6f);
    EXPECT_FLOAT_EQ(coords[2], 0.25f);

    cAxisTransformations full;
    full.fShift = {1.0f, 0.0f};
    full.fScale = {4.0f, 1.0f};
    full.fLogCap = {1.0f, 2.0f};
    full.fFlipAxes = {0};
    full.complete(2, 0.0f);
    std::vector<float> moved = {1.0f, 3.0f};
    placeCoordinates(moved, full);
    EXPECT_FLOAT_EQ(moved[0], 0.5f);                                  // (1 + 1) / 4, flipped
    // The overshoot of 3 past 1 is 2; divided by the cap of 2 it gives log10(2) + 1 = 1.3010.
    EXPECT_NEAR(moved[1], std::log10(2.0f / 2.0f + 1.0f) + 1.0f, 1e-6f);  // cap 2

    // Lists shorter than the coordinates and axes outside them are refused.
    cAxisTransformations shortList;
    shortList.fScale = {1.0f};
    // The check happens in complete, before a coordinate is indexed with these settings.
    EXPECT_THROW(shortList.complete(2, 0.0f), std::invalid_argument);
    cAxisTransformations outside;
    outside.fRotateAxes = {0, 2};
    EXPECT_THROW(outside.complete(2, 45.0f), std::invalid_argument);
    cAxisTransformations negative;
    negative.fFlipAxes = {-1};
    EXPECT_THROW(negative.complete(2, 0.0f), std::invalid_argument);
}
