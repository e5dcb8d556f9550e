/*
 * Builds networks with random weights as serialised model bytes for the tests: a MobileNet-like
 * classifier, an image-to-image tower, a 16x8 network, and small hybrid, grouped and recurrent
 * models. Each builder adds tensors, constants and operators to a cModelWriter in the order they
 * run, sets inputs and outputs, then calls finishWithShapes and throws if no bytes come back.
 * Randomness comes from one generator seeded by the caller, so the order of draws is part of what
 * a seed means: moving a draw changes the model. The first two builders share cBuilder, while the
 * later ones keep their own local helpers.
 */
#include "QuantizedNetworks.h"

#include "RandomOperatorModels.h"

#include "tavrin/inference/model/HalfPrecision.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>

namespace QVR::Test
{
    using namespace Inference;

    namespace
    {
        // One scale and one zero point for the whole tensor; a real value is scale * (step - zero
        // point). fDimension keeps its default, as there is no channel axis to name.
        cQuantization perTensor(float iScale, int32_t iZero)
        {
            cQuantization q;
            q.fScales = {iScale};
            q.fZeroPoints = {iZero};
            return q;
        }

        // RELU6 outputs over [0, 6] in 256 steps.
        const cQuantization kRelu6Steps = perTensor(6.0f / 255.0f, -128);

        // int8 with weights per channel, or uint8 with weights per tensor (zero point 128).
        class cBuilder
        {
        public:
            // The writer is default-made and filled through the public fields, so callers can mix
            // these helpers with direct writer calls on the same model.
            cBuilder(uint32_t iSeed, bool iUnsigned) : fRng(iSeed), fUnsigned(iUnsigned) {}

            // Weights that keep the activations' spread through RELU6 layers, quantised per channel of iChannelDim.
            int32_t weights(const std::vector<int32_t>& iDims, int32_t iChannelDim, int32_t iFanIn, float iInputScale,
                            int32_t& oBias)
            {
                const int32_t channels = iDims[size_t(iChannelDim)];
                int64_t count = 1;
                for (int32_t d : iDims)
                    count *= d;
                // Values uniform in [-range, range] have variance range^2 / 3, which is 2 / fan-in
                // here, the usual choice for rectified layers. A fan-in of 27 gives a range of
                // about 0.47.
                const float range = std::sqrt(6.0f / float(iFanIn));
                std::uniform_int_distribution<int32_t> value(-127, 127);
                std::uniform_real_distribution<float> spread(0.9f, 1.3f);
                cQuantization q, biasQ;
                q.fDimension = iChannelDim;
                std::vector<int32_t> biases;
                for (int32_t c = 0; c < channels; ++c)
                {
                    // The int8 form gets one scale per channel, the uint8 form a single one drawn
                    // at c == 0, while a bias is drawn for every channel in both. The two forms
                    // thus consume the generator differently, and one seed does not give them the
                    // same weights.
                    if (!fUnsigned || c == 0)
                    {
                        // Dividing by 127 makes the largest step stand for range * spread, so
                        // channels differ by up to about 1.4 times in scale.
                        q.fScales.push_back(range * spread(fRng) / 127.0f);
                        q.fZeroPoints.push_back(fUnsigned ? 128 : 0);
                        // A bias is added to sums of weight step times input step, so its scale
                        // must be the product of those two scales and its zero point 0.
                        biasQ.fScales.push_back(q.fScales.back() * iInputScale);
                        biasQ.fZeroPoints.push_back(0);
                    }
                    biases.push_back(std::uniform_int_distribution<int32_t>(-200, 200)(fRng));
                }
                // With a single scale there is no channel axis, so the dimension passed for the
                // per-channel form is dropped.
                if (fUnsigned)
                    q.fDimension = 0;
                std::vector<int32_t> values(size_t(count), 0);
                // Steps span -127..127, or 1..255 around zero point 128, so both forms cover the
                // same symmetric range.
                for (int32_t& v : values)
                    v = value(fRng) + (fUnsigned ? 128 : 0);
                const int32_t at = fWriter.addQuantisedConstant("w" + std::to_string(fNames++),
                                                                fUnsigned ? eTensorType::UInt8 : eTensorType::Int8, iDims, values, q);
                // The bias index goes back through oBias and the weights index is returned, since
                // the operators take both as separate operands.
                oBias = fWriter.addIntConstant("b" + std::to_string(fNames++), {channels}, biases, biasQ);
                return at;
            }

            // A tensor of these steps, its zero point moved by 128 in the uint8 form.
            int32_t tensor(const cQuantization& iQ)
            {
                return fWriter.addTensor("t" + std::to_string(fNames++), type(), {}, shifted(iQ));
            }

            eTensorType type() const { return fUnsigned ? eTensorType::UInt8 : eTensorType::Int8; }
            // Takes a copy, so shared constants such as kRelu6Steps stay in int8 form. Zero point
            // -128 becomes 0, and 0 becomes 128; the real values described do not change. The zero
            // point list must not be empty.
            cQuantization shifted(cQuantization iQ) const
            {
                if (fUnsigned)
                    iQ.fZeroPoints[0] += 128;
                return iQ;
            }

            cModelWriter fWriter;
            // The results of the standard distributions may differ between standard libraries, so
            // a seed fixes the model only within one library.
            std::mt19937 fRng;
            bool fUnsigned;
            // Counts across all kinds of tensor, which keeps generated names distinct: the first
            // weights are "w0", their bias "b1", the next tensor "t2".
            int32_t fNames = 0;
        };
    }

    std::vector<uint8_t> mobileNetModel(int32_t iSide, float iWidth, uint32_t iSeed, bool iUnsigned)
    {
        cBuilder b(iSeed, iUnsigned);
        cModelWriter& w = b.fWriter;
        const cQuantization imageQ = perTensor(1.0f / 128.0f, 0);
        const int32_t image = w.addTensor("image", b.type(), {1, iSide, iSide, 3}, b.shifted(imageQ));
        // Scales a base channel count by iWidth, truncating, with a floor of 8: at width 0.25, 32
        // becomes 8 and 64 becomes 16; at 0.1, 32 would be 3 and is raised to 8.
        auto channels = [&](int32_t iBase) { return std::max(8, int32_t(float(iBase) * iWidth)); };
        cOperatorOptions o;
        o.fActivation = eActivation_Relu6;
        o.fStrideW = o.fStrideH = 2;
        int32_t depth = channels(32), bias = -1;
        int32_t at = b.tensor(kRelu6Steps);
        // A braced list is evaluated left to right, so weights() has written bias before the last
        // element reads it. The same order is relied on by the later layers.
        w.addOperator(eOp_Conv2D, {image, b.weights({depth, 3, 3, 3}, 0, 27, imageQ.fScales[0], bias), bias}, {at}, o);
        // Pairs of depthwise stride and base output channels. Four of them have stride 2, which
        // with the first convolution halves the image five times.
        const std::pair<int32_t, int32_t> blocks[] = {{1, 64},  {2, 128}, {1, 128}, {2, 256},  {1, 256},
                                                      {2, 512}, {1, 512}, {1, 512}, {1, 512},  {1, 512},
                                                      {1, 512}, {2, 1024}, {1, 1024}};
        // Each block filters every channel on its own, then mixes channels with a 1x1 convolution.
        // Between blocks, at holds the latest output and depth its channel count, so both must be
        // updated before the next turn.
        for (auto [stride, outBase] : blocks)
        {
            cOperatorOptions dw = o;
            dw.fStrideW = dw.fStrideH = stride;
            dw.fDepthMultiplier = 1;
            const int32_t depthwise = b.tensor(kRelu6Steps);
            // A depthwise filter keeps its channels in the last dimension, hence channel dimension
            // 3, and each output sees only a 3x3 patch of one channel, hence fan-in 9.
            w.addOperator(eOp_DepthwiseConv2D, {at, b.weights({1, 3, 3, depth}, 3, 9, kRelu6Steps.fScales[0], bias), bias},
                          {depthwise}, dw);
            const int32_t out = channels(outBase);
            cOperatorOptions pw = o;
            pw.fStrideW = pw.fStrideH = 1;
            at = b.tensor(kRelu6Steps);
            // The 1x1 filter reads all depth input channels at one position, so that is its
            // fan-in. depth is still the block's input count here and changes only afterwards.
            w.addOperator(eOp_Conv2D, {depthwise, b.weights({out, 1, 1, depth}, 0, depth, kRelu6Steps.fScales[0], bias), bias},
                          {at}, pw);
            depth = out;
        }
        // The pool's window is the whole remaining map.
        const int32_t side = (iSide + 31) / 32;
        cOperatorOptions pool;
        // Five halvings that round up equal one division by 32 that rounds up: side 224 leaves 7,
        // and 225 leaves 8. The window must match this exactly for the pooled map to be 1x1, which
        // the reshape to {1, depth} relies on.
        pool.fFilterW = pool.fFilterH = side;
        pool.fPaddingValid = true;
        // Pooling and reshaping keep the steps of their input, so no value needs rescaling on the
        // way to the dense layer.
        const int32_t pooled = b.tensor(kRelu6Steps);
        w.addOperator(eOp_AveragePool2D, {at}, {pooled}, pool);
        const int32_t flat = b.tensor(kRelu6Steps);
        w.addOperator(eOp_Reshape, {pooled, w.addIntConstant("shape", {2}, {1, depth})}, {flat});
        // Logits can be negative, so they get a zero point in the middle: in int8 they span -12.8
        // to 12.7. The layer is added without options, so the RELU6 of the others is not asked
        // for.
        const int32_t logits = b.tensor(perTensor(0.1f, 0));
        w.addOperator(eOp_FullyConnected, {flat, b.weights({1000, depth}, 0, depth, kRelu6Steps.fScales[0], bias), bias},
                      {logits});
        w.setInputs({image});
        w.setOutputs({logits});
        std::string error;
        std::vector<uint8_t> bytes = finishWithShapes(w, error);
        // An empty result means the model was refused. Throwing here stops a test at the cause,
        // with the reason, instead of at a later load of no bytes.
        if (bytes.empty())
            throw std::runtime_error("our interpreter refused the mobilenet-size model: " + error);
        return bytes;
    }

    namespace
    {
        // The float16 bits nearest below |iValue| (zero under 2^-14), of its sign.
        int64_t halfBitsOf(float iValue)
        {
            // signbit also sees the sign of -0.0, which a comparison with zero would miss.
            const int64_t sign = std::signbit(iValue) ? 0x8000 : 0;
            int exponent = 0;
            const float mantissa = std::frexp(std::fabs(iValue), &exponent);  // in [0.5, 1)
            // Smaller values would need a subnormal encoding; they become a zero of the same sign
            // instead. This also catches zero itself, whose frexp mantissa is 0 and not in the
            // range used below.
            if (std::fabs(iValue) < std::ldexp(1.0f, -14))
                return sign;
            // Doubling the mantissa gives the 1.x form, and the cast drops what does not fit in 10
            // bits. For 0.1, frexp gives 0.8 and exponent -3, so the fraction is 0.6 * 1024 = 614.
            const int64_t fraction = int64_t((mantissa * 2.0f - 1.0f) * 1024.0f);
            // Rebiases by 15, less one for the doubled mantissa. For 0.1 that is 11, giving 0x2C00
            // | 614 = 0x2E66. The magnitude must be below 65536 for the exponent to fit; the
            // callers here stay at or below 1.5.
            return sign | (int64_t(exponent - 1 + 15) << 10) | fraction;
        }
    }

    // Stacks iBlocks + 1 blocks of padded convolution, channel scale, channel offset and Relu,
    // then a last convolution back to 3 channels at the input's size. iWeights picks int8
    // throughout, plain float constants, or float16 constants widened by Dequantize operators.
    std::vector<uint8_t> imageTowerModel(int32_t iSide, int32_t iChannels, int32_t iBlocks, eImageWeights iWeights,
                                         uint32_t iSeed)
    {
        const bool int8 = iWeights == eImageWeights::Int8;
        cBuilder b(iSeed, false);
        cModelWriter& w = b.fWriter;
        // A reference, not a copy: the float draws here and those in b.weights() must advance the
        // same generator.
        std::mt19937& rng = b.fRng;
        const cQuantization imageQ = perTensor(1.0f / 128.0f, 0);
        const int32_t image = int8 ? w.addTensor("image", eTensorType::Int8, {1, iSide, iSide, 3}, imageQ)
                                   : w.addTensor("image", eTensorType::Float32, {1, iSide, iSide, 3});
        // One row per dimension, before and after: a border of one pixel on height and width. The
        // valid 3x3 convolution that follows takes it off again, so side 32 goes to 34 and back to
        // 32.
        const int32_t paddings = w.addIntConstant("paddings", {4, 2}, {0, 0, 1, 1, 1, 1, 0, 0});
        // A float constant of these values rounded to float16, in the form asked for.
        auto reals = [&](const std::string& iName, const std::vector<int32_t>& iDims, const std::vector<float>& iValues) {
            std::vector<int64_t> bits;
            std::vector<float> values;
            for (float v : iValues)
            {
                // Rounding happens even for the Float32 form, so with one seed both float forms
                // hold exactly the same weights and differ only in storage.
                bits.push_back(halfBitsOf(v));
                values.push_back(halfToFloat(uint16_t(bits.back())));
            }
            if (iWeights == eImageWeights::Float32)
                return w.addConstant(iName, iDims, values);
            const int32_t widened = w.addTensor(iName, eTensorType::Float32, {});
            // The Dequantize is added while the operands are being prepared, so it stands in the
            // model before the operator that reads the widened tensor.
            w.addOperator(eOp_Dequantize, {w.addTypedConstant(iName + "16", eTensorType::Float16, iDims, bits)}, {widened});
            return widened;
        };
        auto uniform = [&](size_t iCount, float iLow, float iHigh) {
            std::uniform_real_distribution<float> value(iLow, iHigh);
            std::vector<float> values(iCount);
            for (float& v : values)
                v = value(rng);
            return values;
        };
        // Chosen to fit each other: a convolution output reaches 0.04 * 127 = 5.08, times at most
        // 1.5 is 7.62 = 0.06 * 127, and plus 0.5 is 8.12, within 0.065 * 127 = 8.255.
        const float convScale = 0.04f, mulScale = 0.06f, addScale = 0.065f;
        int32_t at = image, depth = 3;
        // The scale of the tensor in at. Padding and the bias scale both depend on it, so it must
        // be updated whenever at moves to a tensor with another scale.
        float inputScale = imageQ.fScales[0];
        // Pads the current tensor. It only copies pixels, so the output keeps the input's scale
        // and zero point.
        auto padded = [&] {
            cOperatorOptions mirror;
            mirror.fMirrorMode = 0;
            const int32_t out = int8 ? w.addTensor("p" + std::to_string(b.fNames++), eTensorType::Int8, {}, perTensor(inputScale, 0))
                                     : w.addTensor("p" + std::to_string(b.fNames++), eTensorType::Float32, {});
            w.addOperator(eOp_MirrorPad, {at, paddings}, {out}, mirror);
            return out;
        };
        // Pads, convolves and makes the result current by updating at and depth. It leaves
        // inputScale alone, as the caller's next convolution reads a later tensor than this
        // output.
        auto convolution = [&](int32_t iOut, float iOutScale) {
            const int32_t input = padded();
            // Taken before depth changes, since the filter reads the old channel count.
            const int32_t fanIn = 9 * depth;
            int32_t filter = -1, bias = -1, out = -1;
            cOperatorOptions valid;
            valid.fPaddingValid = true;
            if (int8)
            {
                filter = b.weights({iOut, 3, 3, depth}, 0, fanIn, inputScale, bias);
                out = w.addTensor("c" + std::to_string(b.fNames++), eTensorType::Int8, {}, perTensor(iOutScale, 0));
            }
            else
            {
                const float range = std::sqrt(6.0f / float(fanIn));
                filter = reals("f" + std::to_string(b.fNames++), {iOut, 3, 3, depth}, uniform(size_t(iOut * fanIn), -range, range));
                bias = reals("b" + std::to_string(b.fNames++), {iOut}, uniform(size_t(iOut), -0.1f, 0.1f));
                out = w.addTensor("c" + std::to_string(b.fNames++), eTensorType::Float32, {});
            }
            w.addOperator(eOp_Conv2D, {input, filter, bias}, {out}, valid);
            at = out;
            depth = iOut;
        };
        // A per-channel constant: int8 steps of iStep, or float16 values.
        auto perChannel = [&](float iLow, float iHigh, float iStep) {
            const std::vector<float> values = uniform(size_t(depth), iLow, iHigh);
            if (!int8)
                return reals("k" + std::to_string(b.fNames++), {depth}, values);
            std::vector<int32_t> steps;
            for (float v : values)
                steps.push_back(int32_t(std::lround(v / iStep)));
            return w.addQuantisedConstant("k" + std::to_string(b.fNames++), eTensorType::Int8, {depth}, steps, perTensor(iStep, 0));
        };
        auto activation = [&](const char* iName, float iScale) {
            return int8 ? w.addTensor(iName + std::to_string(b.fNames++), eTensorType::Int8, {}, perTensor(iScale, 0))
                        : w.addTensor(iName + std::to_string(b.fNames++), eTensorType::Float32, {});
        };
        // The bound is inclusive, so iBlocks of 0 still gives one block.
        for (int32_t block = 0; block <= iBlocks; ++block)
        {
            convolution(iChannels, convScale);
            const int32_t scaled = activation("m", mulScale);
            w.addOperator(eOp_Mul, {at, perChannel(0.5f, 1.5f, 1.5f / 127.0f)}, {scaled});
            const int32_t shifted = activation("a", addScale);
            w.addOperator(eOp_Add, {scaled, perChannel(-0.5f, 0.5f, 0.5f / 127.0f)}, {shifted});
            at = activation("r", addScale);
            w.addOperator(eOp_Relu, {shifted}, {at});
            // The next convolution reads the Relu output, whose scale is addScale. Without this
            // its bias scale would be that of the image.
            inputScale = addScale;
        }
        // The output layer has no scale, offset or Relu after it, so its values may be negative.
        convolution(3, 0.05f);
        w.setInputs({image});
        w.setOutputs({at});
        std::string error;
        std::vector<uint8_t> bytes = finishWithShapes(w, error);
        if (bytes.empty())
            throw std::runtime_error("our interpreter refused the image network: " + error);
        return bytes;
    }

    // Int16 activations with int8 weights and int64 biases: a convolution, a strided depthwise
    // convolution and a dense layer. Every zero point is 0, as this scheme requires of 16-bit
    // activations.
    std::vector<uint8_t> sixteenByEightModel(uint32_t iSeed)
    {
        auto symmetric = [](float iScale) {
            cQuantization q;
            q.fScales = {iScale};
            q.fZeroPoints = {0};
            return q;
        };
        std::mt19937 rng(iSeed);
        std::uniform_int_distribution<int32_t> weight(-127, 127), wide(-3000, 3000);
        // Draws the biases first, then the weights. oBias is overwritten on each call, so the
        // index must go into an operator before the next call. The writer is a parameter because
        // it is declared after this lambda.
        auto weights = [&](const std::vector<int32_t>& iDims, int32_t iChannelDim, float iInputScale, int32_t& oBias,
                           cModelWriter& w) {
            cQuantization q, biasQ;
            q.fDimension = iChannelDim;
            std::vector<int64_t> biases;
            for (int32_t ch = 0; ch < iDims[size_t(iChannelDim)]; ++ch)
            {
                // Scales grow with the channel, 0.002 for channel 0 and 0.0035 for channel 3, so a
                // kernel that used one scale for all channels would give different results.
                q.fScales.push_back(0.002f + 0.0005f * float(ch));
                q.fZeroPoints.push_back(0);
                biasQ.fScales.push_back(q.fScales.back() * iInputScale);
                biasQ.fZeroPoints.push_back(0);
                // Biases reach 48000 steps, beyond what 16 bits can hold.
                biases.push_back(wide(rng) * 16);
            }
            int64_t count = 1;
            for (int32_t d : iDims)
                count *= d;
            std::vector<int32_t> values(size_t(count), 0);
            for (int32_t& v : values)
                v = weight(rng);
            oBias = w.addTypedConstant("b", eTensorType::Int64, {iDims[size_t(iChannelDim)]}, biases, biasQ);
            return w.addQuantisedConstant("w", eTensorType::Int8, iDims, values, q);
        };
        cModelWriter w;
        const float inScale = 1.0f / 4096, midScale = 1.0f / 2048, outScale = 1.0f / 1024;
        const int32_t in = w.addTensor("in", eTensorType::Int16, {1, 8, 8, 4}, symmetric(inScale));
        const int32_t conv = w.addTensor("conv", eTensorType::Int16, {}, symmetric(midScale));
        const int32_t depthwise = w.addTensor("depthwise", eTensorType::Int16, {}, symmetric(midScale));
        const int32_t flat = w.addTensor("flat", eTensorType::Int16, {}, symmetric(midScale));
        const int32_t out = w.addTensor("out", eTensorType::Int16, {}, symmetric(outScale));
        int32_t bias = -1;
        cOperatorOptions o;
        o.fActivation = eActivation_Relu;
        const int32_t f1 = weights({6, 3, 3, 4}, 0, inScale, bias, w);
        w.addOperator(eOp_Conv2D, {in, f1, bias}, {conv}, o);
        o.fStrideW = o.fStrideH = 2;
        const int32_t f2 = weights({1, 3, 3, 6}, 3, midScale, bias, w);
        w.addOperator(eOp_DepthwiseConv2D, {conv, f2, bias}, {depthwise}, o);
        // The convolution keeps 8x8 with 6 channels and the stride of 2 leaves 4x4, so 4 * 4 * 6 =
        // 96. A change of input size, stride or channels must change this and the dense weights
        // together.
        w.addOperator(eOp_Reshape, {depthwise, w.addIntConstant("shape", {2}, {1, 96})}, {flat});
        cOperatorOptions dense;
        const int32_t f3 = weights({5, 96}, 0, midScale, bias, w);
        w.addOperator(eOp_FullyConnected, {flat, f3, bias}, {out}, dense);
        w.setInputs({in});
        w.setOutputs({out});
        std::string error;
        std::vector<uint8_t> bytes = finishWithShapes(w, error);
        if (bytes.empty())
            throw std::runtime_error("our interpreter refused the 16x8 model: " + error);
        return bytes;
    }

    // One layer with float activations and quantised weights. oInputDims returns the input shape
    // chosen for the operator, so the caller can size its data.
    std::vector<uint8_t> hybridLayerModel(const cHybridLayerSpec& iLayer, uint32_t iSeed, std::vector<int32_t>& oInputDims)
    {
        std::mt19937 rng(iSeed);
        std::uniform_int_distribution<int32_t> step(-127, 127);
        std::uniform_real_distribution<float> scale(0.002f, 0.02f), value(-1.0f, 1.0f);
        cModelWriter w;
        cOperatorOptions o;
        o.fAsymmetricQuantizeInputs = iLayer.fAsymmetric;
        // An activation of 0 or more in the spec wins. Otherwise odd seeds get Relu and even ones
        // none, except that BatchMatMul never gets one by default.
        o.fActivation = iLayer.fActivation >= 0                                  ? iLayer.fActivation
                        : iSeed % 2 && iLayer.fCode != eOp_BatchMatMul ? eActivation_Relu
                                                                       : eActivation_None;
        std::vector<int32_t> weightDims;
        int32_t channels = 0, channelDim = 0;
        switch (iLayer.fCode)
        {
        case eOp_FullyConnected:
            oInputDims = {3, 37};
            channels = 11;
            weightDims = {channels, 37};
            break;
        case eOp_Conv2D:
            // The group count is not stored: it follows from input depth over filter depth. Two
            // groups give 10 input channels against filters of depth 5, and the 4 outputs must
            // divide evenly among the groups.
            oInputDims = {2, 7, 6, 5 * iLayer.fGroups};
            channels = 4;
            weightDims = {channels, iLayer.fKernel, iLayer.fKernel, 5};
            o.fStrideW = iLayer.fStride;
            break;
        case eOp_BatchMatMul:  // [2, 3, 37] x [37, 11]
            oInputDims = {2, 3, 37};
            channels = 11;
            weightDims = {37, channels};
            // The right-hand matrix has its outputs in columns, so scales per channel run along
            // dimension 1.
            channelDim = 1;
            break;
        case eOp_EmbeddingLookup:  // rows 2, 0, 4 of [5, 11]
            oInputDims = {3};
            channels = 5;
            weightDims = {channels, 11};
            break;
        default:  // depthwise, multiplier 2
            oInputDims = {2, 7, 6, 3};
            channels = 6;
            weightDims = {1, 3, 3, channels};
            channelDim = 3;
            o.fDepthMultiplier = 2;
            o.fPaddingValid = true;
            break;
        }
        cQuantization q;
        for (int32_t ch = 0; ch < (iLayer.fPerChannel ? channels : 1); ++ch)
        {
            q.fScales.push_back(scale(rng));
            // A negative fUnsignedZero stands for int8 weights with zero point 0; otherwise it is
            // the zero point of uint8 weights.
            q.fZeroPoints.push_back(std::max(0, iLayer.fUnsignedZero));
        }
        q.fDimension = channelDim;
        std::vector<int32_t> steps(size_t(std::accumulate(weightDims.begin(), weightDims.end(), 1, std::multiplies<int32_t>())));
        // Unsigned steps are centred on 128 whatever the zero point is. With zero point 100 they
        // run from 1 to 255, which is -99 to 155 after subtraction, so the weights are lopsided.
        for (int32_t& s : steps)
            s = iLayer.fUnsignedZero >= 0 ? step(rng) + 128 : step(rng);
        std::vector<float> bias(static_cast<size_t>(channels));
        for (float& b : bias)
            b = value(rng) * 0.1f;
        // These two operators take no bias operand. The values are still drawn, but last, so
        // nothing else depends on it.
        const bool unbiased = iLayer.fCode == eOp_BatchMatMul || iLayer.fCode == eOp_EmbeddingLookup;
        const int32_t in = w.addTensor("in", iLayer.fCode == eOp_EmbeddingLookup ? eTensorType::Int32 : eTensorType::Float32, oInputDims);
        const int32_t weights = w.addQuantisedConstant("weights", iLayer.fUnsignedZero >= 0 ? eTensorType::UInt8 : eTensorType::Int8, weightDims, steps, q);
        const int32_t out = w.addTensor("out", eTensorType::Float32, {});
        if (iLayer.fCode == eOp_EmbeddingLookup)
            w.addOperator(iLayer.fCode, {in, weights}, {out});
        else if (unbiased)
            w.addOperator(iLayer.fCode, {in, weights}, {out}, o);
        else
            w.addOperator(iLayer.fCode, {in, weights, w.addConstant("bias", {channels}, bias)}, {out}, o);
        w.setInputs({in});
        w.setOutputs({out});
        std::string error;
        std::vector<uint8_t> bytes = finishWithShapes(w, error);
        if (bytes.empty())
            throw std::runtime_error(std::string("our interpreter refused the hybrid ") + iLayer.fName + ": " + error);
        return bytes;
    }

    // A single convolution whose filters see 4 channels while the input has 4 * iGroups, which is
    // what makes it grouped. Each group yields 3 outputs: two groups mean 8 channels in, 6 out and
    // 6 * 9 * 4 = 216 weights.
    std::vector<uint8_t> groupedConvolutionModel(bool iInt8, int32_t iGroups, int32_t iStride, bool iValid, uint32_t iSeed,
                                                 std::vector<int32_t>& oInputDims)
    {
        std::mt19937 rng(iSeed);
        std::uniform_real_distribution<float> value(-1.0f, 1.0f), scale(0.002f, 0.02f);
        std::uniform_int_distribution<int32_t> step(-127, 127), zero(-20, 20);
        const int32_t groupDepth = 4, outC = 3 * iGroups;
        oInputDims = {1, 7, 6, groupDepth * iGroups};
        const std::vector<int32_t> filterDims = {outC, 3, 3, groupDepth};
        const int32_t cells = outC * 9 * groupDepth;
        cModelWriter w;
        cOperatorOptions o;
        o.fStrideW = o.fStrideH = iStride;
        o.fPaddingValid = iValid;
        o.fActivation = iSeed % 2 ? eActivation_Relu : eActivation_None;
        int32_t in, filter, bias, out;
        if (iInt8)
        {
            // Nonzero zero points on both sides exercise the offset terms of the integer kernel.
            // The input's is drawn before the output's.
            const cQuantization inQ{{0.03f}, {zero(rng)}, 0}, outQ{{0.05f}, {zero(rng)}, 0};
            cQuantization filterQ, biasQ;
            for (int32_t oc = 0; oc < outC; ++oc)
            {
                filterQ.fScales.push_back(scale(rng));
                filterQ.fZeroPoints.push_back(0);
                biasQ.fScales.push_back(filterQ.fScales.back() * inQ.fScales[0]);
                biasQ.fZeroPoints.push_back(0);
            }
            std::vector<int32_t> steps(static_cast<size_t>(cells)), biases(static_cast<size_t>(outC));
            for (int32_t& s : steps)
                s = step(rng);
            // Multiplied by 20 to reach 2540 steps, so that a bias carries weight beside sums of
            // 36 products.
            for (int32_t& b : biases)
                b = step(rng) * 20;
            in = w.addTensor("in", eTensorType::Int8, oInputDims, inQ);
            filter = w.addQuantisedConstant("filter", eTensorType::Int8, filterDims, steps, filterQ);
            bias = w.addIntConstant("bias", {outC}, biases, biasQ);
            out = w.addTensor("out", eTensorType::Int8, {}, outQ);
        }
        else
        {
            std::vector<float> weights(static_cast<size_t>(cells)), biases(static_cast<size_t>(outC));
            for (float& v : weights)
                v = value(rng);
            for (float& b : biases)
                b = value(rng);
            in = w.addTensor("in", eTensorType::Float32, oInputDims);
            filter = w.addConstant("filter", filterDims, weights);
            bias = w.addConstant("bias", {outC}, biases);
            out = w.addTensor("out", eTensorType::Float32, {});
        }
        w.addOperator(eOp_Conv2D, {in, filter, bias}, {out}, o);
        w.setInputs({in});
        w.setOutputs({out});
        std::string error;
        std::vector<uint8_t> bytes = finishWithShapes(w, error);
        if (bytes.empty())
            throw std::runtime_error("our interpreter refused the grouped convolution: " + error);
        return bytes;
    }

    // One recurrent operator with int8 weights, float activations and variable state tensors. The
    // seed's parity also picks the variant: odd means one scale per matrix and asymmetric input
    // quantisation, even means a scale per row and symmetric inputs.
    std::vector<uint8_t> hybridRecurrentModel(int32_t iCode, uint32_t iSeed)
    {
        std::mt19937 rng(iSeed);
        std::uniform_int_distribution<int32_t> step(-127, 127);
        std::uniform_real_distribution<float> value(-0.5f, 0.5f);
        cModelWriter w;
        auto matrix = [&](int32_t iRows, int32_t iColumns) {
            std::vector<int32_t> steps(size_t(iRows * iColumns));
            for (int32_t& s : steps)
                s = step(rng);
            cQuantization q;
            for (int32_t r = 0; r < (iSeed % 2 ? 1 : iRows); ++r)
            {
                // Row scales cycle through 0.002, 0.003 and 0.004, so neighbouring rows differ.
                // Odd seeds stop after the first.
                q.fScales.push_back(0.002f + 0.001f * float(r % 3));
                q.fZeroPoints.push_back(0);
            }
            return w.addQuantisedConstant("w", eTensorType::Int8, {iRows, iColumns}, steps, q);
        };
        auto reals = [&](int32_t iCount) {
            std::vector<float> v(static_cast<size_t>(iCount));
            for (float& x : v)
                x = value(rng);
            return w.addConstant("b", {iCount}, v);
        };
        auto state = [&](std::vector<int32_t> iDims) {
            const int32_t t = w.addTensor("state", eTensorType::Float32, iDims);
            // Marking it variable makes the tensor keep its contents between runs; it is neither a
            // constant nor a model input.
            w.setVariable(t);
            return t;
        };
        cOperatorOptions o;
        o.fAsymmetricQuantizeInputs = iSeed % 2 == 1;
        o.fActivation = eActivation_Tanh;
        const bool sequence = iCode != eOp_Rnn && iCode != eOp_Svdf;
        // SVDF and the plain RNN take one step of a batch of 2; the sequence operators take 3
        // steps of 3 features for each of the 2.
        const int32_t x = w.addTensor("x", eTensorType::Float32, iCode == eOp_Svdf ? std::vector<int32_t>{2, 4}
                                                                  : sequence ? std::vector<int32_t>{2, 3, 3}
                                                                             : std::vector<int32_t>{2, 3});
        std::vector<int32_t> operands = {x};
        if (iCode == eOp_Svdf)
        {
            o.fRank = 2;
            o.fActivation = eActivation_Relu;
            // Four filters at rank 2 make 2 units, hence 2 biases. The state holds 3 time steps
            // for each of the 4 filters, so 12 values per batch entry.
            operands = {x, matrix(4, 4), matrix(4, 3), reals(2), state({2, 12})};
        }
        else if (iCode == eOp_UnidirectionalSequenceLstm)
        {
            // The operator finds its operands by position, and -1 marks one left out. Slots 20 to
            // 23, the layer normalisation weights, stay at -1.
            operands.resize(24, -1);
            // Four gates in a row per kind: input weights from slot 1, recurrent weights from 5,
            // biases from 12. With 3 cells and an output projected to 2, recurrent matrices are
            // 3x2.
            for (int32_t gate = 0; gate < 4; ++gate)
            {
                operands[size_t(1 + gate)] = matrix(3, 3);
                operands[size_t(5 + gate)] = matrix(3, 2);
                operands[size_t(12 + gate)] = reals(3);
            }
            // Peephole weights act cell by cell, so they are vectors of 3 and not matrices.
            for (int32_t p = 0; p < 3; ++p)
                operands[size_t(9 + p)] = w.addQuantisedConstant("p", eTensorType::Int8, {3}, {step(rng), step(rng), step(rng)},
                                                                 cQuantization{{0.01f}, {0}, 0});
            // The projection takes the 3 cells down to 2 outputs, so the output state is {2, 2}
            // while the cell state stays {2, 3}.
            operands[16] = matrix(2, 3);
            operands[17] = reals(2);
            operands[18] = state({2, 2});
            operands[19] = state({2, 3});
            o.fCellClip = 0.8f;
            o.fProjClip = 0.5f;
        }
        else
            for (int32_t direction = 0; direction < (iCode == eOp_BidirectionalSequenceRnn ? 2 : 1); ++direction)
            {
                operands.push_back(matrix(2, 3));
                operands.push_back(matrix(2, 2));
                operands.push_back(reals(2));
                operands.push_back(state({2, 2}));
            }
        // Merging joins both directions into one tensor, so the single output y is enough for
        // every operator here.
        o.fMergeOutputs = iCode == eOp_BidirectionalSequenceRnn;
        const int32_t y = w.addTensor("y", eTensorType::Float32, {});
        w.addOperator(iCode, operands, {y}, o);
        w.setInputs({x});
        w.setOutputs({y});
        std::string error;
        std::vector<uint8_t> bytes = finishWithShapes(w, error);
        if (bytes.empty())
            throw std::runtime_error("our interpreter refused the hybrid recurrent model: " + error);
        return bytes;
    }
}
