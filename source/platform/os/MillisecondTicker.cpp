#include "MillisecondTicker.h"

#include <cerrno>
#include <ctime>
#include <system_error>

namespace QVR::OS
{
    cMillisecondTicker::cMillisecondTicker(std::function<void()> iCallback) : fCallback(std::move(iCallback)) {}

    cMillisecondTicker::~cMillisecondTicker() { stop(); }

    bool cMillisecondTicker::start()
    {
        if (fThread.joinable())
            return true;
        fStopRequested = false;
        try
        {
            fThread = std::thread(&cMillisecondTicker::run, this);
        }
        catch (const std::system_error&)
        {
            return false;
        }
        return true;
    }

    void cMillisecondTicker::stop()
    {
        fStopRequested = true;
        if (fThread.joinable() && fThread.get_id() != std::this_thread::get_id())
            fThread.join();
        else if (fThread.joinable())
            fThread.detach();
    }

    void cMillisecondTicker::run()
    {
        timespec due;
        clock_gettime(CLOCK_MONOTONIC, &due);
        while (!fStopRequested.load(std::memory_order_acquire))
        {
            due.tv_nsec += 1000000;
            if (due.tv_nsec >= 1000000000)
            {
                due.tv_nsec -= 1000000000;
                ++due.tv_sec;
            }
            while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr) == EINTR)
            {
            }
            if (fStopRequested.load(std::memory_order_acquire))
                break;
            fCallback();
            // After a stall (a suspended machine, a preempted thread) go on from now instead of
            // running the missed milliseconds back to back.
            timespec now;
            clock_gettime(CLOCK_MONOTONIC, &now);
            if (now.tv_sec > due.tv_sec + 1)
                due = now;
        }
    }
}
