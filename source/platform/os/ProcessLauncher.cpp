#include "ProcessLauncher.h"

#include "ElevatedLaunchReport.h"
#include "KnownFolders.h"
#include "Spawn.h"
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
#include <signal.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace QVR::OS
{
    namespace
    {
        constexpr const char* kLauncherName = "tavrin-elevated-launcher";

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

        // By absolute path only: helpers are found with findProgram, never by posix_spawnp, whose
        // search takes an empty PATH element for the working folder.
        int spawn(const std::string& iProgram, const std::vector<std::string>& iArguments, pid_t& oChild,
                  int iStandardError = -1, int iStandardInput = -1, int iStandardOutput = -1)
        {
            tSpawnSetup setup;
            if (iStandardError >= 0)
                setup.fHandedOn.emplace_back(iStandardError, STDERR_FILENO);
            if (iStandardInput >= 0)
                setup.fHandedOn.emplace_back(iStandardInput, STDIN_FILENO);
            if (iStandardOutput >= 0)
                setup.fHandedOn.emplace_back(iStandardOutput, STDOUT_FILENO);
            // A session of its own: the child neither gets our terminal's signals nor dies with our
            // group, and its process group is ours to end.
            setup.fNewSession = true;
            return spawnProgram(iProgram, iArguments, setup, oChild);
        }

        int spawnAndForget(const std::string& iProgram, const std::vector<std::string>& iArguments)
        {
            pid_t child = 0;
            int error = spawn(iProgram, iArguments, child);
            if (error == 0)
                reapInBackground(child);
            return error;
        }

        // The end of a wait that is cut short: when it was cut, and whether SIGKILL went out.
        struct tCut
        {
            eCutShort fWhy = eCutShort_No;
            std::chrono::steady_clock::time_point fAt;
            bool fKilled = false;
        };

        // Whether the wait must end the program now: asked to stop, or out of time.
        eCutShort cutDue(const tWaitBounds& iBounds, std::chrono::steady_clock::time_point iDeadline)
        {
            if (iBounds.fStopRequested && iBounds.fStopRequested())
                return eCutShort_Stopped;
            return std::chrono::steady_clock::now() >= iDeadline ? eCutShort_TimeLimit : eCutShort_No;
        }

        std::chrono::steady_clock::time_point deadlineOf(const tWaitBounds& iBounds)
        {
            const auto now = std::chrono::steady_clock::now();
            const auto room = std::chrono::steady_clock::time_point::max() - now;
            return iBounds.fTimeLimit >= room ? std::chrono::steady_clock::time_point::max() : now + iBounds.fTimeLimit;
        }

        bool graceOver(const tCut& iCut, int iGraces)
        {
            return std::chrono::steady_clock::now() - iCut.fAt >= std::chrono::milliseconds(kEndGraceMs) * iGraces;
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

        // Sends on a socket without SIGPIPE when the other side has gone.
        void sendAll(int iSocket, const std::string& iText)
        {
            size_t sent = 0;
            while (sent < iText.size())
            {
                const ssize_t count = ::send(iSocket, iText.data() + sent, iText.size() - sent, MSG_NOSIGNAL);
                if (count < 0 && errno == EINTR)
                    continue;
                if (count <= 0)
                    return;
                sent += static_cast<size_t>(count);
            }
        }

        // Runs the program behind our launcher (ElevatedLaunchReport.h), through pkexec when iPkexec
        // names it, else directly. pkexec becomes the program it runs once the request is granted, or
        // ends with its own code (126 when the prompt was dismissed, 127 when the user is not
        // authorised, the authentication failed or no authority answers), or in any way a broken or
        // stand-in pkexec may. The launcher's report, on a pipe of its own that the program does not
        // inherit, tells when the program itself starts: its "starting" line and then the report's
        // end without a "cannot start". Waits until then (iUntilEnd false) or until the end of the
        // run, within the bounds either way. What pkexec writes on standard error before the start is
        // kept for the refusal; all of it is passed on to our standard error.
        // To cut the wait short, pkexec is signalled while it is still ours (before it runs the
        // launcher as root), and the launcher, which keeps the run when iUntilEnd is set, ends the
        // run when the line on its standard input closes. At the time limit a run that started is
        // let go instead: the launcher hears so, and the run finishes by itself.
        int superviseLauncher(const std::string& iPkexec, const std::string& iProgram,
                              const std::vector<std::string>& iArguments, bool iUntilEnd, const tWaitBounds& iBounds,
                              tProgramEnd& oEnd)
        {
            const std::string token = makeToken();
            std::vector<std::string> arguments;
            if (!iPkexec.empty())
                arguments.push_back(elevatedLauncherPath());
            if (iUntilEnd)
                arguments.push_back(ElevatedLaunch::kStoppableOption);
            arguments.push_back(iProgram);
            arguments.insert(arguments.end(), iArguments.begin(), iArguments.end());
            const std::string command = iPkexec.empty() ? elevatedLauncherPath() : iPkexec;

            int errors[2] = {-1, -1}, report[2] = {-1, -1}, tell[2] = {-1, -1};
            const auto closeAll = [&] {
                for (int* pair : {errors, report, tell})
                    for (int side = 0; side < 2; ++side)
                        if (pair[side] >= 0)
                        {
                            ::close(pair[side]);
                            pair[side] = -1;
                        }
            };
            if (::pipe2(errors, O_CLOEXEC) != 0 || ::pipe2(report, O_CLOEXEC) != 0 ||
                ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, tell) != 0)
            {
                const int error = errno;
                closeAll();
                return error;
            }
            pid_t child = 0;
            if (int error = spawn(command, arguments, child, errors[1], tell[1], report[1]); error != 0)
            {
                closeAll();
                return error;
            }
            for (int* theirs : {&errors[1], &report[1], &tell[1]})
            {
                ::close(*theirs);
                *theirs = -1;
            }
            int& told = tell[0];
            const auto stopTelling = [&] {
                if (told >= 0)
                    ::close(told);
                told = -1;
            };
            sendAll(told, token + "\n");
            if (!iUntilEnd)
                stopTelling();  // the launcher becomes the program: the token is all it is told

            const auto deadline = deadlineOf(iBounds);
            tCut cut;
            ElevatedLaunch::cReportScanner scanner(token);
            std::string said;
            constexpr size_t kLongestSaid = 4096;
            // The report's end: with a "starting" line before it and no "cannot start", the
            // program runs.
            bool reportOver = false;
            const auto started = [&] { return scanner.started() && reportOver; };
            const auto readFrom = [&](int& ioDescriptor, bool iIsReport) {
                char buffer[4096];
                const ssize_t got = ::read(ioDescriptor, buffer, sizeof buffer);
                if (got < 0 && errno == EINTR)
                    return;
                if (got <= 0)
                {
                    ::close(ioDescriptor);
                    ioDescriptor = -1;
                    if (iIsReport)
                    {
                        std::string handOn;
                        scanner.finish(handOn);
                        writeToStandardError(handOn);
                        reportOver = true;
                    }
                    return;
                }
                std::string handOn;
                if (iIsReport)
                    scanner.add(buffer, static_cast<size_t>(got), handOn);
                else
                {
                    handOn.assign(buffer, static_cast<size_t>(got));
                    if (!scanner.started() && said.size() < kLongestSaid)
                        said += handOn.substr(0, kLongestSaid - said.size());
                }
                writeToStandardError(handOn);
            };
            // True when something was read.
            const auto readSome = [&](int iTimeout) {
                pollfd words[2] = {{report[0], POLLIN, 0}, {errors[0], POLLIN, 0}};
                if (report[0] < 0 && errors[0] < 0)
                {
                    ::poll(nullptr, 0, iTimeout);
                    return false;
                }
                if (::poll(words, 2, iTimeout) <= 0)
                    return false;
                if (words[0].revents != 0)
                    readFrom(report[0], true);
                if (words[1].revents != 0)
                    readFrom(errors[0], false);
                return true;
            };
            const auto handOverTheRest = [&] {
                if (report[0] >= 0)
                {
                    std::string handOn;
                    scanner.finish(handOn);
                    writeToStandardError(handOn);
                    ::close(report[0]);
                    report[0] = -1;
                }
                // What the launcher (or children left behind) write later goes on in the background.
                if (errors[0] >= 0)
                    forwardInBackground(errors[0]);
                errors[0] = -1;
                stopTelling();
            };
            const auto describeWhatWasSaid = [&] {
                oEnd.fStarted = scanner.started();
                oEnd.fStartError = scanner.startError();
                oEnd.fSaid = trimmed(said);
                oEnd.fCutShort = cut.fWhy;
            };
            for (;;)
            {
                int status = 0;
                const pid_t ended = ::waitpid(child, &status, WNOHANG);
                if (ended == child)
                {
                    // What is there already; children left behind that keep writing get the rest
                    // forwarded in the background.
                    for (int round = 0; round < 64 && readSome(0); ++round)
                    {
                    }
                    handOverTheRest();
                    describeEnd(status, oEnd);
                    describeWhatWasSaid();
                    return 0;
                }
                if (ended < 0 && errno != EINTR)
                {
                    const int error = errno;
                    handOverTheRest();
                    return error;
                }
                if (!iUntilEnd && started())
                {
                    handOverTheRest();
                    reapInBackground(child);
                    oEnd.fStarted = true;
                    return 0;
                }
                if (cut.fWhy == eCutShort_No)
                {
                    const eCutShort due = cutDue(iBounds, deadline);
                    if (due == eCutShort_TimeLimit && iUntilEnd && started())
                    {
                        // Not waited for any more, but not ended either: a long install ends by
                        // itself, and ending it halfway would leave it half done.
                        sendAll(told, std::string(1, ElevatedLaunch::kLetGo));
                        handOverTheRest();
                        reapInBackground(child);
                        describeWhatWasSaid();
                        oEnd.fCutShort = eCutShort_TimeLimit;
                        oEnd.fLeftRunning = true;
                        return 0;
                    }
                    if (due != eCutShort_No)
                    {
                        cut.fWhy = due;
                        cut.fAt = std::chrono::steady_clock::now();
                        stopTelling();
                        // Still ours while it asks (with its group, which leads a session of its
                        // own); once it runs the launcher as root, only the closed line reaches it.
                        // The launcher takes SIGTERM as the line's close: it ends the run first.
                        ::kill(-child, SIGTERM);
                    }
                }
                else if (!cut.fKilled && !scanner.started() && graceOver(cut, 1))
                {
                    cut.fKilled = true;
                    ::kill(-child, SIGKILL);
                }
                else if (graceOver(cut, 3))
                {
                    // The launcher ends the run within two graces of the line closing: what is
                    // still there after three does not end, and is left.
                    handOverTheRest();
                    reapInBackground(child);
                    describeWhatWasSaid();
                    oEnd.fLeftRunning = true;
                    return 0;
                }
                readSome(50);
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
            cArgumentVector argv(iProgram, iArguments);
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
                // Only async-signal-safe calls from here on. The program gets none of our
                // descriptors; the report pipe closes on exec.
                closeAboveStandardOnExec();
                int error = 0;
                if (::setsid() < 0 || ::setgroups(1, &iGroup) != 0 || ::setgid(iGroup) != 0 || ::setuid(iUser) != 0)
                    error = errno;
                else
                {
                    ::execve(argv.get()[0], argv.get(), environ);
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
        return spawnAndForget(iProgram, iArguments);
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
            return spawnAndForget(iProgram, iArguments);
        const std::string pkexec = pkexecPath();
        if (pkexec.empty())
            return ENOENT;
        tProgramEnd end;
        if (int error = superviseLauncher(pkexec, iProgram, iArguments, false, tWaitBounds(), end); error != 0)
            return error;
        if (end.fStarted)
            return 0;
        // pkexec gave up, or the launcher could not run the program, or nobody answered in time.
        if (end.fCutShort == eCutShort_TimeLimit)
            oRefusal = "no answer to the elevation request within " +
                       std::to_string(std::chrono::duration_cast<std::chrono::minutes>(tWaitBounds().fTimeLimit).count()) +
                       " minutes";
        else if (end.fStartError != 0)
            oRefusal = "the program could not be started: " + errorText(end.fStartError);
        else if (!end.fSaid.empty())
            oRefusal = end.fSaid.substr(0, 2048);
        else
            oRefusal = describePkexecEnd(end);
        return ECANCELED;
    }

    int cProcessLauncher::runElevated(const std::string& iProgram, const std::vector<std::string>& iArguments,
                                      const tWaitBounds& iBounds, tProgramEnd& oEnd)
    {
        oEnd = tProgramEnd();
        if (iProgram.empty())
            return ENOENT;
        if (iProgram[0] == '-')
            return EINVAL;
        if (::geteuid() == 0)
            return runToItsEnd(iProgram, iArguments, iBounds, oEnd);
        const std::string pkexec = pkexecPath();
        if (pkexec.empty())
            return ENOENT;
        return superviseLauncher(pkexec, iProgram, iArguments, true, iBounds, oEnd);
    }

    int cProcessLauncher::runToItsEnd(const std::string& iProgram, const std::vector<std::string>& iArguments,
                                      const tWaitBounds& iBounds, tProgramEnd& oEnd)
    {
        oEnd = tProgramEnd();
        if (iProgram.empty())
            return ENOENT;
        if (iProgram[0] == '-')
            return EINVAL;
        // Our launcher keeps the run here too: what the program starts in sessions of its own ends
        // with it on a stop.
        return superviseLauncher(std::string(), iProgram, iArguments, true, iBounds, oEnd);
    }

    int cProcessLauncher::openWithDefaultHandler(const std::string& iTarget)
    {
        if (iTarget.empty())
            return ENOENT;
        if (iTarget[0] == '-')
            return EINVAL;
        const std::string opener = findProgram("xdg-open");
        if (opener.empty())
            return ENOENT;
        return spawnAndForget(opener, {iTarget});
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
                                          const tWaitBounds&, tProgramEnd& oEnd)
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

    bool isProgramAvailable(const std::string& iProgram) { return !findProgram(iProgram).empty(); }

    std::string findProgram(const std::string& iProgram)
    {
        const auto isExecutableFile = [](const std::string& iCandidate) {
            struct stat info{};
            return ::stat(iCandidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(iCandidate.c_str(), X_OK) == 0;
        };
        if (iProgram.empty())
            return {};
        if (iProgram.find('/') != std::string::npos)
            return isExecutableFile(iProgram) ? iProgram : std::string();
        std::string path = environmentValue("PATH");
        if (path.empty())
            path = "/usr/local/bin:/usr/bin:/bin";
        size_t start = 0;
        while (start <= path.size())
        {
            size_t end = path.find(':', start);
            if (end == std::string::npos)
                end = path.size();
            const std::string folder = path.substr(start, end - start);
            // An empty or relative element names the working folder or one below it.
            if (!folder.empty() && folder[0] == '/')
            {
                const std::string candidate = (folder.back() == '/' ? folder : folder + "/") + iProgram;
                if (isExecutableFile(candidate))
                    return candidate;
            }
            start = end + 1;
        }
        return {};
    }

    std::string pkexecPath() { return findProgram("pkexec"); }
}
