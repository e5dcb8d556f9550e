// The services object's user-resource cache and resource monitors.

#include "ResourceMonitor.h"
#include "TavrinGlobals.h"

#include "platform/common/Exceptions.h"
#include "platform/common/LogUtils.h"

namespace
{
    // Building a std::string from a null pointer is undefined, so null becomes the empty text
    // here.
    std::string orEmptyText(const char* iText) { return iText != nullptr ? iText : ""; }
}

std::shared_ptr<iSharedUserResource> cTavrinGlobals::getSharedUserResourceByKey(const std::string& iKey)
{
    return fUserResourceCache->getEntry(iKey);
}

std::shared_ptr<iSharedUserResource> cTavrinGlobals::getSharedUserResource(int iKind, const char* iDomain,
                                                                           const char* iResourceSpec, bool iFlat,
                                                                           const char* iExtra)
{
    return getSharedUserResourceByKey(makeUserResourceKey(iKind, iDomain, iResourceSpec, iFlat, iExtra));
}

std::string cTavrinGlobals::makeUserResourceKey(int iKind, const char* iDomain, const char* iResourceSpec, bool iFlat,
                                                const char* iExtra)
{
    // Null and "" give the same key, so both lead to the same cache entry.
    return makeUserResourceKeyText(iKind, orEmptyText(iDomain), orEmptyText(iResourceSpec), iFlat,
                                   orEmptyText(iExtra));
}

std::string cTavrinGlobals::makeProcessedUserResourceKey(int iProcessor, const std::string& iArguments,
                                                         const std::string& iSourceKey)
{
    // The check comes before the number is turned into a letter, so an invalid processor throws
    // and cannot produce a key.
    if (iProcessor < eBitmapProcessor_resize || iProcessor > eBitmapProcessor_tint)
        THROW(std::invalid_argument("Invalid bitmap processor: " + std::to_string(iProcessor)));
    // Processor number 1 with arguments "50" on source key "S" gives "S|||b50". The source key
    // stays in front whole, so the result can be the source of a further step.
    return iSourceKey + "|||" + char('a' + iProcessor) + iArguments;
}

void cTavrinGlobals::setResourceCacheMax(int64_t iBytes) { QVR::ResourceCache::setBudget(iBytes); }

// Purging works on this object's cache, while budget, usage and access tick are asked of
// QVR::ResourceCache without an object.
void cTavrinGlobals::purgeResourceCache(int iPercent) { fUserResourceCache->purge(iPercent); }

int64_t cTavrinGlobals::getResourceCacheUsage() { return QVR::ResourceCache::getUsage(); }

int32_t cTavrinGlobals::nextResourceAccessTick() { return QVR::ResourceCache::nextAccessTick(); }

std::shared_ptr<iResourceMonitor> cTavrinGlobals::getResourceMonitor(const std::string& iName,
                                                                     const std::shared_ptr<Model::iStore>& iStore,
                                                                     const std::string& iPrefix,
                                                                     std::vector<std::string> iExtensions)
{
    // Held until the new monitor is in its slot, so two callers with the same name at the same
    // time get one monitor.
    std::lock_guard<std::mutex> hold(fMonitorsMutex);
    // The map holds weak references: a monitor lives as long as its callers keep it, and after
    // that the next call fills the slot anew.
    std::weak_ptr<cResourceMonitor>& slot = fMonitors[iName];
    // A living monitor is returned as it is; store, prefix and extensions of this call are then
    // ignored.
    if (std::shared_ptr<cResourceMonitor> living = slot.lock())
        return living;
    // Read once, when the monitor is made, so adding or removing the settings file does not affect
    // one that is already living.
    const bool trace = isTraceEnabled() || resourceExists("user", "Settings/trace_resource_monitor.txt", false);
    auto monitor = std::make_shared<cResourceMonitor>(fResourceInstance, iStore, iPrefix, std::move(iExtensions), trace);
    slot = monitor;
    return monitor;
}
