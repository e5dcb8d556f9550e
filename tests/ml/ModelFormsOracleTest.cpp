// Forms of model files TensorFlow Lite runs that this interpreter refused before, through our
// interpreter and TensorFlow Lite's WebAssembly build: a STABLEHLO_COMPOSITE (a call of its
// decomposition subgraph) and a TOPK_V2 whose k arrives as a graph input. Skips when Node or the
// package is absent.

#include "ControlFlowModels.h"
#include "LiteRtOracle.h"
#include "OracleComparison.h"
#include "RandomOperatorModels.h"

#include "TestSupport.h"

#include "tavrin/inference/interpreter/Interpreter.h"

#include <gtest/gtest.h>

#include <random>

using namespace Inference;
using namespace QVR::Test;

namespace
{
    // One model with the values to run it on. fInputs must follow the order of the graph's inputs,
    // since both interpreters are fed by position.
    struct cFormCase
    {
        std::string fName;
        std::vector<uint8_t> fModel;
        std::vector<std::vector<uint8_t>> fInputs;  // raw values of each graph input
    };

    std::vector<uint8_t> rawOf(const std::vector<float>& iValues)
    {
        // Copies the values' bytes as they lie in memory. The braces in the return choose the
        // vector's range constructor, because pointers cannot be taken as a list of bytes.
        const uint8_t* raw = reinterpret_cast<const uint8_t*>(iValues.data());
        return {raw, raw + iValues.size() * sizeof(float)};
    }
    std::vector<uint8_t> rawOf(const std::vector<int32_t>& iValues)
    {
        const uint8_t* raw = reinterpret_cast<const uint8_t*>(iValues.data());
        return {raw, raw + iValues.size() * sizeof(int32_t)};
    }

    // Stepping by 7 modulo the count visits every position once when the count is not a multiple
    // of 7: for 10 the order is 0, 7, 4, 1, 8 and so on, so the values do not arrive sorted. The
    // jitter makes equal values unlikely, which would leave a top-k order open. Seeding by the
    // count repeats the same values each run.
    std::vector<float> ramp(size_t iCount, float iStep, float iFrom)
    {
        std::vector<float> values(iCount);
        std::mt19937 rng(static_cast<uint32_t>(iCount));
        std::uniform_real_distribution<float> jitter(-0.5f, 0.5f);
        for (size_t i = 0; i < iCount; ++i)
            values[i] = iFrom + iStep * float((i * 7) % iCount) + jitter(rng);
        return values;
    }
}

TEST(ModelFormsOracle, RunAsTensorFlowLiteRunsThem)
{
    // An empty string means the other runtime can be used; otherwise the text is the reason shown
    // for skipping.
    const std::string absent = cLiteRtOracle::absence();
    if (!absent.empty())
        GTEST_SKIP() << absent;
    const std::vector<float> x10 = ramp(10, 0.3f, -1.5f), x30 = ramp(30, 0.25f, -3.0f);
    const std::vector<cFormCase> cases = {
        {"STABLEHLO_COMPOSITE", compositeModel(), {rawOf(x10)}},
        {"TOPK_V2 with k 4 while running", runTimeTopKModel(4), {rawOf(x30), rawOf(std::vector<int32_t>{4})}},
        {"TOPK_V2 with k 10 while running", runTimeTopKModel(10), {rawOf(x30), rawOf(std::vector<int32_t>{10})}},
    };
    std::vector<cLiteRtCase> oracleCases;
    // Sized up front and kept for the whole test, because the outputs are read from these
    // interpreters only after the other runtime has run.
    std::vector<cLoadedModel> ours(cases.size());
    for (size_t k = 0; k < cases.size(); ++k)
    {
        SCOPED_TRACE(cases[k].fName);
        std::string error;
        ASSERT_TRUE(loadModel(cases[k].fModel, ours[k], error)) << error;
        cInterpreter& interpreter = *ours[k].fInterpreter;
        cLiteRtCase oracle{cases[k].fModel, {}};
        for (size_t i = 0; i < cases[k].fInputs.size(); ++i)
        {
            cTensor& input = *interpreter.input(i);
            // Must hold before the copy below, which takes its length from the tensor and would
            // otherwise read past the end of a shorter case input.
            ASSERT_EQ(input.bytes(), cases[k].fInputs[i].size());
            std::memcpy(input.rawData(), cases[k].fInputs[i].data(), input.bytes());
            // Hands over the same bytes and the tensor's own dimensions, so both sides start from
            // identical input. The cases use only int32 and float32 inputs; another type would
            // need its own name here.
            oracle.fInputs.push_back({input.fType == eTensorType::Int32 ? "int32" : "float32", input.fDims, cases[k].fInputs[i]});
        }
        ASSERT_EQ(interpreter.invoke(), eStatus::Ok);
        oracleCases.push_back(oracle);
    }
    // All cases go to the other runtime in one run, and its results are matched to ours by
    // position, so the order of oracleCases must stay that of cases.
    const std::vector<cLiteRtRun> theirs = cLiteRtOracle::run(oracleCases, makeTempDir());
    for (size_t k = 0; k < cases.size(); ++k)
    {
        SCOPED_TRACE(cases[k].fName);
        // The checked access throws if fewer results than cases came back; the plain indexing
        // after it relies on that.
        ASSERT_TRUE(theirs.at(k).fRan) << theirs[k].fError;
        ASSERT_EQ(theirs[k].fOutputs.size(), ours[k].fInterpreter->outputs().size());
        for (size_t o = 0; o < theirs[k].fOutputs.size(); ++o)
        {
            // An empty string means the outputs agree, so comparing with "" puts the description
            // of any difference into the failure message.
            EXPECT_EQ(compareResult(*ours[k].fInterpreter->output(o), theirs[k].fOutputs[o].fBytes, 0, "TensorFlow Lite"), "")
                << "output " << o;
        }
    }
}
