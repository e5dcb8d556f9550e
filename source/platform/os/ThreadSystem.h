#pragma once
// Scheduling calls for the thread library: per-thread nice values, yielding and sleeping.

#include <cstdint>

namespace QVR::OS
{
    // The nice value of one thread (a kernel thread id); 0 on success, otherwise the errno value.
    int setThreadNiceValue(int64_t iThreadId, int iNice);
    int getThreadNiceValue(int64_t iThreadId, int& oNice);
    // The nice value the process was started with (that of its main thread).
    int processNiceValue();

    // Gives the rest of the time slice to another ready thread; returns at once when there is none.
    void yieldThread();
    // Sleeps the whole time even when signals interrupt the sleep.
    void sleepMilliseconds(uint32_t iMilliseconds);
}
