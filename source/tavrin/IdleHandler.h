#pragma once
// The one GUI tick of the process. Ticks run on the message thread at the idle rate of the first
// registration: from a millisecond thread that posts each due tick (at most one waiting at a time),
// or, while ticks take more than three quarters of their interval, from a plain message-thread timer
// until they take less than half of it again.

class iIdler
{
public:
    virtual void idle() = 0;
    virtual ~iIdler() = default;
};

// Message thread. The first registration starts the ticks with the interval 1000 / iIdleRate ms;
// later ones keep it. Throws std::invalid_argument for a rate that is not positive.
void registerIdler(iIdler* iIdler, float iIdleRate);
// Message thread. The last unregistration stops every tick.
void unregisterIdler(iIdler* iIdler);
// Runs idle() of every registered idler in registration order. An exception ends the pass (logged);
// the later idlers get their turn at the next tick.
void idleAll();

// Whether the millisecond thread drives the ticks (false while the fallback timer does, or when
// no idler is registered).
bool isIdleUsingPreciseSource();
// Whether a tick the millisecond thread posted still waits for the message thread.
bool isIdleTickWaiting();
double getIdleIntervalMs();

// The millisecond thread's step at time iNowMs for the tick due at iDueMs: whether a tick is to be
// posted now (due, or due within half a millisecond) and when the next one is due. Ticks keep the
// exact fractional grid of iIntervalMs; missed ticks are dropped, not made up.
struct tIdleDueStep
{
    bool fPost = false;
    double fNextDueMs = 0.0;
};
tIdleDueStep idleDueStep(double iDueMs, double iNowMs, double iIntervalMs);

// Whether the next ticks come from the millisecond thread, given the source in use and the last
// tick's work against the time since it began: the precise source gives way above a load of 0.75
// and comes back below 0.5; in between the source in use stays.
bool idleWantsPreciseSource(bool iPreciseNow, double iLastTickMs, double iSinceLastTickStartMs);
