/*
 * Blocks system sleep by running systemd-inhibit as a child while at least one thread asks for it.
 * The real setThreadExecutionState compares the thread's old and new flags and passes changes of
 * the system-required bit to one shared, counted inhibitor; the first request starts the child and
 * the last ends it. A thread that ends gives its request back. getKeepAwake answers this
 * implementation unless setKeepAwake has put another in its place, such as the fake, which records
 * calls and starts no child.
 */
#include "KeepAwake.h"

#include "ProcessLauncher.h"
#include "Spawn.h"

#include <atomic>
#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace QVR::OS
{
    namespace
    {
        // The inhibitor child runs "cat" on a pipe from us: when this process ends, however it ends,
        // the pipe closes, cat ends and the inhibitor goes with it.
        class cInhibitor
        {
        public:
            void acquire()
            {
                std::lock_guard<std::mutex> lock(fMutex);
                // Thread A asks (1, start), B asks (2), A lets go (1), B lets go (0, stop). A
                // request counts even when start fails, so its release still matches.
                if (fRequests++ == 0)
                    start();
            }
            void release()
            {
                std::lock_guard<std::mutex> lock(fMutex);
                if (fRequests > 0 && --fRequests == 0)
                    stop();
            }
            bool isInhibiting()
            {
                std::lock_guard<std::mutex> lock(fMutex);
                if (fChild <= 0)
                    return false;
                // With WNOHANG waitpid answers 0 while the child runs and its id once it has
                // ended. Forgetting the reaped id keeps stop from signalling another process that
                // later gets the same one.
                int status = 0;
                if (::waitpid(fChild, &status, WNOHANG) == fChild)
                {
                    // systemd-inhibit gave up (no logind, or refused): the request stays without effect.
                    fChild = -1;
                    closePipe();
                }
                return fChild > 0;
            }

        private:
            void start()
            {
                // Found in the absolute PATH folders only, never in the working folder.
                const std::string inhibitor = findProgram("systemd-inhibit");
                if (inhibitor.empty())
                    return;
                int fds[2];
                // Close-on-exec keeps the write end out of the child. If cat inherited it, the
                // pipe would never reach its end and cat would not notice that this process is
                // gone.
                if (::pipe2(fds, O_CLOEXEC) != 0)
                    return;
                tSpawnSetup setup;
                setup.fHandedOn.emplace_back(fds[0], 0);
                setup.fNowhere = {1, 2};
                pid_t child = 0;
                const int error = spawnProgram(inhibitor, {"--what=sleep", "--who=QVR", "--why=Work in progress",
                                                           "--mode=block", "cat"},
                                               setup, child);
                ::close(fds[0]);
                if (error != 0)
                {
                    ::close(fds[1]);
                    return;
                }
                fChild = child;
                // Nothing is written to this end; closing it is the signal.
                fPipe = fds[1];
            }
            void stop()
            {
                closePipe();
                if (fChild > 0)
                {
                    ::kill(fChild, SIGTERM);
                    int status = 0;
                    // Waits until the child is gone so that no zombie remains, and starts again
                    // when a signal interrupts the wait.
                    while (::waitpid(fChild, &status, 0) < 0 && errno == EINTR)
                    {
                    }
                }
                fChild = -1;
            }
            void closePipe()
            {
                if (fPipe >= 0)
                    ::close(fPipe);
                fPipe = -1;
            }

            std::mutex fMutex;
            // Counts threads rather than calls, as a thread asks once until it lets go.
            int fRequests = 0;
            pid_t fChild = -1;
            int fPipe = -1;
        };

        cInhibitor& inhibitor()
        {
            static cInhibitor* shared = new cInhibitor;  // outlives the threads that release at their end
            return *shared;
        }

        // A thread's request, given back when the thread ends.
        struct tThreadState
        {
            uint32_t fState = kExecutionState_Continuous;
            ~tThreadState()
            {
                if ((fState & kExecutionState_SystemRequired) != 0)
                    inhibitor().release();
            }
        };
        thread_local tThreadState tState;

        cKeepAwake gDefaultKeepAwake;
        std::atomic<iKeepAwake*> gKeepAwake{nullptr};
    }

    uint32_t cKeepAwake::setThreadExecutionState(uint32_t iFlags)
    {
        // Refused before anything changes. A stored state always contains the continuous flag, so
        // a previous state is never 0 and the answer 0 can only mean refusal.
        if ((iFlags & kExecutionState_AwayModeRequired) != 0)
            return 0;
        uint32_t previous = tState.fState;
        // Without the continuous flag the call is a one-time reset of the idle timer: nothing to hold.
        if ((iFlags & kExecutionState_Continuous) == 0)
            return previous;
        // On a new thread 0x80000001 acquires and answers 0x80000000; a following 0x80000000
        // releases and answers 0x80000001. Repeating the same flags leaves the count alone.
        bool wanted = (iFlags & kExecutionState_SystemRequired) != 0;
        bool had = (previous & kExecutionState_SystemRequired) != 0;
        if (wanted && !had)
            inhibitor().acquire();
        else if (!wanted && had)
            inhibitor().release();
        tState.fState = iFlags;
        return previous;
    }

    bool cKeepAwake::isInhibiting() { return inhibitor().isInhibiting(); }

    uint32_t cFakeKeepAwake::setThreadExecutionState(uint32_t iFlags)
    {
        std::lock_guard<std::mutex> lock(fMutex);
        // Refused calls are recorded too. Unlike the real class, the fake keeps one state for all
        // threads.
        fCalls.push_back(iFlags);
        if (fRefuseAwayMode && (iFlags & kExecutionState_AwayModeRequired) != 0)
            return 0;
        uint32_t previous = fState;
        if ((iFlags & kExecutionState_Continuous) != 0)
            fState = iFlags;
        return previous;
    }

    bool cFakeKeepAwake::isInhibiting()
    {
        std::lock_guard<std::mutex> lock(fMutex);
        return (fState & kExecutionState_SystemRequired) != 0;
    }

    std::vector<uint32_t> cFakeKeepAwake::getCalls()
    {
        std::lock_guard<std::mutex> lock(fMutex);
        return fCalls;
    }

    iKeepAwake& getKeepAwake()
    {
        iKeepAwake* keepAwake = gKeepAwake.load();
        return keepAwake != nullptr ? *keepAwake : gDefaultKeepAwake;
    }

    // Only the pointer is swapped, so the caller keeps the object alive while it is set. The
    // answer is null when the real one was in use; passing it back restores that.
    iKeepAwake* setKeepAwake(iKeepAwake* iKeepAwake) { return gKeepAwake.exchange(iKeepAwake); }
}
