// Tensors sharing one block of memory by their lifetimes (and which of them start at zero), weights
// widened once outside it, and operators whose shapes follow from values computed while running, on
// our interpreter alone (RunTimeShapesOracleTest.cpp holds the same models against TensorFlow Lite).

#include "RunTimeShapeModels.h"
#include "RunningModel.h"

#include "tavrin/inference/interpreter/ArenaPlan.h"
#include "tavrin/inference/interpreter/Interpreter.h"
#include "tavrin/inference/model/HalfPrecision.h"
#include "tavrin/inference/model/ModelWriter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <tuple>

using namespace Inference;
using namespace QVR::Test;

namespace
{
    constexpr int32_t kEnd = std::numeric_limits<int32_t>::max();

    bool overlap(const cArenaPlan& iPlan, const std::vector<cArenaRequest>& iRequests, size_t a, size_t b)
    {
        return iPlan.fOffsets[a] < iPlan.fOffsets[b] + iRequests[b].fBytes &&
               iPlan.fOffsets[b] < iPlan.fOffsets[a] + iRequests[a].fBytes;
    }

    std::vector<float> noise(size_t iCount, uint32_t iSeed)
    {
        std::mt19937 rng(iSeed);
        std::uniform_real_distribution<float> value(-1.0f, 1.0f);
        std::vector<float> values(iCount);
        for (float& v : values)
            v = value(rng);
        return values;
    }

    const cTensor& constantNamed(const cModelGraph& iGraph, size_t iSubgraph, const std::string& iName)
    {
        for (const cTensor& tensor : iGraph.subgraph(iSubgraph).fTensors)
            if (tensor.fName == iName)
                return tensor;
        throw std::runtime_error("no tensor " + iName);
    }
}

// Tensors whose steps do not meet share bytes; those alive together never do (a result and the
// inputs of the operator writing it meet at its step); every place is 64-byte aligned; those kept
// for the whole run come first.
TEST(TensorPlan, TensorsAliveAtDifferentStepsShareBytesAndOthersNever)
{
    const std::vector<cArenaRequest> requests = {
        {1000, 0, kEnd},  // a graph input
        {4096, 0, 1},     // written by step 0, read by step 1
        {4096, 1, 2},
        {4096, 2, 3},     // may take the place of the first of the two above
        {100, 3, 3},      // read by nothing after its step
        {0, 1, 1},
        {64, 0, kEnd},
    };
    const cArenaPlan plan = planArena(requests);
    for (size_t a = 0; a < requests.size(); ++a)
    {
        EXPECT_EQ(plan.fOffsets[a] % kArenaAlignment, 0) << a;
        EXPECT_LE(plan.fOffsets[a] + requests[a].fBytes, plan.fBytes) << a;
        for (size_t b = a + 1; b < requests.size(); ++b)
        {
            const bool together = requests[a].fFirst <= requests[b].fLast && requests[b].fFirst <= requests[a].fLast;
            if (together && requests[a].fBytes && requests[b].fBytes)
            {
                EXPECT_FALSE(overlap(plan, requests, a, b)) << a << " and " << b;
            }
        }
    }
    EXPECT_EQ(plan.fOffsets[0], 0);
    EXPECT_EQ(plan.fOffsets[6], 1024);
    EXPECT_EQ(plan.fOffsets[3], plan.fOffsets[1]);
    EXPECT_EQ(plan.fBytes, 1088 + 2 * 4096);
}

// 90 blocks of five 1 MiB tensors (450 MiB in all, beyond the 360 MiB the file's 1.4 MiB of
// constants allow) take 5 MiB at once; the results equal the blocks computed here, on the first
// invoke and on a second one after the input shrank.
TEST(TensorPlan, ModelWhoseTensorsAddUpBeyondTheBoundRunsInItsPlannedPeak)
{
    const std::vector<uint8_t> bytes = residualTowerModel(256, 90, false);
    // The ballast and k: the bound is 256 bytes a constant byte, 360 MiB.
    ASSERT_LT(bytes.size(), size_t(90 * 16 * 1024 + 65536));
    cLoadingModel model;
    ASSERT_TRUE(model.load(bytes)) << model.fReporter.fText;
    // The graph input for the whole run, and at each block's first ADD its input, the rectified
    // product, the bent input and the sum: five at once, what the plan takes.
    EXPECT_EQ(model.fInterpreter->tensorBytes(), int64_t(5) << 20);
    const float k[4] = {0.5f, -0.75f, 1.25f, 0.25f};
    for (int32_t side : {256, 16})
    {
        SCOPED_TRACE(side);
        if (side != 256)
        {
            ASSERT_EQ(model.fInterpreter->resizeInputTensor(0, {1, side, side, 4}), eStatus::Ok);
            ASSERT_EQ(model.fInterpreter->allocateTensors(), eStatus::Ok) << model.fReporter.fText;
        }
        const std::vector<float> x = noise(size_t(side * side * 4), uint32_t(side));
        std::copy(x.begin(), x.end(), model.in(0).floatData());
        ASSERT_EQ(model.fInterpreter->invoke(), eStatus::Ok) << model.fReporter.fText;
        const float* y = model.out(0).floatData();
        for (size_t i = 0; i < x.size(); i += 97)
        {
            float h = x[i];
            for (int b = 0; b < 90; ++b)
                h = (h + std::max(0.0f, h * k[i % 4])) + std::tanh(h);
            ASSERT_NEAR(y[i], h, 1e-4f * std::max(1.0f, std::fabs(h))) << i;
        }
    }
}

// The LSTM loop against the cell computed here from the model's own weights: the slices before and
// after the step change their lengths every round, so the body is prepared again each time.
TEST(TensorPlan, KerasLstmAsAWhileLoopMatchesTheCellComputedDirectly)
{
    const int32_t steps = 12, features = 3, units = 4, gates = 4 * units;
    cLoadingModel model;
    ASSERT_TRUE(model.load(whileLoopLstmModel(steps, features, units))) << model.fReporter.fText;
    const float* kernel = constantNamed(*model.fGraph, 2, "kernel").floatData();
    const float* recurrent = constantNamed(*model.fGraph, 2, "recurrent").floatData();
    const float* bias = constantNamed(*model.fGraph, 2, "bias").floatData();
    auto sigmoid = [](float v) { return 1.0f / (1.0f + std::exp(-v)); };
    for (uint32_t seed : {1u, 2u})
    {
        SCOPED_TRACE(seed);
        const std::vector<float> x = noise(size_t(steps * features), seed);
        std::copy(x.begin(), x.end(), model.in(0).floatData());
        ASSERT_EQ(model.fInterpreter->invoke(), eStatus::Ok) << model.fReporter.fText;
        ASSERT_EQ(model.out(0).fDims, (std::vector<int32_t>{1, steps, units}));
        std::vector<float> h(size_t(units), 0.0f), c(size_t(units), 0.0f);
        for (int32_t t = 0; t < steps; ++t)
        {
            std::vector<float> z(static_cast<size_t>(gates), 0.0f);
            for (int32_t j = 0; j < gates; ++j)
            {
                float sum = bias[j];
                for (int32_t f = 0; f < features; ++f)
                    sum += kernel[j * features + f] * x[size_t(t * features + f)];
                for (int32_t u = 0; u < units; ++u)
                    sum += recurrent[j * units + u] * h[size_t(u)];
                z[size_t(j)] = sum;
            }
            for (int32_t u = 0; u < units; ++u)
            {
                const float i = sigmoid(z[size_t(u)]), f = sigmoid(z[size_t(units + u)]);
                const float g = std::tanh(z[size_t(2 * units + u)]), o = sigmoid(z[size_t(3 * units + u)]);
                c[size_t(u)] = f * c[size_t(u)] + i * g;
                h[size_t(u)] = o * std::tanh(c[size_t(u)]);
                EXPECT_NEAR(model.out(0).floatData()[t * units + u], h[size_t(u)], 1e-5f) << t << ", " << u;
            }
        }
        for (int32_t u = 0; u < units; ++u)
            EXPECT_NEAR(model.out(1).floatData()[u], h[size_t(u)], 1e-5f);
    }
}

// A SLICE whose begin and size are graph inputs: its result and the ADD after it take the shape the
// values give on each invoke; values outside the input fail that invoke with a message naming the
// operator, and the next one with good values runs.
TEST(TensorPlan, SliceOfValuesGivenWhileRunningTakesTheirShapeOnEveryInvoke)
{
    cRunTimeOperandCase slice{"SLICE", eOp_Slice, cOperatorOptions(), {4, 5}, {{{2}, {}, false}, {{2}, {}, false}}};
    cLoadingModel model;
    ASSERT_TRUE(model.load(runTimeOperandModel(slice))) << model.fReporter.fText;
    std::vector<float> x(20);
    for (size_t i = 0; i < x.size(); ++i)
        x[i] = float(i);
    struct cCase
    {
        std::vector<int32_t> fBegin, fSize, fDims;
        float fFirst;  // the first value of the result (doubled)
        bool fRuns;
    };
    for (const cCase& c : {cCase{{1, 2}, {2, -1}, {2, 3}, 14.0f, true}, cCase{{0, 0}, {4, 5}, {4, 5}, 0.0f, true},
                           cCase{{3, 4}, {2, 1}, {}, 0.0f, false}, cCase{{3, 1}, {1, 2}, {1, 2}, 32.0f, true}})
    {
        SCOPED_TRACE(::testing::PrintToString(c.fBegin) + " " + ::testing::PrintToString(c.fSize));
        std::copy(x.begin(), x.end(), model.in(0).floatData());
        std::copy(c.fBegin.begin(), c.fBegin.end(), model.in(1).intData());
        std::copy(c.fSize.begin(), c.fSize.end(), model.in(2).intData());
        model.fReporter.fText.clear();
        if (!c.fRuns)
        {
            EXPECT_EQ(model.fInterpreter->invoke(), eStatus::Error);
            EXPECT_NE(model.fReporter.fText.find("operator 0 (SLICE)"), std::string::npos) << model.fReporter.fText;
            continue;
        }
        ASSERT_EQ(model.fInterpreter->invoke(), eStatus::Ok) << model.fReporter.fText;
        EXPECT_EQ(model.out(0).fDims, c.fDims);
        EXPECT_EQ(model.out(0).floatData()[0], c.fFirst);
    }
}

// The block is not cleared for tensors an operator writes before any reads them: only a graph input
// the caller has not written and a tensor no operator writes start at zero, in a new block and in
// one used before (here holding 7 everywhere after a run), and the results are those of the values
// written.
TEST(TensorPlan, OnlyTensorsReadBeforeAnythingWritesThemStartAtZero)
{
    cModelWriter w;
    const int32_t in = w.addTensor("in", eTensorType::Float32, {1, 1024});
    const int32_t unwritten = w.addTensor("unwritten", eTensorType::Float32, {1});
    const int32_t sum = w.addTensor("sum", eTensorType::Float32, {});
    w.addOperator(eOp_Add, {in, unwritten}, {sum});
    const int32_t out = w.addTensor("out", eTensorType::Float32, {});
    w.addOperator(eOp_Add, {sum, in}, {out});
    w.setInputs({in});
    w.setOutputs({out});
    cRunning model(w);
    ASSERT_TRUE(model.fInterpreter);
    cInterpreter& interpreter = *model.fInterpreter;
    auto zeros = [&](int32_t iTensor) {
        const cTensor& tensor = *interpreter.tensor(iTensor);
        return floatsOf(tensor) == std::vector<float>(size_t(tensor.elements()), 0.0f);
    };
    EXPECT_TRUE(zeros(in));
    EXPECT_TRUE(zeros(unwritten));
    auto doubled = [](const std::vector<float>& iValues) {
        std::vector<float> twice(iValues);
        for (float& v : twice)
            v += v;
        return twice;
    };
    const std::vector<float> x = noise(1024, 3);
    model.set(0, {1, 1024}, x);
    ASSERT_EQ(interpreter.invoke(), eStatus::Ok);
    EXPECT_EQ(model.result<float>(0), doubled(x));

    for (size_t i = 0; i < interpreter.tensorsSize(); ++i)
        if (cTensor& tensor = *interpreter.tensor(int32_t(i)); tensor.floatData())
            std::fill(tensor.floatData(), tensor.floatData() + tensor.elements(), 7.0f);
    const int64_t block = interpreter.arenaBytes();
    ASSERT_EQ(interpreter.resizeInputTensor(0, {1, 768}), eStatus::Ok);
    ASSERT_EQ(interpreter.allocateTensors(), eStatus::Ok) << model.fReporter.fText;
    ASSERT_EQ(interpreter.arenaBytes(), block) << "the smaller plan should take the same block again";
    EXPECT_TRUE(zeros(in));
    EXPECT_TRUE(zeros(unwritten));
    ASSERT_EQ(interpreter.invoke(), eStatus::Ok);
    EXPECT_EQ(model.result<float>(0), std::vector<float>(768, 0.0f));
    const std::vector<float> y = noise(768, 4);
    model.set(0, {1, 768}, y);
    ASSERT_EQ(interpreter.invoke(), eStatus::Ok);
    EXPECT_EQ(model.result<float>(0), doubled(y));
}

// A convolution whose filter and bias are float16 constants read through DEQUANTIZE (as the
// converter's float16 option writes a model), and the same with an int8 filter: the widened values
// are computed once, when tensors are allocated, equal the conversion of each stored value, stay
// constants outside the planned block, and give bit for bit the results of the same model with those
// values stored as float32, on every invoke and after the input is resized.
TEST(TensorPlan, HalfPrecisionWeightsAreWidenedOnceWhenAllocating)
{
    std::mt19937 rng(21);
    auto halves = [&](size_t iCount) {
        // Magnitudes 2^-6 to 1 of either sign.
        std::vector<int64_t> bits(iCount);
        for (int64_t& b : bits)
            b = (int64_t(rng() & 1) << 15) | (int64_t(9 + rng() % 5) << 10) | int64_t(rng() & 0x3ff);
        return bits;
    };
    const std::vector<int32_t> filterDims = {4, 3, 3, 3};
    const std::vector<int64_t> filterBits = halves(108), biasBits = halves(4);
    auto widened = [](const std::vector<int64_t>& iBits) {
        std::vector<float> values;
        for (int64_t b : iBits)
            values.push_back(halfToFloat(uint16_t(b)));
        return values;
    };
    // The filter as int8 steps of 1/64 as well (a DEQUANTIZE that runs on a float copy).
    std::vector<int32_t> steps;
    std::vector<float> stepValues;
    for (size_t i = 0; i < filterBits.size(); ++i)
    {
        steps.push_back(int32_t(rng() % 255) - 127);
        stepValues.push_back(float(steps.back()) / 64.0f);
    }
    enum class eForm
    {
        Half,
        Int8,
        Float
    };
    auto convolution = [&](eForm iForm, int32_t& oFilter) {
        cModelWriter w;
        const int32_t in = w.addTensor("in", eTensorType::Float32, {1, 8, 8, 3});
        int32_t filter = -1, bias = -1;
        if (iForm != eForm::Float)
        {
            cQuantization q;
            q.fScales = {1.0f / 64.0f};
            q.fZeroPoints = {0};
            filter = w.addTensor("filter", eTensorType::Float32, {});
            w.addOperator(eOp_Dequantize,
                          {iForm == eForm::Half ? w.addTypedConstant("filter16", eTensorType::Float16, filterDims, filterBits)
                                                : w.addQuantisedConstant("filter8", eTensorType::Int8, filterDims, steps, q)},
                          {filter});
            bias = w.addTensor("bias", eTensorType::Float32, {});
            w.addOperator(eOp_Dequantize, {w.addTypedConstant("bias16", eTensorType::Float16, {4}, biasBits)}, {bias});
        }
        else
        {
            filter = w.addConstant("filter", filterDims, widened(filterBits));
            bias = w.addConstant("bias", {4}, widened(biasBits));
        }
        const int32_t out = w.addTensor("out", eTensorType::Float32, {});
        cOperatorOptions o;
        o.fActivation = eActivation_Relu;
        w.addOperator(eOp_Conv2D, {in, filter, bias}, {out}, o);
        w.setInputs({in});
        w.setOutputs({out});
        oFilter = filter;
        return w;
    };
    int32_t filter = -1, quantisedFilter = -1, unused = -1;
    cModelWriter halfWriter = convolution(eForm::Half, filter), int8Writer = convolution(eForm::Int8, quantisedFilter),
                 floatWriter = convolution(eForm::Float, unused);
    cRunning half(halfWriter), int8(int8Writer), full(floatWriter);
    ASSERT_TRUE(half.fInterpreter && int8.fInterpreter && full.fInterpreter);
    for (auto [model, index, values] : {std::make_tuple(&half, filter, widened(filterBits)),
                                        std::make_tuple(&int8, quantisedFilter, stepValues)})
    {
        const cTensor& widenedFilter = *model->fInterpreter->tensor(index);
        EXPECT_TRUE(widenedFilter.fConstant);
        EXPECT_FALSE(widenedFilter.placed());
        EXPECT_EQ(floatsOf(widenedFilter), values);
    }
    // The int8 filter's twin: its values as float32 beside the same bias.
    cModelWriter steppedWriter;
    {
        cModelWriter& w = steppedWriter;
        const int32_t in = w.addTensor("in", eTensorType::Float32, {1, 8, 8, 3});
        const int32_t out = w.addTensor("out", eTensorType::Float32, {});
        cOperatorOptions o;
        o.fActivation = eActivation_Relu;
        w.addOperator(eOp_Conv2D, {in, w.addConstant("filter", filterDims, stepValues), w.addConstant("bias", {4}, widened(biasBits))},
                      {out}, o);
        w.setInputs({in});
        w.setOutputs({out});
    }
    cRunning stepped(steppedWriter);
    for (const std::vector<int32_t>& dims : {std::vector<int32_t>{1, 8, 8, 3}, std::vector<int32_t>{1, 8, 8, 3},
                                             std::vector<int32_t>{2, 11, 6, 3}})
    {
        SCOPED_TRACE(::testing::PrintToString(dims));
        const std::vector<float> x = noise(size_t(elementCount(dims)), uint32_t(rng()));
        for (cRunning* model : {&half, &full, &int8, &stepped})
        {
            model->set(0, dims, x);
            ASSERT_EQ(model->fInterpreter->invoke(), eStatus::Ok) << model->fReporter.fText;
        }
        EXPECT_EQ(half.result<float>(0), full.result<float>(0));
        EXPECT_EQ(int8.result<float>(0), stepped.result<float>(0));
        EXPECT_EQ(floatsOf(*half.fInterpreter->tensor(filter)), widened(filterBits));
        EXPECT_EQ(floatsOf(*int8.fInterpreter->tensor(quantisedFilter)), stepValues);
    }
}
