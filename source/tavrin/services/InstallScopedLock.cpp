/*
 * Claims the first install lock that can be entered without waiting, trying the indexes from 0
 * upwards, and holds it for the object's lifetime.
 */
#include "InstallScopedLock.h"

#include "AppCommandLine.h"
#include "platform/common/LogUtils.h"
#include "tavrin/resources/ResourceLock.h"

#include <cstdio>

std::string makeInstallLockName(int iIndex)
{
    char name[32];
    // Pads to two digits, so index 7 gives "QVR_Process/07".
    std::snprintf(name, sizeof(name), "QVR_Process/%02d", iIndex);
    return name;
}

cInterProcessInstallScopedLock::cInterProcessInstallScopedLock()
{
    if (isHelperProcess())
    {
        LOG_INFO("Current process is helper. Not taking a cInterProcessInstallScopedLock");
        return;
    }
    for (int index = 0; index < kLockCount; ++index)
    {
        fLock = std::make_unique<QVR::OS::cInterProcessLock>(makeInstallLockName(index));
        if (enterInterProcessLock(*fLock, 0))
        {
            LOG_INFO("Took cInterProcessInstallScopedLock %d", index);
            fIndex = index;
            return;
        }
    }
    // The last lock tried was not entered. The destructor exits whatever fLock points to, so a
    // non-null fLock must mean a held one.
    fLock.reset();
}

cInterProcessInstallScopedLock::~cInterProcessInstallScopedLock()
{
    if (fLock)
        exitInterProcessLock(*fLock);
}
