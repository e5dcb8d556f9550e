#pragma once
// The installer end to end: the product server and the program as child processes on the demo app
// domain, every folder of the program in a temporary tree, input injected into the program's
// window and its pixels read back from the screen.

#include "X11Input.h"
#include "../ProductServerProcess.h"
#include "../editor/ScreenCapture.h"
#include "../editor/X11Windows.h"
#include "../services/ServicesTestSupport.h"

#include "platform/common/StringUtils.h"
#include "platform/os/Environment.h"
#include "platform/os/SystemError.h"

#include <juce_data_structures/juce_data_structures.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <vector>

namespace QVR::Test
{
    constexpr const char* kWindowTitle = "QVR Audio - QVR Online Installer";

    // Colours and places of the demo's window (Screens.lua and Draw.lua), in window pixels.
    constexpr uint32_t kAccent = 0x4C9AFF;
    constexpr uint32_t kSecondary = 0x2A3242;
    constexpr uint32_t kGood = 0x3FBF7F;
    constexpr uint32_t kBad = 0xE5534B;
    // Buttons while a job or an install runs.
    constexpr uint32_t kBusy = 0x3A4558;
    struct tSpot
    {
        int fX, fY;
    };
    constexpr tSpot kUserField{300, 204}, kPasswordField{300, 264}, kSignIn{300, 316};
    constexpr tSpot kRefresh{520, 29};
    // The status box's Cancel, while an install can be cancelled.
    constexpr tSpot kCancel{650, 435};
    // The product rows' buttons: row 1 is "aurora-keys", row 2 "tidal-drums".
    inline tSpot primaryButton(int iRow) { return {600, 76 + (iRow - 1) * 68 + 24}; }
    inline tSpot repairButton(int iRow) { return {510, 76 + (iRow - 1) * 68 + 24}; }
    inline tSpot uninstallButton(int iRow) { return {420, 76 + (iRow - 1) * 68 + 24}; }

    struct tArea
    {
        int fX, fY, fW, fH;
    };
    // The status box's text: a failure's wrapped lines start near its top.
    constexpr tArea kStatusText{20, 400, 680, 78};

    inline size_t countOf(const std::string& iText, const std::string& iPart)
    {
        size_t count = 0;
        for (size_t at = iText.find(iPart); at != std::string::npos; at = iText.find(iPart, at + 1))
            ++count;
        return count;
    }
    inline bool startsWith(const std::string& iText, const std::string& iStart) { return iText.rfind(iStart, 0) == 0; }
    inline tArea rowState(int iRow) { return {30, 76 + (iRow - 1) * 68 + 38, 360, 20}; }
    inline tArea rowFrame(int iRow) { return {12, 76 + (iRow - 1) * 68 + 6, 696, 1}; }

    class InstallerEndToEnd : public cHermeticFolders
    {
    protected:
        static void SetUpTestSuite() { sAtoms = std::make_unique<cWindowManagerAtoms>(); }
        static void TearDownTestSuite() { sAtoms.reset(); }
        static inline std::unique_ptr<cWindowManagerAtoms> sAtoms;

        void SetUp() override
        {
            cHermeticFolders::SetUp();
            std::filesystem::create_directories(fRoot + "/home");
            QVR::OS::setEnvironmentVariable("HOME", fRoot + "/home");
            QVR::OS::setEnvironmentVariable("QVR_CREDENTIAL_FILE_FALLBACK", "1");
            // A copy of the demo app domain, through the app domain's redirection file; the product
            // server adds the certificate the program trusts for it.
            fDomain = fRoot + "/demo-domain";
            std::filesystem::copy(DEMO_DOMAIN, fDomain, std::filesystem::copy_options::recursive);
            writeFile(domainFolder("app") + "config.txt", "app," + fDomain + "\n");
            fUserDir = fRoot + "/user";
            std::filesystem::create_directories(fUserDir);
            overrideSystemPath("user", utf8ToWide(fUserDir + "/"));
            fUserFolder = domainFolder("user");
            // Software paint: the screen then shows the window's buffer exactly.
            writeFile(fUserFolder + "Settings/no_opengl.txt", "test");
            clearSystemPathOverrides();
            fProductFolder = domainFolder("prg");
            fTempFolder = domainFolder("temp");
            fServer = std::make_unique<cProductServer>(fRoot + "/server.log", fRoot + "/server.port",
                                                       fDomain + "/cacert.pem");
        }

        void TearDown() override
        {
            // The last picture of the window a failed test saw, beside the test program for a look.
            if (HasFailure())
            {
                const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
                if (fLastImage.fWidth > 0)
                {
                    writeScreenPpm(fRoot + "/screen.ppm", fLastImage);
                    writeScreenPpm(name + "-screen.ppm", fLastImage);
                }
                std::ofstream(name + "-logs.txt") << programLog() << "\n---- product server\n" << fServer->log();
            }
            for (auto& program : fPrograms)
                if (program->isRunning())
                    program->kill();
            fServer.reset();
            cHermeticFolders::TearDown();
        }

        // ---- The program

        juce::ChildProcess& startProgram(const std::vector<std::string>& iArguments = {})
        {
            const std::string logs = fRoot + "/logs" + std::to_string(fPrograms.size());
            std::filesystem::create_directories(logs);
            fLogFolders.push_back(logs);
            // Through a shell that becomes the program, so its output lands in a file.
            std::string command = std::string("exec '") + PROGRAM_FILE + "' 'userDir=" + fUserDir + "_!QVR!_' 'logsDir=" +
                                  logs + "_!QVR!_' 'server=" + fServer->url() + "'";
            for (const std::string& argument : iArguments)
                command += " '" + argument + "'";
            command += " > '" + logs + "/output.txt' 2>&1";
            fPrograms.push_back(std::make_unique<juce::ChildProcess>());
            juce::ChildProcess& program = *fPrograms.back();
            EXPECT_TRUE(program.start(juce::StringArray{"/bin/sh", "-c", command.c_str()}, 0));
            return program;
        }

        // Waits for the window and its first paint.
        bool waitForWindow(juce::ChildProcess& iProgram)
        {
            if (!waitFor([&] { return (fWindow = fDisplay.findViewable(kWindowTitle)).has_value() || !iProgram.isRunning(); },
                         30) ||
                !fWindow)
            {
                juce::ChildProcess tree;
                tree.start("xwininfo -root -tree");
                const std::string log = programLog();
                ADD_FAILURE() << "no window titled " << kWindowTitle << " running " << iProgram.isRunning() << "\n"
                              << tree.readAllProcessOutput().toStdString() << "\n"
                              << log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
                return false;
            }
            if (waitFor([&] { return countNear(windowImage(), {0, 0, 720, 56}, 0x1E2430, 3) > 1000; }, 20))
                return true;
            const cScreenImage image = windowImage();
            ADD_FAILURE() << "the window at " << fWindow->fX << "," << fWindow->fY << " (" << image.fWidth << " x "
                          << image.fHeight << ") shows no header; see " << fRoot << "/screen.ppm";
            return false;
        }

        // The log files, and (iWithOutput) the program's output, which echoes them with a lag. The
        // files of each folder in the order of their names, which begin with the start's date and
        // time: what a later start wrote comes after what an earlier one wrote, so the text past an
        // earlier length is what came since.
        std::string programLog(bool iWithOutput = true) const
        {
            std::string text;
            for (const std::string& folder : fLogFolders)
            {
                std::vector<std::string> files;
                for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
                    if (entry.path().filename().string().find(" Log.txt") != std::string::npos ||
                        (iWithOutput && entry.path().filename() == "output.txt"))
                        files.push_back(entry.path().string());
                std::sort(files.begin(), files.end());
                for (const std::string& file : files)
                    text += readWholeFile(file);
            }
            return text;
        }

        // The whole texts the status box showed that begin with iStart ("screen: ..." in the log, at
        // its default level).
        std::vector<std::string> shown(const std::string& iStart) const
        {
            std::vector<std::string> found;
            const std::string log = programLog(false);
            const std::string key = "screen: " + iStart;
            for (size_t at = log.find(key); at != std::string::npos; at = log.find(key, at + 1))
                found.push_back(log.substr(at + 8, log.find('\n', at) - at - 8));
            return found;
        }

        // The last value the window's scripts published for a Model name ("published <name>=<value>"
        // in the log; the scripts log them where the info trace is on, see traceInfo).
        std::optional<double> published(const std::string& iName) const
        {
            // From the log files alone: the program's standard output reaches its file in blocks.
            std::string log;
            for (const std::string& folder : fLogFolders)
                for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
                    if (entry.path().filename().string().find(" Log.txt") != std::string::npos)
                        log += readWholeFile(entry.path().string());
            const std::string key = "published " + iName + "=";
            const size_t at = log.rfind(key);
            if (at == std::string::npos)
                return std::nullopt;
            return std::strtod(log.c_str() + at + key.size(), nullptr);
        }

        template <typename tPredicate>
        bool waitForPublished(const std::string& iName, tPredicate iPredicate, int iSeconds = 30) const
        {
            return waitFor([&] {
                const std::optional<double> value = published(iName);
                return value && iPredicate(*value);
            }, iSeconds);
        }

        // The Model monitor logs every change of the installer's published values.
        void watchPublishedValues() { writeFile(fUserFolder + "Settings/model_trace_monitor.txt", "Installer_"); }

        // Every text the status line's message took (cut after about sixty bytes).
        std::vector<std::string> messages()
        {
            std::vector<std::string> values;
            const std::string log = programLog(false);
            const std::string start = "Model Monitor set:  Installer_Message = ";
            for (size_t at = log.find(start); at != std::string::npos; at = log.find(start, at + 1))
            {
                const size_t end = log.find('\n', at);
                std::string line = log.substr(at + start.size(), end - at - start.size());
                line = line.substr(0, line.rfind(" (was "));
                const size_t blank = line.find(' ');
                values.push_back(blank == std::string::npos ? line : line.substr(blank + 1));
            }
            return values;
        }

        // Info lines in the program's log, among them the values the scripts publish.
        void traceInfo() { writeFile(fUserFolder + "Settings/do_trace_no_debug.txt", "test"); }

        // Closes the window as a window manager would; true when the program ended with 0.
        bool quit(juce::ChildProcess& iProgram)
        {
            fDisplay.requestClose(fWindow->fId);
            return iProgram.waitForProcessToFinish(20000) && iProgram.getExitCode() == 0;
        }

        // ---- The window

        // The window's pixels, read from the X server.
        cScreenImage windowImage()
        {
            cScreenImage window;
            // Found again each time: a window is mapped first and placed after.
            if (std::optional<cFoundWindow> found = fDisplay.findViewable(kWindowTitle))
                fWindow = found;
            if (!fWindow || !fDisplay.capture(fWindow->fX, fWindow->fY, fWindow->fWidth, fWindow->fHeight, window))
                return cScreenImage();
            fLastImage = window;
            return window;
        }

        // The window as it is now, kept beside the test program as "<test>-<iWhat>.ppm" for a look at
        // the layout a test checks; returned for the checks.
        cScreenImage keepScreen(const std::string& iWhat)
        {
            const cScreenImage image = windowImage();
            const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
            writeScreenPpm(name + "-" + iWhat + ".ppm", image);
            return image;
        }

        static void writeScreenPpm(const std::string& iPath, const cScreenImage& iImage)
        {
            std::ofstream out(iPath, std::ios::binary);
            out << "P6\n" << iImage.fWidth << " " << iImage.fHeight << "\n255\n";
            out.write(reinterpret_cast<const char*>(iImage.fRgb.data()), std::streamsize(iImage.fRgb.size()));
        }

        // Pixels of iArea within iTolerance of iColour in every channel.
        static int countNear(const cScreenImage& iImage, tArea iArea, uint32_t iColour, int iTolerance)
        {
            int count = 0;
            for (int y = iArea.fY; y < iArea.fY + iArea.fH && y < iImage.fHeight; ++y)
                for (int x = iArea.fX; x < iArea.fX + iArea.fW && x < iImage.fWidth; ++x)
                {
                    const uint32_t p = iImage.at(x, y);
                    bool near = true;
                    for (int shift = 0; shift < 24; shift += 8)
                        near = near && std::abs(int((p >> shift) & 0xFF) - int((iColour >> shift) & 0xFF)) <= iTolerance;
                    count += near;
                }
            return count;
        }

        // The runs of rows in the status box, from iLeft over iWidth, that hold text of iColour: one
        // per line of text. oLast is the lowest such row.
        static int textLines(const cScreenImage& iImage, int iLeft, int iWidth, uint32_t iColour, int& oLast)
        {
            int lines = 0, gap = 99;
            oLast = -1;
            for (int y = 393; y < iImage.fHeight && y < 480; ++y)
            {
                if (countNear(iImage, {iLeft, y, iWidth, 1}, iColour, 24) >= 2)
                {
                    if (gap >= 3)
                        ++lines;
                    gap = 0;
                    oLast = y;
                }
                else
                    ++gap;
            }
            return lines;
        }

        bool waitForColour(tSpot iSpot, uint32_t iColour, int iSeconds = 20)
        {
            return waitFor([&] { return countNear(windowImage(), {iSpot.fX, iSpot.fY, 1, 1}, iColour, 3) == 1; },
                           iSeconds);
        }

        void click(tSpot iSpot) { fInput.click(fWindow->fX + iSpot.fX, fWindow->fY + iSpot.fY); }

        // Signs in with the server's demo account when the window asks for it.
        void signInIfAsked()
        {
            // The first paint shows either screen: the products screen its Refresh button (grey while
            // the catalogue is read), the sign-in screen its Sign in button.
            bool asked = false;
            const bool known = waitFor(
                [&] {
                    const cScreenImage image = windowImage();
                    asked = countNear(image, {kSignIn.fX, kSignIn.fY, 1, 1}, kAccent, 3) == 1;
                    return asked || countNear(image, {kRefresh.fX, kRefresh.fY, 1, 1}, kSecondary, 3) == 1 ||
                           countNear(image, {kRefresh.fX, kRefresh.fY, 1, 1}, kBusy, 3) == 1;
                },
                20);
            ASSERT_TRUE(known) << "neither the sign-in nor the products screen shows\n" << programLog();
            if (!asked)
                return;
            // The field may hold the last user's name.
            click(kUserField);
            for (int i = 0; i < 12; ++i)
                fInput.key("BackSpace");
            fInput.type(fWindow->fId, "demo");
            click(kPasswordField);
            fInput.type(fWindow->fId, "demo");
            fInput.key("Return");
            ASSERT_TRUE(waitForColour(kRefresh, kSecondary)) << programLog();
        }

        // Signs in when asked, waits for the first row's install button and clicks it.
        void signInAndInstallFirstRow()
        {
            signInIfAsked();
            ASSERT_TRUE(waitForColour(primaryButton(1), kAccent)) << programLog();
            click(primaryButton(1));
        }

        // Starts the product server with iServerOptions and then the program, waits for its window,
        // signs in and clicks the first row's install; the program is latestProgram().
        void startAndInstallFirstRow(const std::vector<std::string>& iServerOptions)
        {
            ASSERT_TRUE(fServer->start(iServerOptions)) << fServer->log();
            juce::ChildProcess& program = startProgram();
            ASSERT_TRUE(waitForWindow(program)) << programLog();
            ASSERT_NO_FATAL_FAILURE(signInAndInstallFirstRow());
        }

        juce::ChildProcess& latestProgram() { return *fPrograms.back(); }

        // ---- Files

        std::string installedVersionText(const std::string& iId)
        {
            const std::string path = fUserFolder + "Installed/" + iId + ".txt";
            return std::filesystem::exists(path) ? readWholeFile(path) : std::string();
        }

        // Every file of the product's version in the demo products, with its MD5, against the product folder.
        std::map<std::string, std::string> digests(const std::string& iFolder)
        {
            std::map<std::string, std::string> found;
            if (!std::filesystem::exists(iFolder))
                return found;
            for (const auto& entry : std::filesystem::recursive_directory_iterator(iFolder))
                if (entry.is_regular_file())
                    found[std::filesystem::relative(entry.path(), iFolder).generic_string()] =
                        md5Hex(readWholeFile(entry.path().string()));
            return found;
        }
        std::map<std::string, std::string> expectedDigests(const std::string& iId, int iVersion)
        {
            return digests(std::string(DEMO_PRODUCTS) + "/" + iId + "/" + std::to_string(iVersion));
        }
        std::map<std::string, std::string> installedDigests(const std::string& iId)
        {
            return digests(fProductFolder + iId);
        }

        // What a move or a copy makes beside its target while it runs, found below iFolder.
        static std::vector<std::string> leftoversIn(const std::string& iFolder)
        {
            std::vector<std::string> found;
            for (const auto& entry : std::filesystem::recursive_directory_iterator(iFolder))
            {
                const std::string name = entry.path().filename().string();
                if (name.rfind("TAVRIN-TEMP-", 0) == 0 || name.find(".qvrnew-") != std::string::npos ||
                    name.find(".qvrold-") != std::string::npos)
                    found.push_back(entry.path().string());
            }
            return found;
        }

        // Until the install has ended: its version recorded, then its download deleted.
        bool waitForInstalled(const std::string& iId, int iVersion, int iSeconds = 30)
        {
            const std::string part = fTempFolder + "downloads/" + iId + "-" + std::to_string(iVersion) + ".zip";
            return waitFor([&] {
                return installedVersionText(iId) == "version=" + std::to_string(iVersion) + "\n" &&
                       !std::filesystem::exists(part);
            }, iSeconds);
        }

        // Waits for iVersion of iId to be installed and compares its files with the demo product's.
        void expectInstalledAsOffered(const std::string& iId, int iVersion)
        {
            ASSERT_TRUE(waitForInstalled(iId, iVersion)) << programLog() << fServer->log();
            EXPECT_EQ(installedDigests(iId), expectedDigests(iId, iVersion));
        }

        std::string fDomain, fUserDir, fUserFolder, fProductFolder, fTempFolder;
        std::unique_ptr<cProductServer> fServer;
        std::vector<std::unique_ptr<juce::ChildProcess>> fPrograms;
        std::vector<std::string> fLogFolders;
        cX11Display fDisplay;
        cX11Input fInput;
        std::optional<cFoundWindow> fWindow;
        cScreenImage fLastImage;
    };
}
