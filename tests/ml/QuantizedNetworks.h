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

    // A 16x8 stack (int16 activations with zero point 0, int8 weights per channel, int64 biases):
    // input [1, 8, 8, 4] -> CONV_2D 3x3 x6 (RELU) -> DEPTHWISE_CONV_2D 3x3 /2 (RELU) -> RESHAPE ->
    // FULLY_CONNECTED 5.
    std::vector<uint8_t> sixteenByEightModel(uint32_t iSeed);
}
