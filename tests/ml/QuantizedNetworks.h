#pragma once
// Quantised networks written here with random weights, for the model runtime benchmark, the tests
// against TensorFlow Lite and the model file fuzz corpus.

#include <cstdint>
#include <vector>

namespace QVR::Test
{
    // An int8 image classifier of mobilenet size: a strided 3x3 convolution, thirteen
    // depthwise-separable blocks (depthwise 3x3 and pointwise 1x1, RELU6), a global average pool and
    // a dense layer to 1000 logits; weights quantised per channel, biases in int32. The model file
    // with every tensor's shape written in; input int8 [1, iSide, iSide, 3]. The channel counts are
    // mobilenet's times iWidth (1 gives 32 ... 1024). iUnsigned gives the uint8 form of the same net:
    // every zero point 128 higher, the weights quantised per tensor.
    std::vector<uint8_t> mobileNetModel(int32_t iSide, float iWidth, uint32_t iSeed, bool iUnsigned = false);

    // An image-to-image network of the form style transfer and cartoon generators take: input
    // [1, iSide, iSide, 3] -> MIRROR_PAD (REFLECT, a pixel each side) -> CONV_2D 3x3 VALID to
    // iChannels -> MUL by a scale a channel -> ADD a shift a channel -> RELU, iBlocks more such
    // blocks of iChannels, and a last MIRROR_PAD -> CONV_2D 3x3 VALID back to 3 channels. Int8: every
    // tensor int8, the convolutions' weights per channel with int32 biases, the input in steps of
    // 1/128. Float32 and Float16: weights, biases, scales and shifts that are float16 values, stored
    // as float32, or as float16 constants each read through a DEQUANTIZE (as the converter's float16
    // option writes a model), so the two forms compute the same; a float input.
    enum class eImageWeights
    {
        Int8,
        Float32,
        Float16
    };
    std::vector<uint8_t> imageTowerModel(int32_t iSide, int32_t iChannels, int32_t iBlocks, eImageWeights iWeights,
                                         uint32_t iSeed);

    // A 16x8 stack (int16 activations with zero point 0, int8 weights per channel, int64 biases):
    // input [1, 8, 8, 4] -> CONV_2D 3x3 x6 (RELU) -> DEPTHWISE_CONV_2D 3x3 /2 (RELU) -> RESHAPE ->
    // FULLY_CONNECTED 5.
    std::vector<uint8_t> sixteenByEightModel(uint32_t iSeed);

    // One dynamic-range ("hybrid") layer: a float input, int8 weights of random steps and scales (one,
    // or one per output channel), a float bias and result. FULLY_CONNECTED [3, 37] -> 11 units (with
    // the options' asymmetric_quantize_inputs as fAsymmetric); CONV_2D [2, 7, 6, 5] -> 4 channels of a
    // fKernel square filter at fStride across; DEPTHWISE_CONV_2D [2, 7, 6, 3] x2, 3x3 VALID. oInputDims
    // gets the input's dimensions; a RELU on odd seeds.
    struct cHybridLayerSpec
    {
        const char* fName;
        int32_t fCode;
        bool fPerChannel;
        bool fAsymmetric;
        int32_t fKernel = 3;
        int32_t fStride = 2;
        int32_t fGroups = 1;  // CONV_2D: the input depth is 5 fGroups, the filter's 5
        int32_t fActivation = -1;       // the fused activation; -1: RELU on odd seeds, else none
        int32_t fUnsignedZero = -1;     // >= 0: uint8 weights with this zero point, steps 0..255
    };
    std::vector<uint8_t> hybridLayerModel(const cHybridLayerSpec& iLayer, uint32_t iSeed, std::vector<int32_t>& oInputDims);

    // A hybrid recurrent operator (int8 weight matrices with one scale, or one per row on even seeds;
    // float input, biases and variable states): RNN, UNIDIRECTIONAL_SEQUENCE_RNN [2, 3, 3] or
    // BIDIRECTIONAL_SEQUENCE_RNN (merged) with 2 units, SVDF [2, 4] of rank 2, memory 3; or an
    // UNIDIRECTIONAL_SEQUENCE_LSTM [2, 3, 3] of 3 cells with int8 peepholes, a projection to 2 and
    // clipping. The options ask for asymmetric input quantisation on odd seeds.
    std::vector<uint8_t> hybridRecurrentModel(int32_t iCode, uint32_t iSeed);

    // A grouped CONV_2D: input [1, 7, 6, 4 iGroups] -> 3x3 filter of depth 4, 3 output channels per
    // group, at iStride, SAME or VALID, RELU on odd seeds; float, or int8 with per-channel weights
    // and an int32 bias. oInputDims gets the input's dimensions.
    std::vector<uint8_t> groupedConvolutionModel(bool iInt8, int32_t iGroups, int32_t iStride, bool iValid, uint32_t iSeed,
                                                 std::vector<int32_t>& oInputDims);
}
