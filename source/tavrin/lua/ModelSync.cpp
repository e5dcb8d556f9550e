#include "ModelSync.h"

#include "platform/common/Exceptions.h"
#include "platform/common/LogUtils.h"
#include "platform/common/TraceScope.h"

#include <vector>

cModelSync::cModelSync(Model::tStore iStore) : fStore(std::move(iStore))
{
    fSyncHandle = fStore->createObserverHandle(this, false, -1);
}

cModelSync::~cModelSync()
{
    // The handle carries every listener of the slots, so it goes first.
    fSyncHandle.reset();
}

void cModelSync::doSync(float iRate, bool iRunModulators)
{
    if (iRunModulators && iRate > 0.0f)
    {
        for (cRelationSpecHandler& slot : fRelationSpecs)
        {
            if (slot.isFree())
                break;
            for (cRelation* relation = slot.getModulators(); relation != nullptr; relation = relation->fNext)
            {
                if (iRate != relation->fLastRate)
                {
                    relation->fLastRate = iRate;
                    relation->fModulator.setParams(slot.valueOf(relation->fSourceA), slot.valueOf(relation->fSourceB),
                                                   slot.valueOf(relation->fP[1].fId), slot.valueOf(relation->fP[0].fId),
                                                   relation->fKind == 'O', iRate);
                }
                if (relation->fP[4].fInt != 0)
                {
                    relation->fModulator.reset(relation->fSeed);
                    relation->fP[4].fInt = 0;
                }
                for (int step = 0; step < kStepsPerSync; ++step)
                    fStore->setFloat(static_cast<int>(relation->fOutput), relation->fModulator.next());
            }
        }
    }

    for (int pass = 0; pass < kMaxFlushPasses; ++pass)
    {
        cTraceScope traceScope(isTraceEnabled(), eLogLevel_Debug);
        traceScope.begin("modelsync: flush %d", pass);
        if (fStore->processNotifications(fSyncHandle) == 0)
            return;
    }
    THROW(std::runtime_error("cModelSync::doSync() stuck in loop?"));
}

void cModelSync::hookRelationSpecParam(int iSpecObjectId)
{
    for (const cRelationSpecHandler& slot : fRelationSpecs)
        if (slot.getSpecObject() == iSpecObjectId)
            return;
    if (iSpecObjectId < 0 || iSpecObjectId >= fStore->getNumObjects())
        THROW(std::runtime_error("hookRelationSpecParam() no Model object " + std::to_string(iSpecObjectId)));
    for (int slot = 0; slot < kSlotCount; ++slot)
    {
        if (!fRelationSpecs[slot].isFree())
            continue;
        fStore->addListener(fSyncHandle, iSpecObjectId, slot, this, false);
        fRelationSpecs[slot].hook(iSpecObjectId, fStore);
        objectChanged(iSpecObjectId, slot, nullptr);
        return;
    }
    THROW(std::runtime_error("hookRelationSpecParam() NO MORE SLOTS fRelationSpecs"));
}

void cModelSync::objectChanged(int iId, int iUserId, Model::cNotificationItem*)
{
    if (fStore->getStringLength(iId) >= kMaxSpecBytes)
        THROW(std::runtime_error("cModelSync : relationSpec too long"));
    std::vector<char> text(kMaxSpecBytes + 1, '\0');
    fStore->getStringBytes(iId, text.data(), kMaxSpecBytes);
    if (iUserId < 0 || iUserId >= kSlotCount)
        THROW(std::runtime_error("cModelSync : invalid userId"));
    fRelationSpecs[iUserId].relationSpecUpdated(text.data(), fSyncHandle);
}
