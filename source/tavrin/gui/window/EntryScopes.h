#pragma once
// What every entry into the GUI window runs inside: a trace scope naming the operation, an optional
// timing counter and profiler zone, a counted log context, the callback context (the Model text
// "TavrinCallbackContext" grows by ":" + the entry's name while it runs) and a performance scope.
// All of it lives on the message thread.

#include "platform/common/CountedLogContext.h"
#include "platform/common/Model.h"
#include "platform/common/PerformanceStats.h"
#include "platform/common/QVRMicroprofile.h"
#include "platform/common/TraceScope.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

class cScopedCallbackContext
{
public:
    cScopedCallbackContext(const char* iName, const Model::tStore& iStore, int iContextId);
    ~cScopedCallbackContext();
    cScopedCallbackContext(const cScopedCallbackContext&) = delete;
    cScopedCallbackContext& operator=(const cScopedCallbackContext&) = delete;

private:
    Model::tStore fStore;
    int fContextId;
    std::string fPrevious;
    std::string fCurrent;
    cTraceScope fTrace;
};

// Total and maximum duration of the outermost scopes entered since the last sample.
class cTimingStats
{
public:
    void enter();
    void leave();
    // Enabled state changes keep count, total and maximum.
    void setEnabled(bool iEnabled);
    bool isEnabled() const { return fEnabled; }
    // The mean duration of the scopes counted, in milliseconds (0 when none), then count, total and
    // maximum back to 0.
    float takeSample();

    int32_t getDepth() const { return fDepth; }
    int32_t getCount() const { return fCount; }
    int64_t getTotal() const { return fTotal; }
    int64_t getMaximum() const { return fMaximum; }

private:
    bool fEnabled = false;
    int32_t fDepth = 0;
    int32_t fCount = 0;
    int64_t fStart = 0;
    int64_t fTotal = 0;
    int64_t fMaximum = 0;
};

// Enter on construction, leave on destruction; null counts nothing.
class cScopedTiming
{
public:
    explicit cScopedTiming(cTimingStats* iStats) : fStats(iStats)
    {
        if (fStats)
            fStats->enter();
    }
    ~cScopedTiming()
    {
        if (fStats)
            fStats->leave();
    }
    cScopedTiming(const cScopedTiming&) = delete;
    cScopedTiming& operator=(const cScopedTiming&) = delete;

private:
    cTimingStats* fStats;
};

// The scope set of one entry point. The trace line is the operation's name (empty: no trace scope);
// the profiler zone takes the entry's name as group and name when asked for.
#define GUI_ENTRY_SCOPES(store, contextId, traceText, timing, profile, name)                                          \
    cTraceScope entryTrace_(isTraceEnabled() && (traceText)[0] != '\0', eLogLevel_Debug);                               \
    entryTrace_.beginText(traceText);                                                                                  \
    cScopedTiming entryTiming_(timing);                                                                                \
    std::optional<QVRMicroprofile> entryZone_;                                                                         \
    if (profile)                                                                                                       \
        entryZone_.emplace(name, name);                                                                                \
    LOG_CONTEXT_COUNTED(store, name);                                                                                  \
    cScopedCallbackContext entryContext_(name, store, contextId);                                                      \
    SCOPED_PERFORMANCE(store, name)
