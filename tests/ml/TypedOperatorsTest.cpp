// What the random operator models do not show: refusals that name the operator and the reason,
// tensor types that only a model file brings (float16 constants, strings, integers without
// quantisation parameters), a RESHAPE to a scalar through an empty shape, shapes computed while
// running reaching RESHAPE and TRANSPOSE_CONV, and the forms TensorFlow Lite's WebAssembly build
// gets wrong (a conv without a bias, an int8 concatenation of differently scaled inputs) against a
// direct computation.

#include "CollectingReporter.h"
#include "RandomOperatorModels.h"

#include "tavrin/inference/interpreter/Interpreter.h"
#include "tavrin/inference/model/ModelWriter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

using namespace Inference;
using namespace QVR::Test;

namespace
{
    // Our interpreter's refusal of the model, or an empty text when it loads.
    std::string refusalOf(cModelWriter& ioWriter)
    {
        // Each call runs finish() on the writer and loads the result, so a test that also puts
        // refusalOf in its failure message serialises and loads the same writer a second time when
        // the check fails.
        cLoadedModel model;
        std::string error;
        // An empty result means the model loaded. Searching it for a non-empty expected text finds
        // nothing, so a model that loads by mistake fails its test too.
        return loadModel(ioWriter.finish(), model, error) ? std::string() : error;
    }

    cLoadedModel loaded(cModelWriter& ioWriter)
    {
        // The check below is an EXPECT because GoogleTest's fatal ASSERT needs a function that
        // returns void. A failed load is therefore reported but still returned, and every caller
        // has to assert fInterpreter before it uses the model.
        cLoadedModel model;
        std::string error;
        EXPECT_TRUE(loadModel(ioWriter.finish(), model, error)) << error;
        return model;
    }
}

// Runs in two halves. The first writes models and reads the refusal from the loader; the second
// builds graphs by hand and reads the refusal from a collecting reporter, because there the
// interpreter builder is called directly.
TEST(TypedOperators, RefusalsNameTheOperatorAndTheReason)
{
    struct cCase
    {
        const char* fName;
        // Receives the writer and the indices of the float32 tensors "in" and "out", both already
        // added. It adds one operator and whatever further tensors that operator needs.
        std::function<void(cModelWriter&, int32_t, int32_t)> fWrite;
        // Matched as a substring of the refusal, so text before or after it does not matter.
        const char* fExpected;
    };
    const std::vector<cCase> cases = {
        {"a builtin without a kernel",
         [](cModelWriter& w, int32_t in, int32_t out) { w.addOperator(29, {in}, {out}); },
         "operator 0: builtin operator CONCAT_EMBEDDINGS (code 29) has no kernel in this interpreter"},
        {"a StableHLO operator", [](cModelWriter& w, int32_t in, int32_t out) { w.addOperator(205, {in}, {out}); },
         "operator 0: builtin operator code 205 is unknown here"},
        {"a kernel's own check",
         [](cModelWriter& w, int32_t in, int32_t out) {
             // The indices are float32 on purpose: the operator itself exists here, so the refusal
             // has to come from the kernel's own type check while it prepares.
             w.addOperator(eOp_Gather, {in, w.addConstant("indices", {1}, {0.0f})}, {out});
         },
         "the indices has type FLOAT32, which this operator does not take; Node GATHER failed to prepare"},
        {"a type an older kernel does not take",
         [](cModelWriter& w, int32_t, int32_t out) {
             // "in" and "out" were added first as tensors 0 and 1, so this constant is tensor 2,
             // the number the expected message names. Adding another tensor before it would change
             // that message.
             const int32_t wide = w.addTypedConstant("wide", eTensorType::Int64, {2}, {1, 2});
             w.addOperator(eOp_Relu, {wide}, {out});
         },
         "operator 0 (RELU): tensor 2 has type INT64 without quantisation parameters, which this operator does not take"},
        {"a string operand",
         [](cModelWriter& w, int32_t, int32_t out) {
             // Raw type 5 is the type the refusal reports as STRING. As above, this tensor is
             // number 2 because two tensors precede it.
             w.addOperator(eOp_Reshape, {w.addRawTypeTensor("words", 5, {2})}, {out});
         },
         "operator 0 (RESHAPE): tensor 2 has type STRING, which this operator does not take"},
        {"a bidirectional LSTM without its operands",
         [](cModelWriter& w, int32_t in, int32_t out) { w.addOperator(eOp_BidirectionalSequenceLstm, {in}, {out}); },
         "a bidirectional LSTM needs 48 operands and two results, one when merged; Node BIDIRECTIONAL_SEQUENCE_LSTM "
         "failed to prepare"},
    };
    // Each case gets a fresh writer, and the graph's inputs and outputs are set after fWrite. "in"
    // stays a graph input even in the cases whose operator does not read it.
    for (const cCase& c : cases)
    {
        SCOPED_TRACE(c.fName);
        cModelWriter w;
        const int32_t in = w.addTensor("in", eTensorType::Float32, {2});
        const int32_t out = w.addTensor("out", eTensorType::Float32, {2});
        c.fWrite(w, in, out);
        w.setInputs({in});
        w.setOutputs({out});
        EXPECT_NE(refusalOf(w).find(c.fExpected), std::string::npos) << refusalOf(w);
    }

    // Custom operators the resolver lacks and TensorFlow (Flex) operators keep their names in the refusal.
    for (const char* custom : {"FlexRFFT", "MaxPoolingWithArgmax2D"})
    {
        // The graph is filled in directly instead of going through a model file: two tensors left
        // as they are constructed, and one operator from tensor 0 to tensor 1. That is enough,
        // since the build has to stop at the operator's name.
        Inference::cModelGraph graph;
        graph.fTensors.resize(2);
        graph.fInputs = {0};
        graph.fOutputs = {1};
        cOperatorDef op;
        op.fCustomCode = custom;
        op.fInputs = {0};
        op.fOutputs = {1};
        graph.fOperators.push_back(op);
        cCollectingReporter reporter;
        const cBuiltinOpResolver resolver;
        std::unique_ptr<cInterpreter> interpreter;
        // The build has to return an error as well as report one: the status is checked here and
        // the text below.
        EXPECT_EQ(cInterpreterBuilder(graph, resolver, reporter).build(interpreter), eStatus::Error);
        EXPECT_NE(reporter.fText.find(custom), std::string::npos) << reporter.fText;
        // The first letter picks the wording: "FlexRFFT" has to be called a TensorFlow (Flex)
        // operator, "MaxPoolingWithArgmax2D" a custom operator.
        EXPECT_NE(reporter.fText.find(custom[0] == 'F' ? "TensorFlow (Flex) operator" : "custom operator"),
                  std::string::npos)
            << reporter.fText;
    }
}

// int8 and uint8 tensors without quantisation parameters hold plain integers; float16 constants
// widen through DEQUANTIZE; a model may carry string tensors that no operator reads.
TEST(TypedOperators, PlainIntegersHalfConstantsAndStringsLoad)
{
    // Two branches meet in one ADD: int8 input cast to float32, and half-precision constants
    // widened to float32. A mistake in either therefore shows in the sums checked at the end.
    cModelWriter w;
    const int32_t in = w.addTensor("in", eTensorType::Int8, {3});
    // Declared with no dimensions; the three elements come from the operator's input. The other
    // intermediate and result tensors of these tests are declared in the same way.
    const int32_t asFloat = w.addTensor("as float", eTensorType::Float32, {});
    w.addOperator(eOp_Cast, {in}, {asFloat});
    // 1.0, -2.5 and 65504 (the largest half) as half-precision bits.
    const int32_t half = w.addTypedConstant("half", eTensorType::Float16, {3}, {0x3c00, 0xc100, 0x7bff});
    const int32_t widened = w.addTensor("widened", eTensorType::Float32, {});
    w.addOperator(eOp_Dequantize, {half}, {widened});
    const int32_t sum = w.addTensor("sum", eTensorType::Float32, {});
    w.addOperator(eOp_Add, {asFloat, widened}, {sum});
    // No operator takes this tensor and it is neither an input nor an output of the graph. It is
    // here only to show that a string tensor as such does not stop a model from loading, while the
    // refusals above show that an operator reading one does.
    w.addRawTypeTensor("labels", 5, {2});
    w.setInputs({in});
    w.setOutputs({sum});
    cLoadedModel model = loaded(w);
    ASSERT_TRUE(model.fInterpreter);
    // Without quantisation parameters the CAST has to take the stored integers as they are, with
    // no scale or zero point applied.
    EXPECT_FALSE(model.fInterpreter->input(0)->fQuantization.quantised());
    int8_t* values = model.fInterpreter->input(0)->int8Data();
    ASSERT_NE(values, nullptr);
    values[0] = -128, values[1] = 7, values[2] = 127;
    ASSERT_EQ(model.fInterpreter->invoke(), eStatus::Ok);
    const float* result = model.fInterpreter->output(0)->floatData();
    // The sums are -128 + 1, 7 - 2.5 and 127 + 65504. float32 holds each of them exactly, so they
    // are compared for equality and not within a tolerance.
    EXPECT_EQ(result[0], -127.0f);
    EXPECT_EQ(result[1], 4.5f);
    EXPECT_EQ(result[2], 65631.0f);
}

// The converter writes a RESHAPE to a scalar with an empty shape tensor, whose buffer is empty.
TEST(TypedOperators, ReshapeToAScalarThroughAnEmptyShape)
{
    cModelWriter w;
    const int32_t in = w.addTensor("in", eTensorType::Float32, {1, 1});
    const int32_t out = w.addTensor("out", eTensorType::Float32, {});
    // The shape tensor has one dimension of size 0, so it names no dimensions at all. The input
    // [1, 1] has one element, and so has a scalar, which is why the reshape is valid.
    w.addOperator(eOp_Reshape, {in, w.addIntConstant("shape", {0}, {})}, {out});
    w.setInputs({in});
    w.setOutputs({out});
    cLoadedModel model = loaded(w);
    ASSERT_TRUE(model.fInterpreter);
    model.fInterpreter->input(0)->floatData()[0] = 2.5f;
    ASSERT_EQ(model.fInterpreter->invoke(), eStatus::Ok);
    // Empty dimensions mean a scalar here, not a tensor without elements: the next check still
    // reads one value from it.
    EXPECT_TRUE(model.fInterpreter->output(0)->fDims.empty());
    EXPECT_EQ(model.fInterpreter->output(0)->floatData()[0], 2.5f);
}

// A RANGE whose start is its limit is empty, of floats as of integers, and one that never reaches
// its limit is refused.
TEST(TypedOperators, RangeFromItsLimitIsEmpty)
{
    for (const bool floats : {true, false})
    {
        SCOPED_TRACE(floats ? "float32" : "int32");
        // Makes a constant without dimensions in the type under test, so that start, limit and
        // delta share one type and the same cases run for both.
        auto scalar = [&](cModelWriter& w, const char* iName, int32_t iValue) {
            return floats ? w.addConstant(iName, {}, {float(iValue)}) : w.addIntConstant(iName, {}, {iValue});
        };
        auto write = [&](cModelWriter& w, int32_t iStart, int32_t iLimit, int32_t iDelta) {
            const int32_t out = w.addTensor("out", floats ? eTensorType::Float32 : eTensorType::Int32, {});
            w.addOperator(eOp_Range, {scalar(w, "start", iStart), scalar(w, "limit", iLimit), scalar(w, "delta", iDelta)},
                          {out});
            // There are no graph inputs; the whole result follows from constants.
            w.setInputs({});
            w.setOutputs({out});
        };
        // With start equal to limit the sign of the delta must not matter: from 2 to 2 by 1 and by
        // -1 both give a result of dimensions [0], which still has to load and run.
        for (const int32_t delta : {1, -1})
        {
            cModelWriter w;
            write(w, 2, 2, delta);
            cLoadedModel model = loaded(w);
            ASSERT_TRUE(model.fInterpreter);
            ASSERT_EQ(model.fInterpreter->invoke(), eStatus::Ok);
            EXPECT_EQ(model.fInterpreter->output(0)->fDims, (std::vector<int32_t>{0}));
        }
        // From 3 towards 2 by +1 moves away from the limit. The refusal already comes when the
        // model loads, since all three operands are constants.
        cModelWriter backwards;
        write(backwards, 3, 2, 1);
        EXPECT_NE(refusalOf(backwards).find("RANGE has a delta of 0, or one that never reaches the limit"), std::string::npos);
    }
}

// A decoder's pattern: the output shape of a TRANSPOSE_CONV is packed from the batch of the input's
// SHAPE and constants, and a RESHAPE takes a shape sliced out of a SHAPE; resizing the input
// changes both.
TEST(TypedOperators, ShapesComputedWhileRunningReachReshapeAndTransposeConv)
{
    // The batch size flows through two paths. For an input [2, 3, 3, 1], SHAPE and the slice give
    // 2, the first PACK gives [2, 6, 6, 1] for the TRANSPOSE_CONV, and the second gives [2, -1],
    // which the RESHAPE resolves to [2, 36].
    cModelWriter w;
    const int32_t in = w.addTensor("in", eTensorType::Float32, {2, 3, 3, 1});
    const int32_t shape = w.addTensor("shape", eTensorType::Int32, {});
    w.addOperator(eOp_Shape, {in}, {shape});
    const int32_t batch = w.addTensor("batch", eTensorType::Int32, {});
    cOperatorOptions slice;
    // Bit 0 drops axis 0 of the slice, so the batch comes out as a scalar. Without it the result
    // would have dimensions [1] and could not be packed with the scalar constants that follow.
    slice.fShrinkAxisMask = 1;
    w.addOperator(eOp_StridedSlice, {shape, w.addIntConstant("b", {1}, {0}), w.addIntConstant("e", {1}, {1}),
                                     w.addIntConstant("s", {1}, {1})},
                  {batch}, slice);
    const int32_t outShape = w.addTensor("out shape", eTensorType::Int32, {});
    cOperatorOptions pack;
    // The count has to equal the number of operands packed: batch, height, width and channels.
    pack.fCount = 4;
    w.addOperator(eOp_Pack, {batch, w.addIntConstant("h", {}, {6}), w.addIntConstant("w", {}, {6}),
                             w.addIntConstant("c", {}, {1})},
                  {outShape}, pack);
    const int32_t up = w.addTensor("up", eTensorType::Float32, {});
    cOperatorOptions conv;
    // With stride 2 and SAME padding, 3 rows and columns become the 6 that the packed shape asks
    // for. The 2x2 filter of ones is as wide as the stride, so the blocks written by neighbouring
    // inputs touch but do not overlap.
    conv.fStrideH = conv.fStrideW = 2;
    conv.fPaddingValid = false;
    // The output shape is the first operand of this operator and the data the last.
    w.addOperator(eOp_TransposeConv, {outShape, w.addConstant("filter", {1, 2, 2, 1}, {1.0f, 1.0f, 1.0f, 1.0f}), in},
                  {up}, conv);
    const int32_t flat = w.addTensor("flat", eTensorType::Float32, {});
    const int32_t rows = w.addTensor("rows", eTensorType::Int32, {});
    // The lambda is called on the spot to fill in options of its own: this PACK takes two
    // operands, not four.
    w.addOperator(eOp_Pack, {batch, w.addIntConstant("rest", {}, {-1})}, {rows}, [] {
        cOperatorOptions o;
        o.fCount = 2;
        return o;
    }());
    w.addOperator(eOp_Reshape, {up, rows}, {flat});
    w.setInputs({in});
    w.setOutputs({flat});
    cLoadedModel model = loaded(w);
    ASSERT_TRUE(model.fInterpreter);
    // The first pass resizes to the batch the model was written with, the second to another one,
    // on the same interpreter. Any shape kept from the first pass would show in the second.
    for (int32_t batches : {2, 3})
    {
        SCOPED_TRACE(batches);
        ASSERT_EQ(model.fInterpreter->resizeInputTensor(0, {batches, 3, 3, 1}), eStatus::Ok);
        ASSERT_EQ(model.fInterpreter->allocateTensors(), eStatus::Ok);
        // Fetched after allocateTensors, so that the tensor and its data are those of the new
        // size.
        cTensor& input = *model.fInterpreter->input(0);
        for (int64_t i = 0; i < input.elements(); ++i)
            input.floatData()[i] = float(i);
        ASSERT_EQ(model.fInterpreter->invoke(), eStatus::Ok);
        const cTensor& out = *model.fInterpreter->output(0);
        // As an example of the check below, the output at batch 1, row 3, column 5 comes from
        // input row 1, column 2 of that batch, so it holds 9 + 3 + 2 = 14.
        ASSERT_EQ(out.fDims, std::vector<int32_t>({batches, 36}));
        // Each input value spreads over its 2x2 block of the output.
        for (int32_t b = 0; b < batches; ++b)
            for (int32_t y = 0; y < 6; ++y)
                for (int32_t x = 0; x < 6; ++x)
                    EXPECT_EQ(out.floatData()[b * 36 + y * 6 + x], float(b * 9 + (y / 2) * 3 + x / 2));
    }
}

// The two forms TensorFlow Lite's WebAssembly build gets wrong, against a direct computation.
TEST(TypedOperators, ConvWithoutBiasAndInt8ConcatenationOfOtherScalesMatchDirectComputation)
{
    {
        // [1, 3, 3, 2] * [2, 2, 2, 2] VALID, no bias.
        cModelWriter w;
        // VALID padding gives 3 - 2 + 1 = 2 output rows and columns. Two input and two output
        // channels make a mix-up of the channel order visible.
        const int32_t in = w.addTensor("in", eTensorType::Float32, {1, 3, 3, 2});
        const int32_t out = w.addTensor("out", eTensorType::Float32, {});
        // Laid out as [output channel, row, column, input channel]. The values repeat -0.5, -0.25,
        // 0, 0.25, 0.5; five does not divide the filter's dimensions, so rows and channels differ.
        // The cast to int comes before the subtraction because an unsigned value would wrap below
        // zero.
        std::vector<float> filter(16);
        for (size_t i = 0; i < filter.size(); ++i)
            filter[i] = 0.25f * float(int(i % 5) - 2);
        cOperatorOptions o;
        o.fPaddingValid = true;
        // -1 in the operand list marks an operand as absent, here the bias. The same mark is used
        // for the absent operands of the recurrent models further down.
        w.addOperator(eOp_Conv2D, {in, w.addConstant("filter", {2, 2, 2, 2}, filter), -1}, {out}, o);
        w.setInputs({in});
        w.setOutputs({out});
        cLoadedModel model = loaded(w);
        ASSERT_TRUE(model.fInterpreter);
        // This pointer is used again after invoke: the direct computation reads its inputs from
        // the tensor itself, so it relies on the input still holding these values.
        float* x = model.fInterpreter->input(0)->floatData();
        for (int i = 0; i < 18; ++i)
            x[i] = 0.1f * float(i) - 0.7f;
        ASSERT_EQ(model.fInterpreter->invoke(), eStatus::Ok);
        const cTensor& y = *model.fInterpreter->output(0);
        ASSERT_EQ(y.fDims, std::vector<int32_t>({1, 2, 2, 2}));
        for (int oy = 0; oy < 2; ++oy)
            for (int ox = 0; ox < 2; ++ox)
                for (int oc = 0; oc < 2; ++oc)
                {
                    // For each output value, the input index steps over rows of 3 columns with 2
                    // channels, while the filter index has the output channel outermost.
                    float sum = 0.0f;
                    for (int ky = 0; ky < 2; ++ky)
                        for (int kx = 0; kx < 2; ++kx)
                            for (int ic = 0; ic < 2; ++ic)
                                sum += x[((oy + ky) * 3 + ox + kx) * 2 + ic] * filter[size_t(((oc * 2 + ky) * 2 + kx) * 2 + ic)];
                    // A small tolerance, because the kernel may add the eight products in another
                    // order than this loop.
                    EXPECT_NEAR(y.floatData()[(oy * 2 + ox) * 2 + oc], sum, 1e-6f);
                }
    }
    {
        // Two int8 inputs of other scales and zero points than the result: each value requantised.
        const cQuantization a{{0.05f}, {3}, 0}, b{{0.2f}, {-7}, 0}, out{{0.1f}, {1}, 0};
        cModelWriter w;
        const int32_t x = w.addTensor("a", eTensorType::Int8, {1, 3}, a);
        const int32_t y = w.addTensor("b", eTensorType::Int8, {1, 2}, b);
        const int32_t z = w.addTensor("out", eTensorType::Int8, {}, out);
        cOperatorOptions o;
        // Joins along the second dimension: three values from the first input and two from the
        // second make a row of five, in that order.
        o.fAxis = 1;
        w.addOperator(eOp_Concatenation, {x, y}, {z}, o);
        w.setInputs({x, y});
        w.setOutputs({z});
        cLoadedModel model = loaded(w);
        ASSERT_TRUE(model.fInterpreter);
        // With these values the first input's 101 stands for 98 * 0.05 = 4.9, which is 49 steps of
        // 0.1 and so 50 with the zero point. The second input's 40 stands for 47 * 0.2 = 9.4 and
        // becomes 95. Copying the bytes unchanged would give 101 and 40.
        const std::vector<int8_t> first = {-128, 0, 101}, second = {-50, 40};
        std::memcpy(model.fInterpreter->input(0)->int8Data(), first.data(), 3);
        std::memcpy(model.fInterpreter->input(1)->int8Data(), second.data(), 2);
        ASSERT_EQ(model.fInterpreter->invoke(), eStatus::Ok);
        const int8_t* result = model.fInterpreter->output(0)->int8Data();
        // Goes through the real value: remove the source's zero point and scale, then apply the
        // result's. The 0.1 and the 1 repeat the scale and zero point of "out" above and have to
        // change with them. The clamp is the int8 range.
        auto requantised = [&](int8_t iValue, const cQuantization& iFrom) {
            const float real = iFrom.fScales[0] * float(iValue - iFrom.fZeroPoints[0]);
            return int(std::max(-128.0f, std::min(127.0f, std::round(real / 0.1f) + 1.0f)));
        };
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(result[i], requantised(first[size_t(i)], a)) << i;
        for (int i = 0; i < 2; ++i)
            EXPECT_EQ(result[3 + i], requantised(second[size_t(i)], b)) << i;
    }
}

// LSTM and SVDF keep state in variable tensors, which TensorFlow Lite's WebAssembly build does not
// load: a batch-major sequence and a second invoke (the state carried over) against the equations.
TEST(TypedOperators, SequenceLstmAndSvdfMatchTheirEquationsAcrossInvokes)
{
    // This sigmoid and the states below are in double precision, so the tolerance of 1e-5 covers
    // the rounding of the float32 kernel rather than that of the reference.
    auto sigmoid = [](double x) { return 1.0 / (1.0 + std::exp(-x)); };
    {
        // One input, two cells, no peepholes or projection, three steps, batch-major.
        const std::vector<float> w = {0.5f, -0.3f, 0.8f, 0.1f, -0.6f, 0.4f, 0.2f, 0.7f};  // gate-major [4][2]
        const std::vector<float> r = {0.1f, -0.2f, 0.3f, 0.05f, -0.1f, 0.2f, 0.4f, -0.3f,
                                      0.2f, 0.1f, -0.05f, 0.3f, 0.15f, -0.25f, 0.1f, 0.2f};  // [4][2][2]
        const std::vector<float> b = {0.1f, 0.0f, 1.0f, 0.5f, -0.2f, 0.1f, 0.0f, 0.3f};
        cModelWriter m;
        // The operator has 20 operand places; all start as absent and only those in use are filled
        // in. Places 9 to 11 (peepholes) and 16 and 17 (projection) keep their -1.
        std::vector<int32_t> operands(20, -1);
        operands[0] = m.addTensor("x", eTensorType::Float32, {1, 3, 1});
        // The gates come in the order input, forget, cell, output, the order in which the
        // equations below index them. Each takes its input weights from place 1, its recurrent
        // weights from place 5 and its bias from place 12 onwards.
        for (int gate = 0; gate < 4; ++gate)
        {
            operands[size_t(1 + gate)] = m.addConstant("w", {2, 1}, {w[size_t(gate * 2)], w[size_t(gate * 2 + 1)]});
            operands[size_t(5 + gate)] =
                m.addConstant("r", {2, 2}, std::vector<float>(r.begin() + gate * 4, r.begin() + gate * 4 + 4));
            operands[size_t(12 + gate)] = m.addConstant("b", {2}, {b[size_t(gate * 2)], b[size_t(gate * 2 + 1)]});
        }
        operands[18] = m.addTensor("h", eTensorType::Float32, {1, 2});
        operands[19] = m.addTensor("c", eTensorType::Float32, {1, 2});
        // The operator updates both states in place, so they have to be marked as variable
        // tensors; a test further down checks the refusal otherwise.
        m.setVariable(operands[18]);
        m.setVariable(operands[19]);
        const int32_t out = m.addTensor("y", eTensorType::Float32, {});
        cOperatorOptions o;
        o.fActivation = eActivation_Tanh;
        m.addOperator(eOp_UnidirectionalSequenceLstm, operands, {out}, o);
        m.setInputs({operands[0]});
        m.setOutputs({out});
        cLoadedModel model = loaded(m);
        ASSERT_TRUE(model.fInterpreter);
        const float xs[3] = {0.5f, -1.0f, 0.25f};
        // Declared outside the invoke loop, so the reference carries its state over as the model
        // has to. If the interpreter cleared its states between invokes, the second pass would
        // differ although its inputs are the same.
        double h[2] = {0, 0}, cell[2] = {0, 0};
        for (int invoke = 0; invoke < 2; ++invoke)
        {
            std::copy(xs, xs + 3, model.fInterpreter->input(0)->floatData());
            ASSERT_EQ(model.fInterpreter->invoke(), eStatus::Ok);
            const float* y = model.fInterpreter->output(0)->floatData();
            for (int t = 0; t < 3; ++t)
            {
                // All gate sums are formed before any state changes, because both cells read both
                // values of the last output. Updating h[0] earlier would feed the new value into
                // the second cell's gates.
                double pre[4][2];
                for (int gate = 0; gate < 4; ++gate)
                    for (int n = 0; n < 2; ++n)
                        pre[gate][n] = b[size_t(gate * 2 + n)] + w[size_t(gate * 2 + n)] * xs[t] +
                                       r[size_t(gate * 4 + n * 2)] * h[0] + r[size_t(gate * 4 + n * 2 + 1)] * h[1];
                for (int n = 0; n < 2; ++n)
                {
                    // The cell's old value on the right is still that of the previous step: forget
                    // gate times old value, plus input gate times the new candidate.
                    cell[n] = sigmoid(pre[1][n]) * cell[n] + sigmoid(pre[0][n]) * std::tanh(pre[2][n]);
                    h[n] = sigmoid(pre[3][n]) * std::tanh(cell[n]);
                }
                for (int n = 0; n < 2; ++n)
                    EXPECT_NEAR(y[t * 2 + n], h[n], 1e-5) << "invoke " << invoke << " step " << t;
            }
        }
    }
    {
        // Two inputs, two filters of rank 1 (two units), memory 3.
        const std::vector<float> feature = {0.5f, -1.0f, 0.25f, 0.75f}, time = {1.0f, 0.5f, -0.5f, 0.2f, 0.3f, 0.4f};
        cModelWriter m;
        const int32_t x = m.addTensor("x", eTensorType::Float32, {1, 2});
        // Holds the memory of both filters one after the other, 2 * 3 = 6 values.
        const int32_t state = m.addTensor("state", eTensorType::Float32, {1, 6});
        m.setVariable(state);
        const int32_t y = m.addTensor("y", eTensorType::Float32, {});
        cOperatorOptions o;
        // The number of filters is the number of units times the rank, so with rank 1 each filter
        // is a unit and there is nothing to sum across filters.
        o.fRank = 1;
        m.addOperator(eOp_Svdf, {x, m.addConstant("f", {2, 2}, feature), m.addConstant("t", {2, 3}, time),
                                 m.addConstant("b", {2}, {0.1f, -0.1f}), state},
                      {y}, o);
        m.setInputs({x});
        m.setOutputs({y});
        cLoadedModel model = loaded(m);
        ASSERT_TRUE(model.fInterpreter);
        double memory[2][3] = {};
        // Four inputs for a memory of three: at the fourth invoke the first value has dropped out,
        // so a memory that is not shifted shows.
        const float inputs[4][2] = {{1, 0}, {0, 1}, {0.5f, 0.5f}, {-1, 2}};
        for (const auto& in : inputs)
        {
            std::copy(in, in + 2, model.fInterpreter->input(0)->floatData());
            ASSERT_EQ(model.fInterpreter->invoke(), eStatus::Ok);
            for (int f = 0; f < 2; ++f)
            {
                // Moves the memory one place towards the oldest end and puts the new value last.
                // The copies have to run in this order, or one value would overwrite the next.
                memory[f][0] = memory[f][1];
                memory[f][1] = memory[f][2];
                memory[f][2] = feature[size_t(f * 2)] * in[0] + feature[size_t(f * 2 + 1)] * in[1];
                // Starts from the unit's bias. In the first step filter 0 stores 0.5, which its
                // last time weight of -0.5 turns into -0.25, so the expected output is 0.1 - 0.25
                // = -0.15.
                double sum = f == 0 ? 0.1 : -0.1;
                for (int k = 0; k < 3; ++k)
                    sum += memory[f][k] * time[size_t(f * 3 + k)];
                EXPECT_NEAR(model.fInterpreter->output(0)->floatData()[f], sum, 1e-5) << f;
            }
        }
    }
}

// RNN keeps its last result as the state the next step and the next invoke start from; the
// sequence form runs its steps in one invoke (time major: [steps, batch, inputs]).
TEST(TypedOperators, RnnAndSequenceRnnMatchTheirEquationAcrossInvokes)
{
    // Weights are stored by rows, one row per unit. From a zero state the first input {1, 0} gives
    // tanh(0.1 + 0.5) for unit 0 and tanh(-0.2 + 0.25) for unit 1.
    const std::vector<float> w = {0.5f, -1.0f, 0.25f, 0.75f}, r = {0.3f, -0.6f, 0.9f, 0.2f}, bias = {0.1f, -0.2f};
    const float inputs[3][2] = {{1, 0}, {0.5f, -1}, {-1, 2}};
    for (bool sequence : {false, true})
    {
        SCOPED_TRACE(sequence ? "sequence" : "one step");
        // Both forms see the same three inputs: one step per invoke, or all three in one.
        const int32_t steps = sequence ? 3 : 1;
        cModelWriter m;
        const int32_t x = m.addTensor("x", eTensorType::Float32, sequence ? std::vector<int32_t>{3, 1, 2} : std::vector<int32_t>{1, 2});
        const int32_t state = m.addTensor("state", eTensorType::Float32, {1, 2});
        m.setVariable(state);
        const int32_t y = m.addTensor("y", eTensorType::Float32, {});
        cOperatorOptions o;
        o.fActivation = 4;  // TANH
        // The one-step form has no time dimension, so the flag is set only for the sequence.
        o.fTimeMajor = sequence;
        m.addOperator(sequence ? eOp_UnidirectionalSequenceRnn : eOp_Rnn,
                      {x, m.addConstant("w", {2, 2}, w), m.addConstant("r", {2, 2}, r), m.addConstant("b", {2}, bias), state},
                      {y}, o);
        m.setInputs({x});
        m.setOutputs({y});
        cLoadedModel model = loaded(m);
        ASSERT_TRUE(model.fInterpreter);
        double h[2] = {};
        // Two rounds over the inputs without a reset between them. The one-step form invokes the
        // model three times a round and the sequence form once, and both follow the same reference
        // state.
        for (int invoke = 0; invoke < 2; ++invoke)
            for (int first = 0; first < 3; first += steps)
            {
                for (int t = 0; t < steps; ++t)
                    std::copy(inputs[first + t], inputs[first + t] + 2, model.fInterpreter->input(0)->floatData() + t * 2);
                ASSERT_EQ(model.fInterpreter->invoke(), eStatus::Ok);
                for (int t = 0; t < steps; ++t)
                {
                    const float* in = inputs[first + t];
                    // Held apart until both units are done, since each unit reads both values of
                    // the last state.
                    double next[2];
                    for (int u = 0; u < 2; ++u)
                        next[u] = std::tanh(bias[size_t(u)] + w[size_t(u * 2)] * in[0] + w[size_t(u * 2 + 1)] * in[1] +
                                            r[size_t(u * 2)] * h[0] + r[size_t(u * 2 + 1)] * h[1]);
                    for (int u = 0; u < 2; ++u)
                    {
                        h[u] = next[u];
                        // The result has one row of two values per step, so the step offset is t *
                        // 2; in the one-step form t is 0.
                        EXPECT_NEAR(model.fInterpreter->output(0)->floatData()[t * 2 + u], h[u], 1e-5)
                            << "invoke " << invoke << " step " << first + t;
                    }
                }
            }
    }
}

// The bidirectional RNN: the forward cell over the steps and the backward one (here the same
// weights) from the last step to the first, side by side in one result, both states kept.
TEST(TypedOperators, BidirectionalRnnMatchesItsEquationAcrossInvokes)
{
    const std::vector<float> w = {0.5f, -1.0f, 0.25f, 0.75f}, r = {0.3f, -0.6f, 0.9f, 0.2f}, bias = {0.1f, -0.2f};
    const float inputs[3][2] = {{1, 0}, {0.5f, -1}, {-1, 2}};
    cModelWriter m;
    const int32_t x = m.addTensor("x", eTensorType::Float32, {1, 3, 2});
    std::vector<int32_t> operands = {x};
    // Adds four operands per direction, which puts the forward state at operand 4 and the backward
    // state at operand 8. Sharing the weight values means that a difference between the directions
    // comes only from the order of the steps and their separate states.
    for (int direction = 0; direction < 2; ++direction)
    {
        operands.push_back(m.addConstant("w", {2, 2}, w));
        operands.push_back(m.addConstant("r", {2, 2}, r));
        operands.push_back(m.addConstant("b", {2}, bias));
        operands.push_back(m.addTensor("state", eTensorType::Float32, {1, 2}));
        m.setVariable(operands.back());
    }
    const int32_t y = m.addTensor("y", eTensorType::Float32, {});
    cOperatorOptions o;
    o.fActivation = 4;  // TANH
    // Merged, each step's row has four values: two of the forward cell, then two of the backward
    // one.
    o.fMergeOutputs = true;
    m.addOperator(eOp_BidirectionalSequenceRnn, operands, {y}, o);
    m.setInputs({x});
    m.setOutputs({y});
    cLoadedModel model = loaded(m);
    ASSERT_TRUE(model.fInterpreter);
    // One state per direction, kept over both invokes. Each direction goes on from where it ended,
    // which for the backward cell is after step 0.
    double h[2][2] = {};
    for (int invoke = 0; invoke < 2; ++invoke)
    {
        std::copy(&inputs[0][0], &inputs[0][0] + 6, model.fInterpreter->input(0)->floatData());
        ASSERT_EQ(model.fInterpreter->invoke(), eStatus::Ok);
        for (int direction = 0; direction < 2; ++direction)
            for (int s = 0; s < 3; ++s)
            {
                // The backward cell reads steps 2, 1, 0. Its result is looked up at t, the step it
                // read, and not at s, its place in the order of work.
                const int t = direction == 0 ? s : 2 - s;
                const float* in = inputs[t];
                double next[2];
                for (int u = 0; u < 2; ++u)
                    next[u] = std::tanh(bias[size_t(u)] + w[size_t(u * 2)] * in[0] + w[size_t(u * 2 + 1)] * in[1] +
                                        r[size_t(u * 2)] * h[direction][0] + r[size_t(u * 2 + 1)] * h[direction][1]);
                for (int u = 0; u < 2; ++u)
                {
                    h[direction][u] = next[u];
                    EXPECT_NEAR(model.fInterpreter->output(0)->floatData()[t * 4 + direction * 2 + u], next[u], 1e-5)
                        << "invoke " << invoke << " direction " << direction << " step " << t;
                }
            }
    }
}

namespace
{
    // One LSTM cell of a test model and its equation in double precision: gates from the input, an
    // auxiliary input and the last output, an optional coupled input gate and projection.
    struct cReferenceLstm
    {
        // fOutputs differs from fCells only when the cell has a projection; write() decides by
        // that comparison. fAuxInputs of 0 means no auxiliary weights. All of these have to be set
        // before write().
        int32_t fCells = 0, fOutputs = 0, fInputs = 0, fAuxInputs = 0;
        // A coupled cell has no input gate of its own: gate 0 gets no weights and step() uses one
        // minus the forget gate in its place.
        bool fCoupled = false;
        // Arrays are indexed by gate (input, forget, cell, output) and each matrix is stored with
        // one row per cell. fProjection has one row per output and stays empty without a
        // projection.
        std::vector<float> fWeights[4], fRecurrent[4], fBiases[4], fAux[4], fProjection;
        // The last output and the cell state, one row per batch entry. Both are empty until the
        // first step and are kept between calls, as the model keeps its variable tensors.
        std::vector<double> fH, fC;

        // Adds the cell's 17 weights from operand iFirst of ioOperands (and the auxiliary weights from
        // iAux when the cell has them), values drawn from iSeed.
        void write(cModelWriter& ioWriter, std::vector<int32_t>& ioOperands, size_t iFirst, size_t iAux, int iSeed)
        {
            // The counter runs on through all calls of the lambda below, so no two matrices of a
            // cell repeat each other. The factor of 1000 starts each seed in a stretch of its own.
            int k = iSeed * 1000;
            auto values = [&](size_t iCount) {
                std::vector<float> v(iCount);
                for (float& x : v)
                    x = float(0.6 * std::sin(1.7 * ++k));
                return v;
            };
            // For a coupled cell the operands of gate 0 keep the -1 they came with, which is how
            // the model says that the gate is missing.
            for (size_t gate = fCoupled ? 1 : 0; gate < 4; ++gate)
            {
                fWeights[gate] = values(size_t(fCells * fInputs));
                fRecurrent[gate] = values(size_t(fCells * fOutputs));
                fBiases[gate] = values(size_t(fCells));
                // Counted from iFirst, the input weights take places 0 to 3, the recurrent ones 4
                // to 7, the biases 11 to 14 and the projection 15. Places 8 to 10 (peepholes) and
                // 16 (projection bias) are left absent.
                ioOperands[iFirst + gate] = ioWriter.addConstant("w", {fCells, fInputs}, fWeights[gate]);
                ioOperands[iFirst + 4 + gate] = ioWriter.addConstant("r", {fCells, fOutputs}, fRecurrent[gate]);
                ioOperands[iFirst + 11 + gate] = ioWriter.addConstant("b", {fCells}, fBiases[gate]);
                if (fAuxInputs > 0)
                {
                    fAux[gate] = values(size_t(fCells * fAuxInputs));
                    ioOperands[iAux + gate] = ioWriter.addConstant("a", {fCells, fAuxInputs}, fAux[gate]);
                }
            }
            // A cell with as many outputs as cells gets no projection here, so its output is its
            // hidden value.
            if (fOutputs != fCells)
            {
                fProjection = values(size_t(fOutputs * fCells));
                ioOperands[iFirst + 15] = ioWriter.addConstant("p", {fOutputs, fCells}, fProjection);
            }
        }

        // One step of batch iBatch of iBatches; the new output.
        std::vector<double> step(int32_t iBatch, int32_t iBatches, const float* iX, const float* iAuxX)
        {
            // The first call fills the states with zeros; later calls have the same size and leave
            // them alone. iBatches therefore has to stay the same for the life of the cell. The
            // pointers are taken after the resize because it may move the storage.
            fH.resize(size_t(iBatches * fOutputs));
            fC.resize(size_t(iBatches * fCells));
            double* h = &fH[size_t(iBatch * fOutputs)];
            double* c = &fC[size_t(iBatch * fCells)];
            auto sigmoid = [](double x) { return 1.0 / (1.0 + std::exp(-x)); };
            // Kept apart from h, because the gates of all cells read the last output, which may be
            // overwritten only once the loop over the cells has ended.
            std::vector<double> hidden(static_cast<size_t>(fCells));
            for (int32_t n = 0; n < fCells; ++n)
            {
                double pre[4] = {};
                for (size_t gate = fCoupled ? 1 : 0; gate < 4; ++gate)
                {
                    pre[gate] = fBiases[gate][size_t(n)];
                    for (int32_t i = 0; i < fInputs; ++i)
                        pre[gate] += fWeights[gate][size_t(n * fInputs + i)] * iX[i];
                    // With no auxiliary inputs this loop does not run, so iAuxX may be null or
                    // point to values the cell does not use.
                    for (int32_t i = 0; i < fAuxInputs; ++i)
                        pre[gate] += fAux[gate][size_t(n * fAuxInputs + i)] * iAuxX[i];
                    for (int32_t i = 0; i < fOutputs; ++i)
                        pre[gate] += fRecurrent[gate][size_t(n * fOutputs + i)] * h[i];
                }
                // With coupling, a cell that forgets a quarter of its state (gate 0.75) takes in a
                // quarter of the new candidate (gate 0.25).
                const double forget = sigmoid(pre[1]), input = fCoupled ? 1.0 - forget : sigmoid(pre[0]);
                c[n] = forget * c[n] + input * std::tanh(pre[2]);
                hidden[size_t(n)] = sigmoid(pre[3]) * std::tanh(c[n]);
            }
            for (int32_t o = 0; o < fOutputs; ++o)
            {
                // Without a projection fOutputs equals fCells, so the output index is also a cell
                // index. With one, the sum starts at 0 and runs over the hidden values.
                double sum = fProjection.empty() ? hidden[size_t(o)] : 0.0;
                for (int32_t n = 0; n < fCells && !fProjection.empty(); ++n)
                    sum += fProjection[size_t(o * fCells + n)] * hidden[size_t(n)];
                h[o] = sum;
            }
            // A copy, so the caller's values do not change when later steps overwrite fH.
            return std::vector<double>(h, h + fOutputs);
        }
    };
}

// The bidirectional LSTM: a forward cell with a projection over the steps, a backward one with a
// coupled input gate (and other sizes) from the last step to the first, both states kept between
// invokes; batch or time major, merged or apart, and an auxiliary input either added to both cells'
// gates through weights of their own or read by the backward cell in place of the input.
TEST(TypedOperators, BidirectionalLstmMatchesItsEquationAcrossInvokes)
{
    enum class eAux
    {
        None,
        BothCells,
        BackwardInput,
    };
    struct cCase
    {
        bool fTimeMajor, fMerged;
        eAux fAux;
    };
    // Four combinations, not all twelve: each layout, merged and separate results, and each use of
    // the auxiliary input occur at least once.
    for (const cCase& test : {cCase{true, true, eAux::None}, cCase{false, false, eAux::None},
                              cCase{false, true, eAux::BothCells}, cCase{true, false, eAux::BackwardInput}})
    {
        SCOPED_TRACE(std::string(test.fTimeMajor ? "time major" : "batch major") + (test.fMerged ? ", merged" : "") +
                     ", aux " + std::to_string(int(test.fAux)));
        const int32_t batches = 2, steps = 3, inputs = 2;
        // As an addition to both cells the auxiliary input may have its own width, here 1. In
        // place of the backward input it has the width of the input it stands in for.
        const int32_t auxInputs = test.fAux == eAux::BothCells ? 1 : test.fAux == eAux::BackwardInput ? inputs : 0;
        cReferenceLstm cells[2];
        // The forward cell has 2 cells but 1 output, hence a projection; the backward one has 3 of
        // both and none. The unequal sizes would expose operands or columns of one direction used
        // for the other.
        cells[0].fCells = 2;
        cells[0].fOutputs = 1;
        cells[1].fCells = cells[1].fOutputs = 3;
        cells[1].fCoupled = true;
        cModelWriter m;
        // All 48 places start as absent. Weights begin at 1 (forward) and 18 (backward), states
        // are at 35 to 38, the auxiliary input is at 39 and its weights begin at 40 and 44.
        std::vector<int32_t> operands(48, -1);
        const std::vector<int32_t> dims = test.fTimeMajor ? std::vector<int32_t>{steps, batches, inputs}
                                                          : std::vector<int32_t>{batches, steps, inputs};
        operands[0] = m.addTensor("x", eTensorType::Float32, dims);
        if (auxInputs > 0)
            operands[39] = m.addTensor("aux", eTensorType::Float32, {dims[0], dims[1], auxInputs});
        for (int direction = 0; direction < 2; ++direction)
        {
            cReferenceLstm& cell = cells[direction];
            cell.fInputs = direction == 1 && test.fAux == eAux::BackwardInput ? auxInputs : inputs;
            // Stays 0 when the auxiliary input replaces the backward input, so write() leaves its
            // weights absent. That absence is the only thing in the model that tells the two uses
            // apart.
            cell.fAuxInputs = test.fAux == eAux::BothCells ? auxInputs : 0;
            cell.write(m, operands, direction == 0 ? 1 : 18, direction == 0 ? 40 : 44, direction + 1);
            // Gives places 35 and 36 to the forward cell and 37 and 38 to the backward one. The
            // odd place is the output state and the even one the cell state, which differ in size
            // for the projected forward cell.
            for (size_t at : {size_t(35 + 2 * direction), size_t(36 + 2 * direction)})
            {
                operands[at] = m.addTensor("state", eTensorType::Float32,
                                           {batches, at % 2 == 1 ? cell.fOutputs : cell.fCells});
                m.setVariable(operands[at]);
            }
        }
        std::vector<int32_t> results = {m.addTensor("y", eTensorType::Float32, {})};
        if (!test.fMerged)
            results.push_back(m.addTensor("backward", eTensorType::Float32, {}));
        cOperatorOptions o;
        o.fActivation = eActivation_Tanh;
        o.fTimeMajor = test.fTimeMajor;
        o.fMergeOutputs = test.fMerged;
        m.addOperator(eOp_BidirectionalSequenceLstm, operands, results, o);
        m.setInputs(auxInputs > 0 ? std::vector<int32_t>{operands[0], operands[39]} : std::vector<int32_t>{operands[0]});
        m.setOutputs(results);
        cLoadedModel model = loaded(m);
        ASSERT_TRUE(model.fInterpreter);
        // A merged row holds 1 forward and 3 backward values, so 4. When the results are apart
        // this is not used and the stride below is the cell's own output count.
        const int32_t width = test.fMerged ? cells[0].fOutputs + cells[1].fOutputs : 0;
        for (int invoke = 0; invoke < 2; ++invoke)
        {
            // Each invoke its own values, so the states carried over show.
            std::vector<float> x(size_t(batches * steps * inputs)), aux(size_t(batches * steps * auxInputs));
            for (size_t i = 0; i < x.size(); ++i)
                x[i] = float(std::cos(0.9 * double(i) + invoke));
            for (size_t i = 0; i < aux.size(); ++i)
                aux[i] = float(std::sin(1.3 * double(i) - invoke));
            std::copy(x.begin(), x.end(), model.fInterpreter->input(0)->floatData());
            if (auxInputs > 0)
                std::copy(aux.begin(), aux.end(), model.fInterpreter->input(1)->floatData());
            ASSERT_EQ(model.fInterpreter->invoke(), eStatus::Ok);
            for (int direction = 0; direction < 2; ++direction)
            {
                // Apart, each direction has an output of its own; merged, both read output 0 and
                // the backward values start after the forward ones, at column 1.
                const float* y = model.fInterpreter->output(test.fMerged ? 0 : size_t(direction))->floatData();
                const int32_t stride = test.fMerged ? width : cells[direction].fOutputs;
                const int32_t column = test.fMerged && direction == 1 ? cells[0].fOutputs : 0;
                for (int32_t s = 0; s < steps; ++s)
                    for (int32_t b = 0; b < batches; ++b)
                    {
                        // Steps have to be taken in each direction's own order, since step()
                        // advances the reference state. The batch entries may alternate inside a
                        // step because each has its own row of the state.
                        const int32_t t = direction == 0 ? s : steps - 1 - s;
                        // The position in a buffer that runs time first or batch first. Step 1 of
                        // batch entry 1 is row 1 * 2 + 1 = 3 when time major and row 1 * 3 + 1 = 4
                        // when batch major.
                        const int32_t row = test.fTimeMajor ? t * batches + b : b * steps + t;
                        const bool readsAux = direction == 1 && test.fAux == eAux::BackwardInput;
                        const float* in = readsAux ? &aux[size_t(row * auxInputs)] : &x[size_t(row * inputs)];
                        // The auxiliary pointer is passed whenever there is such an input; a cell
                        // with fAuxInputs of 0 ignores it.
                        const std::vector<double> h =
                            cells[direction].step(b, batches, in, aux.empty() ? nullptr : &aux[size_t(row * auxInputs)]);
                        for (size_t k = 0; k < h.size(); ++k)
                            EXPECT_NEAR(y[row * stride + column + int32_t(k)], h[k], 1e-5)
                                << "invoke " << invoke << " direction " << direction << " step " << t << " batch " << b;
                    }
            }
        }
    }
}

// The converter's 16x8 models: int16 activations (zero point 0), int8 weights and int64 biases.
TEST(TypedOperators, Int16ActivationsWithInt8WeightsAndInt64BiasesRun)
{
    // Powers of two, so the real values of inputs, weights and biases are exact in the reference
    // computation.
    const float inScale = 1.0f / 4096.0f, weightScale = 1.0f / 64.0f, outScale = 1.0f / 2048.0f;
    const std::vector<int64_t> weights = {10, -20, 30, 5, -64, 0, 12, 127, 1, 2, -3, -128};
    const std::vector<int64_t> bias = {1000, -500, 0};
    cModelWriter w;
    const int32_t in = w.addTensor("in", eTensorType::Int16, {1, 4}, {{inScale}, {0}, 0});
    const int32_t out = w.addTensor("out", eTensorType::Int16, {}, {{outScale}, {0}, 0});
    // The bias scale is the product of input and weight scale, so that a bias step equals a step
    // of the summed products and the two can be added as integers.
    w.addOperator(eOp_FullyConnected,
                  {in, w.addTypedConstant("w", eTensorType::Int8, {3, 4}, weights, {{weightScale}, {0}, 0}),
                   w.addTypedConstant("b", eTensorType::Int64, {3}, bias, {{inScale * weightScale}, {0}, 0})},
                  {out});
    w.setInputs({in});
    w.setOutputs({out});
    cLoadedModel model = loaded(w);
    ASSERT_TRUE(model.fInterpreter);
    // Includes the lowest int16 value, which together with weights of 127 and -128 drives the last
    // two units to or near the ends of the int16 range.
    const std::vector<int16_t> x = {4096, -2048, 1000, -32768};
    std::memcpy(model.fInterpreter->input(0)->int16Data(), x.data(), 8);
    ASSERT_EQ(model.fInterpreter->invoke(), eStatus::Ok);
    const int16_t* y = model.fInterpreter->output(0)->int16Data();
    ASSERT_NE(y, nullptr);
    for (int unit = 0; unit < 3; ++unit)
    {
        // One output step is 128 steps of the sum. Unit 0 sums to -50920, which gives -397.8 and
        // rounds to -398. Unit 1 gives about -34470 and is clamped to -32768. Unit 2 gives about
        // 32744.6, just inside the range.
        double sum = double(bias[size_t(unit)]) * inScale * weightScale;
        for (int k = 0; k < 4; ++k)
            sum += double(x[size_t(k)]) * inScale * double(weights[size_t(unit * 4 + k)]) * weightScale;
        const double expected = std::max(-32768.0, std::min(32767.0, std::round(sum / outScale)));
        // One step of difference is allowed, since the kernel's rescaling may round differently
        // from this computation in double precision.
        EXPECT_LE(std::fabs(double(y[unit]) - expected), 1.0) << unit;
    }
}

namespace
{
    // Weights of int8 steps of 1/32, as int8 constants or as the same values in float32.
    int32_t recurrentWeights(cModelWriter& ioWriter, bool iQuantised, const std::vector<int32_t>& iDims, int iSeed)
    {
        // The number of values is the product of the dimensions; both lists below hold that many.
        size_t count = 1;
        for (int32_t d : iDims)
            count *= size_t(d);
        std::vector<int64_t> steps(count);
        std::vector<float> values(count);
        for (size_t i = 0; i < count; ++i)
        {
            // At most 20 steps either way, so the values fit int8 and the real weights stay within
            // 0.625 of zero. Different seeds give different matrices.
            steps[i] = int64_t(std::lround(20.0 * std::sin(1.3 * double(i) + 2.1 * iSeed)));
            // Dividing by 32 is exact in float32, so both forms hold the same weights and a model
            // and its float32 twin can differ only by the arithmetic on the activations.
            values[i] = float(steps[i]) / 32.0f;
        }
        return iQuantised ? ioWriter.addTypedConstant("w", eTensorType::Int8, iDims, steps, {{1.0f / 32.0f}, {0}, 0})
                          : ioWriter.addConstant("w", iDims, values);
    }

    // A tensor of int8 (or int16) steps of iScale from iZeroPoint when quantised, else float32.
    int32_t steppedTensor(cModelWriter& ioWriter, bool iQuantised, eTensorType iType, const std::vector<int32_t>& iDims,
                          float iScale, int32_t iZeroPoint = 0)
    {
        // The type, scale and zero point count only in the quantised form; the float32 twin
        // ignores them.
        return iQuantised ? ioWriter.addTensor("t", iType, iDims, {{iScale}, {iZeroPoint}, 0})
                          : ioWriter.addTensor("t", eTensorType::Float32, iDims);
    }

    void setValues(cTensor& ioTensor, const std::vector<float>& iValues)
    {
        // Decides by floatData() being null: a tensor that gives no float pointer is filled as
        // int8, so its quantisation parameters have to be there. Values are not clamped and have
        // to fit the tensor's range.
        for (size_t i = 0; i < iValues.size(); ++i)
            if (float* f = ioTensor.floatData())
                f[i] = iValues[i];
            else
                ioTensor.int8Data()[i] = int8_t(std::lround(iValues[i] / ioTensor.fQuantization.fScales[0]) +
                                                ioTensor.fQuantization.fZeroPoints[0]);
    }

    double valueAt(const cTensor& iTensor, int64_t iAt)
    {
        // The counterpart of setValues: float values as they are, int8 ones turned back into real
        // numbers. With a scale of 1/128 and a zero point of 0, a stored 64 reads as 0.5.
        if (const float* f = iTensor.floatData())
            return f[iAt];
        return double(iTensor.fQuantization.fScales[0]) * (iTensor.int8Data()[iAt] - iTensor.fQuantization.fZeroPoints[0]);
    }
}

// The states of hybrid (int8 weights, float32 activations) and quantised recurrent operators are
// kept between invokes as in float32: each model against its float32 twin (whose equations the
// tests above check) over three invokes; quantised states start at real zero and are requantised
// into their variable tensors, so those models stay within a few steps of their results. The hybrid
// forms quantise their inputs and states to int8 steps of about 1/200 while running, and stay within
// a few such steps of their twins.
TEST(TypedOperators, HybridAndQuantisedRecurrentStatesAreKeptBetweenInvokes)
{
    // Each case is one writer function run twice, with true for the quantised model and false for
    // its float32 twin, so that both have the same structure.
    struct cCase
    {
        const char* fName;
        // Writes the model of input 0 and output 0; the number of input values.
        std::function<size_t(cModelWriter&, bool)> fWrite;
        // The largest difference allowed in real units: 1e-2 for the hybrid forms, three output
        // steps for the int8 LSTM and one and a half for the int8 SVDF.
        double fTolerance;
    };
    // Returns the writer function. With false only the weights are quantised (hybrid), with true
    // the activations and states as well. The inner lambda captures by value because it is called
    // after this one has returned.
    auto lstm = [](bool iIntegerActivations) {
        return [=](cModelWriter& m, bool iQuantised) {
            const bool integer = iQuantised && iIntegerActivations;
            std::vector<int32_t> operands(20, -1);
            // Steps of 1/64 match the steps of the inputs set below, so the integer model gets
            // exactly the values its twin gets.
            operands[0] = steppedTensor(m, integer, eTensorType::Int8, {1, 2, 2}, 1.0f / 64.0f);
            for (int gate = 0; gate < 4; ++gate)
            {
                operands[size_t(1 + gate)] = recurrentWeights(m, iQuantised, {2, 2}, gate);
                operands[size_t(5 + gate)] = recurrentWeights(m, iQuantised, {2, 2}, 4 + gate);
                // The biases are float32 constants in all forms, also next to integer activations.
                operands[size_t(12 + gate)] = m.addConstant("b", {2}, {0.25f, -0.125f});
            }
            // An int8 state starts at its zero point.
            operands[18] = steppedTensor(m, integer, eTensorType::Int8, {1, 2}, 1.0f / 64.0f, 40);
            // int16 in steps of 1/2048 reaches about 16 either way, which leaves the cell state
            // room to grow past 1 over the steps. The output below needs only the range of -1 to
            // 1.
            operands[19] = steppedTensor(m, integer, eTensorType::Int16, {1, 2}, 1.0f / 2048.0f);
            m.setVariable(operands[18]);
            m.setVariable(operands[19]);
            const int32_t y = steppedTensor(m, integer, eTensorType::Int8, {}, 1.0f / 128.0f);
            cOperatorOptions o;
            o.fActivation = eActivation_Tanh;
            m.addOperator(eOp_UnidirectionalSequenceLstm, operands, {y}, o);
            m.setInputs({operands[0]});
            m.setOutputs({y});
            return size_t(4);
        };
    };
    auto svdf = [](bool iIntegerActivations) {
        return [=](cModelWriter& m, bool iQuantised) {
            const bool integer = iQuantised && iIntegerActivations;
            const int32_t x = steppedTensor(m, integer, eTensorType::Int8, {1, 2}, 1.0f / 64.0f);
            // Two filters with a memory of three, as int16 in the integer form and float32
            // otherwise.
            const int32_t state = steppedTensor(m, integer, eTensorType::Int16, {1, 6}, 1.0f / 4096.0f);
            m.setVariable(state);
            const int32_t y = steppedTensor(m, integer, eTensorType::Int8, {}, 1.0f / 32.0f);
            cOperatorOptions o;
            o.fRank = 1;
            m.addOperator(eOp_Svdf, {x, recurrentWeights(m, iQuantised, {2, 2}, 1), recurrentWeights(m, iQuantised, {2, 3}, 2),
                                     m.addConstant("b", {2}, {0.25f, -0.25f}), state},
                          {y}, o);
            m.setInputs({x});
            m.setOutputs({y});
            return size_t(2);
        };
    };
    const std::vector<cCase> cases = {
        {"hybrid RNN",
         [](cModelWriter& m, bool iQuantised) {
             // Input, state and result are float32 in both models; iQuantised changes only the two
             // weight matrices.
             const int32_t x = m.addTensor("x", eTensorType::Float32, {1, 2});
             const int32_t state = m.addTensor("state", eTensorType::Float32, {1, 2});
             m.setVariable(state);
             const int32_t y = m.addTensor("y", eTensorType::Float32, {});
             cOperatorOptions o;
             o.fActivation = eActivation_Tanh;
             m.addOperator(eOp_Rnn, {x, recurrentWeights(m, iQuantised, {2, 2}, 1), recurrentWeights(m, iQuantised, {2, 2}, 2),
                                     m.addConstant("b", {2}, {0.25f, -0.25f}), state},
                           {y}, o);
             m.setInputs({x});
             m.setOutputs({y});
             return size_t(2);
         },
         1e-2},
        {"hybrid sequence LSTM", lstm(false), 1e-2},
        {"hybrid SVDF", svdf(false), 1e-2},
        {"int8 sequence LSTM with an int16 cell state", lstm(true), 3.0 / 128.0},
        {"int8 SVDF with an int16 state", svdf(true), 1.5 / 32.0},
    };
    for (const cCase& test : cases)
    {
        SCOPED_TRACE(test.fName);
        cModelWriter quantisedWriter, floatWriter;
        // The count of input values depends on the case alone, so the one returned for the
        // quantised model serves for the twin too.
        const size_t inputs = test.fWrite(quantisedWriter, true);
        test.fWrite(floatWriter, false);
        cLoadedModel quantised = loaded(quantisedWriter), twin = loaded(floatWriter);
        ASSERT_TRUE(quantised.fInterpreter && twin.fInterpreter);
        // Three invokes on the same interpreters without a reset, so an error in storing a state
        // has the chance to build up and exceed the tolerance.
        for (int invoke = 0; invoke < 3; ++invoke)
        {
            std::vector<float> x(inputs);
            // Rounded to whole steps of 1/64 and at most 40 of them, hence inside int8 and exact
            // in both models. The invoke number shifts the values so that each invoke differs.
            for (size_t i = 0; i < inputs; ++i)
                x[i] = float(std::lround(40.0 * std::cos(0.7 * double(i) + invoke))) / 64.0f;
            setValues(*quantised.fInterpreter->input(0), x);
            setValues(*twin.fInterpreter->input(0), x);
            ASSERT_EQ(quantised.fInterpreter->invoke(), eStatus::Ok);
            ASSERT_EQ(twin.fInterpreter->invoke(), eStatus::Ok);
            const cTensor& got = *quantised.fInterpreter->output(0);
            const cTensor& expected = *twin.fInterpreter->output(0);
            ASSERT_EQ(got.shapeElements(), expected.shapeElements());
            for (int64_t i = 0; i < got.shapeElements(); ++i)
                EXPECT_NEAR(valueAt(got, i), valueAt(expected, i), test.fTolerance) << "invoke " << invoke << " value " << i;
        }
    }
}

namespace
{
    // A batch-major sequence RNN over input [1, 3, 2] with two units; its state (returned) is int8
    // with zero point 40 when iQuantised, else float32.
    int32_t writeSequenceRnn(cModelWriter& m, bool iQuantised)
    {
        // The activations follow iQuantised together with the weights; there is no hybrid form
        // here.
        const int32_t x = steppedTensor(m, iQuantised, eTensorType::Int8, {1, 3, 2}, 1.0f / 64.0f);
        const int32_t state = steppedTensor(m, iQuantised, eTensorType::Int8, {1, 2}, 1.0f / 64.0f, 40);
        m.setVariable(state);
        const int32_t y = steppedTensor(m, iQuantised, eTensorType::Int8, {}, 1.0f / 64.0f);
        cOperatorOptions o;
        o.fActivation = eActivation_Tanh;
        m.addOperator(eOp_UnidirectionalSequenceRnn,
                      {x, recurrentWeights(m, iQuantised, {2, 2}, 1), recurrentWeights(m, iQuantised, {2, 2}, 2),
                       m.addConstant("b", {2}, {0.25f, -0.25f}), state},
                      {y}, o);
        m.setInputs({x});
        m.setOutputs({y});
        // The index lets the caller look at the state tensor itself, which is neither an input nor
        // an output of the graph.
        return state;
    }
}

// As in TensorFlow Lite, the states start at real zero (an int8 one at its zero point) on the first
// allocation and on every one after a resize, even one that leaves the state's size or returns to
// the dimensions the input had; allocating again without a resize, or resizing an input to the
// dimensions it has, keeps them.
TEST(TypedOperators, VariableTensorsStartAtRealZeroAfterEveryResize)
{
    for (bool quantised : {false, true})
    {
        SCOPED_TRACE(quantised ? "int8 state" : "float32 state");
        cModelWriter m;
        const int32_t stateIndex = writeSequenceRnn(m, quantised);
        cLoadedModel model = loaded(m);
        ASSERT_TRUE(model.fInterpreter);
        cInterpreter& interpreter = *model.fInterpreter;
        // Reads the stored numbers, for int8 without removing the zero point. The tensor is looked
        // up at every call, so the lambda stays valid after a new allocation.
        auto state = [&] {
            const cTensor& tensor = *interpreter.tensor(stateIndex);
            std::vector<float> values;
            for (int64_t i = 0; i < tensor.elements(); ++i)
                values.push_back(quantised ? float(tensor.int8Data()[i]) : tensor.floatData()[i]);
            return values;
        };
        // The stored form of real zero: 40 for the int8 state, its zero point, and 0 for float32.
        const std::vector<float> zero(2, quantised ? 40.0f : 0.0f);
        // Fills the input at whatever size it has now and moves the state away from zero. Without
        // the last assertion a change that should clear the state could pass although nothing was
        // cleared.
        auto run = [&] {
            cTensor& in = *interpreter.input(0);
            // Both assignments are cast to void so that the two branches of the conditional have
            // one type.
            for (int64_t i = 0; i < in.elements(); ++i)
                quantised ? void(in.int8Data()[i] = int8_t(20 + i)) : void(in.floatData()[i] = 0.3f + 0.1f * float(i));
            ASSERT_EQ(interpreter.invoke(), eStatus::Ok);
            ASSERT_NE(state(), zero);
        };
        // Before any invoke: loading alone has to leave the state at real zero.
        EXPECT_EQ(state(), zero);
        struct cChange
        {
            const char* fName;
            // Applied one after the other, with a single allocation after the last.
            std::vector<std::vector<int32_t>> fResizes;
            bool fResets;
        };
        // The changes act on one interpreter in turn, so their order matters. The second needs the
        // input still at [1, 3, 2]; the third leaves it at [1, 2, 2], the dimensions the fourth
        // goes away from and back to.
        const std::vector<cChange> changes{
            {"allocating again", {}, false},
            {"a resize to the dimensions the input has", {{1, 3, 2}}, false},
            {"a resize to other steps (the state keeps its size)", {{1, 2, 2}}, true},
            {"a resize away and back", {{1, 1, 2}, {1, 2, 2}}, true},
        };
        for (const cChange& change : changes)
        {
            SCOPED_TRACE(change.fName);
            run();
            // Taken after the run and so different from zero, which makes "kept" and "cleared" two
            // distinct outcomes for the comparison below.
            const std::vector<float> before = state();
            for (const std::vector<int32_t>& dims : change.fResizes)
                ASSERT_EQ(interpreter.resizeInputTensor(0, dims), eStatus::Ok);
            ASSERT_EQ(interpreter.allocateTensors(), eStatus::Ok);
            EXPECT_EQ(state(), change.fResets ? zero : before);
        }
    }
}

// A recurrent operator writes its states in place: TensorFlow Lite takes only variable tensors there,
// never a graph input or another operator's result, and neither do we.
TEST(TypedOperators, RecurrentStatesThatAreNotVariableTensorsAreRefused)
{
    struct cCase
    {
        const char* fExpected;
        std::function<void(cModelWriter&)> fWrite;
    };
    // x [1, 2] or [1, 3, 2], weights for two units and a state [1, 2] that is a graph input.
    auto rnn = [](int32_t iCode, bool iSequence) {
        return [=](cModelWriter& m) {
            const int32_t x = m.addTensor("x", eTensorType::Float32, iSequence ? std::vector<int32_t>{1, 3, 2} : std::vector<int32_t>{1, 2});
            const int32_t state = m.addTensor("state", eTensorType::Float32, {1, 2});
            const int32_t y = m.addTensor("y", eTensorType::Float32, {});
            m.addOperator(iCode, {x, recurrentWeights(m, false, {2, 2}, 1), recurrentWeights(m, false, {2, 2}, 2),
                                  m.addConstant("b", {2}, {0.25f, -0.25f}), state},
                          {y});
            // Listing the state as a graph input and not marking it as variable is the only thing
            // meant to be wrong with this model.
            m.setInputs({x, state});
            m.setOutputs({y});
        };
    };
    // One input, two cells; the output and cell states are variables as the flags say.
    auto lstm = [](int32_t iCode, bool iOutputVariable, bool iCellVariable) {
        return [=](cModelWriter& m) {
            // The sequence operator takes an input with a steps dimension, the single-step one
            // does not; the operand places are the same for both.
            const bool sequence = iCode == eOp_UnidirectionalSequenceLstm;
            std::vector<int32_t> operands(20, -1);
            operands[0] = m.addTensor("x", eTensorType::Float32, sequence ? std::vector<int32_t>{1, 3, 1} : std::vector<int32_t>{1, 1});
            for (int gate = 0; gate < 4; ++gate)
            {
                operands[size_t(1 + gate)] = recurrentWeights(m, false, {2, 1}, gate);
                operands[size_t(5 + gate)] = recurrentWeights(m, false, {2, 2}, 4 + gate);
                operands[size_t(12 + gate)] = m.addConstant("b", {2}, {0.25f, -0.125f});
            }
            operands[18] = m.addTensor("h", eTensorType::Float32, {1, 2});
            operands[19] = m.addTensor("c", eTensorType::Float32, {1, 2});
            const int32_t y = m.addTensor("y", eTensorType::Float32, {});
            if (iOutputVariable)
                m.setVariable(operands[18]);
            if (iCellVariable)
                m.setVariable(operands[19]);
            cOperatorOptions o;
            o.fActivation = eActivation_Tanh;
            m.addOperator(iCode, operands, {y}, o);
            m.setInputs({operands[0]});
            m.setOutputs({y});
        };
    };
    const std::vector<cCase> cases{
        {"RNN: input 4 (the state) is not a variable tensor", rnn(eOp_Rnn, false)},
        {"UNIDIRECTIONAL_SEQUENCE_RNN: input 4 (the state) is not a variable tensor",
         rnn(eOp_UnidirectionalSequenceRnn, true)},
        {"SVDF: input 4 (the state) is not a variable tensor",
         [](cModelWriter& m) {
             const int32_t x = m.addTensor("x", eTensorType::Float32, {1, 2});
             // The state is another operator's result.
             const int32_t start = m.addTensor("start", eTensorType::Float32, {1, 6});
             const int32_t state = m.addTensor("state", eTensorType::Float32, {1, 6});
             // This makes the state the result of a RELU in the same graph, the second way for it
             // not to be a variable tensor.
             m.addOperator(eOp_Relu, {start}, {state});
             const int32_t y = m.addTensor("y", eTensorType::Float32, {});
             cOperatorOptions o;
             o.fRank = 1;
             m.addOperator(eOp_Svdf, {x, recurrentWeights(m, false, {2, 2}, 1), recurrentWeights(m, false, {2, 3}, 2), -1, state},
                           {y}, o);
             m.setInputs({x, start});
             m.setOutputs({y});
         }},
        {"BIDIRECTIONAL_SEQUENCE_RNN: input 8 (the backward state) is not a variable tensor",
         [](cModelWriter& m) {
             const int32_t x = m.addTensor("x", eTensorType::Float32, {1, 3, 2});
             std::vector<int32_t> operands = {x};
             for (int direction = 0; direction < 2; ++direction)
             {
                 operands.push_back(recurrentWeights(m, false, {2, 2}, 1));
                 operands.push_back(recurrentWeights(m, false, {2, 2}, 2));
                 operands.push_back(m.addConstant("b", {2}, {0.25f, -0.25f}));
                 operands.push_back(m.addTensor("state", eTensorType::Float32, {1, 2}));
             }
             // Only the forward state is marked. The check therefore has to pass operand 4 and
             // stop at operand 8, which shows that both directions are looked at.
             m.setVariable(operands[4]);
             const int32_t y = m.addTensor("y", eTensorType::Float32, {});
             cOperatorOptions o;
             o.fMergeOutputs = true;
             m.addOperator(eOp_BidirectionalSequenceRnn, operands, {y}, o);
             m.setInputs({x, operands[8]});
             m.setOutputs({y});
         }},
        {"LSTM: input 18 (the output state) is not a variable tensor", lstm(eOp_Lstm, false, true)},
        {"UNIDIRECTIONAL_SEQUENCE_LSTM: input 19 (the cell state) is not a variable tensor",
         lstm(eOp_UnidirectionalSequenceLstm, true, false)},
    };
    // The expected texts include the operator's name, the operand number and its role, so a
    // refusal for some other reason does not satisfy the check.
    for (const cCase& c : cases)
    {
        cModelWriter m;
        c.fWrite(m);
        EXPECT_NE(refusalOf(m).find(c.fExpected), std::string::npos) << c.fExpected << "\n" << refusalOf(m);
    }
}
