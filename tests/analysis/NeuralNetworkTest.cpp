// Networks from text with hand-computed forward passes, the activations and the loss, weights drawn
// from the 0..32767 generator, a training run that lowers the loss, text round trips and refusal of
// damaged network texts and projection blobs.

#include "platform/audio/analysis/NeuralNetwork.h"
#include "platform/common/Exceptions.h"
#include "platform/common/NumericUtils.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace
{
    // 2 inputs -> 2 relu -> 1 sigmoid; weights in decimal and hexadecimal notation.
    const char* const kSmallNet = "3\n2\n2\n1\nrelu\nsigmoid\n"
                                  "1\n-1\n0x1p-1\n2\n"
                                  "1\n-0.5\n"
                                  "0\n-1\n"
                                  "0.25";

    float runOne(cNeuralNetwork& ioNet, std::vector<float> iRow)
    {
        const float* row = iRow.data();
        ioNet.forwardRows(1, iRow.size(), &row);
        return ioNet.output().data[0];
    }

    std::vector<uint8_t> blob(const std::vector<int32_t>& iHeader, const std::vector<float>& iData)
    {
        std::vector<uint8_t> out(iHeader.size() * 4 + iData.size() * 4);
        std::memcpy(out.data(), iHeader.data(), iHeader.size() * 4);
        std::memcpy(out.data() + iHeader.size() * 4, iData.data(), iData.size() * 4);
        return out;
    }
}

TEST(NeuralNetwork, ForwardPassOfSmallTextNetwork)
{
    auto net = cNeuralNetwork::fromText(kSmallNet);
    ASSERT_EQ(net->layerCount, 3u);
    EXPECT_EQ(net->weightCount, 2u);
    EXPECT_EQ(net->layers[1]->type, 1);
    EXPECT_EQ(net->layers[2]->type, 2);
    // hidden (2, 2) -> sigmoid(2 - 1 + 0.25)
    EXPECT_NEAR(runOne(*net, {1.0f, 2.0f}), 1.0 / (1.0 + std::exp(-1.25)), 1e-6);
    // both hidden neurons clipped by relu -> sigmoid(0.25)
    EXPECT_NEAR(runOne(*net, {-1.0f, 0.0f}), 1.0 / (1.0 + std::exp(-0.25)), 1e-6);

    // A batch gives one output row per input row.
    cNNMatrix batch(2, 2);
    batch.data = {1.0f, 2.0f, -1.0f, 0.0f};
    net->forward(batch);
    ASSERT_EQ(net->output().rows, 2u);
    EXPECT_NEAR(net->output().at(1, 0), 1.0 / (1.0 + std::exp(-0.25)), 1e-6);

    cNNMatrix wrong(1, 3);
    EXPECT_THROW(net->forward(wrong), std::invalid_argument);
}

TEST(NeuralNetwork, TwoLayersAndUnknownActivationName)
{
    // No hidden layer; "tanh" in lower case is not tanH, so it passes values through.
    auto net = cNeuralNetwork::fromText("2\n2\n1\ntanh\n2\n3\n-1\n");
    EXPECT_EQ(net->weightCount, 1u);
    EXPECT_FLOAT_EQ(runOne(*net, {1.0f, 1.0f}), 4.0f);
    auto tanNet = cNeuralNetwork::fromText("2\n2\n1\ntanH\n2\n3\n-1\n");
    EXPECT_NEAR(runOne(*tanNet, {1.0f, 1.0f}), std::tanh(4.0), 1e-6);
}

TEST(NeuralNetwork, Activations)
{
    cNNMatrix m(2, 4);
    m.data = {3, 3, 3, 3, 0, std::log(3.0f), 0, 0};
    nnApplyActivation(eNNActivation_Softmax, m);
    for (int j = 0; j < 4; ++j)
        EXPECT_FLOAT_EQ(m.at(0, j), 0.25f);
    EXPECT_NEAR(m.at(1, 1), 0.5, 1e-6);
    EXPECT_NEAR(m.at(1, 0), 1.0 / 6.0, 1e-6);

    cNNMatrix r(1, 3);
    r.data = {-2.0f, 1.5f, NAN};
    nnApplyActivation(eNNActivation_Relu, r);
    EXPECT_EQ(r.data[0], 0.0f);
    EXPECT_EQ(r.data[1], 1.5f);
    EXPECT_TRUE(std::isnan(r.data[2]));

    EXPECT_EQ(nnActivationFromName("sigmoid"), eNNActivation_Sigmoid);
    EXPECT_EQ(nnActivationFromName("Relu"), eNNActivation_Identity);
    EXPECT_FLOAT_EQ(nnActivationDerivative(eNNActivation_Sigmoid, 0.25f), 0.1875f);
    EXPECT_FLOAT_EQ(nnActivationDerivative(eNNActivation_TanH, 0.5f), 0.75f);
    EXPECT_EQ(nnActivationDerivative(eNNActivation_Relu, 0.0f), 0.0f);
}

TEST(NeuralNetwork, CrossEntropyLossClampsZeroAndAddsL2)
{
    auto net = cNeuralNetwork::fromText("2\n1\n2\nsoftmax\n3\n4\n0\n0\n");
    cNNMatrix p(2, 2);
    p.data = {0.0f, 1.0f, 0.5f, 0.5f};
    std::vector<float> t0 = {1.0f, 0.0f}, t1 = {0.0f, 1.0f};
    std::vector<const float*> targets = {t0.data(), t1.data()};
    const double c = std::log(static_cast<double>(FLT_MIN)) + std::log(0.5);
    EXPECT_NEAR(net->crossEntropyLoss(p, targets, 0.0f), -c / 2.0, 1e-4);
    // L2 over the weights 3 and 4 only (biases excluded): 0.1 * 0.5 * 25
    EXPECT_NEAR(net->crossEntropyLoss(p, targets, 0.1f), 1.25 - c / 2.0, 1e-4);
}

TEST(NeuralNetwork, MsRandReproducible)
{
    teqSrand(1);
    cNeuralNetwork::resetNormalSpare();
    auto net = cNeuralNetwork::create(2, 1, {3}, {"relu"}, 2, "softmax");
    // Box-Muller over the classic LCG from seed 1, scaled by 1 / sqrt(fan-in).
    const std::vector<float> golden = {-2.381673f, -1.005603f, 0.462483f, -1.195658f, -0.726360f, 0.092349f,
                                       0.663860f,  -0.508543f, -0.007691f, -0.360467f, 0.682582f, -0.836342f};
    std::vector<float> got = net->weights[0]->weights.data;
    got.insert(got.end(), net->weights[1]->weights.data.begin(), net->weights[1]->weights.data.end());
    ASSERT_EQ(got.size(), golden.size());
    for (size_t i = 0; i < golden.size(); ++i)
        EXPECT_NEAR(got[i], golden[i], 2e-5) << i;
    for (const auto& w : net->weights)
        for (float b : w->biases.data)
            EXPECT_EQ(b, 0.0f);
}

TEST(NeuralNetwork, SplitRows)
{
    const auto parts = cNNMatrix::splitRows(10, 3);
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[0], std::make_pair(size_t(0), size_t(4)));
    EXPECT_EQ(parts[1], std::make_pair(size_t(4), size_t(3)));
    EXPECT_EQ(parts[2], std::make_pair(size_t(7), size_t(3)));
}

TEST(NeuralNetwork, TrainingLowersLossAndZeroStepsChangeNothing)
{
    // Two classes split by the sign of x0 + x1.
    teqSrand(7);
    cNeuralNetwork::resetNormalSpare();
    std::vector<std::vector<float>> xs, ys;
    for (int i = 0; i < 40; ++i)
    {
        const float a = (teqRand() / 32767.0f) * 2.0f - 1.0f;
        const float b = (teqRand() / 32767.0f) * 2.0f - 1.0f;
        xs.push_back({a, b});
        ys.push_back(a + b > 0 ? std::vector<float>{1.0f, 0.0f} : std::vector<float>{0.0f, 1.0f});
    }
    std::vector<const float*> x, y;
    for (int i = 0; i < 40; ++i)
    {
        x.push_back(xs[i].data());
        y.push_back(ys[i].data());
    }
    auto net = cNeuralNetwork::create(2, 1, {6}, {"tanH"}, 2, "softmax");
    auto lossOf = [&] {
        net->forwardRows(x.size(), 2, x.data());
        return net->crossEntropyLoss(net->output(), y, 0.0f);
    };
    const float before = lossOf();
    const std::string weightsBefore = net->toText();
    net->train(x, y, 0, 8, 0.5f, 0.0f, 0.0f, 0.9f, 0, true, 0);
    EXPECT_EQ(net->toText(), weightsBefore);

    net->train(x, y, 0, 8, 0.5f, 100.0f, 1e-5f, 0.9f, 300, true, 0);
    const float after = lossOf();
    EXPECT_LT(after, before * 0.5f) << before << " -> " << after;
    // Shuffling reorders inputs and targets together.
    for (size_t i = 0; i < x.size(); ++i)
        EXPECT_EQ(y[i][0] == 1.0f, x[i][0] + x[i][1] > 0) << i;
}

TEST(NeuralNetwork, TextRoundTripKeepsOutputs)
{
    teqSrand(3);
    auto net = cNeuralNetwork::create(3, 2, {5, 4}, {"sigmoid", "relu"}, 2, "softmax");
    net->weights[1]->biases.data = {0.1f, -0.2f, 1e-7f, 3.0f};
    const std::string text = net->toText();
    auto copy = cNeuralNetwork::fromText(text);
    EXPECT_EQ(copy->toText(), text);
    cNNMatrix in(2, 3);
    in.data = {0.3f, -1.0f, 2.0f, 0.0f, 0.5f, -0.25f};
    net->forward(in);
    copy->forward(in);
    EXPECT_EQ(net->output().data, copy->output().data);
}

TEST(NeuralNetwork, DamagedTextsAreRefused)
{
    const char* const cases[] = {
        "",
        "1\n2\n",                                   // fewer than two layers
        "3\n2\n2\n1\nrelu\nsigmoid\n1\n-1\n0.5\n2\n1\n-0.5\n0\n-1\n",  // last bias missing
        "2\n2\n1\nrelu\n1\nxyz\n0\n",               // weight not a number
        "2\n0\n1\nrelu\n0\n",                       // empty layer
        "2\n100000\n100000\nrelu\n0\n",             // absurd weight count
        "2\n-3\n1\nrelu\n0\n",                      // negative size
        "2\n2\n1\n\n1\n1\n0\n",                     // activation name missing
        "99999999999999999999999\n",                // count overflows
    };
    for (const char* text : cases)
        EXPECT_THROW(cNeuralNetwork::fromText(text), xQZFormatException) << text;
}

TEST(NeuralNetwork, TsneLoadAndProject)
{
    // inputSize 3, one relu layer with one output: weights 1 2 3, bias 0.5.
    const auto good = blob({3, 1, 1, 1}, {1.0f, 2.0f, 3.0f, 0.5f});
    cTsneNetwork net;
    ASSERT_TRUE(net.load(good.data(), good.size()));
    ASSERT_EQ(net.input.size(), 3u);
    // sqrt(1, 3) scaled to unit length = (0.5, 0.866); d = 0.5 gives 0 in the last input.
    const auto out = net.project({1.0f, 3.0f}, 0.5f);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_NEAR(out[0], 0.5 + 0.5 + 2.0 * std::sqrt(0.75), 1e-5);
    EXPECT_FLOAT_EQ(net.input[2], 0.0f);
    net.project({1.0f, 3.0f}, 0.0f);
    EXPECT_NEAR(net.input[2], -0.416667, 1e-5);
    EXPECT_THROW(net.project({1.0f}, 0.5f), std::invalid_argument);

    cTsneNetwork empty;
    const auto header = blob({4, 0}, {});
    EXPECT_TRUE(empty.load(header.data(), header.size()));
    EXPECT_TRUE(empty.layers.empty());
    EXPECT_THROW(empty.project({1, 1, 1}, 0.5f), std::invalid_argument);

    // Eight bytes claiming 2^31 - 1 inputs: no layer takes them, so nothing is allocated for them.
    cTsneNetwork claims;
    const auto huge = blob({0x7fffffff, 0}, {});
    EXPECT_TRUE(claims.load(huge.data(), huge.size()));
    EXPECT_TRUE(claims.input.empty());
    EXPECT_THROW(claims.project({1, 1, 1}, 0.5f), std::invalid_argument);

    auto longer = good;
    longer.push_back(0);
    cTsneNetwork extra;
    EXPECT_FALSE(extra.load(longer.data(), longer.size()));
    EXPECT_EQ(extra.layers.size(), 1u);
}

TEST(NeuralNetwork, TsneDamagedBlobsAreRefused)
{
    const std::vector<std::vector<uint8_t>> cases = {
        blob({3}, {}),                                  // shorter than the counts
        blob({3, 2, 1, 1}, {}),                         // header of two layers, one present
        blob({3, 1, 1, 1}, {1.0f, 2.0f, 3.0f}),         // bias missing
        blob({3, 1, 0x40000000, 1}, {1.0f}),            // huge layer, few bytes
        blob({0x7fffffff, 1, 0x7fffffff, 1}, {}),       // product beyond 32 bits
        blob({0, 0}, {}),                               // no inputs
        blob({3, -1}, {}),                              // negative layer count
        blob({3, 1, -2, 1}, {}),                        // negative outputs
    };
    for (size_t i = 0; i < cases.size(); ++i)
    {
        cTsneNetwork net;
        EXPECT_FALSE(net.load(cases[i].data(), cases[i].size())) << i;
    }
}
