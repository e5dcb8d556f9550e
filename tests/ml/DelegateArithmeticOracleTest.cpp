// Single float layers and functions against TensorFlow Lite's WebAssembly build, bit for bit. The
// operators its default delegate takes: convolutions and depthwise layers summed from the bias
// without fused multiply-adds (a depthwise filter column by column; under eight output channels
// each filter cell's depth in four lanes), LOG, LOGISTIC, TANH and HARD_SWISH in the delegate's
// own forms, MEAN (over the last axis in its vector lanes) and SUM over the last axis, dense layers
// and 1x1 convolutions whose output count is no multiple of 8 in four partial sums per output,
// TRANSPOSE_CONV of a constant output shape, AVERAGE_POOL_2D's windows column by column in trees of
// nine times the reciprocal of the count, RESIZE_BILINEAR across then down, and the broadcast
// arithmetic of layer norms and PRELU. The operator it leaves to TensorFlow Lite's own kernel:
// TRANSPOSE_CONV of an output shape computed while running (paired sums over the depth, the bias
// last). Those the runtime keeps on its own kernels: COMPLEX_ABS with its C library's hypot, the
// imaginary parts RFFT2D leaves at -0. A value a rounding apart from the runtime's can cross a
// rounding boundary of a later hybrid layer's on-the-fly quantisation and spread through a
// network, so these hold exactly, not within a tolerance, and so does a speech network's decoder
// block of them. (RFFT2D itself transforms in double with another algorithm than ours, so its
// values agree to within a few roundings of double precision, which now and then rounds a float the
// other way: its magnitudes are compared on TensorFlow Lite's own complex values.) Skips when Node
// or the package is absent.

#include "LiteRtOracle.h"
#include "OracleComparison.h"
#include "RandomOperatorModels.h"

#include "TestSupport.h"

#include "tavrin/inference/interpreter/Interpreter.h"
#include "tavrin/inference/model/ModelWriter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <sstream>
#include <tuple>

using namespace Inference;
using namespace QVR::Test;

namespace
{
    // One model with the values fed to its single input. No expected values are stored:
    // expectTensorFlowLitesBits runs the same bytes and the same values through both runtimes and
    // compares what comes out, so a case only has to be valid for both.
    struct cExactCase
    {
        // Goes into the failure messages, so it spells out the shapes and options that tell one
        // case from another.
        std::string fName;
        // The serialised model as finished() returns it, loaded unchanged by our interpreter and
        // by TensorFlow Lite.
        std::vector<uint8_t> fModel;
        std::vector<float> fInput;  // the one graph input's values
    };

    // Product of the dimensions, 1 for an empty list as befits a scalar. The product is kept in 32
    // bits, which the shapes here stay far below: the largest, a [128,1,3,128] filter, has 49152
    // elements.
    int32_t countOf(const std::vector<int32_t>& iDims)
    {
        int32_t count = 1;
        for (int32_t d : iDims)
            count *= d;
        return count;
    }

    // Turns the writer's content into model bytes. An empty result means failure and is thrown as
    // an exception carrying the case's name, because the case builders return values and gtest's
    // ASSERT macros only work in functions returning void.
    std::vector<uint8_t> finished(cModelWriter& ioWriter, const std::string& iName)
    {
        std::string error;
        std::vector<uint8_t> bytes = finishWithShapes(ioWriter, error);
        if (bytes.empty())
            throw std::runtime_error("our interpreter refused " + iName + ": " + error);
        return bytes;
    }

    // One input of iDims through a unary float operator.
    cExactCase unaryCase(const std::string& iName, int32_t iCode, const std::vector<float>& iValues)
    {
        cModelWriter w;
        // The input is one-dimensional and as long as the list of values, so each value is an
        // independent probe of the function. The output is added without dimensions, as in the
        // other builders, and finished() deals with the shapes.
        const int32_t in = w.addTensor("in", eTensorType::Float32, {int32_t(iValues.size())});
        const int32_t out = w.addTensor("out", eTensorType::Float32, {});
        w.addOperator(iCode, {in}, {out});
        w.setInputs({in});
        w.setOutputs({out});
        return {iName, finished(w, iName), iValues};
    }

    // A CONV_2D or DEPTHWISE_CONV_2D of random float weights and bias on a [2, 9, 11, depth] input.
    cExactCase convolutionCase(bool iDepthwise, int32_t iDepth, int32_t iOutput, int32_t iKernel, int32_t iStride,
                               bool iValid, int32_t iActivation, uint32_t iSeed)
    {
        // The seed fixes the filter, the bias and the input, drawn in that order from one
        // generator. An additional draw in between changes all the values after it, though not the
        // shapes.
        std::mt19937 rng(iSeed);
        std::ostringstream name;
        name << (iDepthwise ? "DEPTHWISE_CONV_2D" : "CONV_2D") << " depth " << iDepth << " -> " << iOutput << ", "
             << iKernel << "x" << iKernel << " stride " << iStride << (iValid ? " VALID" : " SAME")
             << (iActivation == eActivation_Relu ? ", RELU" : iActivation == eActivation_Relu6 ? ", RELU6" : "");
        // Height and width differ, so mixing them up shows in the result's shape. With SAME
        // padding and stride 2 the output is 5 by 6; a 3x3 kernel then needs (5 - 1) * 2 + 3 - 9 =
        // 2 rows of padding, one on each side.
        const std::vector<int32_t> inDims = {2, 9, 11, iDepth};
        // The two operators lay out their filters differently: a depthwise filter is [1, height,
        // width, outputs], a full one [outputs, height, width, input depth]. The bias has one
        // value per output channel in both.
        const std::vector<int32_t> filterDims = iDepthwise ? std::vector<int32_t>{1, iKernel, iKernel, iOutput}
                                                           : std::vector<int32_t>{iOutput, iKernel, iKernel, iDepth};
        cModelWriter w;
        cOperatorOptions o;
        o.fStrideW = o.fStrideH = iStride;
        o.fPaddingValid = iValid;
        o.fActivation = iActivation;
        // Outputs per input channel, for example 12 / 6 = 2. The division is integral, so a
        // depthwise case needs an output count that is a multiple of its depth.
        o.fDepthMultiplier = iDepthwise ? iOutput / iDepth : 1;
        const int32_t in = w.addTensor("in", eTensorType::Float32, inDims);
        const int32_t filter = w.addConstant("filter", filterDims, uniform(rng, size_t(countOf(filterDims)), -1.0f, 1.0f));
        const int32_t bias = w.addConstant("bias", {iOutput}, uniform(rng, size_t(iOutput), -0.5f, 0.5f));
        const int32_t out = w.addTensor("out", eTensorType::Float32, {});
        w.addOperator(iDepthwise ? eOp_DepthwiseConv2D : eOp_Conv2D, {in, filter, bias}, {out}, o);
        w.setInputs({in});
        w.setOutputs({out});
        return {name.str(), finished(w, name.str()), uniform(rng, size_t(countOf(inDims)), -2.0f, 2.0f)};
    }

    // A FULLY_CONNECTED of random float weights and bias on [batches, depth].
    cExactCase denseCase(int32_t iBatches, int32_t iDepth, int32_t iUnits, int32_t iActivation, uint32_t iSeed)
    {
        // As in convolutionCase, one seed gives weights, bias and input in that order. The weights
        // are [units, depth], one row per output, so each output is the dot product of its row
        // with the input row plus its bias.
        std::mt19937 rng(iSeed);
        const std::string name = "FULLY_CONNECTED " + std::to_string(iBatches) + " x " + std::to_string(iDepth) + " -> " +
                                 std::to_string(iUnits) + (iActivation == eActivation_Relu ? ", RELU" : "");
        cModelWriter w;
        cOperatorOptions o;
        o.fActivation = iActivation;
        const int32_t in = w.addTensor("in", eTensorType::Float32, {iBatches, iDepth});
        const int32_t weights = w.addConstant("weights", {iUnits, iDepth}, uniform(rng, size_t(iUnits) * size_t(iDepth), -1.0f, 1.0f));
        const int32_t bias = w.addConstant("bias", {iUnits}, uniform(rng, size_t(iUnits), -0.5f, 0.5f));
        const int32_t out = w.addTensor("out", eTensorType::Float32, {});
        w.addOperator(eOp_FullyConnected, {in, weights, bias}, {out}, o);
        w.setInputs({in});
        w.setOutputs({out});
        return {name, finished(w, name), uniform(rng, size_t(iBatches) * size_t(iDepth), -2.0f, 2.0f)};
    }

    // Builds MEAN, or SUM when iCode says so, as both take the same operands and options. Axes may
    // be negative and then count from the end. Over the last axis a contiguous run is summed in
    // lanes: a row of 37 values is two rounds of sixteen, one vector of four and one single value.
    // Where an axis in between is kept, as with axes 1 and 3 of [2,3,4,5], the contiguous runs are
    // only 5 long.
    cExactCase meanCase(const std::vector<int32_t>& iDims, const std::vector<int32_t>& iAxes, bool iKeepDims, uint32_t iSeed,
                        int32_t iCode = eOp_Mean)
    {
        std::mt19937 rng(iSeed);
        std::ostringstream name;
        name << (iCode == eOp_Sum ? "SUM" : "MEAN") << " of [";
        for (size_t d = 0; d < iDims.size(); ++d)
            name << (d ? "," : "") << iDims[d];
        name << "] over";
        for (int32_t axis : iAxes)
            name << " " << axis;
        name << (iKeepDims ? ", kept" : "");
        cModelWriter w;
        cOperatorOptions o;
        // Kept axes stay as 1: [1,3,2,64] over axes 1 and 2 becomes [1,1,1,64], whereas [2,5,7,9]
        // over the same axes, not kept, becomes [2,9].
        o.fKeepDims = iKeepDims;
        const int32_t in = w.addTensor("in", eTensorType::Float32, iDims);
        const int32_t axes = w.addIntConstant("axes", {int32_t(iAxes.size())}, iAxes);
        const int32_t out = w.addTensor("out", eTensorType::Float32, {});
        w.addOperator(iCode, {in, axes}, {out}, o);
        w.setInputs({in});
        w.setOutputs({out});
        // The range is centred on 1.5, not on 0, so sums grow with the number of values added and
        // a different order of addition shows in the rounding.
        return {name.str(), finished(w, name.str()), uniform(rng, size_t(countOf(iDims)), -1.0f, 4.0f)};
    }

    // The output shape of a TRANSPOSE_CONV as a converter writes it for a batch it does not know:
    // PACK of the input's batch (SHAPE, STRIDED_SLICE) and the constant rest.
    int32_t computedOutputShape(cModelWriter& ioWriter, int32_t iInput, int32_t iHeight, int32_t iWidth, int32_t iChannels)
    {
        // Traced for a [1,5,6,13] input, 7 channels and a 10 by 12 result: SHAPE gives {1,5,6,13},
        // the slice from 0 to 1 takes the leading 1, and PACK joins it with 10, 12 and 7 to
        // {1,10,12,7}. The operators are added in this order because each reads the tensor that
        // the one before it writes.
        const int32_t shape = ioWriter.addTensor("input_shape", eTensorType::Int32, {4});
        cOperatorOptions asInt32, shrink, pack;
        // The type code of INT32 in TensorFlow Lite's schema. It has to agree with the Int32
        // tensor that receives the shape.
        asInt32.fOutputType = 2;
        // Bit 0 drops axis 0 of the slice, which turns the one-element vector into a scalar. PACK
        // needs its inputs to have equal shapes, and the height, width and channel constants are
        // scalars.
        shrink.fShrinkAxisMask = 1;
        // Has to equal the number of tensors handed to PACK below.
        pack.fCount = 4;
        ioWriter.addOperator(eOp_Shape, {iInput}, {shape}, asInt32);
        const int32_t batch = ioWriter.addTensor("batch", eTensorType::Int32, {});
        ioWriter.addOperator(eOp_StridedSlice,
                             {shape, ioWriter.addIntConstant("begin", {1}, {0}), ioWriter.addIntConstant("end", {1}, {1}),
                              ioWriter.addIntConstant("strides", {1}, {1})},
                             {batch}, shrink);
        const int32_t outputShape = ioWriter.addTensor("output_shape", eTensorType::Int32, {4});
        ioWriter.addOperator(eOp_Pack,
                             {batch, ioWriter.addIntConstant("height", {}, {iHeight}), ioWriter.addIntConstant("width", {}, {iWidth}),
                              ioWriter.addIntConstant("channels", {}, {iChannels})},
                             {outputShape}, pack);
        return outputShape;
    }

    // A float TRANSPOSE_CONV of [1, h, w, depth] to iChannels, its output shape a constant (which
    // the default delegate takes) or computed while running (TensorFlow Lite's own kernel).
    cExactCase transposeConvCase(const std::vector<int32_t>& iIn, int32_t iChannels, int32_t iKernelH, int32_t iKernelW,
                                 int32_t iStrideH, int32_t iStrideW, bool iValid, bool iComputedShape, uint32_t iSeed)
    {
        // The seed drives filter, bias and input only. Where the output shape comes from has no
        // influence on the draws, so for equal shapes and an equal seed both variants would get
        // the same numbers.
        std::mt19937 rng(iSeed);
        std::ostringstream name;
        name << "TRANSPOSE_CONV [" << iIn[0] << "," << iIn[1] << "," << iIn[2] << "," << iIn[3] << "] -> " << iChannels << ", "
             << iKernelH << "x" << iKernelW << " stride " << iStrideH << "x" << iStrideW << (iValid ? " VALID" : " SAME")
             << (iComputedShape ? ", computed output shape" : ", constant output shape");
        // The shape a forward convolution of this kernel and stride would have started from. VALID
        // keeps the full extent: 2 by 3 pixels with a 5x5 kernel and stride 2 give (2 - 1) * 2 + 5
        // = 7 by (3 - 1) * 2 + 5 = 9. SAME gives input times stride, so 128 pixels at stride 2
        // with a kernel 3 wide, whose full extent is 257, are cut to 256.
        const int32_t outH = iValid ? (iIn[1] - 1) * iStrideH + iKernelH : iIn[1] * iStrideH;
        const int32_t outW = iValid ? (iIn[2] - 1) * iStrideW + iKernelW : iIn[2] * iStrideW;
        const std::vector<int32_t> filterDims = {iChannels, iKernelH, iKernelW, iIn[3]};
        cModelWriter w;
        cOperatorOptions o;
        o.fStrideH = iStrideH;
        o.fStrideW = iStrideW;
        o.fPaddingValid = iValid;
        const int32_t in = w.addTensor("in", eTensorType::Float32, iIn);
        // Both ways yield the same four numbers; the choice only decides whether they are known
        // before the model runs. The computed form reads the batch from the input tensor itself,
        // so that tensor has to be added first.
        const int32_t shape = iComputedShape ? computedOutputShape(w, in, outH, outW, iChannels)
                                             : w.addIntConstant("output_shape", {4}, {iIn[0], outH, outW, iChannels});
        const int32_t filter = w.addConstant("filter", filterDims, uniform(rng, size_t(countOf(filterDims)), -1.0f, 1.0f));
        const int32_t bias = w.addConstant("bias", {iChannels}, uniform(rng, size_t(iChannels), -0.5f, 0.5f));
        const int32_t out = w.addTensor("out", eTensorType::Float32, {});
        // The operand order is the operator's own: output shape, filter, input, then bias. The
        // filter is [output channels, height, width, input depth], like that of CONV_2D.
        w.addOperator(eOp_TransposeConv, {shape, filter, in, bias}, {out}, o);
        // A result whose shape is computed while running is read through an operator after it,
        // as a network reads it.
        const int32_t copy = w.addTensor("copy", eTensorType::Float32, {});
        // RESHAPE to the shape the tensor already has leaves the values as they are. Cases with a
        // constant output shape get it too, so the two variants differ only in where the shape
        // comes from.
        w.addOperator(eOp_Reshape, {out, w.addIntConstant("copy_shape", {4}, {iIn[0], outH, outW, iChannels})}, {copy});
        w.setInputs({in});
        w.setOutputs({copy});
        return {name.str(), finished(w, name.str()), uniform(rng, size_t(countOf(iIn)), -2.0f, 2.0f)};
    }

    // Builds a pooling layer with one stride for both directions. Under SAME padding only the
    // pixels inside the input are averaged, so the divisor varies by position: a 3x3 window at
    // stride 1 on 9 by 9 pixels covers 4 pixels in a corner, 6 along an edge and 9 inside.
    cExactCase averagePoolCase(const std::vector<int32_t>& iIn, int32_t iFilterH, int32_t iFilterW, int32_t iStride,
                               bool iValid, int32_t iActivation, uint32_t iSeed)
    {
        std::mt19937 rng(iSeed);
        std::ostringstream name;
        name << "AVERAGE_POOL_2D [" << iIn[0] << "," << iIn[1] << "," << iIn[2] << "," << iIn[3] << "], " << iFilterH << "x"
             << iFilterW << " stride " << iStride << (iValid ? " VALID" : " SAME") << (iActivation == eActivation_Relu ? ", RELU" : "");
        cModelWriter w;
        cOperatorOptions o;
        o.fFilterH = iFilterH;
        o.fFilterW = iFilterW;
        o.fStrideH = o.fStrideW = iStride;
        o.fPaddingValid = iValid;
        o.fActivation = iActivation;
        const int32_t in = w.addTensor("in", eTensorType::Float32, iIn);
        const int32_t out = w.addTensor("out", eTensorType::Float32, {});
        w.addOperator(eOp_AveragePool2D, {in}, {out}, o);
        w.setInputs({in});
        w.setOutputs({out});
        return {name.str(), finished(w, name.str()), uniform(rng, size_t(countOf(iIn)), -2.0f, 2.0f)};
    }

    // [1, 1, 256, 128] against a constant of iOther's shape, broadcast.
    cExactCase broadcastCase(const std::string& iName, int32_t iCode, const std::vector<int32_t>& iOther, float iLow,
                             float iHigh, uint32_t iSeed)
    {
        // The constant is drawn first, then the input. Its shape selects the kind of broadcast:
        // [128] gives one value per channel, [1,1,256,1] one per pixel, and [1] a single value for
        // all 32768 elements.
        std::mt19937 rng(iSeed);
        const std::vector<int32_t> dims = {1, 1, 256, 128};
        std::ostringstream name;
        name << iName << " of [1,1,256,128] and a constant [";
        for (size_t d = 0; d < iOther.size(); ++d)
            name << (d ? "," : "") << iOther[d];
        name << "]";
        cModelWriter w;
        const int32_t in = w.addTensor("in", eTensorType::Float32, dims);
        // The range is a parameter for the sake of DIV, whose divisors are drawn between 0.2 and 2
        // to stay clear of 0. The other operators get values of both signs.
        const int32_t other = w.addConstant("other", iOther, uniform(rng, size_t(countOf(iOther)), iLow, iHigh));
        const int32_t out = w.addTensor("out", eTensorType::Float32, {});
        w.addOperator(iCode, {in, other}, {out});
        w.setInputs({in});
        w.setOutputs({out});
        return {name.str(), finished(w, name.str()), uniform(rng, size_t(countOf(dims)), -3.0f, 3.0f)};
    }

    // Builds a resize in one of three ways of mapping output to input positions, chosen by the two
    // flags; no case sets both. From 7 rows to 15, aligned corners step by 6 / 14 and the plain
    // form by 7 / 15, while half-pixel centres put row 0 at 0.5 * 7 / 15 - 0.5, about -0.27, which
    // is clamped to the first row.
    cExactCase bilinearCase(const std::vector<int32_t>& iIn, int32_t iHeight, int32_t iWidth, bool iAlignCorners,
                            bool iHalfPixel, uint32_t iSeed)
    {
        std::mt19937 rng(iSeed);
        std::ostringstream name;
        name << "RESIZE_BILINEAR [" << iIn[0] << "," << iIn[1] << "," << iIn[2] << "," << iIn[3] << "] to " << iHeight << "x"
             << iWidth << (iAlignCorners ? ", corners aligned" : "") << (iHalfPixel ? ", half-pixel centres" : "");
        cModelWriter w;
        cOperatorOptions o;
        o.fAlignCorners = iAlignCorners;
        o.fHalfPixelCenters = iHalfPixel;
        const int32_t in = w.addTensor("in", eTensorType::Float32, iIn);
        const int32_t out = w.addTensor("out", eTensorType::Float32, {});
        // The target size is a constant [height, width] pair, so the output shape is known before
        // the model runs.
        w.addOperator(eOp_ResizeBilinear, {in, w.addIntConstant("size", {2}, {iHeight, iWidth})}, {out}, o);
        w.setInputs({in});
        w.setOutputs({out});
        return {name.str(), finished(w, name.str()), uniform(rng, size_t(countOf(iIn)), -2.0f, 2.0f)};
    }

    // RFFT2D of [frames, 1, length] noise, its REAL, IMAG and COMPLEX_ABS as three results.
    cExactCase spectrumCase(int32_t iFrames, int32_t iLength, uint32_t iSeed)
    {
        // The transform is two-dimensional with a height of 1, so it acts on each frame alone. A
        // real frame of 64 values has 64 / 2 + 1 = 33 complex bins, which makes each result
        // [240,1,33] for 240 frames. TensorFlow Lite's RFFT2D wants a power of two as length.
        std::mt19937 rng(iSeed);
        const std::string name = "RFFT2D of " + std::to_string(iFrames) + " frames of " + std::to_string(iLength) +
                                 ", its REAL, IMAG and COMPLEX_ABS";
        cModelWriter w;
        const int32_t in = w.addTensor("in", eTensorType::Float32, {iFrames, 1, iLength});
        const int32_t lengths = w.addIntConstant("fft_length", {2}, {1, iLength});
        const int32_t spectrum = w.addTensor("spectrum", eTensorType::Complex64, {});
        w.addOperator(eOp_Rfft2d, {in, lengths}, {spectrum});
        std::vector<int32_t> outs;
        // The order of this list is the order of the model's outputs, and the spectrum test relies
        // on it: output 0 is real, 1 imaginary, 2 the magnitude.
        for (const auto& [code, part] : std::vector<std::pair<int32_t, const char*>>{
                 {eOp_Real, "real"}, {eOp_Imag, "imag"}, {eOp_ComplexAbs, "magnitude"}})
        {
            outs.push_back(w.addTensor(part, eTensorType::Float32, {}));
            w.addOperator(code, {spectrum}, {outs.back()});
        }
        w.setInputs({in});
        w.setOutputs(outs);
        return {name, finished(w, name), uniform(rng, size_t(iFrames) * size_t(iLength), -1.0f, 1.0f)};
    }

    // Collects the cases for single operators. The shared generator supplies the values for the
    // unary functions, while the other builders take a seed of their own. A model our interpreter
    // refuses throws out of here, so no case in the list is run at all.
    std::vector<cExactCase> exactCases()
    {
        std::vector<cExactCase> cases;
        std::mt19937 rng(5);
        // Positive values from 1e-30 to 1e30 (log-uniform), around 1, and 0; any value for LOGISTIC.
        std::vector<float> positive;
        for (float e : uniform(rng, 2000, -69.0f, 69.0f))
            positive.push_back(std::exp(e));
        // The logarithm passes through 0 at 1, so results here are tiny and an error that would
        // vanish in a larger result becomes visible.
        for (float v : uniform(rng, 500, 0.9f, 1.1f))
            positive.push_back(v);
        // The logarithm of 0 is minus infinity, which the comparison handles because it looks at
        // the bits.
        positive.push_back(0.0f);
        positive.push_back(1.0f);
        cases.push_back(unaryCase("LOG", eOp_Log, positive));
        std::vector<float> any = uniform(rng, 2000, -12.0f, 12.0f);
        // Far out the function saturates: towards 100 the result rounds to 1, and below about -87
        // the exact value is smaller than the smallest normal float.
        for (float v : uniform(rng, 200, -100.0f, 100.0f))
            any.push_back(v);
        cases.push_back(unaryCase("LOGISTIC", eOp_Logistic, any));
        // TANH on the same values, where its approximation reaches 1 and on small values.
        std::vector<float> around = any;
        // Covers 7.7 to about 8.1 in steps of 0.001.
        for (int32_t i = 0; i < 400; ++i)
            around.push_back(7.7f + 0.001f * float(i));
        // Magnitudes rise geometrically from 1e-8 to 10^-0.02, about 0.95, with the sign
        // alternating from one to the next. For the smallest of them tanh x is x to float
        // precision.
        for (int32_t i = 0; i < 400; ++i)
            around.push_back(std::pow(10.0f, -8.0f + 0.02f * float(i)) * (i % 2 ? 1.0f : -1.0f));
        cases.push_back(unaryCase("TANH", eOp_Tanh, around));
        // Incremented for each case built from a seed, so a case inserted in the middle gives new
        // random numbers to those after it. Append new ones at the end to keep the existing ones
        // unchanged.
        uint32_t seed = 1;
        // Fields in order: depth, outputs, kernel, stride, VALID, activation. The output counts
        // are chosen around 8: 32, 24 and 8 are whole multiples, while 17 = 2 * 8 + 1 leaves a
        // remainder and, with a 1x1 kernel, takes the four partial sums per output. In the narrow
        // cases a depth of 13 is three rounds of four lanes and one value left over.
        for (const auto& [depth, output, kernel, stride, valid, activation] :
             std::vector<std::tuple<int32_t, int32_t, int32_t, int32_t, bool, int32_t>>{
                 {1, 32, 3, 2, false, eActivation_Relu},
                 {3, 8, 3, 1, false, eActivation_None},
                 {16, 24, 3, 1, true, eActivation_Relu6},
                 {5, 17, 1, 1, false, eActivation_None},
                 {16, 8, 1, 1, true, eActivation_Relu},
                 {6, 10, 1, 2, false, eActivation_None},
                 {8, 9, 5, 2, false, eActivation_Relu},
                 // Under eight output channels: the depth in four lanes, and one channel to one
                 // as a depthwise layer.
                 {13, 7, 3, 1, false, eActivation_None},
                 {13, 3, 3, 2, false, eActivation_Relu},
                 {5, 1, 5, 2, true, eActivation_None},
                 {1, 1, 3, 1, false, eActivation_None},
                 {1, 3, 3, 1, false, eActivation_Relu6},
                 {6, 4, 1, 2, false, eActivation_None}})
            cases.push_back(convolutionCase(false, depth, output, kernel, stride, valid, activation, seed++));
        // Same fields, for depthwise layers. 32 and 40 channels fill whole vectors of four, 9
        // leaves one channel over, and 6 to 12 has two outputs per input channel.
        for (const auto& [depth, output, kernel, stride, valid, activation] :
             std::vector<std::tuple<int32_t, int32_t, int32_t, int32_t, bool, int32_t>>{
                 {32, 32, 3, 1, false, eActivation_Relu},
                 {40, 40, 3, 2, false, eActivation_None},
                 {9, 9, 5, 1, true, eActivation_Relu6},
                 {6, 12, 3, 1, false, eActivation_None}})
            cases.push_back(convolutionCase(true, depth, output, kernel, stride, valid, activation, seed++));
        // Units of 11, 20 and 521 = 65 * 8 + 1 are no multiples of 8 and go through the four
        // partial sums; 16 is a multiple and does not. The depth of 37 leaves one value after nine
        // rounds of four.
        cases.push_back(denseCase(3, 37, 11, eActivation_None, seed++));
        cases.push_back(denseCase(2, 1024, 20, eActivation_Relu, seed++));
        cases.push_back(denseCase(5, 100, 16, eActivation_None, seed++));
        cases.push_back(denseCase(1, 64, 521, eActivation_Relu, seed++));
        // The last flag picks the computed or the constant output shape, and most shapes appear
        // with both, so the two kernels are exercised on like work. Among the edges covered: a
        // single input pixel, whose VALID result is just the 3x3 kernel's extent; a kernel as high
        // as its stride, where rows do not overlap; two batches; and one output channel.
        for (const auto& [in, channels, kernelH, kernelW, strideH, strideW, valid, computed] :
             std::vector<std::tuple<std::vector<int32_t>, int32_t, int32_t, int32_t, int32_t, int32_t, bool, bool>>{
                 {{1, 1, 128, 128}, 128, 1, 3, 1, 2, false, true},
                 {{1, 1, 128, 128}, 128, 1, 3, 1, 2, false, false},
                 {{1, 1, 21, 24}, 16, 1, 3, 1, 2, false, true},
                 {{1, 1, 21, 24}, 16, 1, 3, 1, 2, false, false},
                 {{1, 5, 6, 13}, 7, 3, 3, 2, 2, false, true},
                 {{1, 5, 6, 8}, 7, 3, 3, 1, 1, true, true},
                 {{1, 3, 3, 20}, 5, 3, 3, 1, 1, false, true},
                 {{1, 2, 3, 9}, 6, 5, 5, 2, 2, true, true},
                 {{1, 1, 1, 7}, 4, 3, 3, 2, 2, true, true},
                 {{2, 4, 5, 37}, 9, 2, 4, 2, 2, false, true},
                 {{1, 4, 5, 37}, 9, 2, 4, 2, 2, false, false},
                 {{1, 1, 30, 19}, 11, 1, 4, 1, 1, true, false},
                 // Under eight output channels the delegate's kernel sums the depth in four lanes.
                 {{1, 5, 6, 13}, 7, 3, 3, 2, 2, false, false},
                 {{1, 5, 6, 8}, 7, 3, 3, 1, 1, true, false},
                 {{1, 3, 3, 20}, 5, 3, 3, 1, 1, false, false},
                 {{1, 2, 3, 9}, 6, 5, 5, 2, 2, true, false},
                 {{2, 1, 1, 7}, 4, 3, 3, 2, 2, true, false},
                 {{1, 1, 20, 13}, 1, 1, 3, 1, 2, false, false},
                 {{1, 5, 6, 13}, 8, 3, 3, 2, 2, false, false}})
            cases.push_back(transposeConvCase(in, channels, kernelH, kernelW, strideH, strideW, valid, computed, seed++));
        // Window sizes lie on both sides of the nine values that one tree adds: 2x2 has 4, 3x3
        // exactly 9, 5x5 has 25 and 7x7 has 49. A 1x1 window averages a single value, and the 7x7
        // one covers the whole input.
        for (const auto& [in, filterH, filterW, stride, valid, activation] :
             std::vector<std::tuple<std::vector<int32_t>, int32_t, int32_t, int32_t, bool, int32_t>>{
                 {{1, 1, 256, 64}, 1, 2, 2, true, eActivation_None},
                 {{1, 1, 256, 64}, 1, 3, 1, false, eActivation_None},
                 {{2, 8, 8, 16}, 2, 2, 2, true, eActivation_Relu},
                 {{1, 9, 9, 16}, 3, 3, 1, false, eActivation_None},
                 {{1, 9, 9, 6}, 3, 3, 2, false, eActivation_None},
                 {{1, 12, 12, 8}, 5, 5, 1, false, eActivation_None},
                 {{1, 7, 7, 32}, 7, 7, 1, true, eActivation_None},
                 {{1, 5, 5, 3}, 1, 1, 1, true, eActivation_None}})
            cases.push_back(averagePoolCase(in, filterH, filterW, stride, valid, activation, seed++));
        // The layer norms' and PRELU's arithmetic, broadcast as converted networks broadcast it.
        for (const auto& [label, code] : std::vector<std::pair<const char*, int32_t>>{
                 {"ADD", eOp_Add}, {"SUB", eOp_Sub}, {"MUL", eOp_Mul}, {"DIV", eOp_Div},
                 {"SQUARED_DIFFERENCE", eOp_SquaredDifference}, {"PRELU", eOp_Prelu}, {"MAXIMUM", eOp_Maximum},
                 {"MINIMUM", eOp_Minimum}})
            for (const std::vector<int32_t>& other : std::vector<std::vector<int32_t>>{{128}, {1, 1, 256, 1}, {1}})
                cases.push_back(broadcastCase(label, code, other, code == eOp_Div ? 0.2f : -2.0f, 2.0f, seed++));
        // Positive values from e^-30, about 1e-13, to e^10, about 22000. Zero is left out, as its
        // reciprocal root would be infinite.
        std::vector<float> variances;
        for (float e : uniform(rng, 3000, -30.0f, 10.0f))
            variances.push_back(std::exp(e));
        cases.push_back(unaryCase("RSQRT", eOp_Rsqrt, variances));
        cases.push_back(unaryCase("SQRT", eOp_Sqrt, variances));
        // The range takes in all three pieces of the function: 0 up to -3, x from 3 on, and x * (x
        // + 3) / 6 between them, so 1 gives 4 / 6.
        cases.push_back(unaryCase("HARD_SWISH", eOp_HardSwish, uniform(rng, 3000, -5.0f, 5.0f)));
        // Fields: input shape, height, width, aligned corners, half-pixel centres. The cases
        // enlarge and shrink. The last one asks for a height of 1 with aligned corners, where the
        // step (in - 1) / (out - 1) would divide by 0 and cannot be used.
        for (const auto& [in, height, width, corners, halfPixel] :
             std::vector<std::tuple<std::vector<int32_t>, int32_t, int32_t, bool, bool>>{
                 {{1, 7, 9, 6}, 15, 20, false, true},
                 {{1, 7, 9, 6}, 15, 20, true, false},
                 {{2, 7, 9, 3}, 15, 20, false, false},
                 {{1, 16, 16, 6}, 8, 5, false, true},
                 {{1, 5, 5, 4}, 1, 9, true, false}})
            cases.push_back(bilinearCase(in, height, width, corners, halfPixel, seed++));
        // These reduce axes other than the last, so the values added together do not lie next to
        // each other in memory.
        cases.push_back(meanCase({1, 3, 2, 64}, {1, 2}, true, seed++));
        cases.push_back(meanCase({2, 5, 7, 9}, {1, 2}, false, seed++));
        cases.push_back(meanCase({2, 5, 7, 9}, {0}, false, seed++));
        cases.push_back(meanCase({3, 100, 7}, {1}, true, seed++));
        // Over the last axis, alone or with others: each contiguous run in the delegate's lanes,
        // whole rounds of sixteen, vectors and single values left over.
        for (const auto& [dims, axes, keep] : std::vector<std::tuple<std::vector<int32_t>, std::vector<int32_t>, bool>>{
                 {{1, 1, 256, 128}, {3}, true},
                 {{1, 1, 256, 64}, {-1}, false},
                 {{1, 1, 256, 128}, {2, 3}, true},
                 {{5, 7}, {1}, false},
                 {{3, 37}, {1}, true},
                 {{2, 3, 100}, {2}, false},
                 {{2, 129}, {1}, false},
                 {{4, 31}, {1}, false},
                 {{3, 1000}, {1}, false},
                 {{40, 3}, {1}, false},
                 {{9, 18}, {1}, false},
                 {{2, 5, 7}, {0, 2}, false},
                 {{2, 3, 4, 5}, {1, 3}, true},
                 {{2, 3, 4, 5}, {0, 1, 2, 3}, false},
                 {{2, 5, 1, 7}, {1, 3}, false}})
            cases.push_back(meanCase(dims, axes, keep, seed++));
        // SUM on two shapes that MEAN also has above; without the final scaling by the count, a
        // difference in the sum itself is seen directly.
        cases.push_back(meanCase({1, 1, 256, 128}, {3}, true, seed++, eOp_Sum));
        cases.push_back(meanCase({3, 37}, {1}, false, seed++, eOp_Sum));
        return cases;
    }

    // Every case through our interpreter and through TensorFlow Lite, each result compared bit for bit.
    void expectTensorFlowLitesBits(const std::vector<cExactCase>& iCases)
    {
        // Works in three steps: run our interpreter on all cases, hand all jobs to the oracle in
        // one call, then compare. The jobs, our results and the cases share one index, so each
        // pass of the first loop must append exactly one entry to both lists. A failing ASSERT
        // returns from the function, which is why it returns void.
        std::vector<cLiteRtCase> jobs;
        // Indexed by case, then by output, then by element.
        std::vector<std::vector<std::vector<float>>> mine;
        for (const cExactCase& c : iCases)
        {
            cLoadedModel ours;
            std::string error;
            ASSERT_TRUE(loadModel(c.fModel, ours, error)) << c.fName << ": " << error;
            cTensor& input = *ours.fInterpreter->input(0);
            // Guards the copy below, which would otherwise write past the tensor if the case held
            // more values than the model takes.
            ASSERT_EQ(size_t(input.elements()), c.fInput.size()) << c.fName;
            std::copy(c.fInput.begin(), c.fInput.end(), input.floatData());
            ASSERT_EQ(ours.fInterpreter->invoke(), eStatus::Ok) << c.fName;
            std::vector<std::vector<float>> results;
            for (size_t k = 0; k < ours.fInterpreter->outputs().size(); ++k)
            {
                const cTensor& out = *ours.fInterpreter->output(k);
                // Copied out, because the interpreter that owns the tensor is destroyed at the end
                // of this pass.
                results.emplace_back(out.floatData(), out.floatData() + out.elements());
            }
            mine.push_back(std::move(results));
            const uint8_t* raw = reinterpret_cast<const uint8_t*>(c.fInput.data());
            // The input travels as raw bytes, not as text, so TensorFlow Lite gets the very same
            // bits. Its shape is taken from our loaded model.
            jobs.push_back({c.fModel, {{"float32", input.fDims, {raw, raw + c.fInput.size() * sizeof(float)}}}});
        }
        const std::vector<cLiteRtRun> theirs = cLiteRtOracle::run(jobs, makeTempDir());
        for (size_t n = 0; n < iCases.size(); ++n)
        {
            SCOPED_TRACE(iCases[n].fName);
            // The bounds-checked access throws if fewer results than jobs came back, so the plain
            // indexing after it stays in range.
            ASSERT_TRUE(theirs.at(n).fRan) << theirs[n].fError;
            ASSERT_EQ(theirs[n].fOutputs.size(), mine[n].size());
            for (size_t k = 0; k < mine[n].size(); ++k)
            {
                const std::vector<float>& ours = mine[n][k];
                const std::vector<uint8_t>& bytes = theirs[n].fOutputs[k].fBytes;
                ASSERT_EQ(bytes.size(), ours.size() * sizeof(float)) << "result " << k;
                // Copied through memcpy because a byte buffer need not be aligned for float and
                // may not be read as one directly.
                std::vector<float> expected(ours.size());
                std::memcpy(expected.data(), bytes.data(), bytes.size());
                // Differences are counted and reported once per result, instead of one failure for
                // each of perhaps thousands of values.
                size_t differing = 0, first = 0;
                float largest = 0.0f, farthest = 0.0f;
                for (size_t i = 0; i < ours.size(); ++i)
                {
                    largest = std::max(largest, std::fabs(expected[i]));
                    // Where both sides hold the same infinity the difference is NaN. The order of
                    // the arguments matters: std::max returns its first one when the comparison
                    // with NaN is false, so the running maximum survives.
                    farthest = std::max(farthest, std::fabs(expected[i] - ours[i]));
                    // Comparing bytes tells -0 from 0, which == would not, and accepts a NaN of
                    // the same bits, which == would reject. The counter is only incremented when
                    // the bytes differ, and its old value is 0 just once, so first keeps the
                    // earliest index.
                    if (std::memcmp(&expected[i], &ours[i], sizeof(float)) != 0 && differing++ == 0)
                        first = i;
                }
                // The message is only evaluated on failure, and then at least one element exists,
                // so indexing with first is valid even though results could be empty.
                EXPECT_EQ(differing, 0u) << "result " << k << ": " << differing << " of " << ours.size()
                                         << " values differ in their bits, the first at " << first << ": TensorFlow Lite "
                                         << expected[first] << ", ours " << ours[first] << "; the farthest " << farthest
                                         << " apart (largest " << largest << ")";
            }
        }
    }
}

// Checks for the oracle before building anything, so a machine without it skips instead of
// failing. If a builder throws, gtest reports the exception as a failure of this test.
TEST(DelegateArithmeticOracle, FloatLayersAndFunctionsAreTensorFlowLitesBitForBit)
{
    const std::string absent = cLiteRtOracle::absence();
    if (!absent.empty())
        GTEST_SKIP() << absent << ": the delegate's float arithmetic was not checked against TensorFlow Lite";
    expectTensorFlowLitesBits(exactCases());
}

// The spectrum of noise through TensorFlow Lite: its real and imaginary parts within a rounding of
// ours (with the same sign on every zero, -0 where the runtime leaves one) and the same bits on all
// but one in a thousand (both transforms within a few roundings of double precision), and
// COMPLEX_ABS of its own complex values through our interpreter bit for bit its magnitudes.
TEST(DelegateArithmeticOracle, SpectrumMagnitudesAndZeroSignsAreTensorFlowLites)
{
    const std::string absent = cLiteRtOracle::absence();
    if (!absent.empty())
        GTEST_SKIP() << absent << ": COMPLEX_ABS was not checked against TensorFlow Lite";
    // 240 frames of 64 values give 240 * 33 = 7920 complex bins. Our interpreter stays loaded
    // through the test, since its output tensors are read again below.
    const cExactCase spectrum = spectrumCase(240, 64, 3);
    cLoadedModel ours;
    std::string error;
    ASSERT_TRUE(loadModel(spectrum.fModel, ours, error)) << error;
    std::copy(spectrum.fInput.begin(), spectrum.fInput.end(), ours.fInterpreter->input(0)->floatData());
    ASSERT_EQ(ours.fInterpreter->invoke(), eStatus::Ok);
    const uint8_t* raw = reinterpret_cast<const uint8_t*>(spectrum.fInput.data());
    const std::vector<cLiteRtRun> theirs = cLiteRtOracle::run(
        {{spectrum.fModel, {{"float32", ours.fInterpreter->input(0)->fDims, {raw, raw + spectrum.fInput.size() * sizeof(float)}}}}},
        makeTempDir());
    ASSERT_TRUE(theirs.at(0).fRan) << theirs[0].fError;
    ASSERT_EQ(theirs[0].fOutputs.size(), 3u);
    // TensorFlow Lite's real parts, imaginary parts and magnitudes, in the output order
    // spectrumCase sets.
    std::vector<float> parts[3];
    for (int k = 0; k < 3; ++k)
    {
        const std::vector<uint8_t>& bytes = theirs[0].fOutputs[size_t(k)].fBytes;
        ASSERT_EQ(bytes.size(), size_t(ours.fInterpreter->output(size_t(k))->elements()) * sizeof(float));
        parts[k].resize(bytes.size() / sizeof(float));
        std::memcpy(parts[k].data(), bytes.data(), bytes.size());
    }
    const size_t values = parts[0].size();
    size_t differing = 0;
    // Only the real and imaginary parts are compared here. Our own magnitudes come from slightly
    // different complex values, so they could not be held to the same bits.
    for (int k = 0; k < 2; ++k)
    {
        const float* mine = ours.fInterpreter->output(size_t(k))->floatData();
        // The tolerance scales with the largest value of the part and not with each value, since
        // the rounding error of a bin depends on all the samples summed into it, and a bin near 0
        // would otherwise get almost no room.
        float largest = 0.0f;
        for (float v : parts[k])
            largest = std::max(largest, std::fabs(v));
        for (size_t i = 0; i < values; ++i)
        {
            EXPECT_NEAR(mine[i], parts[k][i], 1e-6f * largest) << (k ? "imaginary" : "real") << " part " << i;
            // True for 0 and -0 alike, so the sign has to be compared separately; the closeness
            // check above cannot tell the two apart. For real input the imaginary parts of the
            // first and last bin are zero by definition, which gives two such places in each
            // frame.
            if (parts[k][i] == 0.0f)
            {
                EXPECT_EQ(std::signbit(mine[i]), std::signbit(parts[k][i])) << (k ? "imaginary" : "real") << " part " << i;
            }
            differing += std::memcmp(&mine[i], &parts[k][i], sizeof(float)) != 0;
        }
    }
    // Whole-number division: 2 * 7920 / 1000 allows 15 differing values.
    EXPECT_LE(differing, 2 * values / 1000) << "of " << 2 * values << " real and imaginary parts differ in their bits";
    // A second model with COMPLEX_ABS alone, fed with TensorFlow Lite's complex values. Any
    // difference from its magnitudes then comes from this operator and not from the transform
    // before it. The output shape is written out because this model is finished without
    // finished().
    cModelWriter w;
    const int32_t in = w.addTensor("in", eTensorType::Complex64, {int32_t(values)});
    const int32_t out = w.addTensor("out", eTensorType::Float32, {int32_t(values)});
    w.addOperator(eOp_ComplexAbs, {in}, {out});
    w.setInputs({in});
    w.setOutputs({out});
    cLoadedModel magnitude;
    ASSERT_TRUE(loadModel(w.finish(), magnitude, error)) << error;
    // Complex values are stored as pairs of floats, real part first: bin i sits at 2i and 2i + 1.
    float* z = magnitude.fInterpreter->input(0)->complexData();
    for (size_t i = 0; i < values; ++i)
    {
        z[2 * i] = parts[0][i];
        z[2 * i + 1] = parts[1][i];
    }
    ASSERT_EQ(magnitude.fInterpreter->invoke(), eStatus::Ok);
    const float* mine = magnitude.fInterpreter->output(0)->floatData();
    size_t magnitudes = 0;
    // Held against the magnitudes TensorFlow Lite computed from these same complex values.
    for (size_t i = 0; i < values; ++i)
        magnitudes += std::memcmp(&mine[i], &parts[2][i], sizeof(float)) != 0;
    EXPECT_EQ(magnitudes, 0u) << "of " << values << " magnitudes differ in their bits";
}

namespace
{
    // A layer norm over the last axis as converted networks write it: MEAN, SQUARED_DIFFERENCE,
    // MEAN, ADD of epsilon, RSQRT, SUB, MUL, then the scale and offset.
    int32_t layerNorm(cModelWriter& ioWriter, int32_t iInput, int32_t iChannels, const std::string& iName, std::mt19937& ioRng)
    {
        // Both means keep the reduced axis as 1, so [1,1,126,1] broadcasts against [1,1,126,128].
        // With the axis dropped, 126 would be lined up with the 128 channels.
        cOperatorOptions keep;
        keep.fKeepDims = true;
        // The name prefix keeps the tensors of two norms in one model apart.
        auto tensor = [&](const std::string& iPart) { return ioWriter.addTensor(iName + "_" + iPart, eTensorType::Float32, {}); };
        // The axis is fixed at 3, so the input must have four dimensions and iChannels must be the
        // size of the last one.
        const int32_t axis = ioWriter.addIntConstant(iName + "_axis", {1}, {3});
        const int32_t mean = tensor("mean"), squares = tensor("squares"), variance = tensor("variance"), shifted = tensor("shifted"),
                      inverse = tensor("inverse"), centred = tensor("centred"), normed = tensor("normed"), scaled = tensor("scaled"),
                      out = tensor("out");
        // Traced for a row of 1 and 3: the mean is 2, the squared differences are 1 and 1, the
        // variance is 1, the reciprocal root of 1.00001 is about 0.999995, and the centred values
        // -1 and 1 become about -0.999995 and 0.999995 before scale and offset.
        ioWriter.addOperator(eOp_Mean, {iInput, axis}, {mean}, keep);
        ioWriter.addOperator(eOp_SquaredDifference, {iInput, mean}, {squares});
        ioWriter.addOperator(eOp_Mean, {squares, axis}, {variance}, keep);
        // Keeps the reciprocal root finite for a row of equal values: a variance of 0 becomes
        // 1e-5, whose reciprocal root is about 316.
        ioWriter.addOperator(eOp_Add, {variance, ioWriter.addConstant(iName + "_epsilon", {1}, {1e-5f})}, {shifted});
        ioWriter.addOperator(eOp_Rsqrt, {shifted}, {inverse});
        ioWriter.addOperator(eOp_Sub, {iInput, mean}, {centred});
        ioWriter.addOperator(eOp_Mul, {centred, inverse}, {normed});
        ioWriter.addOperator(eOp_Mul, {normed, ioWriter.addConstant(iName + "_gamma", {iChannels}, uniform(ioRng, size_t(iChannels), 0.5f, 1.5f))},
                             {scaled});
        ioWriter.addOperator(eOp_Add, {scaled, ioWriter.addConstant(iName + "_beta", {iChannels}, uniform(ioRng, size_t(iChannels), -0.3f, 0.3f))},
                             {out});
        return out;
    }

    // The decoder block of a speech-enhancement network: a layer norm over 128 channels, PRELU,
    // PAD, a TRANSPOSE_CONV of stride 1x2 whose output shape is computed while running (its filter
    // int8 through a constant DEQUANTIZE) to 256 pixels, a hybrid 1x1 CONV_2D (int8 weights per
    // channel) to 64 channels and a second layer norm.
    cExactCase decoderChainCase(uint32_t iSeed)
    {
        std::mt19937 rng(iSeed);
        const std::string name = "decoder chain, seed " + std::to_string(iSeed);
        cModelWriter w;
        // The width is 126 so that one pixel of padding on each side makes 128, which the stride
        // of 2 then doubles to 256.
        const int32_t in = w.addTensor("in", eTensorType::Float32, {1, 1, 126, 128});
        const int32_t normed = layerNorm(w, in, 128, "norm1", rng);
        const int32_t activated = w.addTensor("prelu", eTensorType::Float32, {});
        w.addOperator(eOp_Prelu, {normed, w.addConstant("alpha", {128}, uniform(rng, 128, 0.05f, 0.3f))}, {activated});
        const int32_t padded = w.addTensor("padded", eTensorType::Float32, {});
        // One pair of before and after per dimension; only the third, the width, is padded, by 1
        // on each side.
        w.addOperator(eOp_Pad, {activated, w.addIntConstant("paddings", {4, 2}, {0, 0, 0, 0, 1, 1, 0, 0})}, {padded});
        // Symmetric around 0, in keeping with the zero points of 0 below; -128 is never drawn.
        std::uniform_int_distribution<int32_t> code(-127, 127);
        std::vector<int32_t> upWeights(size_t(128 * 3 * 128));
        for (int32_t& v : upWeights)
            v = code(rng);
        // One scale for the whole filter, so the largest weight after DEQUANTIZE is 127 * 0.004 =
        // 0.508.
        cQuantization upQ{{0.004f}, {0}, 0};
        const int32_t upQuantised = w.addQuantisedConstant("up_filter_int8", eTensorType::Int8, {128, 1, 3, 128}, upWeights, upQ);
        const int32_t upFilter = w.addTensor("up_filter", eTensorType::Float32, {128, 1, 3, 128});
        w.addOperator(eOp_Dequantize, {upQuantised}, {upFilter});
        cOperatorOptions up;
        up.fStrideH = 1;
        up.fStrideW = 2;
        const int32_t upsampled = w.addTensor("upsampled", eTensorType::Float32, {});
        // The shape's operators are added while the arguments are evaluated, hence before
        // TRANSPOSE_CONV itself. The model's operators have to stand in an order where each input
        // has already been computed.
        w.addOperator(eOp_TransposeConv,
                      {computedOutputShape(w, padded, 1, 256, 128), upFilter, padded,
                       w.addConstant("up_bias", {128}, uniform(rng, 128, -0.2f, 0.2f))},
                      {upsampled}, up);
        cQuantization mixQ;
        // Dimension 0 of the [64,1,1,128] filter is the output channel, so the loop below must
        // supply 64 scales and 64 zero points. The scales vary from 0.0015 to 0.006.
        mixQ.fDimension = 0;
        std::uniform_real_distribution<float> spread(0.5f, 2.0f);
        for (int32_t c = 0; c < 64; ++c)
        {
            mixQ.fScales.push_back(0.003f * spread(rng));
            mixQ.fZeroPoints.push_back(0);
        }
        std::vector<int32_t> mixWeights(size_t(64 * 128));
        for (int32_t& v : mixWeights)
            v = code(rng);
        cOperatorOptions mix;
        mix.fPaddingValid = true;
        const int32_t mixed = w.addTensor("mixed", eTensorType::Float32, {});
        // A float input with int8 weights and a float bias makes this the hybrid layer. With a 1x1
        // kernel, VALID padding loses no pixels, so the result is [1,1,256,64].
        w.addOperator(eOp_Conv2D,
                      {upsampled, w.addQuantisedConstant("mix_filter", eTensorType::Int8, {64, 1, 1, 128}, mixWeights, mixQ),
                       w.addConstant("mix_bias", {64}, uniform(rng, 64, -0.5f, 0.5f))},
                      {mixed}, mix);
        // The channel count has to match the 64 outputs of the convolution before it.
        const int32_t out = layerNorm(w, mixed, 64, "norm2", rng);
        w.setInputs({in});
        w.setOutputs({out});
        return {name, finished(w, name), uniform(rng, size_t(126 * 128), -3.0f, 3.0f)};
    }
}

TEST(DelegateArithmeticOracle, DecoderChainIsTensorFlowLitesBitForBit)
{
    const std::string absent = cLiteRtOracle::absence();
    if (!absent.empty())
        GTEST_SKIP() << absent << ": the decoder chain was not checked against TensorFlow Lite";
    std::vector<cExactCase> cases;
    // The seed changes weights, scales and input but not the shapes. Each seed is another chance
    // for a value one rounding off to reach a quantisation boundary, and all four chains go to the
    // oracle in one run.
    for (uint32_t seed : {1u, 2u, 3u, 4u})
        cases.push_back(decoderChainCase(seed));
    expectTensorFlowLitesBits(cases);
}
