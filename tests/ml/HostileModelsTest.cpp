// Model files made to break the interpreter: operators that read what a later operator reshapes,
// operands whose shapes change after allocating, every single bit of a written model flipped, and
// tensors that together ask for more memory than the interpreter gives a model.

#include "CollectingReporter.h"
#include "ModelTestSupport.h"
#include "TestSupport.h"

#include "tavrin/inference/model/DenoiseTestModels.h"

#include <gtest/gtest.h>

#include <functional>

using namespace QVR;
using namespace QVR::Test;

namespace
{
    // Refused while the wrapper is made: the throw convention's error, the reader's reason logged.
    void expectRefused(const std::vector<uint8_t>& iBytes, const std::string& iReason)
    {
        cCapturedLog log;
        EXPECT_THROW(cTFLiteModel model(bytesOf(iBytes)), std::runtime_error);
        EXPECT_TRUE(log.contains(iReason)) << log.text();
    }

    // Fills every float input with a small ramp; int inputs stay 0.
    void fillInputs(Inference::cInterpreter& ioInterpreter)
    {
        for (size_t i = 0; i < ioInterpreter.inputs().size(); ++i)
            if (float* data = ioInterpreter.input(i)->floatData())
                for (int64_t k = 0; k < ioInterpreter.input(i)->elements(); ++k)
                    data[k] = 0.01f * float(k % 97);
    }
}

TEST(HostileModels, OperatorsThatReadLaterResultsOrShareOutputsAreRefused)
{
    // in [4] and a free tensor "late" of [1]: ADD broadcasts late over in, then RESHAPE makes late
    // [1, 2, 2, 1, 1], more dimensions than ADD's result, so ADD would index past its strides.
    auto readsLater = [] {
        cModelWriter w;
        const int32_t in = w.addTensor("in", eTensorType::Float32, {4});
        const int32_t wide = w.addTensor("wide", eTensorType::Float32, {4});
        const int32_t late = w.addTensor("late", eTensorType::Float32, {1});
        const int32_t sum = w.addTensor("sum", eTensorType::Float32, {});
        w.addOperator(Inference::eOp_Add, {in, late}, {sum});
        w.addOperator(Inference::eOp_Reshape, {wide, w.addIntConstant("shape", {5}, {1, 2, 2, 1, 1})}, {late});
        w.setInputs({in, wide});
        w.setOutputs({sum});
        return w.finish();
    };
    auto twoWriters = [] {
        cModelWriter w;
        const int32_t in = w.addTensor("in", eTensorType::Float32, {4});
        const int32_t out = w.addTensor("out", eTensorType::Float32, {});
        w.addOperator(Inference::eOp_Relu, {in}, {out});
        w.addOperator(Inference::eOp_Reshape, {in, w.addIntConstant("shape", {2}, {2, 2})}, {out});
        w.setInputs({in});
        w.setOutputs({out});
        return w.finish();
    };
    auto writesInput = [] {
        cModelWriter w;
        const int32_t in = w.addTensor("in", eTensorType::Float32, {4});
        const int32_t other = w.addTensor("other", eTensorType::Float32, {2, 2, 2});
        w.addOperator(Inference::eOp_Relu, {other}, {in});
        w.setInputs({in, other});
        w.setOutputs({in});
        return w.finish();
    };
    struct cCase
    {
        const char* name;
        std::function<std::vector<uint8_t>()> bytes;
        const char* reason;
    };
    const std::vector<cCase> cases = {
        {"reads a tensor a later operator reshapes", readsLater, "operator 0 reads tensor 2 before operator 1 computes it"},
        {"two operators write one tensor", twoWriters, "operator 1 writes tensor 1, which operator 0 already writes"},
        {"an operator writes a graph input", writesInput, "operator 0 writes tensor 0, a graph input"},
    };
    for (const cCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        expectRefused(c.bytes(), c.reason);
    }
}

TEST(HostileModels, AnOperandWhoseShapeChangedSinceAllocatingFailsTheInvoke)
{
    // ADD of in [4] and a constant [4]; "in" then gets more dimensions than the result has.
    cModelWriter w;
    const int32_t in = w.addTensor("in", eTensorType::Float32, {4});
    const int32_t out = w.addTensor("out", eTensorType::Float32, {});
    w.addOperator(Inference::eOp_Add, {in, w.addConstant("k", {4}, {1, 2, 3, 4})}, {out});
    w.setInputs({in});
    w.setOutputs({out});
    cTFLiteModel model(bytesOf(w.finish()));
    model.allocate();
    model.invoke();

    cCapturedLog log;
    model.interpreter().tensor(in)->fDims = {1, 1, 2, 2};
    EXPECT_EQ(model.interpreter().invoke(), Inference::eStatus::Error);
    EXPECT_TRUE(log.contains("operator 0 (ADD): tensor 0 no longer has the shape it was allocated with")) << log.text();
    EXPECT_THROW(model.invoke(), std::runtime_error);

    // Resizing through the interpreter needs a new allocation, which checks the operators again.
    model.resizeInput(0, {2, 4});
    EXPECT_THROW(model.invoke(), std::runtime_error);
    model.allocate();
    model.invoke();
    EXPECT_EQ(model.interpreter().output(0)->fDims, (std::vector<int32_t>{2, 4}));
}

TEST(HostileModels, EveryBitFlipOfAWrittenModelIsRefusedOrRunsWithinItsTensors)
{
    // The denoiser's stand-in mask model: broadcasting ADD and MUL, a dense layer and a logistic.
    // Run under -fsanitize=address to see that no flip reads or writes outside a tensor. Flips
    // that only make a tensor large are left out: the limits have their own test.
    cCollectingReporter reporter;
    const Inference::cBuiltinOpResolver resolver;
    int refused = 0, ran = 0;
    for (bool dense : {false, true})
    {
        const std::vector<uint8_t> good = Inference::writeUnitMaskModel(8, dense);
        for (size_t bit = 0; bit < good.size() * 8; ++bit)
        {
            std::vector<uint8_t> bytes = good;
            bytes[bit / 8] = uint8_t(bytes[bit / 8] ^ (1u << (bit % 8)));
            std::unique_ptr<Inference::cModelGraph> graph =
                Inference::cModelGraph::buildFromBuffer(bytes.data(), bytes.size(), reporter);
            std::unique_ptr<Inference::cInterpreter> interpreter;
            if (!graph || Inference::cInterpreterBuilder(*graph, resolver, reporter).build(interpreter) !=
                              Inference::eStatus::Ok)
            {
                ++refused;
                continue;
            }
            bool small = true;
            for (const Inference::cTensor& tensor : graph->fTensors)
                small = small && tensor.shapeElements() <= 4096;
            if (!small)
                continue;
            if (interpreter->allocateTensors() != Inference::eStatus::Ok)
            {
                ++refused;
                continue;
            }
            fillInputs(*interpreter);
            ran += interpreter->invoke() == Inference::eStatus::Ok;
        }
    }
    EXPECT_GT(refused, 0);
    EXPECT_GT(ran, 0);
}

TEST(HostileModels, TensorsAddingUpBeyondTheTotalAreRefusedBeforeAnyIsAllocated)
{
    // Eight inputs of 5120 x 5120 floats (100 MiB each), each within the 256 MiB a model without
    // weights may take (800 MiB in all), and two inputs of that size whose sum is a third.
    auto model = [](int iInputs) {
        cModelWriter w;
        std::vector<int32_t> inputs;
        for (int i = 0; i < iInputs; ++i)
            inputs.push_back(w.addTensor("in" + std::to_string(i), eTensorType::Float32, {5120, 5120}));
        const int32_t out = w.addTensor("out", eTensorType::Float32, {});
        w.addOperator(Inference::eOp_Add, {inputs[0], inputs[1]}, {out});
        w.setInputs(inputs);
        w.setOutputs({out});
        return w.finish();
    };
    for (int inputs : {8, 2})
    {
        SCOPED_TRACE(inputs);
        cTFLiteModel wrapper(bytesOf(model(inputs)));
        cCapturedLog log;
        EXPECT_THROW(wrapper.allocate(), std::runtime_error);
        EXPECT_TRUE(log.contains(inputs == 8 ? "tensor 2 is too large for the tensors of this model"
                                             : "Node ADD gives too large an output"))
            << log.text();
        EXPECT_EQ(wrapper.interpreter().input(0)->elements(), 0);  // nothing was allocated
        EXPECT_THROW(wrapper.invoke(), std::runtime_error);
    }
}

TEST(HostileModels, PerChannelInputResizedAwayFromItsScalesIsRefusedAtAllocation)
{
    // int8 [n, 3] with one scale and zero point per column, dequantised.
    cModelWriter w;
    const int32_t in = w.addTensor("in", eTensorType::Int8, {1, 3}, {{0.5f, 0.25f, 2.0f}, {0, 4, -2}, 1});
    const int32_t out = w.addTensor("out", eTensorType::Float32, {});
    w.addOperator(Inference::eOp_Dequantize, {in}, {out});
    w.setInputs({in});
    w.setOutputs({out});
    cTFLiteModel model(bytesOf(w.finish()));
    model.resizeInput(0, {2, 3});
    model.allocate();
    int8_t* values = model.interpreter().input(0)->int8Data();
    ASSERT_NE(values, nullptr);
    const int8_t stored[6] = {10, 20, 30, -128, 0, 127};
    std::copy(stored, stored + 6, values);
    model.invoke();
    const float expected[6] = {5.0f, 4.0f, 64.0f, -64.0f, -1.0f, 258.0f};
    const float* real = model.interpreter().output(0)->floatData();
    for (int i = 0; i < 6; ++i)
        EXPECT_FLOAT_EQ(real[i], expected[i]) << i;

    model.resizeInput(0, {2, 4});
    cCapturedLog log;
    EXPECT_THROW(model.allocate(), std::runtime_error);
    EXPECT_TRUE(log.contains("per-channel parameters that do not match")) << log.text();
    EXPECT_THROW(model.invoke(), std::runtime_error);
}
