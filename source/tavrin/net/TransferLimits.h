#pragma once
// The time limits every transfer keeps, so that no server can hold a request or a download without
// end, however it paces its bytes. A request has a limit in all; a download may run as long as it
// needs, but one that brings too little for too long has stalled, as a silent one has.

#include <cstdint>
#include <string>

namespace QVR
{
    struct cTransferLimits
    {
        // A request (a script's HTTP request, a web-service post) ends after this many seconds in all,
        // answered or not.
        int32_t fRequestSeconds = 60;
        // A download that brings fewer than fSlowBytesPerSecond × fSlowSeconds bytes in fSlowSeconds
        // (on average less than fSlowBytesPerSecond) has stalled.
        int32_t fSlowSeconds = 30;
        int32_t fSlowBytesPerSecond = 1024;
    };

    // The limits in force: the defaults above, each replaced by a whole number above 0 in
    // QVR_HTTP_REQUEST_SECONDS, QVR_DOWNLOAD_SLOW_SECONDS or QVR_DOWNLOAD_SLOW_BYTES_PER_SECOND
    // (so tests need not wait minutes). Read anew for every transfer.
    cTransferLimits transferLimits();
}
