#pragma once
// The address of a Unix socket at a path, for the local socket servers and their clients.

#include <cstring>
#include <string>

#include <sys/socket.h>
#include <sys/un.h>

namespace QVR::OS
{
    // False when the path does not fit into the address.
    inline bool makeLocalSocketAddress(const std::string& iPath, sockaddr_un& oAddress)
    {
        std::memset(&oAddress, 0, sizeof(oAddress));
        oAddress.sun_family = AF_UNIX;
        if (iPath.size() >= sizeof(oAddress.sun_path))
            return false;
        std::memcpy(oAddress.sun_path, iPath.c_str(), iPath.size() + 1);
        return true;
    }
}
