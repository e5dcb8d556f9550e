// Quantised operators on models written here, against results worked out by hand with the
// converter runtime's integer arithmetic: where fixed-point rounding and rounding the real result
// part (halves of a negative accumulator round towards zero in the high multiply), and where the
// work one invoke would take is beyond the interpreter's bound.

#include "CollectingReporter.h"
#include "RandomOperatorModels.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace
{
    using namespace Inference;
    using QVR::Test::cCollectingReporter;
    using QVR::Test::cLoadedModel;
    using QVR::Test::loadModel;

    cQuantization perTensor(float iScale, int32_t iZero)
    {
        cQuantization q;
        q.fScales = {iScale};
        q.fZeroPoints = {iZero};
        return q;
    }

    std::vector<int8_t> run(const std::vector<uint8_t>& iModel, const std::vector<std::vector<int8_t>>& iInputs)
    {
        cLoadedModel model;
        std::string error;
        EXPECT_TRUE(loadModel(iModel, model, error)) << error;
        if (!model.fInterpreter)
            return {};
        for (size_t i = 0; i < iInputs.size(); ++i)
            std::copy(iInputs[i].begin(), iInputs[i].end(), model.fInterpreter->input(i)->int8Data());
        EXPECT_EQ(model.fInterpreter->invoke(), eStatus::Ok);
        const cTensor& out = *model.fInterpreter->output(0);
        return std::vector<int8_t>(out.int8Data(), out.int8Data() + out.elements());
    }

    // [4, 1] -> FULLY_CONNECTED with one weight of 0.75 -> [4, 1]: each result is 0.75 x. Weights
    // given while running are scaled with the fixed-point multiplier, as the converter's runtime's
    // own kernel does; constant weights in float, rounding halves to even, as its default CPU
    // delegate does with the layers it takes.
    TEST(QuantizedKernels, FullyConnectedRoundsAsTheFixedPointMultiplierDoes)
    {
        for (const bool constant : {false, true})
        {
            SCOPED_TRACE(constant ? "constant weights" : "weights given while running");
            cModelWriter w;
            const int32_t in = w.addTensor("in", eTensorType::Int8, {4, 1}, perTensor(1.0f, 0));
            const int32_t weights = constant ? w.addQuantisedConstant("w", eTensorType::Int8, {1, 1}, {1}, perTensor(0.75f, 0))
                                             : w.addTensor("w", eTensorType::Int8, {1, 1}, perTensor(0.75f, 0));
            const int32_t bias = w.addIntConstant("b", {1}, {0}, perTensor(0.75f, 0));
            const int32_t out = w.addTensor("out", eTensorType::Int8, {4, 1}, perTensor(1.0f, 0));
            w.addOperator(eOp_FullyConnected, {in, weights, bias}, {out});
            w.setInputs(constant ? std::vector<int32_t>{in} : std::vector<int32_t>{in, weights});
            w.setOutputs({out});
            // Fixed point: -1.5 and -4.5 round towards zero, 1.5 and 3.75 to nearest; in float -1.5
            // goes to -2 and -4.5 to -4 (halves to even).
            const std::vector<std::vector<int8_t>> inputs =
                constant ? std::vector<std::vector<int8_t>>{{-2, 2, -6, 5}} : std::vector<std::vector<int8_t>>{{-2, 2, -6, 5}, {1}};
            EXPECT_EQ(run(w.finish(), inputs), constant ? (std::vector<int8_t>{-2, 2, -4, 4}) : (std::vector<int8_t>{-1, 2, -4, 4}));
        }
    }

    // Per-channel weights, an input zero point and a clamp at RELU6's bound.
    TEST(QuantizedKernels, PerChannelConvolutionScalesEachChannelAndClamps)
    {
        cModelWriter w;
        const int32_t in = w.addTensor("in", eTensorType::Int8, {1, 1, 2, 2}, perTensor(0.5f, -10));
        cQuantization channels;
        channels.fScales = {0.25f, 1.0f};
        channels.fZeroPoints = {0, 0};
        // Two 1x1 filters over two input channels.
        const int32_t filter =
            w.addQuantisedConstant("f", eTensorType::Int8, {2, 1, 1, 2}, {3, -1, 20, 10}, channels);
        cQuantization biasScales = channels;
        biasScales.fScales = {0.125f, 0.5f};
        const int32_t bias = w.addIntConstant("b", {2}, {5, -7}, biasScales);
        const int32_t out = w.addTensor("out", eTensorType::Int8, {1, 1, 2, 2}, perTensor(0.1f, -128));
        cOperatorOptions o;
        o.fActivation = eActivation_Relu6;
        w.addOperator(eOp_Conv2D, {in, filter, bias}, {out}, o);
        w.setInputs({in});
        w.setOutputs({out});
        // Cell 0: x - zp = {4, 2}: channel 0: 3*4 - 2 + 5 = 15 -> 15 * 0.125 / 0.1 = 18.75 -> 19;
        // channel 1: 80 + 20 - 7 = 93 -> 93 * 0.5 / 0.1 = 465 -> clamped at 6 (60 steps).
        // Cell 1: x - zp = {-2, 13}: channel 0: -6 - 13 + 5 = -14 -> -17.5 -> -17 (high multiply
        // rounds the negative half up) then the RELU6 floor at 0; channel 1: -40 + 130 - 7 = 83 -> clamped.
        EXPECT_EQ(run(w.finish(), {{-6, -8, -12, 3}}), (std::vector<int8_t>{-128 + 19, -128 + 60, -128, -128 + 60}));
    }

    // Operands of different scales are brought to one with 20 bits of headroom before adding.
    TEST(QuantizedKernels, AddRescalesBothOperandsBeforeAdding)
    {
        cModelWriter w;
        const int32_t a = w.addTensor("a", eTensorType::Int8, {3}, perTensor(0.5f, 0));
        const int32_t b = w.addTensor("b", eTensorType::Int8, {1}, perTensor(0.25f, 2));
        const int32_t out = w.addTensor("out", eTensorType::Int8, {3}, perTensor(1.0f, 0));
        w.addOperator(eOp_Add, {a, b}, {out});
        w.setInputs({a, b});
        w.setOutputs({out});
        // b = 0.25 (3 - 2) = 0.25: a + b = {0.75, -0.25, -1.25} -> {1, 0, -1}.
        EXPECT_EQ(run(w.finish(), {{1, -1, -3}, {3}}), (std::vector<int8_t>{1, 0, -1}));
    }

    // Sums exactly half an output step away: int16 ones round away from zero (TensorFlow Lite's
    // integer kernel), int8 and uint8 ones upwards (its default CPU delegate, which takes those), for
    // each stored type and for SUB as for ADD.
    TEST(QuantizedKernels, AddAndSubRoundHalfStepsAsTheirRuntimeDoes)
    {
        struct cCase
        {
            eTensorType fType;
            int32_t fCode;
            int32_t fZero;
            std::vector<int32_t> fA, fB, fExpected;
        };
        // Steps of 0.3 in, of 0.6 out (not powers of two, which int16 operands shift instead): (x + y) / 2 for ADD, (x - y) / 2 for SUB, less the zero points.
        const std::vector<cCase> cases = {
            {eTensorType::Int8, eOp_Add, 0, {-3, 3, -1, 1, -128}, {0, 0, 0, 0, -127}, {-1, 2, 0, 1, -127}},
            {eTensorType::Int8, eOp_Sub, 0, {0, 3, 1, -1}, {3, 0, 2, -2}, {-1, 2, 0, 1}},
            {eTensorType::UInt8, eOp_Add, 128, {125, 131, 127}, {128, 128, 128}, {127, 130, 128}},
            {eTensorType::UInt8, eOp_Sub, 128, {128, 128, 127}, {131, 125, 128}, {127, 130, 128}},
            {eTensorType::Int16, eOp_Add, 0, {-3, 3, -32768}, {0, 0, -1}, {-2, 2, -16385}},
            {eTensorType::Int16, eOp_Sub, 0, {0, 0, 32767}, {3, -3, -32768}, {-2, 2, 32767}},
        };
        for (const cCase& c : cases)
        {
            SCOPED_TRACE(std::to_string(int(c.fType)) + " " + std::to_string(c.fCode));
            const int32_t n = int32_t(c.fA.size());
            cModelWriter w;
            const int32_t a = w.addTensor("a", c.fType, {n}, perTensor(0.3f, c.fZero));
            const int32_t b = w.addTensor("b", c.fType, {n}, perTensor(0.3f, c.fZero));
            const int32_t out = w.addTensor("out", c.fType, {n}, perTensor(0.6f, c.fZero));
            w.addOperator(c.fCode, {a, b}, {out});
            w.setInputs({a, b});
            w.setOutputs({out});
            cLoadedModel model;
            std::string error;
            ASSERT_TRUE(loadModel(w.finish(), model, error)) << error;
            cInterpreter& interpreter = *model.fInterpreter;
            std::vector<int32_t> results;
            for (int32_t i = 0; i < n; ++i)
            {
                if (c.fType == eTensorType::Int8)
                {
                    interpreter.input(0)->int8Data()[i] = int8_t(c.fA[size_t(i)]);
                    interpreter.input(1)->int8Data()[i] = int8_t(c.fB[size_t(i)]);
                }
                else if (c.fType == eTensorType::UInt8)
                {
                    interpreter.input(0)->uint8Data()[i] = uint8_t(c.fA[size_t(i)]);
                    interpreter.input(1)->uint8Data()[i] = uint8_t(c.fB[size_t(i)]);
                }
                else
                {
                    interpreter.input(0)->int16Data()[i] = int16_t(c.fA[size_t(i)]);
                    interpreter.input(1)->int16Data()[i] = int16_t(c.fB[size_t(i)]);
                }
            }
            ASSERT_EQ(interpreter.invoke(), eStatus::Ok);
            const cTensor& result = *interpreter.output(0);
            for (int32_t i = 0; i < n; ++i)
                results.push_back(c.fType == eTensorType::Int8    ? result.int8Data()[i]
                                  : c.fType == eTensorType::UInt8 ? result.uint8Data()[i]
                                                                  : result.int16Data()[i]);
            EXPECT_EQ(results, c.fExpected);
        }
    }

    // 2.4 KB of int8 weights (under the 4 KiB from which weights buy work for each input element)
    // that describe a convolution of some 2.3 10^9 multiply-adds (beyond 2^31, in 32 MB of tensors)
    // are refused when tensors are allocated, and a resize that raises the work is refused as well.
    TEST(QuantizedKernels, WorkBeyondTheBoundIsRefusedWhenAllocating)
    {
        auto model = [](int32_t iSide) {
            cModelWriter w;
            cQuantization q, weightQ, biasQ;
            q.fScales = {0.1f};
            q.fZeroPoints = {0};
            weightQ.fScales = {0.01f};
            weightQ.fZeroPoints = {0};
            biasQ.fScales = {0.001f};
            biasQ.fZeroPoints = {0};
            const int32_t in = w.addTensor("in", eTensorType::Int8, {1, iSide, iSide, 16}, q);
            const int32_t filter = w.addQuantisedConstant("f", eTensorType::Int8, {16, 3, 3, 16}, std::vector<int32_t>(16 * 9 * 16, 1), weightQ);
            const int32_t bias = w.addIntConstant("b", {16}, std::vector<int32_t>(16, 0), biasQ);
            const int32_t out = w.addTensor("out", eTensorType::Int8, {1, iSide, iSide, 16}, q);
            w.addOperator(eOp_Conv2D, {in, filter, bias}, {out});
            w.setInputs({in});
            w.setOutputs({out});
            return w.finish();
        };
        cCollectingReporter reporter;
        const cBuiltinOpResolver resolver;
        auto interpreterOf = [&](const std::vector<uint8_t>& iBytes, std::unique_ptr<cModelGraph>& oGraph) {
            oGraph = cModelGraph::buildFromBuffer(iBytes.data(), iBytes.size(), reporter);
            std::unique_ptr<cInterpreter> interpreter;
            EXPECT_EQ(cInterpreterBuilder(*oGraph, resolver, reporter).build(interpreter), eStatus::Ok);
            return interpreter;
        };
        std::unique_ptr<cModelGraph> large, small;
        const std::unique_ptr<cInterpreter> refused = interpreterOf(model(1000), large);  // 1000^2 * 9 * 16 * 16 = 2.3e9
        EXPECT_EQ(refused->allocateTensors(), eStatus::Error);
        EXPECT_NE(reporter.fText.find("multiply-adds"), std::string::npos) << reporter.fText;
        const std::unique_ptr<cInterpreter> resized = interpreterOf(model(16), small);
        ASSERT_EQ(resized->allocateTensors(), eStatus::Ok) << reporter.fText;
        ASSERT_EQ(resized->resizeInputTensor(0, {1, 1000, 1000, 16}), eStatus::Ok);
        EXPECT_EQ(resized->allocateTensors(), eStatus::Error);
        EXPECT_EQ(resized->invoke(), eStatus::Error);
    }
    // One operator from an int8 input to a result of other parameters, the stored results as ints.
    struct cRequantiseCase
    {
        const char* fName;
        int32_t fCode;
        cQuantization fIn, fOut;
        eTensorType fOutType;
        std::vector<int8_t> fValues;
        std::vector<int32_t> fExpected;
    };

    TEST(QuantizedKernels, RequantisingOperatorsRoundAsTheConverterRuntimeDoes)
    {
        const std::vector<cRequantiseCase> cases = {
            // The fixed-point multiplier of 0.5 takes -1.5 and -0.5 towards zero; a float
            // dequantise and quantise takes them away from it.
            {"QUANTIZE int8 to uint8", eOp_Quantize, perTensor(0.5f, 0), perTensor(1.0f, 128), eTensorType::UInt8,
             {-3, 3, -1}, {127, 130, 128}},
            {"LEAKY_RELU alpha 0.5", eOp_LeakyRelu, perTensor(1.0f, 0), perTensor(1.0f, 0), eTensorType::Int8,
             {-3, -1, 5}, {-1, 0, 5}},
            // Both land on a half in exact arithmetic (-11.5 and 10.5 steps): scaling the stored mean
            // or sum with the zero point as a float bias falls on one side of it, summing the real
            // values on the other.
            {"MEAN", eOp_Mean, perTensor(0.1f, 4), perTensor(0.3f, 2), eTensorType::Int8, {-28, -33}, {-9}},
            {"SUM", eOp_Sum, perTensor(0.7f, -2), perTensor(0.4f, -4), eTensorType::Int8, {-25, 27}, {7}},
            // 3 x 0.7 / 0.2 is 10.5 steps: the float factor and bias of a requantising concatenation
            // land above the half, the dequantised value divided by the output scale below it.
            {"CONCATENATION", eOp_Concatenation, perTensor(0.7f, -3), perTensor(0.2f, -1), eTensorType::Int8, {0, 1},
             {10, 13}},
        };
        for (const cRequantiseCase& test : cases)
        {
            SCOPED_TRACE(test.fName);
            cModelWriter w;
            const int32_t count = int32_t(test.fValues.size());
            const bool reduces = test.fCode == eOp_Mean || test.fCode == eOp_Sum;
            const int32_t in = w.addTensor("in", eTensorType::Int8, {1, count}, test.fIn);
            const int32_t out = w.addTensor("out", test.fOutType, {}, test.fOut);
            cOperatorOptions o;
            o.fAlpha = 0.5f;
            o.fKeepDims = true;
            o.fAxis = 1;
            if (reduces)
                w.addOperator(test.fCode, {in, w.addIntConstant("axes", {1}, {1})}, {out}, o);
            else
                w.addOperator(test.fCode, {in}, {out}, o);
            w.setInputs({in});
            w.setOutputs({out});
            cLoadedModel model;
            std::string error;
            ASSERT_TRUE(loadModel(w.finish(), model, error)) << error;
            std::copy(test.fValues.begin(), test.fValues.end(), model.fInterpreter->input(0)->int8Data());
            ASSERT_EQ(model.fInterpreter->invoke(), eStatus::Ok);
            const cTensor& result = *model.fInterpreter->output(0);
            std::vector<int32_t> stored;
            for (int64_t i = 0; i < result.elements(); ++i)
                stored.push_back(result.fType == eTensorType::UInt8 ? int32_t(result.uint8Data()[i])
                                                                    : int32_t(result.int8Data()[i]));
            EXPECT_EQ(stored, test.fExpected);
        }
    }
    // int16 MUL: -3 x 1 at a multiplier of 0.5 is -1.5, which the high multiply takes towards zero.
    TEST(QuantizedKernels, Int16MultiplyRoundsAsTheFixedPointMultiplierDoes)
    {
        cModelWriter w;
        const int32_t a = w.addTensor("a", eTensorType::Int16, {1, 3}, perTensor(1.0f, 0));
        const int32_t b = w.addTensor("b", eTensorType::Int16, {1, 3}, perTensor(1.0f, 0));
        const int32_t out = w.addTensor("out", eTensorType::Int16, {}, perTensor(2.0f, 0));
        w.addOperator(eOp_Mul, {a, b}, {out});
        w.setInputs({a, b});
        w.setOutputs({out});
        cLoadedModel model;
        std::string error;
        ASSERT_TRUE(loadModel(w.finish(), model, error)) << error;
        const std::vector<int16_t> x = {-3, 3, -1}, y = {1, 1, 32767};
        std::copy(x.begin(), x.end(), model.fInterpreter->input(0)->int16Data());
        std::copy(y.begin(), y.end(), model.fInterpreter->input(1)->int16Data());
        ASSERT_EQ(model.fInterpreter->invoke(), eStatus::Ok);
        const int16_t* result = model.fInterpreter->output(0)->int16Data();
        EXPECT_EQ(std::vector<int16_t>(result, result + 3), (std::vector<int16_t>{-1, 2, -16383}));
    }
    // int8 BATCH_MATMUL [1, 2] x [2, 2]: sums of the stored values less their zero points at a
    // multiplier of 0.5; -3 (-1.5) goes towards zero in the high multiply, 3 (1.5) away from it.
    TEST(QuantizedKernels, Int8BatchMatMulScalesItsSumsByTheFixedPointMultiplier)
    {
        cModelWriter w;
        const int32_t a = w.addTensor("a", eTensorType::Int8, {1, 2}, perTensor(1.0f, 1));
        const int32_t b = w.addTensor("b", eTensorType::Int8, {2, 2}, perTensor(1.0f, -1));
        const int32_t out = w.addTensor("out", eTensorType::Int8, {}, perTensor(2.0f, 5));
        w.addOperator(eOp_BatchMatMul, {a, b}, {out});
        w.setInputs({a, b});
        w.setOutputs({out});
        // a less its zero point is [-2, 1]; b's is [[2, -1], [1, 1]]: the sums are -3 and 3.
        EXPECT_EQ(run(w.finish(), {{-1, 2}, {1, -2, 0, 0}}), (std::vector<int8_t>{4, 7}));
    }
    // int8 TRANSPOSE_CONV with a 1x1 filter of one weight 0.5: a constant filter is scaled in single
    // precision as the delegate does (-1.5 to even, -2), a filter computed while running by the
    // fixed-point multiplier (-1.5 and -0.5 go towards zero in the high multiply).
    TEST(QuantizedKernels, Int8TransposeConvScalesAsTheDelegateOrByTheFixedPointMultiplier)
    {
        for (bool constant : {true, false})
        {
            SCOPED_TRACE(constant ? "constant filter" : "filter as an input");
            cModelWriter w;
            const int32_t shape = w.addIntConstant("shape", {4}, {1, 1, 3, 1});
            const int32_t filter = constant ? w.addQuantisedConstant("filter", eTensorType::Int8, {1, 1, 1, 1}, {1}, perTensor(0.5f, 0))
                                            : w.addTensor("filter", eTensorType::Int8, {1, 1, 1, 1}, perTensor(0.5f, 0));
            const int32_t in = w.addTensor("in", eTensorType::Int8, {1, 1, 3, 1}, perTensor(1.0f, 0));
            const int32_t out = w.addTensor("out", eTensorType::Int8, {}, perTensor(1.0f, 0));
            cOperatorOptions o;
            o.fPaddingValid = true;
            w.addOperator(eOp_TransposeConv, {shape, filter, in}, {out}, o);
            if (constant)
                w.setInputs({in});
            else
                w.setInputs({in, filter});
            w.setOutputs({out});
            if (constant)
                EXPECT_EQ(run(w.finish(), {{-3, 3, -1}}), (std::vector<int8_t>{-2, 2, 0}));
            else
                EXPECT_EQ(run(w.finish(), {{-3, 3, -1}, {1}}), (std::vector<int8_t>{-1, 2, 0}));
        }
    }
}
