// Observer handles, listener registration and the delivery of change notifications, direct in
// the writing thread or queued until the handle's owner drains it.

#include "Exceptions.h"
#include "ModelStoreImpl.h"
#include "TraceScope.h"

#include <algorithm>
#include <stdexcept>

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
            fQueue = std::make_unique<cLockFreeFifo<cNotificationItem*>>(smallestPowerOfTwoAbove(fMaxListeners));
        fBatch.resize(static_cast<size_t>(fMaxListeners));
    }

    cInternalDataPerObserver::~cInternalDataPerObserver()
    {
        // A store that is already gone took its lists with it.
        if (const std::shared_ptr<cStore> store = fStore.lock())
        {
            for (int k = 0; k < fMaxListeners; ++k)
            {
                const cNotificationItem& item = fNotificationItems[k];
                const int id = item.fId.load();
                if (id != -1)
                    store->removeListenerOf(this, id, item.fUserId, item.fObserver);
            }
        }
    }

    tObserverHandle cStore::createObserverHandle(iObserver* iDefaultObserver, bool iDirect, int iMaxListeners)
    {
        return std::make_shared<cInternalDataPerObserver>(shared_from_this(), iDefaultObserver, !iDirect,
                                                          iMaxListeners);
    }

    cInternalDataPerObserver* cStore::ownHandle(const tObserverHandle& iHandle) const
    {
        // Every handle is made by createObserverHandle; fOwner tells whether it is this store's.
        auto* handle = static_cast<cInternalDataPerObserver*>(iHandle.get());
        return handle != nullptr && handle->fOwner == this ? handle : nullptr;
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
        std::vector<cNotificationItem*>& list = direct ? listeners.fDirectListeners : listeners.fQueuedListeners;
        const auto freePlace = std::find(list.begin(), list.end(), nullptr);
        if (freePlace != list.end())
            *freePlace = item;
        else
            list.push_back(item);
        fObjects[iId].fListenerCount.fetch_add(1, std::memory_order_release);
    }

    bool cStore::findRegistration(cObjectListeners& ioObject, const cInternalDataPerObserver* iHandle, int iId,
                                  int iUserId, const iObserver* iObserver, std::vector<cNotificationItem*>*& oList,
                                  size_t& oIndex)
    {
        for (std::vector<cNotificationItem*>* list : {&ioObject.fQueuedListeners, &ioObject.fDirectListeners})
        {
            for (size_t k = 0; k < list->size(); ++k)
            {
                const cNotificationItem* item = (*list)[k];
                if (item != nullptr && item->fHandle == iHandle && item->fId.load() == iId &&
                    item->fUserId == iUserId && (iObserver == nullptr || item->fObserver == iObserver))
                {
                    oList = list;
                    oIndex = k;
                    return true;
                }
            }
        }
        return false;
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

    void cStore::removeRegistration(cInternalDataPerObserver* iHandle, int iId, int iUserId, iObserver* iObserver)
    {
        if (!isValidId(iId))
            return;
        cObjectListeners& listeners = fListeners[iId];
        const QVR::cScopedWriteLock lock(listeners.fListenerLock);
        std::vector<cNotificationItem*>* list = nullptr;
        size_t index = 0;
        if (!findRegistration(listeners, iHandle, iId, iUserId, iObserver, list, index))
            return;
        cNotificationItem* item = (*list)[index];
        bool delivering = false;
        {
            // Under the handle's lock, so that delivery and removal agree on who recycles a record.
            const QVR::cScopedWriteLock handleLock(iHandle->fLock);
            const int32_t state = item->fPending.fetch_or(cNotificationItem::kRemovedFlag, std::memory_order_acq_rel);
            delivering = (state & cNotificationItem::kDeliveringFlag) != 0;
            if ((state & cNotificationItem::kPendingFlag) != 0)
                item->fId.store(-1);  // still queued: its delivery recycles it
            else if (delivering)
            {
                // being delivered: the delivery recycles it when the observer returns
            }
            else
            {
                item->reset();
                iHandle->fNotificationItemsFree.push_back(item);
            }
        }
        (*list)[index] = nullptr;
        fObjects[iId].fListenerCount.fetch_sub(1, std::memory_order_release);
        // The observer may be destroyed as soon as this returns: wait for a delivery that is under
        // way on another thread (outside the locks, which the observer may need).
        if (delivering && iHandle->fDeliveringThread.load(std::memory_order_relaxed) != std::this_thread::get_id())
            while ((item->fPending.load(std::memory_order_acquire) & cNotificationItem::kDeliveringFlag) != 0)
                std::this_thread::yield();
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
        const QVR::cScopedReadLock lock(listeners.fListenerLock);
        std::vector<cNotificationItem*>* list = nullptr;
        size_t index = 0;
        if (findRegistration(listeners, handle, iId, iUserId, iObserver, list, index))
            (*list)[index]->fEnabled.store(iEnable ? 1 : 0);
    }

    void cStore::notifyListeners(const cObjectData& iObject, int iId, bool iMonitored)
    {
        if (iObject.fListenerCount.load(std::memory_order_acquire) == 0 && !iMonitored)
            return;
        cObjectListeners& ioObject = fListeners[iId];
        const QVR::cScopedReadLock lock(ioObject.fListenerLock);
        // Indexed, since a direct observer of this thread may re-enter and grow the list.
        for (size_t k = 0; k < ioObject.fDirectListeners.size(); ++k)
        {
            cNotificationItem* item = ioObject.fDirectListeners[k];
            if (item == nullptr || item->fEnabled.load() == 0)
                continue;
            cTraceScope scope(iMonitored, eLogLevel_Debug);
            scope.begin("Model set direct notification nr %d", static_cast<int>(k));
            item->fObserver->objectChanged(iId, item->fUserId, nullptr);
        }
        if (iMonitored)
            LOG_INFO("Model set queued notifications (%d)", static_cast<int>(ioObject.fQueuedListeners.size()));
        for (cNotificationItem* item : ioObject.fQueuedListeners)
        {
            if (item == nullptr || item->fId.load() == -1 || item->fEnabled.load() == 0)
                continue;
            if ((item->fPending.fetch_or(cNotificationItem::kPendingFlag) & cNotificationItem::kPendingFlag) == 0)
                item->fHandle->fQueue->push(1, &item);  // cannot be full: a record is queued at most once
        }
    }

    int cStore::processNotifications(const tObserverHandle& iHandle)
    {
        cInternalDataPerObserver* handle = ownHandle(iHandle);
        if (handle == nullptr || !handle->fQueue || handle->fQueue->getCount() == 0)
            return 0;
        // The owner drains from one thread at a time, and the queue is safe for several consumers
        // anyway, so the pop needs no lock of the handle.
        const int popped = handle->fQueue->pop(handle->fMaxListeners, handle->fBatch.data());
        // Only compared with the thread that reads it, which always sees its own last store: no
        // ordering is needed, and a relaxed store costs no locked instruction. Restored at the
        // end, so that a drain called from within an observer leaves its caller's mark.
        const std::thread::id outer = handle->fDeliveringThread.load(std::memory_order_relaxed);
        handle->fDeliveringThread.store(std::this_thread::get_id(), std::memory_order_relaxed);
        int delivered = 0;
        for (int k = 0; k < popped; ++k)
        {
            // Each record's flag is cleared just before its own delivery, after the observers
            // before it have run: a change they make to its object is then covered by this
            // delivery, and a removal they make is seen here.
            cNotificationItem* item = handle->fBatch[static_cast<size_t>(k)];
            // Read while the record is still pending: once the flag is clear, a removal on
            // another thread may recycle it.
            const int id = item->fId.load();
            const int userId = item->fUserId;
            iObserver* const observer = item->fObserver;
            const bool enabled = item->fEnabled.load() != 0;
            const bool deliver = enabled && id != -1 && observer != nullptr;
            const int32_t marked = deliver ? cNotificationItem::kDeliveringFlag : 0;
            if ((item->fPending.exchange(marked, std::memory_order_acq_rel) & cNotificationItem::kRemovedFlag) != 0)
            {
                // Removed while it was queued: back to the free records.
                const QVR::cScopedWriteLock lock(handle->fLock);
                item->reset();
                handle->fNotificationItemsFree.push_back(item);
                continue;
            }
            if (!deliver)
                continue;
            observer->objectChanged(id, userId, item);
            const int32_t after = item->fPending.fetch_and(~cNotificationItem::kDeliveringFlag, std::memory_order_acq_rel);
            if ((after & cNotificationItem::kRemovedFlag) != 0 && (after & cNotificationItem::kPendingFlag) == 0)
            {
                // Removed while its observer ran: the removal left the record to this delivery.
                const QVR::cScopedWriteLock lock(handle->fLock);
                item->reset();
                handle->fNotificationItemsFree.push_back(item);
            }
            ++delivered;
        }
        handle->fDeliveringThread.store(outer, std::memory_order_relaxed);
        return delivered;
    }
}
