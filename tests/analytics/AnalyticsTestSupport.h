#pragma once
// The analytics tests' setting: a services object whose HTTP state trusts the test CA, analytics
// settings pointing at a fake collector, and readers of the events a client left in its store.

#include "FakeCollector.h"
#include "FakeTavrinGlobals.h"
#include "TestSupport.h"
#include "tavrin/analytics/Analytics.h"
#include "tavrin/analytics/AnalyticsSettings.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

namespace QVR::Test
{
    inline const char* const kVendor = "org.example.test";

    // "iglu:<vendor>[.plugin]/<name>/jsonschema/<version>"
    inline std::string pluginSchema(const std::string& iName, const std::string& iVersion = "1-0-0")
    {
        return "iglu:" + std::string(kVendor) + ".plugin/" + iName + "/jsonschema/" + iVersion;
    }
    inline std::string vendorSchema(const std::string& iName, const std::string& iVersion)
    {
        return "iglu:" + std::string(kVendor) + "/" + iName + "/jsonschema/" + iVersion;
    }

    // The schema names of an event's contexts, in order.
    inline std::vector<std::string> contextSchemas(const nlohmann::json& iEvent)
    {
        std::vector<std::string> schemas;
        for (const nlohmann::json& context : iEvent.at("contexts"))
            schemas.push_back(context.at("schema").get<std::string>());
        return schemas;
    }

    // The data of the event's context with that schema; null when it has none.
    inline nlohmann::json contextData(const nlohmann::json& iEvent, const std::string& iSchema)
    {
        for (const nlohmann::json& context : iEvent.at("contexts"))
            if (context.at("schema") == iSchema)
                return context.at("data");
        return nullptr;
    }

    inline std::string eventSchema(const nlohmann::json& iEvent) { return iEvent.at("event").at("schema"); }

    // Every event still in a store file, oldest first.
    inline std::vector<nlohmann::json> storedEvents(const std::string& iStorePath)
    {
        SQLite::Database database(iStorePath, SQLite::OPEN_READONLY);
        database.setBusyTimeout(5000);  // the client may be writing
        SQLite::Statement select(database, "SELECT payload FROM events ORDER BY id");
        std::vector<nlohmann::json> events;
        while (select.executeStep())
            events.push_back(nlohmann::json::parse(select.getColumn(0).getString()));
        return events;
    }

    class cAnalyticsFixture : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            fFolder = makeTempDir();
            fScopedGlobals =
                std::make_unique<cScopedTavrinGlobals>(cFakeTavrinGlobals::trustingTestCa(fFolder + "/app"));
            fPreviousSettings = getAnalyticsSettings();
            useCollector(fCollector.host());
        }

        void TearDown() override
        {
            setAnalyticsSettings(fPreviousSettings);
            fScopedGlobals.reset();
        }

        void useCollector(const std::string& iHost, const std::string& iVendor = kVendor)
        {
            tAnalyticsSettings settings;
            settings.fCollectorHost = iHost;
            settings.fSchemaVendor = iVendor;
            settings.fRetryDelay = std::chrono::milliseconds(20);
            settings.fRetryDelayMax = std::chrono::milliseconds(100);
            setAnalyticsSettings(settings);
        }

        std::string storePath() const { return fFolder + "/user/Data/events.db"; }

        static cAnalyticsContext fullContext()
        {
            cAnalyticsContext context;
            context.fUserId = 4000000000123;  // beyond 32 bits
            context.fScreenWidth = 1920;
            context.fScreenHeight = 1080;
            context.fSpliceId = "splice-7";
            context.fComputerId = "computer-42";
            context.fTimezone = "Europe/Berlin";
            context.fHost = "Standalone";
            context.fHostVersion = "2.1";
            context.fProductName = "QVR Online Installer";
            context.fProductVersion = "1.4.0";
            return context;
        }

        std::string fFolder;
        cFakeCollector fCollector;
        std::unique_ptr<cScopedTavrinGlobals> fScopedGlobals;
        tAnalyticsSettings fPreviousSettings;
    };
}
