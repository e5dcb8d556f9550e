// The job pool's end: jobs and threads slow to finish are waited for and never killed (a killed
// JUCE thread ends the whole process), and a long wait says so in the log.

#include "platform/common/JobPool.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

namespace
{
    using namespace std::chrono;

    // Polls for an event, at most iLimit.
    bool waitUntil(const std::function<bool()>& iDone, steady_clock::duration iLimit = seconds(60))
    {
        const steady_clock::time_point end = steady_clock::now() + iLimit;
        while (!iDone())
        {
            if (steady_clock::now() > end)
                return false;
            std::this_thread::sleep_for(milliseconds(5));
        }
        return true;
    }

    // JUCE's own pool waits 5 s for a running job and then 500 ms for its thread before it kills it.
    constexpr steady_clock::duration kLongerThanJuceWaits = seconds(6);

    // Keeps working for kLongerThanJuceWaits after it has been asked to stop.
    class cStubbornJob : public juce::ThreadPoolJob
    {
    public:
        cStubbornJob() : juce::ThreadPoolJob("stubborn") {}
        JobStatus runJob() override
        {
            fStarted = true;
            if (!waitUntil([this] { return shouldExit(); }))
                return jobHasFinished;
            const steady_clock::time_point stopSeen = steady_clock::now();
            while (steady_clock::now() - stopSeen < kLongerThanJuceWaits)
                std::this_thread::sleep_for(milliseconds(10));
            fFinished = true;
            return jobHasFinished;
        }
        std::atomic<bool> fStarted{false};
        std::atomic<bool> fFinished{false};
    };

    // Finishes at once, but the pool thread that frees it is held in its destructor until the
    // release condition holds: the thread is busy after its job has left the pool.
    class cSlowToFreeJob : public juce::ThreadPoolJob
    {
    public:
        cSlowToFreeJob(std::atomic<bool>& ioFreeing, std::atomic<bool>& ioFreed, std::function<bool()> iRelease)
            : juce::ThreadPoolJob("slow to free"), fFreeing(ioFreeing), fFreed(ioFreed), fRelease(std::move(iRelease))
        {
        }
        ~cSlowToFreeJob() override
        {
            fFreeing = true;
            waitUntil(fRelease);
            fFreed = true;
        }
        JobStatus runJob() override { return jobHasFinished; }

    private:
        std::atomic<bool>& fFreeing;
        std::atomic<bool>& fFreed;
        std::function<bool()> fRelease;
    };
}

TEST(JobPool, AJobThatOverrunsItsStopIsWaitedForAndFinishesInsteadOfBeingKilled)
{
    QVR::Test::cCapturedLog log;
    cStubbornJob job;
    auto pool = std::make_unique<cJobPool>(1);
    pool->addJob(&job, false);
    ASSERT_TRUE(waitUntil([&] { return job.fStarted.load(); }));
    pool.reset();
    EXPECT_TRUE(job.fFinished);
    EXPECT_TRUE(log.contains("Not all thread pool jobs finished after 1000 ms, trying again")) << log.text();
}

TEST(JobPool, AThreadStillBusyAfterItsJobIsWaitedForInsteadOfBeingKilled)
{
    QVR::Test::cCapturedLog log;
    std::atomic<bool> freeing{false}, freed{false};
    // Held until the pool has waited for the thread longer than JUCE would.
    const auto release = [&] {
        return log.contains("Not all thread pool threads have ended after 1000 ms, still waiting");
    };
    auto pool = std::make_unique<cJobPool>(2);
    pool->addJob(new cSlowToFreeJob(freeing, freed, release), true);
    ASSERT_TRUE(waitUntil([&] { return freeing.load(); }));
    pool.reset();
    EXPECT_TRUE(freed);
    EXPECT_TRUE(release()) << log.text();
    EXPECT_FALSE(log.contains("Not all thread pool jobs finished")) << "the job itself had finished";
}
