// The installer end to end under the display: sign-in, install with the MD5 check, the finished
// window against a stored picture, a clean quit with the settings saved and a second start's deep
// link; a download cut by the server and one cut by killing the program, both resumed; a damaged
// archive that leaves the installed version; an update from version 1 to 2; repairs that write
// only checked files, and only inside the product's folder; a product of more than 65,535 files.

#include "FolderEvents.h"
#include "InstallerSession.h"

#include <chrono>

using namespace QVR::Test;

namespace
{
    // The stored picture is a quarter of the window in each direction, one pixel the mean of 4 x 4.
    cScreenImage quarter(const cScreenImage& iImage)
    {
        cScreenImage out;
        out.fWidth = iImage.fWidth / 4;
        out.fHeight = iImage.fHeight / 4;
        out.fRgb.resize(size_t(out.fWidth) * size_t(out.fHeight) * 3);
        for (int y = 0; y < out.fHeight; ++y)
            for (int x = 0; x < out.fWidth; ++x)
                for (int k = 0; k < 3; ++k)
                {
                    int sum = 0;
                    for (int dy = 0; dy < 4; ++dy)
                        for (int dx = 0; dx < 4; ++dx)
                            sum += iImage.fRgb[3 * (size_t(4 * y + dy) * size_t(iImage.fWidth) + size_t(4 * x + dx)) + size_t(k)];
                    out.fRgb[3 * (size_t(y) * size_t(out.fWidth) + size_t(x)) + size_t(k)] = uint8_t(sum / 16);
                }
        return out;
    }

    bool readPpm(const std::string& iPath, cScreenImage& oImage)
    {
        std::ifstream in(iPath, std::ios::binary);
        std::string magic;
        int maxValue = 0;
        in >> magic >> oImage.fWidth >> oImage.fHeight >> maxValue;
        in.get();
        if (magic != "P6" || maxValue != 255 || oImage.fWidth <= 0 || oImage.fHeight <= 0)
            return false;
        oImage.fRgb.resize(size_t(oImage.fWidth) * size_t(oImage.fHeight) * 3);
        in.read(reinterpret_cast<char*>(oImage.fRgb.data()), std::streamsize(oImage.fRgb.size()));
        return size_t(in.gcount()) == oImage.fRgb.size();
    }

    // Share of pixels whose channels differ from the stored picture's by more than 48.
    double differingShare(const cScreenImage& iA, const cScreenImage& iB)
    {
        if (iA.fWidth != iB.fWidth || iA.fHeight != iB.fHeight)
            return 1.0;
        size_t differing = 0;
        for (size_t i = 0; i < iA.fRgb.size(); i += 3)
            for (size_t k = 0; k < 3; ++k)
                if (std::abs(int(iA.fRgb[i + k]) - int(iB.fRgb[i + k])) > 48)
                {
                    ++differing;
                    break;
                }
        return double(differing) / double(iA.fRgb.size() / 3);
    }
}

TEST_F(InstallerEndToEnd, SignInInstallScreenshotDeepLinkAndQuit)
{
    ASSERT_TRUE(fDisplay.isOpen() && fInput.isOpen());
    ASSERT_NO_FATAL_FAILURE(startAndInstallFirstRow({"--offer", "aurora-keys=1"}));
    juce::ChildProcess& program = latestProgram();
    ASSERT_NO_FATAL_FAILURE(expectInstalledAsOffered("aurora-keys", 1));
    EXPECT_FALSE(std::filesystem::exists(fTempFolder + "downloads/aurora-keys-1.zip")) << "the archive stays behind";
    // The row shows the installed state and the status line no error.
    ASSERT_TRUE(waitFor([&] { return countNear(windowImage(), rowState(1), kGood, 24) > 40; }, 10));
    const cScreenImage finished = windowImage();
    EXPECT_EQ(countNear(finished, kStatusText, kBad, 24), 0);

    const std::string reference = std::string(E2E_DATA) + "/installed.ppm";
    if (QVR::OS::environmentValue("QVR_E2E_WRITE_REFERENCE") == "1")
        writeScreenPpm(reference, quarter(finished));
    cScreenImage stored;
    ASSERT_TRUE(readPpm(reference, stored));
    EXPECT_LT(differingShare(quarter(finished), stored), 0.03) << "see " << fRoot << "/screen.ppm";

    // A second start hands its link to this one and ends.
    juce::ChildProcess& second = startProgram({"qvr-onlineinstall-product=tidal-drums"});
    EXPECT_TRUE(second.waitForProcessToFinish(30000));
    EXPECT_TRUE(waitFor([&] { return countNear(windowImage(), rowFrame(2), kAccent, 3) > 600; }, 10))
        << programLog();
    EXPECT_TRUE(program.isRunning());

    ASSERT_TRUE(quit(program)) << programLog();
    // The settings live in the configuration folder, beside the registry and the credential file.
    std::optional<juce::File> settings;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(fRoot + "/CONFIG"))
        if (entry.path().extension() == ".devicestate")
            settings = juce::File(juce::String::fromUTF8(entry.path().string().c_str()));
    ASSERT_TRUE(settings.has_value());
    juce::PropertiesFile saved(*settings, juce::PropertiesFile::Options());
    EXPECT_EQ(saved.getIntValue("windowX", -1), fWindow->fX);
    EXPECT_TRUE(saved.containsKey("filterState"));
    EXPECT_NE(readWholeFile(fUserFolder + "Settings/installer.txt").find("highlight=tidal-drums"), std::string::npos);
    // The password never reaches a log.
    EXPECT_EQ(programLog().find("password=demo"), std::string::npos);
    EXPECT_EQ(countOf(programLog(), "\"password\""), 0u);
}

TEST_F(InstallerEndToEnd, ADroppedConnectionResumesWhereItWasCut)
{
    ASSERT_TRUE(fDisplay.isOpen() && fInput.isOpen());
    ASSERT_NO_FATAL_FAILURE(startAndInstallFirstRow({"--offer", "aurora-keys=1", "--drop-after", "50000"}));
    juce::ChildProcess& program = latestProgram();
    ASSERT_NO_FATAL_FAILURE(expectInstalledAsOffered("aurora-keys", 1));
    const std::string served = fServer->log();
    EXPECT_NE(served.find("dropped aurora-keys-1.zip after 50000 bytes"), std::string::npos) << served;
    EXPECT_NE(served.find("GET /archives/aurora-keys-1.zip range=bytes=50000-"), std::string::npos) << served;
    EXPECT_TRUE(quit(program));
}

TEST_F(InstallerEndToEnd, AKilledProgramResumesFromThePartOnDisk)
{
    ASSERT_TRUE(fDisplay.isOpen() && fInput.isOpen());
    // Slow enough that the kill lands inside the transfer.
    ASSERT_TRUE(fServer->start({"--offer", "aurora-keys=1", "--rate", "40000"})) << fServer->log();
    const std::string part = fTempFolder + "downloads/aurora-keys-1.zip";
    {
        juce::ChildProcess& first = startProgram();
        ASSERT_TRUE(waitForWindow(first)) << programLog();
        ASSERT_NO_FATAL_FAILURE(signInAndInstallFirstRow());
        ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(part) && std::filesystem::file_size(part) > 30000; }, 20))
            << programLog();
        first.kill();  // SIGKILL: no chance to tidy up
        ASSERT_TRUE(first.waitForProcessToFinish(10000));
    }
    const uintmax_t kept = std::filesystem::file_size(part);
    ASSERT_GT(kept, 30000u);
    ASSERT_TRUE(fServer->restart({"--offer", "aurora-keys=1"})) << fServer->log();

    juce::ChildProcess& second = startProgram();
    ASSERT_TRUE(waitForWindow(second)) << programLog();
    signInIfAsked();
    // The unfinished install goes on by itself.
    ASSERT_NO_FATAL_FAILURE(expectInstalledAsOffered("aurora-keys", 1));
    const std::string served = fServer->log();
    const std::string resumed = "GET /archives/aurora-keys-1.zip range=bytes=";
    const size_t at = served.rfind(resumed);
    ASSERT_NE(at, std::string::npos) << served;
    EXPECT_GE(std::stoull(served.substr(at + resumed.size())), kept) << served;
    EXPECT_TRUE(quit(second));
}

// A kill the moment the install deletes its download: the version was recorded before, so the
// next start lists the product as installed, clears what the killed run left and downloads
// nothing again.
TEST_F(InstallerEndToEnd, AKillAsTheDownloadIsDeletedFindsTheVersionRecordedAndDownloadsNothingAgain)
{
    ASSERT_TRUE(fDisplay.isOpen() && fInput.isOpen());
    ASSERT_TRUE(fServer->start({"--offer", "aurora-keys=1"})) << fServer->log();
    std::filesystem::create_directories(fUserFolder + "Installed");
    std::filesystem::create_directories(fTempFolder + "downloads");
    cFolderEvents events;
    ASSERT_TRUE(events.watch(fUserFolder + "Installed", IN_CLOSE_WRITE | IN_MOVED_TO, "Installed"));
    ASSERT_TRUE(events.watch(fTempFolder + "downloads", IN_DELETE, "downloads"));
    {
        juce::ChildProcess& first = startProgram();
        ASSERT_TRUE(waitForWindow(first)) << programLog();
        ASSERT_NO_FATAL_FAILURE(signInAndInstallFirstRow());
        const bool deleted = events.readUntil(
            [](const std::string& iName, uint32_t iMask) {
                return iName == "downloads/aurora-keys-1.zip" && (iMask & IN_DELETE) != 0;
            },
            120);
        first.kill();  // SIGKILL: no chance to tidy up
        ASSERT_TRUE(deleted) << events.told() << programLog();
        ASSERT_TRUE(first.waitForProcessToFinish(10000));
    }
    EXPECT_TRUE(events.seenBefore("Installed/aurora-keys.txt", IN_CLOSE_WRITE | IN_MOVED_TO, events.seen() - 1))
        << "the download went before the version was recorded:\n" << events.told();
    EXPECT_EQ(installedVersionText("aurora-keys"), "version=1\n");
    EXPECT_EQ(installedDigests("aurora-keys"), expectedDigests("aurora-keys", 1));
    const size_t requests = countOf(fServer->log(), "GET /archives/aurora-keys-1.zip");
    ASSERT_EQ(requests, 1u) << fServer->log();

    juce::ChildProcess& second = startProgram();
    ASSERT_TRUE(waitForWindow(second)) << programLog();
    ASSERT_NO_FATAL_FAILURE(signInIfAsked());
    ASSERT_TRUE(waitFor([&] { return programLog().find("screen: Aurora Keys: Installed 1") != std::string::npos; },
                        30))
        << programLog();
    ASSERT_TRUE(waitFor([&] { return !std::filesystem::exists(fUserFolder + "Settings/pending_install.txt"); }, 30))
        << "the killed run's install is still pending";
    EXPECT_EQ(countOf(fServer->log(), "GET /archives/aurora-keys-1.zip"), requests) << fServer->log();
    EXPECT_FALSE(std::filesystem::exists(fTempFolder + "downloads/aurora-keys-1.zip"));
    EXPECT_EQ(installedDigests("aurora-keys"), expectedDigests("aurora-keys", 1));
    EXPECT_TRUE(quit(second));
}

// A version that cannot be recorded (its record's folder is a file) fails the install in words and
// keeps the download, so the next try records it without downloading it again.
TEST_F(InstallerEndToEnd, AVersionThatCannotBeRecordedIsToldAndTheNextTryDownloadsNothing)
{
    ASSERT_TRUE(fDisplay.isOpen() && fInput.isOpen());
    ASSERT_TRUE(fServer->start({"--offer", "aurora-keys=1"})) << fServer->log();
    writeFile(fUserFolder + "Installed", "in the way\n");
    juce::ChildProcess& program = startProgram();
    ASSERT_TRUE(waitForWindow(program)) << programLog();
    ASSERT_NO_FATAL_FAILURE(signInAndInstallFirstRow());
    ASSERT_TRUE(waitFor([&] {
        return programLog().find("screen: Aurora Keys 1 was put into its folder, but its version could not be recorded (") !=
               std::string::npos;
    }, 60))
        << programLog();
    EXPECT_NE(programLog().find("Its download is kept: installing again records it without downloading it again."),
              std::string::npos)
        << programLog();
    EXPECT_TRUE(std::filesystem::exists(fTempFolder + "downloads/aurora-keys-1.zip"));
    ASSERT_EQ(countOf(fServer->log(), "GET /archives/aurora-keys-1.zip"), 1u) << fServer->log();

    std::filesystem::remove(fUserFolder + "Installed");
    ASSERT_TRUE(waitForColour(primaryButton(1), kAccent)) << programLog();
    click(primaryButton(1));
    ASSERT_TRUE(waitForInstalled("aurora-keys", 1)) << programLog();
    EXPECT_EQ(countOf(fServer->log(), "GET /archives/aurora-keys-1.zip"), 1u) << fServer->log();
    EXPECT_EQ(installedDigests("aurora-keys"), expectedDigests("aurora-keys", 1));
    EXPECT_FALSE(std::filesystem::exists(fTempFolder + "downloads/aurora-keys-1.zip"));
    EXPECT_TRUE(quit(program));
}

// A render after a kept sign-in: the graph plays without the window, and nothing is asked of the
// server (no request, so no failure and no refusal to send the sign-in's token either).
TEST_F(InstallerEndToEnd, ARenderAfterAKeptSignInAsksNothingOfTheServer)
{
    ASSERT_TRUE(fDisplay.isOpen() && fInput.isOpen());
    ASSERT_TRUE(fServer->start({})) << fServer->log();
    juce::ChildProcess& program = startProgram();
    ASSERT_TRUE(waitForWindow(program)) << programLog();
    ASSERT_NO_FATAL_FAILURE(signInIfAsked());
    ASSERT_TRUE(waitForColour(primaryButton(1), kAccent)) << programLog();
    ASSERT_TRUE(quit(program)) << programLog();
    const std::string served = fServer->log();

    const std::string file = fRoot + "/render.wav";
    juce::ChildProcess& render = startProgram({"renderOffline=1", "renderFile=" + file + "_!QVR!_"});
    ASSERT_TRUE(render.waitForProcessToFinish(120000));
    std::string log;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(fLogFolders.back()))
        if (entry.is_regular_file())
            log += readWholeFile(entry.path().string());
    EXPECT_EQ(render.getExitCode(), 0u) << log;
    EXPECT_TRUE(std::filesystem::exists(file)) << log;
    EXPECT_NE(log.find("an offline render: no sign-in and no catalogue"), std::string::npos) << log;
    EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
    EXPECT_EQ(log.find("WARNING"), std::string::npos) << log;
    EXPECT_EQ(fServer->log(), served);
}

TEST_F(InstallerEndToEnd, ADamagedArchiveKeepsVersionOneThenTheUpdateToTwoLands)
{
    ASSERT_TRUE(fDisplay.isOpen() && fInput.isOpen());
    ASSERT_NO_FATAL_FAILURE(startAndInstallFirstRow({"--offer", "aurora-keys=1"}));
    juce::ChildProcess& program = latestProgram();
    ASSERT_TRUE(waitForInstalled("aurora-keys", 1)) << programLog() << fServer->log();

    // Version 2 is offered, but its archive arrives damaged.
    ASSERT_TRUE(fServer->restart({"--damage", "aurora-keys"})) << fServer->log();
    ASSERT_TRUE(waitFor([&] { return countNear(windowImage(), rowState(1), kGood, 24) > 40; }, 10));
    click(kRefresh);
    ASSERT_TRUE(waitForColour(primaryButton(1), kAccent)) << "no update offered\n" << programLog();
    click(primaryButton(1));
    ASSERT_TRUE(waitFor([&] { return countNear(windowImage(), kStatusText, kBad, 24) > 40; }, 30))
        << programLog() << fServer->log();
    EXPECT_EQ(installedVersionText("aurora-keys"), "version=1\n");
    EXPECT_EQ(installedDigests("aurora-keys"), expectedDigests("aurora-keys", 1));

    ASSERT_TRUE(fServer->restart({})) << fServer->log();
    click(primaryButton(1));
    ASSERT_NO_FATAL_FAILURE(expectInstalledAsOffered("aurora-keys", 2));
    EXPECT_TRUE(waitFor([&] { return countNear(windowImage(), kStatusText, kBad, 24) == 0; }, 10));

    // A damaged file is found by its digest and fetched again; uninstall removes the folder.
    writeFile(fProductFolder + "aurora-keys/Presets/Tape Organ.txt", "not the preset");
    std::filesystem::remove(fProductFolder + "aurora-keys/ReadMe.txt");
    ASSERT_TRUE(waitForColour(repairButton(1), kSecondary));
    click(repairButton(1));
    ASSERT_TRUE(waitFor([&] { return installedDigests("aurora-keys") == expectedDigests("aurora-keys", 2); }, 20))
        << programLog() << fServer->log();
    EXPECT_NE(fServer->log().find("GET /files/aurora-keys/2/ReadMe.txt"), std::string::npos);
    click(uninstallButton(1));
    ASSERT_TRUE(waitForColour(primaryButton(1), kBad)) << "no question before the uninstall";
    click(primaryButton(1));
    ASSERT_TRUE(waitFor([&] { return !std::filesystem::exists(fProductFolder + "aurora-keys"); }, 10)) << programLog();
    EXPECT_EQ(installedVersionText("aurora-keys"), "");
    EXPECT_TRUE(quit(program));
}

// A repair fetches into the temp domain and moves a file in only once its digest is right; a
// catalogue that names a file outside the product's folder is refused before anything is fetched.
TEST_F(InstallerEndToEnd, RepairsWriteOnlyCheckedFilesInsideTheProductFolder)
{
    ASSERT_TRUE(fDisplay.isOpen() && fInput.isOpen());
    {
        ASSERT_NO_FATAL_FAILURE(startAndInstallFirstRow({"--offer", "aurora-keys=1"}));
        juce::ChildProcess& program = latestProgram();
        ASSERT_TRUE(waitForInstalled("aurora-keys", 1)) << programLog() << fServer->log();
        ASSERT_TRUE(waitForColour(primaryButton(2), kAccent)) << programLog();
        click(primaryButton(2));
        ASSERT_TRUE(waitForInstalled("tidal-drums", 1)) << programLog() << fServer->log();

        // The server sends damaged files: the user's copy stays as it is and nothing is left in temp.
        writeFile(fProductFolder + "aurora-keys/ReadMe.txt", "not the read-me");
        ASSERT_TRUE(fServer->restart({"--offer", "aurora-keys=1", "--damage", "aurora-keys"})) << fServer->log();
        ASSERT_TRUE(waitForColour(repairButton(1), kSecondary)) << programLog();
        click(repairButton(1));
        ASSERT_TRUE(waitFor([&] { return countNear(windowImage(), kStatusText, kBad, 24) > 40; }, 30))
            << programLog() << fServer->log();
        EXPECT_NE(fServer->log().find("GET /files/aurora-keys/1/ReadMe.txt"), std::string::npos);
        EXPECT_EQ(readWholeFile(fProductFolder + "aurora-keys/ReadMe.txt"), "not the read-me");
        EXPECT_TRUE(digests(fTempFolder + "repairs").empty()) << "a fetched file stays in temp";
        EXPECT_TRUE(quit(program));
    }

    // The catalogue names a file of the other product through "..": the next start reads it.
    const std::map<std::string, std::string> drums = expectedDigests("tidal-drums", 1);
    ASSERT_EQ(installedDigests("tidal-drums"), drums);
    ASSERT_TRUE(fServer->restart({"--offer", "aurora-keys=1", "--stray-file", "aurora-keys=../tidal-drums/ReadMe.txt"}))
        << fServer->log();
    juce::ChildProcess& program = startProgram();
    ASSERT_TRUE(waitForWindow(program)) << programLog();
    ASSERT_NO_FATAL_FAILURE(signInIfAsked());
    ASSERT_TRUE(waitForColour(repairButton(1), kSecondary)) << programLog();
    click(repairButton(1));
    ASSERT_TRUE(waitFor([&] { return countNear(windowImage(), kStatusText, kBad, 24) > 40; }, 30))
        << programLog() << fServer->log();
    EXPECT_EQ(installedDigests("tidal-drums"), drums);
    const std::string served = fServer->log();
    EXPECT_EQ(served.find("GET /files/aurora-keys/tidal-drums"), std::string::npos) << served;
    EXPECT_EQ(served.find("GET /files/aurora-keys/1/ReadMe.txt", served.rfind("listening")), std::string::npos)
        << "a refused catalogue entry still fetched files\n" << served;
    EXPECT_EQ(readWholeFile(fProductFolder + "aurora-keys/ReadMe.txt"), "not the read-me");
    EXPECT_TRUE(quit(program));
}

// The server writes the archive of a product of more than 65,535 files with Zip64 records, and the
// program installs every one of its files.
TEST_F(InstallerEndToEnd, AProductOfMoreThan65535FilesInstallsEveryFile)
{
    ASSERT_TRUE(fDisplay.isOpen() && fInput.isOpen());
    const std::string products = fRoot + "/products";
    writeFile(products + "/many-samples/product.json", "{\"name\": \"Many Samples\"}");
    for (int i = 0; i < 70000; ++i)
        writeFile(products + "/many-samples/1/Kit" + std::to_string(i / 1000) + "/s" + std::to_string(i) + ".txt",
                  "sample " + std::to_string(i) + "\n");
    fServer->setProducts(products);
    ASSERT_NO_FATAL_FAILURE(startAndInstallFirstRow({}));
    juce::ChildProcess& program = latestProgram();
    ASSERT_TRUE(waitForInstalled("many-samples", 1, 240)) << programLog() << fServer->log();
    const std::map<std::string, std::string> installed = installedDigests("many-samples");
    EXPECT_EQ(installed.size(), 70000u);
    EXPECT_TRUE(installed == digests(products + "/many-samples/1")) << "the installed files differ from the product's";
    EXPECT_TRUE(quit(program));
}
