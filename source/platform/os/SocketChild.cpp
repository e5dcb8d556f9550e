#include "SocketChild.h"
#include "SocketSend.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace QVR::OS
{
    namespace
    {
        constexpr auto kLeaveGrace = std::chrono::seconds(5);

        // Waits for the child to leave on its own; kills its group when it has not after the grace.
        void reapOrKill(pid_t iChild)
        {
            std::thread([iChild] {
                const auto deadline = std::chrono::steady_clock::now() + kLeaveGrace;
                int status = 0;
                for (;;)
                {
                    const pid_t done = ::waitpid(iChild, &status, WNOHANG);
                    if (done == iChild || (done < 0 && errno != EINTR))
                        return;
                    if (std::chrono::steady_clock::now() >= deadline)
                        break;
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                }
                // Not reaped yet, so the group id is still the child's own.
                ::kill(-iChild, SIGKILL);
                while (::waitpid(iChild, &status, 0) < 0 && errno == EINTR)
                {
                }
            }).detach();
        }
    }

    cSocketChild::cSocketChild(const std::string& iProgram, const std::vector<std::string>& iArguments)
    {
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        {
            fStartError = errno;
            return;
        }
        int childEnd = ends[1];
        // dup2 onto the same number would keep close-on-exec set.
        if (childEnd == kChildSocket)
        {
            childEnd = ::fcntl(ends[1], F_DUPFD_CLOEXEC, kChildSocket + 1);
            ::close(ends[1]);
            if (childEnd < 0)
            {
                fStartError = errno;
                ::close(ends[0]);
                return;
            }
        }

        std::vector<std::string> storage{iProgram};
        storage.insert(storage.end(), iArguments.begin(), iArguments.end());
        std::vector<char*> argv;
        for (std::string& text : storage)
            argv.push_back(text.data());
        argv.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawnattr_t attributes;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_adddup2(&actions, childEnd, kChildSocket);
        ::posix_spawnattr_init(&attributes);
        ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        ::posix_spawnattr_setpgroup(&attributes, 0);
        pid_t child = 0;
        fStartError = ::posix_spawn(&child, iProgram.c_str(), &actions, &attributes, argv.data(), environ);
        ::posix_spawnattr_destroy(&attributes);
        ::posix_spawn_file_actions_destroy(&actions);
        ::close(childEnd);
        if (fStartError != 0)
        {
            ::close(ends[0]);
            return;
        }
        fSocket = ends[0];
        fChild = child;
    }

    cSocketChild::~cSocketChild()
    {
        if (fSocket >= 0)
            ::close(fSocket);
        if (fChild > 0)
            reapOrKill(fChild);
    }

    bool cSocketChild::send(const std::string& iBytes)
    {
        return fSocket >= 0 && sendAll(fSocket, iBytes);
    }

    ssize_t cSocketChild::receive(char* oBuffer, size_t iSize)
    {
        if (fSocket < 0)
            return 0;
        for (;;)
        {
            const ssize_t count = ::recv(fSocket, oBuffer, iSize, 0);
            if (count >= 0 || errno != EINTR)
                return count;
        }
    }

    void cSocketChild::shutDown()
    {
        if (fSocket >= 0)
            ::shutdown(fSocket, SHUT_RDWR);
    }
}
