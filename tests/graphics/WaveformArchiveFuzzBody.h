#pragma once
// The waveform archive reader's fuzz body, shared by the libFuzzer target and the corpus test:
// damaged archives must fail with an exception, and no count may make it allocate more than the
// input could fill (a broken promise aborts).

#include <cstddef>
#include <cstdint>

namespace QVR::Test
{
    void runWaveformArchiveFuzzInput(const uint8_t* iData, size_t iSize);
}
