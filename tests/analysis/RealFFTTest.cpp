// The real FFT against a plain DFT in double precision, its layout, and the round trip.

#include "TestSupport.h"
#include "platform/audio/dsp/RealFFT.h"
#include "platform/common/NumericUtils.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <stdexcept>
#include <vector>

namespace
{
    using QVR::Test::kPi;

    std::vector<float> noise(int iSize, uint32_t iSeed)
    {
        teqSrand(iSeed);
        std::vector<float> signal(static_cast<size_t>(iSize));
        for (float& x : signal)
            x = static_cast<float>(teqRand()) / kTeqRandMax * 2.0f - 1.0f;
        return signal;
    }
}

TEST(RealFFT, ForwardMatchesAPlainDft)
{
    for (const int size : {2, 4, 8, 16, 64, 512, 1024, 4096})
    {
        const std::vector<float> signal = noise(size, 7u + static_cast<uint32_t>(size));
        std::vector<float> spectrum(static_cast<size_t>(size));
        cRealFFT fft(size);
        fft.forward(signal.data(), spectrum.data());
        const int half = size / 2;
        const double tolerance = 2e-5 * size;
        for (int k = 0; k <= half; ++k)
        {
            std::complex<double> sum = 0.0;
            for (int t = 0; t < size; ++t)
                sum += static_cast<double>(signal[static_cast<size_t>(t)]) * std::polar(1.0, -2.0 * kPi * k * t / size);
            ASSERT_NEAR(spectrum[static_cast<size_t>(k)], sum.real(), tolerance) << "size " << size << " bin " << k;
            if (k > 0 && k < half)
            {
                ASSERT_NEAR(spectrum[static_cast<size_t>(half + k)], sum.imag(), tolerance)
                    << "size " << size << " bin " << k;
            }
        }
    }
}

TEST(RealFFT, Layout)
{
    cRealFFT fft(1024);
    std::vector<float> signal(1024);
    std::vector<float> spectrum(1024);
    for (int t = 0; t < 1024; ++t)
        signal[static_cast<size_t>(t)] = static_cast<float>(std::cos(2.0 * kPi * 5 * t / 1024.0));
    fft.forward(signal.data(), spectrum.data());
    EXPECT_NEAR(spectrum[5], 512.0f, 1e-3);
    EXPECT_NEAR(spectrum[517], 0.0f, 1e-3);
    for (int i = 0; i < 1024; ++i)
        if (i != 5)
        {
            ASSERT_NEAR(spectrum[static_cast<size_t>(i)], 0.0f, 1e-3) << i;
        }

    // A sine puts -N/2 into the imaginary part, at the bin's place in ascending order.
    for (int t = 0; t < 1024; ++t)
        signal[static_cast<size_t>(t)] = static_cast<float>(std::sin(2.0 * kPi * 300 * t / 1024.0));
    fft.forward(signal.data(), spectrum.data());
    EXPECT_NEAR(spectrum[512 + 300], -512.0f, 1e-3);
    EXPECT_NEAR(spectrum[300], 0.0f, 1e-3);

    // DC and Nyquist sit at both ends of the real parts.
    for (int t = 0; t < 1024; ++t)
        signal[static_cast<size_t>(t)] = 0.25f + ((t & 1) != 0 ? -1.0f : 1.0f);
    fft.forward(signal.data(), spectrum.data());
    EXPECT_NEAR(spectrum[0], 256.0f, 1e-3);
    EXPECT_NEAR(spectrum[512], 1024.0f, 1e-3);
}

TEST(RealFFT, InverseOfForwardIsSizeTimesTheSignal)
{
    for (const int size : {2, 8, 1024, 4096})
    {
        const std::vector<float> signal = noise(size, 99u);
        std::vector<float> data = signal;
        cRealFFT fft(size);
        // In place both ways.
        fft.forward(data.data(), data.data());
        fft.inverse(data.data(), data.data());
        for (int t = 0; t < size; ++t)
            ASSERT_NEAR(data[static_cast<size_t>(t)], size * signal[static_cast<size_t>(t)], 1e-5 * size * std::log2(size) + 1e-6)
                << "size " << size << " sample " << t;
    }
}

TEST(RealFFT, InverseMatchesAPlainSynthesis)
{
    const int size = 64;
    const std::vector<float> spectrum = noise(size, 3u);
    std::vector<float> signal(size);
    cRealFFT fft(size);
    fft.inverse(spectrum.data(), signal.data());
    for (int t = 0; t < size; ++t)
    {
        double sum = spectrum[0] + spectrum[32] * ((t & 1) != 0 ? -1.0 : 1.0);
        for (int k = 1; k < 32; ++k)
        {
            const double angle = 2.0 * kPi * k * t / size;
            sum += 2.0 * (spectrum[static_cast<size_t>(k)] * std::cos(angle) - spectrum[static_cast<size_t>(32 + k)] * std::sin(angle));
        }
        ASSERT_NEAR(signal[static_cast<size_t>(t)], sum, 1e-4) << t;
    }
}

namespace
{
    // cos and sin of 2 pi i / N for every i < N.
    struct tUnitCircle
    {
        explicit tUnitCircle(int iSize)
        {
            for (int i = 0; i < iSize; ++i)
            {
                fCos.push_back(std::cos(2.0 * kPi * i / iSize));
                fSin.push_back(std::sin(2.0 * kPi * i / iSize));
            }
        }
        std::vector<double> fCos;
        std::vector<double> fSin;
    };

    // The spectrum of iSignal in double precision, in the real layout, with exact angles (k t mod N).
    std::vector<double> referenceSpectrum(const std::vector<float>& iSignal)
    {
        const int size = static_cast<int>(iSignal.size());
        const int half = size / 2;
        const tUnitCircle circle(size);
        std::vector<double> spectrum(static_cast<size_t>(size));
        for (int k = 0; k <= half; ++k)
        {
            double re = 0.0;
            double im = 0.0;
            for (int t = 0, angle = 0; t < size; ++t, angle = (angle + k) & (size - 1))
            {
                re += iSignal[static_cast<size_t>(t)] * circle.fCos[static_cast<size_t>(angle)];
                im -= iSignal[static_cast<size_t>(t)] * circle.fSin[static_cast<size_t>(angle)];
            }
            spectrum[static_cast<size_t>(k)] = re;
            if (k > 0 && k < half)
                spectrum[static_cast<size_t>(half + k)] = im;
        }
        return spectrum;
    }

    // The signal of a spectrum in the real layout in double precision (the unscaled inverse).
    std::vector<double> referenceSignal(const std::vector<float>& iSpectrum)
    {
        const int size = static_cast<int>(iSpectrum.size());
        const int half = size / 2;
        const tUnitCircle circle(size);
        std::vector<double> signal(static_cast<size_t>(size));
        for (int t = 0; t < size; ++t)
        {
            double sum = iSpectrum[0] + iSpectrum[static_cast<size_t>(half)] * ((t & 1) != 0 ? -1.0 : 1.0);
            for (int k = 1, angle = t; k < half; ++k, angle = (angle + t) & (size - 1))
                sum += 2.0 * (iSpectrum[static_cast<size_t>(k)] * circle.fCos[static_cast<size_t>(angle)] -
                              iSpectrum[static_cast<size_t>(half + k)] * circle.fSin[static_cast<size_t>(angle)]);
            signal[static_cast<size_t>(t)] = sum;
        }
        return signal;
    }

    // A few rounding errors of single precision per stage on values of the size of the results
    // (uniform noise in [-1, 1] gives results of about sqrt(N / 3) either way).
    double tightTolerance(int iSize) { return 1e-7 * std::log2(iSize) * std::sqrt(static_cast<double>(iSize)); }
}

// Every size from the smallest of the four-lane path up, on random input, within a few roundings of
// a double-precision transform; the input and output need no alignment and may be one array.
TEST(RealFFT, MatchesADoublePrecisionTransformTightlyOnRandomInput)
{
    for (const int size : {16, 32, 64, 128, 256, 512, 1024, 2048, 4096, 8192})
    {
        SCOPED_TRACE(size);
        cRealFFT fft(size);
        const double tolerance = tightTolerance(size);

        const std::vector<float> signal = noise(size, 1000u + static_cast<uint32_t>(size));
        std::vector<float> spectrum(static_cast<size_t>(size));
        fft.forward(signal.data(), spectrum.data());
        const std::vector<double> expectedSpectrum = referenceSpectrum(signal);
        for (int i = 0; i < size; ++i)
            ASSERT_NEAR(spectrum[static_cast<size_t>(i)], expectedSpectrum[static_cast<size_t>(i)], tolerance) << i;

        const std::vector<float> randomSpectrum = noise(size, 2000u + static_cast<uint32_t>(size));
        std::vector<float> back(static_cast<size_t>(size));
        fft.inverse(randomSpectrum.data(), back.data());
        const std::vector<double> expectedSignal = referenceSignal(randomSpectrum);
        for (int i = 0; i < size; ++i)
            ASSERT_NEAR(back[static_cast<size_t>(i)], expectedSignal[static_cast<size_t>(i)], 2.0 * tolerance) << i;

        // One float off any vector alignment, in place: the same results to the bit.
        std::vector<float> shifted(static_cast<size_t>(size) + 1);
        std::copy(signal.begin(), signal.end(), shifted.begin() + 1);
        fft.forward(shifted.data() + 1, shifted.data() + 1);
        ASSERT_TRUE(std::equal(spectrum.begin(), spectrum.end(), shifted.begin() + 1));
        std::copy(randomSpectrum.begin(), randomSpectrum.end(), shifted.begin() + 1);
        fft.inverse(shifted.data() + 1, shifted.data() + 1);
        ASSERT_TRUE(std::equal(back.begin(), back.end(), shifted.begin() + 1));
    }
}

// The four-lane kernels and the eight-lane ones (where the processor has them) do the same
// arithmetic in every lane: the same results to the bit.
TEST(RealFFT, BothVectorWidthsGiveTheSameResults)
{
    for (const int size : {32, 64, 128, 512, 1024, 4096, 16384})
    {
        SCOPED_TRACE(size);
        cRealFFT fft(size);
        const std::vector<float> input = noise(size, 3000u + static_cast<uint32_t>(size));
        std::vector<float> wide[2];
        std::vector<float> narrow[2];
        for (int narrowVectors = 0; narrowVectors < 2; ++narrowVectors)
        {
            useNarrowFFTVectors(narrowVectors != 0);
            std::vector<float>* out = narrowVectors != 0 ? narrow : wide;
            out[0].resize(static_cast<size_t>(size));
            out[1].resize(static_cast<size_t>(size));
            fft.forward(input.data(), out[0].data());
            fft.inverse(input.data(), out[1].data());
        }
        useNarrowFFTVectors(false);
        EXPECT_EQ(wide[0], narrow[0]);
        EXPECT_EQ(wide[1], narrow[1]);
    }
}

TEST(RealFFT, RefusesSizesThatAreNotPowersOfTwo)
{
    for (const int size : {-4, 0, 1, 3, 1000, 1025})
        EXPECT_THROW(cRealFFT{size}, std::invalid_argument) << size;
}
