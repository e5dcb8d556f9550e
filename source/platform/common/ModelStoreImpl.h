#pragma once
// The store's implementation types, shared by ModelStore.cpp, ModelListeners.cpp and
// ModelMonitor.cpp. Code that holds the concrete store may include it too.

#include "LockFreeFifo.h"
#include "Model.h"
#include "ModelObjectData.h"
#include "ReadSections.h"
#include "ReentrantReadWriteLock.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace Model
{
    class cStore;
    class cInternalDataPerObserver;

    // Immutable reference-counted bytes, allocated in one block with their header. The two
    // process-wide values (zero-length and the empty text) are never freed.
    class cString final : public iString
    {
    public:
        static cString* make(const void* iBytes, int iLength);
        static cString* zeroLength();
        static cString* emptyText();

        bool equals(const iRefCounted* iOther) const override;
        bool equalBytes(const cString& iOther) const
        {
            return &iOther == this ||
                   (iOther.fLength == fLength && std::memcmp(bytes(), iOther.bytes(), static_cast<size_t>(fLength)) == 0);
        }
        void addRef() override;
        void release() override;
        int length() const override { return fLength; }
        void toStdString(std::string& oText) const override;
        int copyTo(void* oBuffer, int iMaxBytes) const override;
        const char* bytes() const { return reinterpret_cast<const char*>(this + 1); }

    private:
        cString(int iLength, bool iPermanent) : fLength(iLength), fPermanent(iPermanent) {}
        ~cString() override = default;
        static void operator delete(void* iBlock) { ::operator delete(iBlock); }

        std::atomic<int32_t> fRefCount{1};
        int32_t fLength;
        bool fPermanent;
    };

    class cNotificationItem
    {
    public:
        // fPending bits. Removal of a queued record and its delivery each change the word with
        // one atomic operation, so exactly one of them sees the other: a delivery that comes
        // later skips the removed record. A delivery is a read section on its record: a removal
        // on another thread waits for it to end, so no observer is called once its removal has
        // returned. A removal made by the delivering thread itself sets kLeftToDeliveryFlag: the
        // delivery puts the record in limbo (cInternalDataPerObserver::fLimbo) when it ends.
        static constexpr int32_t kPendingFlag = 1;
        static constexpr int32_t kRemovedFlag = 2;
        static constexpr int32_t kLeftToDeliveryFlag = 4;

        void reset();

        // First: a delivery reaches it at the record's own address, which it keeps through the
        // observer's call anyway.
        std::atomic<int32_t> fPending{0};
        std::atomic<int32_t> fEnabled{1};
        std::atomic<int32_t> fId{-1};
        int32_t fUserId = 0;
        iObserver* fObserver = nullptr;
        cInternalDataPerObserver* fHandle = nullptr;
        // The queued list of a record that a removal left to its delivery (kLeftToDeliveryFlag),
        // set and read by that thread alone: a delivery keeps no id through its observer's call.
        const void* fLeftInLists = nullptr;
    };

    // The registrations of one object in one mode. Notifiers read it without a lock, in a read
    // section on the list; writers change it under the object's listener lock. Places never move
    // (the first ones are inline, more come in linked blocks that live as long as the list) and
    // are reused; a removal empties its place and recycles the record only once the notifiers
    // that may have seen it have left their sections.
    class cListenerList
    {
    public:
        cListenerList() = default;
        ~cListenerList();
        cListenerList(const cListenerList&) = delete;
        cListenerList& operator=(const cListenerList&) = delete;

        // Calls iVisit(index, record) for each registration; reads the size at every step, as a
        // direct observer of this thread may add to the list meanwhile. One loop with one call of
        // iVisit, so that the visit is inlined once, and few values kept through it.
        template <typename tVisit>
        __attribute__((always_inline)) void forEach(tVisit iVisit) const
        {
            const std::atomic<cNotificationItem*>* place = fInline;
            for (int32_t k = 0; k < fSize.load(std::memory_order_acquire); ++k, ++place)
            {
                if (__builtin_expect(k >= kInline && (k - kInline) % kBlock == 0, 0))
                {
                    // Past the inline places or a block: the next block, linked before the size
                    // grew over it.
                    const std::atomic<cBlock*>& next = k == kInline ? fMore : cBlock::ofPlacesEnd(place)->fNext;
                    place = next.load(std::memory_order_acquire)->fItems;
                }
                if (cNotificationItem* item = place->load(std::memory_order_acquire))
                    iVisit(k, item);
            }
        }

        // Writers only (but size), under the listener lock.
        void add(cNotificationItem* iItem);
        // The first place whose record satisfies iMatch (null ones included), or null.
        template <typename tMatch>
        std::atomic<cNotificationItem*>* findPlace(tMatch iMatch)
        {
            const int32_t size = fSize.load(std::memory_order_relaxed);
            int32_t k = 0;
            for (; k < kInline && k < size; ++k)
                if (iMatch(fInline[k].load(std::memory_order_relaxed)))
                    return &fInline[k];
            for (cBlock* block = fMore.load(std::memory_order_relaxed); block != nullptr && k < size;
                 block = block->fNext.load(std::memory_order_relaxed))
                for (int32_t place = 0; place < kBlock && k < size; ++place, ++k)
                    if (iMatch(block->fItems[place].load(std::memory_order_relaxed)))
                        return &block->fItems[place];
            return nullptr;
        }
        void clear(std::atomic<cNotificationItem*>& ioPlace)
        {
            ioPlace.store(nullptr, std::memory_order_release);
            ++fEmptied;
        }
        // Readers may ask too: a place counted here is visible.
        int32_t size() const { return fSize.load(std::memory_order_acquire); }

    private:
        static constexpr int32_t kInline = 2;
        static constexpr int32_t kBlock = 16;
        struct cBlock
        {
            std::atomic<cNotificationItem*> fItems[kBlock] = {};
            std::atomic<cBlock*> fNext{nullptr};

            static const cBlock* ofPlacesEnd(const std::atomic<cNotificationItem*>* iEnd)
            {
                return reinterpret_cast<const cBlock*>(iEnd - kBlock);  // fItems comes first
            }
        };

        std::atomic<cNotificationItem*> fInline[kInline] = {};
        std::atomic<int32_t> fSize{0};
        std::atomic<cBlock*> fMore{nullptr};
        cBlock* fLast = nullptr;  // writers only: the last block, where the list grows
        int32_t fEmptied = 0;     // writers only: places emptied and not yet reused
    };

    // The listener lists of one object, kept apart from the values so that these stay one cache
    // line per object. The lock is taken by writers of the lists only. Two whole lines: an
    // object's lists share none with its neighbour's, and its place in the array is its id shifted.
    struct alignas(64) cObjectListeners
    {
        QVR::cReentrantReadWriteLock fListenerLock;
        cListenerList fDirectListeners;
        cListenerList fQueuedListeners;
    };

    class cInternalDataPerObserver final : public iObserverHandle
    {
    public:
        cInternalDataPerObserver(const std::shared_ptr<cStore>& iStore, iObserver* iDefaultObserver, bool iQueued,
                                 int iMaxListeners);
        ~cInternalDataPerObserver() override;

        std::weak_ptr<cStore> fStore;
        const cStore* fOwner;  // identity only, for checking that a handle is used with its own store
        iObserver* fDefaultObserver;
        bool fQueued;
        int fMaxListeners;
        QVR::cReentrantReadWriteLock fLock;  // always taken exclusively; guards the free records
        std::unique_ptr<cNotificationItem[]> fNotificationItems;
        std::vector<cNotificationItem*> fNotificationItemsFree;
        // Removed queued records, with the queued lists they were in: notifiers that found one
        // before its removal may still mark and queue it (never call it), so it becomes free
        // again only after they are done and no queue entry of it is left. Guarded by fLock.
        std::vector<std::pair<cNotificationItem*, const void*>> fLimbo;
        std::unique_ptr<cLockFreeFifo<cNotificationItem*>> fQueue;
        // The records that the drainer queued itself while fQueue was empty, oldest first: one
        // alone in fOwnNext when there was none before it, one store to queue it and one to take
        // it, the others in a ring of fQueue's size. Only the drainer reads and changes them (a
        // thread taking over waits for it first), without a locked instruction; other threads
        // read them for a count. The queues read as one, fOwnNext first, then the ring, then
        // fQueue, as nothing else enters the ring or fQueue before them.
        std::atomic<cNotificationItem*> fOwnNext{nullptr};
        std::unique_ptr<cNotificationItem*[]> fOwnRecords;
        uint32_t fOwnMask = 0;
        std::atomic<uint32_t> fOwnFirst{0};
        std::atomic<uint32_t> fOwnEnd{0};
        // The thread that drained last: it pops (and queues on its own records) without a locked
        // instruction, in a read section on fQueue (on a queued list of the store, for its own
        // records); any other thread takes over under fLock and waits for such a pop or push
        // under way.
        std::atomic<const void*> fDrainer{nullptr};  // cReadSection::thread

        // Queues a record that its caller has just marked pending, inside iSection, the caller's
        // innermost read section.
        void queue(cNotificationItem* iItem, const QVR::cReadSection& iSection);
        // For the loop of a drain, which pops alone but while it takes over: at least the records
        // queued now.
        int queuedCount() const
        {
            const int next = fOwnNext.load(std::memory_order_acquire) != nullptr ? 1 : 0;
            const uint32_t first = fOwnFirst.load(std::memory_order_acquire);
            return next + static_cast<int>(fOwnEnd.load(std::memory_order_acquire) - first) +
                   fQueue->getCountForConsumer();
        }
        // The first record of the queues, or null, for the thread that pops alone.
        __attribute__((always_inline)) cNotificationItem* popAlone()
        {
            cNotificationItem* item = fOwnNext.load(std::memory_order_relaxed);
            if (item != nullptr)
            {
                fOwnNext.store(nullptr, std::memory_order_relaxed);
                return item;
            }
            const uint32_t first = fOwnFirst.load(std::memory_order_relaxed);
            if (first != fOwnEnd.load(std::memory_order_relaxed))
            {
                item = fOwnRecords[first & fOwnMask];
                fOwnFirst.store(first + 1, std::memory_order_relaxed);
            }
            else
                fQueue->popExclusive(1, &item);
            return item;
        }
    };

    class cMidiScratchPad final : public iMidiScratchPad
    {
    public:
        cMidiScratchPad() : fFifo(kMidiScratchPadCapacity) {}
        void clear() override;
        bool push(const PlugWrap::cMidiEvent& iEvent) override;
        bool pop(PlugWrap::cMidiEvent& oEvent) override;
        int getCount() override;

    private:
        cLockFreeFifo<PlugWrap::cMidiEvent> fFifo;
    };

    // The monitor's selection: the name fragments and the answers computed from them. Replaced as
    // a whole; readers keep the one they started with.
    struct cMonitorSelection
    {
        std::vector<std::string> fFilters;
        std::mutex fCacheLock;
        std::unordered_map<int, bool> fCache;
    };

    // At most 63 characters: "%g" of a float, or "<length> <raw bytes>" of a string.
    void formatMonitorValue(uint64_t iWord, char (&oText)[64]);

    class cStore final : public iStore, public std::enable_shared_from_this<cStore>
    {
        struct cPassKey
        {
        };

    public:
        // The only way to make a store: its object records follow it in the same block.
        static std::shared_ptr<cStore> make(int iMaxObjects);
        cStore(int iMaxObjects, cPassKey);
        ~cStore() override;
        cStore(const cStore&) = delete;
        cStore& operator=(const cStore&) = delete;

        int declare(const char* iName, int iKind) override;
        int find(const char* iName) override;
        int getMaxObjects() override { return fMaxObjects; }
        int getNumObjects() override { return fNumObjects.load(std::memory_order_acquire); }
        const char* getName(int iId) override;
        int getKind(int iId) override;
        void setFloat(int iId, float iValue) override;
        void setString(int iId, const void* iBytes, int iLength) override;
        void getString(int iId, std::string& oText) override;
        int getStringBytes(int iId, void* oBuffer, int iMaxBytes) override;
        int getStringLength(int iId) override;

        void addListener(const tObserverHandle& iHandle, int iId, int iUserId, iObserver* iObserver,
                         bool iDirect) override;
        void removeListener(const tObserverHandle& iHandle, int iId, int iUserId, iObserver* iObserver) override;
        void enableListener(const tObserverHandle& iHandle, int iId, int iUserId, bool iEnable,
                            iObserver* iObserver) override;
        int processNotifications(const tObserverHandle& iHandle) override;
        tObserverHandle createObserverHandle(iObserver* iDefaultObserver, bool iDirect, int iMaxListeners) override;

        int getNumStores() override;
        int getInstanceId() override { return fInstanceId; }
        void getFloatInAllStores(int iId, std::vector<float>& oValues) override;
        void getStringInAllStores(int iId, std::vector<std::string>& oValues) override;
        void setFloatInAllStores(int iId, float iValue) override;
        void setStringInAllStores(int iId, const char* iText) override;

        void setMonitorFilters(bool iEnable, const std::vector<std::string>* iFilters) override;
        bool setMonitorEnabled(bool iEnable) override;
        // Sets the store's monitor switch and keeps gMonitoringStores in step; gives the old state.
        bool switchMonitor(bool iEnable);
        bool isMonitored(int iId) override;
        int getMonitoredSetCount() override { return fMonitoredSetCount.load(); }
        int getMonitoredGetCount() override { return fMonitoredGetCount.load(); }
        void resetMonitoredSetCount() override { fMonitoredSetCount.store(0); }
        void resetMonitoredGetCount() override { fMonitoredGetCount.store(0); }

        std::shared_ptr<iMidiScratchPad> getMidiScratchPad() override { return fMidiScratchPad; }
        tNamedValue getNamedValue(const std::string& iName) override;
        void setNamedValue(const std::string& iName, tNamedValue iValue) override;

        // removeListener for a handle that no shared pointer reaches any more.
        void removeListenerOf(cInternalDataPerObserver* iHandle, int iId, int iUserId, iObserver* iObserver);
        // Every registration of a handle that is going away.
        void removeAllListenersOf(cInternalDataPerObserver* iHandle);
        cObjectView viewObject(int iId) const;

    private:
        // Under the registry lock: iPrepare with the number of stores, then iVisit for every store that
        // holds an object of iId's name (store index, store, its id there).
        void visitStoresHolding(int iId, const std::function<void(size_t)>& iPrepare,
                                const std::function<void(size_t, cStore&, int)>& iVisit);
        bool isValidId(int iId) const
        {
            return static_cast<uint32_t>(iId) < static_cast<uint32_t>(fNumObjects.load(std::memory_order_acquire));
        }
        // The records follow the store (see make) at the distance the interface's inline read
        // expects: no pointer of their own to load first.
        static constexpr size_t recordsOffset();
        cObjectData* records() { return reinterpret_cast<cObjectData*>(reinterpret_cast<char*>(this) + recordsOffset()); }
        const cObjectData* records() const
        {
            return reinterpret_cast<const cObjectData*>(reinterpret_cast<const char*>(this) + recordsOffset());
        }
        // Reader protocol of the two-slot ring: holds the current slot until releaseSlot.
        void removeRegistration(cInternalDataPerObserver* iHandle, int iId, int iUserId, iObserver* iObserver);
        // Frees the records in limbo that no notifier reaches any more and no queue entry names.
        static void reclaimLimbo(cInternalDataPerObserver& ioHandle);
        int acquireSlot(cObjectData& ioObject);
        void releaseSlot(cObjectData& ioObject, int iSlot);
        int claimFreeSlot(cObjectData& ioObject);
        // The current value's word: the float word, or the current slot's string, which is then held
        // (oSlot >= 0) until releaseSlot.
        uint64_t holdCurrentWord(cObjectData& ioObject, int& oSlot);
        // Stores iWord (a float, or a string this call takes a reference of) unless it equals the
        // current value, then notifies.
        void writeValue(int iId, uint64_t iWord);
        // After a change of iId that has listeners or is monitored.
        void notifyListeners(int iId, bool iMonitored);
        // The direct observers and the monitor's line, then the queued records: apart from the
        // queued records' hot path, which has no call to keep values through.
        __attribute__((noinline)) void notifyDirectListeners(cObjectListeners& ioListeners, int iId, bool iMonitored);
        // Marks and queues the queued registrations of an object.
        static void queueNotifications(const cObjectListeners& iListeners);
        template <typename tFunction>
        auto readString(int iId, tFunction iRead) -> decltype(iRead(static_cast<const cString*>(nullptr)));

        bool monitorSelects(int iId, bool iUseCache);
        // Out of line, so the unmonitored read stays a few instructions.
        __attribute__((noinline, cold)) void monitorFloatRead(int iId);
        // getFloat past the read bound: an id out of range, one declared by another thread whose
        // bound this thread has not seen yet, or a store whose monitor is on.
        __attribute__((noinline)) float getFloatChecked(int iId) override;
        // fInlineReadLimit from the object count and the monitor's switch; called after either changed.
        void refreshReadLimit();
        // The monitor's text of a value of iId: formatMonitorValue, or the placeholder for an object
        // whose values never reach the log (secrets, key events).
        void monitorValueText(int iId, uint64_t iWord, char (&oText)[64]);
        void currentValueText(int iId, char (&oText)[64]);
        // True, with the current value's text, when the monitor selects iId.
        bool monitoredValueText(int iId, char (&oText)[64]);
        cInternalDataPerObserver* ownHandle(const tObserverHandle& iHandle) const
        {
            // Every handle is made by createObserverHandle; fOwner tells whether it is this store's.
            auto* handle = static_cast<cInternalDataPerObserver*>(iHandle.get());
            return handle != nullptr && handle->fOwner == this ? handle : nullptr;
        }
        // The next record, or null when none is left.
        static cNotificationItem* popNotification(cInternalDataPerObserver& ioHandle, QVR::cReadSection& ioSection);
        // Delivers a popped record, in ioSection (then on the record, or on nothing when the
        // record went to limbo); 1 when its observer was called.
        static int deliver(cInternalDataPerObserver& ioHandle, QVR::cReadSection& ioSection, cNotificationItem* iItem);
        // The drain's records after its first, at most iRemaining of them.
        __attribute__((noinline)) static int deliverMore(cInternalDataPerObserver& ioHandle, int iRemaining);
        // A record that its observer removed while this thread delivered it goes to limbo once
        // no delivery of it is left on this thread.
        __attribute__((noinline, cold)) static void leaveToLimbo(cInternalDataPerObserver& ioHandle,
                                                                 cNotificationItem* iItem);
        // The slow part of popNotification: this thread becomes the one that pops alone.
        __attribute__((noinline, cold)) static cNotificationItem* takeOverQueue(cInternalDataPerObserver& ioHandle,
                                                                               const void* iThread);
        // The place of a registration in either list, or null.
        std::atomic<cNotificationItem*>* findRegistration(cObjectListeners& ioObject,
                                                          const cInternalDataPerObserver* iHandle, int iId, int iUserId,
                                                          const iObserver* iObserver, cListenerList*& oList);

        // The interface's fInlineReadLimit is the number of objects while the monitor is off, 0
        // while it is on (every read then goes to getFloatChecked, which logs it, and every float
        // write to the path that logs it). Kept by refreshReadLimit under this lock, so that
        // concurrent declarations and switches of the monitor leave the value both of them last made.
        std::mutex fReadLimitLock;
        std::unique_ptr<cObjectListeners[]> fListeners;
        std::atomic<int32_t> fNumObjects{0};
        std::unordered_map<std::string, int> fNameToId;
        QVR::cReentrantReadWriteLock fNameLock;
        std::atomic<bool> fMonitorEnabled{false};
        std::shared_ptr<cMonitorSelection> fMonitorSelection;  // accessed with std::atomic_load/store
        std::atomic<int32_t> fMonitoredSetCount{0};
        std::atomic<int32_t> fMonitoredGetCount{0};
        std::unique_ptr<std::atomic<const char*>[]> fNames;
        int fMaxObjects;
        std::shared_ptr<cMidiScratchPad> fMidiScratchPad;
        std::mutex fNamedValuesLock;
        std::unordered_map<std::string, tNamedValue> fNamedValues;
        int fInstanceCountId = -1;
        int fInstanceId = -1;
    };

    constexpr size_t cStore::recordsOffset()
    {
        static_assert(sizeof(cStore) <= iStore::kInlineRecordsOffset, "the records follow the store");
        static_assert(iStore::kInlineRecordsOffset % alignof(cObjectData) == 0, "records on their own lines");
        return iStore::kInlineRecordsOffset;
    }
}
