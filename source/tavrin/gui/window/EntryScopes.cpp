/*
 * Keeps a Model text naming the running GUI entries and times the outermost of them. A context
 * scope appends ":" and its name, then writes the old text back when destroyed, so nested scopes
 * must end in reverse order. The timing counter reads the clock when its depth goes from 0 to 1
 * and again on the way back to 0, so inner scopes are not counted twice.
 */
#include "EntryScopes.h"

#include <chrono>

namespace
{
    int64_t nowNanoseconds()
    {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
}

cScopedCallbackContext::cScopedCallbackContext(const char* iName, const Model::tStore& iStore, int iContextId)
    : fStore(iStore), fContextId(iContextId), fTrace(isTraceEnabled(), eLogLevel_Debug)
{
    std::string previous;
    fStore->getString(fContextId, previous);
    fPrevious = previous.c_str();  // stored texts carry their NUL
    fCurrent = fPrevious + ":" + iName;
    fTrace.beginText(fCurrent.c_str());
    fStore->setString(fContextId, fCurrent.c_str(), -1);
}

cScopedCallbackContext::~cScopedCallbackContext() { fStore->setString(fContextId, fPrevious.c_str(), -1); }

void cTimingStats::enter()
{
    if (!fEnabled)
        return;
    if (++fDepth == 1)
        fStart = nowNanoseconds();
}

void cTimingStats::leave()
{
    if (!fEnabled || fDepth <= 0)
        return;
    if (--fDepth == 0)
    {
        const int64_t elapsed = nowNanoseconds() - fStart;
        ++fCount;
        fTotal += elapsed;
        if (elapsed > fMaximum)
            fMaximum = elapsed;
        fStart = 0;
    }
}

void cTimingStats::setEnabled(bool iEnabled)
{
    // Resetting the depth makes a scope that was open during the switch harmless: its leave finds
    // depth 0 and returns without adding a time.
    fEnabled = iEnabled;
    fDepth = 0;
    fStart = 0;
}

float cTimingStats::takeSample()
{
    // Total over count gives nanoseconds, and 1.0e6 turns them into milliseconds: 6,000,000 over 3
    // scopes is 2.0.
    const float sample = fCount > 0 ? static_cast<float>(static_cast<double>(fTotal) / fCount / 1.0e6) : 0.0f;
    fCount = 0;
    fTotal = 0;
    fMaximum = 0;
    return sample;
}
