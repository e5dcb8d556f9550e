// The vector forms of the integer convolution loops and of the requantise against the portable
// forms and the scalar arithmetic, on random data of awkward sizes (odd depths, channel counts off
// the vector blocks) and on the edge values of the fixed-point arithmetic. On a processor without
// the vector instructions both sides run the portable loops.

#include "tavrin/inference/support/IntegerKernelSupport.h"
#include "tavrin/inference/loops/IntegerVectorLoops.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace
{
    using namespace Inference;

    // Accumulators that start anywhere, near the ends of the range as well, so sums wrap.
    std::vector<int32_t> startingSums(std::mt19937& ioRng, int32_t iCount)
    {
        // Both bounds are included, so INT32_MIN and INT32_MAX themselves can be drawn.
        std::uniform_int_distribution<int32_t> any(INT32_MIN, INT32_MAX);
        std::vector<int32_t> sums(static_cast<size_t>(iCount));
        // The index picks the kind of start: 0, 3, 6 lie just under INT32_MAX, 1, 4, 7 just over
        // INT32_MIN, and the rest are random. Sum 0 starts at INT32_MAX itself, so a positive
        // total of products wraps it, and sum 1 starts at INT32_MIN + 1, so a total below -1 wraps
        // it the other way.
        for (int32_t i = 0; i < iCount; ++i)
            sums[size_t(i)] = i % 3 == 0 ? INT32_MAX - i : i % 3 == 1 ? INT32_MIN + i : any(ioRng);
        return sums;
    }

    std::vector<int16_t> offsetValues(std::mt19937& ioRng, size_t iCount)
    {
        // A product of two such values is at most 511 * 511 = 261121 in size. The largest case
        // here, 9 cells of 64 values, adds up to at most 150405696, well inside 32 bits, so it is
        // the starting sums that bring about the wrapping.
        std::uniform_int_distribution<int32_t> offset(-511, 511);
        std::vector<int16_t> values(iCount);
        for (int16_t& v : values)
            v = int16_t(offset(ioRng));
        return values;
    }

    // Eight output cells' inputs over the same filter cells, each cell's depth padded to pairs.
    struct cPairCells
    {
        // Inputs are indexed by output cell and then filter cell. The weights are indexed by
        // filter cell only, since the eight output cells share them.
        std::vector<std::vector<int16_t>> fInputs[8], fWeights;
        // These point into the buffers of the vectors above and have the shape the loops take: one
        // pointer for each filter cell. A copied object would still point into the buffers of the
        // one it was copied from.
        std::vector<const int16_t*> fX[8], fW;

        cPairCells(std::mt19937& ioRng, int32_t iCells, int32_t iDepth, int32_t iChannels)
        {
            // Rounds up, so depth 27 gives 14 pairs and 28 stored values.
            const int32_t pairs = (iDepth + 1) / 2;
            for (int32_t c = 0; c < iCells; ++c)
            {
                for (auto& inputs : fInputs)
                {
                    inputs.push_back(offsetValues(ioRng, size_t(2 * pairs)));
                    // The padding input has to be 0 because the weights opposite it are random
                    // like the others. With any other value there, the sums would include a
                    // product that the odd depth does not have.
                    if (iDepth % 2)
                        inputs.back().back() = 0;
                }
                // A cell's weights run pair by pair, within a pair channel by channel, and for
                // each channel hold the two weights that meet the two inputs of that pair.
                fWeights.push_back(offsetValues(ioRng, size_t(2 * pairs * iChannels)));
            }
            // The pointers are gathered in a second pass, when the outer vectors have stopped
            // growing, so they do not depend on what growth does to the inner ones.
            for (int32_t c = 0; c < iCells; ++c)
            {
                for (int k = 0; k < 8; ++k)
                    fX[k].push_back(fInputs[k][size_t(c)].data());
                fW.push_back(fWeights[size_t(c)].data());
            }
        }

        // The sums as defined, in 64 bits reduced modulo 2^32.
        std::vector<int32_t> direct(int k, std::vector<int32_t> iStart, int32_t iPairs, int32_t iChannels) const
        {
            // iStart is taken by value and doubles as the result: each channel's entry is read as
            // the start and then replaced by its sum.
            for (int32_t oc = 0; oc < iChannels; ++oc)
            {
                int64_t sum = iStart[size_t(oc)];
                // Input d meets the weight at (d / 2 * iChannels + oc) * 2 + d % 2. With 7
                // channels, channel 3 and d = 5 that is (2 * 7 + 3) * 2 + 1 = 35: third pair,
                // fourth channel, second of the two.
                for (size_t c = 0; c < fW.size(); ++c)
                    for (int32_t d = 0; d < 2 * iPairs; ++d)
                        sum += int64_t(fX[k][c][d]) * fW[c][(d / 2 * iChannels + oc) * 2 + d % 2];
                // Going through the unsigned types keeps the low 32 bits, so INT32_MAX + 1 becomes
                // INT32_MIN, which is the wrapped value the loops are expected to leave.
                iStart[size_t(oc)] = int32_t(uint32_t(uint64_t(sum)));
            }
            return iStart;
        }
    };

    // Three entry points are checked on the same data: one output cell, four at once, and a run of
    // one to eight. Each adds to the sums it is given, so the compared copies must begin equal.
    TEST(IntegerVectorLoops, ConvolutionPairsSumAsThePortableLoopAndTheDefinition)
    {
        // The fixed seed makes the generator's sequence the same on each run, so a failing case
        // comes back when the test is repeated.
        std::mt19937 rng(5);
        for (int32_t cells : {1, 4, 9})
            for (int32_t depth : {1, 2, 3, 8, 27, 64})
                for (int32_t channels : {1, 7, 8, 9, 16, 24, 31, 32, 33, 72})
                {
                    const int32_t pairs = (depth + 1) / 2;
                    const cPairCells data(rng, cells, depth, channels);
                    const std::string where = std::to_string(cells) + " cells, depth " + std::to_string(depth) + ", " +
                                              std::to_string(channels) + " channels";
                    // Each output cell gets its own starting sums. The start is kept apart because
                    // the loops overwrite the other two copies and the definition still needs it
                    // afterwards.
                    std::vector<int32_t> start[4], vector[4], portable[4];
                    for (int k = 0; k < 4; ++k)
                        vector[k] = portable[k] = start[k] = startingSums(rng, channels);
                    std::vector<int32_t> single = start[0], singlePortable = start[0];
                    convolveCellPairs(single.data(), data.fX[0].data(), data.fW.data(), cells, pairs, channels);
                    Portable::convolveCellPairs(singlePortable.data(), data.fX[0].data(), data.fW.data(), cells, pairs, channels);
                    EXPECT_EQ(single, singlePortable) << where;
                    // Checking the portable loop against the definition as well catches an error
                    // that both loops share, which comparing them with each other would miss.
                    EXPECT_EQ(singlePortable, data.direct(0, start[0], pairs, channels)) << where;

                    int32_t* vectorSums[4] = {vector[0].data(), vector[1].data(), vector[2].data(), vector[3].data()};
                    int32_t* portableSums[4] = {portable[0].data(), portable[1].data(), portable[2].data(), portable[3].data()};
                    // Three levels of pointers: output cell, filter cell, then the input values.
                    // The weights need only two, being common to the four output cells.
                    const int16_t* const* inputs[4] = {data.fX[0].data(), data.fX[1].data(), data.fX[2].data(), data.fX[3].data()};
                    convolveFourCellPairs(vectorSums, inputs, data.fW.data(), cells, pairs, channels);
                    Portable::convolveFourCellPairs(portableSums, inputs, data.fW.data(), cells, pairs, channels);
                    for (int k = 0; k < 4; ++k)
                    {
                        EXPECT_EQ(vector[k], portable[k]) << where << ", output cell " << k << " of four";
                        EXPECT_EQ(portable[k], data.direct(k, start[k], pairs, channels)) << where << ", output cell " << k;
                    }

                    // Up to eight at once, as chosen and in the 64-byte form where the processor has it.
                    const int16_t* const* eight[8];
                    for (int k = 0; k < 8; ++k)
                        eight[k] = data.fX[k].data();
                    // Each run length is tried, so the lengths that do not fill a group of eight
                    // are covered too.
                    for (int32_t together = 1; together <= 8; ++together)
                    {
                        std::vector<int32_t> chosen[8], wide[8], narrow[8];
                        // Only the first `together` pointers are set below and the others stay
                        // uninitialised, so the loops may not touch an output cell past the count
                        // they are given.
                        int32_t *chosenSums[8], *wideSums[8], *narrowSums[8];
                        for (int k = 0; k < together; ++k)
                        {
                            chosen[k] = wide[k] = narrow[k] = startingSums(rng, channels);
                            chosenSums[k] = chosen[k].data();
                            wideSums[k] = wide[k].data();
                            narrowSums[k] = narrow[k].data();
                        }
                        convolveCellPairs(chosenSums, eight, data.fW.data(), together, cells, pairs, channels);
                        Portable::convolveCellPairs(narrowSums, eight, data.fW.data(), together, cells, pairs, channels);
                        // The 64-byte form may run only where the processor has its instructions.
                        // Elsewhere `wide` keeps its starting sums, which is why its comparison
                        // below has the same condition.
                        if (Vnni512::available())
                            Vnni512::convolveCellPairs(wideSums, eight, data.fW.data(), together, cells, pairs, channels);
                        for (int k = 0; k < together; ++k)
                        {
                            EXPECT_EQ(chosen[k], narrow[k]) << where << ", output cell " << k << " of " << together;
                            if (Vnni512::available())
                            {
                                EXPECT_EQ(wide[k], narrow[k]) << where << ", output cell " << k << " of " << together
                                                              << ": the 64-byte form differs";
                            }
                        }
                    }
                }
    }

    // A lone output cell and a run of three along a row (their inputs iStep apart), from the bias or from 0.
    template <typename T>
    void checkDepthwise(int32_t iZero, std::mt19937& ioRng)
    {
        // Drawn as int32_t and narrowed afterwards, because the standard does not allow the 8-bit
        // types as the result type of this distribution.
        std::uniform_int_distribution<int32_t> stored(std::numeric_limits<T>::lowest(), std::numeric_limits<T>::max());
        for (int32_t cells : {1, 2, 9})
            for (int32_t channels : {1, 5, 8, 15, 16, 32, 40, 67, 64, 100})
                for (int32_t count : {1, 3})
                    for (bool fromBias : {true, false})
                    {
                        // The gap of three values between neighbouring inputs makes a step
                        // mistaken for the channel count show up. With 5 channels the three output
                        // cells read from 0, 8 and 16, and the buffer holds 2 * 8 + 5 = 21 values,
                        // with no gap after the last.
                        const int64_t step = channels + 3;
                        std::vector<std::vector<T>> inputs(static_cast<size_t>(cells),
                                                           std::vector<T>(static_cast<size_t>((count - 1) * step + channels)));
                        std::vector<std::vector<int16_t>> weights;
                        std::vector<const T*> x;
                        std::vector<const int16_t*> w;
                        for (int32_t c = 0; c < cells; ++c)
                        {
                            for (T& v : inputs[size_t(c)])
                                v = T(stored(ioRng));
                            // Each weight followed by a 0.
                            weights.push_back(std::vector<int16_t>(2 * size_t(channels), 0));
                            // Channel ch has its weight at 2 * ch, and the odd places keep the 0
                            // they were filled with.
                            const std::vector<int16_t> values = offsetValues(ioRng, size_t(channels));
                            for (int32_t ch = 0; ch < channels; ++ch)
                                weights.back()[2 * size_t(ch)] = values[size_t(ch)];
                        }
                        for (int32_t c = 0; c < cells; ++c)
                        {
                            x.push_back(inputs[size_t(c)].data());
                            w.push_back(weights[size_t(c)].data());
                        }
                        const std::vector<int32_t> start = startingSums(ioRng, channels);
                        // A null pointer asks for sums from 0. Otherwise the one row of starting
                        // sums serves each output cell of the run, unlike the convolution above,
                        // where each cell has its own.
                        const int32_t* from = fromBias ? start.data() : nullptr;
                        const size_t values = size_t(count) * size_t(channels);
                        // The outputs are filled with 7 to show that they are overwritten: a loop
                        // that added to them would be 7 off the definition.
                        std::vector<int32_t> vector(values, 7), portable(values, 7), direct(values);
                        depthwiseCells(vector.data(), from, x.data(), w.data(), cells, channels, count, step, iZero);
                        Portable::depthwiseCells(portable.data(), from, x.data(), w.data(), cells, channels, count, step, iZero);
                        for (int32_t k = 0; k < count; ++k)
                            for (int32_t ch = 0; ch < channels; ++ch)
                            {
                                // The zero point is taken off each input before the product. The
                                // widest case is a stored 255 with zero point -256, which gives
                                // 511, the same bound as for the weights.
                                int64_t sum = fromBias ? start[size_t(ch)] : 0;
                                for (int32_t c = 0; c < cells; ++c)
                                    sum += (int64_t(x[size_t(c)][k * step + ch]) - iZero) * w[size_t(c)][2 * ch];
                                direct[size_t(k * channels + ch)] = int32_t(uint32_t(uint64_t(sum)));
                            }
                        const std::string where = std::to_string(cells) + " cells, " + std::to_string(channels) +
                                                  " channels, " + std::to_string(count) + " output cells, zero point " +
                                                  std::to_string(iZero) + (fromBias ? ", from the bias" : ", from 0");
                        EXPECT_EQ(vector, portable) << where;
                        EXPECT_EQ(portable, direct) << where;
                        if (Vnni512::available())
                        {
                            std::vector<int32_t> wide(values, 7);
                            Vnni512::depthwiseCells(wide.data(), from, x.data(), w.data(), cells, channels, count, step, iZero);
                            EXPECT_EQ(wide, portable) << where << ": the 64-byte form differs";
                        }
                    }
    }

    TEST(IntegerVectorLoops, DepthwiseCellsSumAsThePortableLoopAndTheDefinition)
    {
        std::mt19937 rng(6);
        // Both types run with each zero point, including ones their own range cannot hold, such as
        // -128 for uint8_t and 256 for either.
        for (int32_t zero : {-256, -128, -1, 0, 3, 127, 255, 256})
        {
            checkDepthwise<int8_t>(zero, rng);
            checkDepthwise<uint8_t>(zero, rng);
        }
    }

    // Each element has its own multiplier and shift, so one row mixes many cases. The scalar
    // function, called one element at a time, is the reference for both row forms.
    template <typename T>
    void checkRequantise(const std::vector<int32_t>& iAcc, const std::vector<int32_t>& iMultipliers,
                         const std::vector<int32_t>& iShifts, int32_t iZero, int32_t iLow, int32_t iHigh)
    {
        const int32_t count = int32_t(iAcc.size());
        std::vector<T> vector(iAcc.size()), portable(iAcc.size());
        requantiseRow(iAcc.data(), iMultipliers.data(), iShifts.data(), iZero, iLow, iHigh, count, vector.data());
        Portable::requantiseRow(iAcc.data(), iMultipliers.data(), iShifts.data(), iZero, iLow, iHigh, count,
                                portable.data());
        const cActivationRange range{iLow, iHigh};
        for (size_t i = 0; i < iAcc.size(); ++i)
        {
            const T scalar = T(IntegerKernels::requantise(iAcc[i], {iMultipliers[i], iShifts[i]}, iZero, range));
            // The values are widened so that a failure prints numbers and not characters. A failed
            // ASSERT leaves only this helper, and the calling test goes on with its next range.
            ASSERT_EQ(int32_t(vector[i]), int32_t(scalar))
                << "accumulator " << iAcc[i] << ", multiplier " << iMultipliers[i] << ", shift " << iShifts[i]
                << ", zero point " << iZero << ", range [" << iLow << ", " << iHigh << "]";
            ASSERT_EQ(int32_t(portable[i]), int32_t(scalar)) << "accumulator " << iAcc[i];
        }
    }

    TEST(IntegerVectorLoops, RowsRequantiseAsTheScalarArithmetic)
    {
        std::mt19937 rng(7);
        std::uniform_int_distribution<int32_t> any(INT32_MIN, INT32_MAX), shift(-31, 30), small(-70000, 70000);
        std::uniform_real_distribution<double> factor(-12.0, 12.0);
        const int32_t edgeAcc[] = {INT32_MIN, INT32_MIN + 1, -1, 0, 1, INT32_MAX - 1, INT32_MAX};
        const int32_t edgeMultipliers[] = {INT32_MIN, -(1 << 30), 0, 1, 1 << 30, 1610612736, INT32_MAX};
        // A count that takes the rows through the blocks of 32 and of 8 and the portable tail.
        constexpr int32_t kCount = 4096 + 16 + 5;
        for (int round = 0; round < 40; ++round)
        {
            // The 4117 elements make 128 blocks of 32, two of 8 and a tail of 5.
            std::vector<int32_t> acc(kCount), multipliers(kCount), shifts(kCount);
            for (int32_t i = 0; i < kCount; ++i)
            {
                // Every fifth element steps through the shifts in order instead of drawing one. As
                // 5 and 62 share no factor, 310 elements are enough to meet each shift from -31 to
                // 30.
                shifts[size_t(i)] = i % 5 == 0 ? -31 + i % 62 : shift(rng);
                // The size of a right shift, or 0 where the shift is to the left or absent.
                const int32_t right = shifts[size_t(i)] < 0 ? -shifts[size_t(i)] : 0;
                // Edge multipliers come at multiples of 7 and edge accumulators at multiples of
                // 11, so they meet at multiples of 77. Element 0 pairs INT32_MIN with INT32_MIN,
                // whose product 2^62 is the largest two 32-bit values can give. Its right shift of
                // 31 keeps the tie case below from replacing it.
                if (i % 7 == 0)
                    multipliers[size_t(i)] = edgeMultipliers[size_t(i / 7 % 7)];
                else if (i % 2)
                    multipliers[size_t(i)] = quantizeMultiplier(std::ldexp(factor(rng), -(i % 20))).fMultiplier;
                else
                    multipliers[size_t(i)] = any(rng);
                if (i % 11 == 0)
                    acc[size_t(i)] = edgeAcc[size_t(i / 11 % 7)];
                else
                    acc[size_t(i)] = i % 2 ? any(rng) : small(rng);
                // This comes last because it replaces the multiplier and accumulator chosen above
                // and leaves the shift as it is. A right shift of 0 has no half to round.
                if (i % 3 == 0 && right > 0 && right < 31)
                {
                    // Ties of the rounding shift: halving by the multiplier 2^30 leaves (k + 1/2) 2^right.
                    const int64_t k = small(rng) % 4, tie = 2 * (k * (int64_t(1) << right) + (int64_t(1) << (right - 1)));
                    // With a right shift of 3 and k = 1 the accumulator is 24: halved it is 12,
                    // and 12 / 8 = 1.5 lies midway between two results. k runs from -3 to 3, so
                    // ties of both signs occur.
                    multipliers[size_t(i)] = 1 << 30;
                    // A tie can be too large for 32 bits: shift 30 with k = 1 needs 3 * 2^30. The
                    // fallback 2^right is the tie for k = 0, so the element still tests a half.
                    acc[size_t(i)] = tie >= INT32_MIN && tie <= INT32_MAX ? int32_t(tie) : int32_t(int64_t(1) << right);
                }
            }
            // The same rows are run again for each zero point and range, so a difference between
            // two of these calls comes from the offset or the clamp alone.
            for (int32_t zero : {-256, -128, 0, 5, 255, 256})
            {
                checkRequantise<int8_t>(acc, multipliers, shifts, zero, -128, 127);
                checkRequantise<int8_t>(acc, multipliers, shifts, zero, -3, 100);
                checkRequantise<int8_t>(acc, multipliers, shifts, zero, 10, -10);  // an empty range
                checkRequantise<uint8_t>(acc, multipliers, shifts, zero, 0, 255);
                checkRequantise<uint8_t>(acc, multipliers, shifts, zero, 40, 200);
            }
        }
    }

    // The accumulators lie cell after cell with iChannels values in each, so their number must be
    // a multiple of iChannels. The division below would drop a partial last cell, and its outputs
    // would keep the 7 they are filled with.
    template <typename T>
    void checkRequantiseInFloat(const std::vector<int32_t>& iAcc, const std::vector<float>& iScales, int32_t iChannels,
                                int32_t iZero, int32_t iLow, int32_t iHigh)
    {
        const int32_t cells = int32_t(iAcc.size()) / iChannels;
        std::vector<T> vector(iAcc.size(), T(7)), portable(iAcc.size(), T(7));
        requantiseCellsInFloat(iAcc.data(), iScales.data(), iChannels, cells, iZero, iLow, iHigh, vector.data());
        Portable::requantiseCellsInFloat(iAcc.data(), iScales.data(), iChannels, cells, iZero, iLow, iHigh, portable.data());
        const cActivationRange range{iLow, iHigh};
        for (size_t i = 0; i < iAcc.size(); ++i)
        {
            // The scales repeat for each cell: with 7 channels, element 9 is channel 2 of cell 1
            // and takes scale 2.
            const float scale = iScales[i % size_t(iChannels)];
            const T scalar = T(requantiseInFloat(iAcc[i], scale, iZero, range));
            ASSERT_EQ(int32_t(vector[i]), int32_t(scalar))
                << "accumulator " << iAcc[i] << ", scale " << scale << ", " << iChannels << " channels, cell "
                << i / size_t(iChannels) << ", zero point " << iZero << ", range [" << iLow << ", " << iHigh << "]";
            ASSERT_EQ(int32_t(portable[i]), int32_t(scalar)) << "accumulator " << iAcc[i] << ", scale " << scale;
        }
    }

    // Runs of output cells whose channels take each its own factor, on channel counts off the blocks
    // of 32 and 8, with halves to round to even, factors that overflow or are not numbers, and empty
    // ranges.
    TEST(IntegerVectorLoops, CellsRequantiseInFloatAsTheScalarArithmetic)
    {
        std::mt19937 rng(8);
        std::uniform_int_distribution<int32_t> any(INT32_MIN, INT32_MAX), small(-70000, 70000);
        std::uniform_real_distribution<float> factor(1e-6f, 2e-2f);
        // With 0.5 the accumulators 1 and 3 give 0.5 and 1.5, which round to 0 and 2. 1e-40f is
        // below the smallest normal float, 3e38f times 3 overflows to infinity, and infinity times
        // 0 is not a number.
        const float edgeScales[] = {0.5f,  0.25f, 1.0f, 0.0f, -0.5f, 1e-40f, 3e38f, std::numeric_limits<float>::infinity(),
                                    std::numeric_limits<float>::quiet_NaN()};
        const int32_t edgeAcc[] = {INT32_MIN, INT32_MIN + 1, -3, -1, 0, 1, 3, 255, -255, INT32_MAX - 1, INT32_MAX};
        for (int32_t channels : {1, 3, 7, 8, 9, 31, 32, 33, 40, 64, 67})
            for (int32_t cells : {1, 2, 5})
            {
                std::vector<float> scales(static_cast<size_t>(channels));
                // Every fourth channel takes an edge scale in turn, so small channel counts see
                // only the first ones: a single channel gets 0.5, infinity first appears at
                // channel 24 and the NaN at channel 32.
                for (int32_t ch = 0; ch < channels; ++ch)
                    scales[size_t(ch)] = ch % 4 == 0 ? edgeScales[size_t(ch / 4 % 9)] : factor(rng);
                std::vector<int32_t> acc(size_t(channels) * size_t(cells));
                // The edge accumulators advance with the element and the scales with the channel,
                // so over several cells a channel's scale can meet different kinds of accumulator.
                for (size_t i = 0; i < acc.size(); ++i)
                    acc[i] = i % 5 == 0 ? edgeAcc[i / 5 % 11] : i % 2 ? small(rng) : any(rng);
                for (int32_t zero : {-256, -128, 0, 5, 255, 256})
                {
                    checkRequantiseInFloat<int8_t>(acc, scales, channels, zero, -128, 127);
                    checkRequantiseInFloat<int8_t>(acc, scales, channels, zero, -3, 100);
                    checkRequantiseInFloat<int8_t>(acc, scales, channels, zero, 10, -10);  // an empty range
                    checkRequantiseInFloat<uint8_t>(acc, scales, channels, zero, 0, 255);
                    checkRequantiseInFloat<uint8_t>(acc, scales, channels, zero, 40, 200);
                }
            }
    }
}
