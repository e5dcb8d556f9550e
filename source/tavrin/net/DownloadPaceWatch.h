#pragma once
// Tells when a download has stalled although bytes still come: fewer than the least pace times the
// window arrived in the window since the watch last saw that many. A server that sends a few bytes
// just before each silence limit would otherwise hold a download for ever.

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <utility>

class cDownloadPaceWatch
{
public:
    using tClock = std::chrono::steady_clock;

    cDownloadPaceWatch(int32_t iLeastBytesPerSecond, int32_t iWindowSeconds);

    // iReceived: the bytes this transfer has received so far. True once it has stalled.
    bool isStalled(int64_t iReceived, tClock::time_point iNow = tClock::now());
    // The window starts again at the next look: time in which the transfer could not take bytes
    // (its reader was behind) says nothing about the server.
    void restart() { fStarted = false; }

    // "fewer than 1024 bytes per second came for 30 seconds", and, once the window has lasted a
    // second, what came in it and the pace of its last two seconds, as the installer's status box
    // measures one: " (12000 bytes in 30.0 s; its last 2.0 s: 400 B/s)".
    std::string describe() const;
    // The pace over the last two seconds looked at: the bytes since the oldest look kept, over the
    // time since it; -1 while the looks span less than iLeastSpan (or no time at all).
    int64_t recentBytesPerSecond(tClock::duration iLeastSpan = std::chrono::seconds(1)) const;

private:
    const int64_t fLeastBytesPerSecond;
    const int64_t fWindowSeconds;
    bool fStarted = false;
    tClock::time_point fWindowStart;
    int64_t fReceivedAtStart = 0;
    int64_t fLastReceived = 0;
    tClock::time_point fLastLook;
    // The looks of the last two seconds, and the newest one before them.
    std::deque<std::pair<tClock::time_point, int64_t>> fRecent;
};
