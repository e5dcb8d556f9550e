// Fused activations as TensorFlow Lite's WebAssembly build treats them, operator by operator: a fused
// TANH left out (the element-wise arithmetic, convolutions and pools clamp to an activation's range and
// it has none), refused on a FULLY_CONNECTED, and any fused activation refused on a CONCATENATION (its
// own kernel refuses; XNNPACK, which takes float concatenations there, drops it). Skips when Node or
// the package is absent.

#include "LiteRtOracle.h"
#include "OracleComparison.h"
#include "RandomOperatorModels.h"

#include "TestSupport.h"

#include "tavrin/inference/model/OperatorOptions.h"

#include <gtest/gtest.h>

#include <random>

using namespace Inference;
using namespace QVR::Test;

namespace
{
    // Gives the type name that goes with an input in a cLiteRtCase. Whatever is neither Float nor
    // UInt8 comes out as int8, so a new number format needs its own branch here.
    const char* typeName(eNumbers iNumbers)
    {
        return iNumbers == eNumbers::Float ? "float32" : iNumbers == eNumbers::UInt8 ? "uint8" : "int8";
    }
}

// Our interpreter runs each model as it is found, and TensorFlow Lite then gets all the cases in
// one call. cases and pending grow together, so index n means the same model in both and in the
// results.
TEST(FusedActivationOracle, FusedTanhIsLeftOutAsTensorFlowLiteDoes)
{
    const std::string absent = cLiteRtOracle::absence();
    if (!absent.empty())
        GTEST_SKIP() << absent << ": fused activations were not checked against TensorFlow Lite";
    // Keeps the loaded model alive, since its output tensor is read only after TensorFlow Lite has
    // run.
    struct cPending
    {
        std::string fName;
        cLoadedModel fOurs;
    };
    std::vector<cPending> pending;
    std::vector<cLiteRtCase> cases;
    for (int32_t code : {eOp_Add, eOp_Sub, eOp_Mul, eOp_Div, eOp_Conv2D, eOp_DepthwiseConv2D, eOp_AveragePool2D,
                         eOp_MaxPool2D, eOp_L2Pool2D})
        for (eNumbers numbers : {eNumbers::Float, eNumbers::Int8, eNumbers::UInt8})
        {
            // The first two models of each form that the generator writes with a fused TANH.
            int found = 0;
            // At most 80 seeds are tried for each operator and number format. Models without a
            // fused TANH are passed over and do not count towards the two.
            for (uint32_t seed = 1; seed <= 80 && found < 2; ++seed)
            {
                // A missing model ends the search for this operator and number format altogether,
                // not just for this seed.
                std::optional<cRandomModel> model = writeRandomModel(code, numbers, seed);
                if (!model)
                    break;
                std::string error;
                const std::vector<uint8_t> bytes = finishWithShapes(model->fWriter, error);
                ASSERT_FALSE(bytes.empty()) << model->fName << ": " << error;
                cPending run{model->fName, {}};
                ASSERT_TRUE(loadModel(bytes, run.fOurs, error)) << model->fName << ": " << error;
                // The activation is read back from the loaded graph, so what counts is what our
                // loader saw in the file.
                if (run.fOurs.fGraph->fOperators.at(0).fOptions.fActivation != eActivation_Tanh)
                    continue;
                ++found;
                std::mt19937 rng(seed);
                cLiteRtCase job{bytes, {}};
                cInterpreter& ours = *run.fOurs.fInterpreter;
                // Each input is filled and its bytes are copied before invoke(), so both sides
                // start from identical data. The pair of pointers makes a vector that owns its
                // copy.
                for (size_t i = 0; i < ours.inputs().size(); ++i)
                {
                    cTensor& input = *ours.input(i);
                    fillInput(input, model->fInputRanges.at(i), rng);
                    const uint8_t* data = static_cast<const uint8_t*>(input.rawData());
                    job.fInputs.push_back({typeName(numbers), input.fDims, {data, data + input.bytes()}});
                }
                ASSERT_EQ(ours.invoke(), eStatus::Ok) << model->fName;
                cases.push_back(std::move(job));
                pending.push_back(std::move(run));
            }
        }
    // Nine operators in three formats with two models each give at most 54. Without this floor, a
    // generator that stopped writing fused TANHs would let the test pass with nothing compared.
    ASSERT_GT(pending.size(), 30u) << "the generator wrote too few fused TANHs";
    const std::vector<cLiteRtRun> theirs = cLiteRtOracle::run(cases, makeTempDir());
    for (size_t n = 0; n < pending.size(); ++n)
    {
        SCOPED_TRACE(pending[n].fName);
        // Stops the test before the outputs of a failed run are read.
        ASSERT_TRUE(theirs[n].fRan) << theirs[n].fError;
        const cTensor& mine = *pending[n].fOurs.fInterpreter->output(0);
        EXPECT_EQ(compareResult(mine, theirs[n].fOutputs.at(0).fBytes, 0, "TensorFlow Lite"), "");
    }
}

// Builds twelve models, four for each of three types, and requires our loader to refuse every one
// with the stated reason. TensorFlow Lite then gets the same bytes, and whether it refuses is
// compared with the expectation stored beside each model.
TEST(FusedActivationOracle, RefusedWhereTensorFlowLiteRefusesThem)
{
    const std::string absent = cLiteRtOracle::absence();
    if (!absent.empty())
        GTEST_SKIP() << absent << ": fused activations were not checked against TensorFlow Lite";
    struct cRefused
    {
        std::string fName;
        std::vector<uint8_t> fModel;
        // Looked for anywhere in our error text, so the loader may put more words around it.
        std::string fReason;
        bool fTheyRefuse;  // the WebAssembly build hands float concatenations to XNNPACK, which runs them
    };
    std::vector<cRefused> models;
    for (eTensorType type : {eTensorType::Float32, eTensorType::Int8, eTensorType::UInt8})
    {
        const bool quantised = type != eTensorType::Float32;
        const cQuantization q = quantised ? cQuantization{{0.02f}, {type == eTensorType::UInt8 ? 128 : 0}, 0} : cQuantization();
        // A second scale and zero point, so that the quantised models mix tensors whose stored
        // values mean different reals.
        const cQuantization other = quantised ? cQuantization{{0.03f}, {type == eTensorType::UInt8 ? 120 : 3}, 0} : cQuantization();
        {
            cModelWriter w;
            const int32_t in = w.addTensor("in", type, {2, 3}, q);
            const std::vector<float> reals = {0.5f, -0.25f, 0.75f, 0.1f, -0.6f, 0.3f};
            // In int8 the stored weights times 0.02 come close to the float ones: 25 gives 0.5,
            // -12 gives -0.24 and -30 gives -0.6. Two rows of three weights turn each input row of
            // three into two outputs, which fits the result's shape.
            const int32_t weights = quantised ? w.addQuantisedConstant("w", type, {2, 3}, {25, -12, 37, 5, -30, 15}, {{0.02f}, {type == eTensorType::UInt8 ? 128 : 0}, 0})
                                              : w.addConstant("w", {2, 3}, reals);
            const int32_t out = w.addTensor("out", type, {2, 2}, other);
            cOperatorOptions o;
            o.fActivation = eActivation_Tanh;
            w.addOperator(eOp_FullyConnected, {in, weights}, {out}, o);
            w.setInputs({in});
            w.setOutputs({out});
            models.push_back({std::string("FULLY_CONNECTED with a fused TANH, ") + (quantised ? "quantised" : "float"), w.finish(),
                              "FULLY_CONNECTED takes no fused TANH", true});
        }
        // RELU and RELU6 do have a range to clamp to, and are refused here as TANH is: for this
        // operator any fused activation is enough.
        for (int32_t activation : {eActivation_Relu, eActivation_Relu6, eActivation_Tanh})
        {
            cModelWriter w;
            const int32_t a = w.addTensor("a", type, {2, 2}, q);
            const int32_t b = w.addTensor("b", type, {2, 3}, other);
            // Joining along axis 1 gives 2 + 3 = 5 columns, so the shapes agree and the activation
            // is what is left to refuse.
            const int32_t out = w.addTensor("out", type, {2, 5}, q);
            cOperatorOptions o;
            o.fAxis = 1;
            o.fActivation = activation;
            w.addOperator(eOp_Concatenation, {a, b}, {out}, o);
            w.setInputs({a, b});
            w.setOutputs({out});
            models.push_back({"CONCATENATION with fused activation " + std::to_string(activation) + ", " +
                                  (quantised ? "quantised" : "float"),
                              w.finish(), "CONCATENATION takes no fused activation", quantised});
        }
    }
    std::vector<cLiteRtCase> cases;
    for (const cRefused& model : models)
    {
        SCOPED_TRACE(model.fName);
        cLoadedModel ours;
        std::string error;
        EXPECT_FALSE(loadModel(model.fModel, ours, error));
        EXPECT_NE(error.find(model.fReason), std::string::npos) << error;
        // The inputs as the model declares them, every byte zero.
        ASSERT_TRUE(ours.fGraph);
        cLiteRtCase job{model.fModel, {}};
        // The graph is still there after the refused load and supplies the types and shapes
        // TensorFlow Lite needs for its inputs.
        for (int32_t index : ours.fGraph->fInputs)
        {
            const cTensor& t = ours.fGraph->fTensors[size_t(index)];
            // Bytes per element: 4 for float32 and 1 for the two quantised types. The 2 by 3 input
            // takes 24 or 6 zero bytes.
            const size_t width = t.fType == eTensorType::Float32 ? 4 : 1;
            job.fInputs.push_back({t.fType == eTensorType::Float32 ? "float32" : t.fType == eTensorType::UInt8 ? "uint8" : "int8",
                                   t.fDims, std::vector<uint8_t>(size_t(t.shapeElements()) * width, 0)});
        }
        cases.push_back(std::move(job));
    }
    const std::vector<cLiteRtRun> theirs = cLiteRtOracle::run(cases, makeTempDir());
    // This checks both directions. A float concatenation that TensorFlow Lite stopped running
    // fails the test just as a quantised one that it began to accept would.
    for (size_t n = 0; n < models.size(); ++n)
        EXPECT_EQ(!theirs[n].fRan, models[n].fTheyRefuse) << models[n].fName << ": " << theirs[n].fError;
}
