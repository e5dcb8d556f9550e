// Quantised networks through our integer kernels and through TensorFlow Lite's WebAssembly build.
// A deep int8 network (the mobilenet-size classifier of the model benchmark): every logit within one
// step and at least 99% of them exact (fourteen quantised layers in a row add up any rounding that
// differs; the WebAssembly build hands int8 layers to a delegate that requantises in float, as our
// convolutions and dense layers with constant weights do). A 16x8 stack (int16 activations, int8
// weights), which TensorFlow Lite runs with its own integer kernels: bit for bit. Image networks at
// the size they are given, in int8, float16 and float32. Skips when Node or the package is absent.

#include "LiteRtOracle.h"
#include "OracleComparison.h"
#include "QuantizedNetworks.h"
#include "RandomOperatorModels.h"


#include "TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>

using namespace QVR::Test;

TEST(MobileNetOracle, DeepInt8NetworkIsWithinOneStepOfTensorFlowLite)
{
    const std::string absent = cLiteRtOracle::absence();
    if (!absent.empty())
        GTEST_SKIP() << absent;
    // The uint8 form as well: the WebAssembly build's delegate takes its layers too.
    for (const bool unsignedForm : {false, true})
    {
        SCOPED_TRACE(unsignedForm ? "uint8" : "int8");
        const std::vector<uint8_t> bytes = mobileNetModel(96, 0.5f, 7, unsignedForm);
        cLoadedModel ours;
        std::string error;
        ASSERT_TRUE(loadModel(bytes, ours, error)) << error;
        Inference::cTensor& input = *ours.fInterpreter->input(0);
        std::mt19937 rng(5);
        std::uniform_int_distribution<int32_t> pixel(-128, 127);
        uint8_t* stored = static_cast<uint8_t*>(input.rawData());
        for (int64_t i = 0; i < input.elements(); ++i)
            stored[i] = uint8_t(pixel(rng) + (unsignedForm ? 128 : 0));
        ASSERT_EQ(ours.fInterpreter->invoke(), Inference::eStatus::Ok);
        const uint8_t* raw = static_cast<const uint8_t*>(input.rawData());
        const std::vector<cLiteRtRun> theirs = cLiteRtOracle::run(
            {{bytes, {{unsignedForm ? "uint8" : "int8", input.fDims, {raw, raw + input.bytes()}}}}}, makeTempDir());
        ASSERT_TRUE(theirs.at(0).fRan) << theirs.at(0).fError;
        const Inference::cTensor& logits = *ours.fInterpreter->output(0);
        const std::vector<uint8_t>& expected = theirs[0].fOutputs.at(0).fBytes;
        ASSERT_EQ(expected.size(), size_t(logits.elements()));
        const uint8_t* mineStored = static_cast<const uint8_t*>(const_cast<Inference::cTensor&>(logits).rawData());
        const int32_t offset = unsignedForm ? 128 : 0;
        auto value = [&](uint8_t iStored) { return unsignedForm ? int32_t(iStored) - offset : int32_t(int8_t(iStored)); };
        int32_t spread = 0, worst = 0;
        int64_t exact = 0;
        for (int64_t i = 0; i < logits.elements(); ++i)
        {
            const int32_t mine = value(mineStored[i]), other = value(expected[size_t(i)]);
            worst = std::max(worst, std::abs(mine - other));
            spread = std::max(spread, std::abs(mine));
            exact += mine == other;
        }
        EXPECT_GT(spread, 10) << "the logits carry no signal: the model's scales are off";
        EXPECT_LE(worst, 1);
        // The layers requantise in float as the delegate does: what differs is only the rare rounding of
        // another kernel the delegate computes in its own way.
        EXPECT_GE(exact * 100, logits.elements() * 99) << exact << " of " << logits.elements() << " logits exact";
    }
}

TEST(MobileNetOracle, SixteenByEightLayersMatchTensorFlowLiteExactly)
{
    const std::string absent = cLiteRtOracle::absence();
    if (!absent.empty())
        GTEST_SKIP() << absent;
    using namespace Inference;
    const std::vector<uint8_t> bytes = sixteenByEightModel(11);
    std::string error;
    std::mt19937 rng(11);
    cLoadedModel ours;
    ASSERT_TRUE(loadModel(bytes, ours, error)) << error;
    cTensor& input = *ours.fInterpreter->input(0);
    std::uniform_int_distribution<int32_t> sample(-20000, 20000);
    for (int64_t i = 0; i < input.elements(); ++i)
        input.int16Data()[i] = int16_t(sample(rng));
    ASSERT_EQ(ours.fInterpreter->invoke(), eStatus::Ok);
    const uint8_t* raw = static_cast<const uint8_t*>(input.rawData());
    const std::vector<cLiteRtRun> theirs =
        cLiteRtOracle::run({{bytes, {{"int16", input.fDims, {raw, raw + input.bytes()}}}}}, makeTempDir());
    ASSERT_TRUE(theirs.at(0).fRan) << theirs.at(0).fError;
    const cTensor& result = *ours.fInterpreter->output(0);
    const std::vector<uint8_t>& expected = theirs[0].fOutputs.at(0).fBytes;
    ASSERT_EQ(expected.size(), result.bytes());
    std::vector<int16_t> theirValues(expected.size() / 2);
    std::memcpy(theirValues.data(), expected.data(), expected.size());
    EXPECT_EQ(theirValues, std::vector<int16_t>(result.int16Data(), result.int16Data() + result.elements()));
}

// Image-to-image networks at 384 x 384 pixels (the form of style transfer and cartoon generator
// models: mirror padding, 3x3 convolutions, a scale and a shift a channel), whose 2.9 10^9 steps of
// work are their weights' at that size although their files, of some 10 to 20 KB, once allowed 2^31:
// the int8 form within a step of TensorFlow Lite, the float16 form (DEQUANTIZE of float16 weights)
// bit for bit as its float32 twin, and both within float rounding of TensorFlow Lite.
TEST(MobileNetOracle, ImageNetworksRunAtTheSizeTheyAreGivenAsTensorFlowLiteRunsThem)
{
    const std::string absent = cLiteRtOracle::absence();
    if (!absent.empty())
        GTEST_SKIP() << absent;
    using namespace Inference;
    const eImageWeights forms[] = {eImageWeights::Int8, eImageWeights::Float16, eImageWeights::Float32};
    std::vector<cLoadedModel> ours(3);
    std::vector<cLiteRtCase> cases;
    std::mt19937 rng(384);
    std::uniform_real_distribution<float> pixel(-1.0f, 1.0f);
    std::vector<float> image(size_t(384 * 384 * 3));
    for (float& v : image)
        v = pixel(rng);
    for (size_t k = 0; k < 3; ++k)
    {
        const std::vector<uint8_t> bytes = imageTowerModel(384, 16, 4, forms[k], 5);
        ASSERT_LT(bytes.size(), size_t(512) * 1024) << "the constants' own bound is then 2^31";
        std::string error;
        ASSERT_TRUE(loadModel(bytes, ours[k], error)) << error;
        EXPECT_GT(ours[k].fInterpreter->work(), kMaxInvokeWork);
        cTensor& input = *ours[k].fInterpreter->input(0);
        if (forms[k] == eImageWeights::Int8)
            for (size_t i = 0; i < image.size(); ++i)
                input.int8Data()[i] = int8_t(std::lround(image[i] * 127.0f));
        else
            std::copy(image.begin(), image.end(), input.floatData());
        ASSERT_EQ(ours[k].fInterpreter->invoke(), eStatus::Ok);
        const uint8_t* raw = static_cast<const uint8_t*>(input.rawData());
        cases.push_back({bytes, {{liteRtTypeName(input.fType), input.fDims, {raw, raw + input.bytes()}}}});
    }
    const std::vector<cLiteRtRun> theirs = cLiteRtOracle::run(cases, makeTempDir());
    for (size_t k = 0; k < 3; ++k)
        ASSERT_TRUE(theirs.at(k).fRan) << k << ": " << theirs[k].fError;

    const cTensor& quantised = *ours[0].fInterpreter->output(0);
    const std::vector<uint8_t>& expected = theirs[0].fOutputs.at(0).fBytes;
    ASSERT_EQ(expected.size(), size_t(quantised.elements()));
    int32_t worst = 0, spread = 0;
    int64_t exact = 0;
    for (int64_t i = 0; i < quantised.elements(); ++i)
    {
        const int32_t mine = quantised.int8Data()[i], other = int8_t(expected[size_t(i)]);
        worst = std::max(worst, std::abs(mine - other));
        spread = std::max(spread, std::abs(mine));
        exact += mine == other;
    }
    EXPECT_GT(spread, 10) << "the image carries no signal: the model's scales are off";
    EXPECT_LE(worst, 1);
    EXPECT_GE(exact * 100, quantised.elements() * 99) << exact << " of " << quantised.elements() << " values exact";

    const cTensor& half = *ours[1].fInterpreter->output(0);
    const cTensor& full = *ours[2].fInterpreter->output(0);
    ASSERT_EQ(half.elements(), full.elements());
    EXPECT_TRUE(std::equal(half.floatData(), half.floatData() + half.elements(), full.floatData()));
    for (size_t k = 1; k < 3; ++k)
        EXPECT_EQ(compareResult(*ours[k].fInterpreter->output(0), theirs[k].fOutputs.at(0).fBytes, 0, "TensorFlow Lite"), "")
            << (k == 1 ? "float16" : "float32");
}
