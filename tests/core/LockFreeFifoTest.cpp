/*
 * Tests a fixed-size queue whose push and pop take runs of items and return how many they moved,
 * which may be fewer than asked. The single-threaded tests pin down the limits: empty, full,
 * discarding, valid capacities and counters that wrap past 32 bits, which presetCountersForTesting
 * brings within reach. The threaded tests then move bytes between two threads and numbered items
 * between eight, where a caller retries the part of a run that was refused and yields when nothing
 * moved. Order and completeness are judged from the values themselves, so the items carry their
 * position or their producer and sequence number.
 */
#include "platform/common/LockFreeFifo.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <numeric>
#include <stdexcept>
#include <thread>
#include <vector>

namespace
{
    std::vector<int> sequence(int iFirst, int iCount)
    {
        std::vector<int> values(static_cast<size_t>(iCount));
        std::iota(values.begin(), values.end(), iFirst);
        return values;
    }

    std::vector<int> popAll(cLockFreeFifo<int>& ioFifo)
    {
        std::vector<int> out(static_cast<size_t>(ioFifo.getCapacity()));
        // Asks for a full queue's worth and then shrinks the vector to the number that pop
        // returned, so an empty queue gives an empty vector.
        out.resize(static_cast<size_t>(ioFifo.pop(ioFifo.getCapacity(), out.data())));
        return out;
    }
}

TEST(LockFreeFifo, PartialPushAndPopAtTheLimits)
{
    cLockFreeFifo<int> fifo(8);
    int buffer[16] = {};
    EXPECT_EQ(fifo.pop(5, buffer), 0) << "empty";
    EXPECT_EQ(fifo.getCount(), 0);

    const auto first = sequence(0, 3);
    EXPECT_EQ(fifo.push(3, first.data()), 3);
    EXPECT_EQ(fifo.pop(5, buffer), 3);
    EXPECT_EQ(std::vector<int>(buffer, buffer + 3), first);

    const auto items = sequence(100, 10);
    EXPECT_EQ(fifo.push(4, items.data()), 4);
    // Four slots are taken and four are free, so of the ten offered items 104 to 107 go in and the
    // rest stay with the caller.
    EXPECT_EQ(fifo.push(10, items.data() + 4), 4) << "only the free slots are taken, in order";
    EXPECT_EQ(fifo.getCount(), 8);
    EXPECT_EQ(fifo.push(1, items.data() + 8), 0) << "full";
    EXPECT_EQ(fifo.getCount(), 8);
    EXPECT_EQ(popAll(fifo), sequence(100, 8));
    EXPECT_EQ(fifo.push(0, items.data()), 0);
    EXPECT_EQ(fifo.pop(0, buffer), 0);
}

TEST(LockFreeFifo, PopWithoutBufferDiscardsAndFreesSlots)
{
    cLockFreeFifo<int> fifo(4);
    const auto items = sequence(1, 4);
    ASSERT_EQ(fifo.push(4, items.data()), 4);
    // Drops 1, 2 and 3 without copying them, which leaves 4 at the head, in front of the items
    // pushed next.
    EXPECT_EQ(fifo.pop(3, nullptr), 3);
    EXPECT_EQ(fifo.getCount(), 1);
    const auto more = sequence(10, 3);
    EXPECT_EQ(fifo.push(3, more.data()), 3) << "discarded slots are free again";
    EXPECT_EQ(popAll(fifo), (std::vector<int>{4, 10, 11, 12}));

    ASSERT_EQ(fifo.push(4, items.data()), 4);
    fifo.clear();
    EXPECT_EQ(fifo.getCount(), 0);
    EXPECT_EQ(fifo.push(4, items.data()), 4);
}

TEST(LockFreeFifo, CapacityMustBeAPowerOfTwo)
{
    for (int capacity : {0, -4, 3, 12, 1000})
        EXPECT_THROW(cLockFreeFifo<int>{capacity}, std::invalid_argument) << capacity;
    // One is a power of two as well, and the smallest queue has to hold one item, not zero.
    cLockFreeFifo<int> single(1);
    const int item = 7;
    EXPECT_EQ(single.push(1, &item), 1);
    EXPECT_EQ(single.push(1, &item), 0);
}

// The consumer's count and emptiness test agree with the count through pushes, pops and a wrap of
// the counters; pushOne fills the queue as push does.
TEST(LockFreeFifo, TheConsumersCountAndEmptinessAgreeWithTheCount)
{
    cLockFreeFifo<int> fifo(4);
    // Two below the wrap: the first push and pop move both counters to 0xFFFFFFFF, and the push of
    // three then carries the write counter round to 2 while the read counter is still high. The
    // count must come out as 2 - 0xFFFFFFFF = 3 in unsigned arithmetic.
    fifo.presetCountersForTesting(0xFFFFFFFEu);
    // The counts after the steps are 1, 0, 3, 1, 3, 0, 4, 0: no step overfills the four slots or
    // pops more than is there, so full success can be asserted.
    const int steps[] = {1, -1, 3, -2, 2, -3, 4, -4};  // pushes (> 0) and pops (< 0) of that many
    int next = 0;
    EXPECT_TRUE(fifo.isEmptyForConsumer());
    for (int step : steps)
    {
        SCOPED_TRACE(step);
        if (step > 0)
        {
            const auto items = sequence(next, step);
            ASSERT_EQ(fifo.push(step, items.data()), step);
            next += step;
        }
        else
        {
            int buffer[4];
            ASSERT_EQ(fifo.pop(-step, buffer), -step);
        }
        EXPECT_EQ(fifo.isEmptyForConsumer(), fifo.getCount() == 0);
        EXPECT_EQ(fifo.getCountForConsumer(), fifo.getCount());
    }
    EXPECT_TRUE(fifo.isEmptyForConsumer());
    EXPECT_TRUE(fifo.pushOne(next));
    EXPECT_FALSE(fifo.isEmptyForConsumer());
    EXPECT_EQ(popAll(fifo), std::vector<int>{next});
    for (int k = 0; k < 4; ++k)
        EXPECT_TRUE(fifo.pushOne(k));
    EXPECT_FALSE(fifo.pushOne(4)) << "full";
    EXPECT_EQ(popAll(fifo), sequence(0, 4));
}

TEST(LockFreeFifo, KeepsWorkingWhenCountersWrap)
{
    // Runs of varying length cross both the end of the slot array and the wrap of the counters.
    cLockFreeFifo<int> fifo(8);
    // Sixteen items below the wrap. The first five rounds push and pop 1 + 2 + 3 + 4 + 5 = 15
    // items, so the run of six in the next round straddles it.
    fifo.presetCountersForTesting(0xFFFFFFF0u);
    int next = 0, expected = 0;
    for (int round = 0; round < 40; ++round)
    {
        const int runLength = 1 + round % 7;
        const auto items = sequence(next, runLength);
        // Pushes outpace pops, so the queue fills and a run may be cut short. At least one slot is
        // free here, because the round before popped at least one item.
        const int pushed = fifo.push(runLength, items.data());
        ASSERT_GT(pushed, 0);
        // Advances by what was accepted, so the refused tail of a run is made again in the next
        // round.
        next += pushed;
        ASSERT_EQ(fifo.getCount(), next - expected);
        int buffer[8];
        const int popped = fifo.pop(1 + round % 5, buffer);
        for (int i = 0; i < popped; ++i)
            ASSERT_EQ(buffer[i], expected++);
    }
    EXPECT_EQ(popAll(fifo), sequence(expected, next - expected));
    EXPECT_EQ(fifo.push(8, sequence(0, 8).data()), 8) << "the full capacity is usable after the wrap";
}

TEST(LockFreeFifo, ByteRunsBetweenTwoThreads)
{
    // The download stream's use: one producer and one consumer moving runs of bytes.
    constexpr int kTotal = 3000000;
    cLockFreeFifo<uint8_t> ring(4096);
    // The counters wrap after 1000001 bytes, about a third of the way through.
    ring.presetCountersForTesting(0xFFFFFFFFu - 1000000u);
    std::thread producer([&] {
        uint8_t run[777];
        int sent = 0;
        while (sent < kTotal)
        {
            // Run lengths vary from 1 to 777, and the last one is trimmed to end exactly at
            // kTotal.
            const int length = std::min<int>(1 + sent % 777, kTotal - sent);
            // The byte value follows from its position modulo 251, which does not divide the ring
            // size: a byte from one lap of 4096 earlier would differ by 80 and be noticed.
            for (int i = 0; i < length; ++i)
                run[i] = static_cast<uint8_t>((sent + i) % 251);
            int done = 0;
            while (done < length)
            {
                done += ring.push(length - done, run + done);
                if (done < length)
                    TeqThreads::yield();
            }
            sent += length;
        }
    });
    int received = 0;
    // Collected in a flag and checked after the join: an ASSERT that left the function earlier
    // would destroy a joinable std::thread, which ends the process.
    bool inOrder = true;
    uint8_t buffer[1000];
    while (received < kTotal)
    {
        const int got = ring.pop(1 + received % 1000, buffer);
        for (int i = 0; i < got; ++i)
            inOrder = inOrder && buffer[i] == static_cast<uint8_t>((received + i) % 251);
        received += got;
        if (got == 0)
            TeqThreads::yield();
    }
    producer.join();
    EXPECT_TRUE(inOrder);
    EXPECT_EQ(ring.getCount(), 0);
}

namespace
{
    struct tNumberedItem
    {
        uint32_t fProducer;
        uint32_t fSequence;
    };

    class LockFreeFifoManyThreads : public ::testing::TestWithParam<uint32_t>
    {
    };
}

namespace
{
    // Four producers and four consumers move numbered items through a small queue whose counters
    // start at iStart, in runs or (iOneAtATime) with pushOne; every item must arrive exactly once,
    // and each consumer must see each producer's items in increasing order.
    void moveNumberedItems(uint32_t iStart, bool iOneAtATime)
    {
        constexpr uint32_t kProducers = 4, kConsumers = 4, kPerProducer = 250000;
        constexpr uint32_t kTotal = kProducers * kPerProducer;
        cLockFreeFifo<tNumberedItem> fifo(256);
        fifo.presetCountersForTesting(iStart);

        std::atomic<uint32_t> consumed{0};
        std::vector<std::vector<tNumberedItem>> received(kConsumers);
        std::vector<bool> orderKept(kConsumers, true);
        std::vector<std::thread> threads;
        for (uint32_t p = 0; p < kProducers; ++p)
            threads.emplace_back([&fifo, p, iOneAtATime] {
                tNumberedItem run[5];
                uint32_t sequence = 0;
                while (sequence < kPerProducer)
                {
                    // Lengths run from 1 to 5 and are shifted by the producer's number, so the
                    // producers start with different lengths; the last run is trimmed to what is
                    // left.
                    const uint32_t length =
                        iOneAtATime ? 1 : std::min<uint32_t>(1 + (sequence + p) % 5, kPerProducer - sequence);
                    for (uint32_t i = 0; i < length; ++i)
                        run[i] = {p, sequence + i};
                    uint32_t done = 0;
                    while (done < length)
                    {
                        // The bool of pushOne becomes a count of 1 or 0, so both ways of pushing
                        // share the retry loop.
                        const int pushed = iOneAtATime ? (fifo.pushOne(run[0]) ? 1 : 0)
                                                       : fifo.push(static_cast<int>(length - done), run + done);
                        done += static_cast<uint32_t>(pushed);
                        if (pushed == 0)
                            TeqThreads::yield();
                    }
                    sequence += length;
                }
            });
        for (uint32_t c = 0; c < kConsumers; ++c)
            threads.emplace_back([&, c] {
                std::vector<tNumberedItem>& mine = received[c];
                mine.reserve(kTotal);
                // Signed and starting at -1, so that sequence number 0 counts as an increase.
                std::vector<int64_t> lastSeen(kProducers, -1);
                tNumberedItem buffer[3];
                // The consumers stop on the shared total, not on a quota of their own, as how the
                // items are split among them depends on scheduling.
                while (consumed.load() < kTotal)
                {
                    // Consumers 0 to 3 ask for 1, 2, 3 and 1 items, which fits the buffer of
                    // three.
                    const int got = fifo.pop(1 + c % 3, buffer);
                    if (got == 0)
                    {
                        TeqThreads::yield();
                        continue;
                    }
                    for (int i = 0; i < got; ++i)
                    {
                        const tNumberedItem& item = buffer[i];
                        // The producer number is tested first because it indexes lastSeen. Gaps in
                        // the sequence are fine, since the items between may have gone to other
                        // consumers; a repeat or a step back is not.
                        if (item.fProducer >= kProducers ||
                            static_cast<int64_t>(item.fSequence) <= lastSeen[item.fProducer])
                            orderKept[c] = false;
                        else
                            lastSeen[item.fProducer] = item.fSequence;
                        mine.push_back(item);
                    }
                    consumed += static_cast<uint32_t>(got);
                }
            });
        for (auto& thread : threads)
            thread.join();

        std::vector<uint8_t> seen(kTotal, 0);
        size_t duplicates = 0, count = 0;
        for (uint32_t c = 0; c < kConsumers; ++c)
        {
            EXPECT_TRUE(orderKept[c]) << "consumer " << c;
            for (const auto& item : received[c])
            {
                ASSERT_LT(item.fProducer, kProducers);
                ASSERT_LT(item.fSequence, kPerProducer);
                // A slot per item: producer 2 with sequence 5 marks 500005. A second arrival finds
                // the mark already 1 and adds it to duplicates.
                uint8_t& mark = seen[item.fProducer * kPerProducer + item.fSequence];
                duplicates += mark;
                mark = 1;
                ++count;
            }
        }
        EXPECT_EQ(duplicates, 0u);
        EXPECT_EQ(count, kTotal);
        // A lost item and a doubled one would cancel out in count, but not in the number of marks.
        EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), static_cast<std::ptrdiff_t>(kTotal));
        EXPECT_EQ(fifo.getCount(), 0);
    }
}

// The second start value makes the counters wrap in the middle of the run.
TEST_P(LockFreeFifoManyThreads, EveryItemArrivesOnceAndInProducerOrder)
{
    moveNumberedItems(GetParam(), false);
}

TEST_P(LockFreeFifoManyThreads, EveryItemPushedAloneArrivesOnceAndInProducerOrder)
{
    moveNumberedItems(GetParam(), true);
}

// From the second value the counters wrap after 400001 of the 1000000 items.
INSTANTIATE_TEST_SUITE_P(CounterStart, LockFreeFifoManyThreads, ::testing::Values(0u, 0xFFFFFFFFu - 400000u));
