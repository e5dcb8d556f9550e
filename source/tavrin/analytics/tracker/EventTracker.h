#pragma once
// Turns events and their contexts into stored payloads: each event gets an id, its creation time,
// the platform, the application id, what the subject says about the user, and (when asked) a
// context describing the desktop system. Constructing the tracker starts the sender's thread,
// deleting it stops and joins that thread.

#include "EventSender.h"
#include "SelfDescribingJson.h"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace QVR::Tracking
{
    // The user behind every event.
    class cEventSubject
    {
    public:
        void setUserId(const std::string& iUserId) { fUserId = iUserId; }
        void setScreenResolution(int iWidth, int iHeight);
        void setTimezone(const std::string& iTimezone) { fTimezone = iTimezone; }
        // Only the values that were given.
        nlohmann::json toJson() const;

    private:
        std::string fUserId;
        std::string fScreenResolution;
        std::string fTimezone;
    };

    struct tTrackerSettings
    {
        std::string fPlatform = "pc";
        std::string fApplicationId;
        bool fBase64Encoding = false;  // event and contexts as base64 of their JSON text
        bool fDesktopContext = true;
        std::string fSchemaVendor;  // of the desktop context
    };

    class cEventTracker
    {
    public:
        cEventTracker(cEventSender& ioSender, const cEventSubject& iSubject, tTrackerSettings iSettings);
        ~cEventTracker();
        cEventTracker(const cEventTracker&) = delete;
        cEventTracker& operator=(const cEventTracker&) = delete;

        // Stores the event and returns at once. A store failure is logged, never raised: the
        // application goes on without that event.
        void track(const tSelfDescribingJson& iEvent, const std::vector<tSelfDescribingJson>& iContexts);

        // The payload track() stores (exposed for the sender's tests).
        std::string makePayload(const tSelfDescribingJson& iEvent,
                                const std::vector<tSelfDescribingJson>& iContexts) const;

    private:
        cEventSender& fSender;
        const cEventSubject& fSubject;
        const tTrackerSettings fSettings;
        tSelfDescribingJson fDesktopContext;
    };

    // The desktop context: the operating system and machine this program runs on.
    tSelfDescribingJson makeDesktopContext(const std::string& iSchemaVendor);

    // A random (version 4) UUID in its usual text form.
    std::string makeEventId();
}
