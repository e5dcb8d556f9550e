#include "RealFFT.h"

#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

namespace
{
    constexpr double kPi = 3.14159265358979323846;
}

void complexFFT(float* ioBuffer, int32_t iSize, int iSign)
{
    // Bit-reversal permutation; 0 and iSize - 1 stay where they are.
    for (int32_t i = 0, j = 0; i < iSize - 1; ++i)
    {
        if (i < j)
        {
            std::swap(ioBuffer[2 * i], ioBuffer[2 * j]);
            std::swap(ioBuffer[2 * i + 1], ioBuffer[2 * j + 1]);
        }
        int32_t m = iSize >> 1;
        while (m >= 1 && j >= m)
        {
            j -= m;
            m >>= 1;
        }
        j += m;
    }
    const int32_t stages = static_cast<int32_t>(std::log(static_cast<double>(iSize)) / std::log(2.0) + 0.5);
    for (int32_t stage = 0, span = 2; stage < stages; ++stage)
    {
        span <<= 1;
        const int32_t half = span >> 1;
        float ur = 1.0f;
        float ui = 0.0f;
        const double arg = kPi / (half >> 1);
        const float wr = static_cast<float>(std::cos(arg));
        const float wi = static_cast<float>(iSign * std::sin(arg));
        for (int32_t j = 0; j < half; j += 2)
        {
            for (int32_t i = j; i < 2 * iSize; i += span)
            {
                float* a = ioBuffer + i;
                float* b = ioBuffer + i + half;
                const float tr = b[0] * ur - b[1] * ui;
                const float ti = b[0] * ui + b[1] * ur;
                b[0] = a[0] - tr;
                b[1] = a[1] - ti;
                a[0] += tr;
                a[1] += ti;
            }
            const float next = ur * wr - ui * wi;
            ui = ur * wi + ui * wr;
            ur = next;
        }
    }
}

cRealFFT::cRealFFT(int32_t iSize) : fSize(iSize), fHalf(iSize / 2)
{
    if (iSize < 2 || (iSize & (iSize - 1)) != 0)
        throw std::invalid_argument("cRealFFT: size " + std::to_string(iSize) + " is not a power of two of at least 2");
    fWork.resize(static_cast<size_t>(fSize));
    fCos.resize(static_cast<size_t>(fHalf));
    fSin.resize(static_cast<size_t>(fHalf));
    for (int32_t k = 0; k < fHalf; ++k)
    {
        const double angle = 2.0 * kPi * k / fSize;
        fCos[static_cast<size_t>(k)] = static_cast<float>(std::cos(angle));
        fSin[static_cast<size_t>(k)] = static_cast<float>(std::sin(angle));
    }
}

// The even samples go to the real parts and the odd ones to the imaginary parts of a half-size
// complex transform Z; bin k of the signal is E_k + W^k O_k with E and O the spectra of the even
// and odd samples, both read off Z_k and conj(Z_(M-k)).
void cRealFFT::forward(const float* iSignal, float* oSpectrum)
{
    const int32_t m = fHalf;
    float* z = fWork.data();
    for (int32_t i = 0; i < fSize; ++i)
        z[i] = iSignal[i];
    complexFFT(z, m, -1);
    const float dc = z[0] + z[1];
    const float nyquist = z[0] - z[1];
    for (int32_t k = 1; k < m; ++k)
    {
        const float ar = z[2 * k];
        const float ai = z[2 * k + 1];
        const float br = z[2 * (m - k)];
        const float bi = z[2 * (m - k) + 1];
        const float er = 0.5f * (ar + br);
        const float ei = 0.5f * (ai - bi);
        const float orr = 0.5f * (ai + bi);
        const float oi = -0.5f * (ar - br);
        const float c = fCos[static_cast<size_t>(k)];
        const float s = fSin[static_cast<size_t>(k)];
        oSpectrum[k] = er + (c * orr + s * oi);
        oSpectrum[m + k] = ei + (c * oi - s * orr);
    }
    oSpectrum[0] = dc;
    oSpectrum[m] = nyquist;
}

// Z'_k = (X_k + X_(k+M)) + i e^(+2 pi i k / N) (X_k - X_(k+M)), with X_(k+M) = conj(X_(M-k)); its
// inverse half-size transform holds the even output samples in the real and the odd ones in the
// imaginary parts.
void cRealFFT::inverse(const float* iSpectrum, float* oSignal)
{
    const int32_t m = fHalf;
    float* z = fWork.data();
    for (int32_t k = 0; k < m; ++k)
    {
        const float xr = iSpectrum[k];
        const float xi = k == 0 ? 0.0f : iSpectrum[m + k];
        const float yr = iSpectrum[m - k];
        const float yi = k == 0 ? 0.0f : iSpectrum[2 * m - k];
        const float ar = xr + yr;
        const float ai = xi - yi;
        const float dr = xr - yr;
        const float di = xi + yi;
        const float c = fCos[static_cast<size_t>(k)];
        const float s = fSin[static_cast<size_t>(k)];
        const float br = c * dr - s * di;
        const float bi = c * di + s * dr;
        z[2 * k] = ar - bi;
        z[2 * k + 1] = ai + br;
    }
    complexFFT(z, m, 1);
    for (int32_t i = 0; i < fSize; ++i)
        oSignal[i] = z[i];
}
