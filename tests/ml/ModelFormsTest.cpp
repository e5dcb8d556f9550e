// Model forms that need no second runtime to check: a TOPK_V2 whose k arrives while running; a graph
// input that is a constant tensor, which runs with the file's values until the caller writes others
// (nothing is worked out from it while allocating); and an operator that writes its own input,
// refused by name with the reason, as TensorFlow Lite refuses it ("Tensor 2 is both input 0 and
// output 0").

#include "ControlFlowModels.h"
#include "QuantizedNetworks.h"
#include "RunningModel.h"

#include <limits>

#include <gtest/gtest.h>

using namespace Inference;
using namespace QVR::Test;

TEST(ModelForms, ConstantGraphInputHoldsTheFileValuesUntilWritten)
{
    cModelWriter w;
    const int32_t c = w.addConstant("c", {4}, {1.5f, -2.0f, 0.25f, 8.0f});
    const int32_t x = w.addTensor("x", eTensorType::Float32, {4});
    const int32_t scaled = w.addTensor("scaled", eTensorType::Float32, {4});
    const int32_t y = w.addTensor("y", eTensorType::Float32, {4});
    w.addOperator(eOp_Mul, {c, c}, {scaled});  // from the input alone: not worked out while allocating
    w.addOperator(eOp_Add, {scaled, x}, {y});
    w.setInputs({c, x});
    w.setOutputs({y});
    cRunning model(w);
    ASSERT_TRUE(model.fInterpreter);
    model.set<float>(1, {4}, {1.0f, 1.0f, 1.0f, 1.0f});
    ASSERT_EQ(model.fInterpreter->invoke(), eStatus::Ok) << model.fReporter.fText;
    EXPECT_EQ(model.result<float>(0), (std::vector<float>{3.25f, 5.0f, 1.0625f, 65.0f}));
    model.set<float>(0, {4}, {2.0f, 0.0f, -1.0f, 3.0f});
    ASSERT_EQ(model.fInterpreter->invoke(), eStatus::Ok) << model.fReporter.fText;
    EXPECT_EQ(model.result<float>(0), (std::vector<float>{5.0f, 1.0f, 2.0f, 10.0f}));
}

TEST(ModelForms, OperatorWritingItsOwnInputIsRefusedByName)
{
    struct cCase
    {
        const char* fName;
        int32_t fCode;
        const char* fExpected;
    };
    for (const cCase& form : {cCase{"element-wise", eOp_Mul, "operator 1 (MUL) writes its input 0 in place"},
                              cCase{"windowed", eOp_AveragePool2D, "operator 1 (AVERAGE_POOL_2D) writes its input 0 in place"}})
    {
        SCOPED_TRACE(form.fName);
        cModelWriter w;
        const int32_t x = w.addTensor("x", eTensorType::Float32, {1, 4, 4, 2});
        const int32_t t = w.addTensor("t", eTensorType::Float32, {1, 4, 4, 2});
        const int32_t out = w.addTensor("out", eTensorType::Float32, {1, 4, 4, 2});
        w.addOperator(eOp_Neg, {x}, {t});
        cOperatorOptions o;
        o.fFilterW = o.fFilterH = 1;
        if (form.fCode == eOp_Mul)
            w.addOperator(eOp_Mul, {t, x}, {t});
        else
            w.addOperator(form.fCode, {t}, {t}, o);
        w.addOperator(eOp_Tanh, {t}, {out});
        w.setInputs({x});
        w.setOutputs({out});
        const std::vector<uint8_t> bytes = w.finish();
        cLoadingModel model;
        EXPECT_FALSE(model.load(bytes));
        EXPECT_NE(model.fReporter.fText.find(form.fExpected), std::string::npos) << model.fReporter.fText;
        EXPECT_NE(model.fReporter.fText.find("TensorFlow Lite refuses it too"), std::string::npos);
    }
}

// k as a graph input: the results take its shape on each invoke (and the ADDs after them with it);
// a k beyond the last dimension fails the invoke, naming it.
TEST(ModelForms, TopKWhoseKArrivesWhileRunning)
{
    cLoadingModel model;
    ASSERT_TRUE(model.load(runTimeTopKModel(4))) << model.fReporter.fText;
    std::vector<float> x(30);
    for (size_t i = 0; i < x.size(); ++i)
        x[i] = float((i * 7) % 30);
    std::copy(x.begin(), x.end(), model.in(0).floatData());
    for (int32_t k : {4, 7, 0, 10})
    {
        SCOPED_TRACE(k);
        model.in(1).intData()[0] = k;
        ASSERT_EQ(model.fInterpreter->invoke(), eStatus::Ok) << model.fReporter.fText;
        EXPECT_EQ(model.out(0).fDims, (std::vector<int32_t>{3, k}));
        EXPECT_EQ(model.out(1).fDims, (std::vector<int32_t>{3, k}));
        for (int32_t row = 0; row < 3; ++row)
            for (int32_t i = 0; i < k; ++i)
            {
                const int32_t picked = model.out(1).intData()[row * k + i] / 2;
                EXPECT_EQ(model.out(0).floatData()[row * k + i], 2 * x[size_t(row * 10 + picked)]);
                if (i > 0)
                {
                    EXPECT_LE(model.out(0).floatData()[row * k + i], model.out(0).floatData()[row * k + i - 1]);
                }
            }
    }
    model.in(1).intData()[0] = 11;
    EXPECT_EQ(model.fInterpreter->invoke(), eStatus::Error);
    EXPECT_NE(model.fReporter.fText.find("TOPK_V2's k 11 does not fit the last dimension of [3,10]"), std::string::npos)
        << model.fReporter.fText;
}

// A hybrid layer quantises its input while running: values that are not finite land on the ends of
// the int8 range instead of converting out of range.
TEST(ModelForms, HybridLayersTakeValuesThatAreNotFinite)
{
    std::vector<int32_t> dims;
    for (const cHybridLayerSpec& layer : {cHybridLayerSpec{"dense", eOp_FullyConnected, true, false},
                                          cHybridLayerSpec{"convolution", eOp_Conv2D, true, false}})
    {
        SCOPED_TRACE(layer.fName);
        cLoadingModel model;
        ASSERT_TRUE(model.load(hybridLayerModel(layer, 2, dims))) << model.fReporter.fText;
        cTensor& input = model.in(0);
        const float odd[] = {std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                             std::numeric_limits<float>::quiet_NaN(), 1e38f, -3.0f};
        for (int64_t i = 0; i < input.elements(); ++i)
            input.floatData()[i] = odd[i % 5];
        EXPECT_EQ(model.fInterpreter->invoke(), eStatus::Ok) << model.fReporter.fText;
    }
}

// An integer or hybrid operator whose inputs are all constants is worked out while allocating with
// the form that runs it (the float kernel would read its int8 weights as floats).
TEST(ModelForms, ConstantOperandsOfAnIntegerFormAreWorkedOutWithIt)
{
    cModelWriter w;
    cQuantization q{{0.01f}, {0}, 0};
    const int32_t in = w.addConstant("in", {1, 4}, {1.0f, -2.0f, 0.5f, 0.25f});
    const int32_t weights = w.addQuantisedConstant("weights", eTensorType::Int8, {2, 4}, {10, 20, -30, 40, -50, 60, 70, -80}, q);
    const int32_t x = w.addTensor("x", eTensorType::Float32, {1, 2});
    const int32_t dense = w.addTensor("dense", eTensorType::Float32, {1, 2});
    const int32_t out = w.addTensor("out", eTensorType::Float32, {1, 2});
    w.addOperator(eOp_FullyConnected, {in, weights}, {dense});
    w.addOperator(eOp_Add, {dense, x}, {out});
    w.setInputs({x});
    w.setOutputs({out});
    cRunning model(w);
    ASSERT_TRUE(model.fInterpreter);
    model.set<float>(0, {1, 2}, {0.0f, 0.0f});
    ASSERT_EQ(model.fInterpreter->invoke(), eStatus::Ok) << model.fReporter.fText;
    const std::vector<float> result = model.result<float>(0);
    ASSERT_EQ(result.size(), 2u);
    EXPECT_NEAR(result[0], 0.01f * (10 - 40 - 15 + 10), 0.01f);
    EXPECT_NEAR(result[1], 0.01f * (-50 - 120 + 35 - 20), 0.01f);
}
