/*
 * Shifts pitch by cutting the input into overlapping windowed frames, moving the magnitudes of
 * their spectrum to other bins and adding the resynthesised frames up again. stream feeds samples
 * one at a time through the FIFOs and calls frame whenever a hop of new samples has come in; frame
 * leaves the next hop of output ready. Both public process methods go through stream and share all
 * buffers, so one engine serves one channel and its samples must arrive in order.
 */
#include "PitchShiftEngine.h"
#include "platform/common/MathConstants.h"

#include "platform/audio/dsp/RealFFT.h"
#include "platform/common/NumericUtils.h"

#include <algorithm>
#include <cmath>

namespace
{
    using QVR::Math::kPi;
}

// Everything is sized for the largest frame, so init never allocates. fWork is doubled for
// interleaved real and imaginary parts, the accumulator because frame reads up to a hop beyond the
// frame.
cPitchShiftEngine::cPitchShiftEngine()
    : fInputFifo(kMaxFrame), fOutputFifo(kMaxFrame), fWork(2 * kMaxFrame), fLastPhase(kMaxFrame / 2 + 1),
      fSumPhase(kMaxFrame / 2 + 1), fAccumulator(2 * kMaxFrame), fAnalysisFrequency(kMaxFrame),
      fAnalysisMagnitude(kMaxFrame), fSynthesisFrequency(kMaxFrame), fSynthesisMagnitude(kMaxFrame)
{
}

// A frame of 1024 with oversampling 8 gives a hop of 128, a latency of 896 and an expected phase
// advance of pi / 4 per bin and hop. The clamps keep the frame inside the buffers and the hop at
// one sample or more.
int32_t cPitchShiftEngine::init(int32_t iFrameSize, int32_t iOversampling, float iSampleRate)
{
    fFrameSize = std::min(std::max(iFrameSize, 2), kMaxFrame);
    fOversampling = std::max(iOversampling, 1);
    fHalfFrame = fFrameSize / 2;
    fHop = std::max(fFrameSize / fOversampling, 1);
    fLatency = fFrameSize - fHop;
    fFrequencyPerBin = static_cast<double>(iSampleRate) / fFrameSize;
    fExpectedStep = 2.0 * kPi * fHop / fFrameSize;
    // Writing starts at the latency, so that the read index fRover - fLatency starts at 0.
    if (fRover == 0)
        fRover = fLatency;
    fInitialised = true;
    // A sample that enters at FIFO place latency + j is in the frame analysed when the FIFO fills,
    // reaches the front of the accumulator latency / hop frames later and leaves in the round after:
    // latency + hop, a whole frame, after it came in.
    return fFrameSize;
}

void cPitchShiftEngine::fft(float* ioBuffer, int32_t iSize, int iSign)
{
    complexFFT(ioBuffer, iSize, iSign);
}

void cPitchShiftEngine::frame(bool iVocoder, float iShift, float iRotation)
{
    const int32_t n = fFrameSize;
    float* work = fWork.data();
    for (int32_t k = 0; k < n; ++k)
    {
        const double w = 0.5 - 0.5 * std::cos(2.0 * kPi * k / n);
        work[2 * k] = static_cast<float>(fInputFifo[static_cast<size_t>(k)] * w);
        work[2 * k + 1] = 0.0f;
    }
    fft(work, n, -1);
    for (int32_t k = 0; k <= fHalfFrame; ++k)
    {
        const double re = work[2 * k];
        const double im = work[2 * k + 1];
        const double magnitude = 2.0 * std::sqrt(re * re + im * im);
        const double phase = std::atan2(im, re);
        fAnalysisMagnitude[static_cast<size_t>(k)] = static_cast<float>(magnitude);
        // The bin shift needs no frequency estimate, but it stores the phase, which the
        // resynthesis below reads.
        if (!iVocoder)
        {
            fLastPhase[static_cast<size_t>(k)] = static_cast<float>(phase);
            continue;
        }
        double d = phase - fLastPhase[static_cast<size_t>(k)];
        fLastPhase[static_cast<size_t>(k)] = static_cast<float>(phase);
        d -= k * fExpectedStep;
        // Brings the phase deviation into -pi to pi by taking off an even multiple of pi. A
        // deviation of 4.0 gives q = 1, raised to 2, and leaves 4.0 - 6.283 = -2.283.
        int64_t q = static_cast<int64_t>(d / kPi);
        if (q >= 0)
            q += q & 1;
        else
            q -= q & 1;
        d -= kPi * static_cast<double>(q);
        // Turns the deviation into a fraction of a bin: with oversampling 8, 0.717 radians are
        // about 0.91 bins.
        d = fOversampling * d / (2.0 * kPi);
        fAnalysisFrequency[static_cast<size_t>(k)] = static_cast<float>(k * fFrequencyPerBin + d * fFrequencyPerBin);
    }
    std::fill(fSynthesisMagnitude.begin(), fSynthesisMagnitude.begin() + n, 0.0f);
    std::fill(fSynthesisFrequency.begin(), fSynthesisFrequency.begin() + n, 0.0f);
    for (int32_t k = 0; k <= fHalfFrame; ++k)
    {
        // Bins pushed beyond the half frame are dropped. At a shift of 0.5 bins 10 and 11 both
        // land on 5: their magnitudes add up, and the frequency of the later one stays.
        const int32_t j = truncToInt32(static_cast<float>(k) * iShift);
        if (j < 0 || j > fHalfFrame)
            continue;
        fSynthesisMagnitude[static_cast<size_t>(j)] += fAnalysisMagnitude[static_cast<size_t>(k)];
        if (iVocoder)
            fSynthesisFrequency[static_cast<size_t>(j)] = fAnalysisFrequency[static_cast<size_t>(k)] * iShift;
    }
    for (int32_t k = 0; k <= fHalfFrame; ++k)
    {
        const double magnitude = fSynthesisMagnitude[static_cast<size_t>(k)];
        double phase;
        if (iVocoder)
        {
            // Reverses the analysis: the bin's frequency becomes a phase advance per hop, summed
            // over the frames so that successive frames join smoothly.
            double d = fSynthesisFrequency[static_cast<size_t>(k)] - k * fFrequencyPerBin;
            d /= fFrequencyPerBin;
            d = 2.0 * kPi * d / fOversampling;
            d += k * fExpectedStep;
            fSumPhase[static_cast<size_t>(k)] += static_cast<float>(d);
            phase = fSumPhase[static_cast<size_t>(k)];
        }
        else
            phase = 2.0 * kPi * iRotation + fLastPhase[static_cast<size_t>(k)];
        work[2 * k] = static_cast<float>(magnitude * std::cos(phase));
        work[2 * k + 1] = static_cast<float>(magnitude * std::sin(phase));
    }
    // Clears the bins above the half frame, which still hold the forward transform.
    std::fill(work + n + 2, work + 2 * n, 0.0f);
    fft(work, n, 1);
    // The resynthesis sees 2|X| on the bins 0..N/2 only, so the real part of the inverse transform is
    // N times the windowed frame; the squared Hann windows of the overlapping frames add up to 3 O / 8.
    // 4/3 makes the sum unity gain at ratio 1; the bin shift keeps its own weighting.
    const double factor = iVocoder ? 4.0 / 3.0 : 1.25;
    for (int32_t k = 0; k < n; ++k)
    {
        const double w = 0.5 - 0.5 * std::cos(2.0 * kPi * k / n);
        fAccumulator[static_cast<size_t>(k)] += static_cast<float>(factor * w * work[2 * k] / (fHalfFrame * fOversampling));
    }
    std::copy(fAccumulator.begin(), fAccumulator.begin() + fHop, fOutputFifo.begin());
    // Moves the sums down by one hop. The part above the frame is never added to, so zeros move in
    // for the next frame.
    std::copy(fAccumulator.begin() + fHop, fAccumulator.begin() + fHop + n, fAccumulator.begin());
    // Keeps the newest latency samples as the start of the next frame, which gives the overlap.
    std::copy(fInputFifo.begin() + fHop, fInputFifo.begin() + fHop + fLatency, fInputFifo.begin());
}

// Each input sample is taken before the output of the same index is written. With 1024 and 8 the
// rover runs from 896 to 1024, so frame runs once in 128 samples. Without an earlier init, default
// settings are used.
void cPitchShiftEngine::stream(bool iVocoder, float iShift, float iRotation, int32_t iCount, const float* iInput,
                               float* oOutput)
{
    if (!fInitialised)
        init(1024, 8, 44100.0f);
    for (int32_t i = 0; i < iCount; ++i)
    {
        fInputFifo[static_cast<size_t>(fRover)] = iInput[i];
        oOutput[i] = fOutputFifo[static_cast<size_t>(fRover - fLatency)];
        fRover += 1;
        if (fRover >= fFrameSize)
        {
            fRover = fLatency;
            frame(iVocoder, iShift, iRotation);
        }
    }
}

void cPitchShiftEngine::processPhaseVocoder(float iShift, int32_t iCount, const float* iInput, float* oOutput)
{
    stream(true, iShift, 0.0f, iCount, iInput, oOutput);
}

void cPitchShiftEngine::processBinShift(float iShift, float iRotation, int32_t iCount, const float* iInput,
                                        float* oOutput)
{
    stream(false, iShift, iRotation, iCount, iInput, oOutput);
}
