#pragma once
// Limits the environment may set (so that tests need not wait out the defaults).

#include <cstdint>

namespace QVR
{
    // A whole number above 0 from the environment variable iName, else iDefault (a value that is
    // no such number is logged as an ERROR). Read anew on every call.
    int32_t limitFromEnvironment(const char* iName, int32_t iDefault);
}
