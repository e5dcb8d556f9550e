#pragma once
// One e-drum mapping filter bound to the Model: every filter parameter mirrors the float
// "<prefix><parameter name>", and the sample-rate parameter follows the global "SampleRate".
// Changes are queued on the wrapper's own handle and reach the filter only when its owner
// delivers them, on the thread that also runs the filter (the render thread for a graph block,
// the GUI thread for offline conversion).

#include "EdrumMappingFilter.h"
#include "ListenerRegistration.h"

#include "platform/common/Model.h"

#include <cstdint>
#include <string>

class cMidiFilterMapWithModel : public Model::iObserver
{
public:
    static constexpr int32_t kSampleRateParam = 244;

    // The kit-map text may be empty (no stroke types: every note is dropped).
    cMidiFilterMapWithModel(const Model::tStore& iStore, const std::string& iPrefix, const std::string& iKitMap);
    ~cMidiFilterMapWithModel() override;
    cMidiFilterMapWithModel(const cMidiFilterMapWithModel&) = delete;
    cMidiFilterMapWithModel& operator=(const cMidiFilterMapWithModel&) = delete;

    void objectChanged(int iId, int iUserId, Model::cNotificationItem* iItem) override;
    // The number of changes delivered to the filter.
    int deliverNotifications();

    cQZMidiFilterEdrummingandCustomMapping& filter() const { return *fOwner.get(); }
    const Model::tObserverHandle& getHandle() const { return fHandle; }

private:
    pQZMidiFilterEdrummingandCustomMapping fOwner;
    Model::tStore fStore;
    Model::tObserverHandle fHandle;
    int32_t fSampleRateId = -1;
    // Withdrawn before the handle goes.
    Block::cListenerRegistrations fListeners;
};
