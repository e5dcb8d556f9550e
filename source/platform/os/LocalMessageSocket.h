#pragma once
// Short texts from one process of the user to another, over a Unix socket in the private socket
// folder (the lock folder where it holds sockets: LocalSocketFiles.h). The server accepts only peers of its own user (SO_PEERCRED) and hands
// each complete text, on its own thread, to a callback. One text per connection; the sender closes
// its end when done.

#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace QVR::OS
{
    class cLocalMessageServer
    {
    public:
        typedef std::function<void(const std::string& iText)> tReceiver;

        // Texts above this size are dropped whole.
        static constexpr size_t kMaxTextBytes = 1 << 20;

        cLocalMessageServer(std::string iChannelName, tReceiver iReceiver);
        // Stops listening and joins the thread; the socket file is removed.
        ~cLocalMessageServer();
        cLocalMessageServer(const cLocalMessageServer&) = delete;
        cLocalMessageServer& operator=(const cLocalMessageServer&) = delete;

        // Replaces a socket file left by an earlier holder of the channel; the caller makes sure it
        // owns the channel (by holding the lock of the same name). False with a reason on failure.
        bool start(std::string& oError);

    private:
        void serve();

        std::string fChannelName;
        std::string fSocketPath;
        tReceiver fReceiver;
        int fListenDescriptor = -1;
        int fWakePipe[2] = {-1, -1};
        std::thread fThread;
    };

    // Sends the text to the channel's server and closes; 0 when it was handed over, else an errno value.
    int sendLocalMessage(const std::string& iChannelName, const std::string& iText);

    // Sends the text to the channel's server and closes; 0 when it was handed over, else an errno
    // value, with oWhy naming the socket and the cause (a socket folder that cannot be had, no
    // server listening there).
    int sendLocalMessage(const std::string& iChannelName, const std::string& iText, std::string& oWhy);

    // Every channel's socket is "msg-<hash of its name>.sock" in the socket folder (LocalSocketFiles.h).
    constexpr const char* kMessageSocketPrefix = "msg-";

    // Removes the channels' sockets in the socket folder that refuse connections (their servers
    // ended without removing them); answers how many.
    int clearStaleMessageSockets();

    // The socket path of a channel (short enough for a Unix socket address); empty with the reason on failure.
    std::string localMessageSocketPath(const std::string& iChannelName, std::string* oError = nullptr);
}
