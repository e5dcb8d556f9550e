#pragma once
// The WAV reader's fuzz body, shared by the libFuzzer target and the corpus test: any bytes are
// parsed as a WAV file; rejection must be one of the reader's exceptions, and an accepted file must
// read inside the bytes present. A broken promise traps.

#include <cstddef>
#include <cstdint>

namespace DrumsTest
{
    // True when the bytes were accepted as a WAV file.
    bool exerciseWavBytes(const uint8_t* iData, size_t iSize);
}
