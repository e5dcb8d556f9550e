/*
 * Thin wrappers over Linux scheduling calls and the membarrier system call. The nice value setter
 * and getter return errno values instead of throwing, and processNiceValue builds on the getter.
 * The barrier functions depend on order: the process has to be registered before the expedited
 * command works.
 */
#include "ThreadSystem.h"

#include <cerrno>
#include <ctime>
#include <linux/membarrier.h>
#include <sched.h>
#include <sys/syscall.h>
#include <sys/resource.h>
#include <unistd.h>

namespace QVR::OS
{
    int setThreadNiceValue(int64_t iThreadId, int iNice)
    {
        // On Linux PRIO_PROCESS with a thread id changes that one thread.
        if (::setpriority(PRIO_PROCESS, static_cast<id_t>(iThreadId), iNice) != 0)
            return errno;
        return 0;
    }

    int getThreadNiceValue(int64_t iThreadId, int& oNice)
    {
        // -1 is a valid nice value, so errno tells failure apart.
        errno = 0;
        const int value = ::getpriority(PRIO_PROCESS, static_cast<id_t>(iThreadId));
        if (value == -1 && errno != 0)
            return errno;
        oNice = value;
        return 0;
    }

    int processNiceValue()
    {
        int nice = 0;
        // The main thread's id equals the process id; a failed query gives 0, the default nice
        // value.
        if (getThreadNiceValue(static_cast<int64_t>(::getpid()), nice) != 0)
            return 0;
        return nice;
    }

    void yieldThread() { ::sched_yield(); }

    void sleepMilliseconds(uint32_t iMilliseconds)
    {
        timespec remaining{};
        remaining.tv_sec = static_cast<time_t>(iMilliseconds / 1000);
        // 1500 ms becomes 1 s and 500000000 ns; nanosleep rejects a tv_nsec of a full second or
        // more.
        remaining.tv_nsec = static_cast<long>(iMilliseconds % 1000) * 1000000L;
        // An interrupted nanosleep stores the time left in remaining, so the retry sleeps only the
        // rest.
        while (::nanosleep(&remaining, &remaining) != 0 && errno == EINTR)
        {
        }
    }

    bool prepareProcessBarrier()
    {
        // The query returns a bit mask of the supported commands, or a negative value when the
        // call is unavailable.
        const long commands = ::syscall(__NR_membarrier, MEMBARRIER_CMD_QUERY, 0, 0);
        if (commands < 0 || (commands & MEMBARRIER_CMD_PRIVATE_EXPEDITED) == 0)
            return false;
        return ::syscall(__NR_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
    }

    void processBarrier()
    {
        // Cannot fail once registered; interrupted calls are retried.
        while (::syscall(__NR_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0) != 0 && errno == EINTR)
        {
        }
    }
}
