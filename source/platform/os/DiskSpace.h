#pragma once
// The free space of a folder's volume. The environment variable QVR_FREE_SPACE_LIMIT (a byte
// count) caps what is reported, so that a test can stand the program on a nearly full disk.

#include <cstdint>
#include <string>

namespace QVR::OS
{
    // Bytes the calling user may still write on the volume of iFolder; -1 when the volume cannot
    // be asked (a missing folder among them).
    int64_t availableDiskBytes(const std::string& iFolder);
}
