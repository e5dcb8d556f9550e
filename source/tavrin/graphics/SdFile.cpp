/*
 * Copies bytes from a memory block and moves a read position through it, shortening requests that
 * would pass the end.
 */
#include "SdFile.h"

#include <algorithm>
#include <cstring>

int32_t sdFileReadMemory::read(void* oBuffer, int32_t iCount)
{
    // A position that seek put before the block reads nothing.
    if (fPosition < 0)
        return 0;
    const int32_t count = int32_t(std::min<int64_t>(iCount, int64_t(fSize) - fPosition));
    if (count > 0)
        std::memcpy(oBuffer, fData + fPosition, size_t(count));
    fPosition += count;
    return count;
}

int32_t sdFileReadMemory::skip(int32_t iCount)
{
    // The 64-bit sum keeps a huge count from overflowing.
    if (int64_t(fPosition) + iCount > fSize)
        iCount = fSize - fPosition;
    fPosition += iCount;
    return iCount;
}
