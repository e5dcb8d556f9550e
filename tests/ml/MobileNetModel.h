#pragma once
// An int8 image classifier of mobilenet size, written here: a strided 3x3 convolution, thirteen
// depthwise-separable blocks (depthwise 3x3 and pointwise 1x1, RELU6), a global average pool and a
// dense layer to 1000 logits; random weights quantised per channel, biases in int32. For the
// model runtime benchmark and the test of a deep network against TensorFlow Lite.

#include <cstdint>
#include <vector>

namespace QVR::Test
{
    // The model file with every tensor's shape written in; input int8 [1, iSide, iSide, 3]. The
    // channel counts are mobilenet's times iWidth (1 gives 32 ... 1024).
    std::vector<uint8_t> mobileNetModel(int32_t iSide, float iWidth, uint32_t iSeed);
}
