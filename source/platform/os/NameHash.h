#pragma once

#include <cstdint>
#include <string>

namespace QVR::OS
{
    // 64-bit FNV-1a of a name's bytes: the short, stable file and socket names made from long texts.
    inline uint64_t fnv1a64(const std::string& iText)
    {
        uint64_t hash = 14695981039346656037ull;
        for (unsigned char c : iText)
        {
            hash ^= c;
            hash *= 1099511628211ull;
        }
        return hash;
    }
}
