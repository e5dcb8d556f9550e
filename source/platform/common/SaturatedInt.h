#pragma once
// Coordinates that scripts hand the drawing code may lie anywhere in the int32 range: their sums and
// offsets are computed in 64 bits and handed on saturated.

#include <cstdint>

inline int32_t sat32(int64_t iValue)
{
    return int32_t(iValue < INT32_MIN ? INT32_MIN : iValue > INT32_MAX ? INT32_MAX : iValue);
}
