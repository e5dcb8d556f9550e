/*
 * Provides threads that are created suspended, events that reset themselves, recursive mutexes
 * with a scoped lock, and sequentially consistent atomic operations. Constructing a Thread
 * launches threadEntry, which reports its kernel id and then waits at a gate; start() opens the
 * gate, and destroying an unstarted object cancels it. The object and its thread share an Impl
 * whose mutex guards the start, gate and end state. Failures to create, join or reprioritise a
 * thread reach the caller as Exception with the system's error code.
 */
#include "TeqThreads.h"

#include "LogUtils.h"
#include "platform/os/ProcessInfo.h"
#include "platform/os/SystemError.h"
#include "platform/os/ThreadSystem.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>

namespace TeqThreads
{
    Exception::Exception(std::string iMessage, int32_t iErrorCode) : fMessage(std::move(iMessage)), fErrorCode(iErrorCode)
    {
    }

    Exception::~Exception() = default;

    const char* Exception::what() const noexcept { return fMessage.c_str(); }

    void throwSystemError(const std::string& iMessage, int32_t iCode)
    {
        std::string text = iMessage;
        if (iCode != 0)
        {
            // The result reads "message : system text [13]", or "message [13]" if the system has
            // no text. Trailing line breaks are cut so that the code stays on the same line.
            std::string systemText = QVR::OS::errorText(iCode);
            while (!systemText.empty() && (systemText.back() == '\r' || systemText.back() == '\n'))
                systemText.pop_back();
            if (!systemText.empty())
                text += " : " + systemText;
            text += " [" + std::to_string(iCode) + "]";
        }
        throw Exception(text, iCode);
    }

    Runnable::~Runnable() = default;

    // ---- Thread ----

    ePriority priorityForLevel(int iLevel)
    {
        // Level 0 gives 30 / 10 = 3, level 5 gives 45 / 10 = 4, level 10 gives 6 and level -10
        // gives 0.
        const int index = (3 * iLevel + 30) / 10;  // C++ division truncates toward zero, as the mapping needs
        if (index < ePriority_idle || index > ePriority_timeCritical)
            return ePriority_idle;
        return static_cast<ePriority>(index);
    }

    int niceValueForPriority(ePriority iPriority, int iProcessNice)
    {
        // A lower nice value means more processor time. The idle and time-critical cases are
        // absolute, the others shift the process's own value.
        int nice = iProcessNice;
        switch (iPriority)
        {
            case ePriority_idle: nice = 19; break;
            case ePriority_lowest: nice = iProcessNice + 10; break;
            case ePriority_belowNormal: nice = iProcessNice + 5; break;
            case ePriority_normal: nice = iProcessNice; break;
            case ePriority_aboveNormal: nice = iProcessNice - 5; break;
            case ePriority_highest: nice = iProcessNice - 10; break;
            case ePriority_timeCritical: nice = -20; break;
        }
        // A process at nice 15 would reach 25 for the lowest priority; the clamp makes that 19.
        return std::clamp(nice, -20, 19);
    }

    namespace
    {
        enum eGate
        {
            eGate_closed,
            eGate_open,
            eGate_cancelled,
        };
    }

    // Shared by the object and its thread, so a thread that outlives its object (an owner that
    // broke the join rule) still has valid state to write into.
    struct Thread::Impl
    {
        std::thread fThread;
        int64_t fThreadId = 0;  // kernel id, known once the new thread has reported in
        // Set once and not reset, so an object runs its thread body at most once.
        bool fStarted = false;
        std::mutex fMutex;
        std::condition_variable fCondition;
        // Leaves eGate_closed once, for open or cancelled, and does not change again.
        eGate fGate = eGate_closed;
        std::atomic<bool> fEnded{false};  // set under fMutex once run() has returned
    };

    namespace
    {
        // iImpl is taken by value so that the thread holds its own share of the state. iThread is
        // a plain pointer and does not keep the object alive.
        void threadEntry(std::shared_ptr<Thread::Impl> iImpl, Thread* iThread)
        {
            {
                std::unique_lock<std::mutex> lock(iImpl->fMutex);
                iImpl->fThreadId = QVR::OS::currentThreadId();
                iImpl->fCondition.notify_all();
                // The wait releases the mutex, which lets the constructor and start() proceed. Its
                // condition is tested first, so a gate opened before this point is not missed.
                iImpl->fCondition.wait(lock, [&] { return iImpl->fGate != eGate_closed; });
                // The object is being destroyed in this case, so iThread must not be touched.
                if (iImpl->fGate == eGate_cancelled)
                    return;
            }
            // An exception that left the function of a std::thread would end the whole process.
            try
            {
                iThread->run();
            }
            catch (const std::exception& e)
            {
                LOG_ERROR("TeqThreads::Thread: exception left the thread body and was dropped: %s", e.what());
            }
            catch (...)
            {
                LOG_ERROR("TeqThreads::Thread: unknown exception left the thread body and was dropped");
            }
            // Taking the mutex makes the end wait for a setPriority call that is still using the
            // thread id.
            std::lock_guard<std::mutex> lock(iImpl->fMutex);
            iImpl->fEnded.store(true);
        }
    }

    Thread::Thread() : fImpl(std::make_shared<Impl>())
    {
        try
        {
            // The new thread receives this before derived constructors have run. The closed gate
            // holds run() back, so start() must not be called until the object is complete.
            fImpl->fThread = std::thread(threadEntry, fImpl, this);
        }
        catch (const std::system_error& e)
        {
            throw Exception("Error creating thread", e.code().value());
        }
        // Suspended creation: the thread exists (and has an id for setPriority) when the constructor returns.
        std::unique_lock<std::mutex> lock(fImpl->fMutex);
        fImpl->fCondition.wait(lock, [&] { return fImpl->fThreadId != 0; });
    }

    Thread::~Thread()
    {
        bool started = false;
        {
            std::lock_guard<std::mutex> lock(fImpl->fMutex);
            // Reading the flag and cancelling under one lock leaves no gap in which the thread
            // could be started.
            started = fImpl->fStarted;
            if (!started)
                fImpl->fGate = eGate_cancelled;
        }
        fImpl->fCondition.notify_all();
        // Not joinable means that join() has already collected the thread.
        if (!fImpl->fThread.joinable())
            return;
        // In both cases the thread has only to leave threadEntry, so this join does not wait for a
        // running body.
        if (!started || fImpl->fEnded.load())
        {
            try
            {
                fImpl->fThread.join();
            }
            catch (const std::system_error& e)
            {
                LOG_ERROR("Error killing thread [%d]", e.code().value());
                // Destroying a std::thread that is still joinable ends the process, so a failed
                // join has to be followed by a detach.
                fImpl->fThread.detach();
            }
            return;
        }
        LOG_ERROR("TeqThreads::Thread destroyed while its thread still runs; the thread is left to finish alone");
        fImpl->fThread.detach();
    }

    void Thread::start()
    {
        {
            std::lock_guard<std::mutex> lock(fImpl->fMutex);
            // A second call changes nothing, even after the body has finished.
            if (fImpl->fStarted)
                return;
            fImpl->fGate = eGate_open;
            fImpl->fStarted = true;
        }
        fImpl->fCondition.notify_all();
    }

    bool Thread::isRunning() const
    {
        std::lock_guard<std::mutex> lock(fImpl->fMutex);
        return fImpl->fStarted && !fImpl->fEnded.load();
    }

    void Thread::join()
    {
        {
            std::lock_guard<std::mutex> lock(fImpl->fMutex);
            // A never-started thread never ends: waiting for it would hang for ever.
            if (!fImpl->fStarted)
                throwSystemError("Error waiting on thread to finish", EDEADLK);
        }
        if (!fImpl->fThread.joinable())
            return;  // joined before
        try
        {
            // Must run without fMutex: the thread needs that mutex to record its end, and holding
            // it here would block both sides. A thread that joins itself gets the error below.
            fImpl->fThread.join();
        }
        catch (const std::system_error& e)
        {
            throwSystemError("Error waiting on thread to finish", e.code().value());
        }
    }

    void Thread::setPriority(int iLevel)
    {
        const int nice = niceValueForPriority(priorityForLevel(iLevel), QVR::OS::processNiceValue());
        // Holding the mutex keeps the thread from ending (and its id from being reused) meanwhile.
        std::lock_guard<std::mutex> lock(fImpl->fMutex);
        // A finished thread is skipped without an error. A thread not yet started is accepted,
        // since its id is known from construction.
        if (fImpl->fEnded.load())
            return;
        const int error = QVR::OS::setThreadNiceValue(fImpl->fThreadId, nice);
        if (error != 0)
            throwSystemError("Error setting thread priority", error);
    }

    // ---- Event ----

    Event::Event() = default;

    Event::~Event() = default;

    void Event::signal()
    {
        {
            std::lock_guard<std::mutex> lock(fMutex);
            // The flag stays set until a wait takes it, so a signal sent before the wait is kept,
            // but several signals in a row count as one.
            fSignalled = true;
        }
        fCondition.notify_one();
    }

    bool Event::wait(uint32_t iMilliseconds)
    {
        std::unique_lock<std::mutex> lock(fMutex);
        const auto isSignalled = [this] { return fSignalled; };
        // The condition filters out spurious wake-ups and returns at once if the flag is already
        // set. A timeout of 0 therefore just polls.
        if (iMilliseconds == kInfinite)
            fCondition.wait(lock, isSignalled);
        else if (!fCondition.wait_for(lock, std::chrono::milliseconds(iMilliseconds), isSignalled))
            return false;
        // Cleared under the same lock that saw it set, so one signal releases one waiter.
        fSignalled = false;
        return true;
    }

    // ---- Mutex ----

    Mutex::Mutex() : fMutex(std::make_unique<std::recursive_mutex>()) {}

    Mutex::~Mutex() = default;

    // The owning thread may lock again and must then unlock as many times.
    void Mutex::lock() { fMutex->lock(); }

    void Mutex::unlock() { fMutex->unlock(); }

    bool Mutex::tryLock() { return fMutex->try_lock(); }

    // The pointer must not be null, and the mutex has to outlive this lock.
    MutexLock::MutexLock(Mutex* iMutex) : fMutex(iMutex) { fMutex->lock(); }

    // Members are initialised in declaration order, so fOwnedMutex must be declared before fMutex.
    // The share is released after the destructor body, so the mutex still exists when it is
    // unlocked.
    MutexLock::MutexLock(std::shared_ptr<Mutex> iMutex) : fOwnedMutex(std::move(iMutex)), fMutex(fOwnedMutex.get())
    {
        fMutex->lock();
    }

    MutexLock::~MutexLock() { fMutex->unlock(); }

    // ---- Atomics ----

    namespace
    {
        int32_t wrappingSum(int32_t iA, int32_t iB)
        {
            // Signed overflow is undefined, so the sum is taken unsigned and wraps as fetch_add
            // does: 2147483647 + 1 gives -2147483648.
            return static_cast<int32_t>(static_cast<uint32_t>(iA) + static_cast<uint32_t>(iB));
        }
    }

    int32_t atomicAdd(std::atomic<int32_t>& ioCell, int32_t iAddend)
    {
        // fetch_add returns the old value; adding the addend again gives the value this call
        // produced, even if another thread has changed the cell since.
        return wrappingSum(ioCell.fetch_add(iAddend, std::memory_order_seq_cst), iAddend);
    }

    int32_t atomicSet(std::atomic<int32_t>& ioCell, int32_t iValue)
    {
        ioCell.exchange(iValue, std::memory_order_seq_cst);
        return iValue;
    }

    int32_t atomicIncrement(std::atomic<int32_t>& ioCell) { return atomicAdd(ioCell, 1); }

    int32_t atomicDecrement(std::atomic<int32_t>& ioCell) { return atomicAdd(ioCell, -1); }

    bool atomicCompareAndSwap(std::atomic<int32_t>& ioCell, int32_t iExpected, int32_t iDesired)
    {
        // On failure the value found is written to the local copy iExpected, so the caller learns
        // only that the swap did not happen.
        return ioCell.compare_exchange_strong(iExpected, iDesired, std::memory_order_seq_cst);
    }

    // ---- Scheduling ----

    void sleep(uint32_t iMilliseconds) { QVR::OS::sleepMilliseconds(iMilliseconds); }

    void yield() { QVR::OS::yieldThread(); }
}
