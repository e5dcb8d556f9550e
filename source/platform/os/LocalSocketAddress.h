#pragma once
// The address of a Unix socket at a path, for the local socket servers and their clients, whether
// the socket at a path still has a server, and the sockets of a folder.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <dirent.h>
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

    // True only when the socket file at iPath refuses a connection of iType (SOCK_STREAM or
    // SOCK_DGRAM): no process serves it any more. A full queue or any other failure is not a refusal,
    // and the probe never waits (a live server takes the connection and drops it unread).
    inline bool socketRefusesConnection(const std::string& iPath, int iType)
    {
        const cLocalSocketAddress address(iPath);
        if (!address.isValid())
            return false;
        const int descriptor = ::socket(AF_UNIX, iType | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (descriptor < 0)
            return false;
        const bool refused = ::connect(descriptor, address.get(), address.size()) != 0 && errno == ECONNREFUSED;
        ::close(descriptor);
        return refused;
    }

    // The names in iFolder ending in ".sock" that are socket files of this user (anything else is
    // left alone).
    inline std::vector<std::string> ownSocketNames(const std::string& iFolder)
    {
        static const std::string kEnding = ".sock";
        std::vector<std::string> names;
        DIR* folder = ::opendir(iFolder.c_str());
        if (folder == nullptr)
            return names;
        while (const dirent* entry = ::readdir(folder))
        {
            const std::string name = entry->d_name;
            if (name.size() < kEnding.size() || name.compare(name.size() - kEnding.size(), kEnding.size(), kEnding) != 0)
                continue;
            struct stat status{};
            if (::lstat((iFolder + "/" + name).c_str(), &status) == 0 && S_ISSOCK(status.st_mode) &&
                status.st_uid == ::geteuid())
                names.push_back(name);
        }
        ::closedir(folder);
        return names;
    }
}
