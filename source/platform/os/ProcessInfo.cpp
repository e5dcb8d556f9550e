#include "ProcessInfo.h"

#include <cerrno>
#include <limits>

#include <signal.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

namespace QVR::OS
{
    int64_t currentThreadId() { return static_cast<int64_t>(::syscall(SYS_gettid)); }

    int64_t currentProcessId() { return static_cast<int64_t>(::getpid()); }

    bool isProcessRunning(int64_t iProcessId)
    {
        // 0 and negative ids would name process groups.
        if (iProcessId <= 0 || iProcessId > std::numeric_limits<pid_t>::max())
            return false;
        return ::kill(static_cast<pid_t>(iProcessId), 0) == 0 || errno == EPERM;
    }

    tLocalTime localTimeNow()
    {
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        tm local{};
        ::localtime_r(&now.tv_sec, &local);
        return {local.tm_hour, local.tm_min, local.tm_sec, static_cast<long long>(now.tv_nsec / 1000000)};
    }
}
