// The installer's failures as a user meets them, end to end: a damaged archive told whole, in the
// user's words, wrapped inside the status box; a disk too small, found before the download from the
// catalogue's sizes, and a write that fails during one, which is not tried again and whose kept
// part can be discarded from the product's row; a server away for ten seconds, waited for with a
// countdown, after which the download resumes from its part on disk; a frozen server, whose silence
// is a lost connection after ten seconds, told the same way. States are read from the
// Model values the scripts publish, through the Model monitor's log lines.

#include "InstallerSession.h"

#include "platform/os/FileSizeLimit.h"

#include <random>

using namespace QVR::Test;

namespace
{
    constexpr const char* kMonitorLine = "Model Monitor set:  ";
    constexpr uint32_t kStatusGrey = 0x98A2B3;
    // A spot of the Cancel button clear of its label.
    constexpr tSpot kCancelFill{610, 429};

    // The value text of a monitor line: a float as "%g", a string as its length, a blank and its
    // first bytes.
    std::string valueOf(const std::string& iText)
    {
        const size_t blank = iText.find(' ');
        if (blank != std::string::npos && blank > 0 && iText.find_first_not_of("0123456789") == blank)
            return iText.substr(blank + 1);
        return iText;
    }

    // Bytes no archive can squeeze.
    std::string noise(size_t iCount, uint32_t iSeed)
    {
        std::mt19937 random(iSeed);
        std::string bytes(iCount, '\0');
        for (char& byte : bytes)
            byte = static_cast<char>(random() & 0xFF);
        return bytes;
    }
}

class InstallerFailures : public InstallerEndToEnd
{
protected:
    void TearDown() override
    {
        QVR::OS::unsetEnvironmentVariable("QVR_FREE_SPACE_LIMIT");
        QVR::OS::unsetEnvironmentVariable("QVR_DOWNLOAD_SLOW_SECONDS");
        QVR::OS::unsetEnvironmentVariable("QVR_DOWNLOAD_SILENCE_SECONDS");
        QVR::OS::unsetEnvironmentVariable("QVR_DOWNLOAD_SLOW_BYTES_PER_SECOND");
        InstallerEndToEnd::TearDown();
    }

    // The Model monitor logs every change of the installer's published values.
    void watchPublishedValues() { writeFile(fUserFolder + "Settings/model_trace_monitor.txt", "Installer_"); }

    // Every value iName took, in order (texts cut after about sixty bytes).
    std::vector<std::string> published(const std::string& iName)
    {
        std::vector<std::string> values;
        const std::string log = programLog(false);
        const std::string start = kMonitorLine + iName + " = ";
        for (size_t at = log.find(start); at != std::string::npos; at = log.find(start, at + 1))
        {
            const size_t end = log.find('\n', at);
            const std::string line = log.substr(at + start.size(), end == std::string::npos ? end : end - at - start.size());
            const size_t was = line.rfind(" (was ");
            values.push_back(valueOf(line.substr(0, was)));
        }
        return values;
    }
    // Every change of the published values, in order, as (name, value).
    std::vector<std::pair<std::string, std::string>> changes()
    {
        std::vector<std::pair<std::string, std::string>> found;
        const std::string log = programLog(false);
        const std::string start = kMonitorLine;
        for (size_t at = log.find(start); at != std::string::npos; at = log.find(start, at + 1))
        {
            const size_t end = log.find('\n', at);
            const std::string line = log.substr(at + start.size(), end == std::string::npos ? end : end - at - start.size());
            const size_t equals = line.find(" = ");
            if (equals == std::string::npos)
                continue;
            found.emplace_back(line.substr(0, equals), valueOf(line.substr(equals + 3, line.rfind(" (was ") - equals - 3)));
        }
        return found;
    }

    std::string lastPublished(const std::string& iName)
    {
        const std::vector<std::string> values = published(iName);
        return values.empty() ? std::string() : values.back();
    }
    bool waitForPublished(const std::string& iName, const std::string& iValue, int iSeconds)
    {
        return waitFor([&] { return lastPublished(iName) == iValue; }, iSeconds);
    }

    std::string productsFolder() const { return fRoot + "/products"; }
    void addProduct(const std::string& iId, const std::string& iName, const std::vector<std::string>& iFiles)
    {
        writeFile(productsFolder() + "/" + iId + "/product.json", "{\"name\": \"" + iName + "\"}");
        for (size_t i = 0; i < iFiles.size(); ++i)
            writeFile(productsFolder() + "/" + iId + "/1/Samples/Part" + std::to_string(i + 1) + ".bin", iFiles[i]);
    }

    size_t archiveRequests(const std::string& iArchive)
    {
        return countOf(fServer->log(), "GET /archives/" + iArchive);
    }
};

namespace
{
    // A product version of one file of iBytes zero bytes, made sparse, so the test writes next to nothing.
    void writeLargeVersion(const std::string& iProduct, const std::string& iName, int iVersion, uintmax_t iBytes)
    {
        const std::string file = iProduct + "/" + std::to_string(iVersion) + "/Samples/Large.bin";
        std::filesystem::create_directories(iProduct + "/" + std::to_string(iVersion) + "/Samples");
        std::ofstream(iProduct + "/product.json") << "{\"name\": \"" << iName << "\"}";
        std::ofstream{file};
        std::filesystem::resize_file(file, iBytes);
    }

    constexpr uintmax_t kLargeBytes = 200u << 20;
}

// A product of hundreds of MB: the server makes its archive once and keeps it for its next start;
// a download of it with 150 MB on disk resumes at its first try, however short the silence a try
// is allowed (1 s here), as the part is read back once, before the request, and told meanwhile.
TEST_F(InstallerFailures, ALargeProductIsServedFromItsKeptArchiveAndResumesAtTheFirstTry)
{
    ASSERT_TRUE(fDisplay.isOpen() && fInput.isOpen());
    writeLargeVersion(productsFolder() + "/large-organ", "Large Organ", 1, kLargeBytes);
    fServer->setProducts(productsFolder());
    ASSERT_TRUE(fServer->start({})) << fServer->log();
    EXPECT_EQ(countOf(fServer->log(), "making archive large-organ-1.zip"), 1u) << fServer->log();
    ASSERT_TRUE(fServer->restart({})) << fServer->log();
    EXPECT_EQ(countOf(fServer->log(), "making archive large-organ-1.zip"), 1u) << fServer->log();
    EXPECT_EQ(countOf(fServer->log(), "kept archive large-organ-1.zip"), 1u) << fServer->log();

    const std::string archive = fServer->archiveFolder() + "/large-organ-1.zip";
    const uintmax_t kept = 150u << 20;
    const std::string part = fTempFolder + "downloads/large-organ-1.zip";
    std::filesystem::create_directories(fTempFolder + "downloads");
    std::filesystem::copy_file(archive, part);
    std::filesystem::resize_file(part, kept);

    QVR::OS::setEnvironmentVariable("QVR_DOWNLOAD_SILENCE_SECONDS", "1");
    watchPublishedValues();
    traceInfo();
    juce::ChildProcess& program = startProgram();
    ASSERT_TRUE(waitForWindow(program)) << programLog();
    ASSERT_NO_FATAL_FAILURE(signInAndInstallFirstRow());
    ASSERT_TRUE(waitForInstalled("large-organ", 1, 240)) << programLog() << fServer->log();
    QVR::OS::unsetEnvironmentVariable("QVR_DOWNLOAD_SILENCE_SECONDS");

    const std::string served = fServer->log();
    EXPECT_EQ(archiveRequests("large-organ-1.zip"), 1u) << served;
    EXPECT_NE(served.find("GET /archives/large-organ-1.zip range=bytes=" + std::to_string(kept) + "-"),
              std::string::npos)
        << served;
    EXPECT_EQ(countOf(programLog(false), "checking the " + std::to_string(kept) + " bytes on disk"), 1u)
        << programLog();
    EXPECT_FALSE(shown("Checking the 150.0 MB already downloaded of Large Organ 1").empty()) << programLog();
    // The check is no part of the try's pace: the try that follows it is never told as slow.
    const std::vector<std::string> slow = shown("The server at 127.0.0.1:");
    EXPECT_TRUE(slow.empty()) << ::testing::PrintToString(slow);
    EXPECT_FALSE(shown("1 product offered by ").empty()) << programLog();
    EXPECT_EQ(std::filesystem::file_size(fProductFolder + "large-organ/Samples/Large.bin"), kLargeBytes);
    const std::vector<std::string> states = published("Installer_State");
    EXPECT_EQ(std::count(states.begin(), states.end(), "wait"), 0) << ::testing::PrintToString(states);
    EXPECT_TRUE(quit(program));
}

// An update killed while it is unpacked: version 1 stays, and the next start picks the update up
// from its whole download on disk (no request), its leftover unpacked copy replaced; a download
// kept whole is checked and installed without a request, one as long but of other bytes is told
// and downloaded anew.
TEST_F(InstallerFailures, AnUpdateKilledWhileUnpackedIsFinishedAtTheNextStartFromItsWholeDownload)
{
    ASSERT_TRUE(fDisplay.isOpen() && fInput.isOpen());
    const std::string product = productsFolder() + "/large-organ";
    writeFile(product + "/1/Samples/Small.bin", "version 1\n");
    writeLargeVersion(product, "Large Organ", 2, kLargeBytes);
    fServer->setProducts(productsFolder());
    watchPublishedValues();
    ASSERT_NO_FATAL_FAILURE(startAndInstallFirstRow({"--offer", "large-organ=1"}));
    juce::ChildProcess& first = latestProgram();
    ASSERT_TRUE(waitForInstalled("large-organ", 1, 60)) << programLog();
    ASSERT_TRUE(waitForPublished("Installer_State", "idle", 20)) << programLog();

    ASSERT_TRUE(fServer->restart({})) << fServer->log();
    click(kRefresh);
    ASSERT_TRUE(waitForColour(primaryButton(1), kAccent)) << programLog();
    ASSERT_TRUE(waitFor([&] { return !shown("Large Organ: Installed 1  -  available 2").empty(); }, 30))
        << programLog();
    click(primaryButton(1));
    ASSERT_TRUE(waitForPublished("Installer_State", "unpack", 240)) << programLog() << fServer->log();
    first.kill();
    ASSERT_TRUE(first.waitForProcessToFinish(10000));
    EXPECT_EQ(installedVersionText("large-organ"), "version=1\n");
    const std::string part = fTempFolder + "downloads/large-organ-2.zip";
    ASSERT_TRUE(std::filesystem::exists(part));
    const size_t requests = archiveRequests("large-organ-2.zip");

    juce::ChildProcess& second = startProgram();
    ASSERT_TRUE(waitForWindow(second)) << programLog();
    ASSERT_NO_FATAL_FAILURE(signInIfAsked());
    ASSERT_TRUE(waitForInstalled("large-organ", 2, 240)) << programLog();
    EXPECT_EQ(archiveRequests("large-organ-2.zip"), requests) << fServer->log();
    EXPECT_EQ(std::filesystem::file_size(fProductFolder + "large-organ/Samples/Large.bin"), kLargeBytes);
    EXPECT_FALSE(std::filesystem::exists(fProductFolder + "large-organ/Samples/Small.bin"));
    EXPECT_TRUE(!std::filesystem::exists(fTempFolder + "staging") ||
                std::filesystem::is_empty(fTempFolder + "staging"))
        << "a leftover unpacked copy stays";
    EXPECT_FALSE(std::filesystem::exists(part));
    // The row offers what is true of version 2.
    EXPECT_TRUE(waitForColour(uninstallButton(1), kSecondary)) << programLog();
    EXPECT_TRUE(quit(second));

    // A download as long as the archive but of other bytes: told, and downloaded anew.
    writeFile(part, "");
    std::filesystem::resize_file(part, std::filesystem::file_size(fServer->archiveFolder() + "/large-organ-2.zip"));
    writeFile(fUserFolder + "Installed/large-organ.txt", "version=1\n");
    juce::ChildProcess& third = startProgram();
    ASSERT_TRUE(waitForWindow(third)) << programLog();
    ASSERT_NO_FATAL_FAILURE(signInIfAsked());
    ASSERT_TRUE(waitForColour(primaryButton(1), kAccent)) << programLog();
    click(primaryButton(1));
    ASSERT_TRUE(waitFor([&] { return !shown("The kept download of Large Organ 2 was not the file the catalogue lists").empty(); }, 60))
        << programLog();
    ASSERT_TRUE(waitForInstalled("large-organ", 2, 240)) << programLog();
    EXPECT_EQ(archiveRequests("large-organ-2.zip"), requests + 1) << fServer->log();
    EXPECT_TRUE(quit(third));
}

// Requests keep the pace downloads keep (here 300 bytes a second over 2 s, instead of 1024 over
// 30): a catalogue that comes slowly but steadily, for longer than that, is read whole; one that
// trickles is cut, and told.
TEST_F(InstallerFailures, ASteadySlowCatalogueIsReadWholeAndATrickleIsCut)
{
    ASSERT_TRUE(fDisplay.isOpen() && fInput.isOpen());
    QVR::OS::setEnvironmentVariable("QVR_DOWNLOAD_SLOW_SECONDS", "2");
    QVR::OS::setEnvironmentVariable("QVR_DOWNLOAD_SLOW_BYTES_PER_SECOND", "300");
    ASSERT_TRUE(fServer->start({"--answer-rate", "700"})) << fServer->log();
    juce::ChildProcess& program = startProgram();
    ASSERT_TRUE(waitForWindow(program)) << programLog();
    ASSERT_NO_FATAL_FAILURE(signInIfAsked());
    ASSERT_TRUE(waitForColour(primaryButton(1), kAccent, 60)) << programLog();
    EXPECT_EQ(countOf(fServer->log(), "GET /catalogue.json"), 1u) << fServer->log();
    // Meanwhile the status box told what of it had come and at what pace, as a download's does.
    const std::vector<std::string> reading = shown("Reading the catalogue from ");
    EXPECT_TRUE(std::any_of(reading.begin(), reading.end(), [](const std::string& iText) {
        return iText.find(" so far, ") != std::string::npos && iText.find(" B/s") != std::string::npos;
    })) << ::testing::PrintToString(reading);

    ASSERT_TRUE(fServer->restart({"--answer-rate", "100"})) << fServer->log();
    click(kRefresh);
    ASSERT_TRUE(waitFor([&] { return !shown("Could not read the catalogue at ").empty(); }, 90)) << programLog();
    EXPECT_NE(shown("Could not read the catalogue at ")[0].find("(no answer)"), std::string::npos) << programLog();
    EXPECT_NE(programLog().find("the request stalled: fewer than 300 bytes per second came for 2 seconds"),
              std::string::npos)
        << programLog();
    EXPECT_TRUE(quit(program));
}

TEST_F(InstallerFailures, ADamagedArchiveIsToldWholeInTheUsersWordsInsideTheStatusBox)
{
    ASSERT_TRUE(fDisplay.isOpen() && fInput.isOpen());
    watchPublishedValues();
    writeFile(fUserFolder + "Settings/do_trace_no_debug.txt", "test");
    ASSERT_NO_FATAL_FAILURE(startAndInstallFirstRow({"--offer", "aurora-keys=1", "--damage", "aurora-keys"}));
    juce::ChildProcess& program = latestProgram();
    ASSERT_TRUE(waitForPublished("Installer_State", "failed", 60)) << programLog() << fServer->log();

    EXPECT_TRUE(startsWith(lastPublished("Installer_Error"), "The download of Aurora Keys 1 arrived damaged"))
        << lastPublished("Installer_Error");
    EXPECT_EQ(lastPublished("Installer_Kept"), "Nothing was installed.");
    // The whole text, as the status box shows it: the user's words only; the digests stay in the log.
    const std::string log = programLog();
    const std::string told = "installer: The download of Aurora Keys 1 arrived damaged";
    const size_t at = log.find(told);
    ASSERT_NE(at, std::string::npos) << log;
    const std::string text = log.substr(at, log.find('\n', at) - at);
    EXPECT_NE(text.find("so it was deleted. Installing again downloads it anew. Nothing was installed."),
              std::string::npos) << text;
    for (const char* engineWords : {"Error found", "MD5", "https://", "catalogue says"})
        EXPECT_EQ(text.find(engineWords), std::string::npos) << engineWords << " in: " << text;
    EXPECT_NE(log.find("is damaged: its MD5 is "), std::string::npos) << log;
    EXPECT_FALSE(std::filesystem::exists(fTempFolder + "downloads/aurora-keys-1.zip")) << "a damaged part stays";
    EXPECT_EQ(installedVersionText("aurora-keys"), "");

    // The text wraps into lines inside the box, and its last line ends above the window's edge.
    int lines = 0, last = -1;
    EXPECT_TRUE(waitFor([&] { return (lines = textLines(windowImage(), 46, 654, kBad, last)) >= 2; }, 20))
        << lines << " line(s) of the failure on screen; see " << fRoot << "/screen.ppm";
    EXPECT_LT(last, 477) << "the failure runs out of its box";
    EXPECT_TRUE(quit(program));
}

TEST_F(InstallerFailures, AFullDiskIsToldBeforeAndDuringADownloadAndTheKeptPartCanBeDiscarded)
{
    ASSERT_TRUE(fDisplay.isOpen() && fInput.isOpen());
    // Row 1: one file of 3,000,000 bytes; row 2: three of 500,000, each of which fits the file size
    // limit below while their archive does not.
    addProduct("big-library", "Big Library", {noise(3000000, 1)});
    addProduct("mid-library", "Mid Library", {noise(500000, 2), noise(500000, 3), noise(500000, 4)});
    ASSERT_TRUE(fServer->start({"--products", productsFolder()})) << fServer->log();
    watchPublishedValues();

    // A disk with 4,000,000 bytes free, on which no file grows past 1,000,000 bytes: a write past that
    // fails as a write to a full disk does.
    const int64_t kFree = 4000000;
    QVR::OS::setEnvironmentVariable("QVR_FREE_SPACE_LIMIT", std::to_string(kFree));
    juce::ChildProcess* started = nullptr;
    {
        QVR::OS::cScopedFileSizeLimit limit(1000000);
        ASSERT_TRUE(limit.isActive());
        started = &startProgram();
    }
    QVR::OS::unsetEnvironmentVariable("QVR_FREE_SPACE_LIMIT");
    juce::ChildProcess& program = *started;
    ASSERT_TRUE(waitForWindow(program)) << programLog();

    // The archive and its files need about 6,000,000 bytes: the install is refused before anything
    // is fetched, with the bytes that are missing.
    ASSERT_NO_FATAL_FAILURE(signInAndInstallFirstRow());
    ASSERT_TRUE(waitForPublished("Installer_State", "failed", 30)) << programLog();
    const double missing = std::stod(lastPublished("Installer_SpaceMissing"));
    EXPECT_GE(missing, 2 * 3000000 - kFree);
    EXPECT_LT(missing, 2 * 3000000 - kFree + 20000);
    EXPECT_TRUE(startsWith(lastPublished("Installer_Error"), "Not enough disk space: 1.9 MB more needed for Big Library 1."))
        << lastPublished("Installer_Error");
    EXPECT_EQ(lastPublished("Installer_Kept"), "Nothing was installed.");
    EXPECT_EQ(archiveRequests("big-library-1.zip"), 0u) << fServer->log();

    // The second fits the free space, but its download cannot be written past 1,000,000 bytes: it
    // stops at once, with no tries against the full disk, and keeps its part.
    ASSERT_TRUE(waitForColour(primaryButton(2), kAccent)) << programLog();
    const size_t statesBefore = published("Installer_State").size();
    click(primaryButton(2));
    ASSERT_TRUE(waitFor(
        [&] {
            const std::vector<std::string> states = published("Installer_State");
            return states.size() > statesBefore + 1 && states.back() == "failed";
        },
        60))
        << programLog() << fServer->log();
    const std::string part = fTempFolder + "downloads/mid-library-1.zip";
    ASSERT_TRUE(std::filesystem::exists(part));
    EXPECT_GT(std::filesystem::file_size(part), 0u);
    EXPECT_LE(std::filesystem::file_size(part), 1000000u);
    EXPECT_EQ(archiveRequests("mid-library-1.zip"), 1u) << fServer->log();
    const std::string error = lastPublished("Installer_Error");
    EXPECT_TRUE(startsWith(error, "The download of Mid Library 1 could not be written")) << error;
    EXPECT_TRUE(startsWith(lastPublished("Installer_Kept"), "The ")) << lastPublished("Installer_Kept");
    EXPECT_EQ(lastPublished("Installer_SpaceMissing"), "0");
    // A disk that takes no more is no fault: one WARNING line with what the system said, no stack
    // trace and no ERROR line; the engine's words stay out of the texts shown.
    const std::string log = programLog(false);
    EXPECT_EQ(countOf(log, "WARNING: download: writing " + part + " failed: File too large"), 1u) << log;
    EXPECT_EQ(countOf(log, "traceStack"), 0u) << log;
    // (The Model monitor's lines, which this test switched on, are written at the error level.)
    for (size_t at = log.find("[ERROR]"); at != std::string::npos; at = log.find("[ERROR]", at + 1))
    {
        const std::string line = log.substr(at, log.find('\n', at) - at);
        EXPECT_NE(line.find("Model Monitor set:"), std::string::npos) << line;
    }
    for (const std::string& value : published("Installer_Error"))
        EXPECT_EQ(value.find("Error found"), std::string::npos) << value;

    // Discard in the product's row deletes the kept part.
    ASSERT_TRUE(waitForColour(repairButton(2), kSecondary)) << "no Discard button\n" << programLog();
    click(repairButton(2));
    ASSERT_TRUE(waitFor([&] { return !std::filesystem::exists(part); }, 20)) << programLog();
    EXPECT_TRUE(waitFor([&] { return startsWith(lastPublished("Installer_Message"), "The kept download of Mid Library 1 was deleted"); },
                        10))
        << lastPublished("Installer_Message");
    EXPECT_EQ(lastPublished("Installer_State"), "idle");
    EXPECT_TRUE(waitFor([&] { return countNear(windowImage(), {repairButton(2).fX, repairButton(2).fY, 1, 1}, kSecondary, 3) == 0; },
                        10))
        << "the Discard button stays";
    EXPECT_TRUE(quit(program));
}

TEST_F(InstallerFailures, AServerAwayForTenSecondsIsWaitedForWithACountdownAndTheDownloadResumes)
{
    ASSERT_TRUE(fDisplay.isOpen() && fInput.isOpen());
    watchPublishedValues();
    ASSERT_NO_FATAL_FAILURE(startAndInstallFirstRow({"--offer", "aurora-keys=1", "--rate", "40000"}));
    juce::ChildProcess& program = latestProgram();
    const std::string part = fTempFolder + "downloads/aurora-keys-1.zip";
    ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(part) && std::filesystem::file_size(part) > 30000; }, 30))
        << programLog();

    fServer->stop();
    const auto down = std::chrono::steady_clock::now();
    const uintmax_t kept = std::filesystem::file_size(part);
    ASSERT_TRUE(waitForPublished("Installer_State", "wait", 30)) << programLog();
    // The outage lasts ten seconds, whatever the program does meanwhile. Meanwhile the status texts
    // (the countdown, each new try) wrap inside the room Cancel leaves them: none of their pixels
    // lies right of x 590, beside, above or below the button.
    int beside = 0, looks = 0;
    bool pictured = false;
    waitFor([&] {
        const cScreenImage image = windowImage();
        if (countNear(image, {kCancelFill.fX, kCancelFill.fY, 1, 1}, kSecondary, 3) == 1)
        {
            ++looks;
            beside += countNear(image, {590, 393, 10, 87}, kStatusGrey, 24) + countNear(image, {600, 393, 104, 32}, kStatusGrey, 24) +
                      countNear(image, {600, 445, 104, 35}, kStatusGrey, 24);
            int last = -1;
            if (!pictured && textLines(image, 20, 570, kStatusGrey, last) >= 2)
                pictured = !keepScreen("countdown").fRgb.empty();
        }
        return std::chrono::steady_clock::now() - down >= std::chrono::seconds(10);
    }, 20);
    EXPECT_NE(lastPublished("Installer_State"), "failed") << "gave up within ten seconds\n" << programLog();
    EXPECT_GT(looks, 0) << "Cancel never showed during the outage";
    EXPECT_EQ(beside, 0) << "a status text runs beside the Cancel button; see " << fRoot << "/screen.ppm";
    ASSERT_TRUE(fServer->restart({"--offer", "aurora-keys=1"})) << fServer->log();

    ASSERT_TRUE(waitForInstalled("aurora-keys", 1, 120)) << programLog() << fServer->log();
    EXPECT_EQ(installedDigests("aurora-keys"), expectedDigests("aurora-keys", 1));
    EXPECT_FALSE(std::filesystem::exists(part));
    // Resumed from the part on disk by the server that came back.
    const std::string served = fServer->log();
    const std::string resumed = "GET /archives/aurora-keys-1.zip range=bytes=";
    const size_t at = served.rfind(resumed);
    ASSERT_NE(at, std::string::npos) << served;
    EXPECT_GT(at, served.rfind("listening")) << served;
    EXPECT_GE(std::stoull(served.substr(at + resumed.size())), kept) << served;

    // The countdown was published second by second, and the install never failed.
    const std::vector<std::string> countdown = published("Installer_RetryIn");
    bool ticked = false;
    for (size_t i = 1; i < countdown.size(); ++i)
        ticked = ticked || (std::stoi(countdown[i - 1]) >= 2 && std::stoi(countdown[i]) == std::stoi(countdown[i - 1]) - 1);
    EXPECT_TRUE(ticked) << ::testing::PrintToString(countdown);
    const std::vector<std::string> states = published("Installer_State");
    EXPECT_EQ(std::count(states.begin(), states.end(), "failed"), 0) << ::testing::PrintToString(states);
    EXPECT_TRUE(waitForPublished("Installer_State", "idle", 10)) << ::testing::PrintToString(states);
    EXPECT_TRUE(quit(program));
}

TEST_F(InstallerFailures, AFrozenServerIsToldAsALostConnectionWithTheCountdownAndTheDownloadResumes)
{
    ASSERT_TRUE(fDisplay.isOpen() && fInput.isOpen());
    watchPublishedValues();
    ASSERT_NO_FATAL_FAILURE(startAndInstallFirstRow({"--offer", "aurora-keys=1", "--rate", "40000"}));
    juce::ChildProcess& program = latestProgram();
    const std::string part = fTempFolder + "downloads/aurora-keys-1.zip";
    ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(part) && std::filesystem::file_size(part) > 30000; }, 30))
        << programLog();

    // The connection stays open and brings nothing: the silence is told while it lasts, and after
    // ten seconds without a byte it is a lost connection, told with the countdown, the part kept.
    fServer->freeze();
    const uintmax_t kept = std::filesystem::file_size(part);
    ASSERT_TRUE(waitForPublished("Installer_State", "wait", 60)) << programLog();
    EXPECT_TRUE(startsWith(lastPublished("Installer_Message"), "The server at 127.0.0.1:"))
        << lastPublished("Installer_Message");
    EXPECT_GE(std::filesystem::file_size(part), kept);
    const std::vector<std::string> silence = published("Installer_Message");
    EXPECT_TRUE(std::any_of(silence.begin(), silence.end(), [](const std::string& iText) {
        return startsWith(iText, "The server at 127.0.0.1:") && iText.find("has sent nothing for") != std::string::npos;
    })) << ::testing::PrintToString(silence);
    // The installer's own rule ended the silent try, at its ten seconds.
    EXPECT_NE(programLog().find("lost: the server sent nothing for "), std::string::npos) << programLog();
    // A new try meets the same silence in its handshake, which is bounded too: the next try follows.
    const auto waits = [&] {
        const std::vector<std::string> states = published("Installer_State");
        return std::count(states.begin(), states.end(), "wait");
    };
    ASSERT_TRUE(waitFor([&] { return waits() >= 2; }, 90)) << programLog();
    EXPECT_NE(lastPublished("Installer_State"), "failed");

    fServer->thaw();
    ASSERT_TRUE(waitForInstalled("aurora-keys", 1, 180)) << programLog() << fServer->log();
    EXPECT_EQ(installedDigests("aurora-keys"), expectedDigests("aurora-keys", 1));
    EXPECT_FALSE(std::filesystem::exists(part));
    const std::vector<std::string> states = published("Installer_State");
    EXPECT_EQ(std::count(states.begin(), states.end(), "failed"), 0) << ::testing::PrintToString(states);

    // Each new try is told as waiting for the server from its start, and a try that brings bytes
    // shows the amount on disk as it grows, never the amount it started from.
    std::string state, message;
    int tries = 0;
    for (const auto& [name, value] : changes())
    {
        if (name == "Installer_Message")
            message = value;
        else if (name == "Installer_State")
        {
            if (state == "wait" && value == "download")
            {
                ++tries;
                EXPECT_TRUE(startsWith(message, "Waiting for the server at 127.0.0.1:")) << message;
            }
            state = value;
        }
    }
    EXPECT_GE(tries, 2);
    const std::vector<std::string> resumed = shown("Resuming the download of Aurora Keys 1");
    ASSERT_FALSE(resumed.empty()) << programLog();
    for (const std::string& text : resumed)
        EXPECT_TRUE(startsWith(text, "Resuming the download of Aurora Keys 1: ") &&
                    text.find(" on disk") != std::string::npos) << text;
    EXPECT_TRUE(quit(program));
}

TEST_F(InstallerFailures, AServerThatStaysAwayIsGivenUpOnAfterTheTriesWithTheTimeTheyTook)
{
    ASSERT_TRUE(fDisplay.isOpen() && fInput.isOpen());
    watchPublishedValues();
    ASSERT_NO_FATAL_FAILURE(startAndInstallFirstRow({"--offer", "aurora-keys=1", "--rate", "40000"}));
    juce::ChildProcess& program = latestProgram();
    const std::string part = fTempFolder + "downloads/aurora-keys-1.zip";
    ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(part) && std::filesystem::file_size(part) > 30000; }, 30))
        << programLog();

    const auto stopped = std::chrono::steady_clock::now();
    fServer->stop();
    // Eight tries after waits of 61 s in all; each refused at once.
    ASSERT_TRUE(waitForPublished("Installer_State", "failed", 200)) << programLog();
    const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - stopped).count();
    // The state is logged just before the text that tells it.
    ASSERT_TRUE(waitFor([&] { return !shown("The download of Aurora Keys 1 stopped at ").empty(); }, 30))
        << programLog();
    const std::vector<std::string> told = shown("The download of Aurora Keys 1 stopped at ");
    ASSERT_EQ(told.size(), 1u) << programLog();
    const std::string& text = told[0];
    EXPECT_EQ(text.find("about a minute"), std::string::npos) << text;
    // The time the text gives is the time the tries took: at least their waits, at most the time
    // this test saw pass.
    const size_t over = text.find("also after trying again 8 times over ");
    ASSERT_NE(over, std::string::npos) << text;
    int minutes = 0, seconds = 0;
    const char* figures = text.c_str() + over + 37;
    if (std::sscanf(figures, "%d min %d s", &minutes, &seconds) != 2)
    {
        minutes = 0;
        ASSERT_EQ(std::sscanf(figures, "%d s", &seconds), 1) << text;
    }
    EXPECT_GE(minutes * 60 + seconds, 61) << text;
    EXPECT_LE(minutes * 60 + seconds, waited + 1) << text;
    EXPECT_NE(text.find("The download of Aurora Keys 1 stopped at "), std::string::npos);
    EXPECT_TRUE(std::filesystem::exists(part));
    EXPECT_TRUE(quit(program));
}

// A server that trickles bytes (here 400 a second, below the transfer's least pace) brings bytes on
// every try, yet each try ends as stalled: such tries do not start the series again, so the server is
// given up on after the tries as a silent one is, and the text says it sends too slowly. While each
// try lasts, the status box says that the server sends slowly, at what pace, and when the next try
// comes (after the last one: when the download stops).
TEST_F(InstallerFailures, ATricklingServerIsGivenUpOnAfterTheTriesAsTooSlow)
{
    ASSERT_TRUE(fDisplay.isOpen() && fInput.isOpen());
    ASSERT_TRUE(fServer->start({"--offer", "aurora-keys=1", "--rate", "400"})) << fServer->log();
    // The least pace is kept over 4 s instead of 30, so the tries last seconds, not minutes.
    QVR::OS::setEnvironmentVariable("QVR_DOWNLOAD_SLOW_SECONDS", "4");
    watchPublishedValues();
    juce::ChildProcess& program = startProgram();
    ASSERT_TRUE(waitForWindow(program)) << programLog();
    ASSERT_NO_FATAL_FAILURE(signInAndInstallFirstRow());
    // Eight tries after waits of 61 s in all, each stalled after about 4 s. One picture of a slow try
    // shows its text beside Cancel, once it is on screen (a line that reaches far right, under the pace).
    bool pictured = false;
    ASSERT_TRUE(waitFor([&] {
        if (!pictured && lastPublished("Installer_Message").find(" sends slowly: ") != std::string::npos &&
            countNear(windowImage(), {400, 446, 180, 32}, kStatusGrey, 24) > 20)
            pictured = !keepScreen("slow").fRgb.empty();
        return lastPublished("Installer_State") == "failed";
    }, 300))
        << programLog();
    // The state is logged just before the text that tells it.
    ASSERT_TRUE(waitFor([&] { return !shown("The download of Aurora Keys 1 stopped at ").empty(); }, 30))
        << programLog();
    const std::vector<std::string> told = shown("The download of Aurora Keys 1 stopped at ");
    ASSERT_EQ(told.size(), 1u) << programLog();
    EXPECT_NE(told[0].find("sends too slowly"), std::string::npos) << told[0];
    EXPECT_NE(told[0].find("also after trying again 8 times over "), std::string::npos) << told[0];
    EXPECT_TRUE(std::filesystem::exists(fTempFolder + "downloads/aurora-keys-1.zip"));
    const std::vector<std::string> slow = shown("The server at 127.0.0.1:");
    const auto tells = [&](const std::string& iNext) {
        return std::count_if(slow.begin(), slow.end(), [&](const std::string& iText) {
            const size_t at = iText.find(" sends slowly: ");
            return at != std::string::npos && iText.find(" B/s; " + iNext + " ", at) != std::string::npos &&
                   iText.find(" s unless it speeds up", at) != std::string::npos;
        });
    };
    EXPECT_GE(tells("a new try in"), 1) << ::testing::PrintToString(slow);
    EXPECT_GE(tells("the download stops in"), 1) << ::testing::PrintToString(slow);
    // Each try's pace is its own (the wait before it, when nothing came, no part of it), so the pace
    // logged is near the server's 400 B/s, as the status box goes on to show it.
    for (const std::string& text : slow)
    {
        if (const size_t at = text.find(" sends slowly: "); at != std::string::npos)
        {
            EXPECT_GT(std::stol(text.substr(at + 15)), 280) << ::testing::PrintToString(slow);
        }
    }
    // The log's line for each stalled try gives the pace that came, measured as the screen measures
    // it (over the last two seconds): below the least.
    const std::string log = programLog(false);
    size_t stalls = 0;
    for (size_t at = log.find("the download stalled: "); at != std::string::npos;
         at = log.find("the download stalled: ", at + 1))
    {
        const std::string line = log.substr(at, log.find('\n', at) - at);
        const size_t colon = line.find(" s: ");
        ASSERT_NE(colon, std::string::npos) << line;
        EXPECT_LT(std::stol(line.substr(colon + 4)), 1024) << line;
        EXPECT_NE(line.find(" B/s)"), std::string::npos) << line;
        EXPECT_NE(line.find("; its last "), std::string::npos) << line;
        ++stalls;
    }
    EXPECT_GE(stalls, 8u) << log;
    EXPECT_TRUE(quit(program));
}

// The default log of a session with the failures a network gives (a refused sign-in, a connection cut
// during a download, a server gone at a Refresh) holds one WARNING line with its cause for each and
// not one stack trace; a fault still gets its trace (ThrowConventionTest).
TEST_F(InstallerFailures, ExpectedFailuresAreOneWarningLineEachAndLeaveNoStackTrace)
{
    ASSERT_TRUE(fDisplay.isOpen() && fInput.isOpen());
    ASSERT_TRUE(fServer->start({"--offer", "aurora-keys=1", "--drop-after", "30000"})) << fServer->log();
    juce::ChildProcess& program = startProgram();
    ASSERT_TRUE(waitForWindow(program)) << programLog();
    ASSERT_TRUE(waitForColour(kSignIn, kAccent)) << programLog();
    const auto signIn = [&](const std::string& iPassword) {
        click(kUserField);
        for (int i = 0; i < 12; ++i)
            fInput.key("BackSpace");
        fInput.type(fWindow->fId, "demo");
        click(kPasswordField);
        for (int i = 0; i < 12; ++i)
            fInput.key("BackSpace");
        fInput.type(fWindow->fId, iPassword);
        fInput.key("Return");
    };
    signIn("wrong");
    ASSERT_TRUE(waitFor([&] { return programLog().find("screen: Sign-in failed: wrong user name or password.") !=
                                     std::string::npos; }, 30))
        << programLog();
    signIn("demo");
    ASSERT_TRUE(waitForColour(primaryButton(1), kAccent)) << programLog();
    click(primaryButton(1));
    // The first transfer is cut after 30,000 bytes; the next try resumes and finishes.
    ASSERT_TRUE(waitForInstalled("aurora-keys", 1, 60)) << programLog() << fServer->log();
    ASSERT_NE(fServer->log().find("dropped"), std::string::npos) << fServer->log();
    fServer->stop();
    ASSERT_TRUE(waitForColour(kRefresh, kSecondary)) << programLog();
    click(kRefresh);
    ASSERT_TRUE(waitFor([&] { return programLog().find("screen: Could not read the catalogue at ") != std::string::npos; },
                        60))
        << programLog();
    EXPECT_TRUE(quit(program));

    const std::string log = programLog(false);
    EXPECT_EQ(countOf(log, "traceStack"), 0u) << log;
    EXPECT_EQ(countOf(log, " thrown at "), 0u) << log;
    std::vector<std::string> warnings, archiveLines;
    for (size_t at = 0, end; at < log.size(); at = end + 1)
    {
        end = log.find('\n', at);
        if (end == std::string::npos)
            end = log.size();
        const std::string line = log.substr(at, end - at);
        if (line.find("WARNING: ") != std::string::npos)
            warnings.push_back(line);
        if (line.find("aurora-keys-1.zip") != std::string::npos && line.find("Model Monitor") == std::string::npos)
            archiveLines.push_back(line);
    }
    const auto warned = [&](const std::string& iPart) {
        return std::count_if(warnings.begin(), warnings.end(),
                             [&](const std::string& iLine) { return iLine.find(iPart) != std::string::npos; });
    };
    EXPECT_EQ(warned("/signin refused: HTTP 401, wrong user name or password"), 1) << ::testing::PrintToString(warnings);
    // The cut try: one warning that names the archive and the cause, and no other line about it.
    ASSERT_EQ(archiveLines.size(), 1u) << ::testing::PrintToString(archiveLines);
    EXPECT_NE(archiveLines[0].find("WARNING: cDownloadManager: download did not finish (connection failed (18)"),
              std::string::npos)
        << archiveLines[0];
    // Each try of the catalogue's request: a warning with curl's words and the address.
    EXPECT_GE(warned("WARNING: ConnectionFailed: 7: "), 1) << ::testing::PrintToString(warnings);
    for (const std::string& line : warnings)
    {
        if (line.find("ConnectionFailed") != std::string::npos)
        {
            EXPECT_NE(line.find("/catalogue.json"), std::string::npos) << line;
        }
    }
    for (const std::string& line : warnings)
        EXPECT_EQ(line.find("[ERROR]"), std::string::npos) << line;
    for (size_t at = log.find("[ERROR]"); at != std::string::npos; at = log.find("[ERROR]", at + 1))
    {
        const std::string line = log.substr(at, log.find('\n', at) - at);
        EXPECT_EQ(line.find("catalogue"), std::string::npos) << line;
        EXPECT_EQ(line.find("signin"), std::string::npos) << line;
    }
}
