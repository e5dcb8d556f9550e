#pragma once
// The socket files of this user's processes: the folder they go in, whether the socket at a path
// still has a server, and the one sweep of the lock folder at a start.
//
// The sockets go in the lock folder where its file system holds socket files; where it does not
// (bind answers EPERM, as sshfs does), in a private folder of this user's own that does, chosen and
// checked as the lock folder is ("qvr-sockets" in the runtime or cache folder, else
// "qvr-<uid>-sockets" in $TMPDIR or /tmp).

#include <string>
#include <vector>

namespace QVR::OS
{
    // Every socket file of the program ends so.
    constexpr const char* kSocketFileEnding = ".sock";

    // The folder of the sockets (and named pipes) of this user's processes; empty with the reason
    // on failure.
    std::string localSocketFolder(std::string* oError = nullptr);
    // A folder of that name inside it, created and checked as the lock folder is; empty with the
    // reason on failure.
    std::string localSocketSubfolder(const std::string& iName, std::string* oError = nullptr);
    // Empty when a socket file can be made in iFolder, else why not.
    std::string whyNoSocketsIn(const std::string& iFolder);

    // True only when the socket file at iPath refuses a connection of iType (SOCK_STREAM or
    // SOCK_DGRAM): no process serves it any more. A full queue or any other failure is not a
    // refusal, and the probe never waits (a live server takes the connection and drops it unread).
    bool socketRefusesConnection(const std::string& iPath, int iType);

    // The names in iFolder ending in ".sock" that are socket files of this user (anything else is
    // left alone).
    std::vector<std::string> ownSocketNames(const std::string& iFolder);

    struct tStaleEntries
    {
        int fLockFiles = 0;
        int fSockets = 0;
    };
    // In one listing of iFolder, by its descriptor: removes (when iLockFiles) the ".lock" files of
    // this user whose lock nobody holds, and (when iSocketType is not 0) this user's sockets whose
    // names begin with iSocketPrefix and end in ".sock" that refuse a connection of iSocketType.
    tStaleEntries removeStaleEntries(const std::string& iFolder, bool iLockFiles, const std::string& iSocketPrefix,
                                     int iSocketType);

    // What ended processes left at a start: the stale lock files and message sockets of the lock
    // folder (one listing; the socket folder's own where the sockets go elsewhere) and the stale
    // broadcast sockets.
    tStaleEntries clearStaleLockFolder();
}
