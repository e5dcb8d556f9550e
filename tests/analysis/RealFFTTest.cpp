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

TEST(RealFFT, RefusesSizesThatAreNotPowersOfTwo)
{
    for (const int size : {-4, 0, 1, 3, 1000, 1025})
        EXPECT_THROW(cRealFFT{size}, std::invalid_argument) << size;
}
