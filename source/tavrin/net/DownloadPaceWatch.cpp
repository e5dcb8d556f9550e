#include "DownloadPaceWatch.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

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
    }
    fLastReceived = iReceived;
    fLastLook = iNow;
    return iNow - fWindowStart >= std::chrono::seconds(fWindowSeconds);
}

std::string cDownloadPaceWatch::describe() const
{
    std::string text = "fewer than " + std::to_string(fLeastBytesPerSecond) + " bytes per second came for " +
                       std::to_string(fWindowSeconds) + " seconds";
    // The pace the window saw, in the form the installer's status box gives one.
    const double seconds = std::chrono::duration<double>(fLastLook - fWindowStart).count();
    if (fStarted && seconds >= 1.0)
    {
        const int64_t bytes = fLastReceived - fReceivedAtStart;
        char pace[96];
        std::snprintf(pace, sizeof pace, " (%lld bytes in %.1f s: %lld B/s)", static_cast<long long>(bytes), seconds,
                      static_cast<long long>(std::llround(double(bytes) / seconds)));
        text += pace;
    }
    return text;
}
