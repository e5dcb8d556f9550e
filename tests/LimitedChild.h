#pragma once
// Work run in a forked child process whose address space may grow only so far beyond what it has
// at the fork: an allocation of gigabytes fails there as it would on a small machine, and a
// process that dies of it or hangs ends only the child. The work's text comes back through a pipe.

#include <sys/resource.h>
#include <sys/wait.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <exception>
#include <fstream>
#include <functional>
#include <string>

namespace QVR::Test
{
    struct tChildEnd
    {
        bool fExited = false;  // by its own exit, not a signal
        int fCode = -1;
        int fSignal = 0;
        bool fInTime = true;  // false: killed at the bound
        std::string fText;    // what the work answered, or "error: " and what it threw
    };

    // Bytes of address space the process has mapped.
    inline uint64_t addressSpaceInUse()
    {
        uint64_t pages = 0;
        std::ifstream("/proc/self/statm") >> pages;
        return pages * uint64_t(::sysconf(_SC_PAGESIZE));
    }

    inline tChildEnd runInLimitedChild(uint64_t iHeadroomBytes, const std::function<std::string()>& iWork,
                                       std::chrono::seconds iBound = std::chrono::seconds(120))
    {
        tChildEnd end;
        int answer[2];
        if (::pipe(answer) != 0)
        {
            end.fText = "no pipe";
            return end;
        }
        const pid_t child = ::fork();
        if (child == 0)
        {
            ::close(answer[0]);
            std::string text;
            rlimit limit{};
            ::getrlimit(RLIMIT_AS, &limit);
            limit.rlim_cur = rlim_t(addressSpaceInUse() + iHeadroomBytes);
            if (::setrlimit(RLIMIT_AS, &limit) != 0)
                text = "error: no address space limit";
            else
                try
                {
                    text = iWork();
                }
                catch (const std::exception& e)
                {
                    text = std::string("error: ") + e.what();
                }
            for (size_t done = 0; done < text.size();)
            {
                const ssize_t wrote = ::write(answer[1], text.data() + done, text.size() - done);
                if (wrote <= 0)
                    break;
                done += size_t(wrote);
            }
            ::_exit(0);
        }
        ::close(answer[1]);
        if (child < 0)
        {
            ::close(answer[0]);
            end.fText = "no child";
            return end;
        }
        const auto until = std::chrono::steady_clock::now() + iBound;
        char buffer[4096];
        for (;;)
        {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            pollfd ready{answer[0], POLLIN, 0};
            const int polled = left.count() > 0 ? ::poll(&ready, 1, int(left.count())) : 0;
            if (polled < 0 && errno == EINTR)
                continue;
            if (polled == 0)
            {
                end.fInTime = false;
                ::kill(child, SIGKILL);
                break;
            }
            const ssize_t got = ::read(answer[0], buffer, sizeof buffer);
            if (got <= 0)
                break;
            end.fText.append(buffer, size_t(got));
        }
        ::close(answer[0]);
        int status = 0;
        ::waitpid(child, &status, 0);
        end.fExited = WIFEXITED(status);
        end.fCode = end.fExited ? WEXITSTATUS(status) : -1;
        end.fSignal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
        return end;
    }
}
