// Integer kernels against TensorFlow Lite's WebAssembly build on every stored input value (or pair of
// values), for scales of the kinds converters write: bit for bit. The int16 LOGISTIC, TANH and SOFTMAX
// of 16x8 models, the int8 and uint8 DIV, HARD_SWISH, RESIZE_BILINEAR and the element-wise operators
// (the clamps, ABS, PRELU, SQUARED_DIFFERENCE, RSQRT, SQRT, L2_NORMALIZATION, EXP, LOG, GELU); the int16
// RELU, RELU6, LEAKY_RELU, QUANTIZE, MEAN, SUM, pools and shifted ADD and SUB, and the operators that
// move stored values; the int8 and uint8 LOG_SOFTMAX and the int8 and int16 REDUCE_PROD. Skips when
// Node or the package is absent.

#include "LiteRtOracle.h"
#include "OracleComparison.h"
#include "RandomOperatorModels.h"

#include "TestSupport.h"

#include "tavrin/inference/model/OperatorOptions.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

using namespace Inference;
using namespace QVR::Test;

namespace
{
    struct cOracleCase
    {
        std::string fName;
        std::vector<uint8_t> fModel;
        std::vector<std::vector<uint8_t>> fInputs;  // raw values of each graph input
    };

    cQuantization symmetric(float iScale) { return {{iScale}, {0}, 0}; }

    template <typename T>
    std::vector<uint8_t> rawBytes(const std::vector<T>& iValues)
    {
        const uint8_t* raw = reinterpret_cast<const uint8_t*>(iValues.data());
        return {raw, raw + iValues.size() * sizeof(T)};
    }

    cOracleCase activationCase(int32_t iCode, float iInScale, const std::vector<int32_t>& iDims,
                                   const std::vector<int16_t>& iInput, float iBeta = 1.0f)
    {
        cModelWriter w;
        const int32_t in = w.addTensor("in", eTensorType::Int16, iDims, symmetric(iInScale));
        const int32_t out = w.addTensor("out", eTensorType::Int16, iDims, symmetric(1.0f / 32768.0f));
        cOperatorOptions o;
        o.fBeta = iBeta;
        w.addOperator(iCode, {in}, {out}, o);
        w.setInputs({in});
        w.setOutputs({out});
        const cBuiltinOpResolver resolver;
        return {std::string(resolver.findOp(iCode)->fName) + " input scale " + std::to_string(iInScale) + " beta " +
                    std::to_string(iBeta),
                w.finish(), {rawBytes(iInput)}};
    }

    // Runs every case through both runtimes and reports the values that differ (the first three of each).
    void expectSameResults(const std::vector<cOracleCase>& iModels, const char* iType)
    {
        std::vector<cLiteRtCase> cases;
        std::vector<cLoadedModel> ours(iModels.size());
        for (size_t m = 0; m < iModels.size(); ++m)
        {
            std::string error;
            ASSERT_TRUE(loadModel(iModels[m].fModel, ours[m], error)) << iModels[m].fName << ": " << error;
            std::vector<cLiteRtTensor> inputs;
            for (size_t i = 0; i < ours[m].fInterpreter->inputs().size(); ++i)
            {
                cTensor& input = *ours[m].fInterpreter->input(i);
                const std::vector<uint8_t>& values = iModels[m].fInputs.at(i);
                ASSERT_EQ(values.size(), input.bytes()) << iModels[m].fName;
                std::memcpy(input.rawData(), values.data(), values.size());
                inputs.push_back({iType, input.fDims, values});
            }
            ASSERT_EQ(ours[m].fInterpreter->invoke(), eStatus::Ok) << iModels[m].fName;
            cases.push_back({iModels[m].fModel, inputs});
        }
        const std::vector<cLiteRtRun> theirs = cLiteRtOracle::run(cases, makeTempDir());
        for (size_t m = 0; m < iModels.size(); ++m)
        {
            SCOPED_TRACE(iModels[m].fName);
            ASSERT_TRUE(theirs[m].fRan) << theirs[m].fError;
            const cTensor& result = *ours[m].fInterpreter->output(0);
            const std::vector<uint8_t>& bytes = theirs[m].fOutputs.at(0).fBytes;
            ASSERT_EQ(bytes.size(), result.bytes());
            const size_t width = result.bytes() / size_t(std::max<int64_t>(1, result.elements()));
            const uint8_t* mine = static_cast<const uint8_t*>(const_cast<cTensor&>(result).rawData());
            int differing = 0;
            for (size_t i = 0; i < bytes.size(); i += width)
                differing += std::memcmp(mine + i, bytes.data() + i, width) != 0 ? 1 : 0;
            EXPECT_EQ(differing, 0) << compareResult(result, bytes, 0, "TensorFlow Lite");
        }
    }

    std::vector<int16_t> everyValue()
    {
        std::vector<int16_t> values(65536);
        for (int32_t v = -32768; v <= 32767; ++v)
            values[size_t(v + 32768)] = int16_t(v);
        return values;
    }
}

TEST(Int16ActivationOracle, LogisticTanhAndSoftmaxMatchTensorFlowLiteOnEveryValue)
{
    const std::string absent = cLiteRtOracle::absence();
    if (!absent.empty())
        GTEST_SKIP() << absent << ": the int16 activations were not checked against TensorFlow Lite";
    std::vector<cOracleCase> models;
    // Scales that saturate early or late, one step of the table's input steps, tiny and large ones,
    // and powers of two (within 1e-3), which TensorFlow Lite computes in fixed point instead.
    for (float scale : {3.0f / 32767.0f, 1.0f / 6144.0f, 1.0f / 12000.0f, 0.01f, 1e-5f, 2.5f, 8.0f / 32767.0f,
                        1.0f / 4096.0f, 16.0f / 32767.0f, 1.0f / 1024.0f})
        for (int32_t code : {eOp_Logistic, eOp_Tanh})
            models.push_back(activationCase(code, scale, {65536}, everyValue()));
    // Rows of every length up to 9 and a long one, values spread and close together.
    std::mt19937 rng(7);
    for (float scale : {3.0f / 32767.0f, 10.0f / 32767.0f, 1.0f / 40000.0f})
        for (float beta : {1.0f, 0.5f, 2.0f})
            for (int32_t spread : {32767, 3000})
            {
                std::uniform_int_distribution<int32_t> value(-spread, spread);
                const int32_t depth = 1 + int32_t(models.size() % 9);
                std::vector<int16_t> input(size_t(64 * depth));
                for (int16_t& v : input)
                    v = int16_t(value(rng));
                models.push_back(activationCase(eOp_Softmax, scale, {8, 8, depth}, input, beta));
            }
    const std::vector<int16_t> all = everyValue();
    models.push_back(activationCase(eOp_Softmax, 3.0f / 32767.0f, {2, 300}, {all.begin() + 32000, all.begin() + 32600}));
    expectSameResults(models, "int16");
}

// Every pair of stored values, divisors at their zero point and dividends at theirs included, through
// every fused activation TensorFlow Lite applies; scales giving quotients that saturate and that do not.
// Divisors at their zero point are left out: TensorFlow Lite fails the invoke there.
TEST(IntegerDivOracle, EveryPairOfValuesMatchesTensorFlowLite)
{
    const std::string absent = cLiteRtOracle::absence();
    if (!absent.empty())
        GTEST_SKIP() << absent << ": DIV was not checked against TensorFlow Lite";
    struct cScales
    {
        float fA, fB, fOut;
        int32_t fZeroA, fZeroB, fZeroOut;
    };
    const cScales scales[] = {{0.02f, 0.03f, 0.1f, -3, 5, 2}, {0.5f, 0.004f, 2.0f, 0, -20, -100}, {0.01f, 0.5f, 0.0003f, 12, 0, 0}};
    for (eTensorType type : {eTensorType::Int8, eTensorType::UInt8})
    {
        std::vector<cOracleCase> models;
        const int32_t offset = type == eTensorType::UInt8 ? 128 : 0;
        std::vector<uint8_t> every(256);
        for (int32_t v = 0; v < 256; ++v)
            every[size_t(v)] = uint8_t(v);
        for (const cScales& s : scales)
            for (int32_t activation : {eActivation_None, eActivation_Relu, eActivation_Relu6})
            {
                cModelWriter w;
                const int32_t a = w.addTensor("a", type, {256, 1}, {{s.fA}, {s.fZeroA + offset}, 0});
                const int32_t b = w.addTensor("b", type, {1, 255}, {{s.fB}, {s.fZeroB + offset}, 0});
                const int32_t out = w.addTensor("out", type, {256, 255}, {{s.fOut}, {s.fZeroOut + offset}, 0});
                cOperatorOptions o;
                o.fActivation = activation;
                w.addOperator(eOp_Div, {a, b}, {out}, o);
                w.setInputs({a, b});
                w.setOutputs({out});
                std::vector<uint8_t> divisors;
                for (uint8_t v : every)
                    if (int32_t(type == eTensorType::Int8 ? int8_t(v) : v) != s.fZeroB + offset)
                        divisors.push_back(v);
                models.push_back({"DIV " + std::to_string(s.fA) + " / " + std::to_string(s.fB) + " to " +
                                      std::to_string(s.fOut) + " act " + std::to_string(activation),
                                  w.finish(), {every, divisors}});
            }
        expectSameResults(models, type == eTensorType::Int8 ? "int8" : "uint8");
    }
}
// Every stored value through HARD_SWISH, for scales that bring x + 3 to [0, 6] with a left shift and
// with a right one, outputs finer and coarser than the input.
TEST(IntegerHardSwishOracle, EveryValueMatchesTensorFlowLite)
{
    const std::string absent = cLiteRtOracle::absence();
    if (!absent.empty())
        GTEST_SKIP() << absent << ": HARD_SWISH was not checked against TensorFlow Lite";
    const float scales[][2] = {{0.03f, 0.02f}, {0.1f, 0.12f}, {0.004f, 0.003f}, {0.5f, 0.6f}, {0.02f, 0.05f}};
    for (eTensorType type : {eTensorType::Int8, eTensorType::UInt8})
    {
        const int32_t offset = type == eTensorType::UInt8 ? 128 : 0;
        std::vector<uint8_t> every(256);
        for (int32_t v = 0; v < 256; ++v)
            every[size_t(v)] = uint8_t(v);
        std::vector<cOracleCase> models;
        int32_t zero = -20;
        for (const auto& s : scales)
        {
            cModelWriter w;
            const int32_t in = w.addTensor("in", type, {256}, {{s[0]}, {zero + offset}, 0});
            const int32_t out = w.addTensor("out", type, {256}, {{s[1]}, {-zero / 2 + offset}, 0});
            w.addOperator(eOp_HardSwish, {in}, {out});
            w.setInputs({in});
            w.setOutputs({out});
            models.push_back({"HARD_SWISH " + std::to_string(s[0]) + " to " + std::to_string(s[1]), w.finish(), {every}});
            zero += 9;
        }
        expectSameResults(models, type == eTensorType::Int8 ? "int8" : "uint8");
    }
}

// TensorFlow Lite fails the whole invoke when a divisor is at its zero point; ours, as its int32 DIV
// does, gives 0 there (the output's zero point, within the fused activation's range).
TEST(IntegerDiv, DivisorsAtTheirZeroPointGiveZero)
{
    for (eTensorType type : {eTensorType::Int8, eTensorType::UInt8})
    {
        const int32_t offset = type == eTensorType::UInt8 ? 128 : 0;
        cModelWriter w;
        const int32_t a = w.addTensor("a", type, {4}, {{0.02f}, {-3 + offset}, 0});
        const int32_t b = w.addTensor("b", type, {4}, {{0.03f}, {5 + offset}, 0});
        const int32_t out = w.addTensor("out", type, {4}, {{1.0f}, {7 + offset}, 0});
        w.addOperator(eOp_Div, {a, b}, {out});
        w.setInputs({a, b});
        w.setOutputs({out});
        cLoadedModel model;
        std::string error;
        ASSERT_TRUE(loadModel(w.finish(), model, error)) << error;
        const std::vector<int32_t> dividends = {-128, -3, 0, 127}, divisors = {5, 5, 5, 9};
        for (size_t i = 0; i < 4; ++i)
        {
            static_cast<uint8_t*>(model.fInterpreter->input(0)->rawData())[i] = uint8_t(dividends[i] + offset);
            static_cast<uint8_t*>(model.fInterpreter->input(1)->rawData())[i] = uint8_t(divisors[i] + offset);
        }
        ASSERT_EQ(model.fInterpreter->invoke(), eStatus::Ok);
        const uint8_t* y = static_cast<const uint8_t*>(model.fInterpreter->output(0)->rawData());
        EXPECT_EQ(int32_t(y[0]) - offset, 7);
        EXPECT_EQ(int32_t(y[1]) - offset, 7);
        EXPECT_EQ(int32_t(y[2]) - offset, 7);
        // (127 + 3) 0.02 / (4 0.03) = 21.67 steps above the zero point.
        EXPECT_EQ(int32_t(y[3]) - offset, 7 + 22);
    }
}

namespace
{
    std::vector<uint8_t> resizeModel(eTensorType iType, const std::vector<int32_t>& iIn, const std::vector<int32_t>& iSize,
                                     bool iAlignCorners, bool iHalfPixel, int32_t iZero = 0)
    {
        cModelWriter w;
        const cQuantization q = {{0.05f}, {iZero}, 0};
        const int32_t in = w.addTensor("in", iType, iIn, q);
        const int32_t out = w.addTensor("out", iType, {iIn[0], iSize[0], iSize[1], iIn[3]}, q);
        cOperatorOptions o;
        o.fAlignCorners = iAlignCorners;
        o.fHalfPixelCenters = iHalfPixel;
        w.addOperator(eOp_ResizeBilinear, {in, w.addIntConstant("size", {2}, iSize)}, {out}, o);
        w.setInputs({in});
        w.setOutputs({out});
        return w.finish();
    }
}

// int16 resizes (corners aligned, half-pixel centres, up and down) against TensorFlow Lite, and the
// int8 ones of the same geometries and stored values, which its WebAssembly build hands to its
// delegate (another arithmetic than the int16 kernel's).
TEST(IntegerResizeOracle, Int16AndInt8MatchTensorFlowLite)
{
    const std::string absent = cLiteRtOracle::absence();
    if (!absent.empty())
        GTEST_SKIP() << absent << ": RESIZE_BILINEAR was not checked against TensorFlow Lite";
    struct cGeometry
    {
        std::vector<int32_t> fIn, fSize;
        bool fAlignCorners, fHalfPixel;
    };
    const cGeometry geometries[] = {{{1, 3, 4, 2}, {7, 5}, false, false}, {{2, 5, 5, 3}, {3, 8}, true, false},
                                    {{1, 4, 3, 2}, {9, 7}, false, true},  {{1, 6, 7, 1}, {2, 3}, false, true},
                                    {{1, 2, 2, 4}, {16, 16}, false, false}};
    std::mt19937 rng(3);
    std::uniform_int_distribution<int32_t> wide(-32768, 32767), narrow(-128, 127);
    std::vector<cOracleCase> models;
    std::vector<cLiteRtCase> narrowCases;
    for (const cGeometry& g : geometries)
    {
        const int64_t count = int64_t(g.fIn[0]) * g.fIn[1] * g.fIn[2] * g.fIn[3];
        std::vector<int16_t> values(static_cast<size_t>(count)), small(static_cast<size_t>(count));
        for (size_t i = 0; i < values.size(); ++i)
        {
            values[i] = int16_t(wide(rng));
            small[i] = int16_t(narrow(rng));
        }
        const std::string name = "RESIZE_BILINEAR corners " + std::to_string(g.fAlignCorners) + " half-pixel " +
                                 std::to_string(g.fHalfPixel) + " to " + std::to_string(g.fSize[0]) + "x" + std::to_string(g.fSize[1]);
        const std::vector<uint8_t> model16 = resizeModel(eTensorType::Int16, g.fIn, g.fSize, g.fAlignCorners, g.fHalfPixel);
        models.push_back({name, model16, {rawBytes(values)}});
        models.push_back({name + " (int8 values)", model16, {rawBytes(small)}});
    }
    expectSameResults(models, "int16");

    // The int8 form on the int8 values of the cases above, against TensorFlow Lite's own int8 results
    // (its delegate's arithmetic, which the int16 kernel does not share: see ExactKernelsOracleTest).
    std::vector<cOracleCase> narrowModels;
    for (size_t m = 1; m < models.size(); m += 2)
    {
        const cGeometry& g = geometries[m / 2];
        const int16_t* wide = reinterpret_cast<const int16_t*>(models[m].fInputs[0].data());
        std::vector<int8_t> values(models[m].fInputs[0].size() / sizeof(int16_t));
        for (size_t i = 0; i < values.size(); ++i)
            values[i] = int8_t(wide[i]);
        narrowModels.push_back({models[m].fName + " in int8", resizeModel(eTensorType::Int8, g.fIn, g.fSize, g.fAlignCorners, g.fHalfPixel),
                                {rawBytes(values)}});
    }
    expectSameResults(narrowModels, "int8");
}

// uint8 resizes weigh the stored values in float, add a half and drop the fraction (below the zero
// point as above it): a 2x2 grid to 3x3 with corners aligned keeps the corners, halves the edges and
// quarters the middle.
TEST(IntegerResize, UInt8WeighsStoredValuesAndRoundsHalvesUp)
{
    cLoadedModel model;
    std::string error;
    ASSERT_TRUE(loadModel(resizeModel(eTensorType::UInt8, {1, 2, 2, 1}, {3, 3}, true, false, 128), model, error)) << error;
    const uint8_t values[4] = {100, 101, 30, 44};
    std::memcpy(model.fInterpreter->input(0)->rawData(), values, 4);
    ASSERT_EQ(model.fInterpreter->invoke(), eStatus::Ok);
    const uint8_t* y = static_cast<const uint8_t*>(model.fInterpreter->output(0)->rawData());
    // (100 + 101) / 2 = 100.5, (101 + 44) / 2 = 72.5 and (100 + 101 + 30 + 44) / 4 = 68.75, each with a
    // half added, then truncated.
    const uint8_t expected[9] = {100, 101, 101, 65, 69, 73, 30, 37, 44};
    for (size_t i = 0; i < 9; ++i)
        EXPECT_EQ(int32_t(y[i]), int32_t(expected[i])) << "element " << i;
}

// A 16x8 classifier as converters write one: dense layers with int8 weights per channel and int64
// biases between int16 activations, a LOGISTIC and a TANH with results in steps of 2^-15, and a
// SOFTMAX; every layer integer in both runtimes, so the probabilities agree bit for bit.
TEST(Int16ActivationOracle, SixteenByEightClassifierMatchesTensorFlowLite)
{
    const std::string absent = cLiteRtOracle::absence();
    if (!absent.empty())
        GTEST_SKIP() << absent << ": the 16x8 classifier was not checked against TensorFlow Lite";
    std::mt19937 rng(16);
    std::uniform_int_distribution<int32_t> weight(-127, 127), wide(-2000, 2000);
    cModelWriter w;
    int32_t layerIn = w.addTensor("in", eTensorType::Int16, {2, 12}, symmetric(4.0f / 32767.0f));
    float inScale = 4.0f / 32767.0f;
    int32_t depth = 12;
    auto dense = [&](int32_t iUnits, float iOutScale) {
        cQuantization q, biasQ;
        std::vector<int64_t> biases;
        for (int32_t u = 0; u < iUnits; ++u)
        {
            q.fScales.push_back(0.004f + 0.001f * float(u % 5));
            q.fZeroPoints.push_back(0);
            biasQ.fScales.push_back(q.fScales.back() * inScale);
            biasQ.fZeroPoints.push_back(0);
            biases.push_back(wide(rng) * 8);
        }
        std::vector<int32_t> values(size_t(iUnits * depth));
        for (int32_t& v : values)
            v = weight(rng);
        const int32_t weights = w.addQuantisedConstant("w", eTensorType::Int8, {iUnits, depth}, values, q);
        const int32_t bias = w.addTypedConstant("b", eTensorType::Int64, {iUnits}, biases, biasQ);
        const int32_t out = w.addTensor("dense", eTensorType::Int16, {}, symmetric(iOutScale));
        w.addOperator(eOp_FullyConnected, {layerIn, weights, bias}, {out});
        depth = iUnits;
        return out;
    };
    auto activation = [&](int32_t iCode, int32_t iIn) {
        const int32_t out = w.addTensor("act", eTensorType::Int16, {}, symmetric(1.0f / 32768.0f));
        w.addOperator(iCode, {iIn}, {out});
        inScale = 1.0f / 32768.0f;
        return out;
    };
    layerIn = activation(eOp_Logistic, dense(10, 6.0f / 32767.0f));
    layerIn = activation(eOp_Tanh, dense(8, 3.0f / 32767.0f));
    const int32_t logits = dense(5, 5.0f / 32767.0f);
    const int32_t probabilities = w.addTensor("probabilities", eTensorType::Int16, {}, symmetric(1.0f / 32768.0f));
    w.addOperator(eOp_Softmax, {logits}, {probabilities});
    w.setInputs({0});
    w.setOutputs({probabilities});
    std::string error;
    const std::vector<uint8_t> bytes = finishWithShapes(w, error);
    ASSERT_FALSE(bytes.empty()) << error;
    std::uniform_int_distribution<int32_t> sample(-32768, 32767);
    std::vector<int16_t> input(24);
    for (int16_t& v : input)
        v = int16_t(sample(rng));
    expectSameResults({{"16x8 classifier", bytes, {rawBytes(input)}}}, "int16");
}

namespace
{
    // One operator from an int16 input of iInDims (scale iInScale) to a result stored as iOut.
    cOracleCase sixteenBitCase(const std::string& iName, int32_t iCode, float iInScale, const std::vector<int32_t>& iInDims,
                               eTensorType iOutType, const cQuantization& iOut, const std::vector<int16_t>& iInput,
                               const cOperatorOptions& iOptions = cOperatorOptions(), std::vector<int32_t> iAxes = {})
    {
        cModelWriter w;
        const int32_t in = w.addTensor("in", eTensorType::Int16, iInDims, symmetric(iInScale));
        const int32_t out = w.addTensor("out", iOutType, {}, iOut);
        std::vector<int32_t> inputs = {in};
        if (!iAxes.empty())
            inputs.push_back(w.addIntConstant("axes", {int32_t(iAxes.size())}, iAxes));
        w.addOperator(iCode, inputs, {out}, iOptions);
        w.setInputs({in});
        w.setOutputs({out});
        std::string error;
        std::vector<uint8_t> bytes = finishWithShapes(w, error);
        EXPECT_FALSE(bytes.empty()) << iName << ": " << error;
        return {iName, bytes, {rawBytes(iInput)}};
    }

    std::vector<int16_t> randomValues(size_t iCount, std::mt19937& ioRng)
    {
        std::uniform_int_distribution<int32_t> value(-32768, 32767);
        std::vector<int16_t> values(iCount);
        for (int16_t& v : values)
            v = int16_t(value(ioRng));
        return values;
    }
}

// Every int16 value through RELU, RELU6, LEAKY_RELU and QUANTIZE to int16 and int8 of other scales,
// for outputs finer and coarser than the input (a quarter of the input's steps among them, where
// TensorFlow Lite's double rounding shows); MEAN and SUM over the axes converters reduce.
TEST(Int16RequantisingOracle, ReluLeakyReluQuantizeMeanAndSumMatchTensorFlowLite)
{
    const std::string absent = cLiteRtOracle::absence();
    if (!absent.empty())
        GTEST_SKIP() << absent << ": the int16 requantising kernels were not checked against TensorFlow Lite";
    std::vector<cOracleCase> models;
    const std::vector<int16_t> all = everyValue();
    const float scales[][2] = {{3.0f / 32767.0f, 2.0f / 32767.0f}, {1.0f / 4096.0f, 1.0f / 1024.0f}, {0.01f, 0.0003f}};
    for (const auto& s : scales)
    {
        for (float alpha : {0.01f, 0.2f, 0.3f})
        {
            cOperatorOptions o;
            o.fAlpha = alpha;
            models.push_back(sixteenBitCase("LEAKY_RELU " + std::to_string(s[0]) + " to " + std::to_string(s[1]) + " alpha " +
                                                std::to_string(alpha),
                                            eOp_LeakyRelu, s[0], {65536}, eTensorType::Int16, symmetric(s[1]), all, o));
        }
        for (int32_t code : {eOp_Relu, eOp_Relu6})
            models.push_back(sixteenBitCase(std::string(code == eOp_Relu ? "RELU " : "RELU6 ") + std::to_string(s[0]) + " to " +
                                                std::to_string(s[1]),
                                            code, s[0], {65536}, eTensorType::Int16, symmetric(s[1]), all));
        models.push_back(sixteenBitCase("QUANTIZE int16 " + std::to_string(s[0]) + " to " + std::to_string(s[1]), eOp_Quantize,
                                        s[0], {65536}, eTensorType::Int16, symmetric(s[1]), all));
        models.push_back(sixteenBitCase("QUANTIZE to int8 " + std::to_string(s[0]), eOp_Quantize, s[0], {65536},
                                        eTensorType::Int8, {{s[1] * 200.0f}, {-7}, 0}, all));
    }
    std::mt19937 rng(5);
    struct cReduction
    {
        std::vector<int32_t> fDims, fAxes;
        bool fKeep;
    };
    const cReduction reductions[] = {{{1, 7, 5, 16}, {1, 2}, true}, {{2, 9, 3}, {1}, false}, {{4, 30}, {1}, true},
                                     {{3, 4, 5}, {0, 2}, false}, {{1, 2, 2, 3}, {1, 2}, false}};
    for (const cReduction& r : reductions)
        for (int32_t code : {eOp_Mean, eOp_Sum})
            for (float outScale : {3.0f / 32767.0f, 40.0f / 32767.0f})
            {
                cOperatorOptions o;
                o.fKeepDims = r.fKeep;
                int64_t count = 1;
                for (int32_t d : r.fDims)
                    count *= d;
                models.push_back(sixteenBitCase(std::string(code == eOp_Mean ? "MEAN" : "SUM") + " of " + std::to_string(count) +
                                                    " to " + std::to_string(outScale) + " keep " + std::to_string(r.fKeep),
                                                code, 4.0f / 32767.0f, r.fDims, eTensorType::Int16, symmetric(outScale),
                                                randomValues(size_t(count), rng), o, r.fAxes));
            }
    expectSameResults(models, "int16");
}

// int16 pools (windows cut by SAME padding, every fused activation; results of the input's scale and
// of another, which TensorFlow Lite gives the same stored values) and shape operators, which move the
// stored values.
TEST(Int16PoolOracle, PoolsConcatenationAndReshapeMatchTensorFlowLite)
{
    const std::string absent = cLiteRtOracle::absence();
    if (!absent.empty())
        GTEST_SKIP() << absent << ": the int16 pools were not checked against TensorFlow Lite";
    std::mt19937 rng(9);
    std::vector<cOracleCase> models;
    const float scale = 5.0f / 32767.0f;
    for (int32_t code : {eOp_AveragePool2D, eOp_MaxPool2D})
        for (int32_t activation : {eActivation_None, eActivation_Relu, eActivation_Relu6, eActivation_ReluN1To1})
            for (bool valid : {false, true})
            {
                cOperatorOptions o;
                o.fFilterH = 3;
                o.fFilterW = 2;
                o.fStrideH = 2;
                o.fStrideW = valid ? 1 : 2;
                o.fPaddingValid = valid;
                o.fActivation = activation;
                // A result of another scale keeps the stored values as well (the activation's bounds
                // are in its steps).
                for (float outScale : {scale, 2.0f * scale})
                    models.push_back(sixteenBitCase(std::string(code == eOp_MaxPool2D ? "MAX" : "AVERAGE") + "_POOL_2D act " +
                                                        std::to_string(activation) + " valid " + std::to_string(valid) +
                                                        " to " + std::to_string(outScale),
                                                    code, scale, {2, 7, 6, 3}, eTensorType::Int16, symmetric(outScale),
                                                    randomValues(2 * 7 * 6 * 3, rng), o));
            }
    cModelWriter w;
    const int32_t a = w.addTensor("a", eTensorType::Int16, {2, 3, 4}, symmetric(scale));
    const int32_t b = w.addTensor("b", eTensorType::Int16, {2, 2, 4}, symmetric(scale));
    const int32_t joined = w.addTensor("joined", eTensorType::Int16, {2, 5, 4}, symmetric(scale));
    cOperatorOptions axis;
    axis.fAxis = 1;
    w.addOperator(eOp_Concatenation, {a, b}, {joined}, axis);
    const int32_t flat = w.addTensor("flat", eTensorType::Int16, {4, 10}, symmetric(scale));
    cOperatorOptions shape;
    shape.fHasNewShape = true;
    shape.fNewShape = {4, 10};
    w.addOperator(eOp_Reshape, {joined, w.addIntConstant("shape", {2}, {4, 10})}, {flat}, shape);
    w.setInputs({a, b});
    w.setOutputs({flat});
    models.push_back({"CONCATENATION and RESHAPE", w.finish(), {rawBytes(randomValues(24, rng)), rawBytes(randomValues(16, rng))}});
    expectSameResults(models, "int16");
}

// int16 ADD and SUB of power-of-two scales, shifted as TensorFlow Lite shifts them: one operand finer
// than the output, the other at its scale, either way round, broadcast and not, through each fused
// activation; and the same scales with the shifts switched off in the options, which multiply.
TEST(Int16ShiftedSumOracle, AddAndSubOfPowerOfTwoScalesMatchTensorFlowLite)
{
    const std::string absent = cLiteRtOracle::absence();
    if (!absent.empty())
        GTEST_SKIP() << absent << ": the shifted int16 sums were not checked against TensorFlow Lite";
    std::mt19937 rng(11);
    std::vector<cOracleCase> models;
    // Every value of the first operand against a spread of the second, which the rows pair.
    const std::vector<int16_t> all = everyValue();
    for (int32_t code : {eOp_Add, eOp_Sub})
        for (int32_t shift : {0, 1, 3, 15})
            for (bool firstFine : {false, true})
                for (int32_t activation : {eActivation_None, eActivation_Relu, eActivation_Relu6})
                    for (bool pot : {true, false})
                    {
                        if (!pot && (shift == 15 || activation != eActivation_None))
                            continue;
                        const float coarse = std::ldexp(1.0f, -12), fine = std::ldexp(1.0f, -12 - shift);
                        // TensorFlow Lite aborts on a broadcast ADD of this form (its kernel has no
                        // broadcasting one); its SUB broadcasts.
                        const bool broadcast = shift == 1 && code == eOp_Sub;
                        cModelWriter w;
                        const int32_t x = w.addTensor("x", eTensorType::Int16, {256, 256}, symmetric(firstFine ? fine : coarse));
                        const int32_t y = w.addTensor("y", eTensorType::Int16, {broadcast ? 1 : 256, 256},
                                                      symmetric(firstFine ? coarse : fine));
                        const int32_t out = w.addTensor("out", eTensorType::Int16, {256, 256}, symmetric(coarse));
                        cOperatorOptions o;
                        o.fActivation = activation;
                        o.fPotScaleInt16 = pot;
                        w.addOperator(code, {x, y}, {out}, o);
                        w.setInputs({x, y});
                        w.setOutputs({out});
                        models.push_back({std::string(code == eOp_Add ? "ADD" : "SUB") + " shift " + std::to_string(shift) +
                                              (firstFine ? " of the first" : " of the second") + " act " +
                                              std::to_string(activation) + (broadcast ? " broadcast" : "") +
                                              (pot ? "" : " multiplied"),
                                          w.finish(), {rawBytes(all), rawBytes(randomValues(broadcast ? 256 : 65536, rng))}});
                    }
    expectSameResults(models, "int16");
}

// The operators that move elements keep the stored values whatever scale the result is given, as
// TensorFlow Lite's do (shown in int16: its WebAssembly build hands int8 moves to XNNPACK, which
// refuses that form); int8 and int16, a PAD and a PACK of one set of parameters.
TEST(IntegerMovingOracle, MovesKeepTheStoredValuesAsTensorFlowLiteDoes)
{
    const std::string absent = cLiteRtOracle::absence();
    if (!absent.empty())
        GTEST_SKIP() << absent << ": the moving operators were not checked against TensorFlow Lite";
    std::mt19937 rng(13);
    for (eTensorType type : {eTensorType::Int8, eTensorType::Int16})
    {
        const bool wide = type == eTensorType::Int16;
        // The WebAssembly build hands int8 moves to XNNPACK, which refuses results of other parameters.
        const cQuantization in = {{0.02f}, {wide ? 0 : 3}, 0}, other = wide ? cQuantization{{0.05f}, {0}, 0} : in;
        std::vector<cOracleCase> models;
        // The data is input iDataAt among the constant int32 lists; iInputs extra data inputs (PACK).
        auto add = [&](const std::string& iName, int32_t iCode, const std::vector<int32_t>& iDims,
                       const std::vector<std::vector<int32_t>>& iLists, size_t iDataAt, const cQuantization& iOut,
                       const cOperatorOptions& iOptions = cOperatorOptions(), int32_t iOutputs = 1, int32_t iInputs = 1) {
            cModelWriter w;
            std::vector<int32_t> inputs, data;
            for (const std::vector<int32_t>& list : iLists)
                inputs.push_back(w.addIntConstant("ints", iCode == eOp_Pad ? std::vector<int32_t>{int32_t(iDims.size()), 2}
                                                                            : std::vector<int32_t>{int32_t(list.size())},
                                                  list));
            for (int32_t k = 0; k < iInputs; ++k)
            {
                data.push_back(w.addTensor("x" + std::to_string(k), type, iDims, in));
                inputs.insert(inputs.begin() + std::ptrdiff_t(iDataAt + size_t(k)), data.back());
            }
            std::vector<int32_t> outputs;
            for (int32_t k = 0; k < iOutputs; ++k)
                outputs.push_back(w.addTensor("out", type, {}, iOut));
            w.addOperator(iCode, inputs, outputs, iOptions);
            w.setInputs(data);
            w.setOutputs({outputs.back()});
            std::string error;
            const std::vector<uint8_t> bytes = finishWithShapes(w, error);
            ASSERT_FALSE(bytes.empty()) << iName << ": " << error;
            int64_t count = 1;
            for (int32_t d : iDims)
                count *= d;
            std::vector<std::vector<uint8_t>> raws;
            for (int32_t k = 0; k < iInputs; ++k)
            {
                std::vector<uint8_t> raw;
                for (int16_t v : randomValues(size_t(count), rng))
                    if (wide)
                        raw.insert(raw.end(), {uint8_t(uint16_t(v) & 0xff), uint8_t(uint16_t(v) >> 8)});
                    else
                        raw.push_back(uint8_t(v));
                raws.push_back(raw);
            }
            models.push_back({iName, bytes, raws});
        };
        add("TRANSPOSE", eOp_Transpose, {2, 3, 4}, {{2, 0, 1}}, 0, other);
        add("SLICE", eOp_Slice, {3, 5}, {{1, 1}, {2, 3}}, 0, other);
        add("STRIDED_SLICE", eOp_StridedSlice, {4, 6}, {{0, 1}, {4, 6}, {2, 2}}, 0, other);
        cOperatorOptions split;
        split.fNumSplits = 2;
        add("SPLIT", eOp_Split, {4, 6}, {{1}}, 1, other, split, 2);
        add("PAD", eOp_Pad, {2, 3}, {{1, 0, 2, 1}}, 0, in);
        cOperatorOptions pack;
        pack.fCount = 2;
        pack.fAxis = 1;
        add("PACK", eOp_Pack, {2, 3}, {}, 0, in, pack, 1, 2);
        expectSameResults(models, wide ? "int16" : "int8");
    }
}

// TensorFlow Lite joins int16 inputs of other scales than the output's as they are stored (it has no
// int16 rescaling); so does ours.
TEST(IntegerMovingOracle, Int16ConcatenationKeepsTheStoredValuesOfOtherScales)
{
    const std::string absent = cLiteRtOracle::absence();
    if (!absent.empty())
        GTEST_SKIP() << absent << ": the int16 concatenation was not checked against TensorFlow Lite";
    std::mt19937 rng(3);
    cModelWriter w;
    const int32_t a = w.addTensor("a", eTensorType::Int16, {2, 3}, symmetric(0.01f));
    const int32_t b = w.addTensor("b", eTensorType::Int16, {2, 2}, symmetric(0.03f));
    const int32_t out = w.addTensor("out", eTensorType::Int16, {2, 5}, symmetric(0.02f));
    cOperatorOptions axis;
    axis.fAxis = 1;
    w.addOperator(eOp_Concatenation, {a, b}, {out}, axis);
    w.setInputs({a, b});
    w.setOutputs({out});
    expectSameResults({{"concat", w.finish(), {rawBytes(randomValues(6, rng)), rawBytes(randomValues(4, rng))}}}, "int16");
}

namespace
{
    // One operator on every stored value (a [256, 1] input; for a binary operator, against a [1, 256]
    // second operand of its own parameters, every pair), for scales finer, coarser and close to each
    // other's, zero points spread. PRELU's alpha is the [256] last dimension of a [256, 256] input.
    std::vector<cOracleCase> everyValueCases(int32_t iCode, eTensorType iType, bool iBinary,
                                             const cOperatorOptions& iOptions = cOperatorOptions(), bool iLowestZero = false)
    {
        const int32_t offset = iType == eTensorType::UInt8 ? 128 : 0;
        const bool prelu = iCode == eOp_Prelu;
        std::vector<uint8_t> every(256), repeated, counting;
        for (int32_t v = 0; v < 256; ++v)
        {
            every[size_t(v)] = uint8_t(v);
            repeated.insert(repeated.end(), 256, uint8_t(v));
        }
        counting = repeated;
        for (size_t i = 0; i < counting.size(); ++i)
            counting[i] = uint8_t(i);
        struct cScales
        {
            float fIn, fOther, fOut;
            int32_t fZeroIn, fZeroOther, fZeroOut;
        };
        const cScales scales[] = {{0.03f, 0.039f, 0.02f, -20, -13, 5},   {0.0111f, 0.0144f, 0.046f, -7, 0, -4},
                                  {0.087f, 0.11f, 0.0082f, -50, 3, 30},  {0.0033f, 0.0043f, 0.0026f, 20, 27, 8},
                                  {0.219f, 0.284f, 0.102f, -25, -18, -35}, {0.05f, 0.05f, 0.05f, 10, 10, -10}};
        const cBuiltinOpResolver resolver;
        std::vector<cOracleCase> models;
        for (const cScales& s : scales)
        {
            cModelWriter w;
            const int32_t zeroIn = iLowestZero ? -128 : s.fZeroIn;
            const int32_t in = w.addTensor("in", iType, {256, prelu ? 256 : 1}, {{s.fIn}, {zeroIn + offset}, 0});
            const int32_t other = iBinary ? w.addTensor("other", iType, {prelu ? 256 : 1, 256},
                                                        {{prelu ? s.fOther / 8.0f : s.fOther}, {s.fZeroOther + offset}, 0})
                                          : -1;
            const int32_t out = w.addTensor("out", iType, {256, iBinary ? 256 : 1}, {{s.fOut}, {s.fZeroOut + offset}, 0});
            w.addOperator(iCode, iBinary ? std::vector<int32_t>{in, other} : std::vector<int32_t>{in}, {out}, iOptions);
            w.setInputs(iBinary ? std::vector<int32_t>{in, other} : std::vector<int32_t>{in});
            w.setOutputs({out});
            std::vector<std::vector<uint8_t>> inputs{prelu ? repeated : every};
            if (iBinary)
                inputs.push_back(prelu ? counting : every);
            models.push_back({std::string(resolver.findOp(iCode)->fName) + " " + std::to_string(s.fIn) + " to " +
                                  std::to_string(s.fOut),
                              w.finish(), inputs});
        }
        return models;
    }
}

// The clamps, ABS (int8: TensorFlow Lite takes no uint8 one), PRELU and SQUARED_DIFFERENCE (int8
// only there as well) on every stored value or pair of values.
TEST(IntegerElementwiseOracle, EveryValueMatchesTensorFlowLite)
{
    const std::string absent = cLiteRtOracle::absence();
    if (!absent.empty())
        GTEST_SKIP() << absent << ": the element-wise integer kernels were not checked against TensorFlow Lite";
    for (eTensorType type : {eTensorType::Int8, eTensorType::UInt8})
    {
        std::vector<cOracleCase> models;
        for (int32_t code : {eOp_Relu, eOp_Relu6, eOp_ReluN1To1, eOp_Relu0To1, eOp_Abs, eOp_Prelu, eOp_SquaredDifference})
        {
            if (type == eTensorType::UInt8 && (code == eOp_Abs || code == eOp_SquaredDifference))
                continue;
            const std::vector<cOracleCase> cases =
                everyValueCases(code, type, code == eOp_Prelu || code == eOp_SquaredDifference);
            models.insert(models.end(), cases.begin(), cases.end());
        }
        expectSameResults(models, type == eTensorType::Int8 ? "int8" : "uint8");
    }
}

// RSQRT and SQRT of int8 values at or above the input's zero point (TensorFlow Lite fails RSQRT's
// invoke below it), the zero point itself included, for inputs of every stored value from the
// lowest and from higher zero points.
TEST(IntegerElementwiseOracle, RsqrtAndSqrtOfEveryValueMatchTensorFlowLite)
{
    const std::string absent = cLiteRtOracle::absence();
    if (!absent.empty())
        GTEST_SKIP() << absent << ": RSQRT and SQRT were not checked against TensorFlow Lite";
    struct cScales
    {
        float fIn, fOut;
        int32_t fZeroIn, fZeroOut;
    };
    const cScales scales[] = {{0.03f, 0.02f, -128, -100}, {0.0111f, 0.046f, -128, 0},   {0.087f, 0.0082f, -60, -128},
                              {0.0033f, 0.26f, -128, 10}, {0.219f, 0.0102f, 20, -128}, {1.7f, 0.001f, -128, -128},
                              {0.0005f, 0.4f, -90, 5}};
    std::vector<cOracleCase> models;
    for (int32_t code : {eOp_Rsqrt, eOp_Sqrt})
        for (const cScales& s : scales)
        {
            cModelWriter w;
            const int32_t in = w.addTensor("in", eTensorType::Int8, {256}, {{s.fIn}, {s.fZeroIn}, 0});
            const int32_t out = w.addTensor("out", eTensorType::Int8, {256}, {{s.fOut}, {s.fZeroOut}, 0});
            w.addOperator(code, {in}, {out});
            w.setInputs({in});
            w.setOutputs({out});
            std::vector<uint8_t> values(256);
            for (int32_t v = -128; v < 128; ++v)
                values[size_t(v + 128)] = uint8_t(int8_t(std::max(v, s.fZeroIn)));
            models.push_back({std::string(code == eOp_Rsqrt ? "RSQRT " : "SQRT ") + std::to_string(s.fIn) + " to " +
                                  std::to_string(s.fOut),
                              w.finish(), {values}});
        }
    expectSameResults(models, "int8");
}

// L2_NORMALIZATION to steps of 1/128: rows of every length up to 9 and long ones, values spread and
// close together, rows all at the zero point, and a row of every stored value.
TEST(IntegerElementwiseOracle, L2NormalizationMatchesTensorFlowLite)
{
    const std::string absent = cLiteRtOracle::absence();
    if (!absent.empty())
        GTEST_SKIP() << absent << ": L2_NORMALIZATION was not checked against TensorFlow Lite";
    std::mt19937 rng(12);
    for (eTensorType type : {eTensorType::Int8, eTensorType::UInt8})
    {
        const int32_t offset = type == eTensorType::UInt8 ? 128 : 0;
        std::vector<cOracleCase> models;
        int32_t inZero = -30;
        for (int32_t depth : {1, 2, 3, 4, 5, 6, 7, 8, 9, 64, 256, 1000})
            for (int32_t spread : {127, 6})
            {
                inZero = (inZero + 47) % 100 - 50;
                cModelWriter w;
                const int32_t in = w.addTensor("in", type, {6, depth}, {{0.05f}, {inZero + offset}, 0});
                const int32_t out = w.addTensor("out", type, {6, depth}, {{1.0f / 128.0f}, {offset}, 0});
                w.addOperator(eOp_L2Normalization, {in}, {out});
                w.setInputs({in});
                w.setOutputs({out});
                std::uniform_int_distribution<int32_t> value(std::max(-128, inZero - spread), std::min(127, inZero + spread));
                std::vector<uint8_t> values(size_t(6 * depth));
                for (size_t i = 0; i < values.size(); ++i)
                {
                    const size_t row = i / size_t(depth);
                    const int32_t v = row == 0 ? inZero : row == 1 ? int32_t(i % 256) - 128 : value(rng);
                    values[i] = uint8_t(v + offset);
                }
                models.push_back({"L2_NORMALIZATION depth " + std::to_string(depth) + " spread " + std::to_string(spread),
                                  w.finish(), {values}});
            }
        expectSameResults(models, type == eTensorType::Int8 ? "int8" : "uint8");
    }
}

// EXP and LOG (int8: TensorFlow Lite takes no uint8 form; LOG's inputs from zero up) and both forms
// of GELU through tables of every stored value.
TEST(IntegerElementwiseOracle, TabulatedFunctionsMatchTensorFlowLite)
{
    const std::string absent = cLiteRtOracle::absence();
    if (!absent.empty())
        GTEST_SKIP() << absent << ": EXP, LOG and GELU were not checked against TensorFlow Lite";
    for (eTensorType type : {eTensorType::Int8, eTensorType::UInt8})
    {
        std::vector<cOracleCase> models;
        auto add = [&](const std::vector<cOracleCase>& iCases) { models.insert(models.end(), iCases.begin(), iCases.end()); };
        if (type == eTensorType::Int8)
        {
            add(everyValueCases(eOp_Exp, type, false));
            add(everyValueCases(eOp_Log, type, false, cOperatorOptions(), true));
        }
        cOperatorOptions approximate;
        approximate.fApproximate = true;
        add(everyValueCases(eOp_Gelu, type, false));
        add(everyValueCases(eOp_Gelu, type, false, approximate));
        expectSameResults(models, type == eTensorType::Int8 ? "int8" : "uint8");
    }
}

// LOG_SOFTMAX of every pair of stored values as a row of two, and random rows of every length up to
// 9 and long ones, values spread and close together, for input scales fine and coarse.
TEST(IntegerLogSoftmaxOracle, RowsMatchTensorFlowLite)
{
    const std::string absent = cLiteRtOracle::absence();
    if (!absent.empty())
        GTEST_SKIP() << absent << ": the integer LOG_SOFTMAX was not checked against TensorFlow Lite";
    std::mt19937 rng(21);
    for (eTensorType type : {eTensorType::Int8, eTensorType::UInt8})
    {
        const int32_t offset = type == eTensorType::UInt8 ? 128 : 0;
        std::vector<cOracleCase> models;
        auto add = [&](float iScale, int32_t iZero, int32_t iRows, int32_t iDepth, const std::vector<uint8_t>& iValues) {
            cModelWriter w;
            const int32_t in = w.addTensor("in", type, {iRows, iDepth}, {{iScale}, {iZero + offset}, 0});
            const int32_t out = w.addTensor("out", type, {iRows, iDepth}, {{16.0f / 256.0f}, {127 + offset}, 0});
            w.addOperator(eOp_LogSoftmax, {in}, {out});
            w.setInputs({in});
            w.setOutputs({out});
            models.push_back({"LOG_SOFTMAX scale " + std::to_string(iScale) + " depth " + std::to_string(iDepth),
                              w.finish(), {iValues}});
        };
        std::vector<uint8_t> pairs(65536 * 2);
        for (size_t i = 0; i < 65536; ++i)
        {
            pairs[2 * i] = uint8_t(i >> 8);
            pairs[2 * i + 1] = uint8_t(i);
        }
        const float scales[] = {0.0039f, 0.02f, 0.0625f, 0.1f, 0.35f, 1.5f};
        int32_t zero = -40;
        for (float scale : scales)
        {
            zero = (zero + 37) % 90 - 45;
            add(scale, zero, 65536, 2, pairs);
            for (int32_t depth : {1, 3, 4, 5, 6, 7, 8, 9, 100, 1000})
                for (int32_t spread : {127, 8})
                {
                    std::uniform_int_distribution<int32_t> value(-spread, spread);
                    std::vector<uint8_t> values(size_t(16 * depth));
                    for (uint8_t& v : values)
                        v = uint8_t(std::min(127, std::max(-128, value(rng) + zero)) + offset);
                    add(scale, zero, 16, depth, values);
                }
        }
        expectSameResults(models, type == eTensorType::Int8 ? "int8" : "uint8");
    }
}

// REDUCE_PROD of int8 and int16 values over one axis, several (one twice) and all, for scales whose
// products stay within the output's range and ones that saturate.
TEST(IntegerReduceProdOracle, ProductsMatchTensorFlowLite)
{
    const std::string absent = cLiteRtOracle::absence();
    if (!absent.empty())
        GTEST_SKIP() << absent << ": the integer REDUCE_PROD was not checked against TensorFlow Lite";
    std::mt19937 rng(22);
    struct cShape
    {
        std::vector<int32_t> fDims, fAxes;
    };
    const cShape shapes[] = {{{64, 2}, {1}}, {{64, 3}, {1}}, {{8, 64}, {0}}, {{64, 7}, {-1}}, {{4, 16, 3}, {0, 2}},
                             {{2, 3, 4}, {0, 1, 2}}, {{64, 5}, {0, 1}}, {{16, 4, 2}, {1, 1}}};
    struct cScales
    {
        float fIn, fOut;
        int32_t fZeroIn, fZeroOut;
    };
    const cScales scales[] = {{0.02f, 0.02f, 0, 0}, {0.05f, 0.001f, -10, 3}, {0.1f, 0.5f, 20, -7}, {0.008f, 0.0001f, -3, 0}};
    for (eTensorType type : {eTensorType::Int8, eTensorType::Int16})
    {
        const bool wide = type == eTensorType::Int16;
        std::vector<cOracleCase> models;
        for (const cShape& shape : shapes)
            for (const cScales& s : scales)
            {
                cModelWriter w;
                const float inScale = wide ? s.fIn / 256.0f : s.fIn;
                const float outScale = wide ? s.fOut / 256.0f : s.fOut;
                const int32_t in = w.addTensor("in", type, shape.fDims, {{inScale}, {wide ? 0 : s.fZeroIn}, 0});
                const int32_t axes = w.addIntConstant("axes", {int32_t(shape.fAxes.size())}, shape.fAxes);
                std::vector<int32_t> outDims;
                int64_t count = 1;
                for (size_t d = 0; d < shape.fDims.size(); ++d)
                {
                    count *= shape.fDims[d];
                    bool reduced = false;
                    for (int32_t a : shape.fAxes)
                        reduced = reduced || (a + int32_t(shape.fDims.size())) % int32_t(shape.fDims.size()) == int32_t(d);
                    if (!reduced)
                        outDims.push_back(shape.fDims[d]);
                }
                const int32_t out = w.addTensor("out", type, outDims, {{outScale}, {wide ? 0 : s.fZeroOut}, 0});
                w.addOperator(eOp_ReduceProd, {in, axes}, {out});
                w.setInputs({in});
                w.setOutputs({out});
                std::uniform_int_distribution<int32_t> value(wide ? -32768 : -128, wide ? 32767 : 127);
                std::vector<uint8_t> values;
                if (wide)
                {
                    std::vector<int16_t> v(static_cast<size_t>(count));
                    for (int16_t& x : v)
                        x = int16_t(value(rng));
                    values = rawBytes(v);
                }
                else
                    for (int64_t i = 0; i < count; ++i)
                        values.push_back(uint8_t(value(rng)));
                models.push_back({"REDUCE_PROD " + std::to_string(shape.fDims.size()) + "-d axes " +
                                      std::to_string(shape.fAxes.size()) + " scale " + std::to_string(s.fIn),
                                  w.finish(), {values}});
            }
        expectSameResults(models, wide ? "int16" : "int8");
    }
}

// int8 ELU as the WebAssembly build's delegate tabulates it (expm1, rounding halves to even after the
// zero point is added), on every stored value at scales and zero points where roundings part.
// (TensorFlow Lite refuses uint8 ELU.)
TEST(Int8EluOracle, EveryStoredValueMatchesTensorFlowLite)
{
    const std::string absent = cLiteRtOracle::absence();
    if (!absent.empty())
        GTEST_SKIP() << absent;
    std::vector<cOracleCase> models;
    for (const float inScale : {0.01f, 0.03125f, 0.05f, 0.1f})
        for (const float outScale : {0.0078125f, 0.02f, 0.05f})
            for (const int32_t inZero : {-30, 0, 17})
            {
                cModelWriter w;
                const int32_t in = w.addTensor("in", eTensorType::Int8, {256}, {{inScale}, {inZero}, 0});
                const int32_t out = w.addTensor("out", eTensorType::Int8, {256}, {{outScale}, {-5}, 0});
                w.addOperator(eOp_Elu, {in}, {out});
                w.setInputs({in});
                w.setOutputs({out});
                std::vector<uint8_t> values(256);
                for (int32_t v = 0; v < 256; ++v)
                    values[size_t(v)] = uint8_t(v);
                models.push_back({"ELU scales " + std::to_string(inScale) + " -> " + std::to_string(outScale) +
                                      " zero point " + std::to_string(inZero),
                                  w.finish(), {values}});
            }
    expectSameResults(models, "int8");
}

// The int8 and uint8 function tables at scales where some entry lies within a hair of half an output
// step, so that computing it in float or double, adding the zero point before or after rounding, or
// another formula of the function sends it the other way: LOGISTIC and TANH (the delegate's tables),
// both GELUs, ELU, EXP and LOG (every stored value, negative ones too), HARD_SWISH and LEAKY_RELU.
// Among them an int8 LOGISTIC of a segmentation model, whose input code 21 (scale 0.095308, zero
// point 34) lies 8e-7 steps above a half.
TEST(IntegerTablesOracle, EntriesNearHalfAStepFallAsTensorFlowLitesDo)
{
    const std::string absent = cLiteRtOracle::absence();
    if (!absent.empty())
        GTEST_SKIP() << absent << ": the integer function tables were not checked against TensorFlow Lite";
    struct cTable
    {
        int32_t fCode;
        bool fApproximate;
        bool fUnsignedToo;
        double (*fExact)(double);
    };
    const cTable tables[] = {
        {eOp_Logistic, false, true, [](double x) { return 1.0 / (1.0 + std::exp(-x)); }},
        {eOp_Tanh, false, true, [](double x) { return std::tanh(x); }},
        {eOp_Gelu, false, true, [](double x) { return 0.5 * x * std::erfc(-x / std::sqrt(2.0)); }},
        {eOp_Gelu, true, true,
         [](double x) { return 0.5 * x * (1.0 + std::tanh(0.7978845608028654 * (x + 0.044715 * x * x * x))); }},
        {eOp_Elu, false, false, [](double x) { return x < 0.0 ? std::expm1(x) : x; }},
        {eOp_Exp, false, false, [](double x) { return std::exp(x); }},
        {eOp_Log, false, false, [](double x) { return std::log(x); }},
        {eOp_HardSwish, false, true, [](double x) { return x * std::min(6.0, std::max(0.0, x + 3.0)) / 6.0; }},
        {eOp_LeakyRelu, false, true, [](double x) { return x < 0.0 ? 0.25 * x : x; }},
    };
    struct cScales
    {
        float fIn, fOut;
        int32_t fInZero, fOutZero;
    };
    // Whether some stored value's entry lies within 2e-5 of half a step (the exact function).
    auto nearTie = [](const cTable& iTable, const cScales& iScales, int32_t iLow) {
        for (int32_t v = iLow; v < iLow + 256; ++v)
        {
            const double steps = iTable.fExact(double(iScales.fIn * float(v - iScales.fInZero))) / double(iScales.fOut);
            if (std::isfinite(steps) && std::fabs(steps) < 512.0 && std::fabs(steps - std::floor(steps) - 0.5) < 2e-5)
                return true;
        }
        return false;
    };
    std::mt19937 rng(31);
    std::uniform_real_distribution<float> logScale(-6.0f, 0.5f);
    std::uniform_int_distribution<int32_t> zero(-100, 100);
    const cBuiltinOpResolver resolver;
    std::vector<uint8_t> every(256);
    for (int32_t v = 0; v < 256; ++v)
        every[size_t(v)] = uint8_t(v);
    for (eTensorType type : {eTensorType::Int8, eTensorType::UInt8})
    {
        const bool wide = type == eTensorType::UInt8;
        const int32_t offset = wide ? 128 : 0;
        std::vector<cOracleCase> models;
        auto add = [&](const cTable& iTable, const cScales& iScales) {
            cModelWriter w;
            const int32_t in = w.addTensor("in", type, {256}, {{iScales.fIn}, {iScales.fInZero}, 0});
            const int32_t out = w.addTensor("out", type, {256}, {{iScales.fOut}, {iScales.fOutZero}, 0});
            cOperatorOptions options;
            options.fApproximate = iTable.fApproximate;
            options.fAlpha = 0.25f;
            w.addOperator(iTable.fCode, {in}, {out}, options);
            w.setInputs({in});
            w.setOutputs({out});
            models.push_back({std::string(resolver.findOp(iTable.fCode)->fName) + (iTable.fApproximate ? " approximate" : "") +
                                  " scale " + std::to_string(iScales.fIn) + " zero point " + std::to_string(iScales.fInZero) +
                                  " to " + std::to_string(iScales.fOut) + " " + std::to_string(iScales.fOutZero),
                              w.finish(), {every}});
        };
        if (!wide)
            add(tables[0], {0.0953080058f, 1.0f / 256.0f, 34, -128});
        for (const cTable& table : tables)
        {
            if (wide && !table.fUnsignedToo)
                continue;
            int found = 0;
            for (int attempt = 0; attempt < 200000 && found < 12; ++attempt)
            {
                cScales s{std::exp(logScale(rng)), std::exp(logScale(rng)), zero(rng) + offset, zero(rng) + offset};
                if (table.fCode == eOp_Logistic)
                {
                    s.fOut = 1.0f / 256.0f;
                    s.fOutZero = wide ? 0 : -128;
                }
                else if (table.fCode == eOp_Tanh)
                {
                    s.fOut = 1.0f / 128.0f;
                    s.fOutZero = offset;
                }
                else if (table.fCode == eOp_HardSwish)
                    s.fOut = std::max(s.fOut, s.fIn / 64.0f);  // TensorFlow Lite's bound on its multiplier
                if (nearTie(table, s, wide ? 0 : -128))
                {
                    add(table, s);
                    ++found;
                }
            }
            EXPECT_EQ(found, 12) << resolver.findOp(table.fCode)->fName;
        }
        expectSameResults(models, wide ? "uint8" : "int8");
    }
}
