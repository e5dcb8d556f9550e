// libFuzzer entry of the archive reader; the body is shared with the corpus test.

#include "KofraArchiveFuzzBody.h"

#include "platform/common/LogUtils.h"

#include <cstdio>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Every rejected input logs its throw site; keep that off the terminal.
    std::freopen("/dev/null", "w", stdout);
    setLogPath("/dev/null");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* iData, size_t iSize)
{
    QVR::Test::runKofraArchiveFuzzInput(iData, iSize);
    return 0;
}
