/*
 * Gives an archive's size and positioned reads, passed on to an open file or copied out of memory.
 */
#include "ZipBytes.h"

#include <algorithm>
#include <cstring>

int cZipFileBytes::size(uint64_t& oSize) const { return QVR::OS::getSize(fFile, oSize); }

int cZipFileBytes::readAt(uint64_t iAt, char* oBuffer, size_t iLength, size_t& oDone) const
{
    return QVR::OS::readAt(fFile, iAt, oBuffer, iLength, oDone);
}

int cZipMemoryBytes::size(uint64_t& oSize) const
{
    oSize = fSize;
    return 0;
}

int cZipMemoryBytes::readAt(uint64_t iAt, char* oBuffer, size_t iLength, size_t& oDone) const
{
    // Testing iAt first keeps fSize - iAt from wrapping; 64 bytes wanted at 90 of 100 give 10.
    oDone = iAt >= fSize ? 0 : static_cast<size_t>(std::min<uint64_t>(iLength, fSize - iAt));
    if (oDone > 0)
        std::memcpy(oBuffer, fData + iAt, oDone);
    return 0;
}
