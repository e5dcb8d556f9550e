#pragma once
// A helper program of our own that talks to us over one connected stream socket, which it finds
// as its file descriptor 3. It runs in a process group of its own, so that ending it also ends the
// processes it started. Closing our end tells it to leave; one still running a few seconds later is
// killed, with its group, by a thread of its own, so that nobody waits for it.

#include <atomic>
#include <cstddef>
#include <string>
#include <vector>

#include <sys/types.h>

namespace QVR::OS
{
    class cSocketChild
    {
    public:
        // The descriptor the child finds its end of the socket on.
        static constexpr int kChildSocket = 3;

        // Starts iProgram with iArguments (no shell); startError() tells whether it started.
        cSocketChild(const std::string& iProgram, const std::vector<std::string>& iArguments);
        // Closes our end; the child gets a grace time to leave before its group is killed.
        ~cSocketChild();
        cSocketChild(const cSocketChild&) = delete;
        cSocketChild& operator=(const cSocketChild&) = delete;

        // 0 when the child was started, else an errno value.
        int startError() const { return fStartError; }
        pid_t pid() const { return fChild; }

        // Sends all of iBytes; false once the child has gone or the conversation was shut down.
        // Never raises SIGPIPE. Safe beside a receive on another thread.
        bool send(const std::string& iBytes);
        // Waits for bytes: their count; 0 when the child closed its end or shutDown() was called;
        // -1 on an error.
        ssize_t receive(char* oBuffer, size_t iSize);
        // Ends the conversation: a receive under way returns 0, the child reads the end of its input.
        void shutDown();

    private:
        int fSocket = -1;
        pid_t fChild = 0;
        int fStartError = 0;
    };
}
