// The voices' reading and mixing kernels give the same bits at every vector width the processor
// has: the 16-byte kernels are the reference, on random samples, rates, pitches and gains. The mono
// mix against the plain frame-by-frame formulas.

#include "VoiceTestSupport.h"

#include "platform/audio/PWSampler/VoiceUnits.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace Block;
using VoiceTest::cVectorSupplier;

namespace
{
    class cRandom
    {
    public:
        explicit cRandom(uint32_t iSeed) : fSeed(iSeed) {}
        // In [-0.5, 0.5).
        float next()
        {
            fSeed = fSeed * 1664525u + 1013904223u;
            return float(fSeed >> 8) / float(1u << 24) - 0.5f;
        }

    private:
        uint32_t fSeed;
    };

    std::vector<float> randomSamples(size_t iCount, uint32_t iSeed)
    {
        cRandom random(iSeed);
        std::vector<float> samples(iCount);
        for (float& sample : samples)
            sample = random.next();
        return samples;
    }

    constexpr int kWidths[] = {64, 32, 16};

    // Runs iRun once per vector width the processor has, the 16-byte run last.
    template <typename tRun>
    void forEachWidth(tRun iRun)
    {
        for (int bytes : kWidths)
            if (useVoiceVectorBytes(bytes) == bytes)
            {
                SCOPED_TRACE(std::to_string(bytes) + "-byte vectors");
                iRun(bytes);
            }
        useVoiceVectorBytes(64);
    }

    bool sameBits(const void* iA, const void* iB, size_t iBytes) { return std::memcmp(iA, iB, iBytes) == 0; }

    // Every batch of a run in the same bits as the reference run's.
    template <typename tBatch>
    testing::AssertionResult sameBatches(const std::vector<tBatch>& iRun, const std::vector<tBatch>& iReference)
    {
        if (iRun.size() != iReference.size())
            return testing::AssertionFailure() << iRun.size() << " batches, not " << iReference.size();
        for (size_t batch = 0; batch < iRun.size(); ++batch)
            if (!sameBits(iRun[batch].data(), iReference[batch].data(), sizeof(tBatch)))
                return testing::AssertionFailure() << "batch " << batch << " differs";
        return testing::AssertionSuccess();
    }

    // Slow and fast rates, up to the 16-frame limit.
    constexpr double kRates[] = {0.37, 1.0, 1.7, 3.9, 6.5, 40.0};

    // A batch's pitch multipliers, one per 8 frames, in [0.5, 1.5).
    std::array<float, 8> randomPitch(cRandom& ioRandom)
    {
        std::array<float, 8> pitch;
        for (float& value : pitch)
            value = 1.0f + ioRandom.next();
        return pitch;
    }
}

namespace
{
    // One stream read batch after batch (up to 60, while it has frames left) from the same start at
    // every width, a new reader from iMakeRead for each run: the same batches and end position.
    template <typename tBatch, typename tMakeRead>
    void expectSameAtEveryWidth(iAESampleDataSupplier& iSupplier, double iRate, int32_t iOffset, tMakeRead iMakeRead)
    {
        struct cRun
        {
            std::unique_ptr<cAEVoiceStream> fStream = std::make_unique<cAEVoiceStream>();
            std::vector<tBatch> fBatches;
        };
        std::vector<cRun> runs;
        forEachWidth([&](int) {
            cRun run;
            run.fStream->reset(44100.0f);
            run.fStream->start(&iSupplier, iRate, iOffset);
            auto read = iMakeRead();
            cRandom random(17);
            for (int batch = 0; batch < 60 && run.fStream->hasFramesLeft(); ++batch)
            {
                const std::array<float, 8> pitch = randomPitch(random);
                run.fBatches.emplace_back();
                read(*run.fStream, pitch, random, run.fBatches.back());
            }
            runs.push_back(std::move(run));
        });
        for (const cRun& run : runs)
        {
            EXPECT_TRUE(sameBatches(run.fBatches, runs.back().fBatches)) << "run " << &run - runs.data();
            EXPECT_EQ(run.fStream->fPosition, runs.back().fStream->fPosition);
        }
    }
}

// Rates with a pitch that changes per 8 frames, over enough batches that the windows refill and
// the groups read at the rings' ends.
TEST(VoiceKernelWidths, QuadReadingIsTheSameAtEveryWidth)
{
    cVectorSupplier s1(randomSamples(60000, 1), randomSamples(60000, 2), 48000.0f);
    cVectorSupplier s2(randomSamples(60000, 3), randomSamples(60000, 4), 48000.0f);
    s1.fChunk = 300;
    s2.fChunk = 777;
    for (double rate : kRates)
    {
        SCOPED_TRACE("rate " + std::to_string(rate));
        struct cRun
        {
            std::unique_ptr<cAEVoiceStream> fStream1 = std::make_unique<cAEVoiceStream>();
            std::unique_ptr<cAEVoiceStream> fStream2 = std::make_unique<cAEVoiceStream>();
            std::vector<std::array<tAEFloat4, kVoiceBatchFrames>> fLanes;
        };
        std::vector<cRun> runs;
        forEachWidth([&](int) {
            cRun run;
            run.fStream1->reset(44100.0f);
            run.fStream2->reset(44100.0f);
            run.fStream1->start(&s1, rate, 5);
            run.fStream2->start(&s2, rate, 5);
            cRandom random(7);
            for (int batch = 0; batch < 60 && run.fStream1->hasFramesLeft(); ++batch)
            {
                const std::array<float, 8> pitch = randomPitch(random);
                run.fLanes.emplace_back();
                readQuad(*run.fStream1, *run.fStream2, rate, pitch.data(), run.fLanes.back().data());
            }
            runs.push_back(std::move(run));
        });
        const cRun& reference = runs.back();
        for (const cRun& run : runs)
        {
            ASSERT_TRUE(sameBatches(run.fLanes, reference.fLanes)) << "run " << &run - runs.data();
            EXPECT_EQ(run.fStream1->fPosition, reference.fStream1->fPosition);
            EXPECT_EQ(run.fStream2->fPosition, reference.fStream2->fPosition);
            EXPECT_EQ(run.fStream1->fFraction, reference.fStream1->fFraction);
        }
    }
}

// One stream of a quad into its two lanes, the other two lanes kept as they were.
TEST(VoiceKernelWidths, PairReadingIsTheSameAtEveryWidth)
{
    cVectorSupplier supplier(randomSamples(60000, 15), randomSamples(60000, 16), 48000.0f);
    supplier.fChunk = 400;
    for (int firstLane : {0, 2})
        for (double rate : kRates)
        {
            SCOPED_TRACE("lanes from " + std::to_string(firstLane) + ", rate " + std::to_string(rate));
            expectSameAtEveryWidth<std::array<tAEFloat4, kVoiceBatchFrames>>(supplier, rate, 2, [&]() {
                return [&](cAEVoiceStream& ioStream, const std::array<float, 8>& iPitch, cRandom& ioRandom,
                           std::array<tAEFloat4, kVoiceBatchFrames>& oLanes) {
                    for (auto& frame : oLanes)
                        for (int lane = 0; lane < 4; ++lane)
                            frame[lane] = ioRandom.next();
                    readPair(ioStream, rate, iPitch.data(), oLanes.data(), firstLane);
                };
            });
        }
}

// The mono mix with its gain and balance ramps, at the same rates.
TEST(VoiceKernelWidths, MonoReadingIsTheSameAtEveryWidth)
{
    cVectorSupplier supplier(randomSamples(60000, 5), randomSamples(60000, 6), 48000.0f);
    supplier.fChunk = 500;
    for (double rate : kRates)
    {
        SCOPED_TRACE("rate " + std::to_string(rate));
        expectSameAtEveryWidth<std::array<float, kVoiceBatchFrames>>(supplier, rate, 9, [&]() {
            return [&, gain = 0.1f, balance = 0.5f, batch = 0](cAEVoiceStream& ioStream,
                                                               const std::array<float, 8>& iPitch, cRandom&,
                                                               std::array<float, kVoiceBatchFrames>& oValues) mutable {
                // New targets now and then; between them the ramps settle.
                const float targetGain = batch % 10 < 5 ? 0.9f : 0.3f, targetBalance = batch % 20 < 10 ? 0.2f : 0.5f;
                ++batch;
                readMono(ioStream, rate, iPitch.data(), gain, balance, targetGain, targetBalance, 0.05f, oValues.data());
            };
        });
    }
}

// Columns of their own and columns that share buffers, which add in column order.
TEST(VoiceKernelWidths, ConstantMixIsTheSameAtEveryWidth)
{
    cRandom random(11);
    std::array<tAEFloat4, kVoiceBatchFrames> lanes;
    for (auto& frame : lanes)
        for (int lane = 0; lane < 4; ++lane)
            frame[lane] = random.next();
    std::array<float, 32> amp;
    for (float& value : amp)
        value = 1.0f + random.next();
    const cAEGainMatrix m1{0.5f + random.next(), 0.0f, 0.0f, 0.75f + random.next()};
    const cAEGainMatrix m2{0.25f + random.next(), 0.0f, 0.0f, 2.0f + random.next()};
    std::array<float, kVoiceBatchFrames> start[4];
    for (auto& buffer : start)
        for (float& value : buffer)
            value = random.next();
    for (const std::array<int, 4>& layout : {std::array<int, 4>{0, 1, 2, 3}, std::array<int, 4>{0, 0, 1, 0},
                                             std::array<int, 4>{2, 2, 2, 2}})
    {
        std::vector<std::array<std::array<float, kVoiceBatchFrames>, 4>> results;
        forEachWidth([&](int) {
            std::array<std::array<float, kVoiceBatchFrames>, 4> buffers;
            std::copy(std::begin(start), std::end(start), buffers.begin());
            float* columns[4];
            for (int column = 0; column < 4; ++column)
                columns[column] = buffers[size_t(layout[size_t(column)])].data();
            mixPlain(lanes.data(), amp.data(), m1, m2, columns);
            results.push_back(buffers);
        });
        for (const auto& result : results)
            EXPECT_TRUE(sameBits(result.data(), results.back().data(), sizeof(result)))
                << "layout " << layout[0] << layout[1] << layout[2] << layout[3];
    }
}

// Flat, with amplitudes (two frames each) and band-limited: each frame's value as the formulas
// give it in float, operation by operation.
TEST(VoiceKernelWidths, MonoMixIsTheFrameByFrameFormula)
{
    cRandom random(13);
    std::array<float, kVoiceBatchFrames> values, start;
    for (size_t n = 0; n < values.size(); ++n)
        values[n] = random.next(), start[n] = random.next();
    std::array<float, 32> amp;
    for (float& value : amp)
        value = 1.0f + random.next();
    struct cCase
    {
        bool fAmpFlat;
        float fUpper;
        float fLower;
    };
    for (const cCase& c : {cCase{true, 1.0f, 0.0f}, cCase{false, 1.0f, 0.0f}, cCase{false, 0.6f, 0.01f}})
        forEachWidth([&](int) {
            auto unit = std::make_unique<cAEVoiceMonoUnit>();
            unit->fUpperState = 0.25f;
            unit->fLowerState = 0.125f;
            cAEVoiceUnitControls controls;
            controls.fAmpFlat = c.fAmpFlat;
            controls.fAmp = amp.data();
            controls.fUpperCorner = c.fUpper;
            controls.fLowerCorner = c.fLower;
            std::array<float, kVoiceBatchFrames> out = start, expected = start;
            unit->mixValues(controls, values.data(), out.data());
            float upper = 0.25f, lower = 0.125f;
            for (size_t n = 0; n < values.size(); ++n)
            {
                if (c.fUpper != 1.0f)
                {
                    const float epsilon = n % 4 == 0 ? 1e-9f : 0.0f;
                    upper += (values[n] * amp[n / 2] + epsilon - upper) * c.fUpper;
                    lower += (upper - lower) * c.fLower;
                    expected[n] += upper - lower;
                }
                else
                    expected[n] += c.fAmpFlat ? values[n] : values[n] * amp[n / 2];
            }
            EXPECT_TRUE(sameBits(out.data(), expected.data(), sizeof(out))) << c.fAmpFlat << " " << c.fUpper;
            EXPECT_EQ(unit->fLowerState, c.fUpper != 1.0f ? lower : 0.0f);
        });
}

// Two quads at the same position, rate and pitch share the reads of a batch at every width: each
// still reads its own samples, refilling its own windows (which the suppliers' chunks make
// differ), as when it reads alone with 16-byte vectors.
TEST(VoiceKernelWidths, QuadsAtTheSamePlaceReadTheirOwnSamples)
{
    std::vector<std::unique_ptr<cVectorSupplier>> suppliers;
    for (uint32_t seed = 20; seed < 24; ++seed)
    {
        suppliers.push_back(std::make_unique<cVectorSupplier>(randomSamples(30000, seed), randomSamples(30000, seed + 10),
                                                              48000.0f));
        suppliers.back()->fChunk = 100 + 250 * int32_t(seed - 20);
    }
    struct cQuad
    {
        std::unique_ptr<cAEVoiceStream> fStream1 = std::make_unique<cAEVoiceStream>();
        std::unique_ptr<cAEVoiceStream> fStream2 = std::make_unique<cAEVoiceStream>();
        std::vector<std::array<tAEFloat4, kVoiceBatchFrames>> fLanes;
    };
    auto startQuad = [&](cQuad& oQuad, int iFirst) {
        oQuad.fStream1->reset(44100.0f);
        oQuad.fStream2->reset(44100.0f);
        oQuad.fStream1->start(suppliers[size_t(iFirst)].get(), 1.3, 3);
        oQuad.fStream2->start(suppliers[size_t(iFirst + 1)].get(), 1.3, 3);
    };
    auto readBatch = [](cQuad& ioQuad, const std::array<float, 8>& iPitch) {
        ioQuad.fLanes.emplace_back();
        readQuad(*ioQuad.fStream1, *ioQuad.fStream2, 1.3, iPitch.data(), ioQuad.fLanes.back().data());
    };
    cQuad alone[2];
    useVoiceVectorBytes(16);
    for (int q = 0; q < 2; ++q)
    {
        startQuad(alone[q], 2 * q);
        cRandom random(9);
        for (int batch = 0; batch < 40; ++batch)
            readBatch(alone[q], randomPitch(random));
    }
    forEachWidth([&](int) {
        cQuad together[2];
        startQuad(together[0], 0);
        startQuad(together[1], 2);
        cRandom random(9);
        for (int batch = 0; batch < 40; ++batch)
        {
            const std::array<float, 8> pitch = randomPitch(random);
            readBatch(together[0], pitch);
            readBatch(together[1], pitch);
        }
        for (int q = 0; q < 2; ++q)
        {
            EXPECT_TRUE(sameBatches(together[q].fLanes, alone[q].fLanes)) << "quad " << q;
            EXPECT_EQ(together[q].fStream1->fPosition, alone[q].fStream1->fPosition);
        }
    });
}
