/*
 * Replacement functions note each call and then hand it to the real one, reached through the
 * __libc_ names for memory and through a symbol lookup for locks. A flag that belongs to the
 * calling thread decides whether the call is counted, while the two totals are shared by the whole
 * program. The totals are not reset, so a test reads them before and after its counting scopes and
 * compares the difference.
 */
#pragma once
// Counts the allocations and lock calls that a thread makes while a counting scope is open: the
// program that includes this (once, in one file) replaces the allocation functions and the mutex
// calls of the C library. Not for programs built with the thread sanitizer, which intercepts them.

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cmath>
#include <cstdlib>

// Entry points of glibc. Calling them by name avoids a dlsym() lookup inside malloc, which could
// itself allocate and come back here.
extern "C"
{
    void* __libc_malloc(size_t);
    void* __libc_calloc(size_t, size_t);
    void* __libc_realloc(void*, size_t);
    void* __libc_memalign(size_t, size_t);
    void __libc_free(void*);
}

namespace
{
    // One flag per thread, so that allocations of other threads do not disturb a measurement.
    thread_local bool tCounting = false;
    std::atomic<long> gAllocations{0};
    std::atomic<long> gLocks{0};

    void noteAllocation()
    {
        if (tCounting)
            gAllocations.fetch_add(1, std::memory_order_relaxed);
    }
    void noteLock()
    {
        if (tCounting)
            gLocks.fetch_add(1, std::memory_order_relaxed);
    }

    // RTLD_NEXT skips this program's own definition; a normal lookup would find the replacement
    // again and recurse without end.
    template <typename tFunction>
    tFunction nextSymbol(const char* iName)
    {
        return reinterpret_cast<tFunction>(dlsym(RTLD_NEXT, iName));
    }

    // Do not nest scopes on one thread: the inner destructor clears the flag and ends counting for
    // the outer scope too.
    struct cCountingScope
    {
        cCountingScope() { tCounting = true; }
        ~cCountingScope() { tCounting = false; }
    };
}

extern "C"
{
    void* malloc(size_t iSize)
    {
        noteAllocation();
        return __libc_malloc(iSize);
    }
    void* calloc(size_t iCount, size_t iSize)
    {
        noteAllocation();
        return __libc_calloc(iCount, iSize);
    }
    void* realloc(void* iMemory, size_t iSize)
    {
        noteAllocation();
        return __libc_realloc(iMemory, iSize);
    }
    void* aligned_alloc(size_t iAlignment, size_t iSize)
    {
        noteAllocation();
        return __libc_memalign(iAlignment, iSize);
    }
    void* memalign(size_t iAlignment, size_t iSize)
    {
        noteAllocation();
        return __libc_memalign(iAlignment, iSize);
    }
    int posix_memalign(void** oMemory, size_t iAlignment, size_t iSize)
    {
        noteAllocation();
        *oMemory = __libc_memalign(iAlignment, iSize);
        // Unlike its neighbours this function reports failure through its return value, so a null
        // result is turned into an error code.
        return *oMemory == nullptr ? 12 /* ENOMEM */ : 0;
    }
    // Frees are passed on uncounted.
    void free(void* iMemory) { __libc_free(iMemory); }

    int pthread_mutex_lock(pthread_mutex_t* ioMutex)
    {
        // Looked up on the first call and kept, so later calls go straight to the real function.
        static const auto real = nextSymbol<int (*)(pthread_mutex_t*)>("pthread_mutex_lock");
        noteLock();
        return real(ioMutex);
    }
    int pthread_mutex_trylock(pthread_mutex_t* ioMutex)
    {
        static const auto real = nextSymbol<int (*)(pthread_mutex_t*)>("pthread_mutex_trylock");
        // Counted before the attempt, so a try that fails to get the lock counts as well.
        noteLock();
        return real(ioMutex);
    }
    int pthread_rwlock_rdlock(pthread_rwlock_t* ioLock)
    {
        static const auto real = nextSymbol<int (*)(pthread_rwlock_t*)>("pthread_rwlock_rdlock");
        noteLock();
        return real(ioLock);
    }
    int pthread_rwlock_wrlock(pthread_rwlock_t* ioLock)
    {
        static const auto real = nextSymbol<int (*)(pthread_rwlock_t*)>("pthread_rwlock_wrlock");
        noteLock();
        return real(ioLock);
    }
}

