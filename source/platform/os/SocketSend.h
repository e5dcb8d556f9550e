#pragma once
// Sending all of a message on a connected stream socket, for every conversation on one: both ends
// of a cSocketChild's (the helper programs link none of our libraries) and the local messages.

#include <cerrno>
#include <cstddef>
#include <string>

#include <sys/socket.h>
#include <sys/types.h>

namespace QVR::OS
{
    // False, with errno telling why, once the peer has gone or the socket was shut down. Never
    // raises SIGPIPE.
    inline bool sendAll(int iSocket, const std::string& iBytes)
    {
        size_t sent = 0;
        while (sent < iBytes.size())
        {
            const ssize_t count = ::send(iSocket, iBytes.data() + sent, iBytes.size() - sent, MSG_NOSIGNAL);
            if (count < 0)
            {
                if (errno == EINTR)
                    continue;
                return false;
            }
            sent += static_cast<size_t>(count);
        }
        return true;
    }
}
