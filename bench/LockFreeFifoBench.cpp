// Throughput of cLockFreeFifo beside boost::lockfree::queue (fixed-size, the same 1024 places):
// 8-byte items, one item per push and pop as the MIDI paths do, with 1 or 4 producers and 1 or 4
// consumers, and with as many producers and as many consumers as the machine has cores (twice as
// many threads as cores, so threads are preempted in the middle of their operations). A thread
// that finds the queue full or empty yields. At the end the program prints the ratio of the two
// queues' items per second for each shape (above 1: cLockFreeFifo is faster), and the same for the
// ordered-commit form that byte rings use. Run it with
// --benchmark_repetitions=5 to compare medians.

#include "BenchRatioReporter.h"
#include "platform/common/LockFreeFifo.h"

#include <benchmark/benchmark.h>
#include <boost/lockfree/queue.hpp>

#include <atomic>
#include <cstdint>
#include <algorithm>
#include <string>
#include <thread>
#include <vector>

namespace
{
    constexpr int kCapacity = 1024;
    constexpr int64_t kItemsPerProducer = 200000;

    struct cFifoQueue
    {
        cLockFreeFifo<uint64_t> fFifo{kCapacity};
        bool push(uint64_t iItem) { return fFifo.push(1, &iItem) == 1; }
        bool pop(uint64_t& oItem) { return fFifo.pop(1, &oItem) == 1; }
    };

    // The byte rings' form (commits in reservation order), for comparison.
    struct cOrderedQueue
    {
        cOrderedCommitFifo<uint64_t> fFifo{kCapacity};
        bool push(uint64_t iItem) { return fFifo.push(1, &iItem) == 1; }
        bool pop(uint64_t& oItem) { return fFifo.pop(1, &oItem) == 1; }
    };

    struct cBoostQueue
    {
        boost::lockfree::queue<uint64_t, boost::lockfree::capacity<kCapacity>> fQueue;
        bool push(uint64_t iItem) { return fQueue.bounded_push(iItem); }
        bool pop(uint64_t& oItem) { return fQueue.pop(oItem); }
    };

    template <typename tQueue>
    void moveItems(int iProducers, int iConsumers)
    {
        tQueue queue;
        const int64_t total = kItemsPerProducer * iProducers;
        std::atomic<int64_t> consumed{0};
        std::vector<std::thread> threads;
        for (int p = 0; p < iProducers; ++p)
            threads.emplace_back([&queue, p] {
                for (int64_t i = 0; i < kItemsPerProducer; ++i)
                {
                    const uint64_t item = (static_cast<uint64_t>(p) << 32) | static_cast<uint64_t>(i);
                    while (!queue.push(item))
                        std::this_thread::yield();
                }
            });
        for (int c = 0; c < iConsumers; ++c)
            threads.emplace_back([&] {
                uint64_t item = 0;
                while (consumed.load(std::memory_order_relaxed) < total)
                {
                    if (queue.pop(item))
                        consumed.fetch_add(1, std::memory_order_relaxed);
                    else
                        std::this_thread::yield();
                }
                benchmark::DoNotOptimize(item);
            });
        for (auto& thread : threads)
            thread.join();
    }

    template <typename tQueue>
    void moveThroughQueue(benchmark::State& ioState)
    {
        const int producers = static_cast<int>(ioState.range(0));
        const int consumers = static_cast<int>(ioState.range(1));
        for (auto _ : ioState)
            moveItems<tQueue>(producers, consumers);
        ioState.SetItemsProcessed(ioState.iterations() * kItemsPerProducer * producers);
    }

    // Single-threaded cost of one push and one pop, without contention.
    template <typename tQueue>
    void pushPopUncontended(benchmark::State& ioState)
    {
        tQueue queue;
        uint64_t item = 1;
        for (auto _ : ioState)
        {
            queue.push(item);
            queue.pop(item);
            benchmark::DoNotOptimize(item);
        }
        ioState.SetItemsProcessed(ioState.iterations());
    }

    std::vector<std::pair<int, int>> threadShapes()
    {
        const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
        return {{1, 1}, {4, 1}, {4, 4}, {cores, cores}};
    }

    void shapes(benchmark::internal::Benchmark* ioBenchmark)
    {
        ioBenchmark->ArgNames({"producers", "consumers"});
        for (const auto& shape : threadShapes())
            ioBenchmark->Args({shape.first, shape.second});
        ioBenchmark->UseRealTime()->Unit(benchmark::kMillisecond);
    }
}

BENCHMARK_TEMPLATE(moveThroughQueue, cFifoQueue)->Name("Fifo/move")->Apply(shapes);
BENCHMARK_TEMPLATE(moveThroughQueue, cBoostQueue)->Name("Boost/move")->Apply(shapes);
// Only the quiet shapes, once each: with several producers this form runs for seconds.
BENCHMARK_TEMPLATE(moveThroughQueue, cOrderedQueue)
    ->Name("Ordered/move")
    ->ArgNames({"producers", "consumers"})
    ->Args({1, 1})
    ->Args({4, 4})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(pushPopUncontended, cFifoQueue)->Name("Fifo/uncontended");
BENCHMARK_TEMPLATE(pushPopUncontended, cBoostQueue)->Name("Boost/uncontended");

int main(int argc, char** argv)
{
    std::vector<QVRBench::tRatioRow> rows;
    for (const auto& shape : threadShapes())
    {
        const std::string name = "move/producers:" + std::to_string(shape.first) +
                                 "/consumers:" + std::to_string(shape.second) + "/real_time";
        const std::string what = "FIFO " + std::to_string(shape.first) + "/" + std::to_string(shape.second) +
                                 (shape.first + shape.second > static_cast<int>(std::thread::hardware_concurrency())
                                      ? " (threads > cores)"
                                      : "");
        const bool goal = shape.first >= 4 && shape.second >= 4;
        rows.push_back({what, "Fifo/" + name, "Boost/" + name, QVRBench::eCompare::eSpeed,
                        goal ? ">= 1x boost::lockfree::queue" : ""});
        if (shape.first == shape.second && shape.first <= 4)
            rows.push_back({what + ", ordered-commit form", "Ordered/" + name.substr(0, name.size() - 10) +
                                                                "/iterations:1/real_time",
                            "Boost/" + name, QVRBench::eCompare::eSpeed, "(the byte rings' form)"});
    }
    rows.push_back({"FIFO push+pop, one thread", "Fifo/uncontended", "Boost/uncontended", QVRBench::eCompare::eSpeed, ""});
    return QVRBench::runWithRatios(argc, argv, rows);
}
