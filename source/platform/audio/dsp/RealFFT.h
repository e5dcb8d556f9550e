#pragma once
// The one Fourier transform of the audio code: an in-place radix-2 complex FFT, and on top of it a
// real FFT of power-of-two sizes. Both are unscaled in either direction, so inverse(forward(x)) is
// size x x. The real layout keeps the spectrum in as many floats as the signal: out[0..N/2] are the
// real parts of bins 0..N/2, out[N/2 + 1..N - 1] the imaginary parts of bins 1..N/2 - 1 in
// ascending order (DC and Nyquist have none).

#include <cstdint>
#include <vector>

// In place on iSize interleaved complex values (iSize a power of two); iSign -1 forward, +1
// inverse. The twiddle is rotated step by step (cos and sin of each stage's angle in double,
// applied in single precision), which the pitch shifter's sound depends on.
void complexFFT(float* ioBuffer, int32_t iSize, int iSign);

class cRealFFT
{
public:
    // iSize must be a power of two of at least 2, else std::invalid_argument.
    explicit cRealFFT(int32_t iSize);

    int32_t getSize() const { return fSize; }

    // Input and output may be the same array. Neither call allocates.
    void forward(const float* iSignal, float* oSpectrum);
    void inverse(const float* iSpectrum, float* oSignal);

private:
    int32_t fSize;
    int32_t fHalf;
    std::vector<float> fWork;  // fHalf interleaved complex values
    std::vector<float> fCos;   // cos(2 pi k / fSize), k < fHalf
    std::vector<float> fSin;
};
