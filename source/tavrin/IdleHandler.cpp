#include "IdleHandler.h"

#include "platform/common/Exceptions.h"
#include "platform/common/TeqThreads.h"
#include "platform/os/MillisecondTicker.h"

#include <juce_events/juce_events.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <vector>

namespace
{
    void onTick();

    class cFallbackTimer : public juce::Timer
    {
        void timerCallback() override { onTick(); }
    };

    struct cIdleState
    {
        TeqThreads::Mutex fMutex;
        std::vector<iIdler*> fIdlers;
        std::unique_ptr<cFallbackTimer> fFallback;  // exists while ticks are wanted
        std::unique_ptr<QVR::OS::cMillisecondTicker> fPrecise;
        std::atomic<double> fInterval{0.0};
        std::atomic<double> fNextDue{0.0};
        std::atomic<bool> fPosted{false};
        std::atomic<uint32_t> fGeneration{0};  // a posted tick of an earlier run is ignored
        double fLastTickStart = 0.0;
        double fLastTickEnd = 0.0;
    };

    // Never destroyed: ticks may still be posted while the process ends.
    cIdleState& state()
    {
        static cIdleState* sState = new cIdleState();
        return *sState;
    }

    int wholeMilliseconds(double iInterval) { return std::max(1, static_cast<int>(iInterval)); }

    // Millisecond thread: one clock read and at most one post per due tick.
    void preciseCallback()
    {
        cIdleState& s = state();
        const tIdleDueStep step =
            idleDueStep(s.fNextDue.load(), juce::Time::getMillisecondCounterHiRes(), s.fInterval.load());
        if (!step.fPost)
            return;
        s.fNextDue = step.fNextDueMs;
        if (s.fPosted.exchange(true))
            return;
        const uint32_t generation = s.fGeneration.load();
        if (!juce::MessageManager::callAsync([generation] {
                cIdleState& posted = state();
                // A tick of an earlier run leaves this run's flag alone (see initIdleHandling).
                if (generation != posted.fGeneration.load())
                    return;
                posted.fPosted = false;
                if (posted.fFallback)
                    onTick();
            }))
            s.fPosted = false;
    }

    bool startPreciseSource(cIdleState& s)
    {
        if (!s.fPrecise)
            s.fPrecise = std::make_unique<QVR::OS::cMillisecondTicker>(&preciseCallback);
        if (!s.fPrecise->start())
            return false;
        s.fFallback->stopTimer();
        return true;
    }

    void initIdleHandling(cIdleState& s, double iInterval)
    {
        TRACE_SCOPE_INFO("cIdleHandler::initIdleHandling");
        const double now = juce::Time::getMillisecondCounterHiRes();
        s.fInterval = iInterval;
        s.fNextDue = now;
        s.fLastTickStart = now;
        s.fLastTickEnd = now;
        // The last run's posted tick may never arrive (its message loop can end first): were the
        // flag left set, the millisecond thread would post nothing again.
        s.fPosted = false;
        ++s.fGeneration;
        s.fFallback = std::make_unique<cFallbackTimer>();
        s.fFallback->startTimer(wholeMilliseconds(iInterval));
        if (startPreciseSource(s))
            logText(eLogLevel_Info, "Successfully got a high-precision timer");
    }

    // Message thread, for the ticks of either source.
    void onTick()
    {
        cIdleState& s = state();
        LOG_DEBUG("VOID CALLBACK WindowsTimerProc(::HWND hwnd, ::UINT uMsg, ::UINT_PTR idEvent, ::DWORD dwTime)");
        const double now = juce::Time::getMillisecondCounterHiRes();
        const bool precise = s.fPrecise && s.fPrecise->isRunning();
        const bool wanted = idleWantsPreciseSource(precise, s.fLastTickEnd - s.fLastTickStart, now - s.fLastTickStart);
        if (precise && !wanted)
        {
            s.fPrecise->stop();
            s.fFallback->startTimer(wholeMilliseconds(s.fInterval.load()));
        }
        else if (!precise && wanted)
            startPreciseSource(s);
        s.fLastTickStart = now;
        idleAll();
        s.fLastTickEnd = juce::Time::getMillisecondCounterHiRes();
    }
}

void registerIdler(iIdler* iIdler, float iIdleRate)
{
    if (!(iIdleRate > 0.0f))
        THROW(std::invalid_argument("registerIdler: the idle rate must be positive"));
    cIdleState& s = state();
    const double interval = 1000.0 / iIdleRate;
    logPrintf(eLogLevel_Info, "registerIdler: %p, %g", static_cast<void*>(iIdler), interval);
    if (!s.fFallback)
        initIdleHandling(s, interval);
    TeqThreads::MutexLock hold(s.fMutex);
    s.fIdlers.push_back(iIdler);
}

void unregisterIdler(iIdler* iIdler)
{
    cIdleState& s = state();
    logPrintf(eLogLevel_Info, "unregisterIdler: %p", static_cast<void*>(iIdler));
    TeqThreads::MutexLock hold(s.fMutex);
    s.fIdlers.erase(std::remove(s.fIdlers.begin(), s.fIdlers.end(), iIdler), s.fIdlers.end());
    if (s.fIdlers.empty())
    {
        if (s.fPrecise)
            s.fPrecise->stop();
        s.fFallback.reset();
        ++s.fGeneration;
    }
}

void idleAll()
{
    cIdleState& s = state();
    TeqThreads::MutexLock hold(s.fMutex);
    // An idler may unregister itself or another one while it runs.
    const std::vector<iIdler*> idlers = s.fIdlers;
    try
    {
        for (iIdler* idler : idlers)
            if (std::find(s.fIdlers.begin(), s.fIdlers.end(), idler) != s.fIdlers.end())
                idler->idle();
    }
    catch (...)
    {
        logText(eLogLevel_Error, "idleAll unknown exception");
    }
}

bool isIdleUsingPreciseSource()
{
    const cIdleState& s = state();
    return s.fFallback && s.fPrecise && s.fPrecise->isRunning();
}

bool isIdleTickWaiting() { return state().fPosted.load(); }

double getIdleIntervalMs() { return state().fInterval.load(); }

tIdleDueStep idleDueStep(double iDueMs, double iNowMs, double iIntervalMs)
{
    const double late = iNowMs - iDueMs;
    if (late < -0.5)
        return {false, iDueMs};
    double due = iDueMs;
    if (late > iIntervalMs)
        due += std::floor(late / iIntervalMs) * iIntervalMs;
    return {true, due + iIntervalMs};
}

bool idleWantsPreciseSource(bool iPreciseNow, double iLastTickMs, double iSinceLastTickStartMs)
{
    const double since = iSinceLastTickStartMs > 0.0 ? iSinceLastTickStartMs : 1.0;
    const double load = iLastTickMs / since;
    return iPreciseNow ? !(load > 0.75) : load < 0.5;
}
