#pragma once
// The wait of a thread that lost a race for a word another thread holds for a few instructions:
// yielding (a system call) only helps once that thread has been preempted, so the loser pauses
// the processor for a short while before it starts yielding.

#include "platform/os/ThreadSystem.h"

namespace QVR
{
    constexpr int kSpinPausesBeforeYield = 64;

    inline void spinBackOff(int& ioAttempts)
    {
        if (ioAttempts < kSpinPausesBeforeYield)
        {
            ++ioAttempts;
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#elif defined(__aarch64__)
            asm volatile("yield");
#endif
        }
        else
            OS::yieldThread();
    }
}
