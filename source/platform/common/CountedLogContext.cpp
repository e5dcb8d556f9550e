#include "CountedLogContext.h"

#include "ModelUtils.h"

#include <cmath>
#include <cstring>

namespace
{
    // Releases a site map's try-lock however the block is left.
    struct cTryLockRelease
    {
        std::atomic<int32_t>& fLock;
        ~cTryLockRelease() { fLock.store(0); }
    };
}

cLogContext::cLogContext(const std::shared_ptr<Model::iStore>& iStore, cLogContextCounterMap& ioSiteMap,
                         const char* iName)
    : cLogContext()
{
    if (iName)
        std::strncpy(fName, iName, sizeof(fName) - 1);
    fInstance = iStore ? iStore->getInstanceId() : -1;
    // Linked before anything can throw, so that the destructor unlinks this element.
    link();
    if (!iStore)
        return;

    if (ioSiteMap.fLock.exchange(1) == 1)
    {
        LOG_DEBUG("Skipping a logging context counter iteration in [%s] due to thread contention.", fName);
        return;
    }
    int counterId;
    {
        const cTryLockRelease release{ioSiteMap.fLock};
        const auto found = ioSiteMap.fCounterIds.find(fInstance);
        if (found != ioSiteMap.fCounterIds.end())
            counterId = found->second;
        else
        {
            counterId = Model::findOrCreateFloat(iStore, fName, 0.0f, false);
            ioSiteMap.fCounterIds.emplace(fInstance, counterId);
        }
    }

    // The counter is a public float: anything not a count in range counts as 0.
    const float stored = iStore->getFloat(counterId);
    const uint32_t previous = (std::isfinite(stored) && stored >= 0.0f && stored < 4294967296.0f)
                                  ? static_cast<uint32_t>(stored)
                                  : 0u;
    fCount = (previous + 1u) & 0xFFFFFFu;
    fCounted = true;
    iStore->setFloat(counterId, static_cast<float>(fCount));
}
