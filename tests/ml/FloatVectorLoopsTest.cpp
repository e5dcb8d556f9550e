// The vector forms of the float convolution loops against the portable forms and a sum in double
// precision, on random data of awkward sizes (one filter cell, depth 1, channel counts off the
// vector blocks). Both forms round each product before adding it, in the same order, so they agree
// bit for bit, and each is held to the rounding bound of its sum; four cells at once must give what
// each cell alone gives, bit for bit. On a processor without the vector instructions both sides run
// the portable loops; each vector form the processor has (64-byte and 32-byte) is compared with the
// portable one.

#include "tavrin/inference/loops/FloatVectorLoops.h"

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

    // Each call moves the shared generator on, so the values depend on the order of the calls. The
    // tests start it from fixed seeds, so with the same standard library a failing case comes back
    // on the next run. Adding or reordering a draw changes all the data after it.
    std::vector<float> randomValues(std::mt19937& ioRng, size_t iCount)
    {
        std::uniform_real_distribution<float> value(-2.0f, 2.0f);
        std::vector<float> values(iCount);
        for (float& v : values)
            v = value(ioRng);
        return values;
    }

    // Eight output cells' inputs over the same filter cells (the filter with its output channels last).
    struct cCells
    {
        // fInputs[k][c] holds the depth values that output cell k sees under filter cell c.
        // fWeights[c] holds depth * channels values and is shared by the eight output cells, with
        // the weight for depth d and channel oc at d * channels + oc.
        std::vector<std::vector<float>> fInputs[8], fWeights;
        // The pointer tables the loops take, pointing into the buffers of the vectors above. A
        // copied cCells would still point at the original's buffers, so the object is used where
        // it was built.
        std::vector<const float*> fX[8], fW;
        int32_t fDepth, fChannels;

        // Fills the filter cells one by one, drawing the eight inputs before the weights of each,
        // then builds the pointer tables from the finished vectors.
        cCells(std::mt19937& ioRng, int32_t iCells, int32_t iDepth, int32_t iChannels) : fDepth(iDepth), fChannels(iChannels)
        {
            for (int32_t c = 0; c < iCells; ++c)
            {
                for (auto& inputs : fInputs)
                    inputs.push_back(randomValues(ioRng, size_t(iDepth)));
                fWeights.push_back(randomValues(ioRng, size_t(iDepth) * size_t(iChannels)));
            }
            for (int32_t c = 0; c < iCells; ++c)
            {
                for (int k = 0; k < 8; ++k)
                    fX[k].push_back(fInputs[k][size_t(c)].data());
                fW.push_back(fWeights[size_t(c)].data());
            }
        }

        // The bound on a float sum's rounding of these terms: one unit of each partial sum's size.
        void expectNearTheSum(int k, const std::vector<float>& iStart, const std::vector<float>& iSums,
                              const std::string& iWhere) const
        {
            // The count of terms in one channel's sum: one product for each filter cell and depth,
            // plus the starting value. Four cells of depth 3 give 13.
            const double terms = double(fW.size()) * fDepth + 1;
            for (int32_t oc = 0; oc < fChannels; ++oc)
            {
                // size adds up magnitudes where sum adds signed values. When terms cancel, the sum
                // may be close to zero while the partial sums, and so their rounding, were large;
                // a bound taken from the sum itself would then be too tight.
                double sum = iStart[size_t(oc)], size = std::fabs(sum);
                for (size_t c = 0; c < fW.size(); ++c)
                    for (int32_t d = 0; d < fDepth; ++d)
                    {
                        // Widening before the multiplication makes the product exact, as two
                        // 24-bit significands need at most 48 of the 53 bits of a double. With 7
                        // channels, depth 2 and channel 3 read weight 2 * 7 + 3 = 17.
                        const double product = double(fX[k][c][d]) * fW[c][int64_t(d) * fChannels + oc];
                        sum += product;
                        size += std::fabs(product);
                    }
                // For one cell of depth 1 there are two terms, of sizes up to 2 and 4, so the
                // bound is at most 2 * 6 * 1.19e-7, about 1.4e-6.
                EXPECT_NEAR(iSums[size_t(oc)], sum, terms * size * std::numeric_limits<float>::epsilon())
                    << iWhere << ", output cell " << k << ", channel " << oc;
            }
        }
    };

    TEST(FloatVectorLoops, ConvolutionSumsAsThePortableLoopAndTheDefinition)
    {
        std::mt19937 rng(7);
        // The channel counts lie on and beside multiples of 8 and 16, the floats in a 32-byte and
        // a 64-byte vector. They reach whole blocks, blocks with a remainder and, at 1 and 7, a
        // remainder alone.
        for (int32_t cells : {1, 4, 9})
            for (int32_t depth : {1, 2, 3, 16, 27})
                for (int32_t channels : {1, 7, 8, 9, 16, 17, 24, 31, 32, 33, 72})
                {
                    const cCells data(rng, cells, depth, channels);
                    const std::string where = std::to_string(cells) + " cells, depth " + std::to_string(depth) + ", " +
                                              std::to_string(channels) + " channels";
                    // The loops add to what the output already holds, so every sum starts from a
                    // random value. A form that overwrote its output would miss this term.
                    std::vector<float> start[8];
                    for (auto& values : start)
                        values = randomValues(rng, size_t(channels));
                    // inputs[k][c][d] is the value at depth d under filter cell c for output cell
                    // k.
                    const float* const* inputs[8];
                    for (int k = 0; k < 8; ++k)
                        inputs[k] = data.fX[k].data();
                    // Every group size from 1 to 8 runs on the same data, using the first so many
                    // output cells, so full groups and leftover ones are both covered.
                    for (int32_t together = 1; together <= 8; ++together)
                    {
                        // Each form accumulates in place and therefore needs its own copy of the
                        // starting values.
                        std::vector<float> vector[8], portable[8], wide[8], narrow[8];
                        float *vectorSums[8], *portableSums[8], *wideSums[8], *narrowSums[8];
                        for (int k = 0; k < together; ++k)
                        {
                            // The copies come before the data() calls below because the assignment
                            // allocates the buffers. A pointer taken from a still empty vector
                            // would not lead to them.
                            vector[k] = portable[k] = wide[k] = narrow[k] = start[k];
                            vectorSums[k] = vector[k].data();
                            portableSums[k] = portable[k].data();
                            wideSums[k] = wide[k].data();
                            narrowSums[k] = narrow[k].data();
                        }
                        convolveCells(vectorSums, inputs, data.fW.data(), together, cells, depth, channels);
                        Portable::convolveCells(portableSums, inputs, data.fW.data(), together, cells, depth, channels);
                        // Each vector form the processor has, whichever convolveCells chose.
                        if (Avx512::available())
                            Avx512::convolveCells(wideSums, inputs, data.fW.data(), together, cells, depth, channels);
                        // The guard is needed because running instructions the processor lacks
                        // would end the test program. A form that is passed over leaves its copies
                        // at the starting values, so the comparisons below carry the same guard.
                        if (Avx2::available())
                            Avx2::convolveCells(narrowSums, inputs, data.fW.data(), together, cells, depth, channels);
                        const std::string group = where + ", " + std::to_string(together) + " together";
                        for (int k = 0; k < together; ++k)
                        {
                            // An output cell done alone (at an edge) sums in the same order as with its neighbours.
                            std::vector<float> single = start[k];
                            convolveCell(single.data(), inputs[k], data.fW.data(), cells, depth, channels);
                            EXPECT_EQ(single, vector[k]) << group << ", output cell " << k;
                            EXPECT_EQ(portable[k], vector[k]) << group << ", output cell " << k << ": the forms differ";
                            if (Avx512::available())
                            {
                                EXPECT_EQ(portable[k], wide[k]) << group << ", output cell " << k << ": the 64-byte form differs";
                            }
                            if (Avx2::available())
                            {
                                EXPECT_EQ(portable[k], narrow[k]) << group << ", output cell " << k << ": the 32-byte form differs";
                            }
                            // Agreement between the forms would not reveal a mistake they share,
                            // so each is also measured against the sum in double precision.
                            data.expectNearTheSum(k, start[k], vector[k], group + ", vector form");
                            data.expectNearTheSum(k, start[k], portable[k], group + ", portable form");
                        }
                    }
                }
    }

    // A lone output cell and a run of three along a row (their inputs a step apart), with and without
    // a bias, unlimited and limited as RELU6 limits; a run gives what each of its cells gives alone.
    TEST(FloatVectorLoops, DepthwiseSumsAsThePortableLoopAndTheDefinition)
    {
        constexpr float kInfinity = std::numeric_limits<float>::infinity();
        std::mt19937 rng(11);
        for (int32_t cells : {1, 4, 9})
            for (int32_t channels : {1, 7, 8, 9, 16, 31, 32, 33, 64, 72, 100})
                for (int32_t count : {1, 3, 6})
                    for (bool withBias : {true, false})
                        for (bool limited : {false, true})
                        {
                            // The gap of five values between neighbouring output cells' inputs
                            // makes a loop that advances by the channel count read the wrong data.
                            const int64_t step = channels + 5;
                            std::vector<std::vector<float>> inputs, weights;
                            std::vector<const float*> x, w;
                            for (int32_t c = 0; c < cells; ++c)
                            {
                                // The last output cell needs its channels but no gap after them.
                                // With 7 channels and 3 output cells the step is 12, the cells
                                // start at 0, 12 and 24, and the buffer has 2 * 12 + 7 = 31
                                // values.
                                inputs.push_back(randomValues(rng, size_t((count - 1) * step + channels)));
                                weights.push_back(randomValues(rng, size_t(channels)));
                            }
                            for (int32_t c = 0; c < cells; ++c)
                            {
                                x.push_back(inputs[size_t(c)].data());
                                w.push_back(weights[size_t(c)].data());
                            }
                            // Drawn even when no bias is passed, so both settings of withBias use
                            // up the same number of random values. A null pointer tells the loops
                            // that there is no bias.
                            const std::vector<float> biasValues = randomValues(rng, size_t(channels));
                            const float* bias = withBias ? biasValues.data() : nullptr;
                            // Infinite limits let any finite sum through unchanged, so one call
                            // serves both the limited and the unlimited case.
                            const float low = limited ? 0.0f : -kInfinity, high = limited ? 6.0f : kInfinity;
                            const size_t values = size_t(count) * size_t(channels);
                            // Unlike convolveCells, these loops overwrite their output. The 9 must
                            // not enter the results, and since it lies above the limit of 6, a
                            // value left unwritten in a limited case stands out.
                            std::vector<float> vector(values, 9.0f), portable(values, 9.0f);
                            depthwiseCells(vector.data(), x.data(), w.data(), cells, channels, count, step, bias, low, high);
                            Portable::depthwiseCells(portable.data(), x.data(), w.data(), cells, channels, count, step, bias,
                                                     low, high);
                            const std::string where = std::to_string(cells) + " cells, " + std::to_string(channels) +
                                                      " channels, " + std::to_string(count) + " output cells" +
                                                      (withBias ? ", bias" : "") + (limited ? ", limited" : "");
                            EXPECT_EQ(portable, vector) << where << ": the forms differ";
                            // Each vector form the processor has, whichever depthwiseCells chose.
                            for (bool wide : {true, false})
                                if (wide ? Avx512::available() : Avx2::available())
                                {
                                    std::vector<float> form(values, 9.0f);
                                    (wide ? Avx512::depthwiseCells : Avx2::depthwiseCells)(form.data(), x.data(), w.data(), cells,
                                                                                            channels, count, step, bias, low, high);
                                    EXPECT_EQ(portable, form) << where << (wide ? ": the 64-byte form differs" : ": the 32-byte form differs");
                                }
                            for (int32_t k = 0; k < count; ++k)
                            {
                                // The same filter cells seen from output cell k: each input
                                // pointer moves on by k steps, while the weights stay as they are.
                                std::vector<const float*> alone;
                                for (int32_t c = 0; c < cells; ++c)
                                    alone.push_back(x[size_t(c)] + k * step);
                                std::vector<float> single(static_cast<size_t>(channels));
                                // With a single output cell there is no next one to step to, so
                                // the step may be 0.
                                depthwiseCells(single.data(), alone.data(), w.data(), cells, channels, 1, 0, bias, low, high);
                                // Results lie packed, channels apart, although the inputs lie a
                                // step apart. With 7 channels, output cell 2 starts at 14 in the
                                // results and at 24 in the inputs.
                                EXPECT_TRUE(std::equal(single.begin(), single.end(), vector.begin() + k * channels))
                                    << where << ", output cell " << k << " alone";
                                for (int32_t ch = 0; ch < channels; ++ch)
                                {
                                    double sum = 0.0, size = 0.0;
                                    for (int32_t c = 0; c < cells; ++c)
                                    {
                                        const double product = double(x[size_t(c)][k * step + ch]) * w[size_t(c)][ch];
                                        sum += product;
                                        size += std::fabs(product);
                                    }
                                    if (bias)
                                    {
                                        sum += bias[ch];
                                        size += std::fabs(bias[ch]);
                                    }
                                    // There are cells products and perhaps a bias, so at most
                                    // cells + 1 terms; the factor leaves one more.
                                    const double bound = (cells + 2) * size * std::numeric_limits<float>::epsilon();
                                    // Limiting never moves two values further apart, so the bound
                                    // for the raw sum still holds after it. A sum of 7.3 limited
                                    // to 6 is expected as 6. The explicit double is needed because
                                    // the limits are float and the sum is not.
                                    const double expected = std::min<double>(high, std::max<double>(low, sum));
                                    const size_t at = size_t(k * channels + ch);
                                    EXPECT_NEAR(vector[at], expected, bound) << where << ", vector form, cell " << k << ", channel " << ch;
                                    EXPECT_NEAR(portable[at], expected, bound) << where << ", portable form, cell " << k << ", channel " << ch;
                                }
                            }
                        }
    }

    // The limits keep a NaN sum (as the activation pass does), here one that starts from a NaN bias.
    TEST(FloatVectorLoops, DepthwiseLimitsKeepNaN)
    {
        const float nan = std::numeric_limits<float>::quiet_NaN();
        // Without the bias every channel would give 1 * 2 = 2, inside the limits, so a NaN in the
        // result can only come from the bias. Sixteen channels fill one 64-byte vector or two
        // 32-byte ones.
        const std::vector<float> input(16, 1.0f), weights(16, 2.0f), bias(16, nan);
        const float* x[1] = {input.data()};
        const float* w[1] = {weights.data()};
        // The x86 vector minimum and maximum return their second operand when either is NaN, so
        // the operand order in the limiting step decides whether NaN survives. The portable form
        // must make the same choice.
        for (bool portable : {false, true})
        {
            std::vector<float> out(16, 0.0f);
            if (portable)
                Portable::depthwiseCells(out.data(), x, w, 1, 16, 1, 0, bias.data(), 0.0f, 6.0f);
            else
                depthwiseCells(out.data(), x, w, 1, 16, 1, 0, bias.data(), 0.0f, 6.0f);
            for (float v : out)
                EXPECT_TRUE(std::isnan(v)) << (portable ? "portable form" : "vector form");
        }
    }
}
