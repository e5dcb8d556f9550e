/*
 * Registers model listeners and keeps the arguments of each registration, so that clear can
 * withdraw exactly those, newest first.
 */
#include "ListenerRegistration.h"

namespace Block
{
    void cListenerRegistrations::add(const Model::tStore& iStore, const Model::tObserverHandle& iHandle, int iId,
                                     int iUserId, Model::iObserver* iObserver, bool iDirect)
    {
        // A refused call leaves no entry, so clear has nothing to withdraw for it.
        if (!iStore || !iHandle || iId < 0 || iObserver == nullptr)
            return;
        iStore->addListener(iHandle, iId, iUserId, iObserver, iDirect);
        fEntries.push_back(cEntry{iStore, iHandle, iId, iUserId, iObserver});
    }

    void cListenerRegistrations::clear()
    {
        for (auto entry = fEntries.rbegin(); entry != fEntries.rend(); ++entry)
            entry->fStore->removeListener(entry->fHandle, entry->fId, entry->fUserId, entry->fObserver);
        fEntries.clear();
    }
}
