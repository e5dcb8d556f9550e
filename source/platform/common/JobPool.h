#pragma once
// A juce::ThreadPool that never kills a thread. JUCE's own pool, when it is destroyed, waits 5 s for
// its running jobs and then 500 ms for each thread, and cancels a thread still running after that,
// which ends the process (see ThreadEndWait.h): a job that overruns its stop, or a thread the
// machine's load keeps from leaving in time, would take the program down. This pool, when it is
// destroyed, asks every job to stop and waits for all of them, then lets each thread end on its own
// and waits for that; a wait that lasts says so in the log once a second. The jobs must therefore
// check their stop flag (shouldExit) often enough for the wait to stay short.
//
// Destroy it as a cJobPool, never through a juce::ThreadPool pointer (JUCE's destructor is not
// virtual).

#include <juce_core/juce_core.h>

class cJobPool final : public juce::ThreadPool
{
public:
    explicit cJobPool(int iThreads);
    ~cJobPool();

    // Asks every job to stop (a queued one leaves the queue) and waits without limit until the
    // running ones have ended, logging "Not all thread pool jobs finished after 1000 ms, trying
    // again" after every second that did not see them all end.
    void stopAllJobs();

private:
    // Hands each thread a last job that tells the thread itself to end, then waits for every
    // thread to be gone, so that JUCE's destructor finds none left to stop.
    void retireThreads();
};
