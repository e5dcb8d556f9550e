#pragma once
// The Fourier transforms of the audio code: an in-place radix-2 complex FFT (the pitch shifter's),
// and a real FFT of power-of-two sizes. Both are unscaled in either direction, so
// inverse(forward(x)) is size x x. The real layout keeps the spectrum in as many floats as the
// signal: out[0..N/2] are the real parts of bins 0..N/2, out[N/2 + 1..N - 1] the imaginary parts of
// bins 1..N/2 - 1 in ascending order (DC and Nyquist have none).

#include <cstdint>
#include <vector>

// In place on iSize interleaved complex values (iSize a power of two); iSign -1 forward, +1
// inverse. The twiddle is rotated step by step (cos and sin of each stage's angle in double,
// applied in single precision), which the pitch shifter's sound depends on.
void complexFFT(float* ioBuffer, int32_t iSize, int iSign);

// From 32 points on, the real FFT runs a half-size complex transform in four-lane vectors (eight
// in the later stages where the processor has them): radix-4 self-sorting stages (no bit reversal)
// on separate real and imaginary arrays, with every twiddle computed once in double precision by
// the constructor. Smaller sizes take complexFFT.
// Keeps the real FFT to four-lane vectors (for tests: both widths give the same results to the bit).
void useNarrowFFTVectors(bool iNarrow);

class cRealFFT
{
public:
    // iSize must be a power of two of at least 2, else std::invalid_argument.
    explicit cRealFFT(int32_t iSize);

    int32_t getSize() const { return fSize; }

    // Input and output may be the same array; neither needs any alignment. Neither call allocates.
    void forward(const float* iSignal, float* oSpectrum);
    void inverse(const float* iSpectrum, float* oSignal);

private:
    bool isVectorised() const { return fHalf >= kVectorHalfSizeMin; }
    void forwardSmall(const float* iSignal, float* oSpectrum);
    void inverseSmall(const float* iSpectrum, float* oSignal);

    static constexpr int32_t kVectorHalfSizeMin = 16;

    int32_t fSize;
    int32_t fHalf;
    // fHalf is twice a power of four: the last radix-2 step is left to the real pass.
    bool fHalvesLeft = false;
    // Two ping-pong arrays of fHalf complex values, each as fHalf real parts, then fHalf imaginary
    // parts (interleaved complex values of complexFFT for the small sizes).
    std::vector<float> fWork;
    // Per radix-4 stage its twiddles, in the order the stage reads them (see the constructor).
    std::vector<float> fTwiddles;
    std::vector<float> fCos;  // cos(2 pi k / fSize), k < fHalf
    std::vector<float> fSin;
};
