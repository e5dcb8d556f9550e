#pragma once
// A re-entrant reader/writer lock for short critical sections on hot paths (the Model's listener
// lists). Any number of readers or one writer; a thread may take it again in either mode while it
// holds it, a writer may read, and the only reader may become the writer. A waiting writer keeps
// new readers out (but never a thread that already reads), so writers are not starved.
//
// Uncontended, a read costs one atomic add on entry and one on exit; waiting spins briefly and
// then yields, since holders never keep it long. Each thread remembers the locks it reads in a
// small table of its own, which is what makes re-entry and the reader-to-writer step safe.

#include "SpinBackOff.h"

#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <thread>

namespace QVR
{
    class cReentrantReadWriteLock
    {
    public:
        cReentrantReadWriteLock() = default;
        cReentrantReadWriteLock(const cReentrantReadWriteLock&) = delete;
        cReentrantReadWriteLock& operator=(const cReentrantReadWriteLock&) = delete;

        void enterRead()
        {
            cHeld& held = heldByThisThread();
            const uintptr_t self = threadToken();
            int* mine = held.find(this);
            if ((mine != nullptr && *mine > 0) || fWriter.load(std::memory_order_relaxed) == self)
            {
                // Re-entry: a writer of another thread cannot have got past us, so no check.
                fReaders.fetch_add(1, std::memory_order_acquire);
                held.add(this, mine);
                return;
            }
            for (int attempts = 0;; )
            {
                if (fWriter.load(std::memory_order_seq_cst) == 0)
                {
                    fReaders.fetch_add(1, std::memory_order_seq_cst);
                    if (fWriter.load(std::memory_order_seq_cst) == 0)
                        break;
                    fReaders.fetch_sub(1, std::memory_order_release);
                }
                spinBackOff(attempts);
            }
            held.add(this, mine);
        }

        void exitRead()
        {
            heldByThisThread().remove(this);
            fReaders.fetch_sub(1, std::memory_order_release);
        }

        void enterWrite()
        {
            const uintptr_t self = threadToken();
            if (fWriter.load(std::memory_order_relaxed) == self)
            {
                ++fWriterDepth;
                return;
            }
            for (int attempts = 0;; spinBackOff(attempts))
            {
                uintptr_t expected = 0;
                if (fWriter.compare_exchange_weak(expected, self, std::memory_order_seq_cst, std::memory_order_relaxed))
                    break;
            }
            // Claimed: new readers now stay out; wait for those inside, other than this thread.
            const int* mine = heldByThisThread().find(this);
            const int ownReads = mine != nullptr ? *mine : 0;
            for (int attempts = 0; fReaders.load(std::memory_order_seq_cst) != ownReads;)
                spinBackOff(attempts);
            fWriterDepth = 1;
        }

        void exitWrite()
        {
            if (--fWriterDepth == 0)
                fWriter.store(0, std::memory_order_release);
        }

    private:
        // Read holds of one thread, by lock. Nesting is shallow (a writer's lock and the locks of
        // the direct observers it calls), so a short linear table is enough.
        struct cHeld
        {
            static constexpr int kMaxLocks = 32;
            const void* fLock[kMaxLocks] = {};
            int fCount[kMaxLocks] = {};
            int fUsed = 0;

            int* find(const void* iLock)
            {
                for (int k = 0; k < fUsed; ++k)
                    if (fLock[k] == iLock)
                        return &fCount[k];
                return nullptr;
            }
            void add(const void* iLock, int* iFound)
            {
                if (iFound != nullptr)
                {
                    ++*iFound;
                    return;
                }
                if (fUsed == kMaxLocks)
                    throw std::logic_error("cReentrantReadWriteLock: one thread reads too many locks at once");
                fLock[fUsed] = iLock;
                fCount[fUsed] = 1;
                ++fUsed;
            }
            void remove(const void* iLock)
            {
                int* count = find(iLock);
                if (count == nullptr || --*count > 0)
                    return;
                const int index = static_cast<int>(count - fCount);
                --fUsed;
                fLock[index] = fLock[fUsed];
                fCount[index] = fCount[fUsed];
            }
        };

        static cHeld& heldByThisThread()
        {
            static thread_local cHeld sHeld;
            return sHeld;
        }

        // Unique among live threads and never 0.
        static uintptr_t threadToken()
        {
            static thread_local char sToken;
            return reinterpret_cast<uintptr_t>(&sToken);
        }


        std::atomic<int32_t> fReaders{0};
        std::atomic<uintptr_t> fWriter{0};
        int fWriterDepth = 0;  // touched only by the writer
    };

    class cScopedReadLock
    {
    public:
        explicit cScopedReadLock(cReentrantReadWriteLock& iLock) : fLock(iLock) { fLock.enterRead(); }
        ~cScopedReadLock() { fLock.exitRead(); }
        cScopedReadLock(const cScopedReadLock&) = delete;
        cScopedReadLock& operator=(const cScopedReadLock&) = delete;

    private:
        cReentrantReadWriteLock& fLock;
    };

    class cScopedWriteLock
    {
    public:
        explicit cScopedWriteLock(cReentrantReadWriteLock& iLock) : fLock(iLock) { fLock.enterWrite(); }
        ~cScopedWriteLock() { fLock.exitWrite(); }
        cScopedWriteLock(const cScopedWriteLock&) = delete;
        cScopedWriteLock& operator=(const cScopedWriteLock&) = delete;

    private:
        cReentrantReadWriteLock& fLock;
    };
}
