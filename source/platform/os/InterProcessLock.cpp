#include "InterProcessLock.h"
#include "NameHash.h"

#include "KnownFolders.h"
#include "PrivateFolder.h"
#include "SystemError.h"

#include <cerrno>
#include <chrono>
#include <map>
#include <cstdio>
#include <thread>
#include <vector>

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
            return preparePrivateFolder(iFolder, "lock folder", oError);
        }

        // prepareFolder for a folder whose parent is this user's alone: what stands at its name and
        // is not this user's folder (left by a run as another user, or planted) is put aside, so
        // the locks get a folder of their own again.
        bool prepareOwnFolder(const std::string& iFolder, std::string& oError)
        {
            struct stat info{};
            if (::lstat(iFolder.c_str(), &info) == 0 && (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()))
            {
                std::string aside;
                for (int attempt = 0; attempt < 100; ++attempt)
                {
                    aside = iFolder + ".not-ours-" + std::to_string(attempt);
                    struct stat existing{};
                    if (::lstat(aside.c_str(), &existing) != 0 && errno == ENOENT)
                        break;
                }
                if (::rename(iFolder.c_str(), aside.c_str()) != 0)
                {
                    oError = failureText("cannot put aside the lock folder that is not this user's", iFolder, errno);
                    return false;
                }
            }
            return prepareFolder(iFolder, oError);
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
        if (!folder.empty())
        {
            while (folder.size() > 1 && folder.back() == '/')
                folder.pop_back();
            if (prepareFolder(folder, error))
                return folder;
            if (oError != nullptr)
                *oError = error;
            return {};
        }
        // Never a folder that others may write to, such as /tmp (another user could make the lock
        // folder first and so keep this user from every lock, pipe and socket), nor another user's
        // (a root process with the user's runtime folder would leave a folder the user cannot use):
        // the runtime folder, else the cache folder, else ~/.cache (XDG_CACHE_HOME may name a
        // shared folder such as /tmp), whichever is first this user's alone.
        std::vector<std::string> parents;
        const std::string runtime = environmentValue("XDG_RUNTIME_DIR");
        if (!runtime.empty() && runtime[0] == '/')
            parents.push_back(runtime);
        std::string cache, homeCache;
        if (getUserCacheHome(cache) && prepareParents(cache, error))
            parents.push_back(cache);
        if (getHomeCacheFolder(homeCache) && homeCache != cache && prepareParents(homeCache, error))
            parents.push_back(homeCache);
        std::string refused;
        for (std::string parent : parents)
        {
            while (parent.size() > 1 && parent.back() == '/')
                parent.pop_back();
            if (!isOwnPrivateFolder(parent))
            {
                refused += (refused.empty() ? "" : ", ") + parent;
                continue;
            }
            folder = parent + "/qvr-locks";
            if (prepareOwnFolder(folder, error))
                return folder;
        }
        if (oError != nullptr)
        {
            if (!error.empty())
                *oError = error;
            else if (!refused.empty())
                *oError = "no folder of this user for the locks (" + refused +
                          (refused.find(',') == std::string::npos ? " is" : " are") +
                          " not this user's alone)";
            else
                *oError = "no folder of this user for the locks (no XDG_RUNTIME_DIR or home folder)";
        }
        return {};
    }

    std::string cInterProcessLock::getPrivateSubfolder(const std::string& iName, std::string* oError)
    {
        const std::string parent = getLockFolder(oError);
        if (parent.empty())
            return {};
        const std::string folder = parent + "/" + escapedFileName(iName);
        std::string error;
        if (!prepareOwnFolder(folder, error))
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
