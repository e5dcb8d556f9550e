/*
 * Carries one text per connection from a client to the server of a named channel; both sides find
 * the same socket path by hashing the channel's name. The server takes one peer at a time on its
 * own thread, checks its user, reads to the end of the stream and only then calls the receiver, so
 * a slow receiver holds up the peers queued behind. The end of the stream is the sole mark of a
 * complete text, which is why the client closes its socket right after sending. A client's 0 means
 * the text was handed to the socket, not that the receiver has run.
 */
#include "LocalMessageSocket.h"
#include "NameHash.h"

#include "LocalSocketAddress.h"
#include "LocalSocketFiles.h"
#include "SocketSend.h"
#include "SystemError.h"
#include "WaitReadable.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace QVR::OS
{
    namespace
    {
        // Bounds each wait for more bytes, not the whole text; every arrival starts it anew.
        constexpr int kReadTimeOutMs = 2000;


        // Reads to the peer's end of stream; false when it stalls, fails or sends too much.
        bool readText(int iDescriptor, std::string& oText)
        {
            char buffer[16384];
            for (;;)
            {
                pollfd wait{iDescriptor, POLLIN, 0};
                const int ready = ::poll(&wait, 1, kReadTimeOutMs);
                if (ready < 0 && errno == EINTR)
                    continue;
                // Zero means the time ran out, a negative value that poll failed; either way the
                // text is given up.
                if (ready <= 0)
                    return false;
                const ssize_t got = ::read(iDescriptor, buffer, sizeof(buffer));
                if (got < 0 && errno == EINTR)
                    continue;
                if (got < 0)
                    return false;
                // An empty read means the peer has closed its end, and this is the one way to a
                // true answer. After false, oText may hold the beginning of a text and must not be
                // used.
                if (got == 0)
                    return true;
                // Tested before the append, so oText never grows past the limit: 1048576 bytes
                // pass, and one more drops the text.
                if (oText.size() + static_cast<size_t>(got) > cLocalMessageServer::kMaxTextBytes)
                    return false;
                oText.append(buffer, static_cast<size_t>(got));
            }
        }
    }

    std::string localMessageSocketPath(const std::string& iChannelName, std::string* oError)
    {
        const std::string folder = localSocketFolder(oError);
        if (folder.empty())
            return {};
        // The slash, the prefix, 16 hex digits and the ending take 26 characters plus the
        // terminator, whatever the length of the channel's name.
        char name[40];
        std::snprintf(name, sizeof(name), "/%s%016llx.sock", kMessageSocketPrefix,
                      static_cast<unsigned long long>(fnv1a64(iChannelName)));
        return folder + name;
    }

    cLocalMessageServer::cLocalMessageServer(std::string iChannelName, tReceiver iReceiver)
        : fChannelName(std::move(iChannelName)), fReceiver(std::move(iReceiver))
    {
    }

    cLocalMessageServer::~cLocalMessageServer()
    {
        if (fThread.joinable())
        {
            // Wakes serve() through the pipe; the descriptors may be closed only after the join,
            // as the thread still waits on them.
            const char stop = 1;
            (void)!::write(fWakePipe[1], &stop, 1);
            fThread.join();
        }
        for (int descriptor : {fListenDescriptor, fWakePipe[0], fWakePipe[1]})
            if (descriptor >= 0)
                ::close(descriptor);
        // The number outlives the close above and serves as the sign that start() put its socket
        // in place. A failed start resets it to -1, so the socket of another holder stays.
        if (fListenDescriptor >= 0)
            ::unlink(fSocketPath.c_str());
    }

    bool cLocalMessageServer::start(std::string& oError)
    {
        fSocketPath = localMessageSocketPath(fChannelName, &oError);
        const cLocalSocketAddress address(fSocketPath);
        if (fSocketPath.empty() || !address.isValid())
        {
            // When the folder was the trouble, localMessageSocketPath() has already given the
            // reason, which is kept.
            if (oError.empty())
                oError = "socket path too long: " + fSocketPath;
            return false;
        }
        if (::pipe2(fWakePipe, O_CLOEXEC) != 0)
        {
            oError = "cannot create a pipe: " + errorText(errno);
            return false;
        }
        fListenDescriptor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fListenDescriptor < 0)
        {
            oError = "cannot create a socket: " + errorText(errno);
            return false;
        }
        // Bound and listening under a name of its own first, then put in place at once: the socket
        // at the channel's path always takes connections, so one that refuses is a dead one's.
        const std::string pending = fSocketPath + "." + std::to_string(static_cast<long long>(::getpid()));
        // The name ends in the process id, as in "msg-<hash>.sock.1234", so sweeps that look for
        // ".sock" at the end pass it over. A leftover of that name is removed first, because bind
        // fails on a name that exists.
        const cLocalSocketAddress pendingAddress(pending);
        ::unlink(pending.c_str());
        // The order matters: the rename comes last, so clients find the socket only once it
        // listens and has its narrowed rights. The rename also replaces an older socket file in
        // one step.
        if (!pendingAddress.isValid() || ::bind(fListenDescriptor, pendingAddress.get(), pendingAddress.size()) != 0 ||
            ::listen(fListenDescriptor, 8) != 0 || ::chmod(pending.c_str(), 0600) != 0 ||
            ::rename(pending.c_str(), fSocketPath.c_str()) != 0)
        {
            oError = "cannot listen on " + fSocketPath + ": " + errorText(errno);
            ::unlink(pending.c_str());
            ::close(fListenDescriptor);
            // Keeps the destructor from closing the descriptor again and from removing the
            // channel's socket.
            fListenDescriptor = -1;
            return false;
        }
        fThread = std::thread([this] { serve(); });
        return true;
    }

    void cLocalMessageServer::serve()
    {
        while (waitReadableUnlessWoken(fListenDescriptor, fWakePipe[0]))
        {
            const int peer = ::accept4(fListenDescriptor, nullptr, nullptr, SOCK_CLOEXEC);
            // A connection that could not be taken is no reason to stop serving.
            if (peer < 0)
                continue;
            ucred credentials{};
            socklen_t length = sizeof(credentials);
            std::string text;
            // The user id comes from the kernel, not from the peer's text, and nothing is read
            // from a peer of another user.
            const bool sameUser = ::getsockopt(peer, SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0 &&
                                  credentials.uid == ::geteuid();
            const bool complete = sameUser && readText(peer, text);
            ::close(peer);
            // The peer is closed by now, so its connection does not stay open while the receiver
            // works. An empty text is what socketRefusesConnection() leaves when it connects and
            // closes unread, and it must not reach the receiver.
            if (complete && !text.empty() && fReceiver)
                fReceiver(text);
        }
    }

    int clearStaleMessageSockets()
    {
        const std::string folder = localSocketFolder();
        return folder.empty() ? 0 : removeStaleEntries(folder, false, kMessageSocketPrefix, SOCK_STREAM).fSockets;
    }

    int sendLocalMessage(const std::string& iChannelName, const std::string& iText)
    {
        std::string why;
        return sendLocalMessage(iChannelName, iText, why);
    }

    int sendLocalMessage(const std::string& iChannelName, const std::string& iText, std::string& oWhy)
    {
        std::string error;
        const std::string path = localMessageSocketPath(iChannelName, &error);
        if (path.empty())
        {
            oWhy = error;
            // Stands for a socket folder that cannot be had, so that the caller gets a nonzero
            // errno value here too.
            return ENOENT;
        }
        const cLocalSocketAddress address(path);
        if (!address.isValid())
        {
            oWhy = "the socket path " + path + " is too long";
            return ENAMETOOLONG;
        }
        const int descriptor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (descriptor < 0)
        {
            oWhy = "cannot create a socket: " + errorText(errno);
            return errno;
        }
        int result = 0;
        if (::connect(descriptor, address.get(), address.size()) != 0)
        {
            result = errno;
            // ENOENT (no socket file) and ECONNREFUSED (a file without a server) both mean that
            // nobody listens and get the longer hint; another error, such as a refused permission,
            // is told by its own text alone.
            oWhy = "nothing takes command lines at " + path + " (" + errorText(result) + ")" +
                   (result == ENOENT || result == ECONNREFUSED ? ": the program that runs does not listen there "
                                                                  "(its log tells why)"
                                                               : "");
        }
        else if (!sendAll(descriptor, iText))
        {
            result = errno;
            oWhy = "cannot send to " + path + ": " + errorText(result);
        }
        ::close(descriptor);
        return result;
    }
}
