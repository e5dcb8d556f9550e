// Dynamic-range ("hybrid") models, int8 weights with float activations, through our interpreter and
// through TensorFlow Lite's WebAssembly build: small hybrid layers of each weighted operator (per
// tensor and per channel, the options' input quantisation either way, 1x1 and wider filters), every
// value bit for bit TensorFlow Lite's (a dense layer with a fused TANH as well); and the public
// YAMNet copy on four sounds (a voice, a sine, noise and a drum hit), every score within 1e-5 of the largest and the same five best classes,
// and on two minutes of audio.
// YAMNet's hybrid layers quantise their inputs while running, so a float layer before them that
// rounds one value differently from the runtime can move it across a rounding boundary there and
// spread; its float layers therefore compute as the runtime's. LSTMs lowered to hybrid dense layers
// and element-wise operators, and the relaxed-SIMD build (fused multiply-adds) within its bound of
// ours. Skips when Node or the package (or, for YAMNet, the shared model file; for the relaxed-SIMD
// build, relaxed SIMD in Node) is absent.

#include "LiteRtOracle.h"
#include "OracleComparison.h"
#include "QuantizedNetworks.h"
#include "RandomOperatorModels.h"
#include "RunningModel.h"

#include "TestSupport.h"

#include "tavrin/inference/interpreter/Interpreter.h"
#include "tavrin/inference/model/ModelWriter.h"
#include "tavrin/inference/model/OperatorNames.h"

#include <flatbuffers/flatbuffers.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <numeric>
#include <random>
#include <set>

using namespace Inference;
using namespace QVR::Test;

namespace
{
    const std::string kYamnet = std::string(TAVRIN_ML_MODELS_DIR) + "/yamnet-hybrid.tflite";

    std::vector<uint8_t> fileBytes(const std::string& iPath)
    {
        std::ifstream file(iPath, std::ios::binary);
        return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    }

    // The file with the shapes of its graph inputs and outputs fixed to those given (shape and shape
    // signature, where the file has as many dimensions), for a runtime that takes no input of open
    // length and sizes its outputs by the file.
    std::vector<uint8_t> withShapes(std::vector<uint8_t> iBytes, const std::vector<std::vector<int32_t>>& iInputs,
                                    const std::vector<std::vector<int32_t>>& iOutputs)
    {
        using cTables = flatbuffers::Vector<flatbuffers::Offset<flatbuffers::Table>>;
        auto* model = flatbuffers::GetMutableRoot<flatbuffers::Table>(iBytes.data());
        auto* graph = const_cast<flatbuffers::Table*>(model->GetPointer<cTables*>(8)->Get(0));
        auto* tensors = graph->GetPointer<cTables*>(4);
        auto fix = [&](flatbuffers::voffset_t iList, const std::vector<std::vector<int32_t>>& iDims) {
            const auto* indices = graph->GetPointer<const flatbuffers::Vector<int32_t>*>(iList);
            for (flatbuffers::uoffset_t k = 0; k < indices->size() && k < iDims.size(); ++k)
            {
                auto* tensor = const_cast<flatbuffers::Table*>(tensors->Get(flatbuffers::uoffset_t(indices->Get(k))));
                for (flatbuffers::voffset_t field : {flatbuffers::voffset_t(4), flatbuffers::voffset_t(18)})
                    if (auto* dims = tensor->GetPointer<flatbuffers::Vector<int32_t>*>(field); dims && dims->size() == iDims[k].size())
                        for (flatbuffers::uoffset_t d = 0; d < dims->size(); ++d)
                            dims->Mutate(d, iDims[k][d]);
            }
        };
        fix(6, iInputs);
        fix(8, iOutputs);
        return iBytes;
    }

    // 0.975 s at 16 kHz of a sound the classes tell apart.
    std::vector<float> sound(const std::string& iKind)
    {
        constexpr int32_t kSamples = 15600;
        constexpr double kPi = 3.14159265358979323846;
        std::vector<float> x(kSamples);
        std::mt19937 rng(3);
        std::normal_distribution<float> noise(0.0f, 0.2f);
        for (int32_t i = 0; i < kSamples; ++i)
        {
            const double t = i / 16000.0;
            if (iKind == "sine")
                x[size_t(i)] = float(0.5 * std::sin(2 * kPi * 440 * t));
            else if (iKind == "noise")
                x[size_t(i)] = noise(rng);
            else if (iKind == "drum")
                x[size_t(i)] = float((noise(rng) * 2 + std::sin(2 * kPi * 60 * t)) * std::exp(-t * 12) * 0.8);
            else
            {
                // A voice-like buzz: harmonics of a gliding pitch shaped by two formants, in syllables.
                const double pitch = 120 + 30 * std::sin(2 * kPi * 1.5 * t);
                double v = 0;
                for (int h = 1; h < 30; ++h)
                {
                    const double f = pitch * h;
                    const double formants = std::exp(-std::pow((f - 700) / 200, 2)) + 0.6 * std::exp(-std::pow((f - 1200) / 250, 2));
                    v += formants * std::sin(2 * kPi * f * t + h);
                }
                x[size_t(i)] = float(0.3 * v * std::pow(std::sin(kPi * 4 * t), 2));
            }
        }
        return x;
    }

    std::vector<int32_t> topFive(const std::vector<float>& iScores)
    {
        std::vector<int32_t> order(iScores.size());
        std::iota(order.begin(), order.end(), 0);
        std::partial_sort(order.begin(), order.begin() + 5, order.end(),
                          [&](int32_t a, int32_t b) { return iScores[size_t(a)] > iScores[size_t(b)]; });
        order.resize(5);
        return order;
    }
}

namespace
{
    // Operator k of the graph alone, its constants copied and its other inputs graph inputs holding
    // the values our interpreter gave them (oInputs), its results float32 of the dimensions ours took:
    // empty when an input or result is of another type (the shape arithmetic, the complex spectrum).
    std::vector<uint8_t> operatorAlone(const cModelGraph& iGraph, cInterpreter& iOurs, size_t iOperator,
                                       std::vector<cLiteRtTensor>& oInputs)
    {
        const cOperatorDef& op = iGraph.fOperators[iOperator];
        cModelWriter w;
        std::vector<int32_t> inputs, graphInputs, outputs;
        oInputs.clear();
        for (int32_t t : op.fInputs)
        {
            if (t < 0)
            {
                inputs.push_back(-1);
                continue;
            }
            const cTensor& file = iGraph.fTensors[size_t(t)];
            const cTensor& live = *iOurs.tensor(t);
            if (file.fConstant && file.fType == eTensorType::Float32)
                inputs.push_back(w.addConstant("c", file.fDims, {file.floatData(), file.floatData() + file.elements()}));
            else if (file.fConstant && file.fType == eTensorType::Int32)
                inputs.push_back(w.addIntConstant("c", file.fDims, {file.intData(), file.intData() + file.elements()}));
            else if (file.fConstant && file.fType == eTensorType::Int8)
                inputs.push_back(w.addQuantisedConstant("c", eTensorType::Int8, file.fDims,
                                                        {file.int8Data(), file.int8Data() + file.elements()}, file.fQuantization));
            else if (!file.fConstant && live.fType == eTensorType::Float32)
            {
                inputs.push_back(w.addTensor("in" + std::to_string(graphInputs.size()), eTensorType::Float32, live.fDims));
                graphInputs.push_back(inputs.back());
                const uint8_t* raw = static_cast<const uint8_t*>(live.rawData());
                oInputs.push_back({"float32", live.fDims, {raw, raw + live.bytes()}});
            }
            else
                return {};
        }
        for (int32_t t : op.fOutputs)
        {
            if (iOurs.tensor(t)->fType != eTensorType::Float32)
                return {};
            outputs.push_back(w.addTensor("out" + std::to_string(outputs.size()), eTensorType::Float32, iOurs.tensor(t)->fDims));
        }
        if (graphInputs.empty() || !op.fCustomCode.empty())
            return {};
        w.addOperator(op.fCode, inputs, outputs, op.fOptions);
        w.setInputs(graphInputs);
        w.setOutputs(outputs);
        return w.finish();
    }
    // Why YAMNet cannot be compared with TensorFlow Lite here (empty when it can: oBytes then holds
    // the model file).
    std::string yamnetAbsence(std::vector<uint8_t>& oBytes)
    {
        const std::string absent = cLiteRtOracle::absence();
        if (!absent.empty())
            return absent;
        oBytes = fileBytes(kYamnet);
        if (oBytes.empty())
            return kYamnet + " is absent: YAMNet was not compared with TensorFlow Lite";
        return {};
    }
}

TEST(HybridOracle, YamnetScoresAndBestClassesAreTensorFlowLites)
{
    std::vector<uint8_t> bytes;
    const std::string absent = yamnetAbsence(bytes);
    if (!absent.empty())
        GTEST_SKIP() << absent;
    cLoadedModel ours;
    std::string error;
    ASSERT_TRUE(loadModel(bytes, ours, error)) << error;
    const std::vector<std::string> kinds = {"speech", "sine", "noise", "drum"};
    std::vector<cLiteRtCase> cases;
    std::vector<std::vector<float>> mine;
    for (const std::string& kind : kinds)
    {
        const std::vector<float> x = sound(kind);
        ASSERT_EQ(ours.fInterpreter->resizeInputTensor(0, {int32_t(x.size())}), eStatus::Ok);
        ASSERT_EQ(ours.fInterpreter->allocateTensors(), eStatus::Ok);
        std::copy(x.begin(), x.end(), ours.fInterpreter->input(0)->floatData());
        ASSERT_EQ(ours.fInterpreter->invoke(), eStatus::Ok);
        const cTensor& scores = *ours.fInterpreter->output(0);
        mine.emplace_back(scores.floatData(), scores.floatData() + scores.elements());
        const uint8_t* raw = reinterpret_cast<const uint8_t*>(x.data());
        std::vector<std::vector<int32_t>> outputs;
        for (size_t k = 0; k < ours.fInterpreter->outputs().size(); ++k)
            outputs.push_back(ours.fInterpreter->output(k)->fDims);
        cases.push_back({withShapes(bytes, {{int32_t(x.size())}}, outputs), {{"float32", {int32_t(x.size())}, {raw, raw + x.size() * sizeof(float)}}}});
    }
    const std::vector<cLiteRtRun> theirs = cLiteRtOracle::run(cases, makeTempDir());
    for (size_t k = 0; k < kinds.size(); ++k)
    {
        SCOPED_TRACE(kinds[k]);
        ASSERT_TRUE(theirs.at(k).fRan) << theirs[k].fError;
        const std::vector<uint8_t>& raw = theirs[k].fOutputs.at(0).fBytes;
        std::vector<float> expected(raw.size() / sizeof(float));
        std::memcpy(expected.data(), raw.data(), raw.size());
        ASSERT_EQ(expected.size(), mine[k].size());
        float largest = 0.0f, worst = 0.0f;
        for (size_t i = 0; i < expected.size(); ++i)
        {
            largest = std::max(largest, std::fabs(expected[i]));
            worst = std::max(worst, std::fabs(expected[i] - mine[k][i]));
        }
        EXPECT_LE(worst, 1e-5f * largest) << "largest score " << largest;
        EXPECT_EQ(topFive(expected), topFive(mine[k]));
    }
}
// Each float operator of YAMNet alone, on the values our interpreter gave its inputs on the four
// sounds, through TensorFlow Lite: bit for bit its results (so that no layer moves a value that a
// later hybrid layer quantises). RFFT2D and COMPLEX_ABS, on complex values, are compared in
// DelegateArithmeticOracleTest.
TEST(HybridOracle, YamnetOperatorsAloneAreTensorFlowLitesBitForBit)
{
    std::vector<uint8_t> bytes;
    const std::string absent = yamnetAbsence(bytes);
    if (!absent.empty())
        GTEST_SKIP() << absent;
    cLoadedModel ours;
    std::string error;
    ASSERT_TRUE(loadModel(bytes, ours, error)) << error;
    ours.fInterpreter->setPreserveAllTensors(true);  // the operators' inputs and results are read after the invoke
    const cModelGraph& graph = *ours.fGraph;
    std::vector<cLiteRtCase> cases;
    std::vector<std::string> names;
    std::vector<std::vector<std::vector<float>>> mine;
    std::set<int32_t> kinds;
    for (const char* kind : {"speech", "sine", "noise", "drum"})
    {
        const std::vector<float> x = sound(kind);
        ASSERT_EQ(ours.fInterpreter->resizeInputTensor(0, {int32_t(x.size())}), eStatus::Ok);
        ASSERT_EQ(ours.fInterpreter->allocateTensors(), eStatus::Ok);
        std::copy(x.begin(), x.end(), ours.fInterpreter->input(0)->floatData());
        ASSERT_EQ(ours.fInterpreter->invoke(), eStatus::Ok);
        for (size_t k = 0; k < graph.fOperators.size(); ++k)
        {
            cLiteRtCase job;
            job.fModel = operatorAlone(graph, *ours.fInterpreter, k, job.fInputs);
            if (job.fModel.empty())
                continue;
            kinds.insert(graph.fOperators[k].fCode);
            std::vector<std::vector<float>> results;
            for (int32_t t : graph.fOperators[k].fOutputs)
                results.push_back(floatsOf(*ours.fInterpreter->tensor(t)));
            mine.push_back(std::move(results));
            names.push_back(std::string(kind) + ", operator " + std::to_string(k) + " " + builtinOperatorName(graph.fOperators[k].fCode));
            cases.push_back(std::move(job));
        }
    }
    // The float layers of the model: the convolutions, depthwise and dense layers, the window, the
    // logarithm, the mean and the logistic scores.
    for (int32_t code : {eOp_Conv2D, eOp_DepthwiseConv2D, eOp_FullyConnected, eOp_Mul, eOp_Log, eOp_Mean, eOp_Logistic})
        EXPECT_TRUE(kinds.count(code)) << builtinOperatorName(code) << " was not compared";
    const std::vector<cLiteRtRun> theirs = cLiteRtOracle::run(cases, makeTempDir());
    for (size_t n = 0; n < cases.size(); ++n)
    {
        SCOPED_TRACE(names[n]);
        ASSERT_TRUE(theirs.at(n).fRan) << theirs[n].fError;
        ASSERT_EQ(theirs[n].fOutputs.size(), mine[n].size());
        for (size_t k = 0; k < mine[n].size(); ++k)
        {
            const std::vector<uint8_t>& raw = theirs[n].fOutputs[k].fBytes;
            ASSERT_EQ(raw.size(), mine[n][k].size() * sizeof(float));
            size_t differing = 0;
            for (size_t i = 0; i < mine[n][k].size(); ++i)
                differing += std::memcmp(raw.data() + i * sizeof(float), &mine[n][k][i], sizeof(float)) != 0;
            EXPECT_EQ(differing, 0u) << "of " << mine[n][k].size() << " values of result " << k << " differ in their bits";
        }
    }
}
TEST(HybridOracle, EachHybridLayerIsTensorFlowLites)
{
    const std::string absent = cLiteRtOracle::absence();
    if (!absent.empty())
        GTEST_SKIP() << absent;
    const std::vector<cHybridLayerSpec> layers = {
        {"FULLY_CONNECTED symmetric", eOp_FullyConnected, false, false},
        {"FULLY_CONNECTED asymmetric", eOp_FullyConnected, false, true},
        {"FULLY_CONNECTED per channel, symmetric", eOp_FullyConnected, true, false},
        {"FULLY_CONNECTED per channel, asymmetric", eOp_FullyConnected, true, true},
        // The delegate leaves a fused TANH to the runtime's own kernel, which quantises as the
        // options say and applies the TANH to the float results (its own vectorised tanh, a few
        // roundings from the library's: these compare within 1e-5 of the largest value).
        {"FULLY_CONNECTED TANH, symmetric", eOp_FullyConnected, false, false, 3, 2, 1, eActivation_Tanh},
        {"FULLY_CONNECTED TANH, asymmetric", eOp_FullyConnected, false, true, 3, 2, 1, eActivation_Tanh},
        {"FULLY_CONNECTED TANH per channel, symmetric", eOp_FullyConnected, true, false, 3, 2, 1, eActivation_Tanh},
        {"CONV_2D", eOp_Conv2D, false, false},
        {"CONV_2D per channel", eOp_Conv2D, true, false},
        {"CONV_2D 1x1", eOp_Conv2D, false, false, 1, 1},
        {"CONV_2D 1x1 per channel", eOp_Conv2D, true, false, 1, 1},
        {"CONV_2D 1x1 per channel, stride 2", eOp_Conv2D, true, false, 1, 2},
        {"CONV_2D 3x3 per channel, stride 1", eOp_Conv2D, true, false, 3, 1},
        {"CONV_2D grouped", eOp_Conv2D, false, false, 3, 1, 2},
        {"CONV_2D grouped per channel", eOp_Conv2D, true, false, 3, 2, 2},
        {"CONV_2D 1x1 grouped per channel", eOp_Conv2D, true, false, 1, 1, 2},
        {"DEPTHWISE_CONV_2D per channel", eOp_DepthwiseConv2D, true, false},
        {"BATCH_MATMUL symmetric", eOp_BatchMatMul, false, false},
        {"BATCH_MATMUL asymmetric", eOp_BatchMatMul, false, true},
        {"BATCH_MATMUL per channel", eOp_BatchMatMul, true, false},
        {"EMBEDDING_LOOKUP", eOp_EmbeddingLookup, false, false},
        {"EMBEDDING_LOOKUP per row", eOp_EmbeddingLookup, true, false},
    };
    std::vector<cLiteRtCase> cases;
    std::vector<std::vector<float>> mine;
    std::vector<std::string> names;
    std::vector<bool> toTheBit;
    for (const cHybridLayerSpec& layer : layers)
        for (uint32_t seed = 1; seed <= 3; ++seed)
        {
            toTheBit.push_back(layer.fActivation != eActivation_Tanh);
            std::vector<int32_t> dims;
            const std::vector<uint8_t> bytes = hybridLayerModel(layer, seed, dims);
            ASSERT_FALSE(bytes.empty()) << layer.fName;
            cLoadedModel ours;
            std::string error;
            ASSERT_TRUE(loadModel(bytes, ours, error)) << layer.fName << ": " << error;
            cTensor& input = *ours.fInterpreter->input(0);
            std::mt19937 rng(seed * 7);
            std::uniform_real_distribution<float> value(-2.0f, 3.0f);
            const bool rows = layer.fCode == eOp_EmbeddingLookup;
            for (int64_t i = 0; i < input.elements(); ++i)
                if (rows)
                    input.intData()[i] = int32_t((i * 2 + seed) % 5);
                else
                    input.floatData()[i] = value(rng);
            ASSERT_EQ(ours.fInterpreter->invoke(), eStatus::Ok);
            const cTensor& out = *ours.fInterpreter->output(0);
            mine.emplace_back(out.floatData(), out.floatData() + out.elements());
            const uint8_t* raw = static_cast<const uint8_t*>(input.rawData());
            cases.push_back({bytes, {{rows ? "int32" : "float32", dims, {raw, raw + input.bytes()}}}});
            names.push_back(std::string(layer.fName) + " seed " + std::to_string(seed));
        }
    const std::vector<cLiteRtRun> theirs = cLiteRtOracle::run(cases, makeTempDir());
    for (size_t k = 0; k < cases.size(); ++k)
    {
        SCOPED_TRACE(names[k]);
        ASSERT_TRUE(theirs.at(k).fRan) << theirs[k].fError;
        const std::vector<uint8_t>& raw = theirs[k].fOutputs.at(0).fBytes;
        std::vector<float> expected(raw.size() / sizeof(float));
        std::memcpy(expected.data(), raw.data(), raw.size());
        ASSERT_EQ(expected.size(), mine[k].size());
        if (!toTheBit[k])
        {
            float largest = 0.0f, worst = 0.0f;
            for (size_t i = 0; i < expected.size(); ++i)
            {
                largest = std::max(largest, std::fabs(expected[i]));
                worst = std::max(worst, std::fabs(expected[i] - mine[k][i]));
            }
            EXPECT_LE(worst, 1e-5f * largest) << "largest " << largest;
            continue;
        }
        size_t differing = 0, first = 0;
        for (size_t i = 0; i < expected.size(); ++i)
            if (std::memcmp(&expected[i], &mine[k][i], sizeof(float)) != 0 && differing++ == 0)
                first = i;
        EXPECT_EQ(differing, 0u) << differing << " of " << expected.size() << " values differ in their bits, the first at "
                                 << first << ": TensorFlow Lite " << expected[first] << ", ours " << mine[k][first];
    }
}

// uint8 weights under a float input: TensorFlow Lite reads their bytes as int8 whatever their zero
// point, so a dense layer and a convolution give it the same results with zero points 0 and 128,
// neither being the file's values; ours refuses them by name (HybridRecurrentTest).
TEST(HybridOracle, UnsignedWeightsUnderAFloatInputIgnoreTheirZeroPointThere)
{
    const std::string absent = cLiteRtOracle::absence();
    if (!absent.empty())
        GTEST_SKIP() << absent;
    std::vector<cLiteRtCase> cases;
    const std::vector<float> x = {0.5f, -1.25f, 2.0f, 0.75f, -0.5f, 1.0f, 0.25f, -2.0f};
    const uint8_t* raw = reinterpret_cast<const uint8_t*>(x.data());
    for (int32_t code : {eOp_FullyConnected, eOp_Conv2D})
        for (int32_t zero : {0, 128})
        {
            cModelWriter w;
            const bool conv = code == eOp_Conv2D;
            const std::vector<int32_t> inDims = conv ? std::vector<int32_t>{1, 2, 2, 2} : std::vector<int32_t>{2, 4};
            const int32_t in = w.addTensor("x", eTensorType::Float32, inDims);
            const int32_t weights = w.addQuantisedConstant("w", eTensorType::UInt8, conv ? std::vector<int32_t>{2, 1, 1, 2} : std::vector<int32_t>{2, 4},
                                                           conv ? std::vector<int32_t>{200, 30, 140, 250} : std::vector<int32_t>{200, 30, 140, 250, 10, 129, 127, 90},
                                                           {{0.01f}, {zero}, 0});
            const int32_t out = w.addTensor("y", eTensorType::Float32, conv ? std::vector<int32_t>{1, 2, 2, 2} : std::vector<int32_t>{2, 2});
            cOperatorOptions o;
            w.addOperator(code, {in, weights, w.addConstant("b", {2}, {0.125f, -0.25f})}, {out}, o);
            w.setInputs({in});
            w.setOutputs({out});
            cases.push_back({w.finish(), {{"float32", inDims, {raw, raw + x.size() * sizeof(float)}}}});
        }
    const std::vector<cLiteRtRun> theirs = cLiteRtOracle::run(cases, makeTempDir());
    for (size_t k = 0; k < cases.size(); k += 2)
    {
        SCOPED_TRACE(k == 0 ? "FULLY_CONNECTED" : "CONV_2D");
        ASSERT_TRUE(theirs.at(k).fRan && theirs.at(k + 1).fRan) << theirs[k].fError << theirs[k + 1].fError;
        EXPECT_EQ(theirs[k].fOutputs.at(0).fBytes, theirs[k + 1].fOutputs.at(0).fBytes);
        cLoadedModel ours;
        std::string error;
        EXPECT_FALSE(loadModel(cases[k + 1].fModel, ours, error));
        EXPECT_NE(error.find("uint8 weights under a float input are not run"), std::string::npos) << error;
    }
}

namespace
{
    // An LSTM as converters lower it when its state is not kept in variable tensors: per step, the
    // input and the hidden state each through a hybrid FULLY_CONNECTED to the four gates' sums (input,
    // forget, cell, output), added, SPLIT, the gates' LOGISTIC and TANH, the cell's products and sum,
    // the hidden state the output gate times the cell's TANH, and at will a hybrid projection of it.
    // The state and every step's input are graph inputs; every step's hidden state and the last cell
    // state are outputs.
    struct cLoweredLstmSpec
    {
        int32_t fSteps, fBatch, fInputs, fUnits, fProjection;  // fProjection 0: none
        bool fPerChannel, fAsymmetric, fKeepNumDims;
        bool fTanhByLogistic = false;  // tanh(x) as 2 LOGISTIC(2x) - 1, of MUL, LOGISTIC and ADD
    };

    std::vector<uint8_t> loweredLstmModel(const cLoweredLstmSpec& iSpec, uint32_t iSeed)
    {
        std::mt19937 rng(iSeed);
        std::uniform_real_distribution<float> bias(-0.5f, 0.5f), scale(0.004f, 0.02f);
        std::uniform_int_distribution<int32_t> step(-127, 127);
        cModelWriter w;
        int32_t named = 0;  // the wrapper finds outputs by name: each tensor its own
        auto name = [&](const char* iStem) { return iStem + std::to_string(named++); };
        auto matrix = [&](int32_t iRows, int32_t iColumns) {
            cQuantization q;
            for (int32_t r = 0; r < (iSpec.fPerChannel ? iRows : 1); ++r)
            {
                q.fScales.push_back(scale(rng));
                q.fZeroPoints.push_back(0);
            }
            std::vector<int32_t> steps(static_cast<size_t>(iRows * iColumns));
            for (int32_t& s : steps)
                s = step(rng);
            return w.addQuantisedConstant(name("w"), eTensorType::Int8, {iRows, iColumns}, steps, q);
        };
        auto reals = [&](int32_t iCount) {
            std::vector<float> v(static_cast<size_t>(iCount));
            for (float& x : v)
                x = bias(rng);
            return w.addConstant(name("b"), {iCount}, v);
        };
        const int32_t units = iSpec.fUnits, hidden = iSpec.fProjection ? iSpec.fProjection : units;
        const std::vector<int32_t> rows = iSpec.fKeepNumDims ? std::vector<int32_t>{1, iSpec.fBatch} : std::vector<int32_t>{iSpec.fBatch};
        auto dims = [&](int32_t iLast) {
            std::vector<int32_t> d = rows;
            d.push_back(iLast);
            return d;
        };
        cOperatorOptions dense;
        dense.fAsymmetricQuantizeInputs = iSpec.fAsymmetric;
        dense.fKeepNumDims = iSpec.fKeepNumDims;
        auto fullyConnected = [&](int32_t iIn, int32_t iWeights, int32_t iBias, int32_t iOut) {
            const int32_t y = w.addTensor(name("fc"), eTensorType::Float32, dims(iOut));
            w.addOperator(eOp_FullyConnected, {iIn, iWeights, iBias}, {y}, dense);
            return y;
        };
        auto unary = [&](int32_t iCode, int32_t iIn) {
            const int32_t y = w.addTensor(name("u"), eTensorType::Float32, dims(units));
            w.addOperator(iCode, {iIn}, {y});
            return y;
        };
        auto binary = [&](int32_t iCode, int32_t a, int32_t b) {
            const int32_t y = w.addTensor(name("v"), eTensorType::Float32, dims(units));
            w.addOperator(iCode, {a, b}, {y});
            return y;
        };
        const int32_t two = w.addConstant(name("two"), {1}, {2.0f}), minusOne = w.addConstant(name("minus_one"), {1}, {-1.0f});
        auto tanh = [&](int32_t iIn) {
            if (!iSpec.fTanhByLogistic)
                return unary(eOp_Tanh, iIn);
            return binary(eOp_Add, binary(eOp_Mul, two, unary(eOp_Logistic, binary(eOp_Mul, two, iIn))), minusOne);
        };
        const int32_t inputWeights = matrix(4 * units, iSpec.fInputs), stateWeights = matrix(4 * units, hidden);
        const int32_t gateBias = reals(4 * units);
        const int32_t projection = iSpec.fProjection ? matrix(hidden, units) : -1;
        const int32_t projectionBias = iSpec.fProjection ? reals(hidden) : -1;
        const int32_t axis = w.addIntConstant("axis", {}, {int32_t(rows.size())});
        std::vector<int32_t> graphInputs, graphOutputs;
        int32_t h = w.addTensor("h0", eTensorType::Float32, dims(hidden));
        int32_t c = w.addTensor("c0", eTensorType::Float32, dims(units));
        graphInputs = {h, c};
        for (int32_t t = 0; t < iSpec.fSteps; ++t)
        {
            const int32_t x = w.addTensor("x" + std::to_string(t), eTensorType::Float32, dims(iSpec.fInputs));
            graphInputs.push_back(x);
            const int32_t sums = binary(eOp_Add, fullyConnected(x, inputWeights, gateBias, 4 * units),
                                        fullyConnected(h, stateWeights, -1, 4 * units));
            std::vector<int32_t> gates;
            for (int32_t g = 0; g < 4; ++g)
                gates.push_back(w.addTensor(name("g"), eTensorType::Float32, dims(units)));
            cOperatorOptions split;
            split.fNumSplits = 4;
            w.addOperator(eOp_Split, {axis, sums}, gates, split);
            const int32_t in = unary(eOp_Logistic, gates[0]), forget = unary(eOp_Logistic, gates[1]);
            const int32_t cell = tanh(gates[2]), out = unary(eOp_Logistic, gates[3]);
            c = binary(eOp_Add, binary(eOp_Mul, forget, c), binary(eOp_Mul, in, cell));
            h = binary(eOp_Mul, out, tanh(c));
            if (projection >= 0)
                h = fullyConnected(h, projection, projectionBias, hidden);
            graphOutputs.push_back(h);
        }
        graphOutputs.push_back(c);
        w.setInputs(graphInputs);
        w.setOutputs(graphOutputs);
        std::string error;
        std::vector<uint8_t> bytes = finishWithShapes(w, error);
        if (bytes.empty())
            throw std::runtime_error("our interpreter refused the lowered LSTM: " + error);
        return bytes;
    }

    // Our run of the model on random inputs of [-2, 2], and the same case for TensorFlow Lite.
    cLiteRtCase runOurs(const std::vector<uint8_t>& iModel, cLoadedModel& oOurs, uint32_t iSeed)
    {
        std::string error;
        if (!loadModel(iModel, oOurs, error))
            throw std::runtime_error(error);
        std::mt19937 rng(iSeed);
        cLiteRtCase job{iModel, {}};
        for (size_t i = 0; i < oOurs.fInterpreter->inputs().size(); ++i)
        {
            cTensor& input = *oOurs.fInterpreter->input(i);
            fillInput(input, {-2.0f, 2.0f}, rng);
            const uint8_t* raw = static_cast<const uint8_t*>(input.rawData());
            job.fInputs.push_back({"float32", input.fDims, {raw, raw + input.bytes()}});
        }
        if (oOurs.fInterpreter->invoke() != eStatus::Ok)
            throw std::runtime_error("our interpreter failed the invoke");
        return job;
    }

    // The largest difference of our outputs from the other runtime's, over the largest magnitude of
    // theirs; -1 when a shape or size differs.
    double relativeDistance(cInterpreter& iOurs, const cLiteRtRun& iTheirs, bool& oBitForBit)
    {
        oBitForBit = true;
        double worst = 0.0, largest = 0.0;
        if (iTheirs.fOutputs.size() != iOurs.outputs().size())
            return -1.0;
        for (size_t k = 0; k < iOurs.outputs().size(); ++k)
        {
            const cTensor& mine = *iOurs.output(k);
            const std::vector<uint8_t>& raw = iTheirs.fOutputs[k].fBytes;
            if (raw.size() != mine.bytes())
                return -1.0;
            oBitForBit = oBitForBit && std::memcmp(raw.data(), mine.rawData(), raw.size()) == 0;
            for (int64_t i = 0; i < mine.elements(); ++i)
            {
                float theirs;
                std::memcpy(&theirs, raw.data() + size_t(i) * sizeof(float), sizeof theirs);
                largest = std::max(largest, double(std::fabs(theirs)));
                worst = std::max(worst, double(std::fabs(theirs - mine.floatData()[i])));
            }
        }
        return largest > 0.0 ? worst / largest : worst;
    }
}

namespace
{
    // The lowered LSTMs of the tests below: per-tensor and per-row weights, symmetric and asymmetric
    // input quantisation, rows of two dimensions or three (keep_num_dims), with a projection and
    // without, 12 steps of 3 rows; and 40 steps of one row, 64 inputs to 32 cells.
    std::vector<cLoweredLstmSpec> loweredLstmSpecs()
    {
        std::vector<cLoweredLstmSpec> specs;
        for (bool perChannel : {false, true})
            for (bool asymmetric : {false, true})
                for (bool keep : {false, true})
                    for (int32_t projection : {0, 5})
                        specs.push_back({12, 3, 16, 8, projection, perChannel, asymmetric, keep});
        specs.push_back({40, 1, 64, 32, 0, true, true, false});
        specs.push_back({40, 1, 64, 32, 16, false, false, false});
        return specs;
    }

    std::string specName(const cLoweredLstmSpec& iSpec)
    {
        return "lowered LSTM of " + std::to_string(iSpec.fSteps) + " steps, " + std::to_string(iSpec.fBatch) + " rows, " +
               std::to_string(iSpec.fUnits) + " cells" + (iSpec.fProjection ? ", a projection" : "") +
               (iSpec.fPerChannel ? ", weights per row" : "") + (iSpec.fAsymmetric ? ", asymmetric inputs" : "") +
               (iSpec.fKeepNumDims ? ", rows of three dimensions" : "");
    }
}

// Recurrent layers as converters lower them when no variable holds their state (the form TensorFlow
// Lite's WebAssembly build runs: it loads no variable tensors), on hybrid dense layers of every kind
// of quantisation, their tanh the TANH operator or written as 2 LOGISTIC(2x) - 1: every step's hidden
// state and the last cell state TensorFlow Lite's bit for bit. (With the C library's tanh in the
// TANH, a few ulps from the delegate's approximation on half the values, the hybrid layers after it
// carried the difference on.)
TEST(HybridOracle, LoweredRecurrentLayersAreTensorFlowLitesBitForBit)
{
    const std::string absent = cLiteRtOracle::absence();
    if (!absent.empty())
        GTEST_SKIP() << absent;
    std::vector<cLoweredLstmSpec> specs = loweredLstmSpecs();
    const size_t withTanh = specs.size();
    for (size_t m = 0; m < withTanh; ++m)
    {
        specs.push_back(specs[m]);
        specs.back().fTanhByLogistic = true;
    }
    std::vector<cLiteRtCase> cases;
    std::vector<cLoadedModel> ours(specs.size());
    for (size_t m = 0; m < specs.size(); ++m)
        cases.push_back(runOurs(loweredLstmModel(specs[m], uint32_t(m % withTanh)), ours[m], uint32_t(m % withTanh + 100)));
    const std::vector<cLiteRtRun> theirs = cLiteRtOracle::run(cases, makeTempDir());
    for (size_t m = 0; m < specs.size(); ++m)
    {
        SCOPED_TRACE(specName(specs[m]) + (specs[m].fTanhByLogistic ? ", tanh by LOGISTIC" : ""));
        ASSERT_TRUE(theirs.at(m).fRan) << theirs[m].fError;
        bool exact = false;
        const double distance = relativeDistance(*ours[m].fInterpreter, theirs[m], exact);
        EXPECT_GE(distance, 0.0) << "the outputs' shapes differ";
        EXPECT_TRUE(exact) << "largest difference " << distance << " of the largest value";
    }
}

// TensorFlow Lite's relaxed-SIMD WebAssembly build, whose float kernels fuse multiplies and adds as
// TensorFlow Lite natively does on x86-64 and ARM, stands apart from ours (and from its other build,
// which ours matches bit for bit) by what fused roundings move across the hybrid layers' rounding
// steps: the YAMNet copy's scores within 5% of the largest (3.2% measured, on the sine), the lowered
// LSTMs within 1e-5. Skips where Node offers no relaxed SIMD.
TEST(HybridOracle, FusedBuildStandsWithinItsBoundOfOurs)
{
    const std::string absent = cLiteRtOracle::absence(eLiteRtBuild::Fused);
    if (!absent.empty())
        GTEST_SKIP() << absent;
    std::vector<cLiteRtCase> cases;
    std::vector<std::string> names;
    const std::vector<cLoweredLstmSpec> specs = loweredLstmSpecs();
    std::vector<cLoadedModel> ours(specs.size() + 4);
    for (size_t m = 0; m < specs.size(); ++m)
    {
        cases.push_back(runOurs(loweredLstmModel(specs[m], uint32_t(m)), ours[m], uint32_t(m + 100)));
        names.push_back(specName(specs[m]));
    }
    const std::vector<uint8_t> yamnet = fileBytes(kYamnet);
    if (!yamnet.empty())
        for (const char* kind : {"speech", "sine", "noise", "drum"})
        {
            cLoadedModel& model = ours[cases.size()];
            std::string error;
            ASSERT_TRUE(loadModel(yamnet, model, error)) << error;
            const std::vector<float> x = sound(kind);
            ASSERT_EQ(model.fInterpreter->resizeInputTensor(0, {int32_t(x.size())}), eStatus::Ok);
            ASSERT_EQ(model.fInterpreter->allocateTensors(), eStatus::Ok);
            std::copy(x.begin(), x.end(), model.fInterpreter->input(0)->floatData());
            ASSERT_EQ(model.fInterpreter->invoke(), eStatus::Ok);
            std::vector<std::vector<int32_t>> outputs;
            for (size_t k = 0; k < model.fInterpreter->outputs().size(); ++k)
                outputs.push_back(model.fInterpreter->output(k)->fDims);
            const uint8_t* raw = reinterpret_cast<const uint8_t*>(x.data());
            cases.push_back({withShapes(yamnet, {{int32_t(x.size())}}, outputs),
                             {{"float32", {int32_t(x.size())}, {raw, raw + x.size() * sizeof(float)}}}});
            names.push_back(std::string("YAMNet on the ") + kind);
        }
    const std::vector<cLiteRtRun> theirs = cLiteRtOracle::run(cases, makeTempDir(), eLiteRtBuild::Fused);
    for (size_t m = 0; m < cases.size(); ++m)
    {
        SCOPED_TRACE(names[m]);
        ASSERT_TRUE(theirs.at(m).fRan) << theirs[m].fError;
        bool exact = false;
        const double distance = relativeDistance(*ours[m].fInterpreter, theirs[m], exact);
        EXPECT_GE(distance, 0.0) << "the outputs' shapes differ";
        EXPECT_LE(distance, m < specs.size() ? 1e-5 : 0.05);
    }
}

// YAMNet given two minutes of audio (249 frames): 2.1 10^10 steps of work, its weights' at that
// length and beyond the 1.55 10^10 its 3.8 MB of constants allowed alone, run within its bound and
// give TensorFlow Lite's scores.
TEST(HybridOracle, YamnetOnTwoMinutesOfAudioRunsAsTensorFlowLiteRunsIt)
{
    std::vector<uint8_t> bytes;
    const std::string absent = yamnetAbsence(bytes);
    if (!absent.empty())
        GTEST_SKIP() << absent;
    cLoadedModel ours;
    std::string error;
    ASSERT_TRUE(loadModel(bytes, ours, error)) << error;
    // A tone gliding upwards over noise.
    std::vector<float> x(size_t(120 * 16000));
    std::mt19937 rng(120);
    std::normal_distribution<float> noise(0.0f, 0.05f);
    for (size_t i = 0; i < x.size(); ++i)
        x[i] = 0.3f * std::sin(float(i) * 0.05f * (1.0f + float(i / 16000) * 0.1f)) + noise(rng);
    ASSERT_EQ(ours.fInterpreter->resizeInputTensor(0, {int32_t(x.size())}), eStatus::Ok);
    ASSERT_EQ(ours.fInterpreter->allocateTensors(), eStatus::Ok);
    int64_t constantBytes = 0;
    for (const cTensor& tensor : ours.fGraph->fTensors)
        constantBytes += tensor.fConstant ? int64_t(tensor.bytes()) : 0;
    EXPECT_GT(ours.fInterpreter->work(), cModelBounds::forConstantBytes(constantBytes).fWork);
    std::copy(x.begin(), x.end(), ours.fInterpreter->input(0)->floatData());
    ASSERT_EQ(ours.fInterpreter->invoke(), eStatus::Ok);
    const cTensor& scores = *ours.fInterpreter->output(0);
    EXPECT_EQ(scores.fDims, (std::vector<int32_t>{249, 521}));
    std::vector<std::vector<int32_t>> outputs;
    for (size_t k = 0; k < ours.fInterpreter->outputs().size(); ++k)
        outputs.push_back(ours.fInterpreter->output(k)->fDims);
    const uint8_t* raw = reinterpret_cast<const uint8_t*>(x.data());
    const std::vector<cLiteRtRun> theirs = cLiteRtOracle::run(
        {{withShapes(bytes, {{int32_t(x.size())}}, outputs), {{"float32", {int32_t(x.size())}, {raw, raw + x.size() * sizeof(float)}}}}},
        makeTempDir());
    ASSERT_TRUE(theirs.at(0).fRan) << theirs[0].fError;
    EXPECT_EQ(compareResult(scores, theirs[0].fOutputs.at(0).fBytes, 0, "TensorFlow Lite"), "");
}
