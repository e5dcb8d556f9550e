// Quantised networks through our integer kernels and through TensorFlow Lite's WebAssembly build.
// A deep int8 network (the mobilenet-size classifier of the model benchmark): every logit within one
// step and at least 99% of them exact (fourteen quantised layers in a row add up any rounding that
// differs; the WebAssembly build hands int8 layers to a delegate that requantises in float, as our
// convolutions and dense layers with constant weights do). A 16x8 stack (int16 activations, int8
// weights), which TensorFlow Lite runs with its own integer kernels: bit for bit. Skips when Node or
// the package is absent.

#include "LiteRtOracle.h"
#include "QuantizedNetworks.h"
#include "RandomOperatorModels.h"


#include "TestSupport.h"

#include <gtest/gtest.h>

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
