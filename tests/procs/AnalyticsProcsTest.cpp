// Usage reporting from scripts against an event collector of the test on 127.0.0.1: the events of a
// client's life, the user's opt-out, and the refused arguments.

#include "ProcsTestSupport.h"

#include "FakeCollector.h"
#include "tavrin/analytics/AnalyticsSettings.h"

using namespace ProcsTest;
using nlohmann::json;
namespace fs = std::filesystem;

namespace
{
    // Scripts call the analytics procs, and the tests read what reached a collector that belongs
    // to the fixture. The fixture points the global analytics settings at that collector, and the
    // tests then check the accepted events, their user and the event store on disk. Sending is not
    // finished when a proc returns, so the tests wait for a number of events before they compare.
    // Where no client may exist, the missing store file serves as evidence.
    const char* const kVendor = "org.example.test";
    // An upper limit for a wait, far above the retry delays of 20 to 100 ms set in SetUp.
    const std::chrono::seconds kWait(10);

    // Plugin events carry the vendor with ".plugin" added and version 1-0-0, whereas the user
    // context below has the bare vendor and version 1-0-1.
    std::string pluginSchema(const std::string& iName)
    {
        return "iglu:" + std::string(kVendor) + ".plugin/" + iName + "/jsonschema/1-0-0";
    }

    std::string schemaOf(const json& iEvent) { return iEvent.at("event").at("schema"); }

    // Without a user context the result is a JSON null, and reading userId from it throws, so a
    // missing context fails the test.
    json userOf(const json& iEvent)
    {
        for (const json& context : iEvent.at("contexts"))
            if (context.at("schema") == "iglu:" + std::string(kVendor) + "/user/jsonschema/1-0-1")
                return context.at("data");
        return nullptr;
    }

    // The analytics settings are global, so the fixture saves them before it changes them and puts
    // them back afterwards. Otherwise later tests would report to a collector that no longer
    // exists.
    class AnalyticsProcs : public cProcsTest
    {
    protected:
        void SetUp() override
        {
            cProcsTest::SetUp();
            fPrevious = QVR::getAnalyticsSettings();
            QVR::tAnalyticsSettings settings;
            settings.fCollectorHost = fCollector.host();
            settings.fSchemaVendor = kVendor;
            settings.fRetryDelay = std::chrono::milliseconds(20);
            settings.fRetryDelayMax = std::chrono::milliseconds(100);
            QVR::setAnalyticsSettings(settings);
        }
        void TearDown() override
        {
            // The base is torn down first, while the test's settings and the collector are still
            // in place.
            cProcsTest::TearDown();
            QVR::setAnalyticsSettings(fPrevious);
        }

        std::vector<std::string> acceptedSchemas()
        {
            std::vector<std::string> schemas;
            for (const json& event : fCollector.acceptedEvents())
                schemas.push_back(schemaOf(event));
            return schemas;
        }

        // The store lies in the user folder of the test, so its existence shows whether this test
        // created a client.
        std::string storePath() { return domainFolder("user") + "Data/events.db"; }

        QVR::Test::cFakeCollector fCollector;
        QVR::tAnalyticsSettings fPrevious;
    };
}

TEST_F(AnalyticsProcs, ClientLifeReachesTheCollector)
{
    // The fraction in 42.9 is deliberate: the events below must carry the whole number 42.
    ASSERT_EQ(procError("'analyticsInitialize', {userId = 42.9, screenWidth = 1920, screenHeight = 1080, "
                        "host = 'Standalone', productName = 'QVR Online Installer', productVersion = '1.4.0'}"),
              "(no error)");
    // A second call keeps the first client and its context.
    lua("cpp:proc('analyticsInitialize', {userId = 7})");
    lua("cpp:proc('analyticsGuiStart')");
    lua("cpp:proc('analyticsParameterChanged', 'volume', 0.5)");
    lua("cpp:proc('analyticsParameterChanged', 'mute', true)");
    lua("cpp:proc('analyticsParameterChanged', 'preset', 'Warm')");
    lua("cpp:proc('analyticsGuiEnd')");
    // Six events: the session start, the GUI start, three parameter changes and the GUI stop.
    ASSERT_TRUE(fCollector.waitForAcceptedEvents(6, kWait)) << fCollector.acceptedEvents().size();
    EXPECT_EQ(acceptedSchemas(),
              (std::vector<std::string>{pluginSchema("plugin_session_start"), pluginSchema("gui_session_start"),
                                        pluginSchema("parameter_change"), pluginSchema("parameter_change"),
                                        pluginSchema("parameter_change"), pluginSchema("gui_session_stop")}));
    const std::vector<json> events = fCollector.acceptedEvents();
    // The value keeps its script type: a number, a boolean and a string arrive as such, not as
    // text.
    EXPECT_EQ(events[2].at("event").at("data"), (json{{"parameterName", "volume"}, {"parameterValue", 0.5}}));
    EXPECT_EQ(events[3].at("event").at("data"), (json{{"parameterName", "mute"}, {"parameterValue", true}}));
    EXPECT_EQ(events[4].at("event").at("data"), (json{{"parameterName", "preset"}, {"parameterValue", "Warm"}}));
    // 42 in these events also shows that the second initialise with user 7 changed nothing.
    for (const json& event : events)
        EXPECT_EQ(userOf(event).at("userId"), 42) << event.dump();
    EXPECT_EQ(events[0].at("subject").at("screenResolution"), "1920x1080");
    EXPECT_TRUE(fs::exists(storePath()));

    lua("cpp:proc('analyticsShutDown')");
    // Nothing is left to report to.
    EXPECT_EQ(procError("'analyticsParameterChanged', 'late', {}"), "(no error)");

    // A new client after the shut-down, from no table at all: user 0, no screen size. The old
    // session's stop goes out at the latest with it, from the store.
    lua("cpp:proc('analyticsInitialize', 5)");
    // The six events from before plus the old session's stop and the new session's start.
    ASSERT_TRUE(fCollector.waitForAcceptedEvents(8, kWait)) << fCollector.acceptedEvents().size();
    const std::vector<json> all = fCollector.acceptedEvents();
    const std::vector<json> later(all.begin() + 6, all.end());
    // ASSERT, because the lines below index both entries.
    ASSERT_EQ(later.size(), 2u);
    EXPECT_EQ(schemaOf(later[0]), pluginSchema("plugin_session_stop"));
    // The stop still carries the old user, although it may be sent only once the client for user 0
    // exists.
    EXPECT_EQ(userOf(later[0]).at("userId"), 42);
    EXPECT_EQ(schemaOf(later[1]), pluginSchema("plugin_session_start"));
    EXPECT_EQ(userOf(later[1]).at("userId"), 0);
    EXPECT_FALSE(later[1].at("subject").contains("screenResolution")) << later[1].dump();
}

TEST_F(AnalyticsProcs, OptedOutUserGetsNoClient)
{
    // An empty file is enough to opt out. It has to exist before the first call, as initialising
    // is where the client would be made.
    writeFile(domainFolder("user") + "no_collect_usage.txt", "");
    // Two of these calls have arguments that a live client refuses, a table as value and a single
    // number. Here they must pass without an error.
    const char* const calls[] = {
        "'analyticsInitialize', {userId = 42}",
        "'analyticsGuiStart'",
        "'analyticsParameterChanged', 'volume', {}",
        "'analyticsParameterChanged', 3",
        "'analyticsGuiEnd'",
        "'analyticsShutDown'",
    };
    for (const char* call : calls)
        EXPECT_EQ(procError(call), "(no error)") << call;
    EXPECT_FALSE(fs::exists(storePath()));
    // Looks at the batches rather than the accepted events, so that a refused delivery would show
    // as well.
    EXPECT_TRUE(fCollector.batches().empty());
}

TEST_F(AnalyticsProcs, RefusedArguments)
{
    // The string '42' is not converted to a number.
    EXPECT_NE(procError("'analyticsInitialize', {userId = '42'}").find("Wrong type!"), std::string::npos);
    EXPECT_NE(procError("'analyticsInitialize', {host = 3}").find("Wrong type!"), std::string::npos);
    // The argument checks below need a live client, since without one such calls pass without an
    // error. No arguments at all are enough to create it.
    lua("cpp:proc('analyticsInitialize')");
    struct tCase
    {
        const char* fArguments;
        const char* fError;
    };
    // The texts are matched letter by letter, including their spelling, so a changed message in
    // the procs needs a change here.
    const tCase cases[] = {
        {"'analyticsParameterChanged', 'volume', {}", "invalid value type to analyticsParameterChanged"},
        {"'analyticsParameterChanged', 3, 0.5", "first argument to analyticsParamterChanged should be a string"},
        {"'analyticsParameterChanged', 'volume'", "incorrect number of arguments to analyticsParameterChanged"},
    };
    // The second procError runs only when the check fails, to show the text that came back
    // instead.
    for (const tCase& c : cases)
        EXPECT_NE(procError(c.fArguments).find(c.fError), std::string::npos) << c.fArguments << ": "
                                                                              << procError(c.fArguments);
    // The refused calls sent nothing: the next event follows the client's start.
    lua("cpp:proc('analyticsGuiStart')");
    ASSERT_TRUE(fCollector.waitForAcceptedEvents(2, kWait));
    // Both the events and their order must match: one sent by a refused call would stand between
    // these two.
    EXPECT_EQ(acceptedSchemas(), (std::vector<std::string>{pluginSchema("plugin_session_start"),
                                                           pluginSchema("gui_session_start")}));
}

TEST_F(AnalyticsProcs, NoCollectorConfiguredMakesNoClient)
{
    // Replaces the fixture's settings with defaults that name no collector. TearDown still
    // restores the ones saved in SetUp.
    QVR::setAnalyticsSettings(QVR::tAnalyticsSettings());
    EXPECT_EQ(procError("'analyticsInitialize', {userId = 42}"), "(no error)");
    // Again a value that a live client would refuse, so success means that there is none.
    EXPECT_EQ(procError("'analyticsParameterChanged', 'volume', {}"), "(no error)");
    EXPECT_FALSE(fs::exists(storePath()));
}
