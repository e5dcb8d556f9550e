// The store's tracing aid: selection of monitored objects by name fragments, the counters, and
// the value texts of the monitor's log lines.

#include "ModelSecrets.h"
#include "ModelStoreImpl.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <unordered_map>

namespace Model
{
    // ---- inline reads of cFloatWrap, repointed while any store is monitored

    const std::atomic<uint64_t> gSlowPathWord{0};

    namespace
    {
        struct cInlineReads
        {
            std::mutex fLock;  // also orders the monitors' transitions
            std::unordered_map<tInlineRead*, const std::atomic<uint64_t>*> fReads;
        };

        // Never destroyed: wraps of process-lifetime objects may detach during static destruction.
        cInlineReads& inlineReads()
        {
            static cInlineReads* const sReads = new cInlineReads;
            return *sReads;
        }

        const std::atomic<uint64_t>* readTarget(const std::atomic<uint64_t>* iRecordWord)
        {
            return gMonitoringStores.load(std::memory_order_relaxed) == 0 ? iRecordWord : &gSlowPathWord;
        }
    }

    void attachInlineRead(tInlineRead& ioRead, const cObjectData& iRecord)
    {
        cInlineReads& reads = inlineReads();
        const std::lock_guard<std::mutex> lock(reads.fLock);
        reads.fReads[&ioRead] = &iRecord.fFloatWord;
        ioRead.store(readTarget(&iRecord.fFloatWord), std::memory_order_relaxed);
    }

    void detachInlineRead(tInlineRead& ioRead)
    {
        cInlineReads& reads = inlineReads();
        const std::lock_guard<std::mutex> lock(reads.fLock);
        reads.fReads.erase(&ioRead);
        ioRead.store(&gSlowPathWord, std::memory_order_relaxed);
    }

    void formatMonitorValue(uint64_t iWord, char (&oText)[64])
    {
        if (cValue::isFloat(iWord))
        {
            std::snprintf(oText, sizeof oText, "%g", static_cast<double>(cValue::decodeFloat(iWord)));
            return;
        }
        const cString* string = cValue::decodeString(iWord);
        const int length = string ? string->length() : 0;
        int used = std::snprintf(oText, sizeof oText, "%d ", length);
        used = std::min(std::max(used, 0), static_cast<int>(sizeof oText) - 1);
        const int room = static_cast<int>(sizeof oText) - 1 - used;
        const int copied = string ? string->copyTo(oText + used, room) : 0;
        oText[used + copied] = '\0';
    }

    void cStore::monitorValueText(int iId, uint64_t iWord, char (&oText)[64])
    {
        if (isHiddenFromMonitor(getName(iId)))
        {
            std::snprintf(oText, sizeof oText, "%s", kRedactedValue);
            return;
        }
        formatMonitorValue(iWord, oText);
    }

    void cStore::currentValueText(int iId, char (&oText)[64])
    {
        if (isHiddenFromMonitor(getName(iId)))
        {
            std::snprintf(oText, sizeof oText, "%s", kRedactedValue);
            return;
        }
        cObjectData& object = records()[iId];
        int slot;
        formatMonitorValue(holdCurrentWord(object, slot), oText);
        if (slot >= 0)
            releaseSlot(object, slot);
    }

    bool cStore::monitoredValueText(int iId, char (&oText)[64])
    {
        if (!fMonitorEnabled.load(std::memory_order_relaxed) || !isMonitored(iId))
            return false;
        currentValueText(iId, oText);
        return true;
    }

    void cStore::setMonitorFilters(bool iEnable, const std::vector<std::string>* iFilters)
    {
        if (!iEnable)
            switchMonitor(false);
        std::shared_ptr<cMonitorSelection> selection;
        if (iEnable && iFilters != nullptr)
        {
            selection = std::make_shared<cMonitorSelection>();
            selection->fFilters = *iFilters;
        }
        std::atomic_store(&fMonitorSelection, selection);
        if (iEnable)
            switchMonitor(true);
    }

    bool cStore::setMonitorEnabled(bool iEnable) { return switchMonitor(iEnable); }

    bool cStore::switchMonitor(bool iEnable)
    {
        // Under the inline reads' lock, so that transitions and the repointing of reads keep one order.
        cInlineReads& reads = inlineReads();
        const std::lock_guard<std::mutex> lock(reads.fLock);
        const bool was = fMonitorEnabled.exchange(iEnable);
        if (was == iEnable)
            return was;
        refreshReadLimit();
        const int32_t before = gMonitoringStores.fetch_add(iEnable ? 1 : -1);
        // The first monitor sends every inline read to its store, the last one lets them read inline again.
        if (before == (iEnable ? 0 : 1))
            for (const auto& read : reads.fReads)
                read.first->store(readTarget(read.second), std::memory_order_relaxed);
        return was;
    }

    bool cStore::isMonitored(int iId) { return monitorSelects(iId, true); }

    bool cStore::monitorSelects(int iId, bool iUseCache)
    {
        if (!fMonitorEnabled.load() || !isValidId(iId))
            return false;
        const std::shared_ptr<cMonitorSelection> selection = std::atomic_load(&fMonitorSelection);
        if (!selection)
            return true;
        if (iUseCache)
        {
            const std::lock_guard<std::mutex> lock(selection->fCacheLock);
            const auto found = selection->fCache.find(iId);
            if (found != selection->fCache.end())
                return found->second;
        }
        const char* name = getName(iId);
        const bool selected = std::any_of(selection->fFilters.begin(), selection->fFilters.end(),
                                          [name](const std::string& iFragment) {
                                              return std::strstr(name, iFragment.c_str()) != nullptr;
                                          });
        if (iUseCache)
        {
            const std::lock_guard<std::mutex> lock(selection->fCacheLock);
            selection->fCache.emplace(iId, selected);
        }
        return selected;
    }
}
