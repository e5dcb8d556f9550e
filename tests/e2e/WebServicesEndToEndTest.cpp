// The demo's web services end to end: with the app domain's "WebServices.txt" pointing at the
// product server, an install shares the installer's state through the preset upload and a note of
// the installed products as a shared text; both come back in the list (kept as copies with the
// server's stamps), and again at the next start; the analytics collector hears of the session and
// of the install.

#include "InstallerSession.h"

using namespace QVR::Test;

namespace
{
    const char* const kProduct = "QVR Online Installer";
}

TEST_F(InstallerEndToEnd, AnInstallIsSharedWithTheWebServicesAndComesBackInTheList)
{
    ASSERT_TRUE(fDisplay.isOpen() && fInput.isOpen());
    ASSERT_TRUE(fServer->start({"--offer", "aurora-keys=1"})) << fServer->log();
    const std::string server = fServer->url();
    writeFile(fDomain + "/WebServices.txt", "# the test's product server\npresetUploadServer," + server +
                                                "\ncloudTextServer," + server + "\nanalyticsCollector," + server +
                                                "\nanalyticsSchemaVendor,com.qvraudio.test\n");
    const std::string shared = fUserFolder + "Shared Presets/";
    const std::string preset = "Preset 1.csv", note = "demo installed.csv";
    auto bothKept = [&] {
        return std::filesystem::exists(shared + preset) && std::filesystem::exists(shared + note) &&
               std::filesystem::exists(shared + "SyncInfo/" + preset + ".stamp") &&
               std::filesystem::exists(shared + "SyncInfo/" + note + ".stamp");
    };
    auto expectKeptAsServed = [&] {
        // The installer's whole state, the product just installed among it.
        const std::string state = readWholeFile(shared + preset);
        EXPECT_NE(state.find("\nSelectedProduct,\"aurora-keys\"\n"), std::string::npos);
        EXPECT_NE(state.find("\nStateProductName,\"QVR Online Installer\"\n"), std::string::npos);
        EXPECT_EQ(readWholeFile(shared + note), "aurora-keys,1\n");
        // The server's stamps, not "local file": both were in the list it sent.
        EXPECT_EQ(readWholeFile(shared + "SyncInfo/" + preset + ".stamp"), "1");
        EXPECT_EQ(readWholeFile(shared + "SyncInfo/" + note + ".stamp"), "2");
    };
    {
        juce::ChildProcess& program = startProgram();
        ASSERT_TRUE(waitForWindow(program)) << programLog();
        ASSERT_NO_FATAL_FAILURE(signInAndInstallFirstRow());
        ASSERT_TRUE(waitForInstalled("aurora-keys", 1)) << programLog() << fServer->log();
        ASSERT_TRUE(waitFor(bothKept, 60)) << programLog() << fServer->log();
        expectKeptAsServed();
        const std::string served = fServer->log();
        EXPECT_NE(served.find(std::string("preset upload: ") + kProduct + " as Shared Presets/" + preset + " (stamp 1)"),
                  std::string::npos)
            << served;
        EXPECT_NE(served.find(std::string("cloud save: ") + kProduct + "/Shared Presets/" + note + " (stamp 2)"),
                  std::string::npos)
            << served;
        EXPECT_NE(served.find(std::string("cloud fetch: ") + kProduct + "/Shared Presets/" + preset), std::string::npos)
            << served;

        // The collector gets the session's start, the GUI session and the install, sent in the background.
        const std::string plugin = "iglu:com.qvraudio.test.plugin/";
        ASSERT_TRUE(waitFor([&] { return fServer->log().find(plugin + "parameter_change/") != std::string::npos; }, 60))
            << programLog() << fServer->log();
        EXPECT_NE(fServer->log().find(plugin + "plugin_session_start/"), std::string::npos);
        EXPECT_NE(fServer->log().find(plugin + "gui_session_start/"), std::string::npos);
        EXPECT_TRUE(quit(program)) << programLog();
    }

    // The next start reads the list at once and fetches again the copies the user lost.
    std::filesystem::remove_all(shared);
    juce::ChildProcess& program = startProgram();
    ASSERT_TRUE(waitForWindow(program)) << programLog();
    ASSERT_NO_FATAL_FAILURE(signInIfAsked());
    ASSERT_TRUE(waitFor(bothKept, 60)) << programLog() << fServer->log();
    expectKeptAsServed();
    EXPECT_TRUE(quit(program)) << programLog();

    // The sign-in token never reaches a log.
    EXPECT_EQ(programLog().find(md5Hex("product-server:demo:demo")), std::string::npos);
}
