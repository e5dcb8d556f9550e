/*
 * Turns SIGTERM and SIGHUP into a callback on an ordinary thread. The handler writes the signal's
 * number to fSignalPipe, serve() reads it on fThread and calls fHandler, and the destructor writes
 * to fWakePipe to end that thread. The handler can reach only globals, so the pipe's write end,
 * the request flag and the former actions are shared by the process, which is why only one object
 * may exist at a time.
 */
#include "QuitSignals.h"

#include "SystemError.h"
#include "WaitReadable.h"

#include <atomic>
#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <unistd.h>

namespace QVR::OS
{
    namespace
    {
        const int kSignals[] = {SIGTERM, SIGHUP};

        // Touched by the handler: only lock-free atomics and a descriptor set before it is installed.
        std::atomic<int> gSignalWrite{-1};
        std::atomic<bool> gRequested{false};
        // Former actions, at the same index as in kSignals; start() fills them, and its rollback
        // and the destructor read them.
        struct sigaction gFormer[sizeof(kSignals) / sizeof(kSignals[0])];

        void onQuitSignal(int iSignal)
        {
            // The interrupted code may be about to read errno, and write() can change it.
            const int savedErrno = errno;
            // One flag serves both signals, so a SIGHUP followed by a SIGTERM also counts as a
            // second request.
            if (gRequested.exchange(true))
            {
                // A second request: the signal's own default, which ends the process once this
                // handler returns (the signal is blocked until then).
                ::signal(iSignal, SIG_DFL);
                ::raise(iSignal);
            }
            else
            {
                const unsigned char byte = static_cast<unsigned char>(iSignal);
                (void)!::write(gSignalWrite.load(), &byte, 1);
            }
            errno = savedErrno;
        }
    }

    cQuitSignals::cQuitSignals(tHandler iHandler) : fHandler(std::move(iHandler)) {}

    cQuitSignals::~cQuitSignals()
    {
        // The former handling returns before the pipes are closed; otherwise a later signal would
        // write to a closed or reused descriptor.
        if (fInstalled)
            for (size_t i = 0; i < sizeof(kSignals) / sizeof(kSignals[0]); ++i)
                ::sigaction(kSignals[i], &gFormer[i], nullptr);
        if (fThread.joinable())
        {
            const char stop = 1;
            (void)!::write(fWakePipe[1], &stop, 1);
            // Waits for a callback under way, so the callback must not destroy this object: a
            // thread cannot join itself.
            fThread.join();
        }
        gSignalWrite = -1;
        for (int descriptor : {fSignalPipe[0], fSignalPipe[1], fWakePipe[0], fWakePipe[1]})
            if (descriptor >= 0)
                ::close(descriptor);
    }

    bool cQuitSignals::start(std::string& oError)
    {
        // The handler's write never blocks: a full pipe already holds a request.
        if (::pipe2(fSignalPipe, O_CLOEXEC | O_NONBLOCK) != 0 || ::pipe2(fWakePipe, O_CLOEXEC) != 0)
        {
            oError = "cannot create a pipe: " + errorText(errno);
            return false;
        }
        // Must be set before the handler is installed, since the handler writes to whatever
        // descriptor it finds here.
        gSignalWrite = fSignalPipe[1];
        gRequested = false;
        fThread = std::thread([this] { serve(); });
        struct sigaction action{};
        action.sa_handler = &onQuitSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        for (size_t i = 0; i < sizeof(kSignals) / sizeof(kSignals[0]); ++i)
        {
            // The query comes before the change, so gFormer[i] is already valid for the rollback
            // below and for the destructor.
            const bool asked = ::sigaction(kSignals[i], nullptr, &gFormer[i]) == 0;
            // A signal the starter chose to ignore (nohup) stays ignored.
            if (asked && gFormer[i].sa_handler == SIG_IGN)
                continue;
            if (!asked || ::sigaction(kSignals[i], &action, nullptr) != 0)
            {
                oError = "cannot catch " + signalName(kSignals[i]) + ": " + errorText(errno);
                // Undoes only the signals before this one. fInstalled stays false, so the
                // destructor does not restore them again; it still stops the thread and closes the
                // pipes.
                for (size_t j = 0; j < i; ++j)
                    ::sigaction(kSignals[j], &gFormer[j], nullptr);
                return false;
            }
        }
        fInstalled = true;
        return true;
    }

    void cQuitSignals::serve()
    {
        while (waitReadableUnlessWoken(fSignalPipe[0], fWakePipe[0]))
        {
            unsigned char byte = 0;
            const ssize_t got = ::read(fSignalPipe[0], &byte, 1);
            // The read end does not block, so a read may bring nothing. An empty fHandler is
            // skipped because calling it would throw.
            if (got == 1 && fHandler)
                fHandler(byte);
        }
    }

    std::string cQuitSignals::signalName(int iSignal)
    {
        switch (iSignal)
        {
            case SIGTERM: return "SIGTERM";
            case SIGHUP: return "SIGHUP";
            default: return "signal " + std::to_string(iSignal);
        }
    }
}
