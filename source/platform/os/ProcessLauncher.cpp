#include "ProcessLauncher.h"

#include "ElevatedLaunchReport.h"
#include "KnownFolders.h"
#include "SystemError.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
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
        constexpr const char* kLauncherName = "tavrin-elevated-launcher";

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

        // A token for the launcher's lines that nothing else writes.
        std::string makeToken()
        {
            std::random_device source;
            std::string token;
            for (int part = 0; part < 4; ++part)
            {
                char hex[9];
                std::snprintf(hex, sizeof hex, "%08x", static_cast<unsigned>(source()));
                token += hex;
            }
            return token;
        }

        void writeToStandardError(const std::string& iText)
        {
            if (!iText.empty() && ::write(STDERR_FILENO, iText.data(), iText.size()) < 0)
            {
            }
        }

        void describeEnd(int iStatus, tProgramEnd& oEnd)
        {
            oEnd.fExitCode = WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : 0;
            oEnd.fSignal = WIFSIGNALED(iStatus) ? WTERMSIG(iStatus) : 0;
        }

        // pkexec becomes the program it runs once the request is granted, or ends with its own code
        // (126 when the prompt was dismissed, 127 when the user is not authorised, the
        // authentication failed or no authority answers), or in any way a broken or stand-in
        // pkexec may. It runs our launcher, whose line tells when the program itself starts. Waits
        // until then (iUntilEnd false) or until the end, however long the user takes to answer.
        // Until the launcher's line, what pkexec writes is kept for the refusal; all of it is
        // passed on to our standard error.
        int superviseThroughPkexec(const std::string& iProgram, const std::vector<std::string>& iArguments,
                                   bool iUntilEnd, tProgramEnd& oEnd)
        {
            const std::string token = makeToken();
            std::vector<std::string> arguments{elevatedLauncherPath(), token, iProgram};
            arguments.insert(arguments.end(), iArguments.begin(), iArguments.end());
            int errors[2];
            if (::pipe2(errors, O_CLOEXEC) != 0)
                return errno;
            pid_t child = 0;
            if (int error = spawn("pkexec", arguments, true, child, errors[1]); error != 0)
            {
                ::close(errors[0]);
                ::close(errors[1]);
                return error;
            }
            ::close(errors[1]);
            ElevatedLaunch::cReportScanner scanner(token);
            bool pipeOpen = true;
            const auto readSome = [&](int iTimeout) {
                pollfd words{errors[0], POLLIN, 0};
                if (::poll(&words, 1, iTimeout) <= 0)
                    return false;
                char buffer[4096];
                const ssize_t got = ::read(errors[0], buffer, sizeof buffer);
                if (got < 0 && errno == EINTR)
                    return true;
                if (got <= 0)
                {
                    ::close(errors[0]);
                    pipeOpen = false;
                    return false;
                }
                std::string handOn;
                scanner.add(buffer, static_cast<size_t>(got), handOn);
                writeToStandardError(handOn);
                return true;
            };
            const auto handOverTheRest = [&] {
                std::string handOn;
                scanner.finish(handOn);
                writeToStandardError(handOn);
                // Children the program left behind may hold the pipe open.
                if (pipeOpen)
                    forwardInBackground(errors[0]);
            };
            for (;;)
            {
                int status = 0;
                const pid_t ended = ::waitpid(child, &status, WNOHANG);
                if (ended == child)
                {
                    // What is there already; children left behind that keep writing get the rest
                    // forwarded in the background.
                    for (int round = 0; round < 64 && pipeOpen && readSome(0); ++round)
                    {
                    }
                    handOverTheRest();
                    describeEnd(status, oEnd);
                    oEnd.fStarted = scanner.started();
                    oEnd.fStartError = scanner.startError();
                    oEnd.fSaid = trimmed(scanner.saidBefore());
                    return 0;
                }
                if (ended < 0 && errno != EINTR)
                {
                    const int error = errno;
                    handOverTheRest();
                    return error;
                }
                if (!iUntilEnd && scanner.started())
                {
                    handOverTheRest();
                    reapInBackground(child);
                    oEnd.fStarted = true;
                    return 0;
                }
                if (pipeOpen)
                    readSome(50);
                else if (iUntilEnd)
                {
                    // Nothing more to read: only the end is left to wait for.
                    while (::waitpid(child, &status, 0) < 0 && errno == EINTR)
                    {
                    }
                    describeEnd(status, oEnd);
                    oEnd.fStarted = scanner.started();
                    oEnd.fStartError = scanner.startError();
                    oEnd.fSaid = trimmed(scanner.saidBefore());
                    return 0;
                }
                else
                    ::poll(nullptr, 0, 50);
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
        tProgramEnd end;
        if (int error = superviseThroughPkexec(iProgram, iArguments, false, end); error != 0)
            return error;
        if (end.fStarted)
            return 0;
        // pkexec gave up, or the launcher could not run the program.
        if (end.fStartError != 0)
            oRefusal = "the program could not be started: " + errorText(end.fStartError);
        else if (!end.fSaid.empty())
            oRefusal = end.fSaid.substr(0, 2048);
        else
            oRefusal = describePkexecEnd(end);
        return ECANCELED;
    }

    int cProcessLauncher::runElevated(const std::string& iProgram, const std::vector<std::string>& iArguments,
                                      tProgramEnd& oEnd)
    {
        oEnd = tProgramEnd();
        if (iProgram.empty())
            return ENOENT;
        if (iProgram[0] == '-')
            return EINVAL;
        if (::geteuid() == 0)
            return runToItsEnd(iProgram, iArguments, oEnd);
        if (!isProgramAvailable("pkexec"))
            return ENOENT;
        return superviseThroughPkexec(iProgram, iArguments, true, oEnd);
    }

    int cProcessLauncher::runToItsEnd(const std::string& iProgram, const std::vector<std::string>& iArguments,
                                      tProgramEnd& oEnd)
    {
        oEnd = tProgramEnd();
        if (iProgram.empty())
            return ENOENT;
        if (iProgram[0] == '-')
            return EINVAL;
        pid_t child = 0;
        if (int error = spawn(iProgram, iArguments, false, child); error != 0)
            return error;
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR)
        {
        }
        oEnd.fStarted = true;
        describeEnd(status, oEnd);
        return 0;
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

    int cFakeProcessLauncher::runElevated(const std::string& iProgram, const std::vector<std::string>& iArguments,
                                          tProgramEnd& oEnd)
    {
        std::lock_guard<std::mutex> lock(fMutex);
        fRequests.push_back({eStart_Elevated, iProgram, iArguments});
        oEnd = fElevatedResult == 0 ? fElevatedEnd : tProgramEnd();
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

    std::string elevatedLauncherPath()
    {
        std::string running;
        int error = 0;
        if (getKnownFolders().getFolder(eKnownFolder_ModuleFile, running, error))
        {
            const size_t slash = running.find_last_of('/');
            const std::string beside =
                (slash == std::string::npos ? std::string() : running.substr(0, slash + 1)) + kLauncherName;
            struct stat info{};
            if (slash != std::string::npos && ::stat(beside.c_str(), &info) == 0 && S_ISREG(info.st_mode))
                return beside;
        }
        return TAVRIN_ELEVATED_LAUNCHER_PROGRAM;
    }

    std::string describePkexecEnd(const tProgramEnd& iEnd)
    {
        if (iEnd.fSignal > 0)
            return "pkexec was ended by signal " + std::to_string(iEnd.fSignal) + " (" + signalText(iEnd.fSignal) + ")";
        return "pkexec ended with " + std::to_string(iEnd.fExitCode);
    }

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
