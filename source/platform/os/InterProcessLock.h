#pragma once
// Named locks shared by every process of the user.
//
// A lock is an flock on one file per name in a private folder ($QVR_FOLDER_LOCKS, else
// $XDG_RUNTIME_DIR/qvr-locks, else qvr-locks in the user's cache folder: $XDG_CACHE_HOME, or
// ~/.cache when that is unset or not the user's alone; never a shared folder another user could
// fill first; mode 0700 and owned by the user, checked with lstat). flock belongs to the open
// file, not the process, so two locks of one name in one process exclude each other as they do
// across processes, and a process that dies releases its locks. The last holder removes the
// file; files left by processes that died are removed by clearStaleLockFiles. A registry inside
// the process lets the thread that holds a name enter it again with a non-zero time-out (the lock
// then counts its holders), as a system mutex belongs to its thread.
//
// Time-outs: 0 = one try, negative = wait without limit, n > 0 = try every 10 ms for n ms.

#include <mutex>
#include <string>

namespace QVR::OS
{
    class iInterProcessLock
    {
    public:
        virtual ~iInterProcessLock() = default;
        virtual bool enter(int iTimeOutMs) = 0;
        // Leaving a lock that is not held does nothing.
        virtual void exit() = 0;
        virtual bool isHeld() const = 0;
        virtual std::string getName() const = 0;
    };

    class cInterProcessLock : public iInterProcessLock
    {
    public:
        explicit cInterProcessLock(std::string iName);
        ~cInterProcessLock() override;
        cInterProcessLock(const cInterProcessLock&) = delete;
        cInterProcessLock& operator=(const cInterProcessLock&) = delete;

        bool enter(int iTimeOutMs) override;
        void exit() override;
        bool isHeld() const override;
        std::string getName() const override { return fName; }

        // Why the last enter failed other than by a busy lock (folder or file trouble), else empty.
        std::string getLastError() const;

        // The folder of the lock files, created and checked on demand; empty with an error text on failure.
        static std::string getLockFolder(std::string* oError = nullptr);
        // Removes the lock files of the lock folder whose lock nobody holds (left by processes that
        // ended without releasing them); answers how many. A start clears them together with the
        // stale sockets in one listing (clearStaleLockFolder of LocalSocketFiles.h).
        static int clearStaleLockFiles();
        // The file name a lock name maps to: "%" and "/" (and control bytes) written as "%xx";
        // very long names end in a hash so the name fits the file system.
        static std::string fileNameFor(const std::string& iName);
        // The same escaping without the ".lock" ending, for other files kept in the private folders.
        static std::string escapedFileName(const std::string& iName);

    private:
        std::string fName;
        bool fHeld = false;
        std::string fLastError;
        mutable std::mutex fMutex;
    };
}
