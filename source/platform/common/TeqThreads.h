#pragma once
// The engine's small thread library: a thread object created suspended, an auto-reset event, a
// re-entrant mutex with its scoped lock, full-barrier atomics and two scheduling calls.
// Operating-system failures are reported with TeqThreads::Exception (not the THROW convention).

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>

namespace TeqThreads
{
    class Exception : public std::exception
    {
    public:
        Exception(std::string iMessage, int32_t iErrorCode);
        Exception(const Exception&) = default;
        Exception& operator=(const Exception&) = default;
        ~Exception() override;
        const char* what() const noexcept override;
        int32_t getErrorCode() const { return fErrorCode; }

    private:
        std::string fMessage;
        int32_t fErrorCode;
    };

    // Throws Exception with iMessage, then, for a non-zero code, " : " + the system's text of the
    // code (when it has one) and " [" + code + "]".
    [[noreturn]] void throwSystemError(const std::string& iMessage, int32_t iCode);

    class Runnable
    {
    public:
        virtual void run() = 0;
        virtual ~Runnable();
    };

    // Thread priorities in the order the priority level maps onto them.
    enum ePriority
    {
        ePriority_idle,
        ePriority_lowest,
        ePriority_belowNormal,
        ePriority_normal,
        ePriority_aboveNormal,
        ePriority_highest,
        ePriority_timeCritical,
    };
    // Level p selects index (3p + 30) / 10 (truncated) of the list above; indices outside it give idle.
    ePriority priorityForLevel(int iLevel);
    // The nice value that stands for a priority, relative to the process's own nice value
    // (as thread priorities are relative to their process's priority class), kept within -20..19.
    int niceValueForPriority(ePriority iPriority, int iProcessNice);

    // A thread whose body is run(). The operating-system thread exists from construction on but
    // does not call run() before start(). A started thread must be joined by its owner (a subclass
    // stops its body and joins in its own destructor); a never-started one is ended by the
    // destructor without ever calling run(). An exception leaving run() is logged and dropped.
    class Thread : public Runnable
    {
    public:
        Thread();
        ~Thread() override;
        Thread(const Thread&) = delete;
        Thread& operator=(const Thread&) = delete;

        void run() override {}

        void start();
        bool isRunning() const;
        void join();
        void setPriority(int iLevel);

        struct Impl;

    private:
        std::shared_ptr<Impl> fImpl;
    };

    // Auto-reset: one signal releases one waiter; a signal nobody waits for stays set until the
    // next wait takes it, and further signals before that are absorbed.
    class Event
    {
    public:
        static constexpr uint32_t kInfinite = 0xFFFFFFFFu;

        Event();
        virtual ~Event();
        Event(const Event&) = delete;
        Event& operator=(const Event&) = delete;

        void signal();
        // True when signalled (which resets the event), false after iMilliseconds; kInfinite waits without limit.
        bool wait(uint32_t iMilliseconds);

    private:
        std::mutex fMutex;
        std::condition_variable fCondition;
        bool fSignalled = false;
    };

    // Re-entrant: the owning thread may lock again and unlocks as often as it locked.
    class Mutex
    {
    public:
        Mutex();
        virtual ~Mutex();
        Mutex(const Mutex&) = delete;
        Mutex& operator=(const Mutex&) = delete;

        void lock();
        void unlock();
        bool tryLock();

    private:
        std::unique_ptr<std::recursive_mutex> fMutex;
    };

    // Released on the thread that took it.
    class MutexLock
    {
    public:
        explicit MutexLock(Mutex* iMutex);
        explicit MutexLock(Mutex& iMutex) : MutexLock(&iMutex) {}
        // Keeps the mutex alive as long as the lock, for mutexes handed out through shared pointers.
        explicit MutexLock(std::shared_ptr<Mutex> iMutex);
        virtual ~MutexLock();
        MutexLock(const MutexLock&) = delete;
        MutexLock& operator=(const MutexLock&) = delete;

    private:
        std::shared_ptr<Mutex> fOwnedMutex;
        Mutex* fMutex;
    };

    // Full-barrier (sequentially consistent) operations on 32-bit cells and pointer cells.
    int32_t atomicAdd(std::atomic<int32_t>& ioCell, int32_t iAddend);  // the new value
    int32_t atomicSet(std::atomic<int32_t>& ioCell, int32_t iValue);   // the value written
    int32_t atomicIncrement(std::atomic<int32_t>& ioCell);             // the new value
    int32_t atomicDecrement(std::atomic<int32_t>& ioCell);             // the new value
    // True when the cell held iExpected and now holds iDesired; otherwise the cell is unchanged.
    bool atomicCompareAndSwap(std::atomic<int32_t>& ioCell, int32_t iExpected, int32_t iDesired);
    // The previous pointer.
    template <typename T>
    T* atomicExchangePointer(std::atomic<T*>& ioCell, T* iPointer)
    {
        return ioCell.exchange(iPointer, std::memory_order_seq_cst);
    }

    void sleep(uint32_t iMilliseconds);
    void yield();
}
