#pragma once
// One fuzz input through the kit and stack parsers: format errors are the only failures allowed,
// and whatever parses must hold only indices inside its own tables (a broken one traps).

#include <cstddef>
#include <cstdint>

namespace QVR::Test
{
    void runDrumFilesFuzzInput(const uint8_t* iData, size_t iSize);
}
