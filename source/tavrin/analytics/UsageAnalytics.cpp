// Sessions and parameter changes as self-describing events with their contexts.

#include "UsageAnalytics.h"

#include "platform/common/Exceptions.h"
#include "platform/common/LogUtils.h"
#include "platform/common/TraceScope.h"
#include "tavrin/globals/TavrinGlobalsInterface.h"
#include "tavrin/net/TavrinHTTP.h"

#include <chrono>
#include <cmath>
#include <random>
#include <stdexcept>

using QVR::Tracking::tSelfDescribingJson;

namespace
{
    // The steady clock does not jump when the system time is set, so durations cannot turn
    // negative. A reading means something only as a difference from another one.
    int64_t monotonicNanoseconds()
    {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }

    // Integer division drops the fraction: 2999999999 ns count as 2 s.
    int64_t wholeSecondsSince(int64_t iStart) { return (monotonicNanoseconds() - iStart) / 1000000000; }

    // Called from the constructor's initializer list, so an empty vendor throws before the sender
    // or its store exists.
    const std::string& requireVendor(const QVR::tAnalyticsSettings& iSettings)
    {
        if (iSettings.fSchemaVendor.empty())
            THROW(std::invalid_argument("analytics schema vendor is not set"));
        return iSettings.fSchemaVendor;
    }

    // The host and the retry delays come from the application; the method, protocol and limits are
    // fixed here.
    QVR::Tracking::tSenderSettings makeSenderSettings(const std::string& iEventStorePath,
                                                      const QVR::tAnalyticsSettings& iSettings)
    {
        QVR::Tracking::tSenderSettings settings;
        settings.fCollectorHost = iSettings.fCollectorHost;
        settings.fMethod = QVR::Tracking::eSendMethod_post;
        settings.fProtocol = QVR::Tracking::eSendProtocol_https;
        // A request holds at most 200 events and 50000 bytes; the sender takes 64 bytes off for
        // its envelope, which leaves 49936 for events.
        settings.fSendLimit = 200;
        settings.fByteLimitPost = 50000;
        settings.fByteLimitGet = 1000;
        settings.fEventStorePath = iEventStorePath;
        settings.fRetryDelay = iSettings.fRetryDelay;
        settings.fRetryDelayMax = iSettings.fRetryDelayMax;
        return settings;
    }
}

// Builds subject and sender, then the contexts, then the tracker, and last sends the start event,
// which needs all of them. An exception on the way leaves no client behind.
cUsageAnalytics::cUsageAnalytics(const std::string& iEventStorePath, const cAnalyticsContext& iContext,
                                 const QVR::tAnalyticsSettings& iSettings,
                                 std::shared_ptr<iTavrinHTTPGlobalState> iHttpState)
    : fStartTime(monotonicNanoseconds()), fGuiStartTime(0), fContext(iContext), fEventStorePath(iEventStorePath),
      fSchemaVendor(requireVendor(iSettings))
{
    TRACE_SCOPE_DEBUG("cUsageAnalytics::cUsageAnalytics");
    fSubject = std::make_unique<QVR::Tracking::cEventSubject>();
    fSender = std::make_unique<QVR::Tracking::cEventSender>(makeSenderSettings(fEventStorePath, iSettings),
                                                            std::move(iHttpState));

    // The session id is drawn once and stays the same for the client's life, so it ties together
    // the events of one plug-in session.
    fPluginSessionContext = {pluginSchema("plugin_session", "1-0-1"), {{"sessionId", makeSessionId()}}};
    fUserContext = {vendorSchema("user", "1-0-1"), {{"userId", fContext.fUserId}, {"spliceId", fContext.fSpliceId}}};
    fSubject->setUserId(std::to_string(fContext.fUserId));
    if (!fContext.fComputerId.empty())
        fComputerContext = tSelfDescribingJson{vendorSchema("computer", "1-0-1"), {{"computerId", fContext.fComputerId}}};
    // Both sides must be positive: 1920 x 0 leaves the resolution unset.
    if (fContext.fScreenWidth > 0 && fContext.fScreenHeight > 0)
        fSubject->setScreenResolution(fContext.fScreenWidth, fContext.fScreenHeight);
    if (!fContext.fTimezone.empty())
        fSubject->setTimezone(fContext.fTimezone);
    if (!fContext.fHost.empty())
    {
        // Without a known version the hostVersion key is left out, not sent as an empty string.
        nlohmann::json host = {{"hostName", fContext.fHost}};
        if (!fContext.fHostVersion.empty())
            host["hostVersion"] = fContext.fHostVersion;
        fHostContext = tSelfDescribingJson{vendorSchema("host", "1-0-0"), std::move(host)};
    }
    fProductContext = {vendorSchema("product", "1-0-1"),
                       {{"productName", fContext.fProductName}, {"productVersion", fContext.fProductVersion}}};

    QVR::Tracking::tTrackerSettings trackerSettings;
    trackerSettings.fPlatform = "pc";
    trackerSettings.fApplicationId = fContext.fProductName;
    trackerSettings.fBase64Encoding = false;
    trackerSettings.fDesktopContext = true;
    trackerSettings.fSchemaVendor = fSchemaVendor;
    // The sender owns a thread and a mutex and cannot be copied, so the tracker works on this very
    // object and must be destroyed before it.
    fTracker = std::make_unique<QVR::Tracking::cEventTracker>(*fSender, *fSubject, trackerSettings);

    // Product, host and computer go out with this start event alone. Later events carry the
    // session id, through which they can be matched to it.
    std::vector<tSelfDescribingJson> contexts = {fUserContext, fPluginSessionContext, fProductContext};
    if (fHostContext)
        contexts.push_back(*fHostContext);
    if (fComputerContext)
        contexts.push_back(*fComputerContext);
    fTracker->track({pluginSchema("plugin_session_start", "1-0-0"), nlohmann::json::object()}, contexts);
}

// The stop event must be tracked while the tracker still exists. Exceptions end here, because one
// leaving a destructor would terminate the host process.
cUsageAnalytics::~cUsageAnalytics()
{
    TRACE_SCOPE_DEBUG("cUsageAnalytics::~cUsageAnalytics");
    try
    {
        trackWithSessionContexts(pluginSchema("plugin_session_stop", "1-0-0"),
                                 {{"duration", wholeSecondsSince(fStartTime)}});
    }
    catch (const std::exception& e)
    {
        LOG_ERROR("analytics: plug-in session stop not tracked: %s", e.what());
    }
    // Dropped only after the stop event, so with the window still open that event also carries the
    // GUI session's id.
    fGuiSessionContext.reset();
    fTracker.reset();  // stops and joins the sending thread
    fSender.reset();
    fSubject.reset();
}

std::string cUsageAnalytics::makeSessionId()
{
    static const char kDigits[] = "0123456789abcdef";
    std::random_device random;
    std::string id(32, '0');
    // The low four bits pick one of the 16 digits with equal chance, for example 0x2b gives 'b';
    // 32 digits make 128 random bits.
    for (char& digit : id)
        digit = kDigits[random() & 0xf];
    return id;
}

// Appends without clearing, so entries the caller has put in the list stay in front.
void cUsageAnalytics::makeContextList(std::vector<tSelfDescribingJson>& ioList) const
{
    ioList.push_back(fUserContext);
    ioList.push_back(fPluginSessionContext);
    if (fGuiSessionContext)
        ioList.push_back(*fGuiSessionContext);
}

// Session and parameter schemas live under the vendor name plus ".plugin": with "com.example" the
// prefix is "com.example.plugin". User, computer, host and product use the vendor name itself.
std::string cUsageAnalytics::pluginSchema(const char* iName, const char* iVersion) const
{
    return QVR::Tracking::makeSchemaName(fSchemaVendor + ".plugin", iName, iVersion);
}

std::string cUsageAnalytics::vendorSchema(const char* iName, const char* iVersion) const
{
    return QVR::Tracking::makeSchemaName(fSchemaVendor, iName, iVersion);
}

// The context list is built at each call, so whether an event counts towards a GUI session depends
// on fGuiSessionContext at that moment.
void cUsageAnalytics::trackWithSessionContexts(const std::string& iSchema, nlohmann::json iData)
{
    std::vector<tSelfDescribingJson> contexts;
    makeContextList(contexts);
    fTracker->track({iSchema, std::move(iData)}, contexts);
}

void cUsageAnalytics::guiSessionStart()
{
    TRACE_SCOPE_DEBUG("cUsageAnalytics::guiSessionStart");
    // A second start closes the open session first, so the old one gets its stop event and
    // duration, and two never overlap.
    if (fGuiSessionContext)
        guiSessionEnd();
    fGuiStartTime = monotonicNanoseconds();
    // Set before tracking, so the start event already carries the new session's id.
    fGuiSessionContext = tSelfDescribingJson{pluginSchema("gui_session", "1-0-1"), {{"sessionId", makeSessionId()}}};
    trackWithSessionContexts(pluginSchema("gui_session_start", "1-0-0"), nlohmann::json::object());
}

void cUsageAnalytics::guiSessionEnd()
{
    TRACE_SCOPE_DEBUG("cUsageAnalytics::guiSessionEnd");
    // Without an open session there is no start to count from: the stop still goes out, lasting 0 s.
    const int64_t duration = fGuiSessionContext ? wholeSecondsSince(fGuiStartTime) : 0;
    // Tracked before the context is reset, or the stop event would lack the id of the session it
    // ends.
    trackWithSessionContexts(pluginSchema("gui_session_stop", "1-0-0"), {{"duration", duration}});
    fGuiSessionContext.reset();
    fGuiStartTime = 0;
}

// The three overloads meet here. The JSON type of parameterValue follows the argument: string,
// boolean, number or null.
void cUsageAnalytics::trackParameter(const std::string& iName, nlohmann::json iValue)
{
    trackWithSessionContexts(pluginSchema("parameter_change", "1-0-0"),
                             {{"parameterName", iName}, {"parameterValue", std::move(iValue)}});
}

void cUsageAnalytics::trackParameterChanged(const std::string& iName, const std::string& iValue)
{
    TRACE_SCOPE_DEBUG("cUsageAnalytics::trackParameterChanged");
    LOG_DEBUG("analytics track parameter %s = %s", iName.c_str(), iValue.c_str());
    trackParameter(iName, iValue);
}

// Callers must pass text as std::string: a bare const char* converts to bool by a standard
// conversion, which C++ prefers over building a string, and would land in this overload.
void cUsageAnalytics::trackParameterChanged(const std::string& iName, bool iValue)
{
    TRACE_SCOPE_DEBUG("cUsageAnalytics::trackParameterChanged");
    LOG_DEBUG("analytics track parameter %s = %s", iName.c_str(), iValue ? "true" : "false");
    trackParameter(iName, iValue);
}

void cUsageAnalytics::trackParameterChanged(const std::string& iName, double iValue)
{
    TRACE_SCOPE_DEBUG("cUsageAnalytics::trackParameterChanged");
    LOG_DEBUG("analytics track parameter %s = %f", iName.c_str(), iValue);
    // JSON has no NaN or infinity, so such values are sent as an explicit null.
    trackParameter(iName, std::isfinite(iValue) ? nlohmann::json(iValue) : nlohmann::json(nullptr));
}

std::unique_ptr<iAnalytics> createAnalytics(std::string iEventStorePath, const cAnalyticsContext& iContext)
{
    TRACE_SCOPE_DEBUG("createAnalytics");
    // SQLite's name for a database in memory: events not sent by the end of the client are gone.
    if (iEventStorePath.empty())
        iEventStorePath = ":memory:";
    // The client sends over the HTTP state of the globals object, so without that object none can
    // be made.
    std::shared_ptr<iTavrinGlobals> globals = getTavrinGlobals();
    if (!globals)
        THROW(std::runtime_error("createAnalytics: no services object to send events with"));
    // The settings are read once here; a later setAnalyticsSettings affects only clients created
    // after it.
    return std::make_unique<cUsageAnalytics>(iEventStorePath, iContext, QVR::getAnalyticsSettings(),
                                             globals->getHTTPGlobalState());
}
