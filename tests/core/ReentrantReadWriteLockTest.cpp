#include "platform/common/ReentrantReadWriteLock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

using QVR::cReentrantReadWriteLock;
using QVR::cScopedReadLock;
using QVR::cScopedWriteLock;

namespace
{
    // True when iBody finishes on a thread of its own within a minute (generous for a loaded
    // machine); a thread that does not (a deadlock) is left behind, so that the test fails instead
    // of hanging.
    template <typename tBody>
    bool finishes(tBody iBody)
    {
        auto done = std::make_shared<std::promise<void>>();
        std::future<void> finished = done->get_future();
        std::thread([iBody, done] {
            iBody();
            done->set_value();
        }).detach();
        return finished.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    }

    bool writableFromAnotherThread(cReentrantReadWriteLock& ioLock)
    {
        return finishes([&ioLock] { cScopedWriteLock lock(ioLock); });
    }
}

TEST(ReentrantReadWriteLock, OneThreadMayNestEveryModeAndLeavesItFree)
{
    cReentrantReadWriteLock lock;
    {
        cScopedWriteLock outer(lock);
        cScopedWriteLock inner(lock);
        cScopedReadLock read(lock);  // a writer may read
    }
    EXPECT_TRUE(writableFromAnotherThread(lock));
    {
        cScopedReadLock outer(lock);
        cScopedReadLock inner(lock);
        cScopedWriteLock upgraded(lock);  // the only reader may write
        cScopedReadLock again(lock);
    }
    EXPECT_TRUE(writableFromAnotherThread(lock));

    // Released in another order than taken: the read still held keeps other writers out.
    lock.enterWrite();
    lock.enterRead();
    lock.exitWrite();
    std::atomic<bool> writerIn{false};
    std::thread writer([&] {
        cScopedWriteLock hold(lock);
        writerIn.store(true);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(writerIn.load());
    lock.exitRead();
    writer.join();
    EXPECT_TRUE(writerIn.load());
}

TEST(ReentrantReadWriteLock, AReaderReentersWhileAWriterWaits)
{
    // A waiting writer keeps new readers out, but not a thread that already reads: that one would
    // otherwise wait for the writer, which waits for it.
    auto lock = std::make_shared<cReentrantReadWriteLock>();
    auto writerIn = std::make_shared<std::atomic<bool>>(false);
    const bool done = finishes([lock, writerIn] {
        lock->enterRead();
        std::thread writer([lock, writerIn] {
            cScopedWriteLock hold(*lock);
            writerIn->store(true);
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the writer is waiting by now
        lock->enterRead();
        EXPECT_FALSE(writerIn->load());
        lock->exitRead();
        EXPECT_FALSE(writerIn->load());
        lock->exitRead();
        writer.join();
    });
    ASSERT_TRUE(done) << "the second read waited for the writer";
    EXPECT_TRUE(writerIn->load());
}

TEST(ReentrantReadWriteLock, WritersExcludeReadersAndEachOther)
{
    cReentrantReadWriteLock lock;
    int first = 0, second = 0;  // equal whenever nobody writes
    std::atomic<bool> torn{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t)
        threads.emplace_back([&] {
            for (int k = 0; k < 20000; ++k)
            {
                cScopedWriteLock hold(lock);
                ++first;
                cScopedReadLock nested(lock);
                ++second;
            }
        });
    for (int t = 0; t < 3; ++t)
        threads.emplace_back([&] {
            for (int k = 0; k < 20000; ++k)
            {
                cScopedReadLock hold(lock);
                cScopedReadLock nested(lock);
                if (first != second)
                    torn.store(true);
            }
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_FALSE(torn.load());
    EXPECT_EQ(first, 60000);
    EXPECT_EQ(second, 60000);
}
