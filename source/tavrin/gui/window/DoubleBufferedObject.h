#pragma once
// Hands an object owned by the message thread to a consumer on another thread through the Model,
// without a lock: a publication writes what identifies the object into a Model string, and the
// slot holding it is left alone until the consumer acknowledges through a second Model value. Only
// then is the object published before it released.
//
// Audio roots (swap) publish the 8-byte token under which the slot's object is registered in the
// live-object registry (LiveObjects::find<T> on the consumer side). Wave data (swapIfChanged)
// publishes the object's sample-source list, and only when it changed.

#include "platform/common/LiveObjectRegistry.h"
#include "platform/common/Model.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

template <typename T>
class cDoubleBufferedObject
{
public:
    cDoubleBufferedObject() = default;
    cDoubleBufferedObject(int iPublicationId, std::shared_ptr<T> iPending)
        : fPublicationId(iPublicationId), fPending(std::move(iPending))
    {
    }

    // Publishes the pending object's token, unless it is the object published last.
    void swap(const Model::tStore& iStore)
    {
        if (fPending == fSlots[1 - fWriteIndex].fObject)
        {
            fPending.reset();
            return;
        }
        fillWriteSlot();
        uint64_t token = fSlots[fWriteIndex].fToken.get();
        iStore->setString(fPublicationId, &token, sizeof(token));
    }

    // Publishes the pending object's list, unless it equals that of the object published last.
    // T gives hasSampleData() and getRangeTable().
    void swapIfChanged(const Model::tStore& iStore)
    {
        const std::shared_ptr<T>& published = fSlots[1 - fWriteIndex].fObject;
        if (published && sameRanges(*published, fPending))
        {
            fPending.reset();
            return;
        }
        const std::string table = fPending && fPending->hasSampleData() ? fPending->getRangeTable() : std::string();
        fillWriteSlot();
        iStore->setString(fPublicationId, table.data(), static_cast<int>(table.size()));
    }

    // The consumer's acknowledgement: the object published before the last one is released. False
    // (and nothing changes) when no publication awaits one.
    bool acknowledge()
    {
        if (!fAwaiting)
            return false;
        fAwaiting = false;
        fWriteIndex = 1 - fWriteIndex;
        fSlots[fWriteIndex] = cSlot();
        return true;
    }

    void setPending(std::shared_ptr<T> iPending) { fPending = std::move(iPending); }
    const std::shared_ptr<T>& getPending() const { return fPending; }
    bool isAwaiting() const { return fAwaiting; }
    int getPublicationId() const { return fPublicationId; }
    // The object published last (empty before the first publication).
    const std::shared_ptr<T>& getPublished() const { return fSlots[fAwaiting ? fWriteIndex : 1 - fWriteIndex].fObject; }
    const std::shared_ptr<T>& getSlot(int iIndex) const { return fSlots[iIndex].fObject; }
    int64_t getWriteIndex() const { return fWriteIndex; }

private:
    struct cSlot
    {
        std::shared_ptr<T> fObject;
        LiveObjects::cToken fToken;
    };

    static bool sameRanges(const T& iPublished, const std::shared_ptr<T>& iPending)
    {
        if (!iPending)
            return false;
        if (iPublished.hasSampleData() != iPending->hasSampleData())
            return false;
        return !iPublished.hasSampleData() || iPublished.getRangeTable() == iPending->getRangeTable();
    }

    void fillWriteSlot()
    {
        fAwaiting = true;
        cSlot& slot = fSlots[fWriteIndex];
        slot.fObject = std::move(fPending);
        slot.fToken = slot.fObject ? LiveObjects::cToken(slot.fObject) : LiveObjects::cToken();
        fPending.reset();
    }

    int fPublicationId = -1;
    bool fAwaiting = false;
    cSlot fSlots[2];
    int64_t fWriteIndex = 0;
    std::shared_ptr<T> fPending;
};
