#pragma once
// Model listener registrations that a block holds and that withdraw themselves when the block is
// destroyed, so no notification reaches a block that is gone. Blocks add them as the last step of
// construction and clear them first thing in their destructor.

#include "platform/common/Model.h"

#include <vector>

namespace Block
{
    class cListenerRegistrations
    {
    public:
        cListenerRegistrations() = default;
        ~cListenerRegistrations() { clear(); }
        cListenerRegistrations(const cListenerRegistrations&) = delete;
        cListenerRegistrations& operator=(const cListenerRegistrations&) = delete;

        // Nothing is registered for an empty store or handle, or an id of -1.
        void add(const Model::tStore& iStore, const Model::tObserverHandle& iHandle, int iId, int iUserId,
                 Model::iObserver* iObserver, bool iDirect = false);
        void clear();
        size_t size() const { return fEntries.size(); }

    private:
        struct cEntry
        {
            Model::tStore fStore;
            Model::tObserverHandle fHandle;
            int fId;
            int fUserId;
            Model::iObserver* fObserver;
        };
        std::vector<cEntry> fEntries;
    };
}
