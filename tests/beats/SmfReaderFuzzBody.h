#pragma once
// The Standard MIDI File reader's fuzz body, shared by the libFuzzer target and the corpus test:
// any bytes are read as a file and as hex text; reading must stay inside the data, and whatever it
// read must write, read back, merge and convert to a sequencer pattern without fault (a broken
// promise traps).

#include <cstddef>
#include <cstdint>

namespace QVR::Test
{
    void runSmfReaderFuzzInput(const uint8_t* iData, size_t iSize);
}
