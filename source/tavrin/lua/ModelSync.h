#pragma once
// The model synchronisation of one Lua connection: the 16 relation-spec slots, the observer handle
// that carries all their listeners, and doSync, which every sendNotifications runs first: it
// advances the random modulators of the 'N'/'O' relations and then delivers the queued relation
// notifications in passes until nothing is left.

#include "RelationSpecs.h"
#include "platform/common/Model.h"

class cModelSync : public Model::iObserver
{
public:
    static constexpr int kSlotCount = 16;
    static constexpr int kMaxFlushPasses = 16;
    static constexpr int kMaxSpecBytes = 16384;
    static constexpr int kStepsPerSync = 16;

    explicit cModelSync(Model::tStore iStore);
    ~cModelSync() override;
    cModelSync(const cModelSync&) = delete;
    cModelSync& operator=(const cModelSync&) = delete;

    // iRate: synchronisation steps per second. At a rate of 0 or less the modulators are not
    // advanced (their formulas divide by the rate); the flush runs in any case.
    void doSync(float iRate, bool iRunModulators);

    // Gives the text object a slot (once) and parses its current text now.
    void hookRelationSpecParam(int iSpecObjectId);

    // A hooked text object changed: iUserId is its slot.
    void objectChanged(int iId, int iUserId, Model::cNotificationItem* iItem) override;

    const cRelationSpecHandler& getSlot(int iSlot) const { return fRelationSpecs[iSlot]; }

private:
    cRelationSpecHandler fRelationSpecs[kSlotCount];
    Model::tStore fStore;
    Model::tObserverHandle fSyncHandle;
};
