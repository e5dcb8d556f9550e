// The e-drum mapping filter's filterEvent, in nanoseconds per event: mapped and unmapped notes
// (with and without post-processing) and a hi-hat pedal event with a short history, beside the
// worst case of the pedal history: a full ring of 49920 changes, one frame apart, nearly all of
// which expire in the one pedal event that follows a pause of just under the window.
// "batch_share" is the time of one event as a share of a 64-frame batch at 44.1 kHz.

#include "BenchRatioReporter.h"

#include "platform/audio/EdrumMappingFilter.h"
#include "platform/common/Model.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

namespace
{
    constexpr double kBatchSeconds = 64.0 / 44100.0;

    PlugWrap::cMidiEvent midiEvent(int32_t iPosition, uint8_t iStatus, uint8_t iData1, uint8_t iData2)
    {
        PlugWrap::cMidiEvent event;
        event.fPosition = iPosition;
        event.fStatus = iStatus;
        event.fData1 = iData1;
        event.fData2 = iData2;
        return event;
    }

    // Kick 36 and snare 40; note 38 plays the snare through identity curves.
    struct cBenchFilter
    {
        cBenchFilter()
        {
            const std::string text = "MasterMapNoteNr,KitPieceSlot,ChokeNoteNr\nunits\n36,KPS_Kick,0\n40,KPS_Snare,0\n";
            filter().loadKitMap(cCsvTable(text.data(), static_cast<int>(text.size())));
            filter().setParam(38, 1.0f);
            for (int slot = 0; slot < 18; ++slot)
            {
                filter().setParam(128 + slot * 4 + 2, 1.0f);
                filter().setParam(128 + slot * 4 + 3, 1.0f);
            }
            filter().setParam(244, 44100.0f);
        }
        cQZMidiFilterEdrummingandCustomMapping& filter() { return *owner.get(); }

        Model::tStore store = Model::makeStore(2000);
        pQZMidiFilterEdrummingandCustomMapping owner{store, "B_"};
    };

    void setBatchShare(benchmark::State& ioState, double iSecondsPerEvent)
    {
        ioState.counters["batch_share"] = iSecondsPerEvent / kBatchSeconds;
    }

    // Arguments: mapped note (1) or not (0), post-processing.
    void filterEventNote(benchmark::State& ioState)
    {
        cBenchFilter bench;
        const uint8_t note = ioState.range(0) != 0 ? 38 : 37;
        const bool postProcess = ioState.range(1) != 0;
        const PlugWrap::cMidiEvent events[2] = {midiEvent(5, 0x99, note, 100), midiEvent(9, 0x89, note, 0)};
        bench.filter().beginBlock(64);
        size_t k = 0;
        for (auto _ : ioState)
        {
            PlugWrap::cMidiEvent event = events[k++ & 1];
            bool request = false;
            benchmark::DoNotOptimize(bench.filter().filterEvent(event, request, postProcess));
            benchmark::DoNotOptimize(event);
        }
        bench.filter().endBlock();
        ioState.SetItemsProcessed(static_cast<int64_t>(ioState.iterations()));
        ioState.SetLabel(std::string(note == 38 ? "mapped" : "unmapped") + (postProcess ? ", post-processed" : ""));
    }

    // One pedal event per 64-frame batch, the pedal swinging slowly: the history holds a few changes.
    void filterEventPedal(benchmark::State& ioState)
    {
        cBenchFilter bench;
        int32_t value = 60;
        int32_t step = 3;
        for (auto _ : ioState)
        {
            bench.filter().beginBlock(64);
            value += step;
            if (value >= 120 || value <= 30)
                step = -step;
            PlugWrap::cMidiEvent event = midiEvent(20, 0xB9, 4, static_cast<uint8_t>(value));
            bool request = false;
            benchmark::DoNotOptimize(bench.filter().filterEvent(event, request, true));
            bench.filter().endBlock();
        }
        ioState.SetItemsProcessed(static_cast<int64_t>(ioState.iterations()));
    }

    // Fills the history to its capacity, then times the one event whose ageing expires it.
    void filterEventPedalFullExpiry(benchmark::State& ioState)
    {
        cBenchFilter bench;
        cQZMidiFilterEdrummingandCustomMapping& filter = bench.filter();
        filter.setParam(244, 384000.0f);  // the largest window, 49920 frames
        const int32_t window = filter.getState().fPedal.getWindow();
        int32_t filled = 0;
        double seconds = 0.0;
        for (auto _ : ioState)
        {
            for (int32_t frame = 0; frame < window; frame += 64)
            {
                filter.beginBlock(64);
                for (int32_t k = 0; k < 64; ++k)
                {
                    PlugWrap::cMidiEvent event = midiEvent(k, 0xB9, 4, static_cast<uint8_t>((k & 1) ? 20 : 21));
                    bool request = false;
                    filter.filterEvent(event, request, false);
                }
                filter.endBlock();
            }
            filled = filter.getState().fPedal.getCount();
            // Silence until two frames before the window has passed since the newest change.
            filter.beginBlock(window - 65);
            filter.endBlock();
            filter.beginBlock(64);
            PlugWrap::cMidiEvent event = midiEvent(62, 0xB9, 4, 90);
            bool request = false;
            const auto start = std::chrono::steady_clock::now();
            benchmark::DoNotOptimize(filter.filterEvent(event, request, false));
            const auto end = std::chrono::steady_clock::now();
            filter.endBlock();
            const double elapsed = std::chrono::duration<double>(end - start).count();
            seconds += elapsed;
            ioState.SetIterationTime(elapsed);
        }
        ioState.counters["changes_before"] = filled;
        setBatchShare(ioState, seconds / static_cast<double>(ioState.iterations()));
    }
}

BENCHMARK(filterEventNote)->ArgNames({"mapped", "post"})->ArgsProduct({{0, 1}, {0, 1}});
BENCHMARK(filterEventPedal);
BENCHMARK(filterEventPedalFullExpiry)->UseManualTime()->Iterations(200);

int main(int argc, char** argv)
{
    return QVRBench::runWithRatios(
        argc, argv,
        {{"note, post-processing", "filterEventNote/mapped:1/post:1", "filterEventNote/mapped:1/post:0",
          QVRBench::eCompare::eTime, "near 1"},
         {"pedal expiry, full history", "filterEventPedalFullExpiry/iterations:200/manual_time", "filterEventPedal",
          QVRBench::eCompare::eTime, "well below a batch (1.45 ms)"}});
}
