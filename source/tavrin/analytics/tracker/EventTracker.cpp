// Event payloads: the self-describing event, its contexts and the fields every event carries.

#include "EventTracker.h"

#include "platform/common/LogUtils.h"
#include "platform/os/SystemDescription.h"

#include <juce_core/juce_core.h>

#include <chrono>
#include <cstdio>
#include <random>

namespace QVR::Tracking
{
    // Kept as text, for example "1920x1080"; until this is called the text is empty and toJson()
    // leaves the field out.
    void cEventSubject::setScreenResolution(int iWidth, int iHeight)
    {
        fScreenResolution = std::to_string(iWidth) + "x" + std::to_string(iHeight);
    }

    nlohmann::json cEventSubject::toJson() const
    {
        // Starting from object() makes a subject without values come out as {} and not as null.
        nlohmann::json subject = nlohmann::json::object();
        if (!fUserId.empty())
            subject["userId"] = fUserId;
        if (!fScreenResolution.empty())
            subject["screenResolution"] = fScreenResolution;
        if (!fTimezone.empty())
            subject["timezone"] = fTimezone;
        return subject;
    }

    // Queries the system on each call, which is why the tracker calls it once and keeps the
    // result. For the vendor "v" the schema is "iglu:v/desktop_context/jsonschema/1-0-0".
    tSelfDescribingJson makeDesktopContext(const std::string& iSchemaVendor)
    {
        const OS::tSystemDescription system = OS::describeSystem();
        return {makeSchemaName(iSchemaVendor, "desktop_context", "1-0-0"),
                {{"osType", system.fKernelName},
                 {"osName", system.fOsName},
                 {"osVersion", system.fOsVersion},
                 {"kernelRelease", system.fKernelRelease},
                 {"machine", system.fMachine},
                 {"is64Bit", system.fIs64Bit},
                 {"processorCount", system.fProcessorCount}}};
    }

    // Fills 16 bytes from four 32-bit random draws, then overwrites the six bits that the UUID
    // format fixes.
    std::string makeEventId()
    {
        std::random_device random;
        uint8_t bytes[16];
        for (size_t i = 0; i < sizeof(bytes); i += 4)
        {
            const uint32_t value = random();
            for (size_t j = 0; j < 4; ++j)
                bytes[i + j] = static_cast<uint8_t>(value >> (8 * j));
        }
        // The high half of byte 6 is the version, 4, and the low half stays random: 0xab becomes
        // 0x4b.
        bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0f) | 0x40);
        // The top two bits of byte 8 are the variant, binary 10: 0xff becomes 0xbf, so the fourth
        // group starts with 8, 9, a or b.
        bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3f) | 0x80);
        // 32 hex digits, 4 hyphens and the terminating zero.
        char text[37];
        std::snprintf(text, sizeof(text), "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                      bytes[0], bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8],
                      bytes[9], bytes[10], bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
        return text;
    }

    // Sender and subject are held by reference, so both must outlive the tracker.
    cEventTracker::cEventTracker(cEventSender& ioSender, const cEventSubject& iSubject, tTrackerSettings iSettings)
        : fSender(ioSender), fSubject(iSubject), fSettings(std::move(iSettings))
    {
        if (fSettings.fDesktopContext)
            fDesktopContext = makeDesktopContext(fSettings.fSchemaVendor);
        // Started last: if building the context throws, the destructor does not run and nobody
        // would stop the thread.
        fSender.start();
    }

    cEventTracker::~cEventTracker() { fSender.stop(); }

    // Collects the caller's contexts in their order, with the desktop context last, and adds the
    // common fields. Each call makes a new id and time, so two calls for the same event give
    // different payloads.
    std::string cEventTracker::makePayload(const tSelfDescribingJson& iEvent,
                                           const std::vector<tSelfDescribingJson>& iContexts) const
    {
        nlohmann::json contexts = nlohmann::json::array();
        for (const tSelfDescribingJson& context : iContexts)
            contexts.push_back(context.toJson());
        if (fSettings.fDesktopContext)
            contexts.push_back(fDesktopContext.toJson());

        nlohmann::json payload;
        payload["eventId"] = makeEventId();
        // Wall-clock milliseconds since the clock's epoch, taken when the event is tracked and not
        // when it is sent.
        payload["createdAt"] = std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count();
        payload["platform"] = fSettings.fPlatform;
        payload["appId"] = fSettings.fApplicationId;
        // The subject is read anew for each event, so a user id set later appears from the next
        // event on. It has no lock of its own and must not be changed while another thread is in
        // here.
        payload["subject"] = fSubject.toJson();
        if (fSettings.fBase64Encoding)
        {
            auto encode = [](const nlohmann::json& iValue) {
                const std::string text = iValue.dump();
                return juce::Base64::toBase64(text.data(), text.size()).toStdString();
            };
            // The encoded form uses its own key names, so a reader can tell from the keys whether
            // a value is base64 text or plain JSON.
            payload["eventBase64"] = encode(iEvent.toJson());
            payload["contextsBase64"] = encode(contexts);
        }
        else
        {
            payload["event"] = iEvent.toJson();
            payload["contexts"] = std::move(contexts);
        }
        // Texts from outside may hold invalid UTF-8; they are sent with replacement characters
        // rather than losing the event.
        return payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }

    // The try block covers building the payload as well as storing it, so a JSON error also costs
    // just this one event. The log names the schema and leaves out the event's data.
    void cEventTracker::track(const tSelfDescribingJson& iEvent, const std::vector<tSelfDescribingJson>& iContexts)
    {
        try
        {
            fSender.add(makePayload(iEvent, iContexts));
        }
        catch (const std::exception& e)
        {
            LOG_ERROR("analytics: event %s could not be stored: %s", iEvent.fSchema.c_str(), e.what());
        }
    }
}
