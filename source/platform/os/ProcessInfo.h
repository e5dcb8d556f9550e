#pragma once
// Facts about the running process and thread, from the operating system.

#include <cstdint>
#include <string>

namespace QVR::OS
{
    int64_t currentThreadId();
    int64_t currentProcessId();
    // True while a process of that id runs (of any user); false for ids no process can have.
    bool isProcessRunning(int64_t iProcessId);
    // Local wall-clock time split for log lines.
    struct tLocalTime
    {
        int fHour, fMinute, fSecond;
        long long fMilliseconds;
    };
    tLocalTime localTimeNow();
}
