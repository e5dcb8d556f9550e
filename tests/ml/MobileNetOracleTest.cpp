// A deep int8 network (the mobilenet-size classifier of the model benchmark) through our integer
// kernels and through TensorFlow Lite's WebAssembly build: every logit within one step. Fourteen
// quantised layers in a row add up any rounding that differs from TensorFlow Lite's. Skips when
// Node or the package is absent.

#include "LiteRtOracle.h"
#include "MobileNetModel.h"
#include "RandomOperatorModels.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

using namespace QVR::Test;

TEST(MobileNetOracle, DeepInt8NetworkIsWithinOneStepOfTensorFlowLite)
{
    const std::string absent = cLiteRtOracle::absence();
    if (!absent.empty())
        GTEST_SKIP() << absent;
    const std::vector<uint8_t> bytes = mobileNetModel(96, 0.5f, 7);
    cLoadedModel ours;
    std::string error;
    ASSERT_TRUE(loadModel(bytes, ours, error)) << error;
    Inference::cTensor& input = *ours.fInterpreter->input(0);
    std::mt19937 rng(5);
    std::uniform_int_distribution<int32_t> pixel(-128, 127);
    for (int64_t i = 0; i < input.elements(); ++i)
        input.int8Data()[i] = int8_t(pixel(rng));
    ASSERT_EQ(ours.fInterpreter->invoke(), Inference::eStatus::Ok);
    const uint8_t* raw = static_cast<const uint8_t*>(input.rawData());
    const std::vector<cLiteRtRun> theirs =
        cLiteRtOracle::run({{bytes, {{"int8", input.fDims, {raw, raw + input.bytes()}}}}}, makeTempDir());
    ASSERT_TRUE(theirs.at(0).fRan) << theirs.at(0).fError;
    const Inference::cTensor& logits = *ours.fInterpreter->output(0);
    const std::vector<uint8_t>& expected = theirs[0].fOutputs.at(0).fBytes;
    ASSERT_EQ(expected.size(), size_t(logits.elements()));
    int32_t spread = 0, worst = 0;
    for (int64_t i = 0; i < logits.elements(); ++i)
    {
        const int32_t mine = logits.int8Data()[i], other = int8_t(expected[size_t(i)]);
        worst = std::max(worst, std::abs(mine - other));
        spread = std::max(spread, std::abs(mine));
    }
    EXPECT_GT(spread, 10) << "the logits carry no signal: the model's scales are off";
    EXPECT_LE(worst, 1);
}
