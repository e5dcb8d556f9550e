#include "TransferLimits.h"

#include "platform/common/EnvironmentLimits.h"

namespace QVR
{
    cTransferLimits transferLimits()
    {
        cTransferLimits limits;
        limits.fDownloadSilenceSeconds =
            limitFromEnvironment("QVR_DOWNLOAD_SILENCE_SECONDS", limits.fDownloadSilenceSeconds);
        limits.fSlowSeconds = limitFromEnvironment("QVR_DOWNLOAD_SLOW_SECONDS", limits.fSlowSeconds);
        limits.fSlowBytesPerSecond =
            limitFromEnvironment("QVR_DOWNLOAD_SLOW_BYTES_PER_SECOND", limits.fSlowBytesPerSecond);
        return limits;
    }
}
