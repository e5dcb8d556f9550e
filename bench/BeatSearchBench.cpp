// The weighted beat search over 10k and 50k records with every score term and every grid rule on.

#include "platform/common/Model.h"
#include "platform/common/ModelUtils.h"
#include "tavrin/beats/BeatSearch.h"

#include <benchmark/benchmark.h>

namespace
{
    // Fills the database with records that depend only on their index and a fixed seed, so every
    // run searches the same data. Adding or reordering next() calls changes all values drawn after
    // that point.
    cBeatsDB makeDatabase(int iCount)
    {
        cBeatsDB db(true);
        uint32_t seed = 12345;
        // A linear congruential generator that wraps at 32 bits. Its lowest bits repeat quickly
        // (the last one just alternates), so the shift drops eight of them and leaves 0 to
        // 16777215.
        auto next = [&seed] {
            seed = seed * 1664525u + 1013904223u;
            return seed >> 8;
        };
        const char* const categories[] = {"Pop", "Rock", "Funk", "Jazz"};
        for (int i = 0; i < iCount; ++i)
        {
            cBeatsDBEntry entry;
            // Four records in a row share a group: 4 to 7 are all "Group 1", the first without a
            // variant and the others with variants 1 to 3.
            entry.Group = "Group " + std::to_string(i / 4);
            entry.Variant = i % 4 == 0 ? "" : "Variant " + std::to_string(i % 4);
            entry.FileName = entry.Group + entry.Variant + ".mid";
            entry.Library = "Library " + std::to_string(i % 7);
            entry.Category = categories[i % 4];
            entry.TimeSign = i % 5 == 0 ? "3/4" : "4/4";
            entry.Tempo = 80.0f + static_cast<float>(next() % 80);
            // Each record is either a beat or a fill, never both; every third one, starting with
            // record 0, is a fill.
            entry.IsBeat = i % 3 != 0;
            entry.IsFill = !entry.IsBeat;
            // Gives 0.5 to 0.698 in steps of 0.002.
            entry.Swing = 0.5f + static_cast<float>(next() % 100) / 500.0f;
            entry.Complexity = static_cast<float>(next() % 100) / 100.0f;
            entry.Intensity = static_cast<float>(next() % 100) / 100.0f;
            entry.HH_Type = static_cast<int32_t>(next() % 3);
            entry.SN_Type = static_cast<int32_t>(next() % 2);
            entry.HH_Vel = static_cast<int32_t>(next() & 0xFFFFFF);
            entry.SN_Vel = static_cast<int32_t>(next() & 0xFFFFFF);
            entry.KK_Vel = static_cast<int32_t>(next() & 0xFFFFFF);
            entry.MidiMD5 = std::to_string(next());
            db.addEntry(entry);
        }
        return db;
    }

    // Builds the search settings under the prefix "B_", which both benchmarks must pass on when
    // they query this store.
    Model::tStore makeQuery()
    {
        const Model::tStore store = Model::makeStore(200);
        // The value is set again after the lookup, so it also holds when the entry already exists
        // and the default is not used.
        auto number = [&](const char* iName, float iValue) {
            store->setFloat(Model::findOrCreateFloat(store, std::string("B_") + iName, iValue, false), iValue);
        };
        auto text = [&](const char* iName, const char* iValue) {
            store->setString(Model::findOrCreateString(store, std::string("B_") + iName, "", false), iValue, -1);
        };
        text("Wanted_Library", "All");
        text("Wanted_Category", "All");
        text("Wanted_TimeSign", "All");
        text("Wanted_Swing", "Straight");
        text("Wanted_Text", "group");
        text("Wanted_GridHHType", "HH");
        text("Wanted_GridSNType", "Snare");
        // With beats and fills both wanted, neither kind of record is left out of the request.
        number("Wanted_Beats", 1);
        number("Wanted_Fills", 1);
        number("Wanted_NearHostTempo", 30);
        number("Wanted_GridEnable", 1);
        number("Wanted_GridHHEnable", 1);
        number("Wanted_GridSNEnable", 1);
        number("Wanted_GridKKEnable", 1);
        // The 24-bit patterns travel as floats without loss, because a float holds integers up to
        // 2^24 exactly: 0x888888 is 8947848.
        number("Wanted_GridHHVel", static_cast<float>(0x888888));
        number("Wanted_GridSNVel", static_cast<float>(0x020020));
        number("Wanted_GridKKVel", static_cast<float>(0x800800));
        number("Wanted_ComplexityEnable", 1);
        number("Wanted_IntensityEnable", 1);
        return store;
    }

    // The records and settings are made once, outside the timing. The query object is built inside
    // the loop, so reading its settings from the store counts as part of each search.
    void runQuery(benchmark::State& ioState)
    {
        cBeatsDB db = makeDatabase(static_cast<int>(ioState.range(0)));
        const Model::tStore store = makeQuery();
        size_t matches = 0;
        for (auto _ : ioState)
        {
            cDBQueryBeats query(store, "B_");
            db.runQuery(query);
            matches = db.getResults().size();
            benchmark::DoNotOptimize(matches);
        }
        ioState.counters["matches"] = static_cast<double>(matches);
        // Items are records searched, not matches: 3 iterations over 10000 records count as 30000.
        ioState.SetItemsProcessed(ioState.iterations() * ioState.range(0));
    }

    // Times the same search through the free function that takes the store directly, on equal
    // data, so its rows can be set beside those of runQuery.
    void doBeatsDBQueryWithList(benchmark::State& ioState)
    {
        cBeatsDB db = makeDatabase(static_cast<int>(ioState.range(0)));
        const Model::tStore store = makeQuery();
        for (auto _ : ioState)
            doBeatsDBQuery(db, store, "B_");
        ioState.SetItemsProcessed(ioState.iterations() * ioState.range(0));
    }
}

BENCHMARK(runQuery)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);
BENCHMARK(doBeatsDBQueryWithList)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);
