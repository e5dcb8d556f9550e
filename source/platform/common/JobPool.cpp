/*
 * Shuts the pool down in two steps: running jobs are stopped first, then each thread is given a
 * closing job that sets its own exit flag. The closing jobs report through a shared, locked list,
 * and the destructor then waits for the listed threads one by one.
 */
#include "JobPool.h"

#include "LogUtils.h"
#include "ThreadEndWait.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

namespace
{
    constexpr int kStopRoundMs = 1000;

    // The threads that have taken their last job.
    struct cRetiredThreads
    {
        std::mutex fLock;
        std::condition_variable fChanged;
        std::vector<juce::Thread*> fThreads;
    };
}

cJobPool::cJobPool(int iThreads) : juce::ThreadPool(iThreads) {}

cJobPool::~cJobPool()
{
    stopAllJobs();
    retireThreads();
}

void cJobPool::stopAllJobs()
{
    while (!removeAllJobs(true, kStopRoundMs))
        LOG_ERROR("Not all thread pool jobs finished after %d ms, trying again", kStopRoundMs);
}

void cJobPool::retireThreads()
{
    const size_t count = static_cast<size_t>(getNumThreads());
    // Shared with each job, because notify_all runs after the lock is released, when this function
    // may already have returned.
    auto retired = std::make_shared<cRetiredThreads>();
    for (size_t i = 0; i < count; ++i)
        addJob([retired] {
            // The thread's loop ends after this job: each thread takes exactly one of them.
            juce::Thread* thread = juce::Thread::getCurrentThread();
            thread->signalThreadShouldExit();
            {
                std::lock_guard<std::mutex> hold(retired->fLock);
                retired->fThreads.push_back(thread);
            }
            retired->fChanged.notify_all();
        });
    std::vector<juce::Thread*> threads;
    {
        // The predicate is tested under the lock, so an early notify is not lost; successive
        // timeouts log 1000, 2000, 3000 ms.
        std::unique_lock<std::mutex> hold(retired->fLock);
        // A thread still finishing a job (freeing it, say) takes its last one afterwards.
        for (int waited = kStopRoundMs;
             !retired->fChanged.wait_for(hold, std::chrono::milliseconds(kStopRoundMs),
                                         [&] { return retired->fThreads.size() == count; });
             waited += kStopRoundMs)
            LOG_ERROR("Not all thread pool threads have ended after %d ms, still waiting", waited);
        threads = retired->fThreads;
    }
    // Being listed only means the exit flag is set; the thread may still be leaving its loop.
    for (const juce::Thread* thread : threads)
        QVR::waitForThreadToEnd(*thread, "A thread pool thread");
}
