/*
 * Builds a mapping filter from kit-map text and keeps its parameters in step with Model floats.
 * The constructor copies the current values in; later changes wait on the observer handle until
 * deliverNotifications lets objectChanged pass them to the filter.
 */
#include "MidiFilterMapWithModel.h"

#include "platform/common/CsvTable.h"
#include "platform/common/ModelUtils.h"

cMidiFilterMapWithModel::cMidiFilterMapWithModel(const Model::tStore& iStore, const std::string& iPrefix,
                                                 const std::string& iKitMap)
    : fOwner(iStore, iPrefix), fStore(iStore)
{
    const cCsvTable table(iKitMap.data(), static_cast<int>(iKitMap.size()));
    // A kit map with an unknown slot name keeps the stroke types read before it; nothing else to do.
    filter().loadKitMap(table);

    fHandle = fStore->createObserverHandle(this, false, -1);
    fSampleRateId = Model::findOrCreateFloat(fStore, "SampleRate", 44100.0f, false);
    const int32_t count = filter().getNumParams();
    for (int32_t i = 0; i < count; ++i)
    {
        const int32_t id = Model::findOrCreateFloat(fStore, iPrefix + filter().getParamName(i), 0.0f, false);
        // The sample-rate parameter's own prefixed float is still created, but nothing listens to
        // it.
        const int32_t listened = i == kSampleRateParam ? fSampleRateId : id;
        // The parameter index travels as the user id, which is how objectChanged knows what to set
        // without a lookup.
        fListeners.add(fStore, fHandle, listened, i, this, false);
        filter().setParam(i, fStore->getFloat(listened));
    }
}

cMidiFilterMapWithModel::~cMidiFilterMapWithModel() { fListeners.clear(); }

void cMidiFilterMapWithModel::objectChanged(int iId, int iUserId, Model::cNotificationItem*)
{
    filter().setParam(iUserId, fStore->getFloat(iId));
}

int cMidiFilterMapWithModel::deliverNotifications() { return fStore->processNotifications(fHandle); }
