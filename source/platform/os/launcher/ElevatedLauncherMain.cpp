// tavrin-elevated-launcher: goes in front of a program that pkexec runs elevated. pkexec becomes the
// program it was asked to run once the request is granted, and otherwise ends with a code of its own,
// which a program could end with as well; so pkexec runs this launcher, which reports that the
// program starts (ElevatedLaunchReport.h) on a line the program has no part in, and then becomes it.
// Arguments: "--stoppable" or nothing, the program's absolute path, the program's arguments; the
// token of the report comes as the first line of standard input.
// Stoppable, it runs the program as its child instead and keeps the run: as a child subreaper it
// adopts whatever the program started once that thing's parent ends, whether it left the program's
// process group or session or not, and the run lasts until all of it has ended. When its standard
// input closes it ends all of it: the user who asked for the program cannot signal it, as it runs
// as root, but can close that line (or end, which closes it too). After kLetGo it no longer listens
// and lets the run finish by itself. It relays what the run writes to its own standard error, so
// that the run writes on even after the side that reads it has gone. It ends as the program ended:
// with its exit code, or by its signal.

#include "platform/os/ElevatedLaunchReport.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace
{
    const int kEndGraceMs = 5000;  // from SIGTERM to SIGKILL, and from SIGKILL to giving up

    // A signal to end us ends the run first, as the closed line does.
    volatile sig_atomic_t gEndSignal = 0;
    void noteEndSignal(int iSignal) { gEndSignal = iSignal; }

    void writeAll(int iDescriptor, const std::string& iText)
    {
        size_t written = 0;
        while (written < iText.size())
        {
            const ssize_t count = ::write(iDescriptor, iText.data() + written, iText.size() - written);
            if (count < 0 && errno == EINTR)
                continue;
            if (count <= 0)
                return;
            written += static_cast<size_t>(count);
        }
    }

    long long nowMs()
    {
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
    }

    // The first line of standard input, read byte by byte so that nothing after it is taken.
    std::string readToken()
    {
        std::string token;
        for (;;)
        {
            char c = 0;
            const ssize_t got = ::read(STDIN_FILENO, &c, 1);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0 || c == '\n')
                break;
            token += c;
            if (token.size() > QVR::OS::ElevatedLaunch::kLongestToken)
                break;
        }
        return QVR::OS::ElevatedLaunch::isToken(token) ? token : std::string();
    }

    void inputFromNowhere()
    {
        const int nothing = ::open("/dev/null", O_RDONLY);
        if (nothing >= 0 && nothing != STDIN_FILENO)
        {
            ::dup2(nothing, STDIN_FILENO);
            ::close(nothing);
        }
    }

    // Ends as the program did, so that whoever waits for us sees its end.
    int endAs(int iStatus)
    {
        if (WIFSIGNALED(iStatus))
        {
            const int signal = WTERMSIG(iStatus);
            const rlimit noCore{0, 0};
            ::setrlimit(RLIMIT_CORE, &noCore);
            ::signal(signal, SIG_DFL);
            sigset_t only;
            sigemptyset(&only);
            sigaddset(&only, signal);
            ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
            ::raise(signal);
            return 128 + signal;
        }
        return WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : 127;
    }

    // Every process below us, found by their parents in /proc: what we adopted is among our
    // children, and what they started below them.
    std::vector<pid_t> descendants()
    {
        std::vector<std::pair<pid_t, pid_t>> parents;  // (process, its parent)
        if (DIR* all = ::opendir("/proc"))
        {
            while (const dirent* entry = ::readdir(all))
            {
                char* end = nullptr;
                const long pid = std::strtol(entry->d_name, &end, 10);
                if (pid <= 0 || end == entry->d_name || *end != '\0')
                    continue;
                const std::string statPath = std::string("/proc/") + entry->d_name + "/stat";
                const int file = ::open(statPath.c_str(), O_RDONLY | O_CLOEXEC);
                if (file < 0)
                    continue;
                char text[512];
                const ssize_t got = ::read(file, text, sizeof text - 1);
                ::close(file);
                if (got <= 0)
                    continue;
                text[got] = '\0';
                // "pid (name) state ppid ...": the name may hold anything, the last ')' ends it.
                const char* close = std::strrchr(text, ')');
                if (close == nullptr || close[1] == '\0' || close[2] == '\0')
                    continue;
                const long parent = std::strtol(close + 3, nullptr, 10);
                parents.emplace_back(static_cast<pid_t>(pid), static_cast<pid_t>(parent));
            }
            ::closedir(all);
        }
        std::vector<pid_t> found{::getpid()};
        for (size_t at = 0; at < found.size(); ++at)
            for (const auto& [pid, parent] : parents)
                if (parent == found[at])
                    found.push_back(pid);
        found.erase(found.begin());
        return found;
    }

    // The program's end and the run's: the program ended when fProgramEnded, the run when no child
    // of ours is left.
    struct tRun
    {
        pid_t fProgram = 0;
        int fStatus = 0;
        bool fProgramEnded = false;
        bool fOver = false;
        int fOutput = -1;  // the read end of what the run writes, -1 once it closed
    };

    void reap(tRun& ioRun)
    {
        for (;;)
        {
            int status = 0;
            const pid_t ended = ::waitpid(-1, &status, WNOHANG);
            if (ended > 0)
            {
                if (ended == ioRun.fProgram)
                {
                    ioRun.fStatus = status;
                    ioRun.fProgramEnded = true;
                }
                continue;
            }
            if (ended < 0 && errno == EINTR)
                continue;
            if (ended < 0 && errno == ECHILD)
                ioRun.fOver = true;
            return;
        }
    }

    // Passes on what the run wrote; gone readers on our side are no matter.
    void relay(tRun& ioRun)
    {
        while (ioRun.fOutput >= 0)
        {
            char buffer[4096];
            const ssize_t got = ::read(ioRun.fOutput, buffer, sizeof buffer);
            if (got > 0)
            {
                writeAll(STDERR_FILENO, std::string(buffer, static_cast<size_t>(got)));
                continue;
            }
            if (got < 0 && errno == EINTR)
                continue;
            if (got == 0)
            {
                ::close(ioRun.fOutput);
                ioRun.fOutput = -1;
            }
            return;
        }
    }

    void waitOnOutput(tRun& ioRun, int iTimeoutMs)
    {
        pollfd output{ioRun.fOutput, POLLIN, 0};
        if (ioRun.fOutput >= 0)
            ::poll(&output, 1, iTimeoutMs);
        else
            ::poll(nullptr, 0, iTimeoutMs);
        relay(ioRun);
    }

    // Ends the whole run: the program's process group and every process below us, SIGTERM and,
    // for what is left after the grace, SIGKILL; newcomers get the signal of the round too. True
    // when nothing of it is left.
    bool endTheRun(tRun& ioRun)
    {
        for (int signal : {SIGTERM, SIGKILL})
        {
            std::set<pid_t> signalled;
            ::kill(-ioRun.fProgram, signal);
            const long long until = nowMs() + kEndGraceMs;
            for (;;)
            {
                for (pid_t pid : descendants())
                    if (signalled.insert(pid).second)
                        ::kill(pid, signal);
                reap(ioRun);
                if (ioRun.fOver)
                    return true;
                if (nowMs() >= until)
                    break;
                waitOnOutput(ioRun, 50);
            }
        }
        return false;
    }

    // The line on standard input: closed or broken ends the run, kLetGo lets it finish alone.
    enum eTold
    {
        eTold_Nothing,
        eTold_End,
        eTold_LetGo,
    };
    eTold readTheLine()
    {
        char buffer[256];
        const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (got < 0 && (errno == EINTR || errno == EAGAIN))
            return eTold_Nothing;
        if (got <= 0)
            return eTold_End;
        return std::memchr(buffer, QVR::OS::ElevatedLaunch::kLetGo, static_cast<size_t>(got)) != nullptr ? eTold_LetGo
                                                                                                       : eTold_Nothing;
    }

    int runStoppable(const std::string& iToken, int iReport, char** iProgram)
    {
        using namespace QVR::OS::ElevatedLaunch;
        // Whatever the program starts comes to us when its parent ends, and never escapes the run.
        ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
        int output[2];
        int check[2];
        if (::pipe2(output, O_CLOEXEC) != 0 || ::pipe2(check, O_CLOEXEC) != 0)
        {
            writeAll(iReport, cannotStartLine(iToken, errno));
            return 127;
        }
        struct sigaction ending{};
        ending.sa_handler = noteEndSignal;
        sigemptyset(&ending.sa_mask);
        for (int signal : {SIGTERM, SIGINT, SIGHUP})
            ::sigaction(signal, &ending, nullptr);
        ::signal(SIGPIPE, SIG_IGN);
        const pid_t child = ::fork();
        if (child < 0)
        {
            writeAll(iReport, cannotStartLine(iToken, errno));
            return 127;
        }
        if (child == 0)
        {
            // A process group of its own; no standard input, which is our line to the user's side;
            // its output goes through us.
            ::setpgid(0, 0);
            ::signal(SIGPIPE, SIG_DFL);
            inputFromNowhere();
            ::dup2(output[1], STDOUT_FILENO);
            ::dup2(output[1], STDERR_FILENO);
            ::execv(iProgram[0], iProgram);
            const int error = errno;
            ssize_t ignored = ::write(check[1], &error, sizeof error);
            (void)ignored;
            ::_exit(127);
        }
        ::setpgid(child, child);
        ::close(output[1]);
        ::close(check[1]);
        int error = 0;
        ssize_t got;
        while ((got = ::read(check[0], &error, sizeof error)) < 0 && errno == EINTR)
        {
        }
        ::close(check[0]);
        ::fcntl(output[0], F_SETFL, ::fcntl(output[0], F_GETFL) | O_NONBLOCK);
        tRun run;
        run.fProgram = child;
        run.fOutput = output[0];
        if (got == static_cast<ssize_t>(sizeof error))
        {
            writeAll(iReport, cannotStartLine(iToken, error));
            ::close(iReport);
            while (::waitpid(child, &run.fStatus, 0) < 0 && errno == EINTR)
            {
            }
            relay(run);
            return 127;
        }
        // The program runs: there is nothing more to report.
        ::close(iReport);
        bool listening = true;
        for (;;)
        {
            reap(run);
            if (run.fOver)
            {
                relay(run);
                return run.fProgramEnded ? endAs(run.fStatus) : 127;
            }
            pollfd watched[2] = {{run.fOutput, POLLIN, 0}, {listening ? STDIN_FILENO : -1, POLLIN, 0}};
            const int ready = ::poll(watched, 2, 100);
            if (ready > 0 && (watched[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0)
                relay(run);
            if (gEndSignal != 0)
                break;
            if (ready > 0 && listening && (watched[1].revents & POLLNVAL) != 0)
                listening = false;  // no line at all: nobody can tell us; the run ends by itself
            else if (ready > 0 && listening && (watched[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0)
            {
                const eTold told = readTheLine();
                if (told == eTold_End)
                    break;
                if (told == eTold_LetGo)
                    listening = false;
            }
        }
        const bool ended = endTheRun(run);
        relay(run);
        return ended && run.fProgramEnded ? endAs(run.fStatus) : 127;
    }
}

int main(int argc, char** argv)
{
    using namespace QVR::OS::ElevatedLaunch;
    // Nobody below us reads our memory or our descriptors through /proc.
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    const bool stoppable = argc >= 2 && std::strcmp(argv[1], kStoppableOption) == 0;
    const int programAt = stoppable ? 2 : 1;
    const std::string token = readToken();
    if (argc <= programAt || argv[programAt][0] != '/' || token.empty())
    {
        writeAll(STDERR_FILENO, "tavrin-elevated-launcher: expects optionally --stoppable, a program's absolute path "
                                "and its arguments, and a token as the first line of its standard input\n");
        return 127;
    }
    // The report leaves standard output, which the program gets from our standard error instead.
    const int report = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (report < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0)
        return 127;
    writeAll(report, startingLine(token));
    if (stoppable)
        return runStoppable(token, report, argv + programAt);
    inputFromNowhere();
    ::execv(argv[programAt], argv + programAt);
    writeAll(report, cannotStartLine(token, errno));
    return 127;
}
