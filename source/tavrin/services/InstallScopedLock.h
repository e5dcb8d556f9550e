#pragma once
// One of the 100 inter-process install locks "QVR_Process/00" .. "QVR_Process/99", held by every main
// process while its services object lives, so other processes can tell that it runs. A helper process
// takes none.

#include <memory>
#include <string>

namespace QVR::OS
{
    class cInterProcessLock;
}

class cInterProcessInstallScopedLock
{
public:
    static constexpr int kLockCount = 100;

    // Takes the first free lock; none when all are held or in a helper process.
    cInterProcessInstallScopedLock();
    ~cInterProcessInstallScopedLock();
    cInterProcessInstallScopedLock(const cInterProcessInstallScopedLock&) = delete;
    cInterProcessInstallScopedLock& operator=(const cInterProcessInstallScopedLock&) = delete;

    // The index held, -1 for none.
    int getIndex() const { return fIndex; }

private:
    int fIndex = -1;
    std::unique_ptr<QVR::OS::cInterProcessLock> fLock;
};

// "QVR_Process/%02d"
std::string makeInstallLockName(int iIndex);
