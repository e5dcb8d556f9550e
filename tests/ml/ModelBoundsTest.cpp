// The work and memory bounds of a model grow with the bytes of its constant data: a file of a few
// hundred bytes cannot ask for more than 2^31 multiply-adds or 256 MiB of tensors (counted in bytes,
// not elements), whatever its shapes ask, while a model with megabytes of weights that needs billions
// of multiply-adds runs, and a model's weights buy work in proportion to the inputs it is given.

#include "CollectingReporter.h"

#include "tavrin/inference/interpreter/Interpreter.h"
#include "tavrin/inference/model/ModelWriter.h"

#include <gtest/gtest.h>

#include <memory>

using namespace Inference;
using namespace QVR::Test;

namespace
{
    struct cAllocated
    {
        cCollectingReporter fReporter;
        std::unique_ptr<cModelGraph> fGraph;
        std::unique_ptr<cInterpreter> fInterpreter;

        eStatus load(const std::vector<uint8_t>& iBytes)
        {
            fGraph = cModelGraph::buildFromBuffer(iBytes.data(), iBytes.size(), fReporter);
            if (!fGraph || cInterpreterBuilder(*fGraph, cBuiltinOpResolver(), fReporter).build(fInterpreter) != eStatus::Ok)
                return eStatus::Error;
            return fInterpreter->allocateTensors();
        }
    };

    // [1, 1] -> TILE by iRows x iColumns: a result of iRows x iColumns floats from a file of a few
    // hundred bytes.
    std::vector<uint8_t> tileModel(int32_t iRows, int32_t iColumns)
    {
        cModelWriter w;
        const int32_t in = w.addTensor("in", eTensorType::Float32, {1, 1});
        const int32_t out = w.addTensor("out", eTensorType::Float32, {});
        w.addOperator(eOp_Tile, {in, w.addIntConstant("multiples", {2}, {iRows, iColumns})}, {out});
        w.setInputs({in});
        w.setOutputs({out});
        return w.finish();
    }

    // [1, iSide, iSide, 256] -> CONV_2D 3x3 of 256 channels: 2.4 MB of weights.
    std::vector<uint8_t> wideConvolution(int32_t iSide)
    {
        cModelWriter w;
        const int32_t in = w.addTensor("in", eTensorType::Float32, {1, iSide, iSide, 256});
        std::vector<float> weights(size_t(256) * 9 * 256);
        for (size_t i = 0; i < weights.size(); ++i)
            weights[i] = float(int(i % 7) - 3) * 0.001f;
        const int32_t filter = w.addConstant("filter", {256, 3, 3, 256}, weights);
        const int32_t out = w.addTensor("out", eTensorType::Float32, {});
        w.addOperator(eOp_Conv2D, {in, filter}, {out});
        w.setInputs({in});
        w.setOutputs({out});
        return w.finish();
    }
}

TEST(ModelBounds, BoundsGrowWithTheConstantBytes)
{
    const cModelBounds none = cModelBounds::forConstantBytes(0);
    EXPECT_EQ(none.fWork, int64_t(1) << 31);
    EXPECT_EQ(none.fTensorBytes, int64_t(256) << 20);
    // Under 4 KB of constants: the floors.
    const cModelBounds small = cModelBounds::forConstantBytes(4095);
    EXPECT_EQ(small.fWork, none.fWork);
    EXPECT_EQ(small.fTensorBytes, none.fTensorBytes);
    const cModelBounds megabytes = cModelBounds::forConstantBytes(int64_t(2700) * 1000);
    EXPECT_GT(megabytes.fWork, int64_t(10) * 1000 * 1000 * 1000);
    EXPECT_GT(megabytes.fTensorBytes, int64_t(600) << 20);
    const cModelBounds huge = cModelBounds::forConstantBytes(int64_t(1) << 40);
    EXPECT_EQ(huge.fWork, int64_t(1) << 40);
    EXPECT_EQ(huge.fTensorBytes, int64_t(4) << 30);

    // 16 steps a constant byte and input element, from 4 KiB of constants on; the memory bound
    // stays that of the constants.
    struct cCase
    {
        int64_t fConstantBytes, fInputElements, fWork;
    };
    const cCase cases[] = {
        {0, int64_t(125) << 20, int64_t(1) << 31},          // no weights: the floor whatever the input
        {4095, int64_t(125) << 20, int64_t(1) << 31},       // under 4 KiB: the same
        {4096, 3 * 384 * 384, int64_t(16) * 4096 * 3 * 384 * 384},
        {91 * 1000, 3 * 360 * 360, int64_t(16) * 91 * 1000 * 3 * 360 * 360},
        {283 * 1000, 3 * 384 * 384, int64_t(1) << 40},           // at most 2^40
        {int64_t(2700) * 1000, 1, int64_t(4096) * 2700 * 1000},  // a small input: the constants' own term
        {int64_t(4) << 20, int64_t(1) << 30, int64_t(1) << 40},
        {int64_t(1) << 40, int64_t(1) << 40, int64_t(1) << 40},
    };
    for (const cCase& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.fConstantBytes) + " bytes, " + std::to_string(c.fInputElements) + " inputs");
        const cModelBounds bounds = cModelBounds::forModel(c.fConstantBytes, c.fInputElements);
        EXPECT_EQ(bounds.fWork, c.fWork);
        EXPECT_EQ(bounds.fTensorBytes, cModelBounds::forConstantBytes(c.fConstantBytes).fTensorBytes);
    }
}

// The kind of file that asked for 1.5 GiB in one tensor while its element count was within the
// old limit: a few hundred bytes, refused before anything is allocated; the same with a result of
// 200 MiB runs.
TEST(ModelBounds, TinyFileAskingForGigabytesIsRefusedBeforeAnyAllocation)
{
    const std::vector<uint8_t> bytes = tileModel(16384, 24576);  // 1.5 GiB of floats
    ASSERT_LT(bytes.size(), 4096u);
    cAllocated model;
    EXPECT_EQ(model.load(bytes), eStatus::Error);
    EXPECT_NE(model.fReporter.fText.find("too large"), std::string::npos) << model.fReporter.fText;
    ASSERT_TRUE(model.fInterpreter);
    EXPECT_EQ(model.fInterpreter->output(0)->elements(), 0);
    EXPECT_EQ(model.fInterpreter->invoke(), eStatus::Error);

    cAllocated fits;
    ASSERT_EQ(fits.load(tileModel(8192, 6400)), eStatus::Ok) << fits.fReporter.fText;  // 200 MiB
    fits.fInterpreter->input(0)->floatData()[0] = 2.5f;
    ASSERT_EQ(fits.fInterpreter->invoke(), eStatus::Ok);
    EXPECT_EQ(fits.fInterpreter->output(0)->floatData()[8192 * 6400 - 1], 2.5f);
}

// A graph input of 300 MiB in a file without weights, and a wide convolution whose 2.4 MB of weights
// let it take 2.4 10^9 multiply-adds (beyond 2^31), 2.7 10^9 at a larger side and 10^11 (its
// weights' work at 420 pixels a side) given that side.
TEST(ModelBounds, WeightsBuyWorkAndMemory)
{
    cModelWriter w;
    const int32_t in = w.addTensor("in", eTensorType::Float32, {300, 1024, 256});
    const int32_t out = w.addTensor("out", eTensorType::Float32, {});
    w.addOperator(eOp_Relu, {in}, {out});
    w.setInputs({in});
    w.setOutputs({out});
    cAllocated unweighted;
    EXPECT_EQ(unweighted.load(w.finish()), eStatus::Error);
    EXPECT_NE(unweighted.fReporter.fText.find("too large"), std::string::npos) << unweighted.fReporter.fText;

    cAllocated wide;
    ASSERT_EQ(wide.load(wideConvolution(32)), eStatus::Ok) << wide.fReporter.fText;  // 32^2 * 9 * 256^2 = 6.0e8
    for (int32_t side : {64, 68})  // 2.4e9 and 2.7e9
    {
        ASSERT_EQ(wide.fInterpreter->resizeInputTensor(0, {1, side, side, 256}), eStatus::Ok);
        ASSERT_EQ(wide.fInterpreter->allocateTensors(), eStatus::Ok) << side << ": " << wide.fReporter.fText;
    }
    cTensor& input = *wide.fInterpreter->input(0);
    std::fill(input.floatData(), input.floatData() + input.elements(), 1.0f);
    ASSERT_EQ(wide.fInterpreter->invoke(), eStatus::Ok);
    // Inside the image every output sums 9 x 256 inputs of 1 times its weights.
    const cTensor& result = *wide.fInterpreter->output(0);
    const int64_t centre = ((34 * 68) + 34) * 256;
    float expected = 0.0f;
    for (size_t i = 0; i < size_t(9 * 256); ++i)
        expected += float(int(i % 7) - 3) * 0.001f;
    EXPECT_NEAR(result.floatData()[centre], expected, 1e-3f);
    ASSERT_EQ(wide.fInterpreter->resizeInputTensor(0, {1, 420, 420, 256}), eStatus::Ok);  // 1.0e11
    EXPECT_EQ(wide.fInterpreter->allocateTensors(), eStatus::Ok) << wide.fReporter.fText;
    EXPECT_GT(wide.fInterpreter->work(), int64_t(100) * 1000 * 1000 * 1000);
    EXPECT_LE(wide.fInterpreter->work(), wide.fInterpreter->workBound());
}

// A file whose shapes alone ask for the work: an elementwise operator over an input of 125 million
// int8 values (as fuzzing made of a tiny file by editing its input's shape), with no constants or
// with 4000 bytes of them, is refused for its work however large its input.
TEST(ModelBounds, WorkTheShapesAloneAskForIsRefused)
{
    for (const int32_t ballast : {0, 4000})
    {
        SCOPED_TRACE(ballast);
        cModelWriter w;
        cQuantization q;
        q.fScales = {0.02f};
        q.fZeroPoints = {0};
        const int32_t in = w.addTensor("in", eTensorType::Int8, {int32_t(125) << 20}, q);
        const int32_t out = w.addTensor("out", eTensorType::Int8, {}, q);
        w.addOperator(eOp_Relu, {in}, {out});
        if (ballast > 0)
            w.addConstant("unread", {ballast / 4}, std::vector<float>(size_t(ballast / 4), 0.0f));
        w.setInputs({in});
        w.setOutputs({out});
        cAllocated model;
        EXPECT_EQ(model.load(w.finish()), eStatus::Error);
        EXPECT_NE(model.fReporter.fText.find("Node RELU takes the model's work per invoke beyond 2147483648"), std::string::npos)
            << model.fReporter.fText;
    }
}
