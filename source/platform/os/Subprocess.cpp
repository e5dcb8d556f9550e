#include "Subprocess.h"

#include "ProcessLauncher.h"
#include "Spawn.h"
#include "SubprocessStreams.h"

#include <boost/process/exception.hpp>

#include <cerrno>
#include <csignal>
#include <system_error>

#include <fcntl.h>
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
            QVR::OS::closeStream(fRead);
            QVR::OS::closeStream(fWrite);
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

    // Waits for our own child by its pid: no signal handler is needed, and nobody else's child is
    // taken. The pid waited for, or -1 with errno.
    pid_t reap(pid_t iChild, int& oStatus)
    {
        pid_t ended;
        while ((ended = ::waitpid(iChild, &oStatus, 0)) < 0 && errno == EINTR)
        {
        }
        return ended;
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
        closeStream(input.fRead);
        closeStream(output.fWrite);
        closeStream(error.fWrite);

        QVR::OS::tChildStreams streams{input.fWrite, output.fRead, error.fRead};
        input.fWrite = output.fRead = error.fRead = -1;
        tSubprocessResult result;
        try
        {
            exchangeWithChild(streams, iInput, iProgram, result.fOutput, result.fError);
        }
        catch (...)
        {
            // A run that failed ends its child: with our ends closed a child that still writes would
            // only be told so by SIGPIPE, and one that waits on nothing would never end.
            closeStream(streams.fInput);
            closeStream(streams.fOutput);
            closeStream(streams.fError);
            ::kill(child, SIGKILL);
            int status = 0;
            reap(child, status);
            throw;
        }
        int status = 0;
        if (reap(child, status) != child)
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
