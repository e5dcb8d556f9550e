// The server of the FUSE test disk (tests/FuseDisk.h): mounts a passthrough of a backing folder and
// serves it until the test says "end" on the control socket or the test process is gone (the socket
// reads its end), then unmounts. Arguments: backing folder, mount point, the control socket's
// descriptor, the fsync delay and the metadata delay in ms, "locks" or "no-locks", "sockets" or
// "no-sockets".

#include "DiskGate.h"
#include "PassthroughOperations.h"

#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace
{
    using namespace QVR::Test::FuseDisk;

    void say(int iControl, const std::string& iText) { ::send(iControl, iText.data(), iText.size(), MSG_NOSIGNAL); }

    // Answers the test's commands until it ends the disk or is gone, then unmounts, which ends the loop.
    void serveControl(int iControl, std::string iMountPoint)
    {
        char command[256];
        for (;;)
        {
            const ssize_t got = ::recv(iControl, command, sizeof command - 1, 0);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0 || std::string(command, size_t(got)) == "end")
                break;
            say(iControl, obeyCommand(std::string(command, size_t(got))));
        }
        openGate();
        // A file still open on the disk (a program the test left running) keeps it busy: detached, it
        // is gone from the folder at once and ends once that file is closed.
        if (::umount2(iMountPoint.c_str(), 0) != 0)
            ::umount2(iMountPoint.c_str(), MNT_DETACH);
    }
}

int main(int iCount, char** iArguments)
{
    if (iCount != 8)
    {
        std::fprintf(stderr, "usage: %s backing mount-point control-fd fsync-ms metadata-ms locks|no-locks "
                             "sockets|no-sockets\n", iArguments[0]);
        return 2;
    }
    tPassthroughSettings settings;
    settings.fBacking = iArguments[1];
    const std::string mountPoint = iArguments[2];
    const int control = std::atoi(iArguments[3]);
    settings.fReadyDescriptor = control;
    settings.fNoLocks = std::string(iArguments[6]) == "no-locks";
    settings.fNoSockets = std::string(iArguments[7]) == "no-sockets";
    tGateSettings gate;
    gate.fFsyncDelayMs = std::atoi(iArguments[4]);
    gate.fMetadataDelayMs = std::atoi(iArguments[5]);
    setUpGate(gate);
    // The modes the kernel sends are already masked with the caller's umask.
    ::umask(0);
    // The server leaves the test's process tree: a test run that kills a hung test with all its
    // descendants does not take the server with it before it has unmounted.
    const pid_t server = ::fork();
    if (server < 0)
        return 1;
    if (server > 0)
        ::_exit(0);
    ::setsid();

    const std::string options = "default_permissions,allow_other,fsname=qvr-test-disk,subtype=qvr-test-disk";
    const char* fuseArguments[] = {iArguments[0], "-o", options.c_str()};
    fuse_args arguments = FUSE_ARGS_INIT(3, const_cast<char**>(fuseArguments));
    const fuse_operations operations = passthroughOperations(settings);
    fuse* disk = fuse_new(&arguments, &operations, sizeof operations, nullptr);
    if (disk == nullptr)
    {
        say(control, "error: the disk could not be set up");
        return 1;
    }
    if (fuse_mount(disk, mountPoint.c_str()) != 0)
    {
        say(control, "error: the disk could not be mounted on " + mountPoint + ": " + std::strerror(errno));
        fuse_destroy(disk);
        return 1;
    }
    say(control, "pid " + std::to_string(::getpid()));
    std::thread(serveControl, control, mountPoint).detach();
    fuse_set_signal_handlers(fuse_get_session(disk));
    // Many threads: an operation held by the test must not hold up the others.
    fuse_loop_config* loop = fuse_loop_cfg_create();
    fuse_loop_cfg_set_max_threads(loop, 256);
    fuse_loop_cfg_set_idle_threads(loop, 8);
    fuse_loop_mt(disk, loop);
    fuse_loop_cfg_destroy(loop);
    fuse_remove_signal_handlers(fuse_get_session(disk));
    fuse_unmount(disk);
    fuse_destroy(disk);
    ::_exit(0);
}
