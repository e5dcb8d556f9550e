#pragma once
// The counted form of cLogContext: every entry of a call site is numbered per Model store, the
// number kept in the store's float object named like the context and shown in the tag as
// "[name(n)]" (wrapping after 2^24 - 1). Contention on the site's map is never waited for: that
// entry stays uncounted.

#include "Model.h"
#include "TraceScope.h"

#include <atomic>
#include <cstdint>
#include <unordered_map>

// One per call site (a function-local static), never freed.
struct cLogContextCounterMap
{
    std::atomic<int32_t> fLock{0};  // try-lock: taken by exchanging 1, released by storing 0
    std::unordered_map<int32_t, int> fCounterIds;  // store instance number -> counter object id
};

// A counted context for the rest of the enclosing block.
#define LOG_CONTEXT_COUNTED(store, name)                                                                               \
    static cLogContextCounterMap logContextCounters_;                                                                  \
    cLogContext logContext_(store, logContextCounters_, name)
