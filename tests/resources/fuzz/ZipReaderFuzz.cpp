// libFuzzer entry of the ZIP reader; the body is shared with the corpus test.

#include "../ZipReaderFuzzBody.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* iData, size_t iSize)
{
    QVR::Test::runZipReaderFuzzInput(iData, iSize);
    return 0;
}
