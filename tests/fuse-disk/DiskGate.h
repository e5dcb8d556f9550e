#pragma once
// What every operation of the test disk meets before it touches the backing folder: a hold the test
// set, a failure it asked for, the delay of a slow disk. The test changes them through the control
// socket while the disk is mounted.

#include <string>

namespace QVR::Test::FuseDisk
{
    enum class eKind
    {
        kLooks,    // getattr, readdir, open, read and the like
        kChanges,  // write, create, mkdir, rename, fsync and the like
    };
    enum class eDelay
    {
        kNone,
        kFsync,
        kMetadata,
    };

    struct tGateSettings
    {
        int fFsyncDelayMs = 0;
        int fMetadataDelayMs = 0;
    };

    void setUpGate(const tGateSettings& iSettings);

    // 0 to go on, else the negative errno value the operation answers.
    int passGate(eKind iKind, eDelay iDelay = eDelay::kNone);

    // One command of the control socket ("hold 1", "release", "waiting", "fail 5 0", "delays 50 5"),
    // and its answer.
    std::string obeyCommand(const std::string& iCommand);

    // Lets every held operation go on and ends every failure: the disk is to be unmounted.
    void openGate();
}
