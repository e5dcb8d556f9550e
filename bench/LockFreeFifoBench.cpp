// Throughput of cLockFreeFifo: items per second through a 1024-slot queue of 8-byte items, with
// one or four producers and one or four consumers, one item per push and pop as the MIDI paths do.

#include "platform/common/LockFreeFifo.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace
{
    constexpr int64_t kItemsPerProducer = 200000;

    void moveItems(int iProducers, int iConsumers)
    {
        cLockFreeFifo<uint64_t> fifo(1024);
        const int64_t total = kItemsPerProducer * iProducers;
        std::atomic<int64_t> consumed{0};
        std::vector<std::thread> threads;
        for (int p = 0; p < iProducers; ++p)
            threads.emplace_back([&fifo, p] {
                for (int64_t i = 0; i < kItemsPerProducer; ++i)
                {
                    const uint64_t item = (static_cast<uint64_t>(p) << 32) | static_cast<uint64_t>(i);
                    while (fifo.push(1, &item) == 0)
                        TeqThreads::yield();
                }
            });
        for (int c = 0; c < iConsumers; ++c)
            threads.emplace_back([&] {
                uint64_t item = 0;
                while (consumed.load(std::memory_order_relaxed) < total)
                {
                    if (fifo.pop(1, &item) == 1)
                        consumed.fetch_add(1, std::memory_order_relaxed);
                    else
                        TeqThreads::yield();
                }
                benchmark::DoNotOptimize(item);
            });
        for (auto& thread : threads)
            thread.join();
    }

    void BM_LockFreeFifo(benchmark::State& ioState)
    {
        const int producers = static_cast<int>(ioState.range(0));
        const int consumers = static_cast<int>(ioState.range(1));
        for (auto _ : ioState)
            moveItems(producers, consumers);
        ioState.SetItemsProcessed(ioState.iterations() * kItemsPerProducer * producers);
    }

    // Single-threaded cost of one push and one pop, without contention.
    void BM_LockFreeFifoUncontended(benchmark::State& ioState)
    {
        cLockFreeFifo<uint64_t> fifo(1024);
        uint64_t item = 1;
        for (auto _ : ioState)
        {
            fifo.push(1, &item);
            fifo.pop(1, &item);
            benchmark::DoNotOptimize(item);
        }
        ioState.SetItemsProcessed(ioState.iterations());
    }
}

BENCHMARK(BM_LockFreeFifo)
    ->ArgNames({"producers", "consumers"})
    ->Args({1, 1})
    ->Args({4, 1})
    ->Args({4, 4})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LockFreeFifoUncontended);
