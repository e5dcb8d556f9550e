#pragma once
// Texts broadcast to every other process of the engine that runs for the same user. Each listening
// process keeps one Unix datagram socket in the private folder "broadcast" of the lock folder (see
// InterProcessLock.h), named by its process id and a random tag. A sender writes the text to every
// socket there but its own; the receiver takes a text only when the kernel's credentials of the
// sender name its own user. Sockets left by processes that died are removed by the next sender.

#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace QVR::OS
{
    class cLocalBroadcastListener
    {
    public:
        typedef std::function<void(const std::string& iText)> tReceiver;

        // One datagram carries one text; longer texts are not sent.
        static constexpr size_t kMaxTextBytes = 60000;

        // The receiver runs on the listener's own thread.
        explicit cLocalBroadcastListener(tReceiver iReceiver);
        // Stops listening, joins the thread and removes the socket.
        ~cLocalBroadcastListener();
        cLocalBroadcastListener(const cLocalBroadcastListener&) = delete;
        cLocalBroadcastListener& operator=(const cLocalBroadcastListener&) = delete;

        // False with a reason when the folder or the socket cannot be had.
        bool start(std::string& oError);

    private:
        void serve();

        tReceiver fReceiver;
        std::string fSocketPath;
        int fDescriptor = -1;
        int fWakePipe[2] = {-1, -1};
        std::thread fThread;
    };

    // Sends the text to every listening process of the user but this one. Answers how many
    // processes it reached, or -1 with the reason when nothing could be sent.
    int broadcastToOtherProcesses(const std::string& iText, std::string* oError = nullptr);

    // Removes the sockets of listeners whose processes ended without removing them; answers how many.
    int clearStaleBroadcastSockets();

    // The folder of the listeners' sockets, created and checked on demand; empty with the reason.
    std::string localBroadcastFolder(std::string* oError = nullptr);
}
