/*
 * Lowers only the soft RLIMIT_FSIZE and puts it back in the destructor; the hard limit stays, so
 * raising the soft one again needs no privilege.
 */
#include "FileSizeLimit.h"

#include <csignal>

#include <sys/resource.h>

namespace QVR::OS
{
    cScopedFileSizeLimit::cScopedFileSizeLimit(uint64_t iMaxBytes)
    {
        rlimit limit{};
        if (::getrlimit(RLIMIT_FSIZE, &limit) != 0)
            return;
        fPreviousSoft = limit.rlim_cur;
        // Ignored before the limit drops and restored after it is lifted, so the previous handler
        // is never in place under the lowered limit.
        fPreviousHandler = std::signal(SIGXFSZ, SIG_IGN);
        limit.rlim_cur = static_cast<rlim_t>(iMaxBytes);
        fActive = ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
        if (!fActive)
            std::signal(SIGXFSZ, fPreviousHandler);
    }

    cScopedFileSizeLimit::~cScopedFileSizeLimit()
    {
        if (!fActive)
            return;
        rlimit limit{};
        ::getrlimit(RLIMIT_FSIZE, &limit);
        limit.rlim_cur = static_cast<rlim_t>(fPreviousSoft);
        ::setrlimit(RLIMIT_FSIZE, &limit);
        std::signal(SIGXFSZ, fPreviousHandler);
    }
}
