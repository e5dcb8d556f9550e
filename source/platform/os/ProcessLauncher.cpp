#include "ProcessLauncher.h"

#include "SystemError.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace QVR::OS
{
    namespace
    {
        std::vector<char*> makeArgv(std::vector<std::string>& ioStorage)
        {
            std::vector<char*> argv;
            for (auto& text : ioStorage)
                argv.push_back(text.data());
            argv.push_back(nullptr);
            return argv;
        }

        // Started programs are not waited for, but their exit must be collected.
        void reapInBackground(pid_t iChild)
        {
            std::thread([iChild] {
                int status = 0;
                while (::waitpid(iChild, &status, 0) < 0 && errno == EINTR)
                {
                }
            }).detach();
        }

        int spawn(const std::string& iProgram, const std::vector<std::string>& iArguments, bool iSearchPath,
                  pid_t& oChild, int iStandardError = -1)
        {
            std::vector<std::string> storage;
            storage.push_back(iProgram);
            storage.insert(storage.end(), iArguments.begin(), iArguments.end());
            std::vector<char*> argv = makeArgv(storage);

            posix_spawnattr_t attributes;
            if (int error = ::posix_spawnattr_init(&attributes); error != 0)
                return error;
            posix_spawn_file_actions_t actions;
            if (int error = ::posix_spawn_file_actions_init(&actions); error != 0)
            {
                ::posix_spawnattr_destroy(&attributes);
                return error;
            }
            if (iStandardError >= 0)
                ::posix_spawn_file_actions_adddup2(&actions, iStandardError, STDERR_FILENO);
            // A session of its own: the child neither gets our terminal's signals nor dies with our group.
            ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
            oChild = 0;
            int error = iSearchPath ? ::posix_spawnp(&oChild, iProgram.c_str(), &actions, &attributes, argv.data(), environ)
                                    : ::posix_spawn(&oChild, iProgram.c_str(), &actions, &attributes, argv.data(), environ);
            ::posix_spawn_file_actions_destroy(&actions);
            ::posix_spawnattr_destroy(&attributes);
            return error;
        }

        int spawn(const std::string& iProgram, const std::vector<std::string>& iArguments, bool iSearchPath)
        {
            pid_t child = 0;
            int error = spawn(iProgram, iArguments, iSearchPath, child);
            if (error == 0)
                reapInBackground(child);
            return error;
        }

        // The name the kernel gives a process: that of the program it runs now (a zombie keeps it).
        std::string processName(pid_t iProcess)
        {
            std::ifstream file("/proc/" + std::to_string(iProcess) + "/comm");
            std::string name;
            std::getline(file, name);
            return name;
        }

        // Passes what a child writes to the pipe on to our standard error until the pipe closes.
        void forwardInBackground(int iPipe)
        {
            std::thread([iPipe] {
                char buffer[4096];
                ssize_t got;
                while ((got = ::read(iPipe, buffer, sizeof buffer)) > 0 || (got < 0 && errno == EINTR))
                    if (got > 0 && ::write(STDERR_FILENO, buffer, static_cast<size_t>(got)) < 0)
                        break;
                ::close(iPipe);
            }).detach();
        }

        std::string trimmed(std::string iText)
        {
            while (!iText.empty() && (iText.back() == '\n' || iText.back() == '\r' || iText.back() == ' '))
                iText.pop_back();
            return iText;
        }

        // pkexec either becomes the program (it execs it once the request is granted) or ends with
        // its own code: 126 when the prompt was dismissed, 127 when the user is not authorised, the
        // authentication failed or no authority answers. Nothing else tells the two apart, so the
        // start waits until one of them has happened, however long the user takes to answer.
        int startThroughPkexec(const std::vector<std::string>& iArguments, std::string& oRefusal)
        {
            int errors[2];
            if (::pipe2(errors, O_CLOEXEC) != 0)
                return errno;
            pid_t child = 0;
            if (int error = spawn("pkexec", iArguments, true, child, errors[1]); error != 0)
            {
                ::close(errors[0]);
                ::close(errors[1]);
                return error;
            }
            ::close(errors[1]);
            // The name changes to "pkexec" only after posix_spawn has returned; until then it is ours.
            bool seenPkexec = false;
            std::string said;  // the start of what pkexec wrote, for the refusal
            bool pipeOpen = true;
            for (;;)
            {
                siginfo_t ended{};
                const bool hasEnded = ::waitid(P_PID, static_cast<id_t>(child), &ended, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                                      ended.si_pid == child;
                // It runs the program now, or ran it: a zombie keeps the name of what it ran last.
                const bool isPkexec = processName(child) == "pkexec";
                seenPkexec = seenPkexec || isPkexec;
                if (!isPkexec && (seenPkexec || hasEnded))
                {
                    if (pipeOpen)
                        forwardInBackground(errors[0]);
                    reapInBackground(child);
                    return 0;
                }
                if (hasEnded && isPkexec)
                {
                    int status = 0;
                    while (::waitpid(child, &status, 0) < 0 && errno == EINTR)
                    {
                    }
                    if (pipeOpen)
                    {
                        // Whatever is left; the pipe may stay open in children that pkexec left behind.
                        pollfd rest{errors[0], POLLIN, 0};
                        char buffer[1024];
                        ssize_t got = 0;
                        while (::poll(&rest, 1, 0) > 0 && (got = ::read(errors[0], buffer, sizeof buffer)) > 0)
                        {
                            said.append(buffer, static_cast<size_t>(got));
                            ssize_t ignored = ::write(STDERR_FILENO, buffer, static_cast<size_t>(got));
                            (void)ignored;
                        }
                        ::close(errors[0]);
                    }
                    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                    if (code != 126 && code != 127)
                        return 0;  // pkexec ran as the program, which has ended already
                    oRefusal = trimmed(said.substr(0, 2048));
                    if (oRefusal.empty())
                        oRefusal = "pkexec ended with " + std::to_string(code);
                    return ECANCELED;
                }
                // Neither yet: wait a little for pkexec's words or its end.
                pollfd words{errors[0], POLLIN, 0};
                if (!pipeOpen || ::poll(&words, 1, 10) <= 0)
                {
                    if (!pipeOpen)
                        ::poll(nullptr, 0, 10);
                    continue;
                }
                char buffer[1024];
                const ssize_t got = ::read(errors[0], buffer, sizeof buffer);
                if (got > 0)
                {
                    if (said.size() < 4096)
                        said.append(buffer, static_cast<size_t>(got));
                    ssize_t ignored = ::write(STDERR_FILENO, buffer, static_cast<size_t>(got));
                    (void)ignored;
                }
                else if (got == 0 || errno != EINTR)
                {
                    ::close(errors[0]);
                    pipeOpen = false;
                }
            }
        }

        bool readId(const char* iVariable, unsigned long& oId)
        {
            std::string text = environmentValue(iVariable);
            if (text.empty())
                return false;
            char* end = nullptr;
            errno = 0;
            oId = std::strtoul(text.c_str(), &end, 10);
            return errno == 0 && end != nullptr && *end == '\0';
        }

        // The user that elevated us, from pkexec or sudo.
        bool invokingUser(uid_t& oUser, gid_t& oGroup)
        {
            unsigned long user = 0, group = 0;
            if (readId("PKEXEC_UID", user))
            {
                // pkexec gives no group: the user's primary group from the user database.
                std::vector<char> buffer(16384);
                passwd entry{};
                passwd* found = nullptr;
                if (::getpwuid_r(static_cast<uid_t>(user), &entry, buffer.data(), buffer.size(), &found) != 0 ||
                    found == nullptr)
                    return false;
                oUser = found->pw_uid;
                oGroup = found->pw_gid;
                return user != 0;
            }
            if (readId("SUDO_UID", user) && readId("SUDO_GID", group))
            {
                oUser = static_cast<uid_t>(user);
                oGroup = static_cast<gid_t>(group);
                return user != 0;
            }
            return false;
        }

        // fork and exec with the rights dropped in the child; exec errors come back through a pipe.
        int spawnAsUser(const std::string& iProgram, const std::vector<std::string>& iArguments, uid_t iUser, gid_t iGroup)
        {
            std::vector<std::string> storage;
            storage.push_back(iProgram);
            storage.insert(storage.end(), iArguments.begin(), iArguments.end());
            std::vector<char*> argv = makeArgv(storage);
            int report[2];
            if (::pipe2(report, O_CLOEXEC) != 0)
                return errno;
            pid_t child = ::fork();
            if (child < 0)
            {
                int error = errno;
                ::close(report[0]);
                ::close(report[1]);
                return error;
            }
            if (child == 0)
            {
                // Only async-signal-safe calls from here on.
                int error = 0;
                if (::setsid() < 0 || ::setgroups(1, &iGroup) != 0 || ::setgid(iGroup) != 0 || ::setuid(iUser) != 0)
                    error = errno;
                else
                {
                    ::execve(argv[0], argv.data(), environ);
                    error = errno;
                }
                ssize_t ignored = ::write(report[1], &error, sizeof error);
                (void)ignored;
                ::_exit(127);
            }
            ::close(report[1]);
            int error = 0;
            ssize_t got;
            while ((got = ::read(report[0], &error, sizeof error)) < 0 && errno == EINTR)
            {
            }
            ::close(report[0]);
            if (got != static_cast<ssize_t>(sizeof error))
                error = 0;  // the pipe closed on exec: the program runs
            reapInBackground(child);
            return error;
        }

        cProcessLauncher gDefaultLauncher;
        std::atomic<iProcessLauncher*> gLauncher{nullptr};
    }

    int cProcessLauncher::startProgram(const std::string& iProgram, const std::vector<std::string>& iArguments,
                                       const tStartOptions& iOptions)
    {
        if (iProgram.empty())
            return ENOENT;
        if (iProgram[0] == '-')
            return EINVAL;
        uid_t user = 0;
        gid_t group = 0;
        if (iOptions.fAsInvokingUser && ::geteuid() == 0 && invokingUser(user, group))
            return spawnAsUser(iProgram, iArguments, user, group);
        return spawn(iProgram, iArguments, false);
    }

    int cProcessLauncher::startElevated(const std::string& iProgram, const std::vector<std::string>& iArguments,
                                        std::string& oRefusal)
    {
        oRefusal.clear();
        if (iProgram.empty())
            return ENOENT;
        if (iProgram[0] == '-')
            return EINVAL;
        // Already elevated: asking again would only fail where no authentication agent runs.
        if (::geteuid() == 0)
            return spawn(iProgram, iArguments, false);
        if (!isProgramAvailable("pkexec"))
            return ENOENT;
        std::vector<std::string> arguments;
        arguments.push_back(iProgram);
        arguments.insert(arguments.end(), iArguments.begin(), iArguments.end());
        return startThroughPkexec(arguments, oRefusal);
    }

    int cProcessLauncher::openWithDefaultHandler(const std::string& iTarget)
    {
        if (iTarget.empty())
            return ENOENT;
        if (iTarget[0] == '-')
            return EINVAL;
        if (!isProgramAvailable("xdg-open"))
            return ENOENT;
        return spawn("xdg-open", {iTarget}, true);
    }

    bool cProcessLauncher::isAdministrator() { return ::geteuid() == 0; }

    int cFakeProcessLauncher::startProgram(const std::string& iProgram, const std::vector<std::string>& iArguments,
                                           const tStartOptions& iOptions)
    {
        std::lock_guard<std::mutex> lock(fMutex);
        fRequests.push_back({iOptions.fAsInvokingUser ? eStart_ProgramAsInvokingUser : eStart_Program, iProgram, iArguments});
        return fProgramResult;
    }

    int cFakeProcessLauncher::startElevated(const std::string& iProgram, const std::vector<std::string>& iArguments,
                                            std::string& oRefusal)
    {
        std::lock_guard<std::mutex> lock(fMutex);
        fRequests.push_back({eStart_Elevated, iProgram, iArguments});
        oRefusal = fElevatedResult != 0 ? fElevatedRefusal : std::string();
        return fElevatedResult;
    }

    int cFakeProcessLauncher::openWithDefaultHandler(const std::string& iTarget)
    {
        std::lock_guard<std::mutex> lock(fMutex);
        fRequests.push_back({eStart_DefaultHandler, iTarget, {}});
        return fDefaultHandlerResult;
    }

    std::vector<cFakeProcessLauncher::tRequest> cFakeProcessLauncher::getRequests()
    {
        std::lock_guard<std::mutex> lock(fMutex);
        return fRequests;
    }

    iProcessLauncher& getProcessLauncher()
    {
        iProcessLauncher* launcher = gLauncher.load();
        return launcher != nullptr ? *launcher : gDefaultLauncher;
    }

    iProcessLauncher* setProcessLauncher(iProcessLauncher* iLauncher) { return gLauncher.exchange(iLauncher); }

    bool isProgramAvailable(const std::string& iProgram)
    {
        if (iProgram.empty())
            return false;
        if (iProgram.find('/') != std::string::npos)
            return ::access(iProgram.c_str(), X_OK) == 0;
        std::string path = environmentValue("PATH");
        if (path.empty())
            path = "/usr/local/bin:/usr/bin:/bin";
        size_t start = 0;
        while (start <= path.size())
        {
            size_t end = path.find(':', start);
            if (end == std::string::npos)
                end = path.size();
            std::string folder = path.substr(start, end - start);
            if (!folder.empty())
            {
                std::string candidate = folder + "/" + iProgram;
                struct stat info{};
                if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
                    return true;
            }
            start = end + 1;
        }
        return false;
    }
}
