/*
 * Keeps a per-thread chain of stop sources and passes a stop request on to the listeners of one
 * source. Nested sources must end in reverse order, as each restores its predecessor.
 */
#include "Progress.h"

#include <algorithm>

namespace Model
{
    namespace
    {
        thread_local cJobStopSource* tCurrentSource = nullptr;
    }

    cJobStopSource::cJobStopSource() : fPrevious(tCurrentSource) { tCurrentSource = this; }

    cJobStopSource::~cJobStopSource() { tCurrentSource = fPrevious; }

    void cJobStopSource::signalStop()
    {
        // Set before the lock is taken, so a listener registered too late to be called can still
        // find isStopRequested() true.
        fStopRequested.store(true);
        // Held while the listeners run so that removeListener cannot return during a call.
        std::lock_guard<std::recursive_mutex> lock(fListenersMutex);
        // Iterating over a copy lets a listener remove itself during its call, which the recursive
        // mutex permits.
        const std::vector<iJobExitListener*> listeners = fListeners;
        for (iJobExitListener* listener : listeners)
            listener->exitSignalSent();
    }

    void cJobStopSource::addListener(iJobExitListener* iListener)
    {
        std::lock_guard<std::recursive_mutex> lock(fListenersMutex);
        fListeners.push_back(iListener);
    }

    void cJobStopSource::removeListener(iJobExitListener* iListener)
    {
        std::lock_guard<std::recursive_mutex> lock(fListenersMutex);
        fListeners.erase(std::remove(fListeners.begin(), fListeners.end(), iListener), fListeners.end());
    }

    cJobStopSource* cJobStopSource::forCurrentThread() { return tCurrentSource; }
}
