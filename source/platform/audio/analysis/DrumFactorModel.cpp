/*
 * Reduces a mono sound to a record of seven features and lets a small neural network rate such
 * records. computeFeatures derives its frame sizes from the sample rate, has prepareTables build
 * the matching FFTs and windows, then works in stages: block energies, onset, transient start,
 * periodicity, decay, band envelopes and later onsets. The stages build on each other, since the
 * transient position steers all that follow it. estimate works on finished records and can first
 * replace the network by a newly trained one. fFrame and fSpectrum are scratch shared by the FFT
 * stages, so one object cannot run two analyses at once.
 */
#include "DrumFactorModel.h"
#include "platform/common/MathConstants.h"

#include "platform/audio/dsp/RealFFT.h"
#include "platform/common/Exceptions.h"
#include "platform/common/NumericUtils.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <stdexcept>

namespace
{
    using QVR::Math::kTwoPiF;
    constexpr int kBandCount = 24;

    [[noreturn]] void fail(const char* iText)
    {
        throw std::runtime_error(iText);
    }

    // Runs a one-pole low-pass forward and then backward, so the delay of one direction is offset
    // by the other and peaks stay near their place. The state s is not reset at the turns: the
    // backward run starts from the level the forward run ended with, scaled down if iScaled is
    // set.
    void smoothForwardBackward(std::vector<float>& ioValues, float iA, int iPasses, bool iScaled)
    {
        const float b = 1.0f - iA;
        const float c = iScaled ? 0.5f * std::sqrt(iA) : 1.0f;
        float s = 0.0f;
        for (int pass = 0; pass < iPasses; ++pass)
        {
            for (float& v : ioValues)
            {
                s = iA * s + b * v;
                v = s;
            }
            s = s * c;
            for (size_t j = ioValues.size(); j-- > 0;)
            {
                s = iA * s + b * ioValues[j];
                ioValues[j] = s;
            }
            s = s * c;
        }
    }

    // Weights bins by (1 - u^2)^2, which is 1 at the centre and 0 at iWidth away. Centre 10 and
    // width 1.5 take bins 9 to 11 with weights of about 0.31, 1 and 0.31. A band wholly above the
    // last bin sums to 0.
    float biweightBandSum(const float* iValues, int32_t iCount, float iCentre, float iWidth)
    {
        const int32_t first = std::max(0, static_cast<int32_t>(iCentre - iWidth + 1.0f));
        const int32_t end = std::min(iCount, static_cast<int32_t>(iCentre + iWidth + 1.0f));
        float sum = 0.0f;
        for (int32_t i = first; i < end; ++i)
        {
            const float u = (static_cast<float>(i) - iCentre) / iWidth;
            const float k = 1.0f - u * u;
            sum += iValues[i] * (k * k);
        }
        return sum;
    }

    // Index of the first maximum (a later element wins only when strictly greater).
    template <typename F>
    int32_t firstMaxIndex(int32_t iCount, F iValue)
    {
        int32_t best = 0;
        for (int32_t i = 1; i < iCount; ++i)
            if (iValue(i) > iValue(best))
                best = i;
        return best;
    }

    // |X(k)|^2 for k = 0 .. N/2 from the real FFT's layout.
    void addPowerSpectrum(const std::vector<float>& iSpectrum, int32_t iSize, float* ioPower)
    {
        // Real parts lie at 0 to half and the imaginary part of bin k at half + k; bins 0 and half
        // have none. The powers are added, so callers zero the target first and can accumulate
        // frames.
        const int32_t half = iSize / 2;
        ioPower[0] += iSpectrum[0] * iSpectrum[0];
        ioPower[half] += iSpectrum[half] * iSpectrum[half];
        for (int32_t k = 1; k < half; ++k)
            ioPower[k] += iSpectrum[k] * iSpectrum[k] + iSpectrum[half + k] * iSpectrum[half + k];
    }
}

cDrumFactorModel::cDrumFactorModel(const char* iNetworkText) : fNetwork(cNeuralNetwork::fromText(iNetworkText))
{
    const size_t inputs = fNetwork->layers.front()->size;
    const size_t outputs = fNetwork->layers.back()->size;
    // estimate passes each record as a row of seven floats, so a network with more inputs would
    // read past the record. It also reads output 1, hence the minimum of two outputs.
    if (inputs < 1 || inputs > 7)
        THROW(xQZFormatException("DrumFactor network has " + std::to_string(inputs) + " inputs (1 to 7 allowed)"));
    if (outputs < 2)
        THROW(xQZFormatException("DrumFactor network has " + std::to_string(outputs) +
                                 " outputs (at least 2 needed)"));
}

// Defined here because cRealFFT is only forward-declared in the header and the unique_ptr members
// need the full type to delete it.
cDrumFactorModel::~cDrumFactorModel() = default;

cDrumFactorSizes cDrumFactorModel::sizesFor(float iSampleRate)
{
    // Written as a negation so that a NaN rate is refused too.
    if (!(iSampleRate > 0.0f))
        throw std::invalid_argument("DrumFactor: invalid sample rate");
    const float e1 = std::round(std::log2(0.05f * iSampleRate));
    const float e2 = std::round(std::log2(0.0125f * iSampleRate));
    // Frames of one sample or of millions are no sound's analysis.
    if (e2 < 1.0f || e1 > 22.0f)
        throw std::invalid_argument("DrumFactor: invalid sample rate");
    // At 44100 Hz, 0.05 s is 2205 samples and rounds to 2^11, so fW1 = 2048, fN1 = 4096 and fH1 =
    // 1365. The band frame is 512 with a hop of 256, and fK = 12, fL = 138 and fHold = 97.
    cDrumFactorSizes s;
    s.fW1 = 1 << static_cast<int>(e1);
    s.fN1 = 2 * s.fW1;
    s.fH1 = s.fN1 / 3;
    s.fW2 = 1 << static_cast<int>(e2);
    s.fHop = s.fW2 / 2;
    s.fTb = 32.0f / iSampleRate;
    const float th = static_cast<float>(s.fHop) / iSampleRate;
    s.fK = static_cast<int32_t>(0.07f / th + 0.5f);
    s.fL = static_cast<int32_t>(0.1f / s.fTb + 0.7f);
    s.fHold = static_cast<int32_t>(0.07f / s.fTb + 1.0f);
    return s;
}

void cDrumFactorModel::prepareTables(const cDrumFactorSizes& iSizes)
{
    // Tables depend on the frame sizes alone, so they are rebuilt only when a size changes.
    // Different rates that round to the same power of two share them.
    if (!fAnalysisFFT || fAnalysisFFT->getSize() != iSizes.fN1)
    {
        const int32_t w1 = iSizes.fW1;
        const int32_t n1 = iSizes.fN1;
        fAnalysisFFT = std::make_unique<cRealFFT>(n1);
        fAnalysisWindow.resize(w1);
        for (int32_t i = 0; i < w1; ++i)
            fAnalysisWindow[i] = 0.5f - 0.42f * std::cos(kTwoPiF * (static_cast<float>(i) + 0.5f) / w1);
        // The window's own autocorrelation shows how much the taper shrinks each lag, and dividing
        // by it evens that out. Padding to twice the window length keeps the lags from wrapping
        // round. The weight is 1 at lag 0, and the 0.1 * r0 term holds it to about 11 where the
        // overlap vanishes.
        std::vector<float> frame(n1, 0.0f), spectrum(n1), power(n1, 0.0f);
        std::copy(fAnalysisWindow.begin(), fAnalysisWindow.end(), frame.begin());
        fAnalysisFFT->forward(frame.data(), spectrum.data());
        addPowerSpectrum(spectrum, n1, power.data());
        fAnalysisFFT->inverse(power.data(), frame.data());
        const float r0 = frame[0];
        fLagWeights.resize(w1);
        for (int32_t i = 0; i < w1; ++i)
            fLagWeights[i] = 1.1f * r0 / (0.1f * r0 + frame[i]);
    }
    if (!fBandFFT || fBandFFT->getSize() != iSizes.fW2)
    {
        const int32_t w2 = iSizes.fW2;
        fBandFFT = std::make_unique<cRealFFT>(w2);
        fBandWindow.resize(w2);
        for (int32_t i = 0; i < w2; ++i)
            fBandWindow[i] = 0.5f - 0.5f * std::cos(kTwoPiF * (static_cast<float>(i) + 0.5f) / w2);
    }
}

void cDrumFactorModel::computeFeatures(cDrumFactorFeatures& oFeatures, const float* iSamples, int32_t iCount,
                                       float iSampleRate)
{
    // Sizes and tables must be ready before any stage runs; a bad rate throws here, before the
    // record is touched.
    const cDrumFactorSizes sz = sizesFor(iSampleRate);
    prepareTables(sz);
    const float sr = iSampleRate;
    const float* x = iSamples;
    const int32_t n = std::max(iCount, 0);
    if (n > 0 && !x)
        throw std::invalid_argument("DrumFactor: no samples");

    // B: block energies through a band-pass around 2 kHz.
    const int32_t nb = n / 32;
    const float tb = sz.fTb;
    std::vector<float> e(nb, 0.0f);
    {
        // The cap keeps w0 below pi at low rates, so std::sin(w0) stays positive and the division
        // below is valid. It acts below about 4167 Hz.
        const float f = std::min(2000.0f / sr, 0.48f);
        const float w0 = kTwoPiF * f;
        const float alpha = std::sin(w0) * std::sinh(std::log(2.0f) / 2.0f * 4.0f * w0 / std::sin(w0));
        const float a0 = 1.0f + alpha;
        const float a1 = -2.0f * std::cos(w0) / a0;
        const float a2 = (1.0f - alpha) / a0;
        const float b0 = alpha / a0;
        const float b2 = -alpha / a0;
        // The filter state runs on across block borders, so the blocks are cuts of one continuous
        // output. Samples after the last full block of 32 are left out.
        float w1 = 0.0f, w2 = 0.0f;
        for (int32_t k = 0; k < nb; ++k)
        {
            float sum = 0.0f;
            for (int32_t t = 32 * k; t < 32 * k + 32; ++t)
            {
                const float w = x[t] - a1 * w1 - a2 * w2;
                w2 = w1;
                w1 = w;
                const float y = b0 * w + b2 * w2;
                sum += y * y;
            }
            e[k] = sum;
        }
    }
    float eMax = 0.0f;
    for (float v : e)
        eMax = std::max(eMax, v);

    // C: onset.
    int32_t k0 = -1;
    // The onset block is the first within 70 dB of the loudest. Fewer than 32 samples give no
    // block, so k0 stays -1.
    for (int32_t k = 0; k < nb; ++k)
        if (e[k] >= 1e-7f * eMax)
        {
            k0 = k;
            break;
        }
    if (k0 < 0)
        fail("Too quiet audio");
    {
        // The search starts one block early, as the sound may begin just before the block that
        // passed the threshold. For k0 = 10 it covers samples 288 to 351. If no sample exceeds
        // 0.001, the loudest one is taken.
        const int32_t s0 = std::max(32 * k0 - 32, 0);
        const int32_t m = std::min(n - s0, 64);
        int32_t i = -1;
        for (int32_t j = 0; j < m; ++j)
            if (std::fabs(x[s0 + j]) > 0.001f)
            {
                i = j;
                break;
            }
        if (i < 0)
            i = m > 0 ? firstMaxIndex(m, [&](int32_t j) { return std::fabs(x[s0 + j]); }) : 0;
        oFeatures.fOnsetTime = static_cast<float>(s0 + i) / sr;
        if (oFeatures.fOnsetTime < 0.0f)
            fail("Too quiet audio");
    }

    // D: smoothed envelope, the steepest rise, the masked stretch before it and the transient start.
    std::vector<float> e2 = e;
    // Smooths with a 30 ms time constant. The raw energies in e are still needed for the masking
    // test and the decay.
    smoothForwardBackward(e2, std::exp(-tb / 0.03f), 2, false);
    const int32_t o = firstMaxIndex(nb, [&](int32_t j) { return e2[j]; });
    int32_t best = -1;
    {
        std::vector<float> e3(nb);
        float m = 0.0f, bestRise = -1.0f;
        for (int32_t j = 0; j < nb; ++j)
        {
            m = std::max(m, e2[j]);
            e3[j] = m;
            // Compares the running maximum with its value fL blocks (0.1 s) earlier; nearer the
            // start the rise is measured from 0. The strict comparison keeps the earliest of equal
            // rises, and starting bestRise at -1 lets even a flat envelope yield a block.
            const float rise = j >= sz.fL ? m - e3[j - sz.fL] : m;
            if (rise > bestRise)
            {
                bestRise = rise;
                best = j;
            }
        }
    }
    if (best < 0)
        fail("Temporal masking error");
    const float floorLevel = std::pow(10.0f, -fFloorDb / 10.0f) * eMax;
    int32_t idx;
    {
        const float g = std::pow(10.0f, -fMaskingLevelDb / 10.0f);
        // The size table's hold at the default masking time.
        const int32_t hold = static_cast<int32_t>(fMaskingTime / sz.fTb + 1.0f);
        int32_t c = 0;
        idx = -1;
        // Walks back from the steepest rise, counting consecutive blocks whose raw energy lies
        // under the masking level, which is the smoothed envelope less 15 dB by default but not
        // below the floor. Once the run is long enough, j + c is the first block after it: j = 50
        // with c = 97 gives block 147.
        for (int32_t j = best - 1; j >= 0; --j)
        {
            const float level = g * e2[j] > floorLevel ? g * e2[j] : floorLevel;
            c = level > e[j] ? c + 1 : 0;
            if (c >= hold)
            {
                idx = j + c;
                break;
            }
        }
        // No run was long enough. A shorter run that reaches block 0 covers blocks 0 to c - 1, so
        // c is again the block after it.
        if (idx < 0)
            idx = c;
    }
    int32_t transient;
    {
        // Looks through blocks idx - 3 to idx for the exact sample; block 147 gives samples 4608
        // to 4735, cut at the end of the sound. The loudest sample stands in when none passes the
        // level.
        const int32_t start = std::max((idx - 3) * 32, 0);
        const int32_t m2 = std::min(n - start, 128);
        int32_t i = -1;
        for (int32_t j = 0; j < m2; ++j)
            if (std::fabs(x[start + j]) > floorLevel)
            {
                i = j;
                break;
            }
        if (i < 0)
            i = m2 > 0 ? firstMaxIndex(m2, [&](int32_t j) { return std::fabs(x[start + j]); }) : 0;
        transient = start + i;
    }
    oFeatures.fTransientTime = static_cast<float>(transient) / sr;
    const int32_t tBlock = static_cast<int32_t>(oFeatures.fTransientTime / tb);
    // The smoothed peak can come before the transient start; the clamp then gives 0 instead of the
    // root of a negative number.
    oFeatures.fAttack = std::sqrt(std::max(static_cast<float>(o) * tb - oFeatures.fTransientTime, 0.0f));

    // E: periodicity from the summed power spectra of up to eight frames after the transient.
    {
        const int32_t w1 = sz.fW1, n1 = sz.fN1, h1 = sz.fH1;
        // A short sound still gets one frame, padded with zeros. At 44100 Hz, 4096 samples with
        // the transient at 0 give (4096 - 1024) / 1365 = 2 frames.
        const int32_t frames = std::min(std::max((n - w1 / 2 - transient) / h1, 1), 8);
        std::vector<float> acc(n1, 0.0f);
        fFrame.assign(n1, 0.0f);
        fSpectrum.resize(n1);
        for (int32_t s = 0; s < frames; ++s)
        {
            const int32_t pos = transient + s * h1;
            const int32_t c = std::max(std::min(n - pos, w1), 0);
            std::fill(fFrame.begin(), fFrame.end(), 0.0f);
            for (int32_t i = 0; i < c; ++i)
                fFrame[i] = x[pos + i] * fAnalysisWindow[i];
            // The first half of the first frame stays unwindowed, since the window's rise would
            // fade out the attack that begins there.
            if (s == 0)
                for (int32_t i = 0; i < std::min(c, w1 / 2); ++i)
                    fFrame[i] = x[pos + i];
            fAnalysisFFT->forward(fFrame.data(), fSpectrum.data());
            addPowerSpectrum(fSpectrum, n1, acc.data());
        }
        // The imaginary half stays zero: the inverse is the autocorrelation.
        fAnalysisFFT->inverse(acc.data(), fFrame.data());
        std::vector<float>& r = fFrame;
        for (int32_t i = 0; i < w1; ++i)
            r[i] *= fLagWeights[i];
        // Steps past the peak around lag 0, which would otherwise win the search below. The limit
        // sinks with the curve: at r[j] = 0.12 * r[0] it drops from 0.1 to 0.084 * r[0], so a slow
        // decline is followed further down.
        float h = 0.1f * r[0];
        int32_t j = std::min(10, w1);
        while (j < w1 && r[j] > h)
        {
            h = std::max(0.0f, std::min(h, 0.7f * r[j]));
            ++j;
        }
        float mVal;
        int32_t lag;
        if (j >= w1)
        {
            // The curve never fell to the limit, so no period is found. The value 0 gives the
            // lowest salience, and the lag just beyond the range gives a low pitch, about -0.28 at
            // 44100 Hz.
            mVal = 0.0f;
            lag = w1 + 100;
        }
        else
        {
            const int32_t f = firstMaxIndex(w1 - j, [&](int32_t q) { return r[j + q]; });
            mVal = r[j + f];
            lag = j + f;
        }
        const float sal = mVal / (r[0] + 1e-20f);
        // The lag weights can lift a value above r[0], by up to about 11 times, so results over 1
        // are accepted here and cut to 1 below.
        if (sal < 0.0f || sal >= 12.0f)
            fail("Salience out of reasonable range");
        // Spreads 0 to 1 over the tangent: 0.5 becomes 0, and the ends go to about -12.7 and 12.7.
        // The factor stays under pi, which keeps the angle clear of the pole.
        oFeatures.fSalience =
            std::tan(static_cast<float>(static_cast<double>(std::min(sal, 1.0f) - 0.5f) * 2.9845130443573));
        // A lag of 401 samples at 44100 Hz is 110 Hz, one octave above 55 Hz, and gives 0.2.
        oFeatures.fPitch = std::log2(sr / static_cast<float>(lag) / 55.0f) / 5.0f;
    }

    // F: decay.
    {
        // The tiny start value of b avoids dividing by zero in a silent tail. Two equally strong
        // blocks, at the transient and 100 blocks later, average 50 blocks or 0.036 s, and the
        // root is 0.19.
        float a = 0.0f, b = 1e-20f;
        for (int32_t k = std::max(tBlock, 0); k < nb; ++k)
        {
            a += static_cast<float>(k - tBlock) * e[k];
            b += e[k];
        }
        oFeatures.fDecay = tBlock >= nb ? 0.0f : std::sqrt(a * tb / b);
    }

    // G: 24 band envelopes summed over a 70 ms ring.
    const int32_t w2 = sz.fW2, hop = sz.fHop, kRing = std::max(sz.fK, 1);
    const int32_t nF = n / hop;
    const float th = static_cast<float>(hop) / sr;
    const float binHz = sr / static_cast<float>(w2);
    float centre[kBandCount], width[kBandCount];
    {
        // Spaces the centres evenly on a logarithmic scale from 100 Hz to 12 kHz. Widths grow with
        // frequency but stay at 1.5 bins or more, so that narrow low bands still catch a bin.
        const float u0 = std::log(1.44f) / 0.11f;
        const float u1 = std::log(53.8f) / 0.11f;
        const float du = (u1 - u0) / 23.0f;
        for (int b = 0; b < kBandCount; ++b)
        {
            const float fc = (std::exp(0.11f * (u0 + static_cast<float>(b) * du)) - 1.0f) * 25.0f / 0.11f;
            centre[b] = fc / binHz;
            width[b] = std::max(1.5f * (25.0f + 0.11f * fc) / binHz, 1.5f);
        }
    }
    std::vector<float> ring(static_cast<size_t>(kRing) * kBandCount, 0.0f);
    std::vector<float> spec(static_cast<size_t>(nF) * kBandCount, 0.0f);
    float bandMax[kBandCount] = {};
    float pMax = 0.0f, oMax = 0.0f;
    {
        fFrame.assign(w2, 0.0f);
        fSpectrum.resize(w2);
        std::vector<float> power(w2 / 2 + 1);
        for (int32_t i = 0; i < nF; ++i)
        {
            // Frame i is centred on sample i * hop, so the first frame reaches half a frame before
            // the sound and is filled with zeros there.
            const int32_t first = (i - 1) * hop;
            for (int32_t p = 0; p < w2; ++p)
            {
                const int32_t t = first + p;
                fFrame[p] = t >= 0 && t < n ? x[t] * fBandWindow[p] : 0.0f;
            }
            fBandFFT->forward(fFrame.data(), fSpectrum.data());
            std::fill(power.begin(), power.end(), 0.0f);
            addPowerSpectrum(fSpectrum, w2, power.data());
            // Overwrites the oldest frame, so the sum over the ring covers the last kRing frames.
            // Slots not yet filled are 0, which keeps the first rows low.
            float* slot = &ring[static_cast<size_t>(i % kRing) * kBandCount];
            for (int b = 0; b < kBandCount; ++b)
            {
                const float v = biweightBandSum(power.data(), w2 / 2 + 1, centre[b], width[b]);
                if (v < 0.0f || !(v < 1e9f))
                    fail("Late transient out of bounds");
                slot[b] = v;
            }
            float* row = &spec[static_cast<size_t>(i) * kBandCount];
            float rowMax = 0.0f, rowSum = 0.0f;
            for (int b = 0; b < kBandCount; ++b)
            {
                float sum = 0.0f;
                for (int32_t q = 0; q < kRing; ++q)
                    sum += ring[static_cast<size_t>(q) * kBandCount + b];
                // The fourth root compresses the range: 10000 times the power gives 10 times the
                // value.
                row[b] = std::sqrt(std::sqrt(sum));
                bandMax[b] = std::max(bandMax[b], row[b]);
                rowMax = std::max(rowMax, row[b]);
                rowSum += row[b];
            }
            pMax = std::max(pMax, rowMax);
            oMax = std::max(oMax, rowSum);
        }
    }

    // H: novelty and the strength of a later onset.
    {
        std::vector<float> novelty(nF, 0.0f);
        for (int32_t i = 0; i < nF; ++i)
        {
            // Row i + kRing sums frames i + 1 to i + kRing, while row i - 1 ends before frame i,
            // so the two share no frame. Near the end the last row is used.
            const float* ahead = &spec[static_cast<size_t>(std::min(i + kRing, nF - 1)) * kBandCount];
            float d = 0.0f;
            for (int b = 0; b < kBandCount; ++b)
            {
                const double p = i > 0 ? spec[static_cast<size_t>(i - 1) * kBandCount + b] : 0.0;
                // A band counts only if it clearly exceeds its past and a share of the maxima.
                // With both maxima at 1, a rise from 0 to 1 adds 1 - 1.3 * 0.11 = 0.857, while a
                // rise from 0.7 to 1 adds nothing.
                const float bracket = static_cast<float>(0.1 * bandMax[b] + 0.01 * pMax + p);
                d += std::max(0.0f, ahead[b] - 1.3f * bracket);
            }
            novelty[i] = std::min(1.0f, 1.3f * d / (oMax + 1e-20f));
        }
        const int32_t mi = nF > 0 ? firstMaxIndex(nF, [&](int32_t j) { return novelty[j]; }) : -1;
        const float nMax = mi >= 0 ? novelty[mi] : 0.0f;
        // The main onset is the first local peak above 30 % of the maximum, or the maximum itself,
        // but never earlier than the transient. With no frames h starts at -1 and late stays 0.
        int32_t h = mi;
        for (int32_t j = 1; j <= mi - 2; ++j)
            if (novelty[j] > std::max(novelty[j - 1], novelty[j + 1]) && novelty[j] > 0.3f * nMax)
            {
                h = j;
                break;
            }
        h = std::max(h, transient / hop);
        float late = 0.0f;
        for (int32_t i = std::max(h, 0); i < nF; ++i)
        {
            // Novelty within 0.1 s of the main onset counts as 0, and later novelty gains weight:
            // 0.3 s after it, t = 0.2 and the weight is one half.
            const float t = std::max(static_cast<float>(i - h) * th - 0.1f, 0.0f);
            late = std::max(late, t * novelty[i] / (t + 0.2f));
            if (late > 1.0f)
                fail("late transient normalization error");
        }
        oFeatures.fLateTransient = late;
    }

    // I: bounds (a NaN fails too).
    const float all[] = {oFeatures.fSalience,     oFeatures.fDecay,      oFeatures.fPitch,        oFeatures.fAttack,
                         oFeatures.fLateTransient, oFeatures.fOnsetTime, oFeatures.fTransientTime};
    for (float v : all)
        if (!(v < 1e10f))
            fail("DrumFactor feature out of bounds");
}

void cDrumFactorModel::estimate(const cDrumFactorFeatures* iRecords, int32_t iCount, bool iVerbose, float* oOut,
                                const int32_t* iLabels)
{
    if (iCount <= 0 || !iRecords)
        return;
    const size_t n = static_cast<size_t>(iCount);
    std::vector<const float*> rows(n);
    // The address of the first field serves as the start of a float row; the network reads as many
    // values as its first layer has.
    for (size_t i = 0; i < n; ++i)
        rows[i] = &iRecords[i].fSalience;

    if (iLabels)
    {
        std::vector<float> targetValues(2 * n, 0.0f);
        std::vector<const float*> targets(n);
        for (size_t i = 0; i < n; ++i)
        {
            // Label 1 becomes the pair 0, 1 and any other label 1, 0. targets points into this
            // vector, so it must not be resized afterwards.
            targetValues[2 * i + (iLabels[i] == 1 ? 1 : 0)] = 1.0f;
            targets[i] = &targetValues[2 * i];
        }
        teqSrand(static_cast<uint32_t>(std::time(nullptr)));
        // The new network replaces the loaded one for later calls as well.
        fNetwork = cNeuralNetwork::create(5, 2, {16, 16}, {"relu", "sigmoid"}, 2, "softmax");
        const size_t batch = std::min<size_t>(n, 64);
        // 100 records give 5000 steps in batches of 64; the cap is reached at 1300 records.
        const size_t steps = std::min<size_t>(50 * n, 65000);
        if (iVerbose)
            std::printf("Training model with %d datapoints, batchSize=%d, numIterations=%d:\n", iCount,
                        static_cast<int>(batch), static_cast<int>(steps));
        // Training gets its own list, so whatever it does to the order, rows still matches the
        // records and oOut[i] belongs to record i.
        std::vector<const float*> trainRows = rows;
        fNetwork->train(trainRows, targets, 0, batch, 0.4f, static_cast<float>(steps) / 10.0f, 0.0f, 0.9f, steps,
                        true, iVerbose ? 1000 : 0);
    }

    const clock_t started = std::clock();
    fNetwork->forwardRows(n, fNetwork->layers.front()->size, rows.data());
    if (iVerbose)
    {
        const double seconds = static_cast<double>(std::clock() - started) / CLOCKS_PER_SEC;
        std::printf("DrumFactor estimation: %d sounds in %g seconds (%g/sec)\n", iCount, seconds,
                    static_cast<double>(iCount) / seconds);
    }
    if (oOut)
        for (size_t i = 0; i < n; ++i)
            oOut[i] = fNetwork->output().at(i, 1);
}
