#pragma once
// The image decoders' fuzz body, shared by the libFuzzer target and the corpus test: any bytes go
// to the PNG decoder with and without conversion, to the loader (PNG, BMP, TGA) whose bitmap is
// then drawn, and to the font loader, whose strip scan and text drawing then run over the decoded
// image. A damaged image must give an error or no bitmap, never a read or write outside the
// buffers (a broken promise aborts).

#include <cstddef>
#include <cstdint>

namespace QVR::Test
{
    // True when the loader or the font loader accepted the bytes.
    bool runImageDecoderFuzzInput(const uint8_t* iData, size_t iSize);
}
