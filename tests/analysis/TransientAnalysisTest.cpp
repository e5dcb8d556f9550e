// Offline transient analysis of synthetic click trains with known onsets and amplitudes, its
// envelopes and decay times, and the loudness measure.

#include "TestSupport.h"
#include "platform/audio/analysis/TransientAnalysis.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <vector>

namespace
{
    using QVR::Test::kPi;

    // The onset is a frame index and the amplitude is linear. The sampled peak is a little lower,
    // because the sine reaches its crest about four frames after the onset, when the decay has
    // begun: about 0.95 of fAmplitude at 44.1 kHz with the default decay.
    struct cClick
    {
        int fOnset;
        float fAmplitude;
    };

    // Each click is a 3 kHz sine starting at its onset with an exponential decay of iDecay seconds.
    std::vector<float> clickTrain(int iFrames, int iRate, const std::vector<cClick>& iClicks, double iDecay = 0.002)
    {
        // Overlapping clicks add up. A click is cut at the end of the signal and after one second,
        // and its first sample is 0 because the sine starts at phase 0. Onsets must not be
        // negative, since only the upper end is checked.
        std::vector<float> signal(static_cast<size_t>(iFrames), 0.0f);
        for (const cClick& click : iClicks)
            for (int t = 0; click.fOnset + t < iFrames && t < iRate; ++t)
                signal[static_cast<size_t>(click.fOnset + t)] +=
                    static_cast<float>(click.fAmplitude * std::exp(-t / (iDecay * iRate)) *
                                       std::sin(2.0 * kPi * 3000.0 * t / iRate));
        return signal;
    }

    // Bundles an analysis with its signal, so the samples stay alive while analyze works on raw
    // pointers into them. The same object can analyse repeatedly with other settings, and its
    // results are then those of the latest run.
    struct cRun
    {
        cTransientAnalysis fAnalysis;
        std::vector<float> fSignal;

        void analyze(int iRate, float iSensitivity, float iCollapse, int iPoints = 1000, int iBands = 12)
        {
            const float* channels[2] = {fSignal.data(), nullptr};
            fAnalysis.analyze(channels, 1, iRate, static_cast<int>(fSignal.size()), iPoints, 0.5f, iSensitivity,
                              iCollapse, 0.4f, iBands);
        }
    };

    // Converts an amplitude ratio, so 0.5 is about -6.02 dB. The ratio has to be above zero for a
    // finite result.
    float db(float iRatio) { return 20.0f * std::log10(iRatio); }
}

TEST(TransientAnalysis, LoudnessSine)
{
    std::vector<float> sine(88200);
    for (size_t n = 0; n < sine.size(); ++n)
        sine[n] = static_cast<float>(std::sin(2.0 * kPi * 1000.0 * static_cast<double>(n) / 44100.0));
    const float* channels[1] = {sine.data()};
    EXPECT_NEAR(measureLoudness(channels, 1, 88200, 44100.0f, 0.4f, 0.5f), -0.64f, 0.01f);
    // The same sound in both channels of a pair is as loud as in one.
    const float* pair[2] = {sine.data(), sine.data()};
    // Adding up the power of both channels would read about 3 dB higher than the single channel.
    EXPECT_NEAR(measureLoudness(pair, 2, 88200, 44100.0f, 0.4f, 0.5f), -0.64f, 0.01f);
    // Half the amplitude is 6 dB less.
    std::vector<float> half(sine);
    for (float& x : half)
        x *= 0.5f;
    const float* quieter[1] = {half.data()};
    EXPECT_NEAR(measureLoudness(quieter, 1, 88200, 44100.0f, 0.4f, 0.5f), -0.64f + db(0.5f), 0.01f);
}

TEST(TransientAnalysis, LoudnessOfSilenceAndBadChannelCounts)
{
    const std::vector<float> silence(44100, 0.0f);
    // All nine entries point to real samples, so the rejection of nine channels below comes from
    // the count and not from a bad pointer.
    const float* channels[9] = {silence.data(), silence.data(), silence.data(), silence.data(), silence.data(),
                                silence.data(), silence.data(), silence.data(), silence.data()};
    // Silence gives the fixed floor of -300 rather than the minus infinity of a logarithm of zero,
    // and so does a length of zero frames. Counts outside 1..8 throw instead.
    EXPECT_EQ(measureLoudness(channels, 1, 44100, 44100.0f, 0.4f, 0.5f), -300.0f);
    EXPECT_EQ(measureLoudness(channels, 8, 44100, 44100.0f, 0.4f, 0.5f), -300.0f);
    EXPECT_EQ(measureLoudness(channels, 2, 0, 44100.0f, 0.4f, 0.5f), -300.0f);
    EXPECT_THROW(measureLoudness(channels, 9, 44100, 44100.0f, 0.4f, 0.5f), std::invalid_argument);
    EXPECT_THROW(measureLoudness(channels, 0, 44100, 44100.0f, 0.4f, 0.5f), std::invalid_argument);
}

// One record per click in onset order; the strongest transient is 1, and since the clicks differ
// only in amplitude their band energies and slice loudnesses differ by the amplitudes in dB.
TEST(TransientAnalysis, ClickTrain)
{
    // The onsets are 11025 frames, or 0.25 s, apart, much more than the collapse time of 0.05 s
    // used below, so no click can swallow its neighbour.
    const std::vector<cClick> clicks = {{4410, 0.8f}, {15435, 0.4f}, {26460, 1.0f}, {37485, 0.6f}};
    cRun run;
    run.fSignal = clickTrain(50000, 44100, clicks);
    run.analyze(44100, 0.5f, 0.05f);
    const std::vector<cTransientRecord>& records = run.fAnalysis.getTransients();
    ASSERT_EQ(records.size(), clicks.size());
    // The band values run parallel to the records: entry r belongs to record r.
    ASSERT_EQ(run.fAnalysis.getBandValues().size(), clicks.size());
    float strongest = 0.0f;
    for (size_t r = 0; r < records.size(); ++r)
    {
        const cTransientRecord& record = records[r];
        SCOPED_TRACE(r);
        // A position may lie up to 16 frames after the true onset but not before it.
        EXPECT_GE(record.fSamplePos, clicks[r].fOnset);
        EXPECT_LE(record.fSamplePos, clicks[r].fOnset + 16);
        EXPECT_DOUBLE_EQ(record.fSamplePosFrac, record.fSamplePos / 50000.0);
        // The tolerance of a tenth leaves room for the decay that has set in before the first
        // crest of the sine.
        EXPECT_NEAR(record.fPeakVal, clicks[r].fAmplitude, 0.1f * clicks[r].fAmplitude);
        EXPECT_GT(record.fTransVal, 0.0f);
        EXPECT_LE(record.fTransVal, 1.0f);
        strongest = std::max(strongest, record.fTransVal);
        // Both measures are relative to the strongest click, which has amplitude 1.0: the click of
        // 0.4 must read about -7.96 dB and the one of 0.6 about -4.44 dB.
        EXPECT_NEAR(record.fFpEnergy, db(clicks[r].fAmplitude), 0.2f);
        EXPECT_NEAR(record.fLUFS, db(clicks[r].fAmplitude), 0.2f);
        // A 3 kHz tone sits above the middle of twelve bands from 0 to 11 kHz.
        EXPECT_GT(record.fSpectralCentroid, 0.5f);
        EXPECT_LT(record.fSpectralCentroid, 1.0f);
        EXPECT_EQ(run.fAnalysis.getBandValues()[r].size(), 12u);
    }
    EXPECT_EQ(strongest, 1.0f);
    // The third click is the reference itself, so its levels are exactly 0 dB and need no
    // tolerance.
    EXPECT_EQ(records[2].fFpEnergy, 0.0f);
    EXPECT_EQ(records[2].fLUFS, 0.0f);
}

TEST(TransientAnalysis, StereoFindsTheSameOnsets)
{
    const std::vector<cClick> clicks = {{3000, 0.5f}, {20000, 0.9f}};
    const std::vector<float> signal = clickTrain(30000, 48000, clicks);
    const std::vector<float> quiet = clickTrain(30000, 48000, {{3000, 0.05f}, {20000, 0.05f}});
    cTransientAnalysis analysis;
    // The quiet channel comes first, so an analysis that looked at the first channel alone would
    // report peaks near 0.05.
    const float* channels[2] = {quiet.data(), signal.data()};
    analysis.analyze(channels, 2, 48000, 30000, 300, 0.5f, 0.5f, 0.05f, 0.4f, 9);
    ASSERT_EQ(analysis.getTransients().size(), 2u);
    EXPECT_NEAR(analysis.getTransients()[0].fSamplePos, 3000, 16);
    EXPECT_NEAR(analysis.getTransients()[1].fSamplePos, 20000, 16);
    // The peak looks at both channels.
    EXPECT_NEAR(analysis.getTransients()[1].fPeakVal, 0.9f, 0.09f);
}

// Records within the collapse time keep the larger peak, the earlier one on ties; without a
// collapse time both stay.
TEST(TransientAnalysis, CollapseKeepsTheLargerPeak)
{
    struct cCase
    {
        float fFirst;
        float fSecond;
        float fCollapse;
        // Indices into onsets of the clicks whose records must survive, in order.
        std::vector<int> fKept;
    };
    const cCase cases[] = {
        {0.5f, 1.0f, 0.2f, {1}}, {1.0f, 0.5f, 0.2f, {0}}, {0.7f, 0.7f, 0.2f, {0}}, {0.5f, 1.0f, 0.0f, {0, 1}}};
    // The clicks are 4410 frames, or 0.1 s, apart: inside the collapse time of 0.2 s and outside
    // that of 0.
    const std::vector<int> onsets = {5000, 5000 + 4410};
    for (const cCase& c : cases)
    {
        cRun run;
        run.fSignal = clickTrain(20000, 44100, {{onsets[0], c.fFirst}, {onsets[1], c.fSecond}});
        run.analyze(44100, 0.5f, c.fCollapse);
        const std::vector<cTransientRecord>& records = run.fAnalysis.getTransients();
        ASSERT_EQ(records.size(), c.fKept.size()) << c.fFirst << " " << c.fSecond << " " << c.fCollapse;
        for (size_t r = 0; r < records.size(); ++r)
            EXPECT_NEAR(records[r].fSamplePos, onsets[static_cast<size_t>(c.fKept[r])], 16);
        // A record dropped by the collapse must take its band values along, or the two lists would
        // no longer match by index.
        EXPECT_EQ(run.fAnalysis.getBandValues().size(), records.size());
    }
}

// A record needs a whole spectral frame after its onset: factor x 1024 frames, 2048 at 44.1 kHz
// and 1024 at 22.05 kHz.
TEST(TransientAnalysis, NoRecordNearTheEnd)
{
    struct cCase
    {
        int fRate;
        int fFromEnd;
        size_t fRecords;
    };
    // The onset is 12000 - fFromEnd. At 44.1 kHz, 2040 frames before the end is 8 short of the
    // 2048 needed, while 2500 leaves 452 to spare; at 22.05 kHz, 1000 is 24 short of 1024.
    const cCase cases[] = {{44100, 1500, 0}, {44100, 2040, 0}, {44100, 2500, 1},
                           {22050, 1000, 0}, {22050, 1300, 1}};
    for (const cCase& c : cases)
    {
        cRun run;
        run.fSignal = clickTrain(12000, c.fRate, {{12000 - c.fFromEnd, 0.8f}});
        run.analyze(c.fRate, 0.5f, 0.05f);
        EXPECT_EQ(run.fAnalysis.getTransients().size(), c.fRecords) << c.fRate << " " << c.fFromEnd;
        // The envelope covers the whole signal and keeps its size even when no record is made.
        EXPECT_EQ(run.fAnalysis.getPeakEnvelope().size(), 1000u);
    }
}

TEST(TransientAnalysis, EnvelopesHaveThePointsAsked)
{
    cRun run;
    run.fSignal = clickTrain(50000, 44100, {{1000, 0.9f}, {30000, 0.3f}});
    // Counts such as 7, 333 and 4999 do not divide the 50000 frames evenly, so the frames per
    // point vary and the rounding must still give exactly the number asked.
    for (const int points : {1, 7, 100, 333, 1000, 4999})
    {
        run.analyze(44100, 0.5f, 0.05f, points);
        EXPECT_EQ(run.fAnalysis.getPeakEnvelope().size(), static_cast<size_t>(points));
        EXPECT_EQ(run.fAnalysis.getTransientEnvelope().size(), static_cast<size_t>(points));
        for (const float strength : run.fAnalysis.getTransientEnvelope())
        {
            ASSERT_GE(strength, 0.0f);
            ASSERT_LE(strength, 1.0f);
        }
    }
    // The peak envelope holds the largest magnitude of each point's frames.
    run.analyze(44100, 0.5f, 0.05f, 500);
    float largest = 0.0f;
    for (const float x : run.fSignal)
        largest = std::max(largest, std::fabs(x));
    float envelopeLargest = 0.0f;
    for (const float peak : run.fAnalysis.getPeakEnvelope())
        envelopeLargest = std::max(envelopeLargest, peak);
    // Exact equality means that no frame falls between two points and that the peaks are neither
    // smoothed nor scaled.
    EXPECT_EQ(envelopeLargest, largest);
}

// A decay of 50 ms falls to half in 50 ms x ln 2 = 1528 frames at 44.1 kHz.
TEST(TransientAnalysis, HalfAmplitudeTime)
{
    cRun run;
    run.fSignal = clickTrain(44100, 44100, {{2000, 0.9f}, {30000, 0.9f}}, 0.05);
    // 882 points over 44100 frames are 50 frames per point. The expected 1528 frames are about 31
    // points, so the tolerance of a tenth is about three points.
    run.analyze(44100, 0.5f, 0.05f, 882);
    ASSERT_EQ(run.fAnalysis.getTransients().size(), 2u);
    const float expected = static_cast<float>(0.05 * std::log(2.0) * 44100.0);
    EXPECT_NEAR(run.fAnalysis.getHalfAmpPos(0), expected, 0.1f * expected);
    EXPECT_NEAR(run.fAnalysis.getHalfAmpPos(1), expected, 0.1f * expected);
    // The length is the natural logarithm of the half-amplitude time in seconds: ln(0.03466) is
    // about -3.36. The small added term keeps the logarithm finite for a time of zero.
    EXPECT_NEAR(run.fAnalysis.getTransientLength(0), std::log(expected / 44100.0f + 1e-6f), 0.1f);
    // An index below zero or past the last record returns 0 instead of reading outside the list.
    EXPECT_EQ(run.fAnalysis.getHalfAmpPos(-1), 0.0f);
    EXPECT_EQ(run.fAnalysis.getHalfAmpPos(2), 0.0f);
}

TEST(TransientAnalysis, SilenceGivesNoRecords)
{
    cRun run;
    run.fSignal.assign(30000, 0.0f);
    // Even at a sensitivity of 1.0 silence makes no record, and the peak envelope still has its
    // 100 points, all zero.
    run.analyze(44100, 1.0f, 0.05f, 100);
    EXPECT_TRUE(run.fAnalysis.getTransients().empty());
    EXPECT_EQ(run.fAnalysis.getPeakEnvelope(), std::vector<float>(100, 0.0f));
}

TEST(TransientAnalysis, BadArgumentsKeepThePreviousResults)
{
    cRun run;
    run.fSignal = clickTrain(20000, 44100, {{3000, 0.9f}});
    run.analyze(44100, 0.5f, 0.05f, 100);
    ASSERT_EQ(run.fAnalysis.getTransients().size(), 1u);
    const float* channels[2] = {run.fSignal.data(), nullptr};
    // The rejected arguments are zero and negative point counts, three channels, a null second
    // channel, zero bands and a zero rate. The array has just two entries, so the count of three
    // has to be refused before a third pointer is read.
    EXPECT_THROW(run.fAnalysis.analyze(channels, 1, 44100, 20000, 0, 0.5f, 0.5f, 0.05f, 0.4f, 9), std::invalid_argument);
    EXPECT_THROW(run.fAnalysis.analyze(channels, 1, 44100, 20000, -5, 0.5f, 0.5f, 0.05f, 0.4f, 9), std::invalid_argument);
    EXPECT_THROW(run.fAnalysis.analyze(channels, 3, 44100, 20000, 100, 0.5f, 0.5f, 0.05f, 0.4f, 9), std::invalid_argument);
    EXPECT_THROW(run.fAnalysis.analyze(channels, 2, 44100, 20000, 100, 0.5f, 0.5f, 0.05f, 0.4f, 9), std::invalid_argument);
    EXPECT_THROW(run.fAnalysis.analyze(channels, 1, 44100, 20000, 100, 0.5f, 0.5f, 0.05f, 0.4f, 0), std::invalid_argument);
    EXPECT_THROW(run.fAnalysis.analyze(channels, 1, 0, 20000, 100, 0.5f, 0.5f, 0.05f, 0.4f, 9), std::invalid_argument);
    // The arguments must be checked before the old results are cleared; a check made later would
    // leave an empty or half-filled analysis behind.
    EXPECT_EQ(run.fAnalysis.getTransients().size(), 1u);
    EXPECT_EQ(run.fAnalysis.getPeakEnvelope().size(), 100u);
}
