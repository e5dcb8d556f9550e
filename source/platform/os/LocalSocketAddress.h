#pragma once
// The address of a Unix socket at a path, for the local socket servers and their clients.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace QVR::OS
{
    // An address holds at most 107 bytes of path. A longer path (a lock folder deep below a long
    // temporary folder) is reached through its folder held open: "/proc/self/fd/<n>/<name>" names
    // the same socket for as long as this object lives, so it must outlive the bind or connect.
    class cLocalSocketAddress
    {
    public:
        explicit cLocalSocketAddress(const std::string& iPath)
        {
            std::memset(&fAddress, 0, sizeof(fAddress));
            fAddress.sun_family = AF_UNIX;
            if (iPath.empty())
                return;
            if (iPath.size() < sizeof(fAddress.sun_path))
            {
                std::memcpy(fAddress.sun_path, iPath.c_str(), iPath.size() + 1);
                fValid = true;
                return;
            }
            const size_t slash = iPath.rfind('/');
            if (slash == std::string::npos || slash == 0)
                return;
            fFolder = ::open(iPath.substr(0, slash).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            if (fFolder < 0)
                return;
            const int length = std::snprintf(fAddress.sun_path, sizeof(fAddress.sun_path), "/proc/self/fd/%d/%s",
                                              fFolder, iPath.c_str() + slash + 1);
            fValid = length > 0 && static_cast<size_t>(length) < sizeof(fAddress.sun_path);
        }
        ~cLocalSocketAddress()
        {
            if (fFolder >= 0)
                ::close(fFolder);
        }
        cLocalSocketAddress(const cLocalSocketAddress&) = delete;
        cLocalSocketAddress& operator=(const cLocalSocketAddress&) = delete;

        // False when the path reaches no socket address (its folder cannot be opened, or its name
        // alone is too long).
        bool isValid() const { return fValid; }
        const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&fAddress); }
        socklen_t size() const { return sizeof(fAddress); }

    private:
        sockaddr_un fAddress;
        int fFolder = -1;
        bool fValid = false;
    };
}
