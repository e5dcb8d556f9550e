/*
 * Asks statvfs for the blocks an unprivileged user may still take, turns them into bytes and
 * lowers the result to the environment's cap, which is read anew on each call.
 */
#include "DiskSpace.h"

#include "SystemError.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace QVR::OS
{
    namespace
    {
        // The cap of QVR_FREE_SPACE_LIMIT, or -1 when it is not set to a plain byte count.
        int64_t freeSpaceLimit()
        {
            const std::string text = environmentValue("QVR_FREE_SPACE_LIMIT");
            // Digits only: "10G" and "-5" both mean no cap, though strtoull would accept either.
            if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
                return -1;
            // strtoull never clears errno, so an old ERANGE would discard a valid cap.
            errno = 0;
            const unsigned long long value = std::strtoull(text.c_str(), nullptr, 10);
            return errno == ERANGE || value > uint64_t(INT64_MAX) ? -1 : static_cast<int64_t>(value);
        }
    }

    int64_t availableDiskBytes(const std::string& iFolder)
    {
        struct statvfs volume{};
        if (iFolder.empty() || ::statvfs(iFolder.c_str(), &volume) != 0)
            return -1;
        const unsigned long long blocks = volume.f_bavail, blockBytes = volume.f_frsize ? volume.f_frsize : volume.f_bsize;
        // Dividing first avoids a wrapped product: with 4096-byte blocks, more than
        // 2251799813685247 of them give INT64_MAX.
        const int64_t available =
            blockBytes != 0 && blocks > uint64_t(INT64_MAX) / blockBytes ? INT64_MAX : static_cast<int64_t>(blocks * blockBytes);
        const int64_t limit = freeSpaceLimit();
        return limit >= 0 ? std::min(available, limit) : available;
    }
}
