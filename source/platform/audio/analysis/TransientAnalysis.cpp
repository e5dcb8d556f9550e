/*
 * Finds the onsets in a mono or stereo buffer and describes each by strength, peak, band spectrum
 * and loudness. analyze high-passes the signal block by block and compares a fast with a slow
 * follower of its magnitude; where the fast one leads by enough, it places an onset and has the
 * spectral analyser describe the audio after it. The same pass builds a peak and a strength
 * envelope. postProcess then thins the records and makes their values relative to the strongest or
 * loudest, calling measureLoudness on the stretch up to the next onset. The two getters read the
 * stored records and the peak envelope, so they need an earlier analyze call.
 */
#include "TransientAnalysis.h"
#include "platform/common/MathConstants.h"

#include "SpectralAnalyzer.h"

#include "platform/audio/AudioBatch.h"
#include "platform/common/NumericUtils.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace
{
    using QVR::Math::kPi;
    // fBlockBuffer is allocated with 128 floats, so this must not grow beyond that.
    constexpr int kBlock = 64;

    // Direct form II over every channel of a channel-major buffer.
    class cLoudnessBiquad
    {
    public:
        // Expects coefficients already divided by a0. They are worked out in double and rounded to
        // float only here.
        cLoudnessBiquad(double iB0, double iB1, double iB2, double iA1, double iA2)
            : fB0(static_cast<float>(iB0)), fB1(static_cast<float>(iB1)), fB2(static_cast<float>(iB2)),
              fA1(static_cast<float>(iA1)), fA2(static_cast<float>(iA2))
        {
        }

        // The delay values live inside the channel loop, so each channel of every call starts from
        // rest. Input and output may be the same memory, because x[n] is read before y[n] is
        // written.
        void process(const float* const* iInput, float* oOutput, int iChannelCount, int iFrames) const
        {
            for (int c = 0; c < iChannelCount; ++c)
            {
                const float* x = iInput[c];
                float* y = oOutput + static_cast<size_t>(c) * static_cast<size_t>(iFrames);
                float w1 = 0.0f;
                float w2 = 0.0f;
                for (int n = 0; n < iFrames; ++n)
                {
                    const float w = x[n] - fA1 * w1 - fA2 * w2;
                    y[n] = fB0 * w + fB1 * w1 + fB2 * w2;
                    w2 = w1;
                    w1 = w;
                }
            }
        }

    private:
        float fB0, fB1, fB2, fA1, fA2;
    };

    float toDb(float iValue) { return 20.0f * std::log10(iValue); }
}

float measureLoudness(const float* const* iChannels, int iChannelCount, int iFrames, float iSampleRate,
                      float iWindowSeconds, float iShelfGainDb)
{
    if (iChannelCount < 1 || iChannelCount > 8)
        throw std::invalid_argument("measureLoudness: " + std::to_string(iChannelCount) +
                                    " channels (1 to 8 are supported)");
    // Comes before the sample rate check, so an empty slice gives the floor value even with an
    // invalid rate.
    if (iFrames <= 0)
        return -300.0f;
    // Written as a negation so that NaN is rejected too.
    if (!(iSampleRate > 0.0f))
        throw std::invalid_argument("measureLoudness: invalid sample rate");

    const double q2 = 2.0 * 0.70710678 + 1e-20;
    // The cap at 0.5 keeps the corner at or below half the sample rate when the rate is very low.
    double w = 2.0 * kPi * std::min(50.0 / iSampleRate, 0.5);
    double alpha = std::sin(w) / q2;
    double a0 = 1.0 + alpha;
    const cLoudnessBiquad highPass((1.0 + std::cos(w)) / 2.0 / a0, -(1.0 + std::cos(w)) / a0,
                                   (1.0 + std::cos(w)) / 2.0 / a0, -2.0 * std::cos(w) / a0, (1.0 - alpha) / a0);

    // The square root of the shelf's amplitude gain, hence 40 rather than 20: the filter reaches a
    // * a at high frequencies, about 1.059 for 0.5 dB.
    const double a = std::pow(10.0, iShelfGainDb / 40.0);
    w = 2.0 * kPi * std::min(1500.0 / iSampleRate, 0.5);
    alpha = std::sin(w) / q2;
    const double cw = std::cos(w);
    const double sa = 2.0 * std::sqrt(a) * alpha;
    a0 = (a + 1.0) - (a - 1.0) * cw + sa;
    const cLoudnessBiquad shelf(a * ((a + 1.0) + (a - 1.0) * cw + sa) / a0, -2.0 * a * ((a - 1.0) + (a + 1.0) * cw) / a0,
                                a * ((a + 1.0) + (a - 1.0) * cw - sa) / a0, 2.0 * ((a - 1.0) - (a + 1.0) * cw) / a0,
                                ((a + 1.0) - (a - 1.0) * cw - sa) / a0);

    const size_t frames = static_cast<size_t>(iFrames);
    std::vector<float> work(frames * static_cast<size_t>(iChannelCount), 0.0f);
    highPass.process(iChannels, work.data(), iChannelCount, iFrames);
    std::vector<const float*> filtered(static_cast<size_t>(iChannelCount));
    for (int c = 0; c < iChannelCount; ++c)
        filtered[static_cast<size_t>(c)] = work.data() + static_cast<size_t>(c) * frames;
    // Runs in place: filtered points into work, so after this call the same pointers deliver the
    // signal with both filters applied.
    shelf.process(filtered.data(), work.data(), iChannelCount, iFrames);

    // The window in samples, at least one so that the decay and the division below stay defined.
    const double k = std::max(static_cast<double>(iSampleRate) * iWindowSeconds, 1.0);
    const double decay = std::exp(-1.0 / k);
    double mean = 1e-25;
    double highest = 0.0;
    bool sounding = false;
    for (size_t n = 0; n < frames; ++n)
    {
        double sum = 0.0;
        for (int c = 0; c < iChannelCount; ++c)
        {
            const double y = filtered[static_cast<size_t>(c)][n];
            sum += y * y;
        }
        sounding = sounding || sum > 0.0;
        // A leaky sum rather than an average: under a steady input it settles near k times the
        // power, which the final division by k undoes. A slice much shorter than the window does
        // not get that far and reads lower.
        mean = mean * decay + sum;
        highest = std::max(highest, mean);
    }
    // Digital silence is the floor, whatever the window: the seed of the mean only keeps the
    // logarithm finite.
    if (!sounding)
        return -300.0f;
    // A steady mono sine of amplitude 1 after filtering has the power 0.5, so highest nears 0.5 k,
    // the logarithm nears 0 and the result about -0.691. Dividing by the channel count averages
    // the power over the channels.
    const double loudness = 10.0 * std::log10(2.0 * highest / (iChannelCount * k)) - 0.691;
    return static_cast<float>(std::max(loudness, -300.0));
}

cTransientAnalysis::cTransientAnalysis()
{
    fFilter.fFrequency = -1.0f;
    fFilter.fMaxFrequency = 0.45f;
    fFilter.fDamping = 1.0f;
    fFilter.fMaxDamping = 1.0f;
    fFilter.fF = 1.0f;
    fFilter.fEffectiveDamping = 1.0f;
    fBlockBuffer = static_cast<float*>(Block::allocAlignedStorage(sizeof(float) * 128));
    std::fill(fBlockBuffer, fBlockBuffer + 128, 0.0f);
}

cTransientAnalysis::~cTransientAnalysis()
{
    void* storage = fBlockBuffer;
    Block::freeAlignedStorage(&storage);
}

void cTransientAnalysis::analyze(const float* const iChannels[2], int iChannelCount, int iSampleRate, int iFrameCount,
                                 int iEnvelopePoints, float iFilterPosition, float iSensitivity, float iCollapseTime,
                                 float iLoudnessWindow, int iBandCount)
{
    if (iChannelCount != 1 && iChannelCount != 2)
        throw std::invalid_argument("cTransientAnalysis::analyze: channel count " + std::to_string(iChannelCount) +
                                    " (1 or 2 are supported)");
    if (iChannels == nullptr || iChannels[0] == nullptr || (iChannelCount == 2 && iChannels[1] == nullptr))
        throw std::invalid_argument("cTransientAnalysis::analyze: missing channel data");
    if (iFrameCount < 0)
        throw std::invalid_argument("cTransientAnalysis::analyze: negative frame count");
    if (iEnvelopePoints < 1)
        throw std::invalid_argument("cTransientAnalysis::analyze: envelope points " + std::to_string(iEnvelopePoints) +
                                    " (at least 1 is needed)");
    if (iSampleRate < 1)
        throw std::invalid_argument("cTransientAnalysis::analyze: invalid sample rate");
    // Built before a member is touched, so a call rejected by these checks leaves the results of
    // the previous analysis in place.
    cSpectralBands bands(iBandCount);  // throws for a band count below 1

    const float* left = iChannels[0];
    const float* right = iChannelCount == 2 ? iChannels[1] : nullptr;
    const float sampleRate = static_cast<float>(iSampleRate);
    const float frequency = fFilterRange[0] + (fFilterRange[1] - fFilterRange[0]) * iFilterPosition;
    // A larger mapped sensitivity lowers the threshold: 0.75 gives (1 - 0.75) * 4 = 1. The ratio
    // below is a square root minus 1, so passing 1 takes a fast follower more than four times the
    // slow one.
    const float threshold =
        (1.0f - (fSensitivityRange[0] + (fSensitivityRange[1] - fSensitivityRange[0]) * iSensitivity)) * 4.0f;
    // Holds input frames per envelope point: 1000 frames and 100 points give 10.
    const float pointsPerFrame = static_cast<float>(iFrameCount) / static_cast<float>(iEnvelopePoints);

    fFrameCount = iFrameCount;
    fSampleRate = iSampleRate;
    fEnvelopePoints = iEnvelopePoints;
    fTransients.clear();
    fPeakEnvelope.clear();
    fTransientEnvelope.clear();
    fBandValues.clear();

    cSpectralAnalyzer analyzer;
    // Set to one channel, so the spectrum of an onset comes from the left channel even for stereo
    // input.
    analyzer.setSampleRate(sampleRate, 1);
    const int32_t frameInput = analyzer.getFrameInputLength();

    // One-pole smoothing: the rate is per second, and a larger one makes the follower forget
    // sooner. The two weights add up to 1, so a constant input is reproduced at its own level.
    fFast.fC = std::exp(-fRates[0] / sampleRate);
    fFast.fOneMinusC = 1.0f - fFast.fC;
    fSlow.fC = std::exp(-fRates[1] / sampleRate);
    fSlow.fOneMinusC = 1.0f - fSlow.fC;
    fFilter.setFrequency(frequency / sampleRate);
    fLeftState = cFilterState();
    fRightState = cFilterState();
    fFast.fState = 0.0f;
    fSlow.fState = 0.0f;

    const float f = fFilter.fF;
    const float q = fFilter.fEffectiveDamping;
    int32_t hold = 0;
    const int32_t holdSamples = truncToInt32(sampleRate * 0.02f + 0.5f);
    const int32_t peakSpan = truncToInt32(sampleRate * 0.02f);
    const int32_t crossingSpan = truncToInt32(sampleRate * 0.01f);
    int32_t lastQuiet = 0;
    float previousGate = 0.0f;
    float follower = 0.0f;
    float peakAccumulator = 0.0f;
    float strengthAccumulator = 0.0f;
    float peakCountdown = pointsPerFrame;
    float strengthCountdown = pointsPerFrame;

    auto highPass = [f, q](cFilterState& ioState, float iInput) {
        ioState.fLow += f * ioState.fBand;
        ioState.fHigh = iInput - q * ioState.fBand - ioState.fLow;
        ioState.fBand += f * ioState.fHigh;
        // Adding and subtracting the constant rounds away values far smaller than it, so a fading
        // state reaches zero instead of lingering as tiny floats. Cancelling the two terms would
        // lose this.
        ioState.fBand = (ioState.fBand + 0.0001f) - 0.0001f;
        return ioState.fHigh;
    };
    // A sample of exactly zero counts as neither sign, so a step to or from zero is not a
    // crossing.
    auto opposite = [](float iA, float iB) { return (iA > 0.0f && iB < 0.0f) || (iA < 0.0f && iB > 0.0f); };

    for (int32_t blockStart = 0; blockStart < iFrameCount; blockStart += kBlock)
    {
        const int32_t blockLength = std::min(kBlock, iFrameCount - blockStart);
        for (int32_t k = 0; k < blockLength; ++k)
        {
            const int32_t i = blockStart + k;
            peakAccumulator = std::max(peakAccumulator, std::fabs(left[i]));
            float v = std::fabs(highPass(fLeftState, left[i]));
            if (right != nullptr)
            {
                peakAccumulator = std::max(peakAccumulator, std::fabs(right[i]));
                v = std::max(v, std::fabs(highPass(fRightState, right[i])));
            }
            // The louder of the two filtered channels drives the detection, so an onset in either
            // one can trigger.
            fBlockBuffer[k] = v;
            peakCountdown -= 1.0f;
            // The test is below zero, so with 10 frames per point the first point closes after 11
            // samples and later ones after 10 each. The fractional remainder is carried over,
            // which keeps the points from drifting.
            if (peakCountdown < 0.0f)
            {
                fPeakEnvelope.push_back(peakAccumulator);
                peakAccumulator = 0.0f;
                peakCountdown += pointsPerFrame;
            }
        }
        for (int32_t k = 0; k < blockLength; ++k)
        {
            const int32_t i = blockStart + k;
            // The offset keeps both followers above zero, so the ratio below stays defined in
            // digital silence.
            const float h = fBlockBuffer[k] + 0.00001f;
            fFast.fState = fFast.fC * fFast.fState + fFast.fOneMinusC * h;
            fSlow.fState = fSlow.fC * fSlow.fState + fSlow.fOneMinusC * h;
            const float ratio = std::sqrt(fFast.fState / fSlow.fState) - 1.0f;
            if (h > follower)
                follower = h;
            else
            {
                // Rises at once and falls by 0.2 percent a sample. This level lets the conditions
                // below ignore near-silence, where the ratio alone could still be large.
                follower *= 0.998f;
                if (follower < 0.00001f)
                    follower = 0.0f;
            }
            strengthAccumulator = std::max(strengthAccumulator, std::max(ratio, 0.0f));
            strengthCountdown -= 1.0f;
            if (strengthCountdown < 0.0f)
            {
                // The same scale as the threshold: a ratio of 4 or more fills the range.
                fTransientEnvelope.push_back(std::min(std::max(strengthAccumulator * 0.25f, 0.0f), 1.0f));
                strengthAccumulator = 0.0f;
                strengthCountdown += pointsPerFrame;
            }

            // A trigger must be loud enough, steep enough and outside the hold of the last one.
            // The margin of 1024 frames also keeps the crossing search in bounds, as it begins one
            // sample past start.
            if (follower > 0.01f && ratio > threshold && hold == 0 && i + 1024 < iFrameCount)
            {
                // The onset is the gate crossing when it lies within 30 ms, then the sample after
                // the nearest zero crossing within 10 ms before it.
                int32_t start = static_cast<float>(i - lastQuiet) < sampleRate * 0.03f ? lastQuiet : i;
                // Bounds the search at the start of the buffer: for start = 2 at most three steps
                // are taken, p runs 3, 2, 1, and p - 1 does not go below 0. If no crossing is
                // found, start stays as it was.
                const int32_t steps = std::min(start + 1, crossingSpan);
                for (int32_t n = 1; n <= steps; ++n)
                {
                    const int32_t p = start + 2 - n;
                    if (opposite(left[p - 1], left[p]) || (right != nullptr && opposite(right[p - 1], right[p])))
                    {
                        start = p;
                        break;
                    }
                }
                // The analyser needs a whole frame of input after the onset. If too little is
                // left, nothing is recorded and hold stays 0, so later samples may trigger again.
                if (iFrameCount - start > frameInput)
                {
                    analyzer.restart(start);
                    analyzer.input(left + start, nullptr, frameInput);
                    analyzer.computeBands(bands, true);
                    cTransientRecord record;
                    record.fSamplePos = start;
                    record.fSamplePosFrac = static_cast<double>(start) / iFrameCount;
                    record.fFpEnergy = toDb(bands.fEnergy);
                    record.fTransVal = std::fabs(ratio);
                    const int32_t end = std::min(start + peakSpan, iFrameCount);
                    for (int32_t s = start; s < end; ++s)
                    {
                        record.fPeakVal = std::max(record.fPeakVal, std::fabs(left[s]));
                        if (right != nullptr)
                            record.fPeakVal = std::max(record.fPeakVal, std::fabs(right[s]));
                    }
                    fTransients.push_back(record);
                    fBandValues.push_back(bands.fValues);
                    hold = holdSamples;
                }
            }
            // hold becomes nonzero only after a record has been pushed, so back() is valid here.
            // The strength keeps growing to the highest ratio within the hold time.
            if (hold != 0)
                fTransients.back().fTransVal = std::max(fTransients.back().fTransVal, ratio);

            // Clamping also absorbs the minus infinity that toDb gives for a follower of 0.
            const float db = std::min(std::max(toDb(follower), -50.0f), 10.0f);
            // Weights the ratio by level, from 0 at -50 dB to 1.2 at 10 dB. A ratio of 0.04 at -20
            // dB gives 0.01 * 0.6 = 0.006, just over the gate limit.
            const float gate = (ratio >= 0.0f ? ratio * 0.25f : 0.0f) * (db + 50.0f) / 50.0f;
            // Remembers the latest upward crossing of the gate. This runs after the onset test, so
            // a trigger sees crossings of earlier samples.
            if (previousGate <= 0.005623f && gate > 0.005623f)
                lastQuiet = i;
            previousGate = gate;
            hold = std::max(hold - 1, 0);
        }
    }
    // Adds the unfinished last point: 1000 frames for 100 points close only 99 in the loop. A
    // buffer with no frames still ends up with one point of value 0.
    if (static_cast<int32_t>(fPeakEnvelope.size()) != iEnvelopePoints)
        fPeakEnvelope.push_back(peakAccumulator);
    if (static_cast<int32_t>(fTransientEnvelope.size()) != iEnvelopePoints)
        fTransientEnvelope.push_back(std::min(std::max(strengthAccumulator * 0.25f, 0.0f), 1.0f));

    postProcess(iChannels, iChannelCount, iCollapseTime, iLoudnessWindow, iBandCount);
}

void cTransientAnalysis::postProcess(const float* const iChannels[2], int iChannelCount, float iCollapseTime,
                                     float iLoudnessWindow, int iBandCount)
{
    // The first of a run of equal onsets survives, with its band values.
    std::vector<cTransientRecord> records;
    std::vector<std::vector<float>> bandValues;
    // Two triggers can land on the same onset, because the hold lasts 20 ms while a gate crossing
    // is accepted up to 30 ms back.
    for (size_t r = 0; r < fTransients.size(); ++r)
        if (records.empty() || fTransients[r].fSamplePos != records.back().fSamplePos)
        {
            records.push_back(fTransients[r]);
            bandValues.push_back(std::move(fBandValues[r]));
        }

    // Within the collapse time of a record only the largest peak survives (the earlier on ties);
    // the distance is measured from the record that opened the run.
    const int32_t span = truncToInt32(static_cast<float>(fSampleRate) * iCollapseTime);
    for (size_t r = 0; r + 1 < records.size(); ++r)
    {
        // A peak of 0 marks a record as removed. With peaks 0.5, 0.8, 0.6 in one span, the second
        // clears the first and then the third is cleared against the second. The survivor later
        // opens a run of its own.
        if (records[r].fPeakVal == 0.0f)
            continue;
        size_t survivor = r;
        for (size_t j = r + 1; j < records.size() && records[j].fSamplePos - records[r].fSamplePos < span; ++j)
        {
            if (records[j].fPeakVal > records[survivor].fPeakVal)
            {
                records[survivor].fPeakVal = 0.0f;
                survivor = j;
            }
            else
                records[j].fPeakVal = 0.0f;
        }
    }
    fTransients.clear();
    fBandValues.clear();
    // Records and band values are kept in step by index. A record whose peak was 0 from the start
    // is dropped here as well.
    for (size_t r = 0; r < records.size(); ++r)
        if (records[r].fPeakVal != 0.0f)
        {
            fTransients.push_back(records[r]);
            fBandValues.push_back(std::move(bandValues[r]));
        }
    if (fTransients.empty())
        return;

    float strongest = 0.0f;
    float loudestBands = -1000.0f;
    for (const cTransientRecord& record : fTransients)
    {
        strongest = std::max(strongest, record.fTransVal);
        loudestBands = std::max(loudestBands, record.fFpEnergy);
    }
    const float* channels[2] = {iChannels[0], iChannelCount == 2 ? iChannels[1] : iChannels[0]};
    float loudest = -10000.0f;
    for (size_t r = 0; r < fTransients.size(); ++r)
    {
        cTransientRecord& record = fTransients[r];
        if (strongest > 0.0f)
            record.fTransVal /= strongest;
        record.fSpectralCentroid = iBandCount > 1 ? spectralCentroid(fBandValues[r]) : 0.0f;
        record.fFpEnergy -= loudestBands;
        // Each slice ends where the next surviving onset begins, which is why loudness is measured
        // after the thinning.
        const int32_t end = r + 1 < fTransients.size() ? fTransients[r + 1].fSamplePos : fFrameCount;
        const float* slice[2] = {channels[0] + record.fSamplePos, channels[1] + record.fSamplePos};
        record.fLUFS = measureLoudness(slice, iChannelCount, end - record.fSamplePos, static_cast<float>(fSampleRate),
                                       iLoudnessWindow, 0.5f);
        loudest = std::max(loudest, record.fLUFS);
    }
    // Needs a second pass, since the loudest slice is known only now; it ends at 0 and the others
    // below it.
    for (cTransientRecord& record : fTransients)
        record.fLUFS -= loudest;
}

float cTransientAnalysis::getHalfAmpPos(int iIndex) const
{
    const std::vector<float>& e = fPeakEnvelope;
    const int32_t n = static_cast<int32_t>(e.size());
    if (iIndex < 0 || static_cast<size_t>(iIndex) >= fTransients.size() || n == 0 || fFrameCount <= 0)
        return 0.0f;
    auto pointOf = [&](int iRecord) {
        // Rounds to the nearest envelope point: frame 256 of 1000 with 100 points gives 25.6 +
        // 0.5, so point 26.
        const double position = static_cast<double>(fTransients[static_cast<size_t>(iRecord)].fSamplePos) * n /
                                    fFrameCount + 0.5;
        return std::min(std::max(static_cast<int32_t>(position), 0), n - 1);
    };
    const int32_t p = pointOf(iIndex);
    float peak = e[static_cast<size_t>(p)];
    float half = peak * 0.5f;
    int32_t last = n - 1;
    if (static_cast<size_t>(iIndex) + 1 < fTransients.size())
    {
        const int32_t next = pointOf(iIndex + 1);
        // Stops the search before the next onset's point. If both onsets share a point, the search
        // may run to the end of the envelope.
        if (p < next && next <= last)
            last = next - 1;
    }
    int32_t j = p;
    bool stopped = false;
    for (; j <= last; ++j)
    {
        const auto below = [&](int32_t iPoint) { return iPoint >= n || e[static_cast<size_t>(iPoint)] <= half; };
        // Three points in a row must be at or below half, so a short dip does not end the decay.
        // Points past the end of the envelope count as below.
        if (below(j) && below(j + 1) && below(j + 2))
        {
            stopped = true;
            break;
        }
        // The peak may come after the onset point, and the half level follows it. For 0.2, 1.0,
        // 0.8, 0.4, 0.3, 0.2 the half level moves from 0.1 to 0.5 and the search stops at the
        // fourth point, 3 steps on.
        if (e[static_cast<size_t>(j)] > peak)
        {
            peak = e[static_cast<size_t>(j)];
            half = peak * 0.5f;
        }
    }
    float steps = static_cast<float>(j - p);
    const float value = e[static_cast<size_t>(stopped ? j : last)];
    // Applies only when the search ran out before the half level, since a stopped one has a value
    // at or below half. The fall is extended in a straight line: 4 steps from peak 1.0 down to
    // 0.75 cover half the way to 0.5, so the result is 8.
    if (value > half && value < peak)
        steps = steps / ((peak - value) / (peak - half));
    return static_cast<float>(fFrameCount) * steps / static_cast<float>(n);
}

float cTransientAnalysis::getTransientLength(int iIndex) const
{
    // The small term keeps the logarithm finite: a length of 0, also returned for an invalid
    // index, gives about -13.8.
    return std::log(getHalfAmpPos(iIndex) / static_cast<float>(fSampleRate) + 1e-6f);
}
