// Single operators of the shapes converter-made models give them, against TensorFlow Lite's
// WebAssembly build, bit for bit on random inputs: int8 TRANSPOSE_CONV (weights per channel and per
// tensor), int8 RESIZE_BILINEAR (corners aligned, half-pixel centres, neither; up and down), int8 MEAN
// (over the pixels and over other axes, kept and not, other scales and zero points than the input's)
// and the float CONV_2D of a one-channel spectrogram with stride 2. One value a step or a rounding
// apart spreads through the recurrent state of a codec or the hybrid layers after it, so these hold
// exactly. Skips when Node or the package is absent.

#include "LiteRtOracle.h"
#include "OracleComparison.h"
#include "RandomOperatorModels.h"

#include "TestSupport.h"

#include "tavrin/inference/interpreter/Interpreter.h"
#include "tavrin/inference/model/ModelWriter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <sstream>

using namespace Inference;
using namespace QVR::Test;

// Named, as the test programs are built in batches of files.

namespace ExactKernelsCases
{
    struct cExactCase
    {
        std::string fName;
        std::vector<uint8_t> fModel;
    };

    cQuantization perTensor(float iScale, int32_t iZero) { return {{iScale}, {iZero}, 0}; }

    std::string dimsName(const std::vector<int32_t>& iDims)
    {
        std::ostringstream name;
        name << "[";
        for (size_t d = 0; d < iDims.size(); ++d)
            name << (d ? "," : "") << iDims[d];
        name << "]";
        return name.str();
    }

    std::vector<uint8_t> finished(cModelWriter& ioWriter, const std::string& iName)
    {
        std::string error;
        std::vector<uint8_t> bytes = finishWithShapes(ioWriter, error);
        if (bytes.empty())
            throw std::runtime_error("our interpreter refused " + iName + ": " + error);
        return bytes;
    }

    int32_t countOf(const std::vector<int32_t>& iDims)
    {
        int32_t count = 1;
        for (int32_t d : iDims)
            count *= d;
        return count;
    }

    // int8 [1, h, w, depth] -> TRANSPOSE_CONV of a k x k filter to iChannels, weights per channel
    // (or one scale), an int32 bias.
    cExactCase transposeConvCase(const std::vector<int32_t>& iIn, int32_t iChannels, int32_t iKernel, int32_t iStride,
                                 bool iValid, bool iPerChannel, int32_t iActivation, uint32_t iSeed)
    {
        std::mt19937 rng(iSeed);
        std::ostringstream name;
        name << "int8 TRANSPOSE_CONV " << dimsName(iIn) << " -> " << iChannels << ", " << iKernel << "x" << iKernel
             << " stride " << iStride << (iValid ? " VALID" : " SAME") << (iPerChannel ? ", per channel" : ", per tensor")
             << (iActivation == eActivation_Relu ? ", RELU" : "");
        const int32_t depth = iIn[3];
        const int32_t outH = iValid ? (iIn[1] - 1) * iStride + iKernel : iIn[1] * iStride;
        const int32_t outW = iValid ? (iIn[2] - 1) * iStride + iKernel : iIn[2] * iStride;
        std::uniform_int_distribution<int32_t> weight(-127, 127), bias(-3000, 3000);
        std::uniform_real_distribution<float> spread(0.5f, 2.0f);
        const float inScale = 0.023f;
        cQuantization weightQ, biasQ;
        for (int32_t c = 0; c < (iPerChannel ? iChannels : 1); ++c)
        {
            weightQ.fScales.push_back(0.004f * spread(rng));
            weightQ.fZeroPoints.push_back(0);
        }
        for (int32_t c = 0; c < iChannels; ++c)
        {
            biasQ.fScales.push_back(inScale * weightQ.fScales[iPerChannel ? size_t(c) : 0]);
            biasQ.fZeroPoints.push_back(0);
        }
        std::vector<int32_t> weights(size_t(iChannels * iKernel * iKernel * depth));
        std::vector<int32_t> biases(size_t(iChannels), 0);
        for (int32_t& v : weights)
            v = weight(rng);
        for (int32_t& v : biases)
            v = bias(rng);
        cModelWriter w;
        cOperatorOptions o;
        o.fStrideW = o.fStrideH = iStride;
        o.fPaddingValid = iValid;
        o.fActivation = iActivation;
        const int32_t shape = w.addIntConstant("shape", {4}, {iIn[0], outH, outW, iChannels});
        const int32_t filter = w.addQuantisedConstant("filter", eTensorType::Int8, {iChannels, iKernel, iKernel, depth}, weights, weightQ);
        const int32_t in = w.addTensor("in", eTensorType::Int8, iIn, perTensor(inScale, -7));
        const int32_t b = w.addIntConstant("bias", {iChannels}, biases, biasQ);
        const int32_t out = w.addTensor("out", eTensorType::Int8, {}, perTensor(0.061f, 5));
        w.addOperator(eOp_TransposeConv, {shape, filter, in, b}, {out}, o);
        w.setInputs({in});
        w.setOutputs({out});
        return {name.str(), finished(w, name.str())};
    }

    cExactCase resizeCase(const std::vector<int32_t>& iIn, const std::vector<int32_t>& iSize, bool iAlignCorners,
                          bool iHalfPixel)
    {
        std::ostringstream name;
        name << "int8 RESIZE_BILINEAR " << dimsName(iIn) << " to " << iSize[0] << "x" << iSize[1]
             << (iAlignCorners ? ", corners aligned" : "") << (iHalfPixel ? ", half-pixel centres" : "");
        cModelWriter w;
        const cQuantization q = perTensor(0.047f, -12);
        const int32_t in = w.addTensor("in", eTensorType::Int8, iIn, q);
        const int32_t out = w.addTensor("out", eTensorType::Int8, {}, q);
        cOperatorOptions o;
        o.fAlignCorners = iAlignCorners;
        o.fHalfPixelCenters = iHalfPixel;
        w.addOperator(eOp_ResizeBilinear, {in, w.addIntConstant("size", {2}, iSize)}, {out}, o);
        w.setInputs({in});
        w.setOutputs({out});
        return {name.str(), finished(w, name.str())};
    }

    cExactCase meanCase(const std::vector<int32_t>& iIn, const std::vector<int32_t>& iAxes, bool iKeepDims,
                        const cQuantization& iInQ, const cQuantization& iOutQ)
    {
        std::ostringstream name;
        name << "int8 MEAN of " << dimsName(iIn) << " over " << dimsName(iAxes) << (iKeepDims ? ", kept" : "") << ", scales "
             << iInQ.fScales[0] << " -> " << iOutQ.fScales[0] << ", zero points " << iInQ.fZeroPoints[0] << " -> "
             << iOutQ.fZeroPoints[0];
        cModelWriter w;
        cOperatorOptions o;
        o.fKeepDims = iKeepDims;
        const int32_t in = w.addTensor("in", eTensorType::Int8, iIn, iInQ);
        const int32_t out = w.addTensor("out", eTensorType::Int8, {}, iOutQ);
        w.addOperator(eOp_Mean, {in, w.addIntConstant("axes", {int32_t(iAxes.size())}, iAxes)}, {out}, o);
        w.setInputs({in});
        w.setOutputs({out});
        return {name.str(), finished(w, name.str())};
    }

    // float [1, h, w, 1] -> CONV_2D 3x3 stride 2 to iChannels.
    cExactCase spectrogramConvCase(const std::vector<int32_t>& iIn, int32_t iChannels, bool iValid, int32_t iActivation,
                                   uint32_t iSeed)
    {
        std::mt19937 rng(iSeed);
        std::ostringstream name;
        name << "float CONV_2D " << dimsName(iIn) << " -> " << iChannels << ", 3x3 stride 2" << (iValid ? " VALID" : " SAME")
             << (iActivation == eActivation_Relu6 ? ", RELU6" : iActivation == eActivation_Relu ? ", RELU" : "");
        cModelWriter w;
        cOperatorOptions o;
        o.fStrideW = o.fStrideH = 2;
        o.fPaddingValid = iValid;
        o.fActivation = iActivation;
        const int32_t in = w.addTensor("in", eTensorType::Float32, iIn);
        const int32_t filter = w.addConstant("filter", {iChannels, 3, 3, iIn[3]}, uniform(rng, size_t(iChannels * 9 * iIn[3]), -1.0f, 1.0f));
        const int32_t bias = w.addConstant("bias", {iChannels}, uniform(rng, size_t(iChannels), -0.5f, 0.5f));
        const int32_t out = w.addTensor("out", eTensorType::Float32, {});
        w.addOperator(eOp_Conv2D, {in, filter, bias}, {out}, o);
        w.setInputs({in});
        w.setOutputs({out});
        return {name.str(), finished(w, name.str())};
    }

    // Runs every case through both runtimes on the same random input and reports how many of its
    // result's values differ in their bits.
    void expectSameBits(const std::vector<ExactKernelsCases::cExactCase>& iCases)
    {
        std::mt19937 rng(11);
        std::vector<cLiteRtCase> jobs;
        std::vector<cLoadedModel> ours(iCases.size());
        for (size_t n = 0; n < iCases.size(); ++n)
        {
            std::string error;
            ASSERT_TRUE(loadModel(iCases[n].fModel, ours[n], error)) << iCases[n].fName << ": " << error;
            cTensor& input = *ours[n].fInterpreter->input(0);
            // Spectrogram values spread as log-mel magnitudes are.
            fillInput(input, {-4.0f, 3.0f}, rng);
            const uint8_t* raw = static_cast<const uint8_t*>(input.rawData());
            jobs.push_back({iCases[n].fModel, {{liteRtTypeName(input.fType), input.fDims, {raw, raw + input.bytes()}}}});
            ASSERT_EQ(ours[n].fInterpreter->invoke(), eStatus::Ok) << iCases[n].fName;
        }
        const std::vector<cLiteRtRun> theirs = cLiteRtOracle::run(jobs, makeTempDir());
        for (size_t n = 0; n < iCases.size(); ++n)
        {
            SCOPED_TRACE(iCases[n].fName);
            ASSERT_TRUE(theirs.at(n).fRan) << theirs[n].fError;
            const cTensor& result = *ours[n].fInterpreter->output(0);
            const std::vector<uint8_t>& bytes = theirs[n].fOutputs.at(0).fBytes;
            ASSERT_EQ(bytes.size(), result.bytes());
            const size_t width = result.bytes() / size_t(std::max<int64_t>(1, result.elements()));
            const uint8_t* mine = static_cast<const uint8_t*>(const_cast<cTensor&>(result).rawData());
            size_t differing = 0;
            for (size_t i = 0; i < bytes.size(); i += width)
                differing += std::memcmp(mine + i, bytes.data() + i, width) != 0 ? 1 : 0;
            EXPECT_EQ(differing, 0u) << "of " << result.elements() << " values; " << compareResult(result, bytes, 0, "TensorFlow Lite");
        }
    }
}


TEST(ExactKernelsOracle, Int8TransposeConvolutionsAreTensorFlowLitesBitForBit)
{
    const std::string absent = cLiteRtOracle::absence();
    if (!absent.empty())
        GTEST_SKIP() << absent << ": int8 TRANSPOSE_CONV was not checked against TensorFlow Lite";
    std::vector<ExactKernelsCases::cExactCase> cases;
    uint32_t seed = 1;
    for (const auto& [in, channels, kernel, stride, valid, perChannel, activation] :
         std::vector<std::tuple<std::vector<int32_t>, int32_t, int32_t, int32_t, bool, bool, int32_t>>{
             {{1, 1, 100, 64}, 32, 4, 2, false, true, eActivation_None},
             {{1, 12, 10, 24}, 16, 3, 2, false, true, eActivation_Relu},
             {{1, 9, 7, 8}, 12, 3, 1, true, true, eActivation_None},
             {{2, 5, 6, 16}, 24, 5, 3, false, true, eActivation_None}})
        cases.push_back(ExactKernelsCases::transposeConvCase(in, channels, kernel, stride, valid, perChannel, activation, seed++));
    ExactKernelsCases::expectSameBits(cases);
}

TEST(ExactKernelsOracle, Int8BilinearResizesAreTensorFlowLitesBitForBit)
{
    const std::string absent = cLiteRtOracle::absence();
    if (!absent.empty())
        GTEST_SKIP() << absent << ": int8 RESIZE_BILINEAR was not checked against TensorFlow Lite";
    std::vector<ExactKernelsCases::cExactCase> cases;
    for (const auto& [in, size, corners, halfPixel] : std::vector<std::tuple<std::vector<int32_t>, std::vector<int32_t>, bool, bool>>{
             {{1, 16, 16, 21}, {128, 128}, false, true},
             {{1, 33, 33, 8}, {65, 65}, true, false},
             {{1, 10, 14, 5}, {37, 23}, false, false},
             {{2, 24, 20, 3}, {7, 9}, false, true},
             {{1, 5, 3, 32}, {19, 11}, false, true},
             {{1, 7, 9, 4}, {7, 9}, true, false}})
        cases.push_back(ExactKernelsCases::resizeCase(in, size, corners, halfPixel));
    ExactKernelsCases::expectSameBits(cases);
}

TEST(ExactKernelsOracle, Int8MeansAreTensorFlowLitesBitForBit)
{
    const std::string absent = cLiteRtOracle::absence();
    if (!absent.empty())
        GTEST_SKIP() << absent << ": int8 MEAN was not checked against TensorFlow Lite";
    std::vector<ExactKernelsCases::cExactCase> cases;
    const cQuantization relu = ExactKernelsCases::perTensor(0.0235f, -128), other = ExactKernelsCases::perTensor(0.0117f, -3), wide = ExactKernelsCases::perTensor(0.37f, 20);
    for (const auto& [in, axes, keep, inQ, outQ] :
         std::vector<std::tuple<std::vector<int32_t>, std::vector<int32_t>, bool, cQuantization, cQuantization>>{
             {{1, 7, 7, 256}, {1, 2}, true, relu, relu},
             {{1, 7, 7, 256}, {1, 2}, false, relu, other},
             {{1, 10, 5, 128}, {1, 2}, true, other, wide},
             {{2, 5, 7, 9}, {1}, false, relu, other},
             {{1, 50, 64}, {1}, true, other, other},
             {{3, 6, 40}, {2}, false, wide, relu},
             {{1, 3, 3, 640}, {1, 2}, true, wide, other},
             {{1, 7, 7, 1280}, {1, 2}, true, relu, ExactKernelsCases::perTensor(0.0117f, -128)},
             {{1, 7, 7, 1280}, {1, 2}, false, ExactKernelsCases::perTensor(0.0235f, -128), ExactKernelsCases::perTensor(0.0235f, -128)},
             {{1, 4, 4, 1280}, {1, 2}, true, ExactKernelsCases::perTensor(0.05f, -128), ExactKernelsCases::perTensor(0.021f, -128)},
             {{1, 5, 5, 1280}, {1, 2}, true, ExactKernelsCases::perTensor(0.03f, -100), ExactKernelsCases::perTensor(0.03f, -100)},
             {{1, 6, 6, 1280}, {1, 2}, true, ExactKernelsCases::perTensor(0.5f, 0), ExactKernelsCases::perTensor(0.25f, 1)}})
        cases.push_back(ExactKernelsCases::meanCase(in, axes, keep, inQ, outQ));
    ExactKernelsCases::expectSameBits(cases);
}

TEST(ExactKernelsOracle, OneChannelStrideTwoConvolutionsAreTensorFlowLitesBitForBit)
{
    const std::string absent = cLiteRtOracle::absence();
    if (!absent.empty())
        GTEST_SKIP() << absent << ": the float CONV_2D was not checked against TensorFlow Lite";
    std::vector<ExactKernelsCases::cExactCase> cases;
    uint32_t seed = 20;
    for (const auto& [in, channels, valid, activation] : std::vector<std::tuple<std::vector<int32_t>, int32_t, bool, int32_t>>{
             {{1, 96, 64, 1}, 32, false, eActivation_Relu6},
             {{1, 96, 64, 1}, 32, false, eActivation_None},
             {{1, 49, 40, 1}, 16, false, eActivation_Relu},
             {{1, 98, 40, 1}, 8, true, eActivation_None},
             {{2, 9, 11, 1}, 32, false, eActivation_Relu}})
        cases.push_back(ExactKernelsCases::spectrogramConvCase(in, channels, valid, activation, seed++));
    ExactKernelsCases::expectSameBits(cases);
}
