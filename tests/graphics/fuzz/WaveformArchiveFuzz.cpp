// libFuzzer entry of the waveform archive reader; the body is shared with the corpus test.

#include "WaveformArchiveFuzzBody.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* iData, size_t iSize)
{
    QVR::Test::runWaveformArchiveFuzzInput(iData, iSize);
    return 0;
}
