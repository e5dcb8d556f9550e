#include "DownloadPaceWatch.h"

#include <algorithm>

cDownloadPaceWatch::cDownloadPaceWatch(int32_t iLeastBytesPerSecond, int32_t iWindowSeconds)
    : fLeastBytesPerSecond(std::max<int32_t>(iLeastBytesPerSecond, 1)), fWindowSeconds(std::max<int32_t>(iWindowSeconds, 1))
{
}

bool cDownloadPaceWatch::isStalled(int64_t iReceived, tClock::time_point iNow)
{
    if (!fStarted || iReceived - fReceivedAtStart >= fLeastBytesPerSecond * fWindowSeconds)
    {
        // Enough came since the window began (or none began yet): a new window starts here.
        fStarted = true;
        fWindowStart = iNow;
        fReceivedAtStart = iReceived;
        return false;
    }
    return iNow - fWindowStart >= std::chrono::seconds(fWindowSeconds);
}

std::string cDownloadPaceWatch::describe() const
{
    return "fewer than " + std::to_string(fLeastBytesPerSecond) + " bytes per second came for " +
           std::to_string(fWindowSeconds) + " seconds";
}
