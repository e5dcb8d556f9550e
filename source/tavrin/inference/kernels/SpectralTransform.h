#pragma once
// The radix-2 transform the spectral kernels share (SignalKernels.cpp).

#include <complex>
#include <vector>

namespace Inference::SignalKernels
{
    // In place, forward (e^-i), unscaled; the count is a power of two.
    void fft(std::vector<std::complex<double>>& ioValues);
}
