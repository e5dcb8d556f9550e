/*
 * Passes short texts between the processes of one user over Unix datagram sockets, with one socket
 * file for each listener in a common folder. A listener binds its socket and reads it on a thread
 * of its own until a byte in a pipe wakes it to stop. A sender lists the folder, skips the names
 * that carry its own process id and sends the text to the remaining sockets one after another. The
 * folder listing is the register of who listens, so a socket file that refuses a connection is
 * deleted.
 */
#include "LocalBroadcast.h"

#include "LocalSocketAddress.h"
#include "LocalSocketFiles.h"
#include "SystemError.h"
#include "WaitReadable.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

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
        // Every socket name of a process starts with its id and a dash.
        std::string ownNamePrefix() { return std::to_string(static_cast<long long>(::getpid())) + "-"; }

        // Takes one datagram; false when it is not a whole text from this user.
        bool receiveText(int iDescriptor, std::string& oText)
        {
            // One byte more than the limit, so a text of 60001 bytes is seen to be too long by its
            // count instead of passing for a whole one of 60000.
            std::vector<char> buffer(cLocalBroadcastListener::kMaxTextBytes + 1);
            iovec part{buffer.data(), buffer.size()};
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
            msghdr message{};
            message.msg_iov = &part;
            message.msg_iovlen = 1;
            message.msg_control = control;
            message.msg_controllen = sizeof(control);
            // MSG_DONTWAIT keeps the thread from blocking here when there is nothing to take after
            // all; blocked in this call it would not notice the wake pipe.
            const ssize_t got = ::recvmsg(iDescriptor, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
            // The failed call is tested first, because the cast below makes sense only for a count
            // of zero or more. Either truncation flag means that something did not fit, and the
            // datagram is then dropped whole.
            if (got < 0 || (message.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0 ||
                static_cast<size_t>(got) > cLocalBroadcastListener::kMaxTextBytes)
                return false;
            // Stays false when no credentials record came along, so a datagram without one is
            // refused.
            bool sameUser = false;
            for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header))
                if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_CREDENTIALS &&
                    header->cmsg_len >= CMSG_LEN(sizeof(ucred)))
                {
                    ucred credentials;
                    // Copied out because the data of a control record need not be aligned for a
                    // ucred.
                    std::memcpy(&credentials, CMSG_DATA(header), sizeof(credentials));
                    sameUser = credentials.uid == ::geteuid();
                }
            if (!sameUser)
                return false;
            oText.assign(buffer.data(), static_cast<size_t>(got));
            return true;
        }
    }

    std::string localBroadcastFolder(std::string* oError) { return localSocketSubfolder("broadcast", oError); }

    cLocalBroadcastListener::cLocalBroadcastListener(tReceiver iReceiver) : fReceiver(std::move(iReceiver)) {}

    cLocalBroadcastListener::~cLocalBroadcastListener()
    {
        // The thread exists only when start() ran to its end; after a failed start there is nobody
        // to wake.
        if (fThread.joinable())
        {
            // The byte ends the wait in serve(). The join has to come before the descriptors are
            // closed, since the thread uses them until it returns.
            const char stop = 1;
            (void)!::write(fWakePipe[1], &stop, 1);
            fThread.join();
        }
        // fDescriptor is set only after a successful bind, so the path removed here is one this
        // object made.
        if (fDescriptor >= 0)
            ::unlink(fSocketPath.c_str());
        for (int descriptor : {fDescriptor, fWakePipe[0], fWakePipe[1]})
            if (descriptor >= 0)
                ::close(descriptor);
    }

    bool cLocalBroadcastListener::start(std::string& oError)
    {
        const std::string folder = localBroadcastFolder(&oError);
        if (folder.empty())
            return false;
        std::random_device random;
        char tag[24];
        // Two draws of eight hex digits make a tag of 16 characters, so several listeners of one
        // process get separate sockets. Process 1234 gets a name like
        // "1234-00c0ffee12345678.sock", and its own broadcasts know it by the "1234-" in front.
        std::snprintf(tag, sizeof(tag), "%08x%08x", random(), random());
        fSocketPath = folder + "/" + ownNamePrefix() + tag + kSocketFileEnding;
        const cLocalSocketAddress address(fSocketPath);
        if (!address.isValid())
        {
            oError = "socket path too long: " + fSocketPath;
            return false;
        }
        if (::pipe2(fWakePipe, O_CLOEXEC) != 0)
        {
            oError = "cannot create a pipe: " + errorText(errno);
            return false;
        }
        const int descriptor = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (descriptor < 0)
        {
            oError = "cannot create a socket: " + errorText(errno);
            return false;
        }
        // Credentials are asked for before the bind gives the socket a name, so that no datagram
        // can arrive without the record receiveText() insists on.
        const int on = 1;
        // The socket file is made with the umask's rights; the private folder keeps other users out.
        if (::setsockopt(descriptor, SOL_SOCKET, SO_PASSCRED, &on, sizeof(on)) != 0 ||
            ::bind(descriptor, address.get(), address.size()) != 0)
        {
            oError = "cannot listen on " + fSocketPath + ": " + errorText(errno);
            ::close(descriptor);
            return false;
        }
        ::chmod(fSocketPath.c_str(), 0600);
        // Stored before the thread starts, because serve() reads the descriptor and the pipe
        // without a lock.
        fDescriptor = descriptor;
        fThread = std::thread([this] { serve(); });
        return true;
    }

    void cLocalBroadcastListener::serve()
    {
        while (waitReadableUnlessWoken(fDescriptor, fWakePipe[0]))
        {
            std::string text;
            // A refused datagram is used up and the loop goes on. The receiver is tested because
            // calling an empty std::function throws, which would end the process from this thread.
            if (receiveText(fDescriptor, text) && fReceiver)
                fReceiver(text);
        }
    }

    namespace
    {
        // Bounds the one wait sendTo() grants a listener. Listeners are served in turn, so five
        // with full queues can hold a broadcast up for about ten seconds.
        constexpr int kFullQueueWaitMs = 2000;

        // 0 when the text was handed to the socket, else an errno value. A listener whose queue is
        // full gets a little time to catch up.
        int sendTo(const std::string& iPath, const std::string& iText)
        {
            const cLocalSocketAddress address(iPath);
            if (!address.isValid())
                return ENAMETOOLONG;
            const int descriptor = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            if (descriptor < 0)
                return errno;
            int result = 0;
            if (::connect(descriptor, address.get(), address.size()) != 0)
                result = errno;
            // Goes round only while result is 0. An interrupted send is tried again at once, the
            // first full queue is waited for and tried again, and a second full queue or another
            // error ends the loop with its errno value.
            for (bool waited = false; result == 0;)
            {
                if (::send(descriptor, iText.data(), iText.size(), MSG_DONTWAIT | MSG_NOSIGNAL) >= 0)
                    break;
                result = errno;
                if (result == EINTR)
                    result = 0;
                else if (result == EAGAIN && !waited)
                {
                    // The answer of poll is not needed: whether room came or the time ran out, the
                    // next send decides.
                    pollfd wait{descriptor, POLLOUT, 0};
                    ::poll(&wait, 1, kFullQueueWaitMs);
                    waited = true;
                    result = 0;
                }
            }
            ::close(descriptor);
            return result;
        }
    }

    int clearStaleBroadcastSockets()
    {
        // A datagram socket is bound as its file is made: one that refuses has no process.
        const std::string folder = localBroadcastFolder();
        return folder.empty() ? 0 : removeStaleEntries(folder, false, "", SOCK_DGRAM).fSockets;
    }

    int broadcastToOtherProcesses(const std::string& iText, std::string* oError)
    {
        auto fail = [oError](const std::string& iReason) {
            if (oError != nullptr)
                *oError = iReason;
            return -1;
        };
        // Tested before the folder is listed, so a text that is too long reaches nobody rather
        // than some.
        if (iText.size() > cLocalBroadcastListener::kMaxTextBytes)
            return fail("text of " + std::to_string(iText.size()) + " bytes is longer than a broadcast carries");
        std::string error;
        const std::string folder = localBroadcastFolder(&error);
        if (folder.empty())
            return fail(error);
        const std::string own = ownNamePrefix();
        // 0 is a proper answer, given when nobody else listens; -1 is kept for a broadcast that
        // could not begin.
        int reached = 0;
        for (const std::string& name : ownSocketNames(folder))
        {
            // The dash makes the match exact: process 12 looks for "12-", which does not fit a
            // socket of process 123.
            if (name.compare(0, own.size(), own) == 0)
                continue;
            const std::string path = folder + "/" + name;
            // A failure at one listener does not end the broadcast. Only a refusal costs a socket
            // its file; a queue that stays full merely leaves that listener uncounted.
            const int result = sendTo(path, iText);
            if (result == 0)
                ++reached;
            else if (result == ECONNREFUSED)
                ::unlink(path.c_str());  // nobody reads it any more: its process has gone
        }
        return reached;
    }
}
