#include "Subprocess.h"

#include "ProcessLauncher.h"
#include "Spawn.h"

#include <boost/process/exception.hpp>

#include <cerrno>
#include <csignal>
#include <system_error>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace bp = boost::process;

namespace
{
    // A child that exits before it has read all of its input makes our next write raise SIGPIPE,
    // which would end this process. The signal is blocked on this thread while we write and
    // consumed afterwards; the child gets the old mask back before it runs. Nothing process-wide
    // (no signal's disposition) is touched.
    class cPipeSignalBlock
    {
    public:
        cPipeSignalBlock()
        {
            sigemptyset(&fPipe);
            sigaddset(&fPipe, SIGPIPE);
            pthread_sigmask(SIG_BLOCK, &fPipe, &fPrevious);
        }
        ~cPipeSignalBlock()
        {
            const timespec noWait{0, 0};
            while (sigtimedwait(&fPipe, nullptr, &noWait) > 0)
            {
            }
            pthread_sigmask(SIG_SETMASK, &fPrevious, nullptr);
        }
        const sigset_t& previous() const { return fPrevious; }

    private:
        sigset_t fPipe;
        sigset_t fPrevious;
    };

    // One pipe between us and the child; both ends close-on-exec, so no other child (started by
    // any thread) inherits either.
    struct tPipe
    {
        int fRead = -1;
        int fWrite = -1;
        ~tPipe()
        {
            closeEnd(fRead);
            closeEnd(fWrite);
        }
        static void closeEnd(int& ioEnd)
        {
            if (ioEnd >= 0)
                ::close(ioEnd);
            ioEnd = -1;
        }
        int open()
        {
            int ends[2];
            if (::pipe2(ends, O_CLOEXEC) != 0)
                return errno;
            fRead = ends[0];
            fWrite = ends[1];
            return 0;
        }
    };

    [[noreturn]] void throwStartError(int iError, const std::string& iWhat)
    {
        throw bp::process_error(std::error_code(iError, std::system_category()), iWhat);
    }

    void setNonBlocking(int iDescriptor)
    {
        const int flags = ::fcntl(iDescriptor, F_GETFL);
        if (flags >= 0)
            ::fcntl(iDescriptor, F_SETFL, flags | O_NONBLOCK);
    }

    // Appends what can be read now; false once the pipe has ended (or failed).
    bool readAvailable(int iDescriptor, std::string& ioText)
    {
        char buffer[65536];
        for (;;)
        {
            const ssize_t got = ::read(iDescriptor, buffer, sizeof buffer);
            if (got > 0)
            {
                ioText.append(buffer, static_cast<size_t>(got));
                continue;
            }
            if (got < 0 && errno == EINTR)
                continue;
            return got < 0 && errno == EAGAIN;
        }
    }

    // Writes what the pipe takes now; false once all is written or the reader has gone.
    bool writeAvailable(int iDescriptor, const std::string& iText, size_t& ioWritten)
    {
        while (ioWritten < iText.size())
        {
            const ssize_t count = ::write(iDescriptor, iText.data() + ioWritten, iText.size() - ioWritten);
            if (count > 0)
            {
                ioWritten += static_cast<size_t>(count);
                continue;
            }
            if (count < 0 && errno == EINTR)
                continue;
            // EAGAIN: full for now. EPIPE: the child ended or closed its input; the rest is not wanted.
            return count < 0 && errno == EAGAIN;
        }
        return false;
    }

    // Writes the input (closing it once written) while reading both outputs, until both have ended.
    void exchange(tPipe& ioInput, tPipe& ioOutput, tPipe& ioError, const std::string& iInput,
                  QVR::OS::tSubprocessResult& oResult)
    {
        size_t written = 0;
        if (iInput.empty())
            tPipe::closeEnd(ioInput.fWrite);
        for (int* ours : {&ioInput.fWrite, &ioOutput.fRead, &ioError.fRead})
            if (*ours >= 0)
                setNonBlocking(*ours);
        while (ioOutput.fRead >= 0 || ioError.fRead >= 0 || ioInput.fWrite >= 0)
        {
            pollfd watched[3] = {{ioInput.fWrite, POLLOUT, 0}, {ioOutput.fRead, POLLIN, 0}, {ioError.fRead, POLLIN, 0}};
            const int ready = ::poll(watched, 3, -1);
            if (ready < 0)
            {
                if (errno == EINTR)
                    continue;
                throwStartError(errno, "poll failed");
            }
            if (watched[0].revents != 0 && !writeAvailable(ioInput.fWrite, iInput, written))
                tPipe::closeEnd(ioInput.fWrite);
            if (watched[1].revents != 0 && !readAvailable(ioOutput.fRead, oResult.fOutput))
                tPipe::closeEnd(ioOutput.fRead);
            if (watched[2].revents != 0 && !readAvailable(ioError.fRead, oResult.fError))
                tPipe::closeEnd(ioError.fRead);
        }
    }

    // The exit code, or the number of the signal that ended the program.
    int exitCodeOf(int iStatus)
    {
        if (WIFEXITED(iStatus))
            return WEXITSTATUS(iStatus);
        if (WIFSIGNALED(iStatus))
            return WTERMSIG(iStatus);
        return iStatus;
    }
}

namespace QVR::OS
{
    tSubprocessResult runSubprocess(const std::string& iProgram, const std::vector<std::string>& iArguments,
                                    const std::string& iInput)
    {
        cPipeSignalBlock pipeSignal;
        tPipe input, output, error;
        for (tPipe* pipe : {&input, &output, &error})
            if (int failure = pipe->open(); failure != 0)
                throwStartError(failure, "pipe(2) failed");
        tSpawnSetup setup;
        setup.fHandedOn = {{input.fRead, STDIN_FILENO}, {output.fWrite, STDOUT_FILENO}, {error.fWrite, STDERR_FILENO}};
        setup.fSignalMask = &pipeSignal.previous();
        pid_t child = 0;
        if (int failure = spawnProgram(iProgram, iArguments, setup, child); failure != 0)
            throwStartError(failure, "execve failed: " + iProgram);
        // Ours are the other ends: the outputs end when the child (and what it left holding them) is done.
        tPipe::closeEnd(input.fRead);
        tPipe::closeEnd(output.fWrite);
        tPipe::closeEnd(error.fWrite);

        tSubprocessResult result;
        try
        {
            exchange(input, output, error, iInput, result);
        }
        catch (...)
        {
            // Our ends closed, the child sees the end of its input and of its outputs' reader.
            tPipe::closeEnd(input.fWrite);
            tPipe::closeEnd(output.fRead);
            tPipe::closeEnd(error.fRead);
            int status = 0;
            while (::waitpid(child, &status, 0) < 0 && errno == EINTR)
            {
            }
            throw;
        }
        // Our own child by its pid: no signal handler is needed, and nobody else's child is taken.
        int status = 0;
        pid_t ended;
        while ((ended = ::waitpid(child, &status, 0)) < 0 && errno == EINTR)
        {
        }
        if (ended != child)
            throw bp::process_error(std::error_code(errno, std::system_category()), "wait error");
        result.fExitCode = exitCodeOf(status);
        return result;
    }

    std::string searchPath(const std::string& iName)
    {
        if (iName.empty())
            return std::string();
        if (iName.find('/') != std::string::npos)
            return iName;
        // The absolute folders of PATH only: an empty or relative element names the working folder.
        return findProgram(iName);
    }
}
