#include "ProcessLauncher.h"

#include "SystemError.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <thread>

#include <fcntl.h>
#include <grp.h>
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

        int spawn(const std::string& iProgram, const std::vector<std::string>& iArguments, bool iSearchPath)
        {
            std::vector<std::string> storage;
            storage.push_back(iProgram);
            storage.insert(storage.end(), iArguments.begin(), iArguments.end());
            std::vector<char*> argv = makeArgv(storage);

            posix_spawnattr_t attributes;
            if (int error = ::posix_spawnattr_init(&attributes); error != 0)
                return error;
            // A session of its own: the child neither gets our terminal's signals nor dies with our group.
            ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
            pid_t child = 0;
            int error = iSearchPath ? ::posix_spawnp(&child, iProgram.c_str(), nullptr, &attributes, argv.data(), environ)
                                    : ::posix_spawn(&child, iProgram.c_str(), nullptr, &attributes, argv.data(), environ);
            ::posix_spawnattr_destroy(&attributes);
            if (error == 0)
                reapInBackground(child);
            return error;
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

    int cProcessLauncher::startElevated(const std::string& iProgram, const std::vector<std::string>& iArguments)
    {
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
        return spawn("pkexec", arguments, true);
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

    int cFakeProcessLauncher::startElevated(const std::string& iProgram, const std::vector<std::string>& iArguments)
    {
        std::lock_guard<std::mutex> lock(fMutex);
        fRequests.push_back({eStart_Elevated, iProgram, iArguments});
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
