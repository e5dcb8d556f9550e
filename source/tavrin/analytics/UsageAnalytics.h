#pragma once
// The analytics client over our event tracker: the sessions, their ids and durations, and the
// contexts each event carries.

#include "Analytics.h"
#include "AnalyticsSettings.h"
#include "tracker/EventSender.h"
#include "tracker/EventTracker.h"
#include "tracker/SelfDescribingJson.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class iTavrinHTTPGlobalState;

class cUsageAnalytics : public iAnalytics
{
public:
    cUsageAnalytics(const std::string& iEventStorePath, const cAnalyticsContext& iContext,
                    const QVR::tAnalyticsSettings& iSettings, std::shared_ptr<iTavrinHTTPGlobalState> iHttpState);
    // Sends the plug-in session's stop event; an open GUI session gets none of its own.
    ~cUsageAnalytics() override;
    cUsageAnalytics(const cUsageAnalytics&) = delete;
    cUsageAnalytics& operator=(const cUsageAnalytics&) = delete;

    void trackParameterChanged(const std::string& iName, const std::string& iValue) override;
    void trackParameterChanged(const std::string& iName, bool iValue) override;
    void trackParameterChanged(const std::string& iName, double iValue) override;
    void guiSessionStart() override;
    void guiSessionEnd() override;

    // 32 characters of "0123456789abcdef" from the system's non-deterministic random device.
    static std::string makeSessionId();
    // Appends the user, plug-in session and (while one is open) GUI-session contexts.
    void makeContextList(std::vector<QVR::Tracking::tSelfDescribingJson>& ioList) const;

private:
    std::string pluginSchema(const char* iName, const char* iVersion) const;
    std::string vendorSchema(const char* iName, const char* iVersion) const;
    void trackParameter(const std::string& iName, nlohmann::json iValue);
    void trackWithSessionContexts(const std::string& iSchema, nlohmann::json iData);

    int64_t fStartTime = 0;     // nanoseconds of the monotonic clock
    int64_t fGuiStartTime = 0;  // 0 until a GUI session starts
    const cAnalyticsContext fContext;
    const std::string fEventStorePath;
    const std::string fSchemaVendor;

    std::unique_ptr<QVR::Tracking::cEventSubject> fSubject;
    std::unique_ptr<QVR::Tracking::cEventSender> fSender;
    std::unique_ptr<QVR::Tracking::cEventTracker> fTracker;

    QVR::Tracking::tSelfDescribingJson fUserContext;
    QVR::Tracking::tSelfDescribingJson fPluginSessionContext;
    QVR::Tracking::tSelfDescribingJson fProductContext;
    std::optional<QVR::Tracking::tSelfDescribingJson> fHostContext;
    std::optional<QVR::Tracking::tSelfDescribingJson> fComputerContext;
    std::optional<QVR::Tracking::tSelfDescribingJson> fGuiSessionContext;  // present while a GUI session is open
};
