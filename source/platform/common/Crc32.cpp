#include "Crc32.h"

#include <zlib.h>

#include <algorithm>
#include <climits>

// zlib's crc32() is the same CRC with the same inversion on entry and exit, so its value chains
// exactly like ours; it reads several bytes per step.
uint32_t crc32Update(const void* iBegin, const void* iEnd, uint32_t iPrevious)
{
    const Bytef* p = static_cast<const Bytef*>(iBegin);
    const Bytef* end = static_cast<const Bytef*>(iEnd);
    uLong crc = iPrevious;
    while (p < end)
    {
        const uInt count = static_cast<uInt>(std::min<size_t>(static_cast<size_t>(end - p), UINT_MAX));
        crc = crc32(crc, p, count);
        p += count;
    }
    return static_cast<uint32_t>(crc);
}
