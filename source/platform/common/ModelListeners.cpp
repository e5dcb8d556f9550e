// Observer handles, listener registration and the delivery of change notifications, direct in
// the writing thread or queued until the handle's owner drains it.

#include "Exceptions.h"
#include "ModelStoreImpl.h"
#include "ReadSections.h"
#include "TraceScope.h"

#include <stdexcept>
#include <vector>

namespace Model
{
    namespace
    {
        int smallestPowerOfTwoAbove(int iValue)
        {
            int capacity = 1;
            while (capacity <= iValue)
                capacity *= 2;
            return capacity;
        }
    }

    void cNotificationItem::reset()
    {
        fId.store(-1);
        fEnabled.store(1);
        fPending.store(0);
        fUserId = 0;
        fObserver = nullptr;
        fHandle = nullptr;
        fLeftInLists = nullptr;
    }

    cListenerList::~cListenerList()
    {
        cBlock* block = fMore.load();
        while (block != nullptr)
        {
            cBlock* next = block->fNext.load();
            delete block;
            block = next;
        }
    }

    void cListenerList::add(cNotificationItem* iItem)
    {
        if (fEmptied > 0)
        {
            if (std::atomic<cNotificationItem*>* place =
                    findPlace([](const cNotificationItem* iOld) { return iOld == nullptr; }))
            {
                place->store(iItem, std::memory_order_release);
                --fEmptied;
                return;
            }
        }
        const int32_t size = fSize.load(std::memory_order_relaxed);
        std::atomic<cNotificationItem*>* place;
        if (size < kInline)
            place = &fInline[size];
        else
        {
            const int32_t inBlock = (size - kInline) % kBlock;
            if (inBlock == 0)
            {
                // A new block is linked before the size grows over it.
                cBlock* block = new cBlock;
                (fLast != nullptr ? fLast->fNext : fMore).store(block, std::memory_order_release);
                fLast = block;
            }
            place = &fLast->fItems[inBlock];
        }
        place->store(iItem, std::memory_order_release);
        fSize.store(size + 1, std::memory_order_release);
    }

    cInternalDataPerObserver::cInternalDataPerObserver(const std::shared_ptr<cStore>& iStore,
                                                       iObserver* iDefaultObserver, bool iQueued, int iMaxListeners)
        : fStore(iStore),
          fOwner(iStore.get()),
          fDefaultObserver(iDefaultObserver),
          fQueued(iQueued),
          fMaxListeners(iMaxListeners <= 0 ? kDefaultMaxListeners : iMaxListeners),
          fNotificationItems(new cNotificationItem[static_cast<size_t>(fMaxListeners)])
    {
        fNotificationItemsFree.reserve(static_cast<size_t>(fMaxListeners));
        for (int k = 0; k < fMaxListeners; ++k)
            fNotificationItemsFree.push_back(&fNotificationItems[k]);
        if (fQueued)
        {
            fQueue = std::make_unique<cLockFreeFifo<cNotificationItem*>>(smallestPowerOfTwoAbove(fMaxListeners));
            fOwnRecords.reset(new cNotificationItem*[static_cast<size_t>(fQueue->getCapacity())]);
            fOwnMask = static_cast<uint32_t>(fQueue->getCapacity() - 1);
        }
    }

    cInternalDataPerObserver::~cInternalDataPerObserver()
    {
        // A store that is already gone took its lists with it.
        if (const std::shared_ptr<cStore> store = fStore.lock())
            store->removeAllListenersOf(this);
    }

    tObserverHandle cStore::createObserverHandle(iObserver* iDefaultObserver, bool iDirect, int iMaxListeners)
    {
        return std::make_shared<cInternalDataPerObserver>(shared_from_this(), iDefaultObserver, !iDirect,
                                                          iMaxListeners);
    }

    void cStore::addListener(const tObserverHandle& iHandle, int iId, int iUserId, iObserver* iObserver, bool iDirect)
    {
        cInternalDataPerObserver* handle = ownHandle(iHandle);
        if (handle == nullptr || !isValidId(iId))
            THROW(std::invalid_argument("addListener: invalid observer handle or object id"));
        const bool direct = !handle->fQueued || iDirect;
        char value[64];
        if (monitoredValueText(iId, value))
            LOG_ERROR("Model Monitor:  %s   addListener() h = %p  userId = %d (value : %s) %s", getName(iId),
                      static_cast<const void*>(handle), iUserId, value, direct ? "direct" : "queued");

        reclaimLimbo(*handle);
        cNotificationItem* item;
        {
            const QVR::cScopedWriteLock lock(handle->fLock);
            if (handle->fNotificationItemsFree.empty())
                THROW(std::runtime_error(
                    "c.fNotificationItemsFree.empty()  (you need to set a higher MaxListeners for this observer)"));
            item = handle->fNotificationItemsFree.back();
            handle->fNotificationItemsFree.pop_back();
        }
        item->fObserver = iObserver != nullptr ? iObserver : handle->fDefaultObserver;
        item->fHandle = handle;
        item->fUserId = iUserId;
        item->fEnabled.store(1);
        item->fPending.store(0);
        item->fId.store(iId);

        cObjectListeners& listeners = fListeners[iId];
        const QVR::cScopedWriteLock lock(listeners.fListenerLock);
        (direct ? listeners.fDirectListeners : listeners.fQueuedListeners).add(item);
        records()[iId].fListenerCount.fetch_add(1, std::memory_order_release);
    }

    std::atomic<cNotificationItem*>* cStore::findRegistration(cObjectListeners& ioObject,
                                                              const cInternalDataPerObserver* iHandle, int iId,
                                                              int iUserId, const iObserver* iObserver,
                                                              cListenerList*& oList)
    {
        for (cListenerList* list : {&ioObject.fQueuedListeners, &ioObject.fDirectListeners})
        {
            std::atomic<cNotificationItem*>* place = list->findPlace([&](const cNotificationItem* iItem) {
                return iItem != nullptr && iItem->fHandle == iHandle && iItem->fId.load() == iId &&
                       iItem->fUserId == iUserId && (iObserver == nullptr || iItem->fObserver == iObserver);
            });
            if (place != nullptr)
            {
                oList = list;
                return place;
            }
        }
        return nullptr;
    }

    void cStore::removeListener(const tObserverHandle& iHandle, int iId, int iUserId, iObserver* iObserver)
    {
        if (cInternalDataPerObserver* handle = ownHandle(iHandle))
            removeListenerOf(handle, iId, iUserId, iObserver);
    }

    void cStore::removeListenerOf(cInternalDataPerObserver* iHandle, int iId, int iUserId, iObserver* iObserver)
    {
        if (!isValidId(iId))
            return;
        char value[64];
        if (monitoredValueText(iId, value))
            LOG_ERROR("Model Monitor:  %s   removeListener() h = %p (value : %s)", getName(iId),
                      static_cast<const void*>(iHandle), value);
        removeRegistration(iHandle, iId, iUserId, iObserver);
    }

    void cStore::removeAllListenersOf(cInternalDataPerObserver* iHandle)
    {
        // Nothing drains a handle that is going away (draining needs a reference to it), so only
        // notifiers may still hold its records. Every registration leaves its list first, then one
        // barrier and wait covers the notifiers of all of them; the records go with the handle.
        std::vector<const void*> objects;
        for (int k = 0; k < iHandle->fMaxListeners; ++k)
        {
            cNotificationItem* item = &iHandle->fNotificationItems[k];
            const int id = item->fId.load();
            if (id == -1 || !isValidId(id))
                continue;
            char value[64];
            if (monitoredValueText(id, value))
                LOG_ERROR("Model Monitor:  %s   removeListener() h = %p (value : %s)", getName(id),
                          static_cast<const void*>(iHandle), value);
            cObjectListeners& listeners = fListeners[id];
            const QVR::cScopedWriteLock lock(listeners.fListenerLock);
            for (cListenerList* list : {&listeners.fQueuedListeners, &listeners.fDirectListeners})
                if (std::atomic<cNotificationItem*>* place =
                        list->findPlace([item](const cNotificationItem* iItem) { return iItem == item; }))
                {
                    list->clear(*place);
                    records()[id].fListenerCount.fetch_sub(1, std::memory_order_release);
                    objects.push_back(list);
                }
        }
        for (const auto& entry : iHandle->fLimbo)
            objects.push_back(entry.second);
        if (!objects.empty())
            QVR::waitForReadSections(objects.data(), objects.size(), QVR::eReadSectionOrder::eNeedsBarrier);
    }

    void cStore::reclaimLimbo(cInternalDataPerObserver& ioHandle)
    {
        std::vector<std::pair<cNotificationItem*, const void*>> waiting;
        {
            const QVR::cScopedWriteLock lock(ioHandle.fLock);
            if (!ioHandle.fNotificationItemsFree.empty() || ioHandle.fLimbo.empty())
                return;
            waiting.swap(ioHandle.fLimbo);
        }
        std::vector<const void*> lists;
        lists.reserve(waiting.size());
        for (const auto& entry : waiting)
            lists.push_back(entry.second);
        // Outside the lock, which the direct observers of those notifiers may need.
        QVR::waitForReadSections(lists.data(), lists.size(), QVR::eReadSectionOrder::eNeedsBarrier);
        const QVR::cScopedWriteLock lock(ioHandle.fLock);
        for (const auto& entry : waiting)
        {
            // Still pending: a queue entry names it, which a drain clears.
            if ((entry.first->fPending.load(std::memory_order_acquire) & cNotificationItem::kPendingFlag) != 0)
                ioHandle.fLimbo.push_back(entry);
            else
            {
                entry.first->reset();
                ioHandle.fNotificationItemsFree.push_back(entry.first);
            }
        }
    }

    void cStore::removeRegistration(cInternalDataPerObserver* iHandle, int iId, int iUserId, iObserver* iObserver)
    {
        if (!isValidId(iId))
            return;
        cObjectListeners& listeners = fListeners[iId];
        cNotificationItem* item;
        bool direct;
        {
            const QVR::cScopedWriteLock lock(listeners.fListenerLock);
            cListenerList* list = nullptr;
            std::atomic<cNotificationItem*>* place =
                findRegistration(listeners, iHandle, iId, iUserId, iObserver, list);
            if (place == nullptr)
                return;
            item = place->load(std::memory_order_relaxed);
            direct = list == &listeners.fDirectListeners;
            list->clear(*place);
            records()[iId].fListenerCount.fetch_sub(1, std::memory_order_release);
        }
        if (!direct)
        {
            // Notifiers only mark and queue a queued record, they never call its observer: the
            // removal does not wait for them, the record waits for them in limbo.
            {
                const QVR::cScopedWriteLock handleLock(iHandle->fLock);
                item->fId.store(-1);  // no more deliveries, nor queueing by new notifiers
                item->fPending.fetch_or(cNotificationItem::kRemovedFlag, std::memory_order_acq_rel);
                if (QVR::isInReadSection(item))
                {
                    // Removed from within its own delivery: put in limbo when the observer returns.
                    item->fLeftInLists = &listeners.fQueuedListeners;
                    item->fPending.fetch_or(cNotificationItem::kLeftToDeliveryFlag, std::memory_order_acq_rel);
                    return;
                }
            }
            // The observer may be destroyed as soon as this returns: wait for a delivery that is
            // under way on another thread (outside the locks, which the observer may need). The
            // exchange that starts a delivery and the change above order themselves.
            QVR::waitForReadSections(item, QVR::eReadSectionOrder::eOrderedByWriter);
            const QVR::cScopedWriteLock handleLock(iHandle->fLock);
            iHandle->fLimbo.emplace_back(item, &listeners.fQueuedListeners);
            return;
        }
        // Notifiers that found a direct record before it left the list may still call it.
        // Outside the lock, which their direct observers may need.
        QVR::waitForReadSections(&listeners.fDirectListeners, QVR::eReadSectionOrder::eNeedsBarrier);
        {
            // Under the handle's lock, so that recycling and registering agree on the free records.
            const QVR::cScopedWriteLock handleLock(iHandle->fLock);
            item->reset();
            iHandle->fNotificationItemsFree.push_back(item);
        }
    }

    void cStore::enableListener(const tObserverHandle& iHandle, int iId, int iUserId, bool iEnable,
                                iObserver* iObserver)
    {
        cInternalDataPerObserver* handle = ownHandle(iHandle);
        if (handle == nullptr || !isValidId(iId))
            return;
        char value[64];
        if (monitoredValueText(iId, value))
            LOG_ERROR("Model Monitor:  %s   enableListener(%s) h = %p (value : %s)", getName(iId),
                      iEnable ? "true" : "false", static_cast<const void*>(handle), value);
        cObjectListeners& listeners = fListeners[iId];
        const QVR::cScopedWriteLock lock(listeners.fListenerLock);
        cListenerList* list = nullptr;
        if (std::atomic<cNotificationItem*>* place = findRegistration(listeners, handle, iId, iUserId, iObserver, list))
            place->load(std::memory_order_relaxed)->fEnabled.store(iEnable ? 1 : 0);
    }

    __attribute__((always_inline)) inline void cInternalDataPerObserver::queue(cNotificationItem* iItem,
                                                                               const QVR::cReadSection& iSection)
    {
        // Neither queue can be full: a record is queued at most once. On the drainer's own records
        // only while fQueue is empty, so that no record queued before (by another thread) comes
        // after it; the drainer alone pops fQueue, so its check sees a push under way too. The
        // caller's section is one on a queued list of this handle's store, which a thread taking
        // over waits for (takeOverQueue): checked inside it, as for the drainer's pops.
        if (__builtin_expect(fDrainer.load(std::memory_order_relaxed) == iSection.thread() &&
                                 fQueue->isEmptyForConsumer(),
                             1))
        {
            const uint32_t end = fOwnEnd.load(std::memory_order_relaxed);
            if (fOwnNext.load(std::memory_order_relaxed) == nullptr && fOwnFirst.load(std::memory_order_relaxed) == end)
                fOwnNext.store(iItem, std::memory_order_relaxed);
            else
            {
                fOwnRecords[end & fOwnMask] = iItem;
                fOwnEnd.store(end + 1, std::memory_order_relaxed);
            }
            return;
        }
        fQueue->pushOne(iItem);
    }

    __attribute__((always_inline)) inline void cStore::queueNotifications(const cObjectListeners& iListeners)
    {
        // In a section on the list: it holds no call out and takes no lock, so that a thread
        // taking over a queue may wait for every such section of the store.
        const QVR::cReadSection section(&iListeners.fQueuedListeners);
        iListeners.fQueuedListeners.forEach([&section](int32_t, cNotificationItem* iItem)
                                                __attribute__((always_inline)) {
            if (iItem->fId.load(std::memory_order_relaxed) == -1 ||
                iItem->fEnabled.load(std::memory_order_relaxed) == 0)
                return;
            if ((iItem->fPending.fetch_or(cNotificationItem::kPendingFlag) & cNotificationItem::kPendingFlag) == 0)
                iItem->fHandle->queue(iItem, section);
        });
    }

    void cStore::notifyDirectListeners(cObjectListeners& ioListeners, int iId, bool iMonitored)
    {
        {
            const QVR::cReadSection section(&ioListeners.fDirectListeners);
            ioListeners.fDirectListeners.forEach([&](int32_t iIndex, cNotificationItem* iItem) {
                if (iItem->fEnabled.load() == 0)
                    return;
                cTraceScope scope(iMonitored, eLogLevel_Debug);
                scope.begin("Model set direct notification nr %d", static_cast<int>(iIndex));
                iItem->fObserver->objectChanged(iId, iItem->fUserId, nullptr);
            });
            if (iMonitored)
            {
                int queued = 0;
                ioListeners.fQueuedListeners.forEach([&](int32_t, cNotificationItem*) { ++queued; });
                LOG_INFO("Model set queued notifications (%d)", queued);
            }
        }
        queueNotifications(ioListeners);
    }

    void cStore::notifyListeners(int iId, bool iMonitored)
    {
        // The size is read outside a section: a registration that comes with the write may or
        // may not hear of it either way.
        cObjectListeners& listeners = fListeners[iId];
        if (__builtin_expect(listeners.fDirectListeners.size() != 0 || iMonitored, 0))
            notifyDirectListeners(listeners, iId, iMonitored);
        else
            queueNotifications(listeners);
    }

    cNotificationItem* cStore::takeOverQueue(cInternalDataPerObserver& ioHandle, const void* iThread)
    {
        const QVR::cScopedWriteLock lock(ioHandle.fLock);
        ioHandle.fDrainer.store(iThread, std::memory_order_relaxed);
        // The last drainer pops in a section on the queue and queues its own records in one on a
        // queued list of the store (queue): once those are over, it sees itself replaced.
        const cStore& store = *ioHandle.fOwner;
        QVR::scObjectArray queuedLists;
        queuedLists.fFirst = &store.fListeners[0].fQueuedListeners;
        queuedLists.fStride = sizeof(cObjectListeners);
        queuedLists.fCount = static_cast<size_t>(store.fMaxObjects);
        QVR::waitForReadSections(ioHandle.fQueue.get(), queuedLists, QVR::eReadSectionOrder::eNeedsBarrier);
        return ioHandle.popAlone();
    }

    __attribute__((always_inline)) inline cNotificationItem* cStore::popNotification(cInternalDataPerObserver& ioHandle,
                                                                                     QVR::cReadSection& ioSection)
    {
        // The owner drains from one thread at a time, usually always the same one: that thread
        // pops alone, without a locked instruction, in a section on the queue (ioSection, open
        // on it). Should two threads drain at once, the one that did not drain last takes over
        // and waits for the other's pop, so no record is taken twice.
        // Checked inside the section: a thread taking over either finds the section or has made
        // its own mark visible here.
        if (__builtin_expect(ioHandle.fDrainer.load(std::memory_order_relaxed) == ioSection.thread(), 1))
            return ioHandle.popAlone();
        // Not in a section on the queue while taking over: another thread taking over at the
        // same time would wait for it.
        ioSection.moveTo(nullptr);
        return takeOverQueue(ioHandle, ioSection.thread());
    }

    void cStore::leaveToLimbo(cInternalDataPerObserver& ioHandle, cNotificationItem* iItem)
    {
        if (QVR::isInReadSection(iItem))
            return;  // an outer delivery of it on this thread does it
        const QVR::cScopedWriteLock lock(ioHandle.fLock);
        ioHandle.fLimbo.emplace_back(iItem, iItem->fLeftInLists);
    }

    __attribute__((always_inline)) inline int cStore::deliver(cInternalDataPerObserver& ioHandle,
                                                              QVR::cReadSection& ioSection, cNotificationItem* iItem)
    {
        // In the record's section before its flag changes, so that a removal that comes after
        // the change below finds the section and waits for it.
        ioSection.moveTo(iItem);
        // Read while the record is still pending: a removal on another thread may put it in
        // limbo, but it becomes free again only once no queue entry names it. The flag is cleared
        // just before the record's own delivery, after the observers before it have run: a
        // change they make to its object is then covered by this delivery, and a removal they
        // make is seen here.
        const int id = iItem->fId.load();
        const int userId = iItem->fUserId;
        iObserver* const observer = iItem->fObserver;
        const bool enabled = iItem->fEnabled.load() != 0;
        const int32_t state = iItem->fPending.exchange(0, std::memory_order_acq_rel);
        // A removed record (in limbo already) is not delivered.
        if ((state & cNotificationItem::kRemovedFlag) != 0 || !enabled || id == -1 || observer == nullptr)
            return 0;
        observer->objectChanged(id, userId, iItem);
        // Removed by this thread while its observer ran (no other thread changes this flag): the
        // removal left the record to this delivery, or to an outer delivery of it on this thread.
        const int32_t after = iItem->fPending.load(std::memory_order_acquire);
        if (__builtin_expect((after & cNotificationItem::kLeftToDeliveryFlag) != 0, 0))
        {
            // Out of the record's section, and in none on the queue while the lock is taken: a
            // thread taking over the queue holds it while it waits for those.
            ioSection.moveTo(nullptr);
            leaveToLimbo(ioHandle, iItem);
        }
        return 1;
    }

    int cStore::deliverMore(cInternalDataPerObserver& ioHandle, int iRemaining)
    {
        int delivered = 0;
        QVR::cReadSection section(ioHandle.fQueue.get());
        while (cNotificationItem* item = popNotification(ioHandle, section))
        {
            delivered += deliver(ioHandle, section, item);
            if (--iRemaining == 0)
                break;
            section.moveTo(ioHandle.fQueue.get());
        }
        return delivered;
    }

    int cStore::processNotifications(const tObserverHandle& iHandle)
    {
        cInternalDataPerObserver* handle = ownHandle(iHandle);
        if (handle == nullptr || !handle->fQueued)
            return 0;
        // The records queued now; those queued while they are delivered wait for the next drain.
        // Taken one at a time, so that a drain called from within an observer takes records of
        // its own and leaves the rest to this one.
        const int queued = handle->queuedCount();
        if (queued <= 0)
            return 0;
        // A section on the queue for each pop, moved to the record for its delivery. The first
        // record here, without a loop, so that no value of one is kept through the observer's
        // call; the others in deliverMore.
        int delivered;
        {
            QVR::cReadSection section(handle->fQueue.get());
            cNotificationItem* item = popNotification(*handle, section);
            if (item == nullptr)
                return 0;
            delivered = deliver(*handle, section, item);
        }
        if (__builtin_expect(queued == 1, 1))
            return delivered;
        return delivered + deliverMore(*handle, queued - 1);
    }
}
