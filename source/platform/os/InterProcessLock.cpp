#include "InterProcessLock.h"
#include "NameHash.h"

#include "KnownFolders.h"
#include "SystemError.h"

#include <cerrno>
#include <chrono>
#include <map>
#include <cstdio>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace QVR::OS
{
    namespace
    {
        // The names this process holds: one open file per name, shared by the holders on its thread.
        struct tHeldName
        {
            int fDescriptor = -1;
            std::thread::id fOwner;
            int fHolders = 0;
        };

        std::mutex gHeldMutex;
        std::map<std::string, tHeldName>& heldNames()
        {
            static std::map<std::string, tHeldName> names;
            return names;
        }

        std::string failureText(const char* iWhat, const std::string& iPath, int iError)
        {
            return std::string(iWhat) + " " + iPath + ": " + errorText(iError);
        }

        bool prepareFolder(const std::string& iFolder, std::string& oError)
        {
            if (::mkdir(iFolder.c_str(), 0700) != 0 && errno != EEXIST)
            {
                oError = failureText("cannot create the lock folder", iFolder, errno);
                return false;
            }
            struct stat info{};
            if (::lstat(iFolder.c_str(), &info) != 0)
            {
                oError = failureText("cannot inspect the lock folder", iFolder, errno);
                return false;
            }
            // Another user's folder, or a link planted in a shared /tmp, must not receive our locks.
            if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid())
            {
                oError = "the lock folder " + iFolder + " is not a folder owned by this user";
                return false;
            }
            if ((info.st_mode & 077) != 0 && ::chmod(iFolder.c_str(), 0700) != 0)
            {
                oError = failureText("cannot make the lock folder private", iFolder, errno);
                return false;
            }
            return true;
        }

        // The folders down to iFolder, those missing made private to the user as the XDG
        // convention asks of the cache folder.
        bool prepareParents(const std::string& iFolder, std::string& oError)
        {
            for (size_t slash = iFolder.find('/', 1); ; slash = iFolder.find('/', slash + 1))
            {
                const std::string part = iFolder.substr(0, slash);
                if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
                {
                    oError = failureText("cannot create the folder", part, errno);
                    return false;
                }
                if (slash == std::string::npos)
                    return true;
            }
        }

        // One flock attempt per call; EWOULDBLOCK means busy.
        enum eTry
        {
            eTry_Taken,
            eTry_Busy,
            eTry_Error,
        };

        eTry tryLock(int iDescriptor, bool iBlock)
        {
            for (;;)
            {
                if (::flock(iDescriptor, LOCK_EX | (iBlock ? 0 : LOCK_NB)) == 0)
                    return eTry_Taken;
                if (errno == EINTR)
                    continue;
                return errno == EWOULDBLOCK ? eTry_Busy : eTry_Error;
            }
        }
    }

    std::string cInterProcessLock::getLockFolder(std::string* oError)
    {
        std::string folder = environmentValue("QVR_FOLDER_LOCKS");
        std::string error;
        if (folder.empty())
        {
            // Never a name in a shared folder such as /tmp: another user could make it first and
            // so keep this user from every lock, pipe and socket.
            std::string runtime = environmentValue("XDG_RUNTIME_DIR");
            std::string cache;
            if (!runtime.empty() && runtime[0] == '/')
                folder = runtime + "/qvr-locks";
            else if (getUserCacheHome(cache) && prepareParents(cache, error))
                folder = cache + "/qvr-locks";
            else
            {
                if (oError != nullptr)
                    *oError = error.empty() ? "no folder of this user for the locks (no XDG_RUNTIME_DIR or home folder)"
                                            : error;
                return {};
            }
        }
        while (folder.size() > 1 && folder.back() == '/')
            folder.pop_back();
        if (!prepareFolder(folder, error))
        {
            if (oError != nullptr)
                *oError = error;
            return {};
        }
        return folder;
    }

    std::string cInterProcessLock::getPrivateSubfolder(const std::string& iName, std::string* oError)
    {
        const std::string parent = getLockFolder(oError);
        if (parent.empty())
            return {};
        const std::string folder = parent + "/" + escapedFileName(iName);
        std::string error;
        if (!prepareFolder(folder, error))
        {
            if (oError != nullptr)
                *oError = error;
            return {};
        }
        return folder;
    }

    std::string cInterProcessLock::fileNameFor(const std::string& iName) { return escapedFileName(iName) + ".lock"; }

    std::string cInterProcessLock::escapedFileName(const std::string& iName)
    {
        std::string escaped;
        for (unsigned char c : iName)
        {
            if (c == '/' || c == '%' || c < 0x20 || c == 0x7f)
            {
                char buffer[4];
                std::snprintf(buffer, sizeof buffer, "%%%02x", c);
                escaped += buffer;
            }
            else
                escaped.push_back(static_cast<char>(c));
        }
        if (escaped == "." || escaped == "..")
            escaped = "%2e" + escaped.substr(1);
        const size_t kMaxLength = 200;
        if (escaped.size() > kMaxLength)
        {
            char hash[24];
            std::snprintf(hash, sizeof hash, "~%016llx", static_cast<unsigned long long>(fnv1a64(iName)));
            escaped = escaped.substr(0, kMaxLength) + hash;
        }
        return escaped;
    }

    cInterProcessLock::cInterProcessLock(std::string iName) : fName(std::move(iName)) {}

    cInterProcessLock::~cInterProcessLock() { exit(); }

    bool cInterProcessLock::isHeld() const
    {
        std::lock_guard<std::mutex> lock(fMutex);
        return fHeld;
    }

    std::string cInterProcessLock::getLastError() const
    {
        std::lock_guard<std::mutex> lock(fMutex);
        return fLastError;
    }

    bool cInterProcessLock::enter(int iTimeOutMs)
    {
        std::lock_guard<std::mutex> lock(fMutex);
        if (fHeld)
            return true;
        fLastError.clear();
        {
            std::lock_guard<std::mutex> held(gHeldMutex);
            auto found = heldNames().find(fName);
            if (found != heldNames().end())
            {
                // The holding thread enters again at once; one try fails whoever holds the name.
                if (iTimeOutMs != 0 && found->second.fOwner == std::this_thread::get_id())
                {
                    ++found->second.fHolders;
                    fHeld = true;
                    return true;
                }
                if (iTimeOutMs == 0)
                    return false;
            }
        }

        std::string error;
        std::string folder = getLockFolder(&error);
        if (folder.empty())
        {
            fLastError = error;
            return false;
        }
        std::string path = folder + "/" + fileNameFor(fName);
        int descriptor = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (descriptor < 0)
        {
            fLastError = failureText("cannot open the lock file", path, errno);
            return false;
        }

        eTry result = tryLock(descriptor, iTimeOutMs < 0);
        if (result == eTry_Busy && iTimeOutMs > 0)
        {
            auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(iTimeOutMs);
            while (result == eTry_Busy && std::chrono::steady_clock::now() < deadline)
            {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                result = tryLock(descriptor, false);
            }
        }
        if (result != eTry_Taken)
        {
            if (result == eTry_Error)
                fLastError = failureText("cannot lock", path, errno);
            ::close(descriptor);
            return false;
        }

        std::lock_guard<std::mutex> held(gHeldMutex);
        tHeldName& entry = heldNames()[fName];
        entry.fDescriptor = descriptor;
        entry.fOwner = std::this_thread::get_id();
        entry.fHolders = 1;
        fHeld = true;
        return true;
    }

    void cInterProcessLock::exit()
    {
        std::lock_guard<std::mutex> lock(fMutex);
        if (!fHeld)
            return;
        fHeld = false;
        std::lock_guard<std::mutex> held(gHeldMutex);
        auto found = heldNames().find(fName);
        if (found == heldNames().end())
            return;
        if (--found->second.fHolders > 0)
            return;
        // The lock file stays: removing it would let a waiter lock an unlinked file while a newcomer locks a new one.
        ::flock(found->second.fDescriptor, LOCK_UN);
        ::close(found->second.fDescriptor);
        heldNames().erase(found);
    }
}
