#pragma once
// Relation specs: a text in a Model string object declares up to 768 relations that keep output
// objects following their sources (or, for 'N' and 'O', a smoothed random source). One handler per
// hooked text object parses the text and evaluates its relations when the store reports a change of
// a source, with the relation's index as user id.
//
// Text: an optional "I " (evaluate every relation once at parse time), then relations back to back:
// an optional "D" (evaluated in the writer's thread), a kind letter, a space, and the kind's fields,
// each a run of hex digits followed by one space (only the last eight digits count).

#include "RandomModulator.h"
#include "platform/common/Model.h"
#include "platform/common/ModelMeta.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

class cRelation
{
public:
    union tParam
    {
        uint32_t fId;
        float fFloat;
        int32_t fInt;
    };

    uint32_t fSourceA = 0xFFFFFFFFu;
    uint32_t fSourceB = 0xFFFFFFFFu;
    uint32_t fOutput = 0xFFFFFFFFu;
    tParam fP[5] = {};
    int32_t fSeed = 0;
    float fLastRate = -1.0f;
    cRandomModulator fModulator;
    std::shared_ptr<Model::cMetaData> fMetaData;
    int32_t fKind = 'c';
    cRelation* fNext = nullptr;
};

class cRelationSpecHandler : public Model::iObserver
{
public:
    static constexpr int kMaxRelationsPerSpec = 768;
    static constexpr int kMaxDirectNesting = 16;

    cRelationSpecHandler() = default;
    cRelationSpecHandler(const cRelationSpecHandler&) = delete;
    cRelationSpecHandler& operator=(const cRelationSpecHandler&) = delete;

    // Takes the slot for a text object; the relations are made on first use.
    void hook(int iSpecObject, Model::tStore iStore);
    bool isFree() const { return fSpecObject == -1; }
    int getSpecObject() const { return fSpecObject; }

    // Replaces the relations by those of iSpec. Listeners go on iSyncHandle. On a parse error the
    // relations read before the failing one stay in force.
    void relationSpecUpdated(const char* iSpec, const Model::tObserverHandle& iSyncHandle);

    // A source of relation iUserId changed.
    void objectChanged(int iId, int iUserId, Model::cNotificationItem* iItem) override;

    // The 'N'/'O' relations in text order, and how many relations are in force.
    cRelation* getModulators() const { return fModulators; }
    int getCount() const { return fCount; }

    // The value of an object that a relation names; 0 for none.
    float valueOf(uint32_t iId) const;

private:
    void evaluate(int iIndex);
    void writeOutput(uint32_t iId, float iValue);
    // The ids whose changes evaluate the relation; the count.
    int listenedIds(const cRelation& iRelation, uint32_t oIds[6]) const;
    void removeListeners(const Model::tObserverHandle& iSyncHandle);

    int32_t fSpecObject = -1;
    Model::tStore fStore;
    std::unique_ptr<cRelation[]> fRelations;
    cRelation* fModulators = nullptr;
    int32_t fCount = 0;

    // Direct relations run in their writers' threads; a parse on another thread waits for those
    // running and keeps new ones out until it is done.
    std::atomic<std::thread::id> fParsingThread{std::thread::id()};
    std::atomic<int> fActiveEvaluations{0};
};
