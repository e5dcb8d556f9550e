// The idle tick. Its timing rules (the fractional grid, dropped missed ticks, the switch between
// the sources by load) are checked on given clock values; on a real JUCE message loop the ticks
// start and stop with the idlers, a slow idler moves them to the fallback timer and back, a blocked
// message thread gets one tick and not the missed ones, a throwing idler ends only its pass, and a
// tick still waiting when a message loop ends does not keep the next run's ticks from coming.
// The loop checks wait for events and hold on a busy machine: none depends on how fast it runs.

#include "TestSupport.h"

#include "tavrin/IdleHandler.h"

#include <juce_events/juce_events.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <thread>
#include <vector>

namespace
{
    constexpr int kGenerousSeconds = 60;

    class cRecordingIdler : public iIdler
    {
    public:
        void idle() override
        {
            fTimes.push_back(juce::Time::getMillisecondCounterHiRes());
            if (fWorkMs > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(fWorkMs));
        }
        std::vector<double> fTimes;
        int fWorkMs = 0;
    };

    // The message loop helpers, for tests that start and end JUCE themselves.
    class IdleLoop : public ::testing::Test
    {
    protected:
        static void runLoop(int iMilliseconds) { juce::MessageManager::getInstance()->runDispatchLoopUntil(iMilliseconds); }
        // Runs the message loop until the condition holds; false when it did not within the bound.
        static bool runLoopUntil(const std::function<bool()>& iCondition)
        {
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(kGenerousSeconds);
            while (!iCondition())
            {
                if (std::chrono::steady_clock::now() > end)
                    return false;
                runLoop(10);
            }
            return true;
        }
    };

    class IdleTimerTest : public IdleLoop
    {
    protected:
        juce::ScopedJuceInitialiser_GUI fJuce;
    };
}

TEST(IdleTimerRules, MillisecondPollsPostEveryTickOnTheFractionalGrid)
{
    for (const double interval : {1000.0 / 60.0, 1000.0 / 30.0})
    {
        // A second of polls on whole milliseconds from a first tick due at 1000 ms.
        const double origin = 1000.0;
        double due = origin;
        std::vector<double> posted;
        for (int now = 1000; now < 2000; ++now)
        {
            const tIdleDueStep step = idleDueStep(due, now, interval);
            if (step.fPost)
                posted.push_back(now);
            else
                EXPECT_EQ(step.fNextDueMs, due);
            due = step.fNextDueMs;
        }
        ASSERT_EQ(posted.size(), static_cast<size_t>(std::ceil(1000.0 / interval))) << interval;
        for (size_t k = 0; k < posted.size(); ++k)
        {
            // Each tick goes out at the first poll within half a millisecond of its grid time.
            const double gridTime = origin + static_cast<double>(k) * interval;
            EXPECT_GE(posted[k], gridTime - 0.5) << k;
            EXPECT_LT(posted[k], gridTime + 1.0) << k;
        }
        // Whole milliseconds would have drifted off the grid by now; the due time has not.
        EXPECT_NEAR(due, origin + static_cast<double>(posted.size()) * interval, 1e-9);
    }
}

TEST(IdleTimerRules, ALatePollPostsOneTickAndDropsTheMissedOnes)
{
    const double interval = 1000.0 / 30.0;
    struct
    {
        double now;
        bool post;
        double nextDue;
    } cases[] = {
        {99.4, false, 100.0},                   // more than half a millisecond early
        {99.5, true, 100.0 + interval},         // within half a millisecond: posted
        {100.0 + 0.9 * interval, true, 100.0 + interval},
        {100.0 + 5.2 * interval, true, 100.0 + 6.0 * interval},  // five missed ticks, one posted
    };
    for (const auto& c : cases)
    {
        const tIdleDueStep step = idleDueStep(100.0, c.now, interval);
        EXPECT_EQ(step.fPost, c.post) << c.now;
        EXPECT_NEAR(step.fNextDueMs, c.nextDue, 1e-9) << c.now;
    }
}

TEST(IdleTimerRules, TheSourceFollowsTheLoadWithAGapBetweenTheLimits)
{
    struct
    {
        bool preciseNow;
        double tickMs, sinceMs;
        bool preciseAfter;
    } cases[] = {
        {true, 28.0, 50.0, true},    // 0.56 keeps the precise source
        {true, 37.5, 50.0, true},    // exactly 0.75 still keeps it
        {true, 40.0, 50.0, false},   // 0.8 falls back
        {false, 28.0, 50.0, false},  // 0.56 keeps the fallback
        {false, 25.0, 50.0, false},  // exactly 0.5 still keeps it
        {false, 10.0, 50.0, true},   // 0.2 brings the precise source back
        {true, 0.5, 0.0, true},      // no time since the last start counts as a millisecond
        {true, 2.0, -3.0, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(idleWantsPreciseSource(c.preciseNow, c.tickMs, c.sinceMs), c.preciseAfter)
            << c.preciseNow << " " << c.tickMs << "/" << c.sinceMs;
}

TEST_F(IdleTimerTest, TicksRunAtTheFirstIdleRateAndStopWithTheLastIdler)
{
    for (const float rate : {60.0f, 30.0f})
    {
        cRecordingIdler idler, second;
        registerIdler(&idler, rate);
        registerIdler(&second, 10.0f);  // a later registration keeps the interval
        EXPECT_DOUBLE_EQ(getIdleIntervalMs(), 1000.0 / rate);
        EXPECT_TRUE(isIdleUsingPreciseSource());
        ASSERT_TRUE(runLoopUntil([&] { return idler.fTimes.size() >= 10 && second.fTimes.size() >= 10; }));
        unregisterIdler(&idler);
        ASSERT_TRUE(runLoopUntil([&] { return second.fTimes.size() >= 15; })) << "the other idler still ticks";
        unregisterIdler(&second);
        const size_t ticks = idler.fTimes.size() + second.fTimes.size();
        EXPECT_FALSE(isIdleUsingPreciseSource());
        runLoop(150);
        EXPECT_EQ(idler.fTimes.size() + second.fTimes.size(), ticks) << "ticks after the last idler left";
    }
}

TEST_F(IdleTimerTest, ASlowIdlerMovesTheTicksToTheFallbackTimerAndAQuickOneBack)
{
    // While the idler works four intervals a tick the message loop is never free (the timer's overdue
    // ticks follow back to back), so the idler itself watches the source and stops working after two
    // ticks on the fallback timer.
    struct cSlowThenQuickIdler : cRecordingIdler
    {
        void idle() override
        {
            cRecordingIdler::idle();
            if (fWorkMs > 0 && !isIdleUsingPreciseSource() && ++fFallbackTicks >= 2)
                fWorkMs = 0;
        }
        int fFallbackTicks = 0;
    } idler;
    registerIdler(&idler, 20.0f);
    ASSERT_TRUE(runLoopUntil([&] { return idler.fTimes.size() >= 3; }));
    EXPECT_TRUE(isIdleUsingPreciseSource());
    // Work of four intervals makes every tick's load close to 1, however busy the machine is.
    idler.fWorkMs = 200;
    ASSERT_TRUE(runLoopUntil([&] { return idler.fWorkMs == 0; })) << "the fallback timer ticks";
    // No work: the load drops towards 0 and the precise source comes back.
    EXPECT_TRUE(runLoopUntil([&] { return isIdleUsingPreciseSource(); }));
    const size_t quick = idler.fTimes.size();
    EXPECT_TRUE(runLoopUntil([&] { return idler.fTimes.size() >= quick + 3; }));
    unregisterIdler(&idler);
}

TEST_F(IdleTimerTest, ABlockedMessageThreadGetsOneTickNotTheMissedOnes)
{
    cRecordingIdler idler;
    registerIdler(&idler, 30.0f);
    ASSERT_TRUE(runLoopUntil([&] { return idler.fTimes.size() >= 3; }));
    double blockEnd = 0.0;
    juce::MessageManager::callAsync([&blockEnd] {
        std::this_thread::sleep_for(std::chrono::milliseconds(170));  // five intervals
        blockEnd = juce::Time::getMillisecondCounterHiRes();
    });
    ASSERT_TRUE(runLoopUntil([&] { return blockEnd > 0.0 && !idler.fTimes.empty() && idler.fTimes.back() >= blockEnd; }));
    runLoop(100);
    unregisterIdler(&idler);
    // At most one tick was waiting, and at most the next due one follows within an interval: the
    // four missed ticks are not made up (a busy machine only delivers fewer).
    const double interval = 1000.0 / 30.0;
    int soonAfter = 0;
    for (const double time : idler.fTimes)
        if (time >= blockEnd && time < blockEnd + interval - 2.0)
            ++soonAfter;
    EXPECT_LE(soonAfter, 2);
}

TEST_F(IdleTimerTest, AnIdlerThatThrowsEndsOnlyThatPass)
{
    struct cThrowing : iIdler
    {
        void idle() override
        {
            ++fCalls;
            throw std::runtime_error("idler failed");
        }
        int fCalls = 0;
    } throwing;
    cRecordingIdler later;
    QVR::Test::cCapturedLog log;
    registerIdler(&throwing, 60.0f);
    registerIdler(&later, 60.0f);
    ASSERT_TRUE(runLoopUntil([&] { return throwing.fCalls > 5; }));
    unregisterIdler(&throwing);
    EXPECT_EQ(later.fTimes.size(), 0u) << "the throwing idler ended each pass before the later one";
    EXPECT_TRUE(runLoopUntil([&] { return later.fTimes.size() > 5; }));
    unregisterIdler(&later);
    EXPECT_TRUE(log.contains("idleAll unknown exception"));
    EXPECT_THROW(registerIdler(&later, 0.0f), std::invalid_argument);
}

TEST_F(IdleLoop, ATickLeftWaitingWhenTheMessageLoopEndsDoesNotStopTheNextRun)
{
    {
        juce::ScopedJuceInitialiser_GUI juce;
        cRecordingIdler idler;
        registerIdler(&idler, 30.0f);
        ASSERT_TRUE(runLoopUntil([&] { return !idler.fTimes.empty(); }));
        if (!isIdleUsingPreciseSource())
        {
            unregisterIdler(&idler);
            GTEST_SKIP() << "no millisecond thread here";
        }
        // Without dispatching, the next tick is posted and waits in the queue, which ends with the
        // message loop before it is delivered.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(kGenerousSeconds);
        while (!isIdleTickWaiting() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_TRUE(isIdleTickWaiting());
        unregisterIdler(&idler);
    }
    juce::ScopedJuceInitialiser_GUI juce;
    cRecordingIdler next;
    registerIdler(&next, 30.0f);
    EXPECT_TRUE(runLoopUntil([&] { return next.fTimes.size() >= 3; }));
    unregisterIdler(&next);
}
