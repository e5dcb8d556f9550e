// libFuzzer entry of the Standard MIDI File reader; the body is shared with the corpus test.

#include "SmfReaderFuzzBody.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* iData, size_t iSize)
{
    QVR::Test::runSmfReaderFuzzInput(iData, iSize);
    return 0;
}
