// The app domain's "WebServices.txt": the settings it gives, each kind of bad line refused with its
// line number and without quoting the value, the window reading it before its scripts run, and a
// cloud-text answer that a redirect fetched from another server.

#include "ProcsTestSupport.h"

#include "platform/common/ModelUtils.h"
#include "tavrin/gui/web/CloudTexts.h"
#include "tavrin/gui/web/WebServiceSettingsFile.h"

using namespace ProcsTest;
using QVR::GUI::parseServiceSettings;

namespace
{
    class WebServiceSettings : public cProcsTest
    {
    protected:
        void SetUp() override
        {
            fAnalytics = QVR::getAnalyticsSettings();
            cProcsTest::SetUp();
            Model::findOrCreateString(fStore, "StateProductName", "Drum Kit", false);
            Model::findOrCreateFloat(fStore, "TavrinIdleRate", 60.0f, false);
            fServer.addFile("sw-web-test2/index.php", "3,a.txt\n");
        }
        void TearDown() override
        {
            QVR::GUI::setWebServiceSettings({});
            QVR::setAnalyticsSettings(fAnalytics);
            cProcsTest::TearDown();
        }

        QVR::tAnalyticsSettings fAnalytics;
        QVR::Test::cLocalHttpServer fServer;
    };
}

TEST(WebServiceSettingsFile, GivesTheNamedServicesAndNothingElse)
{
    QVR::tAnalyticsSettings base;
    base.fRetryDelay = std::chrono::milliseconds(5);
    const QVR::GUI::tServiceSettingsFile given = parseServiceSettings(
        "# the demo's server\r\n\n presetUploadServer , 127.0.0.1:8080 \r\ncloudTextServer,HTTPS://Example.com:444/base/\n"
        "analyticsCollector,https://[::1]:9443\nanalyticsSchemaVendor,com.example\n",
        base);
    EXPECT_TRUE(given.fProblems.empty()) << given.fProblems.front();
    EXPECT_EQ(given.fWebServices.fPresetUploadServer, "127.0.0.1:8080");
    EXPECT_EQ(given.fWebServices.fCloudTextServer, "https://Example.com:444/base");
    EXPECT_EQ(given.fAnalytics.fCollectorHost, "[::1]:9443");
    EXPECT_EQ(given.fAnalytics.fSchemaVendor, "com.example");
    EXPECT_EQ(given.fAnalytics.fRetryDelay, std::chrono::milliseconds(5));

    const QVR::GUI::tServiceSettingsFile none = parseServiceSettings("", base);
    EXPECT_TRUE(none.fProblems.empty());
    EXPECT_EQ(none.fWebServices.fPresetUploadServer, "");
    EXPECT_EQ(none.fWebServices.fCloudTextServer, "");
    EXPECT_EQ(none.fAnalytics.fCollectorHost, "");
    EXPECT_EQ(none.fAnalytics.fSchemaVendor, "");
}

TEST(WebServiceSettingsFile, RefusesEachBadLineSayingWhyWithoutQuotingTheValue)
{
    const std::string kNamed = "; the settings are presetUploadServer, cloudTextServer, analyticsCollector and "
                               "analyticsSchemaVendor";
    const struct
    {
        const char* fLine;
        std::string fProblem;
    } kCases[] = {
        {"presetUploadServer", "presetUploadServer is refused: it needs an address"},
        {"cloudTextServer,ftp://files.example.com", "cloudTextServer is refused: the address must begin with http:// "
                                                     "or https://, or be a bare host[:port]"},
        {"cloudTextServer,https://user:s3cret@example.com",
         "cloudTextServer is refused: the address may not hold a user name or password"},
        {"presetUploadServer,https://example.com/up?token=s3cret",
         "presetUploadServer is refused: the address may not hold a query (?) or a fragment (#)"},
        {"cloudTextServer,https://example.com:0", "cloudTextServer is refused: its port must be a number from 1 to 65535"},
        {"cloudTextServer,example.com:99999", "cloudTextServer is refused: its port must be a number from 1 to 65535"},
        {"cloudTextServer,https://:8080", "cloudTextServer is refused: it names no host"},
        {"cloudTextServer,https://exa mple.com", "cloudTextServer is refused: its host is not a plain host name"},
        {"cloudTextServer,https://example.com/a\"b", "cloudTextServer is refused: its path may hold only the "
                                                     "characters of a URL path"},
        {"analyticsCollector,http://collector.example.com",
         "analyticsCollector is refused: the collector is reached over https only"},
        {"analyticsCollector,collector.example.com/events",
         "analyticsCollector is refused: the collector is a host[:port] without a path"},
        {"analyticsSchemaVendor,com/example",
         "analyticsSchemaVendor is refused: it may hold only letters, digits, '.', '-' and '_'"},
        {"presetUploadSrever,example.com", "unknown setting \"presetUploadSrever\"" + kNamed},
        // A line without its comma is told by its setting name alone.
        {"presetUploadServer https://demo:s3cret@host/up",
         "presetUploadServer is refused: a comma must follow the setting name"},
        {"cloudTextServer\thttps://example.com/s3cret", "cloudTextServer is refused: a comma must follow the setting name"},
        {"presetUploadSrever https://demo:s3cret@host/up",
         "unknown setting \"presetUploadSrever\" (a setting is a name, a comma and its value)"},
        {"https://demo:s3cret@host/up", "unknown setting \"https\" (a setting is a name, a comma and its value)"},
        {"://demo:s3cret@host/up", "no setting (a setting is a name, a comma and its value)"},
        {"demo:s3cret@host/up,presetUploadServer", "unknown setting" + kNamed},
    };
    for (const auto& bad : kCases)
    {
        const QVR::GUI::tServiceSettingsFile read = parseServiceSettings(std::string("\n") + bad.fLine + "\n", {});
        ASSERT_EQ(read.fProblems.size(), 1u) << bad.fLine;
        EXPECT_EQ(read.fProblems[0], "WebServices.txt line 2: " + bad.fProblem);
        EXPECT_EQ(read.fProblems[0].find("s3cret"), std::string::npos);
        EXPECT_EQ(read.fWebServices.fPresetUploadServer + read.fWebServices.fCloudTextServer +
                      read.fAnalytics.fCollectorHost + read.fAnalytics.fSchemaVendor,
                  "")
            << bad.fLine;
    }

    // A second line for a setting keeps the first; the lines around a bad one still count.
    const QVR::GUI::tServiceSettingsFile twice = parseServiceSettings(
        "cloudTextServer,first.example.com\nnonsense\ncloudTextServer,second.example.com\npresetUploadServer,up.example.com",
        {});
    EXPECT_EQ(twice.fProblems,
              (std::vector<std::string>{"WebServices.txt line 2: unknown setting \"nonsense\"" + kNamed,
                                        "WebServices.txt line 3: cloudTextServer is given again; the value of line 1 "
                                        "is kept"}));
    EXPECT_EQ(twice.fWebServices.fCloudTextServer, "first.example.com");
    EXPECT_EQ(twice.fWebServices.fPresetUploadServer, "up.example.com");
}

// The window reads the app domain's file when it is made: its scripts then reach the server it names.
TEST_F(WebServiceSettings, TheWindowReadsTheAppDomainsFileBeforeItsScripts)
{
    writeApp("WebServices.txt", "cloudTextServer," + fServer.url("/files") +
                                    "\npresetUploadServer,https://user:s3cret@example.com\n"
                                    "analyticsCollector,127.0.0.1:1\nanalyticsSchemaVendor,com.example.test\n");
    writeApp("GUIBoot.lua", "cpp:proc('haloshare', 'Shared Presets')");
    makeWindow();
    EXPECT_EQ(fServer.requestsTo("/files/sw-web-test2/index.php").size(), 1u);
    EXPECT_EQ(stringOf("SharedPresetsList"), "{  { [[a.txt]], 3},  }");
    EXPECT_EQ(QVR::GUI::getWebServiceSettings().fPresetUploadServer, "");
    EXPECT_EQ(QVR::getAnalyticsSettings().fCollectorHost, "127.0.0.1:1");
    EXPECT_EQ(QVR::getAnalyticsSettings().fSchemaVendor, "com.example.test");
}

// A redirect may lead within the configured server, not to another one: an answer from elsewhere is
// taken as no answer.
TEST_F(WebServiceSettings, AnAnswerFromAnotherServerIsNotTaken)
{
    const std::string within = fServer.url("/redirect?to=") + percentEncode(fServer.url("/files"));
    QVR::GUI::setWebServiceSettings({"", within});
    lua("cpp:proc('haloshare', 'Shared Presets')");
    EXPECT_EQ(stringOf("SharedPresetsList"), "{  { [[a.txt]], 3},  }");

    const std::string elsewhere = "http://localhost:" + std::to_string(fServer.port()) + "/files";
    QVR::GUI::setWebServiceSettings({"", fServer.url("/redirect?to=") + percentEncode(elsewhere)});
    fStore->setFloat(fStore->find("TavrinIdleRate"), -1.0f);  // every refresh is due
    lua("cpp:proc('haloshare', 'Shared Presets')");
    EXPECT_EQ(fServer.requestsTo("/files/sw-web-test2/index.php").size(), 2u) << "the redirect was not followed";
    EXPECT_EQ(stringOf("SharedPresetsList"), "{   }");
    EXPECT_TRUE(fWindow->getCloudTexts().getRecords().at("Shared Presets").fFiles.empty());
}
