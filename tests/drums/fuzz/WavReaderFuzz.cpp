// Feeds arbitrary bytes to the WAV reader as a sample file (see WavReaderFuzzBody.h).

#include "drums/WavReaderFuzzBody.h"
#include "platform/common/LogUtils.h"

#include <cstdio>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Rejected channel counts log their throw site; keep that off the terminal.
    std::freopen("/dev/null", "w", stdout);
    setLogPath("/dev/null");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* iData, size_t iSize)
{
    DrumsTest::exerciseWavBytes(iData, iSize);
    return 0;
}
