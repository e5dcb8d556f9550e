#pragma once
// The wait of a socket server's thread: until its socket has something to read, or until its wake
// pipe says the server is going away.

#include <cerrno>

#include <poll.h>

namespace QVR::OS
{
    // True when iDescriptor is readable; false when iWakeDescriptor was written or polling failed.
    inline bool waitReadableUnlessWoken(int iDescriptor, int iWakeDescriptor)
    {
        for (;;)
        {
            pollfd waits[2] = {{iDescriptor, POLLIN, 0}, {iWakeDescriptor, POLLIN, 0}};
            if (::poll(waits, 2, -1) < 0)
            {
                if (errno == EINTR)
                    continue;
                return false;
            }
            if (waits[1].revents != 0)
                return false;
            if ((waits[0].revents & POLLIN) != 0)
                return true;
        }
    }
}
