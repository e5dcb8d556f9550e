// libFuzzer entry of the kit and stack parsers; the body is shared with the corpus test.

#include "DrumFilesFuzzBody.h"

#include "platform/common/Alert.h"
#include "platform/common/LogUtils.h"

#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Every rejected input logs its throw site; keep that off the terminal.
    std::freopen("/dev/null", "w", stdout);
    setLogPath("/dev/null");
    setenv("QVR_ALERT", "log", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* iData, size_t iSize)
{
    QVR::Test::runDrumFilesFuzzInput(iData, iSize);
    return 0;
}
