#pragma once
// A bounded multi-producer, multi-consumer queue of small bitwise-copied items that takes no lock
// and allocates nothing after construction. Push and pop work in two phases: reserve a range of
// slots with a compare-and-swap, copy, then commit in reservation order (spinning, then yielding,
// until every earlier reservation has committed). Reservation order is delivery order.
//
// The four counters run freely and wrap modulo 2^32; only their differences are used, taken in
// unsigned arithmetic, so wrapping is harmless. At every instant
//   readCommitted <= readReserved <= writeCommitted <= writeReserved <= readCommitted + capacity
// in wrapping order. Slot of counter value c: c & (capacity - 1).
//
// The destructor frees the slots at once: owners stop their producers and consumers first.

#include "Exceptions.h"
#include "TeqThreads.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <type_traits>

namespace LockFreeFifoDetail
{
    // A competing reservation or an earlier commit is usually a few instructions away while the
    // other thread runs; yielding (a system call) only helps once that thread has been preempted.
    // So a waiter pauses the processor for a short while before it starts yielding.
    constexpr int kPausesBeforeYield = 64;

    inline void backOff(int& ioAttempts)
    {
        if (ioAttempts < kPausesBeforeYield)
        {
            ++ioAttempts;
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#elif defined(__aarch64__)
            asm volatile("yield");
#endif
        }
        else
            TeqThreads::yield();
    }
}

template <typename T>
class cLockFreeFifo
{
    static_assert(std::is_trivially_copyable<T>::value, "cLockFreeFifo copies its items bitwise");

public:
    explicit cLockFreeFifo(int32_t iCapacity) : fCapacity(iCapacity)
    {
        if (iCapacity <= 0 || (iCapacity & (iCapacity - 1)) != 0)
            THROW(std::invalid_argument("cLockFreeFifo: the capacity must be a power of two, not " +
                                        std::to_string(iCapacity)));
        fItems.reset(new T[static_cast<size_t>(iCapacity)]);
    }

    cLockFreeFifo(const cLockFreeFifo&) = delete;
    cLockFreeFifo& operator=(const cLockFreeFifo&) = delete;

    // Queues as many of the iCount items as there are free slots, in order; returns how many (0 when full).
    int push(int iCount, const T* iItems)
    {
        uint32_t start = 0;
        int32_t count = 0;
        int attempts = 0;
        while (true)
        {
            start = fWriteReserved.load(std::memory_order_acquire);
            const int32_t used = static_cast<int32_t>(start - fReadCommitted.load(std::memory_order_acquire));
            const int32_t freeSlots = fCapacity - used;
            count = std::min<int32_t>(iCount, freeSlots);
            if (freeSlots < 0 || count <= 0)
                return 0;
            if (fWriteReserved.compare_exchange_strong(start, start + static_cast<uint32_t>(count),
                                                       std::memory_order_acq_rel, std::memory_order_acquire))
                break;
            LockFreeFifoDetail::backOff(attempts);
        }
        copyIn(start, iItems, count);
        commit(fWriteCommitted, start, count);
        return count;
    }

    // Removes up to iCount items in queue order into oBuffer (or discards them when it is null);
    // returns how many (0 when empty).
    int pop(int iCount, T* oBuffer = nullptr)
    {
        uint32_t start = 0;
        int32_t count = 0;
        int attempts = 0;
        while (true)
        {
            start = fReadReserved.load(std::memory_order_acquire);
            const int32_t readable = static_cast<int32_t>(fWriteCommitted.load(std::memory_order_acquire) - start);
            count = std::min<int32_t>(iCount, readable);
            if (count <= 0)
                return 0;
            if (fReadReserved.compare_exchange_strong(start, start + static_cast<uint32_t>(count),
                                                      std::memory_order_acq_rel, std::memory_order_acquire))
                break;
            LockFreeFifoDetail::backOff(attempts);
        }
        if (oBuffer)
            copyOut(start, oBuffer, count);
        commit(fReadCommitted, start, count);
        return count;
    }

    // Items readable now.
    int getCount() const
    {
        const uint32_t readReserved = fReadReserved.load(std::memory_order_acquire);
        const int32_t count = static_cast<int32_t>(fWriteCommitted.load(std::memory_order_acquire) - readReserved);
        return std::max<int32_t>(count, 0);
    }

    int getCapacity() const { return fCapacity; }

    void clear() { pop(getCount(), nullptr); }

    // For tests of counter wrap-around: sets all four counters to iValue. Only for an empty queue
    // that no other thread uses.
    void presetCountersForTesting(uint32_t iValue)
    {
        fReadReserved.store(iValue);
        fWriteCommitted.store(iValue);
        fReadCommitted.store(iValue);
        fWriteReserved.store(iValue);
    }

private:
    uint32_t slotOf(uint32_t iCounter) const { return iCounter & static_cast<uint32_t>(fCapacity - 1); }

    // A run of slots is at most two pieces of the array: up to its end, then from its start.
    void copyIn(uint32_t iStart, const T* iItems, int32_t iCount)
    {
        const uint32_t slot = slotOf(iStart);
        const size_t first = std::min<size_t>(static_cast<size_t>(iCount), static_cast<size_t>(fCapacity) - slot);
        std::memcpy(static_cast<void*>(&fItems[slot]), iItems, first * sizeof(T));
        std::memcpy(static_cast<void*>(&fItems[0]), iItems + first, (static_cast<size_t>(iCount) - first) * sizeof(T));
    }

    void copyOut(uint32_t iStart, T* oBuffer, int32_t iCount) const
    {
        const uint32_t slot = slotOf(iStart);
        const size_t first = std::min<size_t>(static_cast<size_t>(iCount), static_cast<size_t>(fCapacity) - slot);
        std::memcpy(static_cast<void*>(oBuffer), &fItems[slot], first * sizeof(T));
        std::memcpy(static_cast<void*>(oBuffer + first), &fItems[0], (static_cast<size_t>(iCount) - first) * sizeof(T));
    }

    // Waits until every earlier reservation has committed, then publishes this one.
    static void commit(std::atomic<uint32_t>& ioCommitted, uint32_t iStart, int32_t iCount)
    {
        const uint32_t end = iStart + static_cast<uint32_t>(iCount);
        uint32_t expected = iStart;
        int attempts = 0;
        while (!ioCommitted.compare_exchange_strong(expected, end, std::memory_order_acq_rel, std::memory_order_acquire))
        {
            expected = iStart;
            LockFreeFifoDetail::backOff(attempts);
        }
    }

    const int32_t fCapacity;
    std::unique_ptr<T[]> fItems;
    // Each counter on a cache line of its own, so producers and consumers do not slow each other
    // down by writing neighbouring counters.
    alignas(64) std::atomic<uint32_t> fReadReserved{0};
    alignas(64) std::atomic<uint32_t> fWriteCommitted{0};
    alignas(64) std::atomic<uint32_t> fReadCommitted{0};
    alignas(64) std::atomic<uint32_t> fWriteReserved{0};
};
