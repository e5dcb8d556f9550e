#pragma once
// Runs of zeros left unwritten: the file position moves on, and what it passed reads as zeros
// once a later write or a truncateTo reaches past it (a hole, on file systems that keep them).

#include "FileSystem.h"

#include <cstdint>

namespace QVR::OS
{
    // Moves the position of the open file on by iBytes without writing. 0 or the errno value.
    int skipAhead(const cFileHandle& iHandle, uint64_t iBytes);
}
