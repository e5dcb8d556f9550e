#pragma once
// The operations of the test disk: each passes the gate (DiskGate.h), then does the same on the
// backing folder.

#define FUSE_USE_VERSION 312
#include <fuse.h>

#include <string>

namespace QVR::Test::FuseDisk
{
    struct tPassthroughSettings
    {
        std::string fBacking;     // the folder whose contents the disk shows
        bool fNoLocks = false;    // every flock and fcntl lock answers ENOLCK
        bool fNoSockets = false;  // making a socket file answers EPERM
        int fReadyDescriptor = -1;  // told "ready" once the kernel has started the disk
    };

    fuse_operations passthroughOperations(const tPassthroughSettings& iSettings);
}
