#pragma once
// The packed form of a string tensor in a model file (and in TensorFlow Lite's memory): the count
// N as int32, then N + 1 int32 offsets from the start of the buffer (each string's start, the last
// the buffer's end), then the strings' bytes, all little-endian.

#include "Tensor.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Inference
{
    std::vector<uint8_t> packStrings(const std::vector<std::string>& iStrings);
    // False when the bytes are not such a buffer (a count or an offset out of place).
    bool unpackStrings(const uint8_t* iBytes, size_t iSize, std::vector<std::string>& oStrings);
    // One string per element of a string tensor: those written, then empty ones.
    std::vector<std::string> stringsOf(const cTensor& iTensor);
}
