#pragma once
// The ZIP reader's fuzz body, shared by the libFuzzer target and the corpus test: any bytes are an
// archive whose directory records are read and whose entries are unpacked (a bounded amount of
// each). Whatever it holds, the entries taken lie apart from each other and inside the bytes, and
// no entry gives more than it declares (a broken promise traps).

#include <cstddef>
#include <cstdint>

namespace QVR::Test
{
    void runZipReaderFuzzInput(const uint8_t* iData, size_t iSize);
}
