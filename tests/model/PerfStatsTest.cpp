/*
 * Checks two scope objects, cLogContext, which counts entries to a named place and shows them in
 * log tags, and cScopedPerformance, which times a scope and publishes statistics. Both take a
 * store, which receives the published floats, and a map belonging to the call site, whose lock
 * they try to take without waiting. When the lock is held or the store is full, the scope still
 * runs but is left uncounted or unmeasured. Timings are results of destruction, so the tests let
 * the scope end before they read them. The conversion from counter ticks to nanoseconds is tested
 * as well.
 */
#include "ModelTestSupport.h"
#include "TestSupport.h"

#include "platform/common/CountedLogContext.h"
#include "platform/common/Model.h"
#include "platform/common/ModelMeta.h"
#include "platform/common/PerformanceStats.h"

#include <gtest/gtest.h>

#include <regex>

#include <chrono>
#include <cstdint>
#include <limits>
#include <thread>

using ModelTest::readString;

namespace
{
    // The statistic's object name is put together from the scope and the statistic. A missing one
    // is reported by the expectation, and the read of id -1 then yields 0.0f, so the caller's
    // checks go on. A fatal assertion cannot be used in a function that returns a value.
    float stat(const Model::tStore& iStore, const std::string& iScope, const char* iStat)
    {
        const int id = iStore->find(("Tavrin_Stats_" + iScope + "_" + iStat).c_str());
        EXPECT_GE(id, 0) << iStat;
        return iStore->getFloat(id);
    }

    // The measurement is finished when scope is destroyed at the closing brace, so the statistics
    // are in the store once this returns. The sleep makes the duration at least 2 ms.
    void measured(const Model::tStore& iStore, cPerformanceStatsMap& ioMap, const char* iName)
    {
        cScopedPerformance scope(iStore, ioMap, iName);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

TEST(CountedContext, EntriesAreNumberedPerStoreAndShownInTheTag)
{
    Model::tStore store = Model::makeStore(32);
    Model::tStore other = Model::makeStore(32);
    // One site map serves both stores, as it does for code that runs on behalf of several
    // instances; the counts inside are kept apart by store.
    cLogContextCounterMap site;
    QVR::Test::cCapturedLog log;
    {
        cLogContext context(store, site, "createEditor");
        EXPECT_TRUE(context.fCounted);
        EXPECT_EQ(context.fCount, 1u);
        LOG_ERROR("inside");
    }
    const std::string firstTag =
        "[" + std::to_string(store->getInstanceId()) + "][createEditor(1)]";
    EXPECT_TRUE(log.contains(firstTag)) << log.text();
    // The count is also published as a float object named after the context.
    const int counter = store->find("createEditor");
    ASSERT_GE(counter, 0);
    EXPECT_EQ(store->getFloat(counter), 1.0f);

    {
        cLogContext second(store, site, "createEditor");
        EXPECT_EQ(second.fCount, 2u);
        // The same site and name are entered for another store while the second context is still
        // open. That works because the site's lock is not held for the life of a context.
        cLogContext inner(other, site, "createEditor");
        EXPECT_EQ(inner.fCount, 1u) << "each store counts for itself";
        log.clear();
        LOG_ERROR("nested");
        // Only the outermost context's instance is shown.
        const std::string tags = "[" + std::to_string(store->getInstanceId()) + "][createEditor(2)][createEditor(1)]";
        EXPECT_TRUE(log.contains(tags)) << log.text();
    }
    log.clear();
    LOG_ERROR("after");
    EXPECT_FALSE(log.contains("createEditor")) << "both contexts unlinked";
}

TEST(CountedContext, CountsWrapAfter24BitsAndStartFromAnExistingObject)
{
    Model::tStore store = Model::makeStore(32);
    const int counter = store->declare("Wrapping", Model::kKindFloat);
    // A float represents whole numbers exactly up to 2 to the 24th, 16777216. The count starts
    // from the stored 16777215, and the next entry wraps to 0 so that it stays exact.
    store->setFloat(counter, 16777215.0f);
    cLogContextCounterMap site;
    {
        cLogContext context(store, site, "Wrapping");
        EXPECT_EQ(context.fCount, 0u);
    }
    EXPECT_EQ(store->getFloat(counter), 0.0f);
    store->setFloat(counter, -3.0f);  // nonsense written by someone else counts as 0
    cLogContext context(store, site, "Wrapping");
    EXPECT_EQ(context.fCount, 1u);
}

TEST(CountedContext, ContentionSkipsTheCountWithoutWaiting)
{
    Model::tStore store = Model::makeStore(32);
    cLogContextCounterMap site;
    // This test has one thread and nobody would release the lock, so a context that waited for it
    // would hang here.
    site.fLock.store(1);  // another thread holds the site
    QVR::Test::cCapturedLog log;
    setTraceEnabled(true);
    {
        cLogContext context(store, site, "Busy");
        EXPECT_FALSE(context.fCounted);
        LOG_ERROR("line");
    }
    setTraceEnabled(false);
    EXPECT_TRUE(log.contains("Skipping a logging context counter iteration in [Busy] due to thread contention."));
    // The uncounted entry still shows its name in the tag, but without the number in brackets that
    // a counted one has.
    EXPECT_TRUE(log.contains("][Busy] ")) << log.text();
    // A skipped entry does not create the counter object either.
    EXPECT_EQ(store->find("Busy"), -1);
    EXPECT_EQ(site.fLock.load(), 1) << "a lock it did not take is left alone";
}

// The cut name is also the name of the counter object, so two contexts whose names agree in their
// first 31 characters share one object in a store.
TEST(CountedContext, LongNamesAreCutTo31Characters)
{
    Model::tStore store = Model::makeStore(32);
    cLogContextCounterMap site;
    const std::string name(40, 'n');
    cLogContext context(store, site, name.c_str());
    EXPECT_EQ(std::string(context.fName), std::string(31, 'n'));
    EXPECT_GE(store->find(std::string(31, 'n').c_str()), 0);
}

TEST(PerfStats, TheFirstRunCreatesElevenStatisticsWithTheirMeta)
{
    Model::tStore store = Model::makeStore(64);
    cPerformanceStatsMap site;
    const int before = store->getNumObjects();
    measured(store, site, "X");
    EXPECT_EQ(store->getNumObjects(), before + 22) << "eleven values and their meta objects";

    EXPECT_EQ(stat(store, "X", "TotalCalls"), 1.0f);
    const float latest = stat(store, "X", "Duration_Latest");
    EXPECT_GE(latest, 2.0f);
    EXPECT_LT(latest, 1000.0f);
    // After a single run the shortest, longest, average and latest durations are the same value.
    EXPECT_EQ(stat(store, "X", "Duration_min"), latest);
    EXPECT_EQ(stat(store, "X", "Duration_max"), latest);
    // The accumulated time is in seconds and the latest duration in milliseconds, hence the
    // division: a run of 2 ms adds 0.002.
    EXPECT_FLOAT_EQ(stat(store, "X", "Duration_Accumulated"), latest / 1000.0f);
    EXPECT_FLOAT_EQ(stat(store, "X", "Duration_Avg"), latest);
    EXPECT_GT(stat(store, "X", "CallFreq_Avg"), 0.0f);
    // One run does not make a window.
    EXPECT_EQ(stat(store, "X", "CallFreq_Current"), 0.0f);
    // The minimum starts at the largest float so that the first finished window can lower it. The
    // other window statistics start at 0.
    EXPECT_EQ(stat(store, "X", "CallFreq_Min"), std::numeric_limits<float>::max());
    EXPECT_EQ(stat(store, "X", "CallFreq_Max"), 0.0f);
    EXPECT_EQ(stat(store, "X", "Duration_CurrentAvg"), 0.0f);

    // The meta text depends on the unit: calls are shown without decimals, and seconds, hertz and
    // milliseconds each have their own format and range.
    EXPECT_EQ(readString(store, store->find("Tavrin_Stats_X_TotalCalls.meta")),
              Model::makeMetaSpec(0, 24, 0, 1000, 500, "%.0f"));
    EXPECT_EQ(readString(store, store->find("Tavrin_Stats_X_Duration_Accumulated.meta")),
              Model::makeMetaSpec(0, 24, 0, 10, 5, "%.2f s"));
    EXPECT_EQ(readString(store, store->find("Tavrin_Stats_X_CallFreq_Max.meta")),
              Model::makeMetaSpec(0, 24, 0, 100, 50, "%.2f Hz"));
    EXPECT_EQ(readString(store, store->find("Tavrin_Stats_X_Duration_min.meta")),
              Model::makeMetaSpec(0, 24, 0, 100, 50, "%.2f ms"));

    measured(store, site, "X");
    EXPECT_EQ(stat(store, "X", "TotalCalls"), 2.0f);
    EXPECT_LE(stat(store, "X", "Duration_min"), stat(store, "X", "Duration_max"));
}

// Runs are collected into a window until at least 200 ms have passed. With ideal sleeps the second
// run ends at about 124 ms, too early, and the third at about 246 ms, which closes the window.
TEST(PerfStats, WindowsOfAtLeastAFifthOfASecondGiveTheCurrentFrequency)
{
    Model::tStore store = Model::makeStore(64);
    cPerformanceStatsMap site;
    measured(store, site, "W");
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    measured(store, site, "W");
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    measured(store, site, "W");
    const float current = stat(store, "W", "CallFreq_Current");
    EXPECT_GT(current, 0.0f);
    // Three runs in 246 ms are about 12 per second. Longer sleeps on a busy machine lower that
    // figure, so the upper bound still holds.
    EXPECT_LT(current, 20.0f);  // three runs in a quarter of a second or more
    // One window has been closed, so its frequency is the minimum and the maximum as well.
    EXPECT_EQ(stat(store, "W", "CallFreq_Min"), current);
    EXPECT_EQ(stat(store, "W", "CallFreq_Max"), current);
    EXPECT_GE(stat(store, "W", "Duration_CurrentAvg"), 2.0f);
}

TEST(PerfStats, StatisticsDeclaredBeforeKeepTheirValueAndMeta)
{
    Model::tStore store = Model::makeStore(64);
    const int latest = store->declare("Tavrin_Stats_Y_Duration_Latest", Model::kKindFloat);
    store->setFloat(latest, 55.0f);
    const int meta = store->declare("Tavrin_Stats_Y_Duration_Latest.meta", Model::kKindString);
    store->setString(meta, "{ 0, 0, 0, 5 }", -1);
    cPerformanceStatsMap site;
    {
        cScopedPerformance scope(store, site, "Y");
        // Opening the scope does not touch a statistic that exists already; the new duration
        // replaces 55 when the scope ends.
        EXPECT_EQ(store->getFloat(latest), 55.0f);
    }
    EXPECT_NE(store->getFloat(latest), 55.0f);
    // An existing meta text is left as it was, so a range set beforehand survives the measurement.
    EXPECT_EQ(readString(store, meta), "{ 0, 0, 0, 5 }");
}

TEST(PerfStats, ContentionSkipsTheMeasurementAndTracingListsTheStatistics)
{
    Model::tStore store = Model::makeStore(64);
    cPerformanceStatsMap site;
    QVR::Test::cCapturedLog log;
    setTraceEnabled(true);
    // The lock is held for the first run and released before the second, so the two runs show the
    // skipped and the measured path with the same site.
    site.fLock.store(1);
    measured(store, site, "Z");
    EXPECT_EQ(store->find("Tavrin_Stats_Z_TotalCalls"), -1);
    EXPECT_TRUE(log.contains("Skipping a scoped performance iteration in [Z] due to thread contention."));
    site.fLock.store(0);
    measured(store, site, "Z");
    setTraceEnabled(false);
    EXPECT_TRUE(log.contains("End of scope stats:"));
    // The total is 1 after two runs because the skipped one is not made up for later.
    EXPECT_TRUE(log.contains("Tavrin_Stats_Z_TotalCalls: 1"));
    // A 2 ms scope; a loaded machine may stretch it, so only the form of the value is fixed.
    EXPECT_TRUE(std::regex_search(log.text(), std::regex(R"(Tavrin_Stats_Z_Duration_Accumulated: 0\.\d\d s)"))) << log.text();
    EXPECT_TRUE(log.contains("Tavrin_Stats_Z_CallFreq_Min: ")) << log.text();
    EXPECT_TRUE(log.contains(" ms")) << log.text();
}

TEST(PerfStats, NanosecondClock)
{
    // The result is ticks times a billion divided by ticks per second. At 10 million ticks per
    // second a tick lasts 100 ns, so 12345 ticks are 1234500 ns.
    EXPECT_EQ(counterToNanoseconds(12345, 10000000), 1234500u);
    EXPECT_EQ(counterToNanoseconds(3, 3), 1000000000u);
    EXPECT_EQ(counterToNanoseconds(7, 2), 3500000000u);
    // Multiplying first would give 10 to the 27th, far beyond 64 bits, although the result itself
    // fits.
    EXPECT_EQ(counterToNanoseconds(1000000000000000000ull, 1000000000u), 1000000000000000000ull)
        << "no overflow for large counts";
    // A frequency of 0 gives 0 and no division by zero.
    EXPECT_EQ(counterToNanoseconds(5, 0), 0u);
    const uint64_t before = getTimeNanoseconds();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const uint64_t after = getTimeNanoseconds();
    EXPECT_GE(after - before, 10000000u);
    // The upper bound is wide because a sleep may last much longer than asked on a busy machine.
    EXPECT_LT(after - before, 5000000000u);
}

// Both scopes open in destructors and in callbacks that must not throw: a store too full for their
// objects leaves the entry uncounted and unmeasured, says so once, and keeps the store as it was.
TEST(CountedContext, AFullStoreLeavesTheEntryUncountedAndUnmeasuredWithoutThrowing)
{
    Model::tStore store = Model::makeStore(3);
    // The filler takes the last of three slots, so neither scope can declare its objects.
    store->declare("Filler", Model::kKindFloat);
    ASSERT_EQ(store->getNumObjects(), store->getMaxObjects());
    cLogContextCounterMap contexts;
    cPerformanceStatsMap statistics;
    QVR::Test::cCapturedLog log;
    for (int entry = 0; entry < 3; ++entry)
    {
        // Both scopes end inside the macro's block, so their destructors are covered by the check
        // as well as their constructors.
        EXPECT_NO_THROW({
            cLogContext context(store, contexts, "~cLuaGGUIWindow");
            EXPECT_FALSE(context.fCounted);
            cScopedPerformance scope(store, statistics, "~cLuaGGUIWindow");
            LOG_ERROR("inside %d", entry);
        });
    }
    // The third entry still logs under its name, with no count in the tag.
    EXPECT_TRUE(std::regex_search(log.text(), std::regex("\\[~cLuaGGUIWindow\\] +inside 2"))) << log.text();
    EXPECT_EQ(store->getNumObjects(), 3);
    // The full store is reported once per site, not on every entry.
    const std::string text = log.text();
    size_t uncounted = 0;
    // Searching resumes one character after each hit to count every occurrence. Three entries at
    // one site must yield a single report.
    for (size_t at = text.find("stays uncounted"); at != std::string::npos; at = text.find("stays uncounted", at + 1))
        ++uncounted;
    EXPECT_EQ(uncounted, 1u) << text;
    EXPECT_NE(std::string::npos, text.find("goes unmeasured")) << text;
}
