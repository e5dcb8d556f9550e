#pragma once
// A MIDI block's settings kept in step with Model objects named by its parameter prefix. Changes
// are queued on a handle of the block's own and land in its members only when the block delivers
// them (at the start of each batch, on the render thread), so processing reads plain members.

#include "BlockInterfaces.h"
#include "ListenerRegistration.h"

#include "platform/common/Model.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace Block
{
    class abcModelSyncedParameters : public Model::iObserver
    {
    public:
        static constexpr int32_t kKindFloat = 0;
        static constexpr int32_t kKindBool = 1;

        explicit abcModelSyncedParameters(const cBlockConstructArgs& iArgs);
        ~abcModelSyncedParameters() override;

        void objectChanged(int iId, int iUserId, Model::cNotificationItem* iItem) override;
        // A stored change (and every first read at binding).
        virtual void parameterChanged(int32_t iIndex, int32_t iKind, int32_t iId);
        // Serves each non-null pointer for a known index; an unknown index touches nothing. Values
        // are 4-byte floats for kind 0 and single bytes (0 or 1) for kind 1.
        virtual void accessParameter(int32_t iIndex, const char** oName, void* oValue, const void* iValue,
                                     int32_t* oKind, float* oDefault) = 0;

    protected:
        // Once, after fNumParameters is set.
        void bindParameters(bool iInBlockSet, bool iInStateSet);
        // Elements named by iFormat with 1..n; the index of the first element.
        int32_t bindParameterArray(bool iInBlockSet, bool iInStateSet, float* ioStorage, const char* iFormat,
                                   int32_t iCount, float iDefault);
        // Subscribes a further object of the block through the same handle.
        void listenTo(int32_t iId, int32_t iUserId);
        int deliverNotifications() { return fObserverHandle ? fModel->processNotifications(fObserverHandle) : 0; }

        Model::tStore fModel;
        Model::tObserverHandle fObserverHandle;
        std::string fPrefix;
        int32_t fNumParameters = 0;
        std::vector<int32_t> fIds;
        std::map<int32_t, float*> fArrayElements;

    private:
        std::string setName() const;
        int32_t findOrDeclare(const std::string& iName, float iDefault);
        float defaultOf(int32_t iIndex);

        // Withdrawn before the handle goes.
        cListenerRegistrations fListeners;
    };
}
