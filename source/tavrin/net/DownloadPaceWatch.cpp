/*
 * Judges a transfer by how long it takes to gather a quota of bytes, the pace times the window,
 * and not by the gaps between them. The caller reports its running count to isStalled, and meeting
 * the quota opens a new window. The same looks feed a short history for recentBytesPerSecond and
 * describe, which know only what isStalled was told.
 */
#include "DownloadPaceWatch.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace
{
    // The span the installer's status box measures a pace over.
    constexpr std::chrono::seconds kRecentSpan{2};
}

cDownloadPaceWatch::cDownloadPaceWatch(int32_t iLeastBytesPerSecond, int32_t iWindowSeconds)
    : fLeastBytesPerSecond(std::max<int32_t>(iLeastBytesPerSecond, 1)), fWindowSeconds(std::max<int32_t>(iWindowSeconds, 1))
{
}

bool cDownloadPaceWatch::isStalled(int64_t iReceived, tClock::time_point iNow)
{
    // At 1024 bytes per second over 30 seconds the quota is 30720: a look after 30 seconds with
    // 30719 new bytes is a stall, with 30720 a new window.
    if (!fStarted || iReceived - fReceivedAtStart >= fLeastBytesPerSecond * fWindowSeconds)
    {
        // Enough came since the window began (or none began yet): a new window starts here.
        fStarted = true;
        fWindowStart = iNow;
        fReceivedAtStart = iReceived;
    }
    fLastReceived = iReceived;
    fLastLook = iNow;
    fRecent.emplace_back(iNow, iReceived);
    // The oldest look goes only when the next is itself two seconds old. Of looks at 0, 1, 2.5 and
    // 3 seconds the first is dropped, leaving a span of exactly two.
    while (fRecent.size() > 2 && iNow - fRecent[1].first >= kRecentSpan)
        fRecent.pop_front();
    return iNow - fWindowStart >= std::chrono::seconds(fWindowSeconds);
}

int64_t cDownloadPaceWatch::recentBytesPerSecond(tClock::duration iLeastSpan) const
{
    if (fRecent.size() < 2)
        return -1;
    const tClock::duration span = fRecent.back().first - fRecent.front().first;
    if (span <= tClock::duration::zero() || span < iLeastSpan)
        return -1;
    const double seconds = std::chrono::duration<double>(span).count();
    return std::llround(double(fRecent.back().second - fRecent.front().second) / seconds);
}

std::string cDownloadPaceWatch::describe() const
{
    std::string text = "fewer than " + std::to_string(fLeastBytesPerSecond) + " bytes per second came for " +
                       std::to_string(fWindowSeconds) + " seconds";
    // The pace the window saw, in the form the installer's status box gives one.
    const double seconds = std::chrono::duration<double>(fLastLook - fWindowStart).count();
    const int64_t recent = recentBytesPerSecond();
    if (fStarted && seconds >= 1.0 && recent >= 0)
    {
        const int64_t bytes = fLastReceived - fReceivedAtStart;
        const double span = std::chrono::duration<double>(fRecent.back().first - fRecent.front().first).count();
        char pace[128];
        std::snprintf(pace, sizeof pace, " (%lld bytes in %.1f s; its last %.1f s: %lld B/s)",
                      static_cast<long long>(bytes), seconds, span, static_cast<long long>(recent));
        text += pace;
    }
    return text;
}
