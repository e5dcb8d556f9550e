// The pitch shifter: its FFT against a plain DFT, latencies (the published one is the delay an
// impulse takes through every path), unity gain at ratio 1, and the pitch of a shifted sine.

#include "EffectTestSupport.h"

#include "platform/audio/effects/PitchShiftEngine.h"
#include "platform/audio/effects/PitchShifterBlock.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <vector>

using EffectTest::cEffectRig;

// The buffer holds interleaved real and imaginary floats and is transformed in place. The direct
// sum uses the same sign in its exponent and no scale factor, so the test fixes the convention for
// both directions: neither sign divides by the size, and a caller that goes there and back has to
// do so itself.
TEST(PitchShifter, FftMatchesAPlainDft)
{
    for (const int size : {8, 64, 1024})
        for (const int sign : {-1, 1})
        {
            std::vector<float> buffer(2 * size);
            std::vector<std::complex<double>> input(size);
            for (int k = 0; k < size; ++k)
            {
                // Both parts are non-zero and neither is symmetric, so a swapped part or a
                // mirrored bin order shows up. The products start with a double, which keeps k * k
                // out of int arithmetic.
                input[k] = {std::sin(0.37 * k) + 0.25 * std::cos(1.9 * k), std::cos(0.11 * k * k) * 0.5};
                buffer[2 * k] = static_cast<float>(input[k].real());
                buffer[2 * k + 1] = static_cast<float>(input[k].imag());
            }
            cPitchShiftEngine::fft(buffer.data(), size, sign);
            // Each bin costs a sum over the whole input, so size 1024 checks only every 37th bin,
            // 28 of them from 0 to 999. The step is odd, so the bins checked are both even and
            // odd.
            for (int f = 0; f < size; f += (size > 64 ? 37 : 1))
            {
                std::complex<double> sum = 0.0;
                for (int k = 0; k < size; ++k)
                    sum += input[k] * std::polar(1.0, sign * 2.0 * 3.14159265358979323846 * f * k / size);
                // The bound grows with the square root of the size, as the float transform's
                // rounding error does: 0.016 at size 64 and 0.064 at 1024.
                ASSERT_NEAR(buffer[2 * f], sum.real(), 2e-3 * std::sqrt(size)) << size << " " << f;
                ASSERT_NEAR(buffer[2 * f + 1], sum.imag(), 2e-3 * std::sqrt(size)) << size << " " << f;
            }
        }
}

namespace
{
    // Goertzel's recurrence at one frequency, with a Hann window applied on the way in so that a
    // strong sine leaks little into distant frequencies. The result is not normalised: compare
    // only magnitudes taken over the same count. The samples must reach iFrom + iCount, as nothing
    // checks the range.
    double magnitudeAt(const std::vector<float>& iSamples, size_t iFrom, size_t iCount, double iHertz)
    {
        const double w = 2.0 * 3.14159265358979 * iHertz / 44100.0;
        const double c = 2.0 * std::cos(w);
        double s1 = 0.0;
        double s2 = 0.0;
        for (size_t i = iFrom; i < iFrom + iCount; ++i)
        {
            const double s = iSamples[i] * (0.5 - 0.5 * std::cos(2.0 * 3.14159265358979 * (i - iFrom) / iCount)) + c * s1 - s2;
            s2 = s1;
            s1 = s;
        }
        // Once all samples are in, the last two states alone give the magnitude, without a complex
        // multiplication.
        return std::sqrt(s1 * s1 + s2 * s2 - c * s1 * s2);
    }

    // Scans in steps of 1 Hz over frames 8192 to 24575, so the caller has to render at least 384
    // batches of 64. The start is late enough to leave out the onset. Silence returns iLow,
    // because only a strictly larger magnitude replaces the best one.
    double spectralPeak(const std::vector<float>& iSamples, double iLow, double iHigh)
    {
        double best = iLow;
        double bestMagnitude = -1.0;
        for (double f = iLow; f <= iHigh; f += 1.0)
        {
            const double m = magnitudeAt(iSamples, 8192, 16384, f);
            if (m > bestMagnitude)
            {
                bestMagnitude = m;
                best = f;
            }
        }
        return best;
    }
}

TEST(PitchShifter, LatenciesOfTheDryAndShiftedPaths)
{
    {
        cEffectRig rig("cPitchShifter");
        // Just below 1 the block counts as disabled, yet it keeps its latency of 1024 frames: the
        // impulse at frame 100 leaves at 1124 with its level untouched.
        rig.set("Enable", 0.99f);
        rig.fSource->fGenerator = EffectTest::impulse(100);
        rig.prepare();
        EXPECT_NEAR(rig.get("Latency"), 1024.0f / 44100.0f, 1e-7f);
        rig.render(40);
        EXPECT_EQ(EffectTest::argMaxAbs(rig.out(0), 0, 2560), size_t(100 + 1024));
        EXPECT_FLOAT_EQ(rig.out(0)[1124], 1.0f);
    }
    // The vocoder keeps the frequency, not the phase: a sine that starts at frame 6400 leaves
    // nothing before its onset plus the latency less a frame, and its own pitch afterwards.
    cEffectRig rig("cPitchShifter");
    rig.set("Type", 1.0f);
    rig.set("Mix", 1.0f);
    const auto late = [](int iChannel, int64_t iFrame) {
        return iFrame < 6400 ? 0.0f : EffectTest::sine(441.0f)(iChannel, iFrame);
    };
    rig.fSource->fGenerator = late;
    rig.prepare();
    rig.render(500);
    // The latency here is 896 frames and the vocoder's frame 1024, so the output has to be silent
    // up to frame 6272. The next check starts a whole frame after the delayed onset, at 8320.
    EXPECT_LT(EffectTest::maxAbs(rig.out(0), 0, 6400 + 896 - 1024), 1e-4f);
    EXPECT_GT(EffectTest::maxAbs(rig.out(0), 6400 + 896 + 1024, 6400 + 896 + 2048), 0.2f);
    // The zeros put back in front keep every frame at its old index, so the fixed window of
    // spectralPeak still starts on the steady part.
    std::vector<float> steady(rig.out(0).begin() + 8192, rig.out(0).end());
    steady.insert(steady.begin(), 8192, 0.0f);
    EXPECT_NEAR(spectralPeak(steady, 200.0, 900.0), 441.0, 3.0);
}

TEST(PitchShifter, AnImpulseTakesThePublishedLatencyThroughEveryPath)
{
    struct cCase
    {
        const char* fPath;
        float fType;
        float fMix;
    } const cases[] = {{"phase vocoder", 1.0f, 1.0f}, {"bin shift", 0.0f, 1.0f}, {"dry", 1.0f, 0.0f}};
    for (const cCase& c : cases)
    {
        SCOPED_TRACE(c.fPath);
        cEffectRig rig("cPitchShifter");
        rig.set("Type", c.fType);
        rig.set("Mix", c.fMix);
        rig.fSource->fGenerator = EffectTest::impulse(3000);
        rig.prepare();
        rig.render(100);
        // The subtraction is unsigned: a peak before frame 3000 would wrap to a huge delay and
        // fail the comparison below.
        const size_t delay = EffectTest::argMaxAbs(rig.out(0), 0, 6400) - 3000;
        // Latency is published in seconds as a float, so it is rounded back to whole frames before
        // the exact comparison.
        EXPECT_EQ(static_cast<float>(delay), std::round(rig.get("Latency") * 44100.0f));
        EXPECT_NEAR(rig.out(0)[3000 + delay], 1.0f, 0.1f) << "the impulse comes out whole";
    }
}

TEST(PitchShifter, ThePhaseVocoderAtRatioOneKeepsTheLevel)
{
    // Sines on and between bins (43.07 Hz apart at 44.1 kHz): the steady output has the input's RMS.
    for (const float hertz : {441.0f, 1033.6f, 5012.0f})
    {
        cEffectRig rig("cPitchShifter");
        rig.set("Type", 1.0f);
        rig.set("Mix", 1.0f);
        rig.fSource->fGenerator = EffectTest::sine(hertz);
        rig.prepare();
        rig.render(400);
        double sum = 0.0;
        // The first 8192 frames hold the latency and the fade of the first overlapping frames,
        // which would pull the RMS down.
        const size_t from = 8192;
        const size_t to = rig.out(0).size();
        for (size_t k = from; k < to; ++k)
            sum += static_cast<double>(rig.out(0)[k]) * rig.out(0)[k];
        const double rms = std::sqrt(sum / static_cast<double>(to - from));
        // A sine of amplitude 0.5 has an RMS of 0.5 / sqrt(2), the 0 dB reference. A tolerance of
        // 0.1 dB is a level error of about 1.2 percent.
        EXPECT_NEAR(20.0 * std::log10(rms / (0.5 / std::sqrt(2.0))), 0.0, 0.1) << hertz << " Hz, in dB";
    }
}

TEST(PitchShifter, OctaveUpAndDownMoveTheSpectralPeak)
{
    for (const auto& c : {std::make_pair(2.0f, 880.0), std::make_pair(0.5f, 220.0)})
    {
        cEffectRig rig("cPitchShifter");
        rig.set("Type", 1.0f);
        rig.set("Mix", 1.0f);
        // Pitch is set as a frequency ratio, not in semitones: 2.0 takes 440 Hz to 880 Hz and 0.5
        // takes it to 220 Hz. The search range also covers 440 Hz, so an output left unshifted
        // would be found there and fail.
        rig.set("Pitch", c.first);
        rig.fSource->fGenerator = EffectTest::sine(440.0f);
        rig.prepare();
        rig.render(400);
        EXPECT_NEAR(spectralPeak(rig.out(0), 100.0, 2000.0), c.second, 6.0) << c.first;
    }
}

TEST(PitchShifter, LfoSweepsTheRatioAnOctaveEachWay)
{
    cEffectRig rig("cPitchShifter");
    rig.set("LfoEnable", 1.0f);
    rig.set("LfoDepth", 1.0f);
    rig.set("LfoRate", 0.5f);
    rig.fSource->fGenerator = EffectTest::noise();
    rig.prepare();
    float most = 0.0f;
    float least = 10.0f;
    for (int b = 0; b < 2000; ++b)
    {
        // One batch at a time, so that the ratio is read after each batch and the turning points
        // of the sweep are not stepped over.
        rig.render(1);
        most = std::max(most, rig.block<Block::cPitchShifterBlock>().getShift());
        least = std::min(least, rig.block<Block::cPitchShifterBlock>().getShift());
    }
    EXPECT_NEAR(most, 2.0f, 0.01f);
    EXPECT_NEAR(least, 0.5f, 0.01f);
}

TEST(PitchShifter, SilenceAfterAnImpulseLetsOutWhatTheBlockHolds)
{
    // The input falls silent in the batch after the impulse: every path still gives out the
    // delayed impulse, exactly as with sounding zeros, and the block falls silent afterwards.
    struct cCase
    {
        const char* fPath;
        float fEnable;
        float fType;
        float fMix;
    } const cases[] = {{"phase vocoder", 1.0f, 1.0f, 1.0f},
                       {"bin shift", 1.0f, 0.0f, 1.0f},
                       {"dry", 1.0f, 1.0f, 0.0f},
                       {"disabled", 0.99f, 1.0f, 1.0f}};
    for (const cCase& c : cases)
    {
        SCOPED_TRACE(c.fPath);
        std::vector<float> outputs[2];
        std::vector<float> gains;
        // The sounding run comes first and the silent one second, so gains holds the silent run's
        // values after the loop. The bool serves as the index into outputs.
        for (const bool silent : {false, true})
        {
            cEffectRig rig("cPitchShifter");
            rig.set("Enable", c.fEnable);
            rig.set("Type", c.fType);
            rig.set("Mix", c.fMix);
            rig.fSource->fGenerator = EffectTest::impulse(3000);
            // 3008 is 47 * 64, the first batch boundary after the impulse at 3000. The impulse is
            // already inside the block when the source falls silent.
            if (silent)
                rig.fSource->fSilentFrom = 3008;
            rig.prepare();
            rig.render(100);
            outputs[silent] = rig.out(0);
            gains = rig.fGains;
        }
        // Without this check, two outputs that both lost the impulse would compare as equal below.
        EXPECT_GT(EffectTest::maxAbs(outputs[1], 3008, outputs[1].size()), 0.5f) << "the impulse comes out";
        float worst = 0.0f;
        for (size_t k = 0; k < outputs[0].size(); ++k)
            worst = std::max(worst, std::fabs(outputs[1][k] - outputs[0][k]));
        EXPECT_LT(worst, 1e-6f) << "silence renders as zeros would";
        EXPECT_EQ(gains.back(), 0.0f) << "the tail ends";
    }
}
