#pragma once
// Scoped performance statistics kept as Model values, so scripts can show them: per call site and
// store, eleven float objects "Tavrin_Stats_<scope>_<statistic>" (durations, call counts and call
// frequencies over the whole run and over windows of at least 0.2 s).

#include "Model.h"

#include <atomic>
#include <cstdint>
#include <unordered_map>

struct cPerformanceStatsRecord;

// One per call site (a function-local static); its records live until the process ends and keep
// their stores alive.
struct cPerformanceStatsMap
{
    std::atomic<int32_t> fLock{0};  // try-lock: taken by exchanging 1, released by storing 0
    std::unordered_map<int32_t, cPerformanceStatsRecord*> fRecords;  // store instance number -> record
};

// Measures the enclosing block; a busy site map or record skips the measurement rather than wait.
class cScopedPerformance
{
public:
    cScopedPerformance(const Model::tStore& iStore, cPerformanceStatsMap& ioSiteMap, const char* iName);
    ~cScopedPerformance();
    cScopedPerformance(const cScopedPerformance&) = delete;
    cScopedPerformance& operator=(const cScopedPerformance&) = delete;

private:
    cPerformanceStatsRecord* fRecord = nullptr;
    uint64_t fStart = 0;
};

#define SCOPED_PERFORMANCE(store, name)                                                                                \
    static cPerformanceStatsMap scopedPerformanceStats_;                                                               \
    cScopedPerformance scopedPerformance_(store, scopedPerformanceStats_, name)

// A monotonic clock in nanoseconds.
uint64_t getTimeNanoseconds();
// Counter ticks at iFrequency per second in nanoseconds, without overflow for any 64-bit counter.
uint64_t counterToNanoseconds(uint64_t iCounter, uint64_t iFrequency);
