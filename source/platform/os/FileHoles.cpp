/*
 * Moves a file position by a relative lseek; a count above INT64_MAX gives EFBIG before the cast
 * could turn it negative.
 */
#include "FileHoles.h"

#include <cerrno>
#include <cstdint>
#include <unistd.h>

namespace QVR::OS
{
    int skipAhead(const cFileHandle& iHandle, uint64_t iBytes)
    {
        if (iBytes > static_cast<uint64_t>(INT64_MAX))
            return EFBIG;
        return ::lseek(iHandle.get(), static_cast<off_t>(iBytes), SEEK_CUR) < 0 ? errno : 0;
    }
}
