/*
 * Starts a helper program with one end of a socket pair and carries bytes to and from it over the
 * other end. A failed start leaves fSocket at -1 and fChild at 0, and the other methods test for
 * that instead of relying on the caller to check startError(). Destruction closes the socket
 * first, which the child sees as the end of its input, and then leaves the waiting to a detached
 * thread.
 */
#include "SocketChild.h"
#include "SocketSend.h"
#include "Spawn.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <thread>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace QVR::OS
{
    namespace
    {
        constexpr auto kLeaveGrace = std::chrono::seconds(5);

        // Waits for the child to leave on its own; kills its group when it has not after the grace.
        void reapOrKill(pid_t iChild)
        {
            // The process id is captured by value because the thread outlives the cSocketChild
            // that started it.
            std::thread([iChild] {
                const auto deadline = std::chrono::steady_clock::now() + kLeaveGrace;
                int status = 0;
                for (;;)
                {
                    const pid_t done = ::waitpid(iChild, &status, WNOHANG);
                    // The child has been collected, or waitpid failed for good, for instance
                    // because it was already reaped elsewhere. Its number may then be reused, so
                    // nothing may be signalled any more.
                    if (done == iChild || (done < 0 && errno != EINTR))
                        return;
                    if (std::chrono::steady_clock::now() >= deadline)
                        break;
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                }
                // Not reaped yet, so the group id is still the child's own.
                ::kill(-iChild, SIGKILL);
                // Collects the killed child, which would otherwise stay behind as a zombie.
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
        tSpawnSetup setup;
        setup.fHandedOn.emplace_back(ends[1], kChildSocket);
        // The group id equals the child's process id, which is what lets reapOrKill signal the
        // group with a negative id.
        setup.fNewProcessGroup = true;
        pid_t child = 0;
        // Our copy of the child's end is closed right after this, whatever the outcome; while it
        // stayed open, receive() would never see the end of the stream when the child leaves.
        fStartError = spawnProgram(iProgram, iArguments, setup, child);
        ::close(ends[1]);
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
        // Shuts down without closing, so a receive() on another thread wakes up while the
        // descriptor number stays ours. Only the destructor closes it.
        if (fSocket >= 0)
            ::shutdown(fSocket, SHUT_RDWR);
    }
}
