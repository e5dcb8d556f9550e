// libFuzzer entry of the model file reader and interpreter; the body is shared with the corpus test.

#include "ModelFileFuzzBody.h"

#include "platform/common/LogUtils.h"

#include <cstdio>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    std::freopen("/dev/null", "w", stdout);
    setLogPath("/dev/null");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* iData, size_t iSize)
{
    QVR::Test::runModelFileFuzzInput(iData, iSize);
    return 0;
}
