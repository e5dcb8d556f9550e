/*
 * Supplies an observer that records its latest notification, plus two readers that return a
 * store's text or raw bytes by value.
 */
#pragma once
// Small observers and helpers shared by the Model tests.

#include "platform/common/Model.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace ModelTest
{
    // Counts its calls and remembers what it read from the store when called.
    class cRecordingObserver : public Model::iObserver
    {
    public:
        // Without a store, notifications are still recorded but fLastValue stays at 0.
        explicit cRecordingObserver(Model::tStore iStore = nullptr) : fStore(std::move(iStore)) {}

        void objectChanged(int iId, int iUserId, Model::cNotificationItem* iItem) override
        {
            ++fCalls;
            fLastId = iId;
            fLastUserId = iUserId;
            fLastWasQueued = iItem != nullptr;
            fLastThread = std::this_thread::get_id();
            if (fStore && fStore->getKind(iId) == Model::kKindFloat)
                fLastValue = fStore->getFloat(iId);
        }

        Model::tStore fStore;
        // The counter rises before the other fields are written, and they are not atomic. Seeing a
        // new count from another thread does not mean they are ready.
        std::atomic<int> fCalls{0};
        int fLastId = -1;
        int fLastUserId = 0;
        bool fLastWasQueued = false;
        float fLastValue = 0.0f;
        std::thread::id fLastThread;
    };

    inline std::string readString(const Model::tStore& iStore, int iId)
    {
        std::string text;
        iStore->getString(iId, text);
        return text;
    }

    inline std::string readBytes(const Model::tStore& iStore, int iId)
    {
        std::string bytes(static_cast<size_t>(iStore->getStringLength(iId)), '\0');
        // The string is cut to the number of bytes actually copied, which is 0 for a float object
        // or an unknown id.
        bytes.resize(static_cast<size_t>(iStore->getStringBytes(iId, &bytes[0], static_cast<int>(bytes.size()))));
        return bytes;
    }
}
