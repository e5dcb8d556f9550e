/*
 * Stands in for a streamed sample held in memory and supplies repeatable random data to the voice
 * tests. A test builds the supplier from two channels, sets its public fields to choose chunking,
 * alignment, readiness and level, and hands it to a stream. Each read or request then updates
 * counters and a log that the test can inspect afterwards. The random generators depend on nothing
 * but their seed, so two runs from the same seed see the same data.
 */
#pragma once
// Aids of the voice tests: a supplier over two float vectors that records what it is asked, and
// random EQ sets.

#include "platform/audio/PWSampler/VoiceSignal.h"
#include "platform/audio/dsp/SampleDataSupplier.h"

#include <cstdint>
#include <string>
#include <vector>

namespace VoiceTest
{
    // Comparable by value, so a whole log of requests can be checked against an expected vector
    // with one ==.
    struct cRequest
    {
        int32_t fPriority;
        int32_t fPosition;
        int32_t fCount;
        bool operator==(const cRequest& iOther) const
        {
            return fPriority == iOther.fPriority && fPosition == iOther.fPosition && fCount == iOther.fCount;
        }
    };

    class cVectorSupplier : public iAESampleDataSupplier
    {
    public:
        cVectorSupplier(std::vector<float> iLeft, std::vector<float> iRight, float iRate = 44100.0f)
            : fLeft(std::move(iLeft)), fRight(std::move(iRight)), fRate(iRate)
        {
        }
        const std::string& GetName() const override { return fName; }
        bool IsMono() const override { return false; }
        // The left channel alone sets the length; a shorter right channel reads as zeros past its
        // end.
        int32_t GetNumFrames() const override
        {
            ++fFrameCountAsks;
            return static_cast<int32_t>(fLeft.size());
        }
        float GetSampleRate() const override { return fRate; }
        // Rounds down to a multiple of fAlign, which must not be 0: with fAlign 8, position 21
        // becomes 16. The default of 1 leaves positions unchanged.
        int32_t AlignReadPosition(int32_t iPosition) const override { return iPosition - iPosition % fAlign; }
        bool IsDataReady(int32_t iPosition, int32_t iCount) override { return fReady; }
        bool RequestData(int32_t iPriority, int32_t iPosition, int32_t iCount) override
        {
            // Logged in call order and accepted whatever fReady says; no data is loaded here.
            fRequests.push_back({iPriority, iPosition, iCount});
            return true;
        }
        int32_t ReadStereo(int32_t iPosition, int32_t iCount, float* oLeft, float* oRight) override
        {
            ++fReads;
            // Like a streamed sample, a read stops at the next multiple of fChunk.
            if (fChunk > 0)
            {
                // With fChunk 300, a read of 100 frames at 250 stops at 300 and returns 50; the
                // next one, at 300, can run to 600. A read from a negative position stops at 0.
                // Callers must therefore go on from the returned count, not the one they asked
                // for.
                const int32_t next = (iPosition >= 0 ? iPosition / fChunk + 1 : 0) * fChunk;
                if (next > iPosition && next - iPosition < iCount)
                    iCount = next - iPosition;
            }
            // Counts the frames delivered after the cut, not those requested.
            fFramesRead += iCount;
            for (int32_t i = 0; i < iCount; ++i)
            {
                oLeft[i] = at(fLeft, iPosition + i);
                oRight[i] = at(fRight, iPosition + i);
            }
            return iCount;
        }
        float GetLevelAt(int32_t) const override { return fLevel; }
        int32_t GetLoudestPosition() const override { return 0; }
        void AddUse(int32_t iDelta) override { fUses += iDelta; }
        int32_t ProcessLoadJob(const cAESampleJob& iJob, int32_t) override { return iJob.fNumClusters; }
        void Unload(int32_t) override {}

        // Zero outside the data, so reads before the start or past the end still fill their whole
        // count with silence.
        static float at(const std::vector<float>& iData, int64_t iIndex)
        {
            return iIndex >= 0 && iIndex < static_cast<int64_t>(iData.size()) ? iData[size_t(iIndex)] : 0.0f;
        }

        std::vector<float> fLeft;
        std::vector<float> fRight;
        float fRate;
        std::string fName = "vector";
        int32_t fAlign = 1;
        int32_t fChunk = 0;
        bool fReady = true;
        float fLevel = 1.0f;
        int32_t fUses = 0;
        int32_t fReads = 0;
        int64_t fFramesRead = 0;
        // Mutable because the const GetNumFrames counts its calls here.
        mutable int32_t fFrameCountAsks = 0;
        std::vector<cRequest> fRequests;
    };

    // Deterministic values in -1..1.
    inline std::vector<float> noise(size_t iCount, uint32_t iSeed)
    {
        std::vector<float> values(iCount);
        uint32_t s = iSeed;
        for (float& v : values)
        {
            s = s * 214013u + 2531011u;
            // The 15 bits kept run from 0 to 32767, so dividing by 16383.5 gives 0 to 2 and the
            // result includes both -1 and 1.
            v = static_cast<float>((s >> 16) & 0x7FFF) / 16383.5f - 1.0f;
        }
        return values;
    }

    // Random EQ sets: some bands off, some at 0 dB, frequencies across the band and Qs from broad
    // to narrow.
    struct cRandomEQ
    {
        uint32_t fSeed = 11;
        float next()
        {
            fSeed = fSeed * 1664525u + 1013904223u;
            // The upper 24 bits fit a float exactly, which keeps the result in [0, 1) without
            // rounding up to 1.
            return float(fSeed >> 8) / float(1u << 24);
        }
        Block::cAEVoiceEQSet set()
        {
            Block::cAEVoiceEQSet set;
            for (int band = 0; band < Block::cAEVoiceEQSet::kBands; ++band)
            {
                set.fEnabled[band] = next() < 0.6f;
                // Both gains get the same value, the one the coefficients below are designed for.
                // Non-zero gains lie between -6 and 6 dB.
                set.fGain[band] = set.fLastGain[band] = next() < 0.2f ? 0.0f : 12.0f * next() - 6.0f;
                set.fCoefficients[band].design(cBiquadCoefficients::eKind_PeakingDb, 0.005f + 0.4f * next(),
                                               0.3f + 3.0f * next(), set.fGain[band]);
            }
            return set;
        }
        // Envelope values, a third of them 1.
        void envelope(float* oValues)
        {
            // Writes eight values, so oValues needs room for them.
            for (int block = 0; block < 8; ++block)
                oValues[block] = next() < 0.3f ? 1.0f : next();
        }
    };

    // Exact comparison of the last gains and coefficients; fEnabled and fGain are not compared, so
    // sets differing only there count as the same.
    inline bool sameSets(const Block::cAEVoiceEQSet& iA, const Block::cAEVoiceEQSet& iB)
    {
        for (int band = 0; band < Block::cAEVoiceEQSet::kBands; ++band)
        {
            const cBiquadCoefficients& a = iA.fCoefficients[band];
            const cBiquadCoefficients& b = iB.fCoefficients[band];
            if (iA.fLastGain[band] != iB.fLastGain[band] || a.fB0 != b.fB0 || a.fB1 != b.fB1 || a.fB2 != b.fB2 ||
                a.fA1 != b.fA1 || a.fA2 != b.fA2)
                return false;
        }
        return true;
    }
}
