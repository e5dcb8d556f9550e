#pragma once
// Named inter-process locks on resources, and the two functions through which the install locks
// of the services object are entered and left.

#include "platform/os/InterProcessLock.h"

#include <memory>
#include <string>

// Holds the system lock of a resource while it lives; released by destruction only.
class cResourceLock
{
public:
    explicit cResourceLock(const std::string& iLockName);
    ~cResourceLock();
    cResourceLock(const cResourceLock&) = delete;
    cResourceLock& operator=(const cResourceLock&) = delete;

    bool enter(int iTimeOutMs);
    bool isTaken() const { return fTaken; }
    const std::string& getName() const { return fName; }

private:
    std::unique_ptr<QVR::OS::cInterProcessLock> fSystemLock;
    bool fTaken = false;
    std::string fName;
};

// "QVR/" + domain + "__" + the resource name with every byte but ASCII letters, digits and "-+.()_ "
// written "%%%02x" of the byte as a signed value ("/" gives "%2f", 0xC3 gives "%ffffffc3").
std::string makeResourceLockName(const char* iDomain, const char* iResourceSpec);
std::string escapeResourceSpecForLock(const char* iResourceSpec);

// The install locks: our inter-process lock stands for the holder of a system lock.
bool enterInterProcessLock(QVR::OS::iInterProcessLock& iHolder, int iTimeOutMs);
void exitInterProcessLock(QVR::OS::iInterProcessLock& iHolder);
