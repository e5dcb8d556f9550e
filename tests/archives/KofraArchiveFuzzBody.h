#pragma once
// The archive reader's fuzz body, shared by the libFuzzer target and the corpus test: any bytes
// are opened as an archive; opening, looking up, reading every entry through its layers and
// walking nested archives must fail only with exceptions, and every listed name must be found
// again (a broken promise traps).

#include <cstddef>
#include <cstdint>

namespace QVR::Test
{
    void runKofraArchiveFuzzInput(const uint8_t* iData, size_t iSize);
}
