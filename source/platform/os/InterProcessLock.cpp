#include "InterProcessLock.h"
#include "NameHash.h"

#include "KnownFolders.h"
#include "PrivateFolder.h"
#include "SystemError.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <cstdio>
#include <thread>
#include <vector>

#include <dirent.h>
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
            std::string fPath;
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

        // Whether the open file is still the one at the path. The last holder of a lock removes its
        // file while it holds it, so a waiter that then gets the lock holds a file nobody else can
        // open any more and must lock the one at the path instead.
        bool isFileAtPath(int iDescriptor, const std::string& iPath)
        {
            struct stat open{}, named{};
            return ::fstat(iDescriptor, &open) == 0 && ::lstat(iPath.c_str(), &named) == 0 &&
                   open.st_dev == named.st_dev && open.st_ino == named.st_ino;
        }

        bool endsWith(const std::string& iText, const std::string& iEnding)
        {
            return iText.size() >= iEnding.size() &&
                   iText.compare(iText.size() - iEnding.size(), iEnding.size(), iEnding) == 0;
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

    int cInterProcessLock::clearStaleLockFiles()
    {
        const std::string folder = getLockFolder();
        if (folder.empty())
            return 0;
        int cleared = 0;
        DIR* listing = ::opendir(folder.c_str());
        if (listing == nullptr)
            return 0;
        while (const dirent* entry = ::readdir(listing))
        {
            const std::string name = entry->d_name;
            if (!endsWith(name, ".lock"))
                continue;
            const std::string path = folder + "/" + name;
            const int descriptor = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
            if (descriptor < 0)
                continue;
            // Only a file whose lock nobody holds is stale; holding it now, nobody can take it
            // before it is gone (a newcomer that opened it meanwhile finds it gone and retries).
            struct stat info{};
            if (::fstat(descriptor, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid() &&
                tryLock(descriptor, false) == eTry_Taken)
            {
                if (isFileAtPath(descriptor, path) && ::unlink(path.c_str()) == 0)
                    ++cleared;
                ::flock(descriptor, LOCK_UN);
            }
            ::close(descriptor);
        }
        ::closedir(listing);
        return cleared;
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
        const std::string path = folder + "/" + fileNameFor(fName);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(iTimeOutMs, 0));
        int descriptor = -1;
        for (;;)
        {
            descriptor = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
            if (descriptor < 0)
            {
                fLastError = failureText("cannot open the lock file", path, errno);
                return false;
            }
            eTry result = tryLock(descriptor, iTimeOutMs < 0);
            while (result == eTry_Busy && iTimeOutMs > 0 && std::chrono::steady_clock::now() < deadline)
            {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                result = tryLock(descriptor, false);
            }
            if (result != eTry_Taken)
            {
                if (result == eTry_Error)
                    fLastError = failureText("cannot lock", path, errno);
                ::close(descriptor);
                return false;
            }
            if (isFileAtPath(descriptor, path))
                break;
            ::close(descriptor);
        }

        std::lock_guard<std::mutex> held(gHeldMutex);
        tHeldName& entry = heldNames()[fName];
        entry.fDescriptor = descriptor;
        entry.fPath = path;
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
        // Removed while still held, so the lock folder does not fill with the files of ended locks;
        // a waiter that gets this file then finds it gone from the path and takes the path's file.
        if (isFileAtPath(found->second.fDescriptor, found->second.fPath))
            ::unlink(found->second.fPath.c_str());
        ::flock(found->second.fDescriptor, LOCK_UN);
        ::close(found->second.fDescriptor);
        heldNames().erase(found);
    }
}
