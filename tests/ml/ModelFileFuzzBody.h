#pragma once
// The model file reader's fuzz body, shared by the libFuzzer target and the corpus test: any bytes
// are read as a model file; whatever reads must hold only tensor indices inside its own list, and
// whatever builds and allocates must invoke on filled inputs within its tensors (a broken promise
// traps; memory errors are the sanitizers' to find).

#include <cstddef>
#include <cstdint>

namespace QVR::Test
{
    // True when the model was invoked.
    bool runModelFileFuzzInput(const uint8_t* iData, size_t iSize);
}
