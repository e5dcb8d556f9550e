/*
 * Times scopes and publishes the figures as float objects in a store. The constructor of
 * cScopedPerformance looks up the record for the store's instance in the map of its call site,
 * creating it on first use, and notes the start; the destructor hands the elapsed span to
 * updateRecord. One lock guards each map and another each record, and a thread that finds either
 * taken drops its measurement instead of waiting. All times are nanoseconds from one steady clock
 * until they are converted for display.
 */
#include "PerformanceStats.h"

#include "LogUtils.h"
#include "ModelMeta.h"
#include "ModelUtils.h"

#include <chrono>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

namespace
{
    // The values index both kStats and the fIds of a record, so a new entry needs its row at the
    // same position in the table.
    enum eStat
    {
        eStat_DurationLatest,
        eStat_DurationMin,
        eStat_DurationMax,
        eStat_DurationAccumulated,
        eStat_DurationAvg,
        eStat_TotalCalls,
        eStat_CallFreqAvg,
        eStat_CallFreqCurrent,
        eStat_CallFreqMin,
        eStat_CallFreqMax,
        eStat_DurationCurrentAvg,
        eStat_count
    };

    struct cStatInfo
    {
        const char* fName;
        float fInitial;
        float fMax;
        float fP1;
        const char* fFormat;       // display format of the meta text
        const char* fTraceFormat;  // DEBUG line with the object's name and value
    };

    constexpr float kLargestFloat = std::numeric_limits<float>::max();

    // The minimum rows start at the largest float, so the first measurement always replaces it; a
    // start of 0 would never be undercut.
    const cStatInfo kStats[eStat_count] = {
        {"Duration_Latest", 0.0f, 100.0f, 50.0f, "%.2f ms", "%s: %.2f ms"},
        {"Duration_min", kLargestFloat, 100.0f, 50.0f, "%.2f ms", "%s: %.2f ms"},
        {"Duration_max", 0.0f, 100.0f, 50.0f, "%.2f ms", "%s: %.2f ms"},
        {"Duration_Accumulated", 0.0f, 10.0f, 5.0f, "%.2f s", "%s: %.2f s"},
        {"Duration_Avg", 0.0f, 100.0f, 50.0f, "%.2f ms", "%s: %.2f ms"},
        {"TotalCalls", 0.0f, 1000.0f, 500.0f, "%.0f", "%s: %.0f"},
        {"CallFreq_Avg", 0.0f, 100.0f, 50.0f, "%.2f Hz", "%s: %.2f Hz"},
        {"CallFreq_Current", 0.0f, 100.0f, 50.0f, "%.2f Hz", "%s: %.2f Hz"},
        {"CallFreq_Min", kLargestFloat, 100.0f, 50.0f, "%.2f Hz", "%s: %.2f Hz"},
        {"CallFreq_Max", 0.0f, 100.0f, 50.0f, "%.2f Hz", "%s: %.2f Hz"},
        {"Duration_CurrentAvg", 0.0f, 100.0f, 50.0f, "%.2f ms", "%s: %.2f ms"},
    };

    // Shortest span over which the current frequency and average are worked out; shorter ones
    // would make the figures jump.
    constexpr double kWindowSeconds = 0.2;

    // Reopens a lock on every way out, exceptions included. Create it only after exchange has
    // returned 0, or it would release a lock held by another thread.
    struct cTryLockRelease
    {
        std::atomic<int32_t>& fLock;
        ~cTryLockRelease() { fLock.store(0); }
    };
}

// The state of one call site on one store: the ids of its published objects and the running counts
// behind them. After creation, the counts change only under fUpdateLock.
struct cPerformanceStatsRecord
{
    Model::tStore fStore;
    int fIds[eStat_count] = {};
    uint64_t fCreationTime = 0;
    uint64_t fWindowStart = 0;
    uint32_t fTotalCount = 0;
    uint32_t fWindowCount = 0;
    float fWindowSum = 0.0f;  // milliseconds
    std::atomic<int32_t> fUpdateLock{0};
    char fName[32] = {};

    float get(eStat iStat) const { return fStore->getFloat(fIds[iStat]); }
    void set(eStat iStat, float iValue) const { fStore->setFloat(fIds[iStat], iValue); }
};

namespace
{
    cPerformanceStatsRecord* makeRecord(const Model::tStore& iStore, const char* iName)
    {
        // Owned here until complete, so a failed declaration leaks nothing.
        auto record = std::make_unique<cPerformanceStatsRecord>();
        record->fStore = iStore;
        // Copies at most 31 characters; the zero-filled array supplies the terminator. Longer
        // names that share their first 31 characters therefore share the same store objects.
        std::strncpy(record->fName, iName, sizeof(record->fName) - 1);
        for (int k = 0; k < eStat_count; ++k)
        {
            const cStatInfo& stat = kStats[k];
            const std::string name = std::string("Tavrin_Stats_") + record->fName + "_" + stat.fName;
            int id = iStore->find(name.c_str());
            // Objects that already exist keep their value and meta text; only new ones get the
            // initial figures.
            if (id < 0)
            {
                id = iStore->declare(name.c_str(), Model::kKindFloat);
                iStore->setFloat(id, stat.fInitial);
                Model::findOrCreateStringSubParam(iStore, name, "meta",
                                                  Model::makeMetaSpec(0.0f, 24, 0.0f, stat.fMax, stat.fP1, stat.fFormat));
            }
            record->fIds[k] = id;
        }
        record->fCreationTime = getTimeNanoseconds();
        record->fWindowStart = record->fCreationTime;
        // Ownership passes to the caller as a raw pointer, which the constructor of
        // cScopedPerformance keeps in the site's map.
        return record.release();
    }

    // Null when the store cannot hold the statistics (it is full): the site then goes unmeasured on
    // that store for good, since a store never frees an object. Scopes open in destructors and in
    // callbacks that must not throw, so a full store never fails one.
    cPerformanceStatsRecord* makeRecordOrNone(const Model::tStore& iStore, const char* iName)
    {
        try
        {
            return makeRecord(iStore, iName);
        }
        catch (const std::exception& error)
        {
            LOG_ERROR("scope [%s] goes unmeasured: %s", iName, error.what());
            return nullptr;
        }
    }

    void updateRecord(cPerformanceStatsRecord& ioRecord, uint64_t iStart, uint64_t iEnd)
    {
        // Nanoseconds to milliseconds: 2500000 becomes 2.5. Dividing in double keeps the precision
        // until the final narrowing.
        const float duration = static_cast<float>(static_cast<double>(iEnd - iStart) / 1e6);
        // A skipped call is missing from every figure, the total count included.
        if (ioRecord.fUpdateLock.exchange(1) == 1)
        {
            LOG_DEBUG("Skipping a scoped performance update iteration in [%s] due to thread contention.",
                      ioRecord.fName);
            return;
        }
        const cTryLockRelease release{ioRecord.fUpdateLock};

        ioRecord.set(eStat_DurationLatest, duration);
        if (ioRecord.get(eStat_DurationMin) > duration)
            ioRecord.set(eStat_DurationMin, duration);
        if (duration > ioRecord.get(eStat_DurationMax))
            ioRecord.set(eStat_DurationMax, duration);
        // The sum is kept in seconds while the other durations are in milliseconds, hence the
        // factor of 1000 here and again in the average: 0.005 s over two calls gives 2.5 ms.
        ioRecord.set(eStat_DurationAccumulated, ioRecord.get(eStat_DurationAccumulated) + duration / 1000.0f);
        ++ioRecord.fTotalCount;
        const float total = static_cast<float>(ioRecord.fTotalCount);
        ioRecord.set(eStat_TotalCalls, total);
        ioRecord.set(eStat_DurationAvg, ioRecord.get(eStat_DurationAccumulated) * 1000.0f / total);
        const double sinceCreation = static_cast<double>(iEnd - ioRecord.fCreationTime) / 1e9;
        // Guards the division when the clock has not advanced since the record was made.
        if (sinceCreation > 0.0)
            ioRecord.set(eStat_CallFreqAvg, static_cast<float>(total / sinceCreation));

        const double window = static_cast<double>(iEnd - ioRecord.fWindowStart) / 1e9;
        ioRecord.fWindowSum += duration;
        ++ioRecord.fWindowCount;
        // A window closes on the first call that finds both conditions met, so it can last far
        // longer than the minimum when calls are rare. Five calls in 0.25 s give 20 Hz.
        if (ioRecord.fWindowCount >= 2 && window > kWindowSeconds)
        {
            const float current = static_cast<float>(ioRecord.fWindowCount / window);
            ioRecord.set(eStat_CallFreqCurrent, current);
            if (ioRecord.get(eStat_CallFreqMin) > current)
                ioRecord.set(eStat_CallFreqMin, current);
            if (current > ioRecord.get(eStat_CallFreqMax))
                ioRecord.set(eStat_CallFreqMax, current);
            ioRecord.set(eStat_DurationCurrentAvg, ioRecord.fWindowSum / static_cast<float>(ioRecord.fWindowCount));
            ioRecord.fWindowCount = 0;
            ioRecord.fWindowSum = 0.0f;
            ioRecord.fWindowStart = getTimeNanoseconds();
        }

        if (isTraceEnabled())
        {
            LOG_DEBUG("End of scope stats:");
            // The switch is tested again for each line, so turning tracing off stops the listing
            // midway.
            for (int k = 0; k < eStat_count && isTraceEnabled(); ++k)
                LOG_DEBUG(kStats[k].fTraceFormat, ioRecord.fStore->getName(ioRecord.fIds[k]),
                          static_cast<double>(ioRecord.get(static_cast<eStat>(k))));
        }
    }
}

cScopedPerformance::cScopedPerformance(const Model::tStore& iStore, cPerformanceStatsMap& ioSiteMap,
                                       const char* iName)
{
    if (!iStore)
        return;
    const char* name = iName ? iName : "";
    // Taken even for a plain lookup, because another thread may be inserting into the map at that
    // moment.
    if (ioSiteMap.fLock.exchange(1) == 1)
    {
        LOG_DEBUG("Skipping a scoped performance iteration in [%s] due to thread contention.", name);
        return;
    }
    {
        const cTryLockRelease release{ioSiteMap.fLock};
        const int32_t instance = iStore->getInstanceId();
        const auto found = ioSiteMap.fRecords.find(instance);
        if (found != ioSiteMap.fRecords.end())
            fRecord = found->second;
        else
        {
            fRecord = makeRecordOrNone(iStore, name);
            // A null record is stored too, so later scopes find it and do not try the declarations
            // again.
            ioSiteMap.fRecords.emplace(instance, fRecord);
        }
    }
    // Read last, so the lookup and any first-time declarations stay out of the measured time.
    fStart = getTimeNanoseconds();
}

cScopedPerformance::~cScopedPerformance()
{
    // The end time is taken before updateRecord starts, so the bookkeeping is not counted in this
    // scope.
    if (fRecord)
        updateRecord(*fRecord, fStart, getTimeNanoseconds());
}

uint64_t counterToNanoseconds(uint64_t iCounter, uint64_t iFrequency)
{
    // At 10 MHz a tick is exactly 100 ns, so one multiplication replaces the divisions below.
    if (iFrequency == 10000000u)
        return iCounter * 100u;
    if (iFrequency == 0)
        return 0;
    // Whole seconds and the remainder are scaled separately, since multiplying the full counter by
    // 1000000000 would soon overflow 64 bits. A counter of 7 at 3 Hz gives 2000000000 + 333333333.
    return (iCounter / iFrequency) * 1000000000u + ((iCounter % iFrequency) * 1000000000u) / iFrequency;
}

uint64_t getTimeNanoseconds()
{
    using tClock = std::chrono::steady_clock;
    const auto ticks = static_cast<uint64_t>(tClock::now().time_since_epoch().count());
    // The conversion takes the denominator as ticks per second, which holds only while the
    // numerator is 1.
    static_assert(tClock::period::num == 1, "steady_clock ticks are a fraction of a second");
    return counterToNanoseconds(ticks, static_cast<uint64_t>(tClock::period::den));
}
