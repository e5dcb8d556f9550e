#pragma once
// Scheduling calls for the thread library: per-thread nice values, yielding and sleeping, and the
// memory barrier on every thread of the process.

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

    // Makes ready a barrier that runs a full memory fence on every thread of the process (Linux
    // membarrier, private expedited); false when the system has none. Once is enough; repeating is harmless.
    bool prepareProcessBarrier();
    // Returns once every thread of the process has run a full memory fence since the call began.
    // Only after prepareProcessBarrier() returned true.
    void processBarrier();
}
