// Grouped convolutions (a CONV_2D filter shallower than its input, whose depth it divides) through our
// interpreter and TensorFlow Lite's WebAssembly build: float within 1e-5 of the largest value, int8
// with per-channel weights within one step (the delegate requantises in float). The hybrid form is
// among the hybrid layers (HybridOracleTest.cpp). Skips when Node or the package is absent.

#include "LiteRtOracle.h"
#include "OracleComparison.h"
#include "QuantizedNetworks.h"
#include "RandomOperatorModels.h"

#include "TestSupport.h"

#include "tavrin/inference/interpreter/Interpreter.h"

#include <gtest/gtest.h>

#include <random>

using namespace Inference;
using namespace QVR::Test;

namespace
{
    struct cGrouped
    {
        const char* fName;
        bool fInt8;
        int32_t fGroups;
        int32_t fStride;
        bool fValid;
    };
}

TEST(GroupedConvolutionOracle, GroupsAsTensorFlowLiteRunsThem)
{
    const std::string absent = cLiteRtOracle::absence();
    if (!absent.empty())
        GTEST_SKIP() << absent;
    const std::vector<cGrouped> kinds = {
        {"float, 2 groups", false, 2, 1, false},
        {"float, 4 groups, stride 2, VALID", false, 4, 2, true},
        {"int8 per channel, 2 groups", true, 2, 1, false},
        {"int8 per channel, 4 groups, stride 2", true, 4, 2, true},
    };
    std::vector<cLiteRtCase> cases;
    std::vector<cLoadedModel> ours(kinds.size() * 3);
    std::vector<std::string> names;
    for (size_t k = 0; k < kinds.size(); ++k)
        for (uint32_t seed = 1; seed <= 3; ++seed)
        {
            std::vector<int32_t> dims;
            const std::vector<uint8_t> bytes =
                groupedConvolutionModel(kinds[k].fInt8, kinds[k].fGroups, kinds[k].fStride, kinds[k].fValid, seed, dims);
            ASSERT_FALSE(bytes.empty()) << kinds[k].fName;
            cLoadedModel& model = ours[cases.size()];
            std::string error;
            ASSERT_TRUE(loadModel(bytes, model, error)) << kinds[k].fName << ": " << error;
            cTensor& input = *model.fInterpreter->input(0);
            std::mt19937 rng(seed);
            fillInput(input, {-2.0f, 2.0f}, rng);
            ASSERT_EQ(model.fInterpreter->invoke(), eStatus::Ok) << kinds[k].fName;
            const uint8_t* raw = static_cast<const uint8_t*>(input.rawData());
            cases.push_back({bytes, {{kinds[k].fInt8 ? "int8" : "float32", dims, {raw, raw + input.bytes()}}}});
            names.push_back(std::string(kinds[k].fName) + " seed " + std::to_string(seed));
        }
    const std::vector<cLiteRtRun> theirs = cLiteRtOracle::run(cases, makeTempDir());
    for (size_t k = 0; k < cases.size(); ++k)
    {
        SCOPED_TRACE(names[k]);
        ASSERT_TRUE(theirs.at(k).fRan) << theirs[k].fError;
        EXPECT_EQ(compareResult(*ours[k].fInterpreter->output(0), theirs[k].fOutputs.at(0).fBytes, 1, "TensorFlow Lite"), "");
    }
}
