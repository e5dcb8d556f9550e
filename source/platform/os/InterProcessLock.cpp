/*
 * Gives threads and processes exclusive named locks by taking flock on one file per name. enter
 * finds the private lock folder, turns the name into a file name, opens and locks that file, then
 * records the descriptor in a process-wide map; exit drops one holder and, with the last, removes
 * and unlocks the file. The map lets other lock objects on the owning thread join a name already
 * held. fMutex guards one object and is taken before gHeldMutex, which guards the map.
 */
#include "InterProcessLock.h"
#include "NameHash.h"

#include "KnownFolders.h"
#include "LocalSocketFiles.h"
#include "PrivateFolder.h"
#include "SystemError.h"

#include <algorithm>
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
            std::string fPath;
            std::thread::id fOwner;
            int fHolders = 0;
        };

        // enter lets go of this before it waits on a file; otherwise a holder in this process
        // could not get through exit to free the name.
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
            // An inode number is unique only within its device, so both must match. lstat does not
            // follow links, so a symbolic link at the path counts as another file, and a missing
            // file answers false.
            return ::fstat(iDescriptor, &open) == 0 && ::lstat(iPath.c_str(), &named) == 0 &&
                   open.st_dev == named.st_dev && open.st_ino == named.st_ino;
        }
    }

    std::string cInterProcessLock::getLockFolder(std::string* oError)
    {
        std::string folder = environmentValue("QVR_FOLDER_LOCKS");
        std::string error;
        // A folder set by the variable is used or the call fails. Falling back to another place
        // could let two processes lock different files for one name.
        if (!folder.empty())
        {
            folder = pathWithoutTrailingSlash(folder);
            if (preparePrivateFolder(folder, "lock folder", error))
                return folder;
            if (oError != nullptr)
                *oError = error;
            return {};
        }
        tPrivateFolderPlaces places;
        places.fWhat = "lock folder";
        places.fName = "qvr-locks";
        places.fInRuntimeFolder = true;
        if (choosePrivateFolder(places, folder, error))
            return folder;
        if (oError != nullptr)
            *oError = error;
        return {};
    }

    int cInterProcessLock::clearStaleLockFiles()
    {
        const std::string folder = getLockFolder();
        return folder.empty() ? 0 : removeStaleEntries(folder, true, "", 0).fLockFiles;
    }

    std::string cInterProcessLock::fileNameFor(const std::string& iName) { return escapedFileName(iName) + ".lock"; }

    std::string cInterProcessLock::escapedFileName(const std::string& iName)
    {
        std::string escaped;
        for (unsigned char c : iName)
        {
            // Escaping "%" as well keeps names apart: "a/b" becomes "a%2fb", while a name spelled
            // "a%2fb" becomes "a%252fb".
            if (c == '/' || c == '%' || c < 0x20 || c == 0x7f)
            {
                char buffer[4];
                std::snprintf(buffer, sizeof buffer, "%%%02x", c);
                escaped += buffer;
            }
            else
                escaped.push_back(static_cast<char>(c));
        }
        // These two would name folders, so the first dot is escaped: ".." becomes "%2e.".
        if (escaped == "." || escaped == "..")
            escaped = "%2e" + escaped.substr(1);
        const size_t kMaxLength = 200;
        if (escaped.size() > kMaxLength)
        {
            // The hash covers the whole unescaped name, so long names that start alike get
            // different files unless their hashes collide. "~" and 16 hex digits make 217
            // characters, 222 with ".lock".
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

    // An object that already holds the lock answers true without counting again, so one exit
    // undoes repeated enters on it. fMutex stays locked during the wait, so other calls that need
    // it on this object wait too.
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
                // A name in the map is busy, so the single try ends without opening the file and
                // fLastError stays empty.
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
        // Set once outside the loop, so having to open a replaced file again does not extend the
        // wait.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(iTimeOutMs, 0));
        int descriptor = -1;
        for (;;)
        {
            // flock belongs to the open file, so a started program that inherited the descriptor
            // could keep the lock after this process ends; O_CLOEXEC prevents that. O_NOFOLLOW
            // makes the open fail on a symbolic link.
            descriptor = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
            if (descriptor < 0)
            {
                fLastError = failureText("cannot open the lock file", path, errno);
                return false;
            }
            eTry result = tryLock(descriptor, iTimeOutMs < 0);
            // The deadline is checked before the sleep, so the last try can come a little after
            // it: with 25 ms, tries fall at about 0, 10, 20 and 30 ms.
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

        // The previous holder in this process may have unlocked its file but not yet erased its
        // entry. exit does both under this mutex, so waiting here keeps that erase from hitting
        // the new entry.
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
