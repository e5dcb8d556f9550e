/*
 * Turns mono or stereo samples into 1024-sample frames at a reduced rate and describes a frame by
 * its power in frequency bands. setSampleRate picks the input routine and must run before input,
 * which calls it through a pointer; restart then opens a frame. Samples pass through up to three
 * halving filter stages into append, and a compute call windows the filled frame, transforms it
 * and sums squared magnitudes. All of this shares one block holding frame, spectrum and window.
 * The spectrum region doubles as scratch for the input routines, so feeding overwrites the last
 * transform, while computing destroys the frame.
 */
#include "SpectralAnalyzer.h"

#include "platform/audio/AudioBatch.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace
{
    constexpr int32_t kN = cSpectralAnalyzer::kFrameSize;
    constexpr int32_t kHalf = kN / 2;
    // Each of the three is used twice and the odd centre tap adds 0.5, so the gain for a constant
    // input is 2 * (0.30057803 - 0.06358381 + 0.01300578) + 0.5 = 1. Changing one alone shifts the
    // level at every stage.
    constexpr float kC1 = 0.30057803f;
    constexpr float kC2 = -0.06358381f;
    constexpr float kC3 = 0.01300578f;

    // One halfband stage over pairs of the input (an odd last sample is dropped); the output may
    // be the input itself. Returns the number of outputs.
    int32_t runStage(float* ioState, const float* iSource, int32_t iCount, float* oOut)
    {
        float s0 = ioState[0];
        float s1 = ioState[1];
        float s2 = ioState[2];
        float s3 = ioState[3];
        float s4 = ioState[4];
        const float half = ioState[5];
        const float c1 = ioState[6];
        const float c2 = ioState[7];
        const float c3 = ioState[8];
        const int32_t pairs = iCount / 2;
        for (int32_t m = 0; m < pairs; ++m)
        {
            // Both inputs are read before output m is written, and m never exceeds 2m, which is
            // what allows source and output to be the same array.
            const float e = iSource[2 * m];
            const float o = iSource[2 * m + 1];
            // The states are partial sums of outputs still to come. They must be updated from s4
            // down to s0, since each needs its neighbour's value from the previous pair. Unrolled,
            // y[m] = c3 e[m] + c2 e[m-1] + c1 e[m-2] + half o[m-3] + c1 e[m-3] + c2 e[m-4] + c3
            // e[m-5], a symmetric filter in which the odd samples need a single multiplication.
            const float y = c3 * e + s4;
            s4 = c2 * e + s3;
            s3 = c1 * e + s2;
            s2 = c1 * e + s1 + half * o;
            s1 = c2 * e + s0;
            s0 = c3 * e;
            oOut[m] = y;
        }
        // Saving the sums lets the next piece of input continue where this one stopped.
        ioState[0] = s0;
        ioState[1] = s1;
        ioState[2] = s2;
        ioState[3] = s3;
        ioState[4] = s4;
        return pairs;
    }

    double sqr(double iValue) { return iValue * iValue; }
}

cSpectralFingerprint& cSpectralFingerprint::operator=(const cSpectralFingerprint& iOther)
{
    if (iOther.fValid)
        std::copy(iOther.fValues, iOther.fValues + kNumValues, fValues);
    fValid = iOther.fValid;
    fEnergy = iOther.fEnergy;
    fTag = iOther.fTag;
    return *this;
}

float cSpectralFingerprint::similarity(const cSpectralFingerprint& iA, const cSpectralFingerprint& iB)
{
    if (!iA.fValid || !iB.fValid)
        return 0.0f;
    double sum = 0.0;
    for (int i = 0; i < kNumValues; ++i)
        sum += sqr(static_cast<double>(iA.fValues[i]) - static_cast<double>(iB.fValues[i]));
    return static_cast<float>(1.0 - std::sqrt(sum));
}

std::vector<double> makeGeometricSeries(double iFirst, double iLast, int iCount)
{
    std::vector<double> series;
    if (iCount < 1)
        return series;
    series.reserve(static_cast<size_t>(iCount));
    // The exponent is divided by the count, not by count - 1, so iLast itself is not reached: 1 to
    // 512 in 9 steps has the ratio 2 and gives 1, 2, 4 up to 256. Both ends must be nonzero and of
    // the same sign for the logarithm.
    const double step = std::exp(std::log(iLast / iFirst) / iCount);
    double value = iFirst;
    for (int i = 0; i < iCount; ++i)
    {
        series.push_back(value);
        value *= step;
    }
    return series;
}

cSpectralBands::cSpectralBands(int iBandCount)
{
    if (iBandCount < 1)
        throw std::invalid_argument("cSpectralBands: band count " + std::to_string(iBandCount) + " is below 1");
    fValues.assign(static_cast<size_t>(iBandCount), 0.0f);
    fWidths = makeGeometricSeries(1.0, 512.0, iBandCount);
    double sum = 0.0;
    for (const double e : fWidths)
        sum += e;
    // Scales the series to cover bins 1 to 511. Three bands start as 1, 8 and 64 with the sum 73,
    // and the factor 511 / 73 = 7 makes them 7, 56 and 448.
    for (double& e : fWidths)
        e = e * 511.0 / sum;
}

float spectralCentroid(const std::vector<float>& iValues)
{
    const size_t n = iValues.size();
    if (n < 2)
        return 0.0f;
    float total = 0.0f;
    float weighted = 0.0f;
    for (size_t i = 0; i < n; ++i)
    {
        total += iValues[i];
        weighted += static_cast<float>(i + 1) * iValues[i];
    }
    // Also keeps the division below from running with a zero total.
    if (total == 0.0f)
        return 0.0f;
    // The weights count from 1, so 1 is taken off before scaling: for the values 0, 0, 1 the
    // quotient is 3 and the result (3 - 1) / 2 = 1.
    return (weighted / total - 1.0f) / static_cast<float>(n - 1);
}

cSpectralAnalyzer::cSpectralAnalyzer() : fFFT(kN)
{
    fWork = static_cast<float*>(Block::allocAlignedStorage(sizeof(float) * 3 * kN));
    std::memset(fWork, 0, sizeof(float) * 3 * kN);
    fCursor = frame();
    float* w = window();
    for (int32_t k = 0; k < kHalf; ++k)
    {
        // The argument starts at k + 1, so the outermost samples keep a small weight instead of
        // being zeroed, and the mirrored write makes the window symmetric.
        const float value = static_cast<float>(0.5 * (1.0 - std::cos(0.0061299372 * (k + 1))));
        w[k] = value;
        w[kN - 1 - k] = value;
    }
    for (auto& stage : fStages)
    {
        // The first five floats are the running sums; the four after them are the coefficients
        // runStage loads, which stay fixed from here on.
        std::fill(stage, stage + 5, 0.0f);
        stage[5] = 0.5f;
        stage[6] = kC1;
        stage[7] = kC2;
        stage[8] = kC3;
    }
}

cSpectralAnalyzer::~cSpectralAnalyzer()
{
    void* storage = fWork;
    Block::freeAlignedStorage(&storage);
}

void cSpectralAnalyzer::setSampleRate(float iSampleRate, int32_t iChannels)
{
    const bool mono = iChannels == 1;
    if (iSampleRate < 36000.0f)
    {
        fFactor = 1;
        fInput = mono ? &inputMonoDiv1 : &inputStereoDiv1;
    }
    else if (iSampleRate < 72000.0f)
    {
        fFactor = 2;
        fInput = mono ? &inputMonoDiv2 : &inputStereoDiv2;
    }
    else if (iSampleRate < 144000.0f)
    {
        fFactor = 4;
        fInput = mono ? &inputMonoDiv4 : &inputStereoDiv4;
    }
    else
    {
        fFactor = 8;
        fInput = mono ? &inputMonoDiv8 : &inputStereoDiv8;
    }
    // Clears as many stages as the factor has halvings: for 4 the test passes for s = 0 and 1.
    // Only the sums are reset, not the coefficients, and the frame cursor is left to restart.
    for (int s = 0; s < 3 && (1 << s) < fFactor; ++s)
        std::fill(fStages[s], fStages[s] + 5, 0.0f);
}

void cSpectralAnalyzer::restart(int32_t iTag)
{
    fCursor = frame();
    fTag = iTag;
}

void cSpectralAnalyzer::append(const float* iSource, int32_t iCount)
{
    // The space left in the frame bounds the copy, so an overlong feed cannot run into the
    // spectrum region that follows.
    const int32_t room = static_cast<int32_t>(frame() + kN - fCursor);
    const int32_t count = std::min(iCount, room);
    if (count <= 0)
        return;
    std::memmove(fCursor, iSource, sizeof(float) * static_cast<size_t>(count));
    fCursor += count;
}

void cSpectralAnalyzer::decimate(const float* iSource, int32_t iCount, int iStages)
{
    // The first stage reads the caller's samples and the later ones work in place on the scratch.
    // iStages must be at least 1, because append takes its data from the scratch, and iCount at
    // most 1024 so that the region is not overrun.
    float* scratch = spectrum();
    int32_t count = iCount;
    const float* source = iSource;
    for (int s = 0; s < iStages; ++s)
    {
        count = runStage(fStages[s], source, count, scratch);
        source = scratch;
    }
    append(scratch, count);
}

// The mono routines work through the input in pieces of 1024 frames, a multiple of 8, so every
// piece splits into whole pairs at every stage and the result equals one pass over all of it.
void cSpectralAnalyzer::inputMonoDiv1(cSpectralAnalyzer& ioAnalyzer, const float* iLeft, const float*, int32_t iFrames)
{
    ioAnalyzer.append(iLeft, iFrames);
}

void cSpectralAnalyzer::inputMonoDiv2(cSpectralAnalyzer& ioAnalyzer, const float* iLeft, const float*, int32_t iFrames)
{
    for (int32_t done = 0; done < iFrames; done += kN)
        ioAnalyzer.decimate(iLeft + done, std::min(kN, iFrames - done), 1);
}

void cSpectralAnalyzer::inputMonoDiv4(cSpectralAnalyzer& ioAnalyzer, const float* iLeft, const float*, int32_t iFrames)
{
    for (int32_t done = 0; done < iFrames; done += kN)
        ioAnalyzer.decimate(iLeft + done, std::min(kN, iFrames - done), 2);
}

void cSpectralAnalyzer::inputMonoDiv8(cSpectralAnalyzer& ioAnalyzer, const float* iLeft, const float*, int32_t iFrames)
{
    // Fewer than 8 frames cannot yield one output after three halvings; returning here also leaves
    // the stage sums untouched.
    if (iFrames < 8)
        return;
    for (int32_t done = 0; done < iFrames; done += kN)
        ioAnalyzer.decimate(iLeft + done, std::min(kN, iFrames - done), 3);
}

namespace
{
    // Sums the two channels into the scratch region, a piece of at most 1024 frames at a time.
    template <typename tThen>
    void sumStereo(float* oScratch, const float* iLeft, const float* iRight, int32_t iFrames, tThen iThen)
    {
        for (int32_t done = 0; done < iFrames; done += kN)
        {
            const int32_t count = std::min(kN, iFrames - done);
            // The channels are added without halving, so identical channels give twice the level
            // of the same signal fed as mono.
            for (int32_t i = 0; i < count; ++i)
                oScratch[i] = iLeft[done + i] + iRight[done + i];
            iThen(count);
        }
    }
}

void cSpectralAnalyzer::inputStereoDiv1(cSpectralAnalyzer& ioAnalyzer, const float* iLeft, const float* iRight,
                                        int32_t iFrames)
{
    float* scratch = ioAnalyzer.spectrum();
    sumStereo(scratch, iLeft, iRight, iFrames, [&](int32_t iCount) { ioAnalyzer.append(scratch, iCount); });
}

void cSpectralAnalyzer::inputStereoDiv2(cSpectralAnalyzer& ioAnalyzer, const float* iLeft, const float* iRight,
                                        int32_t iFrames)
{
    float* scratch = ioAnalyzer.spectrum();
    // The summed piece already lies in the scratch that decimate writes to, so even its first
    // stage runs in place.
    sumStereo(scratch, iLeft, iRight, iFrames, [&](int32_t iCount) { ioAnalyzer.decimate(scratch, iCount, 1); });
}

void cSpectralAnalyzer::inputStereoDiv4(cSpectralAnalyzer& ioAnalyzer, const float* iLeft, const float* iRight,
                                        int32_t iFrames)
{
    float* scratch = ioAnalyzer.spectrum();
    sumStereo(scratch, iLeft, iRight, iFrames, [&](int32_t iCount) { ioAnalyzer.decimate(scratch, iCount, 2); });
}

void cSpectralAnalyzer::inputStereoDiv8(cSpectralAnalyzer& ioAnalyzer, const float* iLeft, const float* iRight,
                                        int32_t iFrames)
{
    if (iFrames < 8)
        return;
    float* scratch = ioAnalyzer.spectrum();
    sumStereo(scratch, iLeft, iRight, iFrames, [&](int32_t iCount) { ioAnalyzer.decimate(scratch, iCount, 3); });
}

void cSpectralAnalyzer::windowAndTransform()
{
    float* f = frame();
    const float* w = window();
    // All 1024 positions are used whatever the cursor says, and the product replaces the samples,
    // so a second call on the same frame would apply the window twice.
    for (int32_t i = 0; i < kN; ++i)
        f[i] *= w[i];
    fFFT.forward(f, spectrum());
}

// The power spectrum (DC^2 + Nyquist^2 in bin 0, no imaginary parts) transformed back gives the
// autocorrelation of the windowed frame; its mean magnitude says how periodic the frame is.
float cSpectralAnalyzer::autocorrelationSum()
{
    const float* v = spectrum();
    float* a = frame();
    for (int32_t i = 0; i < kHalf; ++i)
        a[i] = v[i] * v[i] + v[i + kHalf] * v[i + kHalf];
    // Zeroing the upper half clears the imaginary parts and, in its first slot, the Nyquist value
    // that has been folded into bin 0.
    std::fill(a + kHalf, a + kN, 0.0f);
    fFFT.inverse(a, a);
    float sum = 0.0f;
    for (int32_t i = 0; i < kN; ++i)
        sum += std::fabs(a[i]);
    return sum / static_cast<float>(kN);
}

void cSpectralAnalyzer::computeFingerprint(cSpectralFingerprint& oFingerprint)
{
    windowAndTransform();
    const float* v = spectrum();
    float total = 0.0f;
    for (int band = 0; band < cSpectralFingerprint::kNumValues; ++band)
    {
        float sum = 0.0f;
        // Band b covers bins 2^b to 2^(b+1) - 1: band 0 is bin 1 alone and band 8 is bins 256 to
        // 511. Bin 0 is skipped because it pairs DC with Nyquist.
        for (int32_t k = 1 << band; k < (2 << band); ++k)
            sum += v[k] * v[k] + v[kHalf + k] * v[kHalf + k];
        oFingerprint.fValues[band] = std::sqrt(sum);
        total += sum;
    }
    oFingerprint.fValid = total > 0.0f;
    if (oFingerprint.fValid)
    {
        const float norm = std::sqrt(total);
        for (float& value : oFingerprint.fValues)
            value /= norm;
    }
    oFingerprint.fEnergy = std::sqrt(total) / 512.0f;
    oFingerprint.fTag = fTag;
}

void cSpectralAnalyzer::computeBands(cSpectralBands& ioBands, bool iNormalise)
{
    windowAndTransform();
    // Must follow the transform and may precede the band sums, since it overwrites the frame but
    // only reads the spectrum.
    ioBands.fAutocorrelationSum = autocorrelationSum();
    const float* v = spectrum();
    auto power = [v](int32_t iBin) { return v[iBin] * v[iBin] + v[kHalf + iBin] * v[kHalf + iBin]; };
    const size_t bandCount = ioBands.fValues.size();
    float total = 0.0f;
    // Nine bands have the widths 1, 2, 4 up to 256, so the octave limits are taken directly as
    // integers, without depending on how the computed widths round.
    if (bandCount == 9)
    {
        for (int band = 0; band < 9; ++band)
        {
            float sum = 0.0f;
            for (int32_t k = 1 << band; k < (2 << band); ++k)
                sum += power(k);
            ioBands.fValues[static_cast<size_t>(band)] = std::sqrt(sum);
            total += sum;
        }
    }
    else if (bandCount > 0)
    {
        // Narrow low bands must take a whole bin: their mean power is scaled to the nominal width so
        // that they do not weigh more than the wide ones.
        int32_t used = 0;
        for (size_t band = 0; band < bandCount; ++band)
        {
            const double width = ioBands.fWidths[band];
            // Tracks the bins not yet taken. The last band receives whatever remains, and once the
            // bins run out further bands get a count of 0 and the value 0.
            const int32_t free = (kHalf - 1) - used;
            int32_t count = band + 1 == bandCount ? free : std::min(std::max(1, static_cast<int32_t>(width)), free);
            float sum = 0.0f;
            for (int32_t k = 0; k < count; ++k)
                sum += power(1 + used + k);
            used += count;
            // Mean power per bin times the nominal width: a band 0.4 wide takes one bin and counts
            // 0.4 of its power, while one 2.7 wide takes two bins and scales their sum by 1.35.
            const float t = count > 0 ? static_cast<float>(width * sum / count) : 0.0f;
            ioBands.fValues[band] = std::sqrt(t);
            total += t;
        }
    }
    ioBands.fValid = total > 0.0f;
    // Without normalising, or for a frame without power, fEnergy keeps its former value.
    if (ioBands.fValid && iNormalise)
    {
        const float norm = std::sqrt(total);
        for (float& value : ioBands.fValues)
            value /= norm;
        ioBands.fEnergy = norm / 512.0f;
    }
}
