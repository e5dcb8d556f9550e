// The idle tick on a real JUCE message loop: its rate from either source, the switch to the fallback
// timer under slow ticks and back, no pile-up after a blocked message thread, and stopping with the
// last idler.

#include "TestSupport.h"

#include "tavrin/IdleHandler.h"

#include <juce_events/juce_events.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <thread>
#include <vector>

namespace
{
    class cRecordingIdler : public iIdler
    {
    public:
        void idle() override
        {
            fTimes.push_back(juce::Time::getMillisecondCounterHiRes());
            fPrecise.push_back(isIdleUsingPreciseSource());
            if (fWorkMs > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(fWorkMs));
        }
        double averageInterval(size_t iFrom) const
        {
            return (fTimes.back() - fTimes[iFrom]) / static_cast<double>(fTimes.size() - 1 - iFrom);
        }
        // How many ticks lie within iToleranceMs after the grid iOrigin + k * iInterval, the grid moved
        // to its earliest tick (no tick comes early): ticks that keep the exact fractional interval
        // stay on it however late one of them is delivered, whole milliseconds drift off it.
        size_t ticksOnGrid(size_t iFrom, double iOrigin, double iInterval, double iToleranceMs) const
        {
            std::vector<double> residuals;
            for (size_t tick = iFrom; tick < fTimes.size(); ++tick)
            {
                if (!fPrecise[tick])
                    continue;  // a busy machine may have pushed a tick over the load limit
                const double offset = fTimes[tick] - iOrigin;
                residuals.push_back(offset - std::round(offset / iInterval) * iInterval);
            }
            if (residuals.empty())
                return 0;
            const double earliest = *std::min_element(residuals.begin(), residuals.end());
            return static_cast<size_t>(std::count_if(residuals.begin(), residuals.end(),
                                                     [&](double r) { return r - earliest < iToleranceMs; }));
        }
        std::vector<double> fTimes;
        std::vector<bool> fPrecise;
        int fWorkMs = 0;
    };

    class IdleTimerTest : public ::testing::Test
    {
    protected:
        static void runLoop(int iMilliseconds) { juce::MessageManager::getInstance()->runDispatchLoopUntil(iMilliseconds); }

        juce::ScopedJuceInitialiser_GUI fJuce;
    };
}

TEST_F(IdleTimerTest, TicksAtTheIdleRateAndStopWithTheLastIdler)
{
    struct
    {
        float rate;
        double interval;
    } cases[] = {{60.0f, 1000.0 / 60.0}, {30.0f, 1000.0 / 30.0}};
    for (const auto& c : cases)
    {
        // Tick timing is only meaningful on a machine that gives the loop its time: a measurement
        // spoilt by other load is taken again, up to five times.
        std::string failure;
        for (int attempt = 0; attempt < 5; ++attempt)
        {
            cRecordingIdler idler;
            registerIdler(&idler, c.rate);
            EXPECT_DOUBLE_EQ(getIdleIntervalMs(), c.interval);
            EXPECT_TRUE(isIdleUsingPreciseSource());
            runLoop(1000);
            unregisterIdler(&idler);
            const size_t ticks = idler.fTimes.size();
            runLoop(150);
            EXPECT_EQ(idler.fTimes.size(), ticks) << "ticks after the last idler left";
            EXPECT_FALSE(isIdleUsingPreciseSource());

            failure.clear();
            if (ticks <= 10 || ticks < c.rate * 0.75 || ticks > c.rate + 2.0)
            {
                failure = std::to_string(ticks) + " ticks in a second";
                continue;
            }
            // The ticks follow the fractional interval: whole milliseconds would drift off the grid by
            // 20 ms or more within the second.
            const double origin = idler.fTimes[1];
            const size_t precise =
                static_cast<size_t>(std::count(idler.fPrecise.begin() + 1, idler.fPrecise.end(), true));
            const size_t onGrid = idler.ticksOnGrid(1, origin, c.interval, 5.0);
            if (precise < (ticks - 1) / 2 || onGrid < precise * 8 / 10)
            {
                failure = std::to_string(onGrid) + " of " + std::to_string(precise) + " precise ticks on the grid, " +
                          std::to_string(ticks) + " ticks";
                continue;
            }
            break;
        }
        EXPECT_EQ(failure, "") << c.rate;
    }
}

TEST_F(IdleTimerTest, SlowTicksSwitchToTheFallbackTimerAndBack)
{
    struct
    {
        int workMs;
        bool preciseAfter;
        const char* what;
    } phases[] = {
        {28, true, "a load of 0.56 keeps the precise source"},
        {45, false, "a load of 0.9 falls back to the timer"},
        {28, false, "a load of 0.56 keeps the fallback"},
        {0, true, "a light load brings the precise source back"},
    };
    // As above, a run spoilt by other load on the machine is taken again, up to five times.
    std::string failure;
    for (int attempt = 0; attempt < 5; ++attempt)
    {
        failure.clear();
        cRecordingIdler idler;
        registerIdler(&idler, 20.0f);  // 50 ms: margins around the load limits for a late tick
        for (const auto& phase : phases)
        {
            idler.fWorkMs = phase.workMs;
            const size_t from = idler.fPrecise.size();
            runLoop(600);
            if (idler.fPrecise.size() <= from + 6)
            {
                failure = std::string(phase.what) + ": " + std::to_string(idler.fPrecise.size() - from) + " ticks";
                break;
            }
            // The switch happens within the first two ticks of a phase, then the source holds.
            for (size_t tick = from + 3; tick < idler.fPrecise.size() && failure.empty(); ++tick)
                if (idler.fPrecise[tick] != phase.preciseAfter)
                    failure = std::string(phase.what) + ": tick " + std::to_string(tick - from) + " used the other source";
            // Whole 50 ms periods on the fallback timer.
            if (failure.empty() && !phase.preciseAfter && std::abs(idler.averageInterval(from + 3) - 52.0) > 6.0)
                failure = std::string(phase.what) + ": average interval " + std::to_string(idler.averageInterval(from + 3));
            if (!failure.empty())
                break;
        }
        unregisterIdler(&idler);
        if (failure.empty())
            break;
    }
    EXPECT_EQ(failure, "");
}

TEST_F(IdleTimerTest, ABlockedMessageThreadGetsOneTickNotTheMissedOnes)
{
    cRecordingIdler idler;
    registerIdler(&idler, 30.0f);
    runLoop(200);
    const size_t beforeBlock = idler.fTimes.size();
    ASSERT_GT(beforeBlock, 3u);
    const double origin = idler.fTimes[beforeBlock - 1];
    double blockEnd = 0.0;
    juce::MessageManager::callAsync([&blockEnd] {
        std::this_thread::sleep_for(std::chrono::milliseconds(170));  // five intervals
        blockEnd = juce::Time::getMillisecondCounterHiRes();
    });
    runLoop(400);
    unregisterIdler(&idler);
    ASSERT_GT(blockEnd, 0.0);
    const double interval = 1000.0 / 30.0;
    size_t firstAfter = 0;
    int soonAfter = 0;
    for (size_t tick = 0; tick < idler.fTimes.size(); ++tick)
        if (idler.fTimes[tick] >= blockEnd && idler.fTimes[tick] < blockEnd + interval - 2.0)
        {
            firstAfter = firstAfter ? firstAfter : tick;
            ++soonAfter;
        }
    // The one tick posted while blocked comes at once, and at most the next due one follows within an
    // interval: the four missed ticks are not made up.
    EXPECT_GE(soonAfter, 1);
    EXPECT_LE(soonAfter, 2);
    ASSERT_GT(firstAfter, 0u);
    const size_t later = idler.fTimes.size() - (firstAfter + 1);
    ASSERT_GT(later, 3u);
    EXPECT_GE(idler.ticksOnGrid(firstAfter + 1, origin, interval, 5.0), later * 8 / 10) << "the former phase";
    EXPECT_TRUE(idler.fPrecise.back());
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
    runLoop(300);
    unregisterIdler(&throwing);
    const size_t before = later.fTimes.size();
    runLoop(200);
    unregisterIdler(&later);
    EXPECT_GT(throwing.fCalls, 5);
    EXPECT_EQ(before, 0u);
    EXPECT_GT(later.fTimes.size(), 5u);
    EXPECT_TRUE(log.contains("idleAll unknown exception"));
    EXPECT_THROW(registerIdler(&later, 0.0f), std::invalid_argument);
}
