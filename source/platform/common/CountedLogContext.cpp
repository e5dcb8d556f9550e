#include "CountedLogContext.h"

#include "LogUtils.h"
#include "ModelUtils.h"

#include <cmath>
#include <cstring>
#include <exception>

namespace
{
    // Releases a site map's try-lock however the block is left.
    struct cTryLockRelease
    {
        std::atomic<int32_t>& fLock;
        ~cTryLockRelease() { fLock.store(0); }
    };

    // The counter object's id, or -1 when the store cannot hold it (it is full): the site then stays
    // uncounted on that store for good, since a store never frees an object. Contexts open in
    // destructors and in callbacks that must not throw, so a full store never fails one.
    int makeCounter(const std::shared_ptr<Model::iStore>& iStore, const char* iName)
    {
        try
        {
            return Model::findOrCreateFloat(iStore, iName, 0.0f, false);
        }
        catch (const std::exception& error)
        {
            LOG_ERROR("logging context [%s] stays uncounted: %s", iName, error.what());
            return -1;
        }
    }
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
            counterId = makeCounter(iStore, fName);
            ioSiteMap.fCounterIds.emplace(fInstance, counterId);
        }
    }
    if (counterId < 0)
        return;

    // The counter is a public float: anything not a count in range counts as 0.
    const float stored = iStore->getFloat(counterId);
    const uint32_t previous = (std::isfinite(stored) && stored >= 0.0f && stored < 4294967296.0f)
                                  ? static_cast<uint32_t>(stored)
                                  : 0u;
    fCount = (previous + 1u) & 0xFFFFFFu;
    fCounted = true;
    iStore->setFloat(counterId, static_cast<float>(fCount));
}
