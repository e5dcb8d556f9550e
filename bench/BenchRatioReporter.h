#pragma once
// A console reporter that, after the usual table, prints each measured row beside its anchor from
// the same run: the ratio of the two, the two figures and the goal. With --benchmark_repetitions
// the medians are compared, else the single runs. Names are the benchmark names as printed in
// the table (with their "/threads:N", "/real_time" and argument parts).

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace QVRBench
{
    enum class eCompare
    {
        eTime,   // subject time per iteration / anchor time: below 1 is faster
        eSpeed,  // subject items or bytes per second / anchor's: above 1 is faster
    };

    struct tRatioRow
    {
        std::string fWhat;
        std::string fSubject;
        std::string fAnchor;
        eCompare fCompare;
        std::string fGoal;
    };

    class cRatioReporter : public benchmark::ConsoleReporter
    {
    public:
        explicit cRatioReporter(std::vector<tRatioRow> iRows) : fRows(std::move(iRows)) {}

        void ReportRuns(const std::vector<Run>& iRuns) override
        {
            ConsoleReporter::ReportRuns(iRuns);
            for (const Run& run : iRuns)
            {
                if (run.error_occurred)
                    continue;
                const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
                if (run.run_type != Run::RT_Iteration && !median)
                    continue;
                cFigures& figures = fFigures[run.run_name.str()];
                if (figures.fMedian && !median)
                    continue;
                figures.fMedian = median;
                figures.fNanoseconds =
                    run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit) * 1e9;
                figures.fSpeed = 0.0;
                for (const char* counter : {"items_per_second", "bytes_per_second"})
                {
                    const auto found = run.counters.find(counter);
                    if (found != run.counters.end())
                        figures.fSpeed = found->second.value;
                }
            }
        }

        void Finalize() override
        {
            ConsoleReporter::Finalize();
            std::printf("\n%-34s %9s   %-44s %s\n", "measured beside its anchor", "ratio", "figures", "goal");
            for (const tRatioRow& row : fRows)
            {
                const auto subject = fFigures.find(row.fSubject);
                const auto anchor = fFigures.find(row.fAnchor);
                if (subject == fFigures.end() || anchor == fFigures.end())
                {
                    std::printf("%-34s %9s   (%s or %s not run)\n", row.fWhat.c_str(), "-", row.fSubject.c_str(),
                                row.fAnchor.c_str());
                    continue;
                }
                char figures[96];
                double ratio = 0.0;
                if (row.fCompare == eCompare::eTime)
                {
                    ratio = anchor->second.fNanoseconds > 0.0
                                ? subject->second.fNanoseconds / anchor->second.fNanoseconds
                                : 0.0;
                    std::snprintf(figures, sizeof figures, "%.3g ns vs %.3g ns", subject->second.fNanoseconds,
                                  anchor->second.fNanoseconds);
                }
                else
                {
                    ratio = anchor->second.fSpeed > 0.0 ? subject->second.fSpeed / anchor->second.fSpeed : 0.0;
                    std::snprintf(figures, sizeof figures, "%.3g/s vs %.3g/s", subject->second.fSpeed,
                                  anchor->second.fSpeed);
                }
                std::printf("%-34s %8.2fx   %-44s %s\n", row.fWhat.c_str(), ratio, figures, row.fGoal.c_str());
            }
        }

    private:
        struct cFigures
        {
            bool fMedian = false;
            double fNanoseconds = 0.0;
            double fSpeed = 0.0;
        };

        std::vector<tRatioRow> fRows;
        std::map<std::string, cFigures> fFigures;
    };

    // Runs the registered benchmarks with the reporter; the program's main.
    inline int runWithRatios(int iArgc, char** iArgv, std::vector<tRatioRow> iRows)
    {
        benchmark::Initialize(&iArgc, iArgv);
        if (benchmark::ReportUnrecognizedArguments(iArgc, iArgv))
            return 1;
        cRatioReporter reporter(std::move(iRows));
        benchmark::RunSpecifiedBenchmarks(&reporter);
        benchmark::Shutdown();
        return 0;
    }
}
