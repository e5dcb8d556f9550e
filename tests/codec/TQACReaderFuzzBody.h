#pragma once
// The TQAC reader's fuzz body, shared by the libFuzzer target and the corpus test. Byte 0 of the
// input picks what the run does, byte 1 how much of the file a companion prefix holds (none at 0),
// the rest is the sample file: opening, requesting, loading and decoding must fail only with
// exceptions and stay inside the reader's buffers (a broken promise traps).

#include <cstddef>
#include <cstdint>

namespace QVR::Test
{
    void runTQACReaderFuzzInput(const uint8_t* iData, size_t iSize);
}
