// Every operator ArmNN's TensorFlow Lite parser accepts, on random small models of float32, int8 and
// uint8 numbers (int8 also with per-channel weights), run through our interpreter and through ArmNN's
// reference backend: results agree within 1e-5 of the result's largest magnitude for float, and
// within one quantisation step for int8 and uint8. Fixed seeds; a failure names its model.

#include "ArmnnModel.h"
#include "OracleComparison.h"
#include "RandomOperatorModels.h"

#include "tavrin/inference/interpreter/Interpreter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iostream>
#include <map>
#include <random>
#include <set>

using namespace Inference;
using namespace QVR::Test;

namespace
{
    // The builtin operators ArmNN 20.08's TensorFlow Lite parser registers (besides the custom
    // detection post-processing, which is no builtin).
    const std::set<int32_t> kArmnnOperators = {
        eOp_Add, eOp_AveragePool2D, eOp_BatchToSpaceND, eOp_Concatenation, eOp_Conv2D, eOp_DepthwiseConv2D,
        eOp_Dequantize, eOp_Div, eOp_Exp, eOp_FullyConnected, eOp_HardSwish, eOp_L2Normalization, eOp_LeakyRelu,
        eOp_Logistic, eOp_MaxPool2D, eOp_Maximum, eOp_Mean, eOp_Minimum, eOp_Mul, eOp_Neg, eOp_Pack, eOp_Pad,
        eOp_Quantize, eOp_Relu, eOp_Relu6, eOp_Reshape, eOp_ResizeBilinear, eOp_ResizeNearestNeighbor, eOp_Slice,
        eOp_Softmax, eOp_SpaceToBatchND, eOp_Split, eOp_SplitV, eOp_Squeeze, eOp_StridedSlice, eOp_Sub, eOp_Tanh,
        eOp_Transpose, eOp_TransposeConv, eOp_Unpack,
    };

    // Forms the second runtime cannot run: compared on our side only.
    const std::map<std::pair<int32_t, eNumbers>, const char*> kArmnnCannot = {
        {{eOp_FullyConnected, eNumbers::Int8PerChannel}, "per-channel weights end in an assertion of ArmNN's backend"},
    };

    struct cTally
    {
        int fCompared = 0;
        int fRefused = 0;
        std::string fRefusal;
    };

    // One model through both runtimes; false (after a test failure) when ours fails or they disagree.
    void checkModel(cRandomModel& ioModel, cTally& ioTally, uint32_t iSeed, bool iCompare)
    {
        SCOPED_TRACE(ioModel.fName);
        std::string error;
        // ArmNN reads the shapes of computed tensors from the file: write the ones ours worked out.
        const std::vector<uint8_t> bytes = finishWithShapes(ioModel.fWriter, error);
        ASSERT_FALSE(bytes.empty()) << error;
        // Both runtimes run the same file.
        cLoadedModel ours;
        ASSERT_TRUE(loadModel(bytes, ours, error)) << error;
        std::mt19937 rng(iSeed);
        std::vector<const void*> inputs;
        for (size_t i = 0; i < ours.fInterpreter->inputs().size(); ++i)
        {
            fillInput(*ours.fInterpreter->input(i), ioModel.fInputRanges.at(i), rng);
            inputs.push_back(ours.fInterpreter->input(i)->rawData());
        }
        ASSERT_EQ(ours.fInterpreter->invoke(), eStatus::Ok);
        // ArmNN applies a fused TANH, which TensorFlow Lite, and so ours, leaves out.
        for (const cOperatorDef& op : ours.fGraph->fOperators)
            if (op.fOptions.fActivation == eActivation_Tanh)
                return;
        if (!iCompare)
            return;
        std::vector<std::vector<uint8_t>> inputBytes;
        for (size_t i = 0; i < inputs.size(); ++i)
        {
            const uint8_t* data = static_cast<const uint8_t*>(inputs[i]);
            inputBytes.emplace_back(data, data + ours.fInterpreter->input(i)->bytes());
        }
        const cArmnnRun theirs = cArmnnModel::runOnce(bytes, inputBytes);
        if (!theirs.fRan)
        {
            ++ioTally.fRefused;
            if (ioTally.fRefusal.empty())
                ioTally.fRefusal = ioModel.fName + ": " + theirs.fError;
            return;
        }
        ASSERT_EQ(theirs.fOutputs.size(), ours.fInterpreter->outputs().size());
        ++ioTally.fCompared;
        for (size_t i = 0; i < theirs.fOutputs.size(); ++i)
        {
            const std::string difference = compareResult(*ours.fInterpreter->output(i), theirs.fOutputs[i], 1, "ArmNN");
            EXPECT_TRUE(difference.empty()) << "output " << i << ": " << difference;
        }
    }
}

TEST(OperatorOracle, EveryOperatorArmnnAcceptsAgreesWithItsReferenceBackend)
{
    if (!cArmnnModel::available())
        GTEST_SKIP() << "ArmNN's TensorFlow Lite parser and reference backend are not installed "
                        "(libarmnntfliteparser-dev, libarmnn-cpuref-backend22), or TAVRIN_WITH_ARMNN is off: no operator "
                        "was checked against them";
    constexpr uint32_t kSeeds = 10;
    std::map<std::pair<int32_t, eNumbers>, cTally> tallies;
    const cBuiltinOpResolver resolver;
    for (int32_t code : kArmnnOperators)
    {
        ASSERT_NE(resolver.findOp(code), nullptr) << "our interpreter lacks operator " << code;
        for (eNumbers numbers : {eNumbers::Float, eNumbers::Int8, eNumbers::UInt8, eNumbers::Int8PerChannel})
        {
            if (numbers == eNumbers::Int8PerChannel && !hasPerChannelForm(code))
                continue;
            for (uint32_t seed = 1; seed <= kSeeds; ++seed)
            {
                std::optional<cRandomModel> model = writeRandomModel(code, numbers, seed);
                ASSERT_TRUE(model || code == eOp_Quantize || code == eOp_Dequantize) << "no model of operator " << code;
                if (!model)
                    continue;
                checkModel(*model, tallies[{code, numbers}], seed, kArmnnCannot.count({code, numbers}) == 0);
            }
        }
    }
    std::cout << "operator                 numbers            compared  refused by ArmNN\n";
    for (const auto& [key, tally] : tallies)
    {
        // A model ArmNN refuses is one of its limits (a -1 slice size, some split forms); most must run.
        const auto cannot = kArmnnCannot.find(key);
        if (cannot == kArmnnCannot.end())
        {
            EXPECT_GE(tally.fCompared, int(kSeeds) / 2)
                << resolver.findOp(key.first)->fName << " " << numbersName(key.second) << ": " << tally.fRefusal;
        }
        std::printf("%-24s %-18s %8d  %d%s%s\n", resolver.findOp(key.first)->fName, numbersName(key.second),
                    tally.fCompared, tally.fRefused,
                    cannot != kArmnnCannot.end() ? "  not compared: " : tally.fRefusal.empty() ? "" : "  first: ",
                    cannot != kArmnnCannot.end() ? cannot->second : tally.fRefusal.substr(0, 160).c_str());
    }
}

// SUM and BATCH_MATMUL, which ArmNN's parser lacks, against direct computation.
TEST(OperatorOracle, SumAndBatchMatMulMatchDirectComputation)
{
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> real(-1.0f, 1.0f);
    auto values = [&](size_t iCount) {
        std::vector<float> result(iCount);
        for (float& v : result)
            v = real(rng);
        return result;
    };
    auto run = [](cModelWriter& w, const std::vector<std::vector<float>>& iInputs) {
        cLoadedModel model;
        std::string error;
        EXPECT_TRUE(loadModel(w.finish(), model, error)) << error;
        for (size_t i = 0; i < iInputs.size(); ++i)
            std::copy(iInputs[i].begin(), iInputs[i].end(), model.fInterpreter->input(i)->floatData());
        EXPECT_EQ(model.fInterpreter->invoke(), eStatus::Ok);
        const cTensor& out = *model.fInterpreter->output(0);
        return std::make_pair(out.fDims, std::vector<float>(out.floatData(), out.floatData() + out.elements()));
    };

    // [2, 3, 4] summed over axis 1, and over axes 0 and 2 keeping them.
    const std::vector<float> x = values(24);
    for (bool keep : {false, true})
    {
        cModelWriter w;
        const int32_t in = w.addTensor("x", eTensorType::Float32, {2, 3, 4});
        const int32_t out = w.addTensor("sum", eTensorType::Float32, {});
        cOperatorOptions o;
        o.fKeepDims = keep;
        const std::vector<int32_t> axes = keep ? std::vector<int32_t>{0, 2} : std::vector<int32_t>{1};
        w.addOperator(eOp_Sum, {in, w.addIntConstant("axes", {int32_t(axes.size())}, axes)}, {out}, o);
        w.setInputs({in});
        w.setOutputs({out});
        const auto [dims, sums] = run(w, {x});
        std::vector<float> expected(keep ? 3 : 8, 0.0f);
        for (int a = 0; a < 2; ++a)
            for (int b = 0; b < 3; ++b)
                for (int c = 0; c < 4; ++c)
                    expected[size_t(keep ? b : a * 4 + c)] += x[size_t((a * 3 + b) * 4 + c)];
        EXPECT_EQ(dims, keep ? std::vector<int32_t>({1, 3, 1}) : std::vector<int32_t>({2, 4}));
        ASSERT_EQ(sums.size(), expected.size());
        for (size_t i = 0; i < sums.size(); ++i)
            EXPECT_NEAR(sums[i], expected[i], 1e-5f) << i;
    }

    // [2, 3, 4] x [4, 5] (the second broadcast over the batch), each side possibly given transposed.
    const std::vector<float> a = values(24), b = values(20);
    for (int adjoint = 0; adjoint < 4; ++adjoint)
    {
        const bool adjX = adjoint & 1, adjY = adjoint & 2;
        cModelWriter w;
        const int32_t left = w.addTensor("a", eTensorType::Float32, adjX ? std::vector<int32_t>{2, 4, 3} : std::vector<int32_t>{2, 3, 4});
        const int32_t right = w.addTensor("b", eTensorType::Float32, adjY ? std::vector<int32_t>{5, 4} : std::vector<int32_t>{4, 5});
        const int32_t out = w.addTensor("product", eTensorType::Float32, {});
        cOperatorOptions o;
        o.fAdjX = adjX;
        o.fAdjY = adjY;
        w.addOperator(eOp_BatchMatMul, {left, right}, {out}, o);
        w.setInputs({left, right});
        w.setOutputs({out});
        const auto [dims, product] = run(w, {a, b});
        EXPECT_EQ(dims, std::vector<int32_t>({2, 3, 5})) << adjoint;
        for (int batch = 0; batch < 2; ++batch)
            for (int i = 0; i < 3; ++i)
                for (int j = 0; j < 5; ++j)
                {
                    float sum = 0.0f;
                    for (int k = 0; k < 4; ++k)
                        sum += a[size_t(batch * 12 + (adjX ? k * 3 + i : i * 4 + k))] * b[size_t(adjY ? j * 4 + k : k * 5 + j)];
                    EXPECT_NEAR(product[size_t((batch * 3 + i) * 5 + j)], sum, 1e-5f) << adjoint;
                }
    }
}
