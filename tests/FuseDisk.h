#pragma once
// A disk that answers slowly, locks nothing, refuses sockets or fails, for the tests of what the
// program does on such disks: a FUSE passthrough of a fresh backing folder (tests/fuse-disk), mounted
// on a folder of the test's temporary tree for as long as the object lives. Only root mounts; where
// that, /dev/fuse or the server (libfuse3-dev: scripts/test-packages.txt) is missing, available()
// is false and whyNot() tells why. The server unmounts and ends by itself when the test process is
// gone, however it ended.

#include "TestSupport.h"
#include "platform/os/Spawn.h"

#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

namespace QVR::Test
{
    struct tFuseDiskOptions
    {
        int fFsyncDelayMs = 0;     // each fsync and fdatasync waits this long (a slow stick: 50-300)
        int fMetadataDelayMs = 0;  // each create, mkdir, mknod, rename, unlink, rmdir, link, symlink waits this long
        bool fNoLocks = false;     // every flock and fcntl lock answers ENOLCK ("No locks available", NFS without lockd)
        bool fNoSockets = false;   // making a socket file (bind of a Unix socket) answers EPERM, as sshfs does
    };

    // The server the build made: tests/fuse-disk of the build, beside the test programs' folders.
    inline std::string fuseDiskServerProgram()
    {
        std::error_code error;
        const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
        for (std::filesystem::path folder = program.parent_path(); !error && folder.has_relative_path();
             folder = folder.parent_path())
        {
            const std::filesystem::path server = folder / "fuse-disk" / "fuse-disk-server";
            if (::access(server.c_str(), X_OK) == 0)
                return server.string();
        }
        return "";
    }

    class cFuseDisk
    {
    public:
        explicit cFuseDisk(const tFuseDiskOptions& iOptions = {})
        {
            const std::string here = makeTempDir();
            fFolder = here + "/disk";
            const std::string backing = here + "/disk-backing";
            std::filesystem::create_directories(fFolder);
            std::filesystem::create_directories(backing);
            const std::string server = fuseDiskServerProgram();
            if (::geteuid() != 0)
                fWhyNot = "the FUSE test disk is mounted only by root (this test runs as an ordinary user)";
            else if (::access("/dev/fuse", R_OK | W_OK) != 0)
                fWhyNot = "no FUSE: /dev/fuse is missing or cannot be opened";
            else if (server.empty())
                fWhyNot = "the FUSE test disk's server was not built (libfuse3-dev was missing when the build was "
                          "configured: scripts/test-packages.txt lists it)";
            else
                start(server, backing, iOptions);
        }
        ~cFuseDisk()
        {
            if (fControl < 0)
                return;
            if (fServer > 0)
            {
                release();
                failWith(0, true);
                request("end", false);
                // The server's end closes its side of the socket, after it has unmounted.
                const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
                while (!fServerEnded && std::chrono::steady_clock::now() < until)
                    waitForMessage(std::chrono::seconds(1));
                if (!fServerEnded)
                    ::kill(fServer, SIGKILL);
            }
            if (stillMounted())
                ::umount2(fFolder.c_str(), MNT_DETACH);
            ::close(fControl);
        }
        cFuseDisk(const cFuseDisk&) = delete;
        cFuseDisk& operator=(const cFuseDisk&) = delete;

        bool available() const { return fWhyNot.empty(); }
        const std::string& whyNot() const { return fWhyNot; }
        // The mount point: everything below it goes through the disk.
        const std::string& folder() const { return fFolder; }
        // A fresh folder on the disk.
        std::string makeFolder(const std::string& iName) const
        {
            const std::string folder = fFolder + "/" + iName;
            std::filesystem::create_directories(folder);
            return folder;
        }

        // From now on every operation that changes the disk (write, create, mknod, mkdir, unlink, rmdir,
        // rename, link, symlink, truncate, chmod, chown, utimens, fsync, fallocate), and with iReadsToo
        // every one (getattr, readdir, open, read...), waits until release().
        void hold(bool iReadsToo = false) { request(std::string("hold ") + (iReadsToo ? "1" : "0")); }
        void release() { request("release"); }
        // True once an operation waits on hold() (within the bound).
        bool waitForHeldOperation(std::chrono::milliseconds iBound)
        {
            const auto until = std::chrono::steady_clock::now() + iBound;
            for (;;)
            {
                const std::string waiting = request("waiting");
                if (!waiting.empty() && waiting != "0")
                    return true;
                if (std::chrono::steady_clock::now() >= until)
                    return false;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
        // Every later changing operation (or with iReadsToo every one) answers iErrno (EIO: a failing
        // drive); failWith(0) ends it.
        void failWith(int iErrno, bool iReadsToo = false)
        {
            request("fail " + std::to_string(iErrno) + (iReadsToo ? " 1" : " 0"));
        }
        void setDelays(int iFsyncDelayMs, int iMetadataDelayMs)
        {
            request("delays " + std::to_string(iFsyncDelayMs) + " " + std::to_string(iMetadataDelayMs));
        }

    private:
        void start(const std::string& iServer, const std::string& iBacking, const tFuseDiskOptions& iOptions)
        {
            int ends[2];
            if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0)
            {
                fWhyNot = std::string("no control socket for the FUSE test disk: ") + std::strerror(errno);
                return;
            }
            fControl = ends[0];
            constexpr int kServerEnd = 3;
            QVR::OS::tSpawnSetup setup;
            setup.fHandedOn = {{ends[1], kServerEnd}};
            setup.fNowhere = {0};
            pid_t starter = 0;
            const int startError = QVR::OS::spawnProgram(
                iServer,
                {iBacking, fFolder, std::to_string(kServerEnd), std::to_string(iOptions.fFsyncDelayMs),
                 std::to_string(iOptions.fMetadataDelayMs), iOptions.fNoLocks ? "no-locks" : "locks",
                 iOptions.fNoSockets ? "no-sockets" : "sockets"},
                setup, starter);
            ::close(ends[1]);
            if (startError != 0)
            {
                fWhyNot = "the FUSE test disk's server could not be started: " + std::string(std::strerror(startError));
                return;
            }
            // The program started goes at once, leaving the server it forked to run on its own.
            int status = 0;
            ::waitpid(starter, &status, 0);
            // A generous bound: on a loaded machine the mount and the kernel's first request can take long.
            const std::string started = waitForMessage(std::chrono::seconds(120));
            if (started.rfind("pid ", 0) == 0)
                fServer = pid_t(std::stoi(started.substr(4)));
            const std::string ready = fServer > 0 ? waitForMessage(std::chrono::seconds(120)) : started;
            if (ready != "ready")
            {
                fWhyNot = "the FUSE test disk did not come up: " + (ready.empty() ? std::string("no answer") : ready);
                return;
            }
            if (!mountedOnFolder())
                fWhyNot = "the FUSE test disk said it was mounted, but " + fFolder + " is no mount point";
        }

        bool mountedOnFolder() const
        {
            struct stat mountPoint = {}, above = {};
            return ::stat(fFolder.c_str(), &mountPoint) == 0 &&
                   ::stat(std::filesystem::path(fFolder).parent_path().c_str(), &above) == 0 &&
                   mountPoint.st_dev != above.st_dev;
        }
        // Mounted, or left behind by a server that ended without unmounting ("not connected").
        bool stillMounted() const
        {
            struct stat mountPoint = {};
            return mountedOnFolder() || (::stat(fFolder.c_str(), &mountPoint) != 0 && errno != ENOENT);
        }

        // The next message of the server, "" at its end or the bound.
        std::string waitForMessage(std::chrono::seconds iBound)
        {
            const auto until = std::chrono::steady_clock::now() + iBound;
            for (;;)
            {
                const auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
                pollfd ready{fControl, POLLIN, 0};
                const int polled = left.count() > 0 ? ::poll(&ready, 1, int(left.count())) : 0;
                if (polled < 0 && errno == EINTR)
                    continue;
                if (polled <= 0)
                    return "";
                char message[256];
                const ssize_t got = ::recv(fControl, message, sizeof message, 0);
                if (got < 0 && errno == EINTR)
                    continue;
                if (got <= 0)
                {
                    fServerEnded = true;
                    return "";
                }
                return std::string(message, size_t(got));
            }
        }

        // The server's answer to a command; "" where there is no disk.
        std::string request(const std::string& iCommand, bool iAnswered = true)
        {
            std::lock_guard<std::mutex> hold(fRequestLock);
            if (fServer <= 0 || fServerEnded || ::send(fControl, iCommand.data(), iCommand.size(), MSG_NOSIGNAL) < 0 || !iAnswered)
                return "";
            return waitForMessage(std::chrono::seconds(60));
        }

        std::string fFolder, fWhyNot;
        int fControl = -1;
        pid_t fServer = 0;
        bool fServerEnded = false;
        std::mutex fRequestLock;
    };
}
