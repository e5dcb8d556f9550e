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
double getIdleIntervalMs();
