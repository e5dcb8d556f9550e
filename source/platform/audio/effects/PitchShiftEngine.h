#pragma once
// A short-time Fourier pitch shifter for one channel: Hann-windowed frames with overlap, either a
// phase vocoder that estimates each bin's true frequency and resynthesises with accumulated
// phases, or a plain bin shift that keeps the analysis phases plus a settable rotation. Streams
// sample by sample through FIFOs of frameSize - hop samples; with the hop a frame waits in the
// accumulator, the output trails the input by frameSize samples. All storage is made at
// construction for frames of up to 8192 samples.

#include <cstdint>
#include <vector>

class cPitchShiftEngine
{
public:
    static constexpr int32_t kMaxFrame = 8192;

    cPitchShiftEngine();

    // Returns the delay from input to output in samples: frameSize.
    int32_t init(int32_t iFrameSize, int32_t iOversampling, float iSampleRate);
    void processPhaseVocoder(float iShift, int32_t iCount, const float* iInput, float* oOutput);
    void processBinShift(float iShift, float iRotation, int32_t iCount, const float* iInput, float* oOutput);
    // In place on iSize interleaved complex values; iSign -1 forward, +1 inverse, unnormalised.
    static void fft(float* ioBuffer, int32_t iSize, int iSign);

    // The FIFO offset between writing and reading (frameSize - hop); the delay is what init returns.
    int32_t getLatency() const { return fLatency; }
    // How long an input sample still reaches the output: a frame in the input FIFO, then a frame
    // in the accumulator.
    int32_t getTailLength() const { return 2 * fFrameSize; }

private:
    void stream(bool iVocoder, float iShift, float iRotation, int32_t iCount, const float* iInput, float* oOutput);
    void frame(bool iVocoder, float iShift, float iRotation);

    std::vector<float> fInputFifo;
    std::vector<float> fOutputFifo;
    std::vector<float> fWork;
    std::vector<float> fLastPhase;
    std::vector<float> fSumPhase;
    std::vector<float> fAccumulator;
    std::vector<float> fAnalysisFrequency;
    std::vector<float> fAnalysisMagnitude;
    std::vector<float> fSynthesisFrequency;
    std::vector<float> fSynthesisMagnitude;
    int32_t fRover = 0;
    bool fInitialised = false;
    double fFrequencyPerBin = 44100.0 / 1024.0;
    double fExpectedStep = 0.0;
    int32_t fLatency = 0;
    int32_t fHop = 128;
    int32_t fHalfFrame = 512;
    int32_t fFrameSize = 1024;
    int32_t fOversampling = 8;
};
