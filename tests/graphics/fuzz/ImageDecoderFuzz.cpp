// libFuzzer entry of the image decoders; the body is shared with the corpus test.

#include "ImageDecoderFuzzBody.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* iData, size_t iSize)
{
    QVR::Test::runImageDecoderFuzzInput(iData, iSize);
    return 0;
}
