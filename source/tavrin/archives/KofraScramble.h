#pragma once
// The key stream of the Kofra scrambling layer ('x'): a 32-bit state made from the byte
// position alone, so a seek only recomputes the state. Scrambling and unscrambling are the same
// XOR; whatever writes scrambled entries uses this function too.

#include <cstddef>
#include <cstdint>

namespace Kofra
{
    // The 32-bit state of the key stream for the 4-byte word at iWordIndex.
    uint32_t scrambleState(uint64_t iWordIndex);
    // XORs iCount bytes that stand at iPosition of the scrambled stream with the key stream.
    void scramble(int64_t iPosition, uint8_t* ioBytes, size_t iCount);
}
