// The interpreter's operators against direct computation on models written here, the model
// wrapper's failures, packed metadata and the beat model.

#include "ModelTestSupport.h"
#include "TestSupport.h"

#include "tavrin/TFLiteUtils/AudioEncoderModel.h"
#include "tavrin/TFLiteUtils/BeatVAEModel.h"
#include "tavrin/TFLiteUtils/SampleClassifierModel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>

using namespace QVR;
using namespace QVR::Test;
using Inference::cOperatorOptions;

namespace
{
    // Only the length of iExpected is known here, so iActual must hold at least that many values.
    // Callers therefore compare the sizes first or build the expected list from the result's own
    // length.
    void expectNear(const std::vector<float>& iExpected, const float* iActual, float iTolerance = 1e-5f)
    {
        for (size_t i = 0; i < iExpected.size(); ++i)
            EXPECT_NEAR(iExpected[i], iActual[i], iTolerance) << "at " << i;
    }

    // Fills the inputs in order, one vector each, and returns output 0. The model stays usable, so
    // a test may resize an input and call this again on the same model.
    std::vector<float> run(cTFLiteModel& ioModel, const std::vector<std::vector<float>>& iInputs)
    {
        // Allocating on every call makes a preceding resizeInput take effect. The input pointers
        // are fetched only afterwards, because allocation decides where the tensors lie.
        ioModel.allocate();
        for (size_t i = 0; i < iInputs.size(); ++i)
            std::copy(iInputs[i].begin(), iInputs[i].end(), ioModel.floatInput(i, iInputs[i].size()));
        ioModel.invoke();
        const size_t count = ioModel.floatOutputSize(0);
        const float* out = ioModel.floatOutput(0, count);
        // The values are copied out because the pointer leads into the model's own tensor, which a
        // later allocation or run may move or overwrite.
        return std::vector<float>(out, out + count);
    }
}

TEST(TFLiteModels, TwoDenseLayersMatchDirectComputation)
{
    // The bias of -2.0 pulls the fourth hidden unit below zero, so the ReLU has something to clip.
    // Without a clipped unit a missing activation would go unnoticed.
    const std::vector<float> w1 = ramp(12, -0.5f, 0.1f), b1 = {0.1f, -0.2f, 0.3f, -2.0f};
    const std::vector<float> w2 = ramp(8, 0.25f, -0.05f), b2 = {0.5f, -0.5f};
    cModelWriter w;
    const int32_t in = w.addTensor("in", eTensorType::Float32, {1, 3});
    const int32_t hidden = w.addTensor("hidden", eTensorType::Float32, {1, 4});
    const int32_t out = w.addTensor("out", eTensorType::Float32, {1, 2});
    cOperatorOptions relu;
    relu.fActivation = Inference::eActivation_Relu;
    // Weights are laid out as {units, inputs}: the weight from input k to unit u is at u * 3 + k
    // here and at u * 4 + k in the second layer. The direct computation below relies on the same
    // order.
    w.addOperator(Inference::eOp_FullyConnected, {in, w.addConstant("w1", {4, 3}, w1), w.addConstant("b1", {4}, b1)},
                  {hidden}, relu);
    w.addOperator(Inference::eOp_FullyConnected, {hidden, w.addConstant("w2", {2, 4}, w2), w.addConstant("b2", {2}, b2)},
                  {out});
    w.setInputs({in});
    w.setOutputs({out});
    cTFLiteModel model(bytesOf(w.finish()));

    const std::vector<float> x = {0.7f, -1.3f, 2.0f};
    std::vector<float> h(4), expected(2);
    for (int u = 0; u < 4; ++u)
    {
        float sum = b1[size_t(u)];
        for (int k = 0; k < 3; ++k)
            sum += w1[size_t(u * 3 + k)] * x[size_t(k)];
        // The activation belongs to the first layer alone. The second operator gets no options, so
        // its sums are compared unclipped.
        h[size_t(u)] = std::max(0.0f, sum);
    }
    for (int u = 0; u < 2; ++u)
    {
        float sum = b2[size_t(u)];
        for (int k = 0; k < 4; ++k)
            sum += w2[size_t(u * 4 + k)] * h[size_t(k)];
        expected[size_t(u)] = sum;
    }
    EXPECT_EQ(0.0f, h[3]);  // the ReLU clipped one unit
    const std::vector<float> result = run(model, {x});
    ASSERT_EQ(2u, result.size());
    expectNear(expected, result.data());

    // A batch of two rows after resizing the input.
    model.resizeInput(0, {2, 3});
    // Both rows hold the same input, so the expected output is the single result twice. A row that
    // read its neighbour's values or wrote to the wrong place would break the repetition or the
    // length of 4.
    const std::vector<float> batch = run(model, {{0.7f, -1.3f, 2.0f, 0.7f, -1.3f, 2.0f}});
    ASSERT_EQ(4u, batch.size());
    expectNear({expected[0], expected[1], expected[0], expected[1]}, batch.data());
}

TEST(TFLiteModels, ConvolutionMatchesDirectComputation)
{
    struct cCase
    {
        // True means no padding. False means the input is padded so that the output has ceil(size
        // / stride) positions.
        bool valid;
        int32_t stride, dilation;
    };
    // Height and width differ on purpose of the check: with a square input, code that swapped the
    // two would still give matching numbers. The channel counts C and O differ for the same
    // benefit.
    const int32_t H = 5, W = 4, C = 2, O = 3, K = 3;
    const std::vector<float> input = ramp(size_t(H * W * C), -1.0f, 0.07f);
    const std::vector<float> filter = ramp(size_t(O * K * K * C), 0.3f, -0.013f);
    const std::vector<float> bias = {0.5f, -0.25f, 0.0f};
    // Dilation 2 stretches the window to (3 - 1) * 2 + 1 = 5, wider than the 4 columns of the
    // input. Without padding that would leave (4 - 5) / 1 + 1 = 0 output columns, so dilation
    // appears only in a padded case.
    for (const cCase& c : {cCase{false, 1, 1}, cCase{true, 1, 1}, cCase{false, 2, 1}, cCase{true, 2, 1},
                           cCase{false, 1, 2}})
    {
        SCOPED_TRACE(std::to_string(c.valid) + " stride " + std::to_string(c.stride) + " dilation " +
                     std::to_string(c.dilation));
        cModelWriter w;
        const int32_t in = w.addTensor("in", eTensorType::Float32, {1, H, W, C});
        // The empty shape leaves the output's dimensions to the interpreter, which works them out
        // when allocating. They are compared with outH and outW below.
        const int32_t out = w.addTensor("out", eTensorType::Float32, {});
        cOperatorOptions options;
        options.fPaddingValid = c.valid;
        options.fStrideH = options.fStrideW = c.stride;
        options.fDilationH = options.fDilationW = c.dilation;
        w.addOperator(Inference::eOp_Conv2D,
                      {in, w.addConstant("f", {O, K, K, C}, filter), w.addConstant("b", {O}, bias)}, {out}, options);
        w.setInputs({in});
        w.setOutputs({out});
        cTFLiteModel model(bytesOf(w.finish()));
        const std::vector<float> result = run(model, {input});

        // The direct form: pad the input explicitly, then slide the window.
        const int32_t span = (K - 1) * c.dilation + 1;
        // Without padding the count is the number of whole windows that fit, with padding it is
        // size / stride rounded up. For H = 5 and stride 2 that gives (5 - 3) / 2 + 1 = 2 rows
        // against (5 + 1) / 2 = 3.
        const int32_t outH = c.valid ? (H - span) / c.stride + 1 : (H + c.stride - 1) / c.stride;
        const int32_t outW = c.valid ? (W - span) / c.stride + 1 : (W + c.stride - 1) / c.stride;
        // Only the padding before the input is needed, and an odd total puts the extra cell after
        // it. With stride 2 the rows need (3 - 1) * 2 + 3 - 5 = 2, so 1 above. The columns need (2
        // - 1) * 2 + 3 - 4 = 1, and 1 / 2 = 0 goes on the left.
        const int32_t padH = c.valid ? 0 : std::max(0, (outH - 1) * c.stride + span - H) / 2;
        const int32_t padW = c.valid ? 0 : std::max(0, (outW - 1) * c.stride + span - W) / 2;
        // The margin of two spans is more than any case needs, so the window loops can index the
        // buffer without bounds checks. Cells not covered by the input stay zero and act as the
        // padding.
        const int32_t PH = H + 2 * span, PW = W + 2 * span;
        std::vector<float> padded(size_t(PH * PW * C), 0.0f);
        for (int32_t y = 0; y < H; ++y)
            for (int32_t x = 0; x < W; ++x)
                for (int32_t d = 0; d < C; ++d)
                    padded[size_t(((y + padH) * PW + x + padW) * C + d)] = input[size_t((y * W + x) * C + d)];
        std::vector<float> expected;
        for (int32_t y = 0; y < outH; ++y)
            for (int32_t x = 0; x < outW; ++x)
                for (int32_t o = 0; o < O; ++o)
                {
                    // Summing in double keeps the reference's own rounding small, so the tolerance
                    // is left for the interpreter's float arithmetic.
                    double sum = bias[size_t(o)];
                    for (int32_t ky = 0; ky < K; ++ky)
                        for (int32_t kx = 0; kx < K; ++kx)
                            for (int32_t d = 0; d < C; ++d)
                                sum += double(filter[size_t(((o * K + ky) * K + kx) * C + d)]) *
                                       padded[size_t(((y * c.stride + ky * c.dilation) * PW + x * c.stride +
                                                      kx * c.dilation) *
                                                         C +
                                                     d)];
                    // Values are pushed in row, column, channel order, which is the order of the
                    // output tensor {1, outH, outW, O}. Reordering the three loops would misalign
                    // the comparison.
                    expected.push_back(float(sum));
                }
        const std::vector<int32_t> dims = model.interpreter().output(0)->fDims;
        EXPECT_EQ((std::vector<int32_t>{1, outH, outW, O}), dims);
        ASSERT_EQ(expected.size(), result.size());
        // Each output sums up to 3 * 3 * 2 = 18 products and a bias, so the float error allowed is
        // wider than the default.
        expectNear(expected, result.data(), 1e-4f);
    }
}

TEST(TFLiteModels, ElementwiseAndShapeOperators)
{
    // One case is one operator: build adds it between the given input and output tensors, and
    // expected computes output element i from the whole input x. A new operator needs only a new
    // entry in the table.
    struct cCase
    {
        const char* name;
        std::function<void(cModelWriter&, int32_t in, int32_t out)> build;
        std::vector<int32_t> outDims;
        std::function<float(const std::vector<float>& x, size_t i)> expected;
    };
    // Input [2, 3]: x[r * 3 + c].
    const std::vector<float> x = {-1.5f, 0.25f, 3.0f, 7.0f, -0.5f, 1.0f};
    // The code is captured by value because the returned function runs later, in the loop over the
    // cases, when this call's parameters are gone.
    auto unary = [](int32_t iCode) {
        return [iCode](cModelWriter& w, int32_t in, int32_t out) { w.addOperator(iCode, {in}, {out}); };
    };
    // The second operand has shape {3} against the input's {2, 3}, so it is repeated for both
    // rows. The options always carry an activation; the default 0 is used by the cases that expect
    // plain sums and differences.
    auto withRow = [](int32_t iCode, int32_t iActivation = 0) {
        return [iCode, iActivation](cModelWriter& w, int32_t in, int32_t out) {
            cOperatorOptions o;
            o.fActivation = iActivation;
            w.addOperator(iCode, {in, w.addConstant("row", {3}, {2.0f, -1.0f, 0.5f})}, {out}, o);
        };
    };
    // These must be the same three numbers as the constant in withRow, since the expected values
    // read them as row[i % 3]. With the multiplication, -1.5 * 2 = -3 is clipped to 0 and 7 * 2 =
    // 14 to 6, so both ends of the RELU6 range are reached.
    const float row[3] = {2.0f, -1.0f, 0.5f};
    const std::vector<cCase> cases = {
        {"ADD broadcast", withRow(Inference::eOp_Add), {2, 3}, [&](auto& v, size_t i) { return v[i] + row[i % 3]; }},
        {"SUB broadcast", withRow(Inference::eOp_Sub), {2, 3}, [&](auto& v, size_t i) { return v[i] - row[i % 3]; }},
        {"MUL broadcast relu6", withRow(Inference::eOp_Mul, Inference::eActivation_Relu6), {2, 3},
         [&](auto& v, size_t i) { return std::min(6.0f, std::max(0.0f, v[i] * row[i % 3])); }},
        {"RELU", unary(Inference::eOp_Relu), {2, 3}, [](auto& v, size_t i) { return std::max(0.0f, v[i]); }},
        {"RELU6", unary(Inference::eOp_Relu6), {2, 3},
         [](auto& v, size_t i) { return std::min(6.0f, std::max(0.0f, v[i])); }},
        {"LOGISTIC", unary(Inference::eOp_Logistic), {2, 3},
         [](auto& v, size_t i) { return float(1.0 / (1.0 + std::exp(-double(v[i])))); }},
        {"TANH", unary(Inference::eOp_Tanh), {2, 3}, [](auto& v, size_t i) { return float(std::tanh(double(v[i]))); }},
        {"SOFTMAX",
         [](cModelWriter& w, int32_t in, int32_t out) {
             cOperatorOptions o;
             // A beta other than 1 shows that the option is applied: the exponents are 0.5 * v
             // rather than v.
             o.fBeta = 0.5f;
             w.addOperator(Inference::eOp_Softmax, {in}, {out}, o);
         },
         {2, 3},
         [](auto& v, size_t i) {
             // Normalising runs over the last dimension, so each row of three sums to 1 on its
             // own.
             const size_t r = i / 3;
             double sum = 0;
             for (size_t c = 0; c < 3; ++c)
                 sum += std::exp(0.5 * v[r * 3 + c]);
             return float(std::exp(0.5 * v[i]) / sum);
         }},
        {"RESHAPE inferred",
         [](cModelWriter& w, int32_t in, int32_t out) {
             // The -1 is worked out from the element count: 6 values with a second dimension of 2
             // give 3 rows. The values keep their order.
             w.addOperator(Inference::eOp_Reshape, {in, w.addIntConstant("shape", {2}, {-1, 2})}, {out});
         },
         {3, 2}, [](auto& v, size_t i) { return v[i]; }},
        {"CONCATENATION axis -1",
         [](cModelWriter& w, int32_t in, int32_t out) {
             cOperatorOptions o;
             // A negative axis counts from the end, so -1 is the column axis of a rank 2 tensor.
             // Rows grow to four values, the last from the constant: i = 5 reads v[3 + 1], and i =
             // 7 is 10 * (1 + 1) = 20.
             o.fAxis = -1;
             w.addOperator(Inference::eOp_Concatenation, {in, w.addConstant("k", {2, 1}, {10.0f, 20.0f})}, {out}, o);
         },
         {2, 4}, [](auto& v, size_t i) { return i % 4 == 3 ? 10.0f * float(i / 4 + 1) : v[(i / 4) * 3 + i % 4]; }},
        {"MEAN over columns, kept",
         [](cModelWriter& w, int32_t in, int32_t out) {
             cOperatorOptions o;
             // Keeping the reduced dimension gives {2, 1}. The next case leaves the option out and
             // its reduced dimension disappears, giving {3}.
             o.fKeepDims = true;
             w.addOperator(Inference::eOp_Mean, {in, w.addIntConstant("axes", {1}, {1})}, {out}, o);
         },
         {2, 1}, [](auto& v, size_t i) { return (v[i * 3] + v[i * 3 + 1] + v[i * 3 + 2]) / 3.0f; }},
        {"MEAN over rows",
         [](cModelWriter& w, int32_t in, int32_t out) {
             w.addOperator(Inference::eOp_Mean, {in, w.addIntConstant("axes", {1}, {0})}, {out});
         },
         {3}, [](auto& v, size_t i) { return (v[i] + v[i + 3]) / 2.0f; }},
    };
    for (const cCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        cModelWriter w;
        const int32_t in = w.addTensor("in", eTensorType::Float32, {2, 3});
        const int32_t out = w.addTensor("out", eTensorType::Float32, {});
        c.build(w, in, out);
        w.setInputs({in});
        w.setOutputs({out});
        cTFLiteModel model(bytesOf(w.finish()));
        const std::vector<float> result = run(model, {x});
        // The shape is checked apart from the values because the loop below takes its length from
        // the result, so a wrong element count would show up here alone.
        EXPECT_EQ(c.outDims, model.interpreter().output(0)->fDims);
        std::vector<float> expected;
        for (size_t i = 0; i < result.size(); ++i)
            expected.push_back(c.expected(x, i));
        expectNear(expected, result.data());
    }
}

TEST(TFLiteModels, SqueezeAndArgMaxGiveInt32Indices)
{
    cModelWriter w;
    // Both dimensions of size 1 are dropped, giving {3, 4}. Axis 1 of that runs over the four
    // values of a row, which leaves one index for each of the three rows.
    const int32_t in = w.addTensor("in", eTensorType::Float32, {1, 3, 1, 4});
    const int32_t squeezed = w.addTensor("squeezed", eTensorType::Float32, {});
    const int32_t best = w.addTensor("best", eTensorType::Int32, {});
    w.addOperator(Inference::eOp_Squeeze, {in}, {squeezed});
    w.addOperator(Inference::eOp_ArgMax, {squeezed, w.addIntConstant("axis", {1}, {1})}, {best});
    w.setInputs({in});
    w.setOutputs({best});
    cTFLiteModel model(bytesOf(w.finish()));
    model.allocate();
    // The last row is all negative with its maximum -2 at index 2, so a search that started from
    // zero instead of the first value would fail. In the second row, 9 at index 0 must win over
    // the later 8.
    const std::vector<float> x = {0, 5, 1, 2, /**/ 9, -1, 3, 8, /**/ -4, -3, -2, -2.5f};
    std::copy(x.begin(), x.end(), model.floatInput(0, 12));
    model.invoke();
    Inference::cTensor* out = model.interpreter().output(0);
    // The pointer is asserted first because the values are read through it below, and a tensor of
    // another type would give none.
    ASSERT_NE(nullptr, out->intData());
    EXPECT_EQ((std::vector<int32_t>{3}), out->fDims);
    EXPECT_EQ((std::vector<int32_t>{1, 0, 2}), std::vector<int32_t>(out->intData(), out->intData() + 3));
    EXPECT_THROW(model.floatOutput(0, 1), std::runtime_error);  // an int32 tensor is no float data
}

// Every case must fail while the model is being constructed, with one and the same exception text.
// The reasons for a refusal are not told apart here.
TEST(TFLiteModels, ModelsTheInterpreterCannotRunFailToCreate)
{
    struct cCase
    {
        const char* name;
        std::function<std::vector<uint8_t>()> bytes;
    };
    auto unknownOperator = [] {
        cModelWriter w;
        const int32_t in = w.addTensor("in", eTensorType::Float32, {4});
        const int32_t out = w.addTensor("out", eTensorType::Float32, {4});
        w.addOperator(200 /* a StableHLO operator */, {in}, {out});
        w.setInputs({in});
        w.setOutputs({out});
        return w.finish();
    };
    // Turns a function that adds one input tensor into a model builder. The input is read by a
    // single DEQUANTIZE into a float tensor, so the cases differ only in the input's type or
    // quantisation.
    auto withInput = [](std::function<int32_t(cModelWriter&)> iAddInput) {
        return [iAddInput] {
            cModelWriter w;
            const int32_t in = iAddInput(w);
            const int32_t out = w.addTensor("out", eTensorType::Float32, {4});
            w.addOperator(Inference::eOp_Dequantize, {in}, {out});
            w.setInputs({in});
            w.setOutputs({out});
            return w.finish();
        };
    };
    auto unknownType = withInput([](cModelWriter& w) { return w.addRawTypeTensor("in", 11 /* float64 */, {4}); });
    auto quantised = [&](Inference::cQuantization iQ, eTensorType iType = eTensorType::Int8) {
        return withInput([iQ, iType](cModelWriter& w) { return w.addTensor("in", iType, {4}, iQ); });
    };
    auto badIndex = [] {
        cModelWriter w;
        const int32_t in = w.addTensor("in", eTensorType::Float32, {4});
        // The model has a single tensor, index 0, so output index 7 refers to nothing.
        w.addOperator(Inference::eOp_Relu, {in}, {7});
        w.setInputs({in});
        w.setOutputs({in});
        return w.finish();
    };
    // Returns a complete dense model. The shortening happens in the truncated case below, which
    // keeps the first half of the bytes.
    auto shortConstant = [] {
        std::vector<uint8_t> model = denseModel(3, 2, ramp(6, 0, 1), {0, 0});
        return model;
    };
    // The quantised cases each break one rule: 128 is one above int8's top value, -1 is one below
    // uint8's lowest, three scales do not match a dimension of 4, and dimension 3 does not exist
    // in a tensor of rank 1. The last has four scales, so its count is not what is wrong.
    const std::vector<cCase> cases = {
        {"unknown operator", unknownOperator},
        {"unknown tensor type", unknownType},
        {"zero scale", quantised({{0.0f}, {0}, 0})},
        {"int8 zero point out of range", quantised({{0.5f}, {128}, 0})},
        {"uint8 zero point out of range", quantised({{0.5f}, {-1}, 0}, eTensorType::UInt8)},
        {"per-channel scales that miss their dimension", quantised({{0.5f, 0.25f, 0.125f}, {0, 0, 0}, 0})},
        {"per-channel dimension outside the rank", quantised({{0.5f, 0.25f, 0.125f, 1.0f}, {0}, 3})},
        {"tensor index out of range", badIndex},
        {"no model", [] { return std::vector<uint8_t>{'n', 'o', 't', ' ', 'a', ' ', 'm', 'o', 'd', 'e', 'l'}; }},
        {"truncated", [&] {
             std::vector<uint8_t> bytes = shortConstant();
             bytes.resize(bytes.size() / 2);
             return bytes;
         }},
    };
    setInfoTraceEnabled(true);  // the throw site's scope line is an INFO line
    for (const cCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The capture starts before the model is built and is new for every case, so the lines
        // checked below belong to this case's exception.
        cCapturedLog log;
        try
        {
            cTFLiteModel model(bytesOf(c.bytes()));
            ADD_FAILURE() << "no exception";
        }
        catch (const std::runtime_error& e)
        {
            EXPECT_STREQ("failed to create TFLiteInterpreter", e.what());
        }
        EXPECT_TRUE(log.contains("Exception thrown"));
        // The text contains the place of the throw in the source, so moving that statement changes
        // what is expected here.
        EXPECT_TRUE(log.contains("Exception std::runtime_error { \"failed to create TFLiteInterpreter\" } thrown at "
                                 "source/tavrin/TFLiteUtils:36"));
    }
    setInfoTraceEnabled(false);
}

// A refusal at allocation (or while running) throws the interpreter's reasons, each its own: the
// operator and what is wrong, after the wrapper's words.
TEST(TFLiteModels, RefusalsThrowTheirReasons)
{
    struct cCase
    {
        const char* name;
        std::vector<uint8_t> bytes;
        // Left empty, the model is allocated with the shape stored in its file.
        std::vector<int32_t> dims;  // input 0 resized to these first, when given
        std::string what;
    };
    // Repeats a single value iTimes along both dimensions. With 65536 that asks for 65536 * 65536
    // = 2^32 values from a file of a few constants, more than a 32-bit count can hold.
    auto tile = [](int32_t iTimes) {
        cModelWriter w;
        const int32_t in = w.addTensor("in", eTensorType::Float32, {1, 1});
        const int32_t out = w.addTensor("out", eTensorType::Float32, {});
        w.addOperator(Inference::eOp_Tile, {in, w.addIntConstant("multiples", {2}, {iTimes, iTimes})}, {out});
        w.setInputs({in});
        w.setOutputs({out});
        return w.finish();
    };
    const std::vector<cCase> cases = {
        {"a YAMNet file given a classifier's input", yamnetLikeModel(), {1, 16384, 1},
         "failed to allocate the model's tensors: PAD needs int32 paddings of [rank, 2]; Node PAD failed to prepare"},
        {"a tiny file asking for 2^32 values", tile(65536), {},
         "failed to allocate the model's tensors: the multiples [65536,65536] is too large; Node TILE failed to prepare"},
    };
    for (const cCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Built outside the try block: these models must load without complaint, and only resizing
        // or allocating them may be refused.
        cTFLiteModel model(bytesOf(c.bytes));
        try
        {
            if (!c.dims.empty())
                model.resizeInput(0, c.dims);
            model.allocate();
            ADD_FAILURE() << "allocated";
        }
        catch (const std::runtime_error& e)
        {
            // Searching backwards from position 0 can match only at the start, so this tests that
            // the message begins with the expected text. Whatever follows it is left open, and is
            // printed on failure.
            EXPECT_EQ(std::string(e.what()).rfind(c.what, 0), 0u) << e.what();
        }
    }
}

TEST(TFLiteModels, DamagedModelBytesAreRefusedOrRunWithinTheirTensors)
{
    // Every byte changed in turn: the reader either refuses the model or gets a model whose
    // operators were checked against their tensors; it never reads outside the buffer.
    cModelWriter conv;
    const int32_t in = conv.addTensor("in", eTensorType::Float32, {1, 3, 3, 1});
    const int32_t out = conv.addTensor("out", eTensorType::Float32, {});
    const int32_t pooled = conv.addTensor("pooled", eTensorType::Float32, {});
    cOperatorOptions strides;
    strides.fStrideH = strides.fStrideW = 2;
    // The -1 in place of the third input marks the optional bias as absent. Together with the
    // dense model this covers operators with and without a bias, and one that reads its axes from
    // a constant.
    conv.addOperator(Inference::eOp_Conv2D, {in, conv.addConstant("f", {1, 2, 2, 1}, {1, 2, 3, 4}), -1}, {out}, strides);
    conv.addOperator(Inference::eOp_Mean, {out, conv.addIntConstant("axes", {2}, {1, 2})}, {pooled});
    conv.setInputs({in});
    conv.setOutputs({pooled});
    // The fixed seed makes every run damage the bytes in the same way, so a failure can be
    // repeated.
    std::mt19937 random(7);
    int built = 0;
    for (const std::vector<uint8_t>& good : {denseModel(3, 2, ramp(6, 0.5f, 0.25f), {1, -1}), conv.finish()})
    {
        for (size_t at = 0; at < good.size(); ++at)
        {
            std::vector<uint8_t> bytes = good;
            // The mask lies between 1 and 255, never 0, so the XOR is certain to change the byte.
            // Drawing a replacement value directly could give the old byte back.
            bytes[at] = uint8_t(bytes[at] ^ (1u + random() % 255u));
            try
            {
                cTFLiteModel model(bytesOf(bytes));
                ++built;
                // Called on the interpreter itself, which reports a refusal as a status, where the
                // wrapper would throw. Invoking is allowed only after a successful allocation. Its
                // own status is ignored because failing while running is an acceptable outcome
                // too; the test is that nothing crashes.
                if (model.interpreter().allocateTensors() == Inference::eStatus::Ok)
                    model.interpreter().invoke();
            }
            catch (const std::runtime_error&)
            {
            }
        }
    }
    // Guards against the loop proving nothing: if every damaged model were refused at once,
    // allocation and running would never be tried.
    EXPECT_GT(built, 0);  // changes inside weights still give a model
}

TEST(TFLiteModels, MetadataFromThePackedZipOrNull)
{
    const std::vector<uint8_t> plain = denseModel(2, 2, {1, 0, 0, 1}, {0, 0});
    cTFLiteModel bare(bytesOf(plain));
    EXPECT_TRUE(readModelMetadata(bare).isVoid());
    // Indexing void metadata gives another void value, which converts to 0, so callers may look up
    // a key without testing for metadata first.
    EXPECT_EQ(0, int(readModelMetadata(bare)["latent_dim"]));

    const std::vector<uint8_t> packed =
        packModelFiles(plain, {{"metadata.json", "{\"latent_dim\": 2, \"encoder\": {\"sample_rate\": 16000}}"},
                               {"labels.txt", "kick\r\nsnare\n\nhat"}});
    cTFLiteModel withZip(bytesOf(packed));
    const juce::var metadata = readModelMetadata(withZip);
    EXPECT_EQ(2, int(metadata["latent_dim"]));
    EXPECT_EQ(16000, int(metadata["encoder"]["sample_rate"]));
    // Both line endings are accepted and the carriage return is removed. The blank line is kept as
    // an empty string, so a label's position in the list still equals its line's position in the
    // file.
    EXPECT_EQ((std::vector<std::string>{"kick", "snare", "", "hat"}), readZipTextLines(packed, "labels.txt"));
    EXPECT_TRUE(readZipTextLines(packed, "absent.txt").empty());
    EXPECT_TRUE(modelFileHasEntry(packed, "labels.txt"));
    EXPECT_FALSE(modelFileHasEntry(plain, "labels.txt"));

    // A small deflated entry that would inflate past the limit is refused, not read into memory.
    const std::vector<uint8_t> bomb =
        packModelFiles(plain, {{"metadata.json", std::string(17 << 20, ' ')}, {"labels.txt", std::string(17 << 20, 'a')}}, 9);
    // Each entry unpacks to 17 MiB while the whole file stays below 1 MiB. The refusals below must
    // therefore come from the unpacked size and not from the size of the file.
    ASSERT_LT(bomb.size(), 1u << 20);
    // Constructing the model succeeds even with such entries packed in. The exception comes only
    // when an entry is read.
    cTFLiteModel withBomb(bytesOf(bomb));
    EXPECT_THROW(readModelMetadata(withBomb), std::runtime_error);
    EXPECT_THROW(readZipTextLines(bomb, "labels.txt"), std::runtime_error);
}

TEST(TFLiteModels, BeatModelDecodesWithSlidersWithinRanges)
{
    cBeatVAEModel vae(bytesOf(beatEncoder(true)), bytesOf(beatDecoder()));
    ASSERT_EQ(2, vae.latentSize());
    const float latent[2] = {0.4f, -0.6f};
    // z0 and z1 are the latent values the sliders should lead to. Decoding those directly must
    // give the same lanes.
    struct cCase
    {
        std::vector<float> sliders;
        float z0, z1;
    };
    // One {low, high} pair for each latent value. The second range does not contain the latent
    // value -0.6, which shows that a middle slider keeps the value without clamping it into the
    // range.
    const std::vector<std::vector<float>> ranges = {{-2.0f, 2.0f}, {1.0f, 3.0f}};
    // A slider of 0.5 leaves its latent value alone, 0 moves it to the low end, 1 to the high end,
    // and values between move it in proportion. At 0.25 the first goes halfway from 0.4 to -2, to
    // -0.8; at 0.75 the second goes halfway from -0.6 to 3, to 1.2. Values without a slider stay
    // as they are.
    for (const cCase& c : {cCase{{}, 0.4f, -0.6f}, cCase{{0.5f, 0.5f}, 0.4f, -0.6f}, cCase{{0.0f, 1.0f}, -2.0f, 3.0f},
                           cCase{{0.25f, 0.75f}, 0.4f + (-2.0f - 0.4f) * 0.5f, -0.6f + (3.0f + 0.6f) * 0.5f},
                           cCase{{1.0f}, 2.0f, -0.6f}})
    {
        SCOPED_TRACE(c.sliders.size());
        const auto lanes = vae.decode(latent, c.sliders, ranges);
        const std::vector<float> direct = decodeDirect(c.z0, c.z1);
        ASSERT_EQ(4u, lanes.size());
        for (size_t l = 0; l < 4; ++l)
        {
            ASSERT_EQ(16u, lanes[l].size());
            // The decoder's flat output goes step by step with four lanes in each, so step t of
            // lane l is at t * 4 + l. The returned lanes are the transposed form.
            for (size_t t = 0; t < 16; ++t)
                EXPECT_NEAR(direct[t * 4 + l], lanes[l][t], 1e-5f) << l << "," << t;
        }
    }
    // Refused are more sliders than latent values, fewer ranges than sliders, and a range with
    // only one bound.
    EXPECT_THROW(vae.decode(latent, {0.5f, 0.5f, 0.5f}, {{0, 1}, {0, 1}, {0, 1}}), std::invalid_argument);
    EXPECT_THROW(vae.decode(latent, {0.5f, 0.5f}, {{0, 1}}), std::invalid_argument);
    EXPECT_THROW(vae.decode(latent, {0.5f}, {{0}}), std::invalid_argument);
}

TEST(TFLiteModels, BeatModelVariationEncodesTheGivenCells)
{
    cBeatVAEModel vae(bytesOf(beatEncoder(true)), bytesOf(beatDecoder()));
    std::vector<std::vector<float>> lanes(3, std::vector<float>(16, 0.0f));
    lanes[0][0] = lanes[0][8] = 1.0f;
    lanes[1][4] = 1.0f;
    // This lane is shorter than 16 steps, and no fourth lane is given at all. Both are accepted,
    // and the cells they leave out count as zero.
    lanes[2] = std::vector<float>(10, 0.5f);
    // The encoder sees cell [t * 4 + l]; the fourth lane stays as it was (zero).
    std::vector<float> cells(64, 0.0f);
    // Turns lanes into the encoder's step-by-step order: the hit in lane 1 at step 4 lands in cell
    // 4 * 4 + 1 = 17.
    for (size_t l = 0; l < lanes.size(); ++l)
        for (size_t t = 0; t < lanes[l].size(); ++t)
            cells[t * 4 + l] = lanes[l][t];
    float z[2] = {0, 0};
    for (size_t u = 0; u < 2; ++u)
        for (size_t k = 0; k < 64; ++k)
            z[u] += kEncoderWeights[u * 64 + k] * cells[k];

    // The sliders stand at the ends of their ranges, which would replace both values before
    // decoding. The result must still be the plain encoder output, so sliders have no effect when
    // only the latent values are asked for.
    const auto latentOnly = vae.variation(lanes, {0.0f, 1.0f}, {{0, 1}, {0, 1}}, true);
    // The latent values come back in the same nested form as decoded lanes: a single inner vector
    // holding both.
    ASSERT_EQ(1u, latentOnly.size());
    ASSERT_EQ(2u, latentOnly[0].size());
    EXPECT_NEAR(z[0], latentOnly[0][0], 1e-5f);
    EXPECT_NEAR(z[1], latentOnly[0][1], 1e-5f);

    // Middle sliders leave the encoded values unchanged, so decoding z directly is the right
    // comparison.
    const auto decoded = vae.variation(lanes, {0.5f, 0.5f}, {{0, 1}, {0, 1}}, false);
    const std::vector<float> direct = decodeDirect(z[0], z[1]);
    for (size_t l = 0; l < 4; ++l)
        for (size_t t = 0; t < 16; ++t)
            EXPECT_NEAR(direct[t * 4 + l], decoded[l][t], 1e-5f);

    // Missing lanes and steps are filled in, but extra ones are an error: here a fifth lane, and
    // below it a 17th step.
    EXPECT_THROW(vae.variation(std::vector<std::vector<float>>(5, std::vector<float>(16)), {}, {}, true),
                 std::invalid_argument);
    EXPECT_THROW(vae.variation({std::vector<float>(17)}, {}, {}, true), std::invalid_argument);
}

TEST(TFLiteModels, BeatModelWithoutMetadataHasNoLatentValues)
{
    cBeatVAEModel vae(bytesOf(beatEncoder(false)), bytesOf(beatDecoder()));
    // Construction succeeds without metadata, and a latent size of 0 tells the caller that it is
    // unknown.
    EXPECT_EQ(0, vae.latentSize());
    EXPECT_TRUE(vae.metadata().isVoid());
}

TEST(TFLiteModels, EncoderWithoutMetadataHasNoRateAndClassifierYamnetMode)
{
    const cAudioEncoderModel bare(bytesOf(denseModel(2, 2, {1, 0, 0, 1}, {0, 0})));
    // Zero stands for an unknown rate and length; loading an encoder that does not state them is
    // no error.
    EXPECT_EQ(0, bare.fSampleRate);
    EXPECT_EQ(0, bare.fInputLength);
    const cAudioEncoderModel packed(bytesOf(encoderModel()));
    EXPECT_EQ(8000, packed.fSampleRate);
    EXPECT_EQ(2000, packed.fInputLength);

    // YAMNet mode: 15600 samples at 16 kHz, the first output scoring "yamnet_label_list.txt".
    cModelWriter w;
    const int32_t in = w.addTensor("waveform", eTensorType::Float32, {15600});
    const int32_t flat = w.addTensor("flat", eTensorType::Float32, {});
    const int32_t out = w.addTensor("scores", eTensorType::Float32, {});
    // The waveform has a single dimension, so it is first given a leading batch dimension of 1 to
    // form the row the dense layer multiplies.
    w.addOperator(Inference::eOp_Reshape, {in, w.addIntConstant("shape", {2}, {1, 15600})}, {flat});
    // With all weights 1 and no bias, both scores are simply the sum of the samples. That makes
    // the expected score easy to derive from the level and length of the segment.
    w.addOperator(Inference::eOp_FullyConnected, {flat, w.addConstant("w", {2, 15600}, std::vector<float>(31200, 1.0f)), -1},
                  {out});
    w.setInputs({in});
    w.setOutputs({out});
    cSampleClassifierModel yamnet(bytesOf(packModelFiles(w.finish(), {{"yamnet_label_list.txt", "Speech\nMusic"}})),
                                  true);
    EXPECT_EQ(16000, yamnet.fSampleRate);
    // One second at 48 kHz becomes 16000 samples; the segment's 24000 frames become 8000.
    const cAudioSample second(std::vector<float>(48000, 0.25f), 1, 48000, false);
    // The segment is given in frames of the original 48 kHz audio, so its bounds must be scaled
    // along with the samples.
    const auto scores = yamnet.classify(second, {{0, 24000}});
    ASSERT_EQ(1u, scores.count("labels"));
    ASSERT_EQ(1u, scores.at("labels").size());
    // (The interpolator starts from a cleared history, so its first value is below the level.)
    EXPECT_NEAR(8000 * 0.25, scores.at("labels")[0].at("Speech"), 0.5);
    // The 8000 resampled frames fill only part of the 15600 inputs. A score of 8000 * 0.25 = 2000
    // also shows that the remaining inputs add nothing to the sum.
    EXPECT_NEAR(8000 * 0.25, scores.at("labels")[0].at("Music"), 0.5);
}

// Full-integer models (int8 input and outputs, as the converter makes them): the wrappers quantise
// the float audio with the input's scale and zero point and read the outputs' real values.
TEST(TFLiteModels, FullIntegerModelsTakeFloatAudioAndGiveRealValues)
{
    // One scale and one zero point for a whole tensor: the real value is scale * (stored - zero).
    auto perTensor = [](float iScale, int32_t iZero) {
        Inference::cQuantization q;
        q.fScales = {iScale};
        q.fZeroPoints = {iZero};
        return q;
    };
    {
        // Scores: the mean of all samples and of the first half, in steps of 1/64.
        cModelWriter w;
        // At 1/128 a step, the samples 0.25 and -0.5 become exactly 32 and -64, so quantising the
        // input loses nothing.
        const int32_t in = w.addTensor("audio", eTensorType::Int8, {1, 16384, 1}, perTensor(1.0f / 128, 0));
        const int32_t flat = w.addTensor("flat", eTensorType::Int8, {}, perTensor(1.0f / 128, 0));
        const int32_t drum = w.addTensor("drum", eTensorType::Int8, {}, perTensor(1.0f / 64, 0));
        std::vector<int32_t> weights(2 * 16384, 0);
        for (size_t i = 0; i < 16384; ++i)
        {
            weights[i] = 1;
            // The second row counts half of the samples twice. Divided by the same 16384, this
            // gives the mean over those 8192 samples.
            weights[16384 + i] = i < 8192 ? 2 : 0;
        }
        const float weightScale = 1.0f / 16384;
        w.addOperator(Inference::eOp_Reshape, {in, w.addIntConstant("shape", {2}, {1, 16384})}, {flat});
        // The bias must have the product of the input and weight scales, 1/128 * 1/16384, since it
        // is added to the raw sum. That sum is 8192 * 32 - 8192 * 64 = -262144 for the first row,
        // which is -0.125, or -8 steps of 1/64.
        w.addOperator(Inference::eOp_FullyConnected,
                      {flat, w.addQuantisedConstant("w", eTensorType::Int8, {2, 16384}, weights, perTensor(weightScale, 0)),
                       w.addIntConstant("b", {2}, {0, 0}, perTensor(weightScale / 128, 0))},
                      {drum});
        w.setInputs({in});
        w.setOutputs({drum});
        // The signature names the output "drum", the key the scores are read under below. The
        // labels for its two values come from the packed classifier-drum.txt, in line order.
        w.addSignature("serving_default", {{"audio", in}}, {{"drum", drum}});
        cSampleClassifierModel classifier(bytesOf(packModelFiles(w.finish(), {{"classifier-drum.txt", "all\nfirst"}})),
                                          false);
        // The size is counted in elements and is available for an int8 input as well, so callers
        // can prepare float audio without knowing the stored type.
        EXPECT_EQ(16384u, classifier.fModel.floatInputSize(0));
        std::vector<float> samples(16384, 0.25f);
        std::fill(samples.begin() + 8192, samples.end(), -0.5f);
        const cAudioSample audio(samples, 1, 44100, false);
        const auto scores = classifier.classify(audio, {{0, 16384}});
        ASSERT_EQ(1u, scores.at("drum").size());
        EXPECT_FLOAT_EQ(-0.125f, scores.at("drum")[0].at("all"));
        // Both results are whole numbers of output steps, -8 and 16, so they can be compared as
        // equal floats without a tolerance for quantising.
        EXPECT_FLOAT_EQ(0.25f, scores.at("drum")[0].at("first"));
    }
    {
        // Codes: 0 for a segment of positive sum, 1 for a negative one.
        cModelWriter w;
        const int32_t in = w.addTensor("audio", eTensorType::Int8, {1, 2000}, perTensor(1.0f / 128, 0));
        const int32_t dense = w.addTensor("dense", eTensorType::Int8, {}, perTensor(1.0f / 128, 0));
        const int32_t code = w.addTensor("code", eTensorType::Int32, {});
        // The two rows give the mean of the segment and its negative. Whichever is larger tells
        // the sign, and its index becomes the code.
        std::vector<int32_t> weights(2 * 2000, 1);
        std::fill(weights.begin() + 2000, weights.end(), -1);
        w.addOperator(Inference::eOp_FullyConnected,
                      {in, w.addQuantisedConstant("w", eTensorType::Int8, {2, 2000}, weights, perTensor(1.0f / 2000, 0)),
                       -1},
                      {dense});
        // The codes are int32 while the layer before them is int8, so this model has a quantised
        // input but an output that needs no scale.
        w.addOperator(Inference::eOp_ArgMax, {dense, w.addIntConstant("axis", {1}, {1})}, {code});
        w.setInputs({in});
        w.setOutputs({code});
        // The input length follows from rate and duration: 8000 * 0.25 = 2000 samples, which has
        // to agree with the model's input shape {1, 2000}.
        cAudioEncoderModel encoder(bytesOf(packModelFiles(
            w.finish(), {{"metadata.json", "{\"encoder\": {\"sample_rate\": 8000}, \"input_data_duration\": 0.25}"}})));
        std::vector<float> samples(4000, 0.5f);
        std::fill(samples.begin() + 2000, samples.end(), -0.5f);
        const cAudioSample audio(samples, 1, 8000, false);
        // The first segment averages 0.5, giving 64 and -64 and so code 0; the second has the
        // signs reversed and gives 1. The third is only half the input length, which is accepted,
        // and its sum is still positive.
        EXPECT_EQ((std::vector<int32_t>{0, 1, 0}), encoder.encode(audio, {{0, 2000}, {2000, 4000}, {0, 1000}}));
    }
}
