// The 32-byte form of the voices' signal chain fuses its multiply-adds: its values and memories
// stay within kAEFusedChainBound of the portable (16-byte) form's over batches that follow one
// another, for random EQ sets and envelopes (and sets of no peaking design), every filter type, with and without the drive, for a
// voice's units together and a unit alone, with filter dampings down to the tuned filters' least;
// and the bound is tight enough that a reference with one band skipped or one coefficient 0.01 off
// lies outside it.

#include "VoiceTestSupport.h"

#include "platform/audio/PWSampler/VoiceUnits.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

using namespace Block;
using VoiceTest::cRandomEQ;

namespace
{
    // A voice's units with their batch values: up to four quads and the mono unit.
    struct cChainVoice
    {
        cAEVoiceEQSet fEQ;
        cAEVoiceQuadUnit fUnits[4];
        cAEVoiceMonoUnit fMono;
        std::array<std::array<tAEFloat4, kVoiceBatchFrames>, 4> fLanes;
        std::array<float, kVoiceBatchFrames> fMonoValues;

        // One batch of the chain at iBytes-wide vectors.
        void run(int iBytes, int iQuads, bool iMono, cAEVoiceUnitControls iControls)
        {
            useVoiceVectorBytes(iBytes);
            cAEVoiceQuadUnit* units[4];
            tAEFloat4* lanes[4];
            for (int u = 0; u < iQuads; ++u)
            {
                units[u] = &fUnits[u];
                lanes[u] = fLanes[size_t(u)].data();
            }
            iControls.fEQ = &fEQ;
            cAEVoiceQuadUnit::cMonoSignal mono;
            mono.fUnit = &fMono;
            mono.fValues = fMonoValues.data();
            mono.fEQ = &fEQ;
            cAEVoiceQuadUnit::runSignals(units, lanes, iQuads, iControls, iMono ? &mono : nullptr);
        }

        // Another voice's EQ set, batch values and memories (the units hold streams, which do not copy).
        void copyFrom(const cChainVoice& iOther)
        {
            fEQ = iOther.fEQ;
            fLanes = iOther.fLanes;
            fMonoValues = iOther.fMonoValues;
            for (int u = 0; u < 4; ++u)
                fUnits[u].fFilter = iOther.fUnits[u].fFilter;
            fMono.fFilter = iOther.fMono.fFilter;
        }
    };

    // The largest distance between the fused and the portable run's values and memories, in
    // units of 1 + the largest of the batch's input values (iPeak) and the portable run's results.
    double deviation(const cChainVoice& iFused, const cChainVoice& iPortable, int iQuads, bool iMono, double iPeak)
    {
        double largest = 0.0;
        auto take = [&largest](float iA, float iB) {
            const double d = std::fabs(double(iA) - double(iB));
            largest = std::isnan(d) ? HUGE_VAL : std::max(largest, d);
        };
        auto takeMemories = [&take](const auto& iA, const auto& iB) {
            const float* a = reinterpret_cast<const float*>(&iA);
            const float* b = reinterpret_cast<const float*>(&iB);
            for (size_t i = 0; i < sizeof(iA) / sizeof(float); ++i)
                take(a[i], b[i]);
        };
        for (int u = 0; u < iQuads; ++u)
        {
            for (int n = 0; n < kVoiceBatchFrames; ++n)
                for (int lane = 0; lane < 4; ++lane)
                    take(iFused.fLanes[size_t(u)][size_t(n)][lane], iPortable.fLanes[size_t(u)][size_t(n)][lane]);
            takeMemories(iFused.fUnits[u].fFilter, iPortable.fUnits[u].fFilter);
        }
        if (iMono)
        {
            for (int n = 0; n < kVoiceBatchFrames; ++n)
                take(iFused.fMonoValues[size_t(n)], iPortable.fMonoValues[size_t(n)]);
            takeMemories(iFused.fMono.fFilter, iPortable.fMono.fFilter);
        }
        double peak = iPeak;
        for (int u = 0; u < iQuads; ++u)
            for (const tAEFloat4& frame : iPortable.fLanes[size_t(u)])
                for (int lane = 0; lane < 4; ++lane)
                    peak = std::max(peak, std::fabs(double(frame[lane])));
        if (iMono)
            for (float value : iPortable.fMonoValues)
                peak = std::max(peak, std::fabs(double(value)));
        return largest / (1.0 + peak);
    }

    // A set whose coefficients already follow an envelope of 1, so they stay as they are.
    void settle(cAEVoiceEQSet& ioSet)
    {
        for (int band = 0; band < cAEVoiceEQSet::kBands; ++band)
        {
            ioSet.fLastGain[band] = -ioSet.fGain[band];
            ioSet.fCoefficients[band].setGain(cBiquadCoefficients::eKind_PeakingDb, ioSet.fLastGain[band]);
        }
    }
}

TEST(VoiceChainBound, FusedFormStaysWithinItsBoundOfThePortableForm)
{
    if (useVoiceVectorBytes(32) != 32)
        GTEST_SKIP() << "the processor has no 32-byte vectors with fused multiply-adds";
    const int types[] = {0, 1, 2, 3, 4, 20, 21, 22, 23, 24, 25, 30, 31, 7};
    cRandomEQ random;
    for (int round = 0; round < 280; ++round)
    {
        // A voice's four quads and its mono unit, three quads alone, one quad alone, the mono unit
        // alone.
        const int shapes[4][2] = {{4, 1}, {3, 0}, {1, 0}, {0, 1}};
        const int quads = shapes[round % 4][0];
        const bool mono = shapes[round % 4][1] != 0;
        const int type = types[round % 14];
        SCOPED_TRACE("round " + std::to_string(round) + ", type " + std::to_string(type) + ", " +
                     std::to_string(quads) + " quads" + (mono ? " and the mono unit" : ""));
        cStateVariableFilter svf[kVoiceFilterPoints];
        cOnePoleFilter onePole[kVoiceFilterPoints];
        for (int point = 0; point < kVoiceFilterPoints; ++point)
        {
            svf[point].setFrequencyAndDamping(0.01f + 0.2f * random.next(), 0.065f + 1.6f * random.next());
            onePole[point].setCutoff(0.01f + 0.2f * random.next());
        }
        float envelope[8];
        cAEVoiceUnitControls controls;
        controls.fEQOn = round % 9 != 8;
        controls.fEQEnvelope = envelope;
        controls.fFilterOn = type != 7 || round % 2 == 0;
        controls.fFilterType = type;
        controls.fDrive = round % 3 == 0 ? 0.0f : 0.6f * random.next();
        controls.fSvfPoints = svf;
        controls.fOnePolePoints = onePole;
        controls.fFramesPerPoint = round % 5 == 4 ? 1 : 2 << (round % 5);
        auto fused = std::make_unique<cChainVoice>(), portable = std::make_unique<cChainVoice>();
        fused->fEQ = random.set();
        // Some sets hold coefficients of no peaking design (b1 is not a1), kept by an envelope of 1.
        const bool ownCoefficients = round % 7 == 3;
        if (ownCoefficients)
        {
            settle(fused->fEQ);
            for (cBiquadCoefficients& k : fused->fEQ.fCoefficients)
                k.fB1 *= 0.999f;
        }
        for (int batch = 0; batch < 6; ++batch)
        {
            if (ownCoefficients)
                std::fill(envelope, envelope + 8, 1.0f);
            else
                random.envelope(envelope);
            float peak = 0.0f;
            for (auto& lanes : fused->fLanes)
                for (auto& frame : lanes)
                    for (int lane = 0; lane < 4; ++lane)
                        peak = std::max(peak, std::fabs(frame[lane] = 2.0f * random.next() - 1.0f));
            for (float& value : fused->fMonoValues)
                peak = std::max(peak, std::fabs(value = 2.0f * random.next() - 1.0f));
            if (batch == 0)
                portable->copyFrom(*fused);
            else
            {
                portable->fLanes = fused->fLanes;
                portable->fMonoValues = fused->fMonoValues;
            }
            fused->run(32, quads, mono, controls);
            portable->run(16, quads, mono, controls);
            const double d = deviation(*fused, *portable, quads, mono, peak);
            ASSERT_LE(d, kAEFusedChainBound) << "batch " << batch;
            ASSERT_TRUE(VoiceTest::sameSets(fused->fEQ, portable->fEQ)) << "batch " << batch;
        }
    }
    useVoiceVectorBytes(64);
}

// A portable reference with one band skipped or one coefficient 0.01 off lies outside the bound of
// the fused form: the bound catches either fault.
TEST(VoiceChainBound, BoundTellsASkippedBandOrAWrongCoefficient)
{
    if (useVoiceVectorBytes(32) != 32)
        GTEST_SKIP() << "the processor has no 32-byte vectors with fused multiply-adds";
    enum eFault
    {
        eFault_SkippedBand,
        eFault_WrongB0,
        eFault_WrongB1,
        eFault_WrongB2,
        eFault_WrongA1,
        eFault_WrongA2,
    };
    cRandomEQ random;
    for (int round = 0; round < 48; ++round)
    {
        const eFault fault = eFault(round % 6);
        const int quads = round % 2 == 0 ? 4 : 1;
        SCOPED_TRACE("round " + std::to_string(round) + ", fault " + std::to_string(int(fault)));
        float envelope[8];
        std::fill(envelope, envelope + 8, 1.0f);
        cAEVoiceUnitControls controls;
        controls.fEQOn = true;
        controls.fEQEnvelope = envelope;
        auto fused = std::make_unique<cChainVoice>(), faulty = std::make_unique<cChainVoice>();
        fused->fEQ = random.set();
        // The band at fault: enabled, a few dB, somewhere in the band.
        const int band = round % cAEVoiceEQSet::kBands;
        fused->fEQ.fEnabled[band] = 1;
        fused->fEQ.fGain[band] = round % 3 == 0 ? -3.0f : 2.0f;
        fused->fEQ.fCoefficients[band].design(cBiquadCoefficients::eKind_PeakingDb, 0.02f + 0.3f * random.next(),
                                              0.7f, 0.0f);
        settle(fused->fEQ);
        float peak = 0.0f;
        for (auto& lanes : fused->fLanes)
            for (auto& frame : lanes)
                for (int lane = 0; lane < 4; ++lane)
                    peak = std::max(peak, std::fabs(frame[lane] = 2.0f * random.next() - 1.0f));
        faulty->copyFrom(*fused);
        cBiquadCoefficients& k = faulty->fEQ.fCoefficients[band];
        switch (fault)
        {
        case eFault_SkippedBand: faulty->fEQ.fEnabled[band] = 0; break;
        case eFault_WrongB0: k.fB0 *= 1.001f; break;
        case eFault_WrongB1: k.fB1 += 0.01f; break;
        case eFault_WrongB2: k.fB2 += 0.01f; break;
        case eFault_WrongA1: k.fA1 += 0.01f; break;
        case eFault_WrongA2: k.fA2 += 0.01f; break;
        }
        fused->run(32, quads, false, controls);
        faulty->run(16, quads, false, controls);
        EXPECT_GT(deviation(*fused, *faulty, quads, false, peak), kAEFusedChainBound);
    }
    useVoiceVectorBytes(64);
}
