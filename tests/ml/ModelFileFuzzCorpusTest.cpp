// The model file fuzz body over small models the writer makes here (every operator the interpreter
// knows, float and quantised, broadcasting, signatures, the denoiser's stand-in models) and
// deterministic damage of each.

#include "CollectingReporter.h"
#include "ControlFlowModels.h"
#include "CustomOperatorModels.h"
#include "FuzzMutations.h"
#include "ModelFileFuzzBody.h"
#include "QuantizedNetworks.h"
#include "RandomOperatorModels.h"

#include "tavrin/inference/model/DenoiseTestModels.h"
#include "tavrin/inference/interpreter/Interpreter.h"
#include "tavrin/inference/model/ModelWriter.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

using namespace Inference;

namespace
{
    // Cycles through nine values from -0.5 to 0.5 in steps of 0.125, zero among them. Fixed values
    // keep the seed bytes, and so their damage, the same from run to run.
    std::vector<float> values(size_t iCount)
    {
        std::vector<float> result(iCount);
        for (size_t i = 0; i < iCount; ++i)
            result[i] = float(int(i % 9) - 4) * 0.125f;
        return result;
    }

    // [1, 8] -> FULLY_CONNECTED (relu) -> TANH -> SOFTMAX -> ARG_MAX.
    std::vector<uint8_t> denseChain()
    {
        // Tensors given an empty shape are left for the interpreter to size when it allocates. The
        // 4 x 8 weights take the 8 inputs to 4 hidden values, and the bias has one value for each
        // of those 4.
        cModelWriter w;
        const int32_t in = w.addTensor("in", eTensorType::Float32, {1, 8});
        const int32_t hidden = w.addTensor("hidden", eTensorType::Float32, {});
        const int32_t squashed = w.addTensor("squashed", eTensorType::Float32, {});
        const int32_t soft = w.addTensor("soft", eTensorType::Float32, {});
        const int32_t best = w.addTensor("best", eTensorType::Int32, {});
        cOperatorOptions relu;
        relu.fActivation = eActivation_Relu;
        w.addOperator(eOp_FullyConnected, {in, w.addConstant("w", {4, 8}, values(32)), w.addConstant("b", {4}, values(4))},
                      {hidden}, relu);
        w.addOperator(eOp_Tanh, {hidden}, {squashed});
        w.addOperator(eOp_Softmax, {squashed}, {soft});
        w.addOperator(eOp_ArgMax, {soft, w.addIntConstant("axis", {1}, {1})}, {best});
        w.setInputs({in});
        w.setOutputs({soft, best});
        // The signature names the same tensors as the graph's inputs and outputs. Of the models
        // built in this file it is the only one with a signature, so it gives the index check
        // signature entries to walk.
        w.addSignature("serving_default", {{"in", in}}, {{"soft", soft}, {"best", best}});
        return w.finish();
    }

    // [1, 5, 5, 2] -> CONV_2D (SAME, stride 2, relu6) -> MEAN over 1 and 2 -> LOGISTIC.
    std::vector<uint8_t> convolution()
    {
        cModelWriter w;
        const int32_t in = w.addTensor("image", eTensorType::Float32, {1, 5, 5, 2});
        const int32_t conv = w.addTensor("conv", eTensorType::Float32, {});
        const int32_t mean = w.addTensor("mean", eTensorType::Float32, {});
        const int32_t out = w.addTensor("out", eTensorType::Float32, {});
        cOperatorOptions options;
        options.fActivation = eActivation_Relu6;
        // With SAME padding a side of 5 at stride 2 becomes 3, so the 3 filters give [1, 3, 3, 3].
        // The filter constant needs 3 * 3 * 3 * 2 = 54 values.
        options.fStrideW = options.fStrideH = 2;
        w.addOperator(eOp_Conv2D, {in, w.addConstant("f", {3, 3, 3, 2}, values(54)), w.addConstant("b", {3}, values(3))},
                      {conv}, options);
        cOperatorOptions keep;
        // The averaged axes stay as ones, so the mean is [1, 1, 1, 3] and not [1, 3].
        keep.fKeepDims = true;
        w.addOperator(eOp_Mean, {conv, w.addIntConstant("axes", {2}, {1, 2})}, {mean}, keep);
        w.addOperator(eOp_Logistic, {mean}, {out});
        w.setInputs({in});
        w.setOutputs({out});
        return w.finish();
    }

    // ADD, SUB and MUL broadcasting a [3] constant over [2, 3], RESHAPE, CONCATENATION, SQUEEZE, RELU.
    std::vector<uint8_t> elementwise()
    {
        // Follow the shapes when changing a step: the arithmetic keeps [2, 3], joining two of
        // those along axis 1 gives [2, 6], the reshape makes its 12 elements [1, 2, 6], and the
        // squeeze of axis 0 returns to [2, 6]. The reshape constant must keep the product at 12.
        cModelWriter w;
        const int32_t in = w.addTensor("in", eTensorType::Float32, {2, 3});
        const int32_t row = w.addConstant("row", {3}, {0.5f, -1.0f, 2.0f});
        const int32_t sum = w.addTensor("sum", eTensorType::Float32, {});
        const int32_t difference = w.addTensor("difference", eTensorType::Float32, {});
        const int32_t product = w.addTensor("product", eTensorType::Float32, {});
        const int32_t joined = w.addTensor("joined", eTensorType::Float32, {});
        const int32_t shaped = w.addTensor("shaped", eTensorType::Float32, {});
        const int32_t squeezed = w.addTensor("squeezed", eTensorType::Float32, {});
        const int32_t out = w.addTensor("out", eTensorType::Float32, {});
        w.addOperator(eOp_Add, {in, row}, {sum});
        w.addOperator(eOp_Sub, {sum, in}, {difference});
        w.addOperator(eOp_Mul, {difference, row}, {product});
        cOperatorOptions axis;
        axis.fAxis = 1;
        w.addOperator(eOp_Concatenation, {product, sum}, {joined}, axis);
        w.addOperator(eOp_Reshape, {joined, w.addIntConstant("shape", {3}, {1, 2, 6})}, {shaped});
        cOperatorOptions squeeze;
        // Names axis 0 explicitly; it can be squeezed because the reshape made its size 1.
        squeeze.fSqueezeDims = {0};
        w.addOperator(eOp_Squeeze, {shaped}, {squeezed}, squeeze);
        w.addOperator(eOp_Relu, {squeezed}, {out});
        w.setInputs({in});
        w.setOutputs({out});
        return w.finish();
    }
}

TEST(ModelFileFuzzCorpus, SeedsAndTheirDamageRunOrFailCleanly)
{
    const std::vector<QVR::Test::tFuzzBytes> seeds = {
        denseChain(),
        convolution(),
        elementwise(),
        writeUnitMaskModel(16, true),
        writePassFrameModel(8, 0.5f),
    };
    // Each seed reaches invoke, so its damage starts from a model that runs.
    for (size_t i = 0; i < seeds.size(); ++i)
    {
        // Uses the default reporter, not the fuzz body's quiet one, so that a seed which stops
        // building says why.
        const std::unique_ptr<cModelGraph> graph =
            cModelGraph::buildFromBuffer(seeds[i].data(), seeds[i].size(), defaultErrorReporter());
        ASSERT_NE(graph, nullptr) << i;
        std::unique_ptr<cInterpreter> interpreter;
        ASSERT_EQ(cInterpreterBuilder(*graph, cBuiltinOpResolver()).build(interpreter), eStatus::Ok) << i;
        ASSERT_EQ(interpreter->allocateTensors(), eStatus::Ok) << i;
    }
    // The callback adds the returned bool as 0 or 1, so invoked counts the inputs that reached
    // invoke and runs counts all of them. If the corpus ran nothing, both would be 0 and the
    // strict comparisons below would fail, so an empty run cannot pass.
    int runs = 0, invoked = 0;
    QVR::Test::runFuzzCorpus(seeds, 150, 20261216, [&](const uint8_t* iData, size_t iSize) {
        invoked += QVR::Test::runModelFileFuzzInput(iData, iSize);
        ++runs;
    });
    // A damaged operator version or options type is refused as well: about one in ten runs on.
    EXPECT_GT(invoked, runs / 12) << "the damage should leave many models running";
    // If every input still ran, the damage would not be reaching anything the reader or
    // interpreter checks.
    EXPECT_LT(invoked, runs) << "and stop others";
}

// Builds one seed for each operator and number form that has a model, requires each to run
// undamaged, then damages them all in one corpus.
TEST(ModelFileFuzzCorpus, EveryOperatorFloatAndQuantisedAndTheirDamageRunOrFailCleanly)
{
    std::vector<QVR::Test::tFuzzBytes> seeds;
    for (int32_t code : QVR::Test::randomModelOperators())
        for (QVR::Test::eNumbers numbers : QVR::Test::allNumbers())
        {
            // Operators without a per-channel form are left out before the writer is asked for
            // one.
            if (numbers == QVR::Test::eNumbers::Int8PerChannel && !QVR::Test::hasPerChannelForm(code))
                continue;
            // The writer may have no model for a pairing of operator and numbers; an empty result
            // is skipped and is not a failure.
            std::optional<QVR::Test::cRandomModel> model = QVR::Test::writeRandomModel(code, numbers, 1);
            if (!model)
                continue;
            seeds.push_back(model->fWriter.finish());
            // True only if the undamaged model got as far as invoke, which includes staying within
            // the fuzz body's element limit. A seed made too large would therefore fail here,
            // under its own name.
            EXPECT_TRUE(QVR::Test::runModelFileFuzzInput(seeds.back().data(), seeds.back().size())) << model->fName;
        }
    // Keeps the two skips above from quietly emptying the test: there must be more than two seeds
    // per operator on average. With 50 operators, for example, 100 seeds would fail and 101 would
    // pass.
    ASSERT_GT(seeds.size(), QVR::Test::randomModelOperators().size() * 2);
    int runs = 0, invoked = 0;
    QVR::Test::runFuzzCorpus(seeds, 40, 20261217, [&](const uint8_t* iData, size_t iSize) {
        invoked += QVR::Test::runModelFileFuzzInput(iData, iSize);
        ++runs;
    });
    // These models are small, so more of their bytes are structure that damage breaks.
    EXPECT_GT(invoked, runs / 20) << "the damage should leave many models running";
    EXPECT_LT(invoked, runs) << "and stop others";
}

// The custom operators run here, their options in flexbuffer maps that damage reaches as well.
TEST(ModelFileFuzzCorpus, CustomOperatorModelsAndTheirDamageRunOrFailCleanly)
{
    std::vector<QVR::Test::tFuzzBytes> seeds;
    // Two models of each kind, from seeds 1 and 2, so that one kind is not represented by a single
    // set of values.
    for (QVR::Test::eCustomModel kind : QVR::Test::allCustomModels())
        for (uint32_t seed = 1; seed <= 2; ++seed)
        {
            QVR::Test::cRandomModel model = QVR::Test::writeCustomModel(kind, seed);
            seeds.push_back(model.fWriter.finish());
            // Checked before any damage, so a custom model that does not run at all is reported by
            // name and not lost in the share counted below.
            EXPECT_TRUE(QVR::Test::runModelFileFuzzInput(seeds.back().data(), seeds.back().size())) << model.fName;
        }
    int runs = 0, invoked = 0;
    QVR::Test::runFuzzCorpus(seeds, 60, 20261220, [&](const uint8_t* iData, size_t iSize) {
        invoked += QVR::Test::runModelFileFuzzInput(iData, iSize);
        ++runs;
    });
    // Integer division rounds the threshold down: of 1000 inputs, at least 51 must still be
    // invoked.
    EXPECT_GT(invoked, runs / 20) << "the damage should leave many models running";
    EXPECT_LT(invoked, runs) << "and stop others";
}

// Subgraphs and control flow: loops, branches of one and of other shapes, a CALL_ONCE, a composite;
// a TOPK_V2 whose k arrives while running.
TEST(ModelFileFuzzCorpus, ControlFlowModelsAndTheirDamageRunOrFailCleanly)
{
    // These models call other subgraphs, so they take the fuzz body through its checks of called
    // subgraph indices and through its count of tensors beyond the main graph.
    const std::vector<QVR::Test::tFuzzBytes> seeds = {
        QVR::Test::countingWhileModel(5),  QVR::Test::growingWhileModel(3), QVR::Test::choosingIfModel(false),
        QVR::Test::choosingIfModel(true), QVR::Test::callOnceModel(),      QVR::Test::compositeModel(),
        QVR::Test::runTimeTopKModel(4),
    };
    // Each whole seed has to be invoked; otherwise its damaged copies would say little about
    // control flow.
    for (const QVR::Test::tFuzzBytes& seed : seeds)
        EXPECT_TRUE(QVR::Test::runModelFileFuzzInput(seed.data(), seed.size()));
    int runs = 0, invoked = 0;
    QVR::Test::runFuzzCorpus(seeds, 60, 20261219, [&](const uint8_t* iData, size_t iSize) {
        invoked += QVR::Test::runModelFileFuzzInput(iData, iSize);
        ++runs;
    });
    EXPECT_GT(invoked, runs / 20) << "the damage should leave many models running";
    EXPECT_LT(invoked, runs) << "and stop others";
}

// The integer kernels' own forms: a 16x8 stack, a small int8 mobilenet, hybrid layers (float inputs,
// int8 weights) of each weighted operator (the recurrent ones as well) and grouped convolutions,
// whole and damaged.
TEST(ModelFileFuzzCorpus, QuantisedNetworksAndTheirDamageRunOrFailCleanly)
{
    std::vector<QVR::Test::tFuzzBytes> seeds = {QVR::Test::sixteenByEightModel(1), QVR::Test::mobileNetModel(32, 0.25f, 1)};
    // Passed to the model makers below because their calls take it; nothing in this test reads
    // what it holds afterwards.
    std::vector<int32_t> dims;
    // Entries that stop early take the spec's own defaults for the remaining fields, so a field
    // added to the spec or moved within it changes what these rows mean.
    for (const QVR::Test::cHybridLayerSpec& layer : std::vector<QVR::Test::cHybridLayerSpec>{
             {"dense", eOp_FullyConnected, true, false},
             {"convolution", eOp_Conv2D, false, false},
             {"pointwise", eOp_Conv2D, true, false, 1, 1},
             {"depthwise", eOp_DepthwiseConv2D, true, false},
             {"matrix product", eOp_BatchMatMul, true, false},
             {"lookup", eOp_EmbeddingLookup, true, false},
             {"grouped", eOp_Conv2D, true, false, 3, 1, 2},
             {"dense with a fused TANH", eOp_FullyConnected, false, true, 3, 2, 1, eActivation_Tanh}})
        seeds.push_back(QVR::Test::hybridLayerModel(layer, 1, dims));
    // Each recurrent operator is written twice with different seeds, while the layers above are
    // written once.
    for (int32_t code : {eOp_Rnn, eOp_UnidirectionalSequenceRnn, eOp_BidirectionalSequenceRnn, eOp_Svdf, eOp_UnidirectionalSequenceLstm})
        for (uint32_t seed : {1u, 2u})
            seeds.push_back(QVR::Test::hybridRecurrentModel(code, seed));
    // The same grouped convolution in both of its forms, with only the int8 flag changed.
    for (bool int8 : {false, true})
        seeds.push_back(QVR::Test::groupedConvolutionModel(int8, 2, 1, false, 1, dims));
    // All seeds are run whole first, whichever maker they came from, so a failure here is the
    // model's own and not the damage's.
    for (const QVR::Test::tFuzzBytes& seed : seeds)
        EXPECT_TRUE(QVR::Test::runModelFileFuzzInput(seed.data(), seed.size()));
    int runs = 0, invoked = 0;
    QVR::Test::runFuzzCorpus(seeds, 60, 20261218, [&](const uint8_t* iData, size_t iSize) {
        invoked += QVR::Test::runModelFileFuzzInput(iData, iSize);
        ++runs;
    });
    // A weaker bound than in the other corpus tests, which ask for a share of the runs: here a
    // single damaged model that is still invoked is enough.
    EXPECT_GT(invoked, 0) << "the damage should leave some models running";
    EXPECT_LT(invoked, runs) << "and stop others";
}

// The files fuzzing found (tests/ml/fuzz/found, also a seed corpus for the fuzz target): each reads,
// is refused or runs (their faults were sanitizer reports, which the fuzz build shows); those that
// took seconds an invoke are refused for their work when their tensors are allocated.
TEST(ModelFileFuzzCorpus, FilesFuzzingFoundRunOrFailCleanly)
{
    // The directory comes from the build's definition. The iterator below throws if it does not
    // exist, so a wrong path fails the test and does not pass as an empty folder.
    const std::filesystem::path found = TAVRIN_ML_FUZZ_FOUND_DIR;
    // These names must match the files on disk exactly. Renaming or removing one leaves the
    // refused count short and fails the last check.
    const std::set<std::string> tooMuchWork = {"relu-0-to-1-over-125-million-int8-values.tflite",
                                               "average-pool-over-162-million-int8-values.tflite"};
    size_t files = 0, refused = 0;
    for (const auto& entry : std::filesystem::directory_iterator(found))
    {
        // Other kinds of file may lie in the directory without being read as models.
        if (entry.path().extension() != ".tflite")
            continue;
        const std::string name = entry.path().filename().string();
        SCOPED_TRACE(name);
        std::ifstream stream(entry.path(), std::ios::binary);
        // Stream buffer iterators copy raw bytes without skipping whitespace. The extra
        // parentheses around the first argument keep the line from being parsed as a function
        // declaration.
        const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
        ASSERT_FALSE(bytes.empty());
        // The result is ignored because a found file may properly be refused. This call fails only
        // by trapping or crashing.
        QVR::Test::runModelFileFuzzInput(bytes.data(), bytes.size());
        ++files;
        if (tooMuchWork.count(name) == 0)
            continue;
        // The fuzz body discards its reports, so the heavy files are loaded a second time with a
        // reporter that keeps them. They must read and build without error and be refused only
        // when tensors are allocated, with the work bound as the stated reason.
        QVR::Test::cCollectingReporter reporter;
        const std::unique_ptr<cModelGraph> graph = cModelGraph::buildFromBuffer(bytes.data(), bytes.size(), reporter);
        ASSERT_NE(graph, nullptr) << reporter.fText;
        std::unique_ptr<cInterpreter> interpreter;
        ASSERT_EQ(cInterpreterBuilder(*graph, cBuiltinOpResolver(), reporter).build(interpreter), eStatus::Ok);
        EXPECT_EQ(interpreter->allocateTensors(), eStatus::Error);
        EXPECT_NE(reporter.fText.find("work per invoke beyond"), std::string::npos) << reporter.fText;
        ++refused;
    }
    // Asks for at least one file besides the two heavy ones, so the directory cannot shrink to
    // those alone unnoticed.
    EXPECT_GT(files, tooMuchWork.size());
    // Each listed file must have been found and refused; the loop alone would pass if one were
    // absent.
    EXPECT_EQ(refused, tooMuchWork.size());
}
