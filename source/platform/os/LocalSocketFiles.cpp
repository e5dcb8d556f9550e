/*
 * Decides which folder holds the user's socket files and removes the sockets and lock files that
 * ended processes left behind. The lock folder comes first: a trial bind shows whether it takes
 * sockets, and if it does not, choosePrivateFolder() looks for another with that same trial as its
 * test. The sweeps judge an entry by how it behaves, not by its age: a lock file is stale when its
 * lock can be taken, a socket when it refuses a connection, and in doubt the entry stays. The
 * answers of the trials are kept for the life of the process under a mutex; the sweeps keep
 * nothing between calls.
 */
#include "LocalSocketFiles.h"

#include "InterProcessLock.h"
#include "LocalBroadcast.h"
#include "LocalMessageSocket.h"
#include "LocalSocketAddress.h"
#include "PrivateFolder.h"
#include "SystemError.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <map>
#include <mutex>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace QVR::OS
{
    namespace
    {
        bool endsWith(const std::string& iText, const std::string& iEnding)
        {
            // The size test comes first because the subtraction below would wrap round for a text
            // shorter than the ending, as 1 - 5 would for "a" and ".sock".
            return iText.size() >= iEnding.size() &&
                   iText.compare(iText.size() - iEnding.size(), iEnding.size(), iEnding) == 0;
        }

        // Binds a socket at a name of its own in the folder and removes it again (one a kill left
        // is a message socket nobody serves, which the next start's sweep removes).
        std::string probeSockets(const std::string& iFolder, bool& oLasting)
        {
            // Tells whyNoSocketsIn() whether the answer belongs to the folder and may be
            // remembered.
            oLasting = true;
            static std::atomic<unsigned> sProbe{0};
            // The process id and the counter keep the probes of several processes and threads
            // apart: the first one of process 1234 is "msg-probe-1234-0.sock".
            const std::string path = iFolder + "/" + kMessageSocketPrefix + "probe-" +
                                     std::to_string(static_cast<long long>(::getpid())) + "-" +
                                     std::to_string(sProbe.fetch_add(1)) + kSocketFileEnding;
            const cLocalSocketAddress address(path);
            if (!address.isValid())
                return "socket files cannot be made in " + iFolder + " (its path is too long for a socket)";
            const int descriptor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (descriptor < 0)
            {
                oLasting = false;  // this process's trouble (no descriptors left), not the folder's
                return "cannot create a socket: " + errorText(errno);
            }
            // Stays empty when the bind worked, which is how the callers read success.
            std::string why;
            if (::bind(descriptor, address.get(), address.size()) != 0)
                why = "socket files cannot be made in " + iFolder + " (bind: " + errorText(errno) + ")";
            else
                ::unlink(path.c_str());
            ::close(descriptor);
            return why;
        }

        bool sameFile(const struct stat& iOne, const struct stat& iOther)
        {
            // An inode number is unique only within its device, so both have to match.
            return iOne.st_dev == iOther.st_dev && iOne.st_ino == iOther.st_ino;
        }

        // A lock file nobody holds; holding it now, nobody can take it before it is gone (a
        // newcomer that opened it meanwhile finds it gone from the path and retries).
        bool removeIfUnheld(int iFolder, const char* iName)
        {
            // O_NOFOLLOW refuses a symbolic link under this name, and O_NONBLOCK keeps the open
            // from waiting on something that is no regular file, which the check of the type then
            // turns away.
            const int descriptor = ::openat(iFolder, iName, O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
            if (descriptor < 0)
                return false;
            bool removed = false;
            struct stat open{}, named{};
            // LOCK_NB makes a lock held elsewhere fail at once, so the file of a living holder is
            // left alone and the sweep does not wait for it.
            if (::fstat(descriptor, &open) == 0 && S_ISREG(open.st_mode) && open.st_uid == ::geteuid() &&
                ::flock(descriptor, LOCK_EX | LOCK_NB) == 0)
            {
                // By the time the lock is won, the name may belong to a newer file. If this
                // descriptor has inode 10 and the name now leads to inode 11, the two differ and
                // the newer file stays.
                removed = ::fstatat(iFolder, iName, &named, AT_SYMLINK_NOFOLLOW) == 0 && sameFile(open, named) &&
                          ::unlinkat(iFolder, iName, 0) == 0;
                ::flock(descriptor, LOCK_UN);
            }
            ::close(descriptor);
            return removed;
        }

        // The socket is reached through the folder's descriptor, so the listing never follows a
        // name that changed meanwhile to another folder.
        bool refusesAt(int iFolder, const char* iName, int iType)
        {
            // As large as the path in a socket address. A name that does not fit counts as not
            // refusing; a path cut short is never tried, since it could name another socket.
            char path[sizeof(sockaddr_un::sun_path)];
            const int length = std::snprintf(path, sizeof path, "/proc/self/fd/%d/%s", iFolder, iName);
            return length > 0 && static_cast<size_t>(length) < sizeof path && socketRefusesConnection(path, iType);
        }
    }

    std::string whyNoSocketsIn(const std::string& iFolder)
    {
        // Asked once a process for each folder: a file system holds sockets or it does not.
        static std::mutex sLock;
        static std::map<std::string, std::string> sAnswers;
        // Held during the probe as well, so two threads that ask about the same folder do not both
        // probe it.
        std::lock_guard<std::mutex> hold(sLock);
        auto found = sAnswers.find(iFolder);
        if (found != sAnswers.end())
            return found->second;
        bool lasting = false;
        const std::string why = probeSockets(iFolder, lasting);
        // A passing trouble is not remembered, so the next call probes again. Both lasting answers
        // are kept, the empty one for a folder that takes sockets included.
        if (lasting)
            sAnswers.emplace(iFolder, why);
        return why;
    }

    std::string localSocketFolder(std::string* oError)
    {
        std::string error;
        const std::string lockFolder = cInterProcessLock::getLockFolder(&error);
        if (lockFolder.empty())
        {
            if (oError != nullptr)
                *oError = error;
            return {};
        }
        const std::string why = whyNoSocketsIn(lockFolder);
        if (why.empty())
            return lockFolder;
        tellPrivateFolderNotice("the sockets go to another folder than the lock folder: " + why);
        tPrivateFolderPlaces places;
        places.fWhat = "socket folder";
        places.fName = "qvr-sockets";
        places.fInRuntimeFolder = true;
        // The user id keeps the folders of several users apart in a place they share: user 1000
        // gets "qvr-1000-sockets".
        places.fSharedName = "qvr-" + std::to_string(::geteuid()) + "-sockets";
        // Candidates are put to the same trial as the lock folder, so one that cannot hold sockets
        // either is not chosen.
        places.fServes = whyNoSocketsIn;
        std::string folder;
        if (choosePrivateFolder(places, folder, error))
            return folder;
        if (oError != nullptr)
            *oError = error;
        return {};
    }

    std::string localSocketSubfolder(const std::string& iName, std::string* oError)
    {
        // The reason for a missing parent goes straight into oError, so there is nothing to add
        // below.
        const std::string parent = localSocketFolder(oError);
        if (parent.empty())
            return {};
        const std::string folder = parent + "/" + cInterProcessLock::escapedFileName(iName);
        std::string error;
        if (!prepareOwnPrivateFolder(folder, "socket folder", error))
        {
            if (oError != nullptr)
                *oError = error;
            return {};
        }
        return folder;
    }

    bool socketRefusesConnection(const std::string& iPath, int iType)
    {
        const cLocalSocketAddress address(iPath);
        // Each outcome short of a clear refusal answers false, because callers delete the socket
        // file on true.
        if (!address.isValid())
            return false;
        // SOCK_NONBLOCK makes a connect to a server with a full queue return at once with an error
        // other than a refusal.
        const int descriptor = ::socket(AF_UNIX, iType | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (descriptor < 0)
            return false;
        // errno is read here, before the close can change it.
        const bool refused = ::connect(descriptor, address.get(), address.size()) != 0 && errno == ECONNREFUSED;
        ::close(descriptor);
        return refused;
    }

    std::vector<std::string> ownSocketNames(const std::string& iFolder)
    {
        std::vector<std::string> names;
        DIR* folder = ::opendir(iFolder.c_str());
        // A folder that cannot be opened gives the same empty list as one without sockets.
        if (folder == nullptr)
            return names;
        while (const dirent* entry = ::readdir(folder))
        {
            // The status is that of the entry itself, so a symbolic link to a socket is not
            // listed.
            struct stat status{};
            if (endsWith(entry->d_name, kSocketFileEnding) &&
                ::fstatat(::dirfd(folder), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISSOCK(status.st_mode) && status.st_uid == ::geteuid())
                names.push_back(entry->d_name);
        }
        ::closedir(folder);
        return names;
    }

    tStaleEntries removeStaleEntries(const std::string& iFolder, bool iLockFiles, const std::string& iSocketPrefix,
                                     int iSocketType)
    {
        tStaleEntries removed;
        const int descriptor = ::open(iFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (descriptor < 0)
            return removed;
        // From here the listing owns the descriptor and closedir() closes it; only when
        // fdopendir() fails is it closed by hand. The calls below still use its number, so they
        // must come before closedir().
        DIR* listing = ::fdopendir(descriptor);
        if (listing == nullptr)
        {
            ::close(descriptor);
            return removed;
        }
        while (const dirent* entry = ::readdir(listing))
        {
            const std::string name = entry->d_name;
            if (iLockFiles && endsWith(name, ".lock"))
            {
                // A lock file is done with here, removed or not. Without iLockFiles such a name
                // goes on to the test of the ending below, which passes it over.
                if (removeIfUnheld(descriptor, entry->d_name))
                    ++removed.fLockFiles;
                continue;
            }
            // Type 0 switches the socket half off, for a lock folder that holds no sockets.
            if (iSocketType == 0 || !endsWith(name, kSocketFileEnding) ||
                name.compare(0, iSocketPrefix.size(), iSocketPrefix) != 0)
                continue;
            // The tests go from cheap to costly: type and owner come before the connection
            // attempt, so sockets of other users are not contacted. The removal comes last, and
            // only one that worked is counted.
            struct stat status{};
            // A live server takes the connection (or has its queue full) and drops it unread.
            if (::fstatat(descriptor, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISSOCK(status.st_mode) &&
                status.st_uid == ::geteuid() && refusesAt(descriptor, entry->d_name, iSocketType) &&
                ::unlinkat(descriptor, entry->d_name, 0) == 0)
                ++removed.fSockets;
        }
        ::closedir(listing);
        return removed;
    }

    tStaleEntries clearStaleLockFolder()
    {
        tStaleEntries removed;
        const std::string lockFolder = cInterProcessLock::getLockFolder();
        if (lockFolder.empty())
            return removed;
        const std::string socketFolder = localSocketFolder();
        // Also false when there is no socket folder: its name is then empty, while the lock
        // folder's is known not to be.
        const bool together = socketFolder == lockFolder;
        // One listing serves both kinds when the folders are the same; otherwise this pass takes
        // the lock files alone and the next one the sockets.
        removed = removeStaleEntries(lockFolder, true, kMessageSocketPrefix, together ? SOCK_STREAM : 0);
        if (!together && !socketFolder.empty())
            removed.fSockets += removeStaleEntries(socketFolder, false, kMessageSocketPrefix, SOCK_STREAM).fSockets;
        // The broadcast sockets lie in a subfolder, which the listings above do not enter, so they
        // need a sweep of their own.
        removed.fSockets += clearStaleBroadcastSockets();
        return removed;
    }
}
