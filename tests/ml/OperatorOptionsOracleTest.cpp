// Operator options and versions as TensorFlow Lite's WebAssembly build reads them: TRANSPOSE_CONV's
// fused activation on the delegate's path and on the path of TensorFlow Lite's own kernel, in float,
// int8 and int16; STRIDED_SLICE's offset; a quantized_bias_type that is the bias's; and the refusals
// of what the runtime does not run (an options table of another operator's type, a version past the
// highest it knows, diagonal recurrent weights, sums of another type than the bias), each in its
// own words. Results bit for bit. Skips when Node or the package is
// absent.

#include "LiteRtOracle.h"
#include "OracleComparison.h"
#include "RandomOperatorModels.h"

#include "CollectingReporter.h"
#include "TestSupport.h"

#include "tavrin/inference/interpreter/Interpreter.h"
#include "tavrin/inference/model/ModelWriter.h"
#include "tavrin/inference/model/OperatorNames.h"
#include "tavrin/inference/model/OperatorVersions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>

using namespace Inference;
using namespace QVR::Test;

namespace OptionsOracleRows
{
    // What TensorFlow Lite is expected to do with a row's model.
    enum class eTheirs
    {
        Runs,     // and gives our values, bit for bit
        Refuses,  // with fTheirWords in its message when they are given
        NotAsked  // the model is only what our refusal needs, no model TensorFlow Lite could run
    };

    struct cRow
    {
        std::string fName;
        std::vector<uint8_t> fModel;
        std::vector<cLiteRtTensor> fInputs;         // each graph input's type, shape and raw values
        std::string fOurRefusal;                    // empty: we run it
        eTheirs fTheirs = eTheirs::Runs;
        std::string fTheirWords;
        // The stored values a clamp limits the result to, which it must reach (so that the row shows
        // the activation at work); none for rows without a clamp.
        std::vector<double> fLimits;
    };

    cRow runRow(const std::string& iName, std::vector<uint8_t> iModel, std::vector<cLiteRtTensor> iInputs,
                std::vector<double> iLimits = {})
    {
        cRow row;
        row.fName = iName;
        row.fModel = std::move(iModel);
        row.fInputs = std::move(iInputs);
        row.fLimits = std::move(iLimits);
        return row;
    }

    cRow refusedRow(const std::string& iName, std::vector<uint8_t> iModel, std::vector<cLiteRtTensor> iInputs,
                    const std::string& iOurWords, eTheirs iTheirs, const std::string& iTheirWords = "")
    {
        cRow row = runRow(iName, std::move(iModel), std::move(iInputs));
        row.fOurRefusal = iOurWords;
        row.fTheirs = iTheirs;
        row.fTheirWords = iTheirWords;
        return row;
    }

    template <typename T>
    std::vector<uint8_t> rawBytes(const std::vector<T>& iValues)
    {
        const uint8_t* raw = reinterpret_cast<const uint8_t*>(iValues.data());
        return {raw, raw + iValues.size() * sizeof(T)};
    }

    cLiteRtTensor floats(const std::vector<int32_t>& iDims, const std::vector<float>& iValues)
    {
        return {"float32", iDims, rawBytes(iValues)};
    }

    const char* activationName(int32_t iActivation)
    {
        switch (iActivation)
        {
        case eActivation_Relu: return "RELU";
        case eActivation_ReluN1To1: return "RELU_N1_TO_1";
        case eActivation_Relu6: return "RELU6";
        case eActivation_Tanh: return "TANH";
        default: return "no activation";
        }
    }

    // A float TRANSPOSE_CONV of [1, 3, 3, 3] to two channels, 3x3 at stride 2, whose sums reach well
    // past every clamp. Constant weights go to the default delegate; weights given as a graph input
    // to TensorFlow Lite's own kernel.
    cRow floatTransposeConv(int32_t iActivation, bool iWeightsAsInput)
    {
        std::mt19937 rng(uint32_t(17 + iActivation + (iWeightsAsInput ? 100 : 0)));
        cModelWriter w;
        cOperatorOptions o;
        o.fStrideH = o.fStrideW = 2;
        o.fActivation = iActivation;
        const std::vector<int32_t> filterDims = {2, 3, 3, 3};
        const std::vector<float> weights = uniform(rng, 2 * 3 * 3 * 3, -1.5f, 1.5f);
        const int32_t in = w.addTensor("in", eTensorType::Float32, {1, 3, 3, 3});
        const int32_t filter = iWeightsAsInput ? w.addTensor("filter", eTensorType::Float32, filterDims)
                                               : w.addConstant("filter", filterDims, weights);
        const int32_t shape = w.addIntConstant("shape", {4}, {1, 6, 6, 2});
        const int32_t bias = w.addConstant("bias", {2}, {0.25f, -0.5f});
        const int32_t out = w.addTensor("out", eTensorType::Float32, {1, 6, 6, 2});
        w.addOperator(eOp_TransposeConv, {shape, filter, in, bias}, {out}, o);
        w.setInputs(iWeightsAsInput ? std::vector<int32_t>{in, filter} : std::vector<int32_t>{in});
        w.setOutputs({out});
        cRow row = runRow(std::string("float TRANSPOSE_CONV, ") + activationName(iActivation) +
                              (iWeightsAsInput ? ", TensorFlow Lite's own kernel" : ", the delegate's path"),
                          w.finish(), {floats({1, 3, 3, 3}, uniform(rng, 27, -2.0f, 2.0f))});
        if (iWeightsAsInput)
            row.fInputs.push_back(floats(filterDims, weights));
        if (iActivation == eActivation_Relu6)
            row.fLimits = {0.0, 6.0};
        else if (iActivation == eActivation_ReluN1To1)
            row.fLimits = {-1.0, 1.0};
        return row;
    }

    // int8 [1, 3, 3, 4] to three channels with per-channel weights, or int16 with int8 weights and
    // an int64 bias (16x8), with a fused RELU: the result's lowest stored value is its zero point.
    cRow integerTransposeConv(eTensorType iType)
    {
        const bool sixteen = iType == eTensorType::Int16;
        std::mt19937 rng(sixteen ? 29u : 31u);
        const int32_t channels = 3, depth = 4;
        const float inScale = sixteen ? 1.0f / 512.0f : 0.023f;
        const int32_t inZero = sixteen ? 0 : -7, outZero = sixteen ? 0 : 5;
        cQuantization weightQ, biasQ;
        for (int32_t c = 0; c < channels; ++c)
        {
            weightQ.fScales.push_back(0.004f * float(c + 1));
            weightQ.fZeroPoints.push_back(0);
            biasQ.fScales.push_back(inScale * weightQ.fScales.back());
            biasQ.fZeroPoints.push_back(0);
        }
        cModelWriter w;
        cOperatorOptions o;
        o.fStrideH = o.fStrideW = 2;
        o.fActivation = eActivation_Relu;
        const int32_t shape = w.addIntConstant("shape", {4}, {1, 6, 6, channels});
        const int32_t filter = w.addQuantisedConstant("filter", eTensorType::Int8, {channels, 3, 3, depth},
                                                      uniformInts(rng, size_t(channels * 9 * depth), -127, 127), weightQ);
        const int32_t in = w.addTensor("in", iType, {1, 3, 3, depth}, {{inScale}, {inZero}, 0});
        const std::vector<int32_t> biases = uniformInts(rng, size_t(channels), -3000, 3000);
        const int32_t bias = sixteen ? w.addTypedConstant("bias", eTensorType::Int64, {channels},
                                                          std::vector<int64_t>(biases.begin(), biases.end()), biasQ)
                                     : w.addIntConstant("bias", {channels}, biases, biasQ);
        const int32_t out = w.addTensor("out", iType, {1, 6, 6, channels}, {{sixteen ? 1.0f / 256.0f : 0.061f}, {outZero}, 0});
        w.addOperator(eOp_TransposeConv, {shape, filter, in, bias}, {out}, o);
        w.setInputs({in});
        w.setOutputs({out});
        std::vector<uint8_t> input;
        if (sixteen)
        {
            std::vector<int16_t> values;
            for (int32_t v : uniformInts(rng, size_t(9 * depth), -4000, 4000))
                values.push_back(int16_t(v));
            input = rawBytes(values);
        }
        else
        {
            std::vector<int8_t> values;
            for (int32_t v : uniformInts(rng, size_t(9 * depth), -128, 127))
                values.push_back(int8_t(v));
            input = rawBytes(values);
        }
        return runRow(std::string(sixteen ? "int16" : "int8") + " TRANSPOSE_CONV, RELU", w.finish(),
                      {{sixteen ? "int16" : "int8", {1, 3, 3, depth}, input}}, {double(outZero)});
    }

    // STRIDED_SLICE of a [3, 5] float input, with or without offset (each end counted from its begin).
    cRow stridedSlice(const std::string& iName, const std::vector<int32_t>& iBegin, const std::vector<int32_t>& iEnd,
                      bool iOffset, int32_t iBeginMask = 0)
    {
        cModelWriter w;
        cOperatorOptions o;
        o.fOffset = iOffset;
        o.fBeginMask = iBeginMask;
        const int32_t in = w.addTensor("in", eTensorType::Float32, {3, 5});
        const int32_t out = w.addTensor("out", eTensorType::Float32, {});
        w.addOperator(eOp_StridedSlice,
                      {in, w.addIntConstant("begin", {2}, iBegin), w.addIntConstant("end", {2}, iEnd),
                       w.addIntConstant("strides", {2}, {1, 1})},
                      {out}, o);
        w.setInputs({in});
        w.setOutputs({out});
        std::vector<float> values(15);
        for (size_t i = 0; i < values.size(); ++i)
            values[i] = float(i);
        std::string error;
        return runRow("STRIDED_SLICE, " + iName, finishWithShapes(w, error), {floats({3, 5}, values)});
    }

    // An int8 CONV_2D of [1, 3, 3, 2] to two channels, 1x1, with an int32 bias and the bias type its
    // options name (a file type code: 2 INT32, 4 INT64).
    std::vector<uint8_t> int8Conv(int32_t iQuantizedBiasType)
    {
        cModelWriter w;
        cOperatorOptions o;
        o.fQuantizedBiasType = iQuantizedBiasType;
        const int32_t in = w.addTensor("in", eTensorType::Int8, {1, 3, 3, 2}, {{0.05f}, {-3}, 0});
        const int32_t filter = w.addQuantisedConstant("filter", eTensorType::Int8, {2, 1, 1, 2}, {40, -70, 90, 25}, {{0.01f}, {0}, 0});
        const int32_t bias = w.addIntConstant("bias", {2}, {300, -500}, {{0.0005f}, {0}, 0});
        const int32_t out = w.addTensor("out", eTensorType::Int8, {1, 3, 3, 2}, {{0.02f}, {4}, 0});
        w.addOperator(eOp_Conv2D, {in, filter, bias}, {out}, o);
        w.setInputs({in});
        w.setOutputs({out});
        return w.finish();
    }

    // A float ADD of two [2, 2] inputs, written as the caller shapes it.
    template <typename F>
    std::vector<uint8_t> floatAdd(F iShape)
    {
        cModelWriter w;
        const int32_t a = w.addTensor("a", eTensorType::Float32, {2, 2});
        const int32_t b = w.addTensor("b", eTensorType::Float32, {2, 2});
        const int32_t out = w.addTensor("out", eTensorType::Float32, {2, 2});
        cOperatorOptions o;
        o.fActivation = eActivation_Relu;
        w.addOperator(eOp_Add, {a, b}, {out}, o);
        iShape(w);
        w.setInputs({a, b});
        w.setOutputs({out});
        return w.finish();
    }

    cLiteRtTensor int8Input()
    {
        std::vector<int8_t> values(18);
        for (size_t i = 0; i < values.size(); ++i)
            values[i] = int8_t(int(i) * 14 - 120);
        return {"int8", {1, 3, 3, 2}, rawBytes(values)};
    }

    std::vector<cRow> refusals()
    {
        std::vector<cRow> rows;
        {
            // Its depth multiplier would be read as its fused activation.
            cModelWriter w;
            const int32_t in = w.addTensor("in", eTensorType::Float32, {1, 3, 3, 1});
            const int32_t out = w.addTensor("out", eTensorType::Float32, {1, 3, 3, 1});
            cOperatorOptions o;
            o.fDepthMultiplier = 1;
            w.addOperator(eOp_Conv2D, {in, w.addConstant("filter", {1, 1, 1, 1}, {2.0f}), w.addConstant("bias", {1}, {0.0f})},
                          {out}, o);
            w.writeOptionsAs(eOp_DepthwiseConv2D);
            w.setInputs({in});
            w.setOutputs({out});
            rows.push_back(refusedRow("CONV_2D carrying DepthwiseConv2DOptions", w.finish(),
                                      {floats({1, 3, 3, 1}, std::vector<float>(9, 1.0f))},
                                      "operator 0 (CONV_2D) carries DepthwiseConv2DOptions, not its own Conv2DOptions",
                                      eTheirs::Refuses));
        }
        // TensorFlow Lite takes no options of another type and runs it unclamped; its own runtime's
        // reading of a MulOptions' activation would clamp it.
        const std::vector<cLiteRtTensor> addInputs = {floats({2, 2}, {1.0f, -2.0f, 3.0f, -4.0f}), floats({2, 2}, {0.5f, 0.5f, 0.5f, 0.5f})};
        rows.push_back(refusedRow("ADD carrying MulOptions", floatAdd([](cModelWriter& w) { w.writeOptionsAs(eOp_Mul); }),
                                  addInputs, "operator 0 (ADD) carries MulOptions, not its own AddOptions", eTheirs::Runs));
        {
            cModelWriter w;
            const int32_t in = w.addTensor("in", eTensorType::Float32, {4});
            const int32_t out = w.addTensor("out", eTensorType::Float32, {4});
            w.addOperator(eOp_Relu, {in}, {out});
            w.writeOptionsAs(eOp_Add);
            w.setInputs({in});
            w.setOutputs({out});
            rows.push_back(refusedRow("RELU carrying AddOptions", w.finish(), {floats({4}, {1.0f, -1.0f, 2.0f, -2.0f})},
                                      "operator 0 (RELU) carries AddOptions, though it takes no options table", eTheirs::Runs));
        }
        rows.push_back(refusedRow("ADD of version 99", floatAdd([](cModelWriter& w) { w.setVersion(eOp_Add, 99); }), addInputs,
                                  "operator 0 (ADD) is of version 99: this runtime runs ADD of versions 1 to " +
                                      std::to_string(highestOperatorVersion(eOp_Add)),
                                  eTheirs::Refuses, "Didn't find op for builtin opcode 'ADD' version '99'"));
        rows.push_back(refusedRow("int8 CONV_2D naming INT64 sums over its INT32 bias", int8Conv(4), {int8Input()},
                                  "operator 0 (CONV_2D) names a bias and sums of type INT64 (quantized_bias_type), but its "
                                  "bias is INT32",
                                  eTheirs::NotAsked));
        {
            cModelWriter w;
            const int32_t in = w.addTensor("in", eTensorType::Float32, {1, 2, 3});
            const int32_t out = w.addTensor("out", eTensorType::Float32, {1, 2, 3});
            cOperatorOptions o;
            o.fDiagonalRecurrentTensors = true;
            w.addOperator(eOp_UnidirectionalSequenceLstm, {in}, {out}, o);
            w.setInputs({in});
            w.setOutputs({out});
            rows.push_back(refusedRow("UNIDIRECTIONAL_SEQUENCE_LSTM with diagonal recurrent weights", w.finish(), {},
                                      "operator 0 (UNIDIRECTIONAL_SEQUENCE_LSTM) has diagonal recurrent weights",
                                      eTheirs::NotAsked));
        }
        return rows;
    }

    // The lowest and highest stored value of a result, as doubles.
    std::pair<double, double> storedRange(const cTensor& iTensor)
    {
        double low = 0.0, high = 0.0;
        for (int64_t i = 0; i < iTensor.elements(); ++i)
        {
            const double v = iTensor.fType == eTensorType::Float32 ? double(iTensor.floatData()[i])
                             : iTensor.fType == eTensorType::Int16 ? double(iTensor.int16Data()[i])
                                                                    : double(static_cast<const int8_t*>(iTensor.rawData())[i]);
            low = i == 0 ? v : std::min(low, v);
            high = i == 0 ? v : std::max(high, v);
        }
        return {low, high};
    }
}

TEST(OperatorOptionsOracle, OptionsAreHonouredOrRefusedInWordsAsTensorFlowLiteReadsThem)
{
    using namespace OptionsOracleRows;
    const std::string absent = cLiteRtOracle::absence();
    if (!absent.empty())
        GTEST_SKIP() << absent << ": operator options were not checked against TensorFlow Lite";
    std::vector<cRow> rows;
    for (int32_t activation : {eActivation_Relu6, eActivation_ReluN1To1, eActivation_Tanh})
        for (bool weightsAsInput : {false, true})
            rows.push_back(floatTransposeConv(activation, weightsAsInput));
    rows.push_back(integerTransposeConv(eTensorType::Int8));
    rows.push_back(integerTransposeConv(eTensorType::Int16));
    rows.push_back(runRow("int8 CONV_2D naming INT32 sums, as its bias is", int8Conv(2), {int8Input()}));
    rows.push_back(stridedSlice("offset off", {1, 1}, {3, 4}, false));
    rows.push_back(stridedSlice("offset on", {1, 1}, {2, 3}, true));
    rows.push_back(stridedSlice("offset on from a negative begin, the first axis's begin masked", {2, -3}, {1, 2}, true, 1));
    for (cRow& row : refusals())
        rows.push_back(std::move(row));

    std::vector<cLoadedModel> ours(rows.size());
    std::vector<cLiteRtCase> cases;
    std::vector<size_t> asked;
    for (size_t r = 0; r < rows.size(); ++r)
    {
        const cRow& row = rows[r];
        SCOPED_TRACE(row.fName);
        ASSERT_FALSE(row.fModel.empty());
        std::string error;
        const bool loaded = loadModel(row.fModel, ours[r], error);
        if (!row.fOurRefusal.empty())
        {
            EXPECT_FALSE(loaded);
            EXPECT_NE(error.find(row.fOurRefusal), std::string::npos) << error;
        }
        else
        {
            ASSERT_TRUE(loaded) << error;
        }
        if (row.fTheirs == eTheirs::NotAsked)
            continue;
        if (loaded)
        {
            ASSERT_EQ(ours[r].fInterpreter->inputs().size(), row.fInputs.size());
            for (size_t i = 0; i < row.fInputs.size(); ++i)
            {
                cTensor& input = *ours[r].fInterpreter->input(i);
                ASSERT_EQ(row.fInputs[i].fBytes.size(), input.bytes());
                std::memcpy(input.rawData(), row.fInputs[i].fBytes.data(), input.bytes());
            }
            ASSERT_EQ(ours[r].fInterpreter->invoke(), eStatus::Ok);
        }
        cases.push_back({row.fModel, row.fInputs});
        asked.push_back(r);
    }
    const std::vector<cLiteRtRun> theirs = cLiteRtOracle::run(cases, makeTempDir());
    ASSERT_EQ(theirs.size(), asked.size());
    for (size_t n = 0; n < asked.size(); ++n)
    {
        const cRow& row = rows[asked[n]];
        const cLiteRtRun& run = theirs[n];
        SCOPED_TRACE(row.fName);
        if (row.fTheirs == eTheirs::Refuses)
        {
            EXPECT_FALSE(run.fRan);
            EXPECT_NE(run.fError.find(row.fTheirWords), std::string::npos) << run.fError;
            continue;
        }
        ASSERT_TRUE(run.fRan) << run.fError;
        if (!row.fOurRefusal.empty())
            continue;
        const cTensor& mine = *ours[asked[n]].fInterpreter->output(0);
        ASSERT_EQ(run.fOutputs.size(), 1u);
        EXPECT_EQ(run.fOutputs[0].fDims, mine.fDims);
        const uint8_t* bytes = static_cast<const uint8_t*>(mine.rawData());
        EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + mine.bytes()), run.fOutputs[0].fBytes) << "not TensorFlow Lite's bits";
        if (!row.fLimits.empty())
        {
            // The clamp reached each of its limits: the row shows the activation at work.
            const auto [low, high] = storedRange(mine);
            EXPECT_EQ(low, row.fLimits.front());
            if (row.fLimits.size() > 1)
            {
                EXPECT_EQ(high, row.fLimits.back());
            }
        }
    }
}

// Every operator with a kernel has a highest version; the reader takes that one and refuses the next.
TEST(OperatorOptionsOracle, EveryOperatorRunHasItsHighestVersion)
{
    for (const auto& [code, kernel] : builtinKernels())
    {
        const int32_t highest = highestOperatorVersion(code);
        ASSERT_GT(highest, 0) << builtinOperatorName(code) << " has a kernel but no highest version";
        for (int32_t version : {highest, highest + 1})
        {
            cModelWriter w;
            const int32_t in = w.addTensor("in", eTensorType::Float32, {1});
            const int32_t out = w.addTensor("out", eTensorType::Float32, {1});
            w.addOperator(code, {in}, {out});
            w.setVersion(code, version);
            w.setInputs({in});
            w.setOutputs({out});
            const std::vector<uint8_t> bytes = w.finish();
            cCollectingReporter reporter;
            const std::unique_ptr<cModelGraph> graph = cModelGraph::buildFromBuffer(bytes.data(), bytes.size(), reporter);
            const std::string refusal = " is of version " + std::to_string(version);
            const bool refused = reporter.fText.find(refusal) != std::string::npos;
            EXPECT_EQ(refused, version > highest) << builtinOperatorName(code) << ": " << reporter.fText;
        }
    }
}

// The highest versions of the operators whose later versions added options are TensorFlow Lite's:
// it has a kernel of that version and none of the next. It resolves every operator code of a file
// before it prepares any operator, so each code is probed in a subgraph nothing calls, where its
// kernel is looked up but not prepared on inputs it was not made for. (BATCH_MATMUL is left out: an
// unprepared one there traps the WebAssembly build, which then answers no more models.)
TEST(OperatorOptionsOracle, HighestVersionsAreTensorFlowLites)
{
    const std::string absent = cLiteRtOracle::absence();
    if (!absent.empty())
        GTEST_SKIP() << absent << ": operator versions were not checked against TensorFlow Lite";
    std::vector<std::pair<int32_t, int32_t>> probes;  // code, version
    std::vector<cLiteRtCase> cases;
    for (int32_t code : {eOp_Add, eOp_Sub, eOp_Conv2D, eOp_DepthwiseConv2D, eOp_FullyConnected, eOp_TransposeConv,
                         eOp_StridedSlice, eOp_Gather, eOp_Lstm, eOp_UnidirectionalSequenceLstm,
                         eOp_BidirectionalSequenceLstm, eOp_FakeQuant})
        for (int32_t version : {highestOperatorVersion(code), highestOperatorVersion(code) + 1})
        {
            cModelWriter w;
            const int32_t in = w.addTensor("in", eTensorType::Float32, {1});
            const int32_t out = w.addTensor("out", eTensorType::Float32, {1});
            w.addOperator(eOp_Relu, {in}, {out});
            w.setInputs({in});
            w.setOutputs({out});
            w.addSubgraph();
            const int32_t probeIn = w.addTensor("probe_in", eTensorType::Float32, {1});
            const int32_t probeOut = w.addTensor("probe_out", eTensorType::Float32, {1});
            w.addOperator(code, {probeIn}, {probeOut});
            w.setInputs({probeIn});
            w.setOutputs({probeOut});
            w.setVersion(code, version);
            cases.push_back({w.finish(), {{"float32", {1}, std::vector<uint8_t>(4, 0)}}});
            probes.emplace_back(code, version);
        }
    const std::vector<cLiteRtRun> theirs = cLiteRtOracle::run(cases, makeTempDir());
    ASSERT_EQ(theirs.size(), probes.size());
    for (size_t n = 0; n < probes.size(); ++n)
    {
        const auto [code, version] = probes[n];
        const bool found = theirs[n].fError.find("Didn't find op for builtin opcode") == std::string::npos;
        EXPECT_EQ(found, version == highestOperatorVersion(code))
            << builtinOperatorName(code) << " version " << version << ": " << theirs[n].fError;
    }
}
