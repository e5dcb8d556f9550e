#pragma once
// Bounded multi-producer, multi-consumer queues of small bitwise-copied items that take no lock
// and allocate nothing after construction. push(count, items) queues as many items as there are
// free places and returns how many; pop(count, buffer) removes up to count items in queue order.
// Reservation order is delivery order, so each producer's items arrive in the order it pushed
// them. The destructor frees the slots at once: owners stop their producers and consumers first.
//
// cLockFreeFifo<T> picks one of two forms:
// - cSequencedFifo (items of more than one byte): every slot carries a sequence number that
//   says whether it is free or filled for the current lap. A thread claims a run of slots with
//   one compare-and-swap of the position and then publishes each slot by itself, so no thread
//   ever waits for another thread's unfinished push or pop: a slot still being filled reads as
//   "not yet there" (pop takes the items before it), a slot still being emptied as "full".
// - cOrderedCommitFifo (byte rings): four counters, reserve then commit in reservation order.
//   Bytes move in long runs between one producer and one consumer, where no commit ever waits;
//   a sequence number per byte would cost more than the bytes.
//
// Counters and sequence numbers run freely and wrap modulo 2^32; only differences are used, in
// unsigned arithmetic. Slot of position c: c & (capacity - 1).

#include "Exceptions.h"
#include "SpinBackOff.h"
#include "TeqThreads.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace LockFreeFifoDetail
{
    inline int32_t checkedCapacity(int32_t iCapacity)
    {
        if (iCapacity <= 0 || (iCapacity & (iCapacity - 1)) != 0)
            THROW(std::invalid_argument("cLockFreeFifo: the capacity must be a power of two, not " +
                                        std::to_string(iCapacity)));
        return iCapacity;
    }
}

// Reserve a run of slots, copy, then commit in reservation order: a commit waits (spinning, then
// yielding) until every earlier reservation has committed. At every instant
//   readCommitted <= readReserved <= writeCommitted <= writeReserved <= readCommitted + capacity
// in wrapping order.
template <typename T>
class cOrderedCommitFifo
{
public:
    explicit cOrderedCommitFifo(int32_t iCapacity) : fCapacity(LockFreeFifoDetail::checkedCapacity(iCapacity))
    {
        fItems.reset(new T[static_cast<size_t>(iCapacity)]);
    }

    cOrderedCommitFifo(const cOrderedCommitFifo&) = delete;
    cOrderedCommitFifo& operator=(const cOrderedCommitFifo&) = delete;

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
            QVR::spinBackOff(attempts);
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
            QVR::spinBackOff(attempts);
        }
        if (oBuffer)
            copyOut(start, oBuffer, count);
        commit(fReadCommitted, start, count);
        return count;
    }

    // Items readable now (committed and not reserved by a consumer).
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
            QVR::spinBackOff(attempts);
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

template <typename T>
class cSequencedFifo
{
public:
    explicit cSequencedFifo(int32_t iCapacity)
        : fCapacity(LockFreeFifoDetail::checkedCapacity(iCapacity)), fCells(new cCell[static_cast<size_t>(iCapacity)])
    {
        presetCountersForTesting(0);
    }

    cSequencedFifo(const cSequencedFifo&) = delete;
    cSequencedFifo& operator=(const cSequencedFifo&) = delete;

    int push(int iCount, const T* iItems)
    {
        // Kept in registers: the compiler would load them again after every atomic access.
        cCell* const cells = fCells.get();
        const uint32_t mask = static_cast<uint32_t>(fCapacity - 1);
        uint32_t start = fEnqueuePosition.load(std::memory_order_relaxed);
        int32_t count = 0;
        int attempts = 0;
        while (true)
        {
            // The free slots in a row from start.
            int32_t difference = 0;
            for (count = 0; count < iCount; ++count)
            {
                const uint32_t position = start + static_cast<uint32_t>(count);
                const uint32_t sequence = cells[position & mask].fSequence.load(std::memory_order_acquire);
                difference = static_cast<int32_t>(sequence - freeFor(position));
                if (difference != 0)
                    break;
            }
            if (count == 0)
            {
                if (iCount <= 0 || difference < 0)
                    return 0;  // the slot still holds (or is handing out) an item of the last lap: full
                start = fEnqueuePosition.load(std::memory_order_relaxed);  // another producer took it
                continue;
            }
            if (fEnqueuePosition.compare_exchange_weak(start, start + static_cast<uint32_t>(count),
                                                       std::memory_order_relaxed, std::memory_order_relaxed))
                break;
            QVR::spinBackOff(attempts);
        }
        for (int32_t i = 0; i < count; ++i)
        {
            const uint32_t position = start + static_cast<uint32_t>(i);
            cCell& cell = cells[position & mask];
            std::memcpy(static_cast<void*>(&cell.fItem), &iItems[i], sizeof(T));
            cell.fSequence.store(filledFor(position), std::memory_order_release);
        }
        return count;
    }

    // push of one item that makes no call: a lost race is retried at once (the winner has made
    // progress, so this never waits for another thread), for a caller whose values then stay in
    // registers that no call needs saved. Orderings as push's: the slot's number is read with
    // acquire (the pop that freed it is over) and set with release (after the item).
    bool pushOne(const T& iItem)
    {
        uint32_t position = fEnqueuePosition.load(std::memory_order_relaxed);
        while (true)
        {
            cCell& cell = cellAt(position);
            const int32_t difference =
                static_cast<int32_t>(cell.fSequence.load(std::memory_order_acquire) - freeFor(position));
            if (difference < 0)
                return false;  // full
            if (difference > 0)
                position = fEnqueuePosition.load(std::memory_order_relaxed);  // another producer took it
            else if (fEnqueuePosition.compare_exchange_weak(position, position + 1, std::memory_order_relaxed,
                                                            std::memory_order_relaxed))
            {
                std::memcpy(static_cast<void*>(&cell.fItem), &iItem, sizeof(T));
                cell.fSequence.store(filledFor(position), std::memory_order_release);
                return true;
            }
        }
    }

    int pop(int iCount, T* oBuffer = nullptr) { return popFrom<false>(iCount, oBuffer); }

    // pop for a caller that makes sure no other pop of this queue runs meanwhile: the position
    // moves with a plain store instead of a compare-and-swap. Pushes may run at the same time.
    int popExclusive(int iCount, T* oBuffer = nullptr) { return popFrom<true>(iCount, oBuffer); }

    // Items pushed and not yet popped (pushes and pops under way included).
    int getCount() const
    {
        const uint32_t dequeue = fDequeuePosition.load(std::memory_order_acquire);
        const int32_t count = static_cast<int32_t>(fEnqueuePosition.load(std::memory_order_acquire) - dequeue);
        return std::min(std::max<int32_t>(count, 0), fCapacity);
    }

    // getCount() without its bounds, for a caller that makes sure no pop runs meanwhile (then it
    // is exact; should one run, it may count more). Acquire: later loads do not come before it,
    // so the enqueue position read after it is never below it.
    int getCountForConsumer() const
    {
        const uint32_t dequeue = fDequeuePosition.load(std::memory_order_acquire);
        return static_cast<int32_t>(fEnqueuePosition.load(std::memory_order_relaxed) - dequeue);
    }

    // No item pushed (nor being pushed) that is not popped: getCount() == 0, for a caller that
    // makes sure no pop runs meanwhile, in fewer instructions. Relaxed: nothing is read through
    // the positions, and a push that happened before this call has moved them before (coherence).
    bool isEmptyForConsumer() const
    {
        return fEnqueuePosition.load(std::memory_order_relaxed) == fDequeuePosition.load(std::memory_order_relaxed);
    }

    int getCapacity() const { return fCapacity; }

    void clear() { pop(getCount(), nullptr); }

    // For tests of counter wrap-around: an empty queue whose positions start at iValue. Only for
    // a queue that no other thread uses.
    void presetCountersForTesting(uint32_t iValue)
    {
        for (int32_t i = 0; i < fCapacity; ++i)
        {
            const uint32_t position = iValue + static_cast<uint32_t>(i);
            cellAt(position).fSequence.store(freeFor(position), std::memory_order_relaxed);
        }
        fEnqueuePosition.store(iValue, std::memory_order_release);
        fDequeuePosition.store(iValue, std::memory_order_release);
    }

private:
    template <bool tExclusive>
    int popFrom(int iCount, T* oBuffer)
    {
        cCell* const cells = fCells.get();
        const uint32_t mask = static_cast<uint32_t>(fCapacity - 1);
        uint32_t start = fDequeuePosition.load(std::memory_order_relaxed);
        int32_t count = 0;
        int attempts = 0;
        while (true)
        {
            // The filled slots in a row from start.
            int32_t difference = 0;
            for (count = 0; count < iCount; ++count)
            {
                const uint32_t position = start + static_cast<uint32_t>(count);
                const uint32_t sequence = cells[position & mask].fSequence.load(std::memory_order_acquire);
                difference = static_cast<int32_t>(sequence - filledFor(position));
                if (difference != 0)
                    break;
            }
            if (count == 0)
            {
                if (iCount <= 0 || difference < 0)
                    return 0;  // not written yet: empty
                start = fDequeuePosition.load(std::memory_order_relaxed);  // another consumer took it
                continue;
            }
            if (tExclusive)
            {
                fDequeuePosition.store(start + static_cast<uint32_t>(count), std::memory_order_relaxed);
                break;
            }
            if (fDequeuePosition.compare_exchange_weak(start, start + static_cast<uint32_t>(count),
                                                       std::memory_order_relaxed, std::memory_order_relaxed))
                break;
            QVR::spinBackOff(attempts);
        }
        for (int32_t i = 0; i < count; ++i)
        {
            const uint32_t position = start + static_cast<uint32_t>(i);
            cCell& cell = cells[position & mask];
            if (oBuffer)
                std::memcpy(static_cast<void*>(&oBuffer[i]), &cell.fItem, sizeof(T));
            cell.fSequence.store(freeFor(position + static_cast<uint32_t>(fCapacity)), std::memory_order_release);
        }
        return count;
    }

    struct cCell
    {
        std::atomic<uint32_t> fSequence{0};
        T fItem;
    };

    // A slot's number says what it is ready for: 2p when it is free for position p, 2p + 1 when it
    // holds the item of position p (so even one slot tells "filled for p" from "free for p + 1").
    static uint32_t freeFor(uint32_t iPosition) { return 2 * iPosition; }
    static uint32_t filledFor(uint32_t iPosition) { return 2 * iPosition + 1; }

    cCell& cellAt(uint32_t iPosition) const
    {
        return fCells[iPosition & static_cast<uint32_t>(fCapacity - 1)];
    }

    const int32_t fCapacity;
    std::unique_ptr<cCell[]> fCells;
    alignas(64) std::atomic<uint32_t> fEnqueuePosition{0};
    alignas(64) std::atomic<uint32_t> fDequeuePosition{0};
};

template <typename T>
class cLockFreeFifo
    : public std::conditional_t<sizeof(T) == 1, cOrderedCommitFifo<T>, cSequencedFifo<T>>
{
    static_assert(std::is_trivially_copyable<T>::value, "cLockFreeFifo copies its items bitwise");
    using tBase = std::conditional_t<sizeof(T) == 1, cOrderedCommitFifo<T>, cSequencedFifo<T>>;

public:
    explicit cLockFreeFifo(int32_t iCapacity) : tBase(iCapacity) {}
};
