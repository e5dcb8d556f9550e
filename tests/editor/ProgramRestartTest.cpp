// The program run twice under the display: the first run is closed the way a window manager closes
// it and leaves its window position and plug-in state in its settings; the second opens at the saved
// position and starts with a fresh plug-in state although the file still held the old one.

#include "ScreenCapture.h"
#include "X11Windows.h"
#include "../services/ServicesTestSupport.h"

#include "platform/os/Environment.h"

#include <juce_data_structures/juce_data_structures.h>

using namespace QVR::Test;

namespace
{
    constexpr const char* kTitle = "QVR Audio - QVR Online Installer";
    // The window's size: the GUI's (Params.csv), at zoom 1 and without a frame (no window manager).
    constexpr int kWidth = 320, kHeight = 200;

    class ProgramRestart : public cHermeticFolders
    {
    protected:
        static void SetUpTestSuite() { sAtoms = std::make_unique<cWindowManagerAtoms>(); }
        static void TearDownTestSuite() { sAtoms.reset(); }
        static std::unique_ptr<cWindowManagerAtoms> sAtoms;

        void SetUp() override
        {
            cHermeticFolders::SetUp();
            writeFile(domainFolder("app") + "BusesLayout.lua",
                      "return { { [\"in\"] = {}, out = { {\"Main Out\", \"stereo\", true, false} } } }");
            writeFile(domainFolder("app") + "BaseSystem.lua", "function luaErrorFunc(iError) return iError end");
            // The smallest window the program shows: its size and one rectangle a pass.
            writeFile(domainFolder("app") + "Params.csv",
                      "SymbolName,Default,Type,HostTextStyle,Set_State\nPlugWidth,320,float,,\nPlugHeight,200,float,,\n");
            writeFile(domainFolder("app") + "GUIBoot.lua",
                      "GUIPrimitives, GUIPrimitivesN, GUIStringPrimitives, GUIStringPrimitivesN = {}, 0, {}, 0\n"
                      "function draw()\n"
                      "  GUIPrimitives = { 1002, 0, 0, 320, 200, 0x336699, 1, 0, 0 }\n"
                      "  GUIPrimitivesN = #GUIPrimitives\n"
                      "end\n");
            fUserDir = fRoot + "/user";
            std::filesystem::create_directories(fUserDir);
            overrideSystemPath("user", utf8ToWide(fUserDir + "/"));
            writeFile(domainFolder("user") + "Settings/do_trace.txt", "");
            clearSystemPathOverrides();
            std::filesystem::create_directories(fRoot + "/home");
            QVR::OS::setEnvironmentVariable("HOME", fRoot + "/home");
        }

        // Runs the program until its window shows at iPlace, then closes the window and waits for the
        // exit. Gives the window as it showed last and the run's log.
        std::optional<cFoundWindow> runAndClose(const std::string& iLogsDir, const cFoundWindow& iPlace,
                                                std::string& oLog)
        {
            std::filesystem::create_directories(iLogsDir);
            juce::ChildProcess program;
            cKillOnExit guard{program};
            EXPECT_TRUE(program.start(juce::StringArray{PROGRAM_FILE, ("userDir=" + fUserDir + "_!QVR!_").c_str(),
                                                        ("logsDir=" + iLogsDir + "_!QVR!_").c_str()},
                                      0));
            auto logText = [&] {
                std::string text;
                for (const auto& entry : std::filesystem::recursive_directory_iterator(iLogsDir))
                    if (entry.path().filename().string().find(" Log.txt") != std::string::npos)
                        text += readWholeFile(entry.path().string());
                return text;
            };
            // The window is mapped before the program gives it its place and size.
            std::optional<cFoundWindow> window;
            const auto placed = [&] {
                if (std::optional<cFoundWindow> now = fDisplay.findViewable(kTitle))
                    window = now;
                return (window && window->fX == iPlace.fX && window->fY == iPlace.fY &&
                        window->fWidth == iPlace.fWidth && window->fHeight == iPlace.fHeight) ||
                       !program.isRunning();
            };
            waitFor(placed, 30);
            // A close that reaches the program while its window is still starting can go unanswered:
            // it is sent again until the program ends.
            bool ended = false;
            for (int i = 0; i < 20 && window && !ended; ++i)
            {
                if (std::optional<cFoundWindow> now = fDisplay.findViewable(kTitle))
                {
                    window = now;
                    fDisplay.requestClose(window->fId);
                }
                ended = program.waitForProcessToFinish(1000);
            }
            ended = ended || program.waitForProcessToFinish(20000);
            oLog = logText();
            EXPECT_TRUE(ended) << oLog;
            if (ended)
            {
                EXPECT_EQ(0u, program.getExitCode()) << oLog;
            }
            return window;
        }

        // In the configuration folder (QVR_FOLDER_CONFIG of the hermetic folders).
        juce::File settingsFile() const
        {
            for (const auto& entry : std::filesystem::recursive_directory_iterator(fRoot + "/CONFIG"))
                if (entry.path().extension() == ".devicestate")
                    return juce::File(juce::String::fromUTF8(entry.path().string().c_str()));
            return {};
        }

        static std::unique_ptr<juce::PropertiesFile> openSettings(const juce::File& iFile)
        {
            return std::make_unique<juce::PropertiesFile>(iFile, juce::PropertiesFile::Options());
        }

        std::string fUserDir;
        cX11Display fDisplay;
    };

    std::unique_ptr<cWindowManagerAtoms> ProgramRestart::sAtoms;

    std::string decodedState(juce::PropertiesFile& iSettings)
    {
        juce::MemoryBlock state;
        if (!state.fromBase64Encoding(iSettings.getValue("filterState")))
            return {};
        return state.toString().toStdString();
    }
}

TEST_F(ProgramRestart, PositionSurvivesAndTheStateIsSavedButNotRestored)
{
    ASSERT_TRUE(fDisplay.isOpen());
    std::string log;
    // A first run has no saved position: centred on the 1280 x 1024 screen.
    const cFoundWindow centred{0, (1280 - kWidth) / 2, (1024 - kHeight) / 2, kWidth, kHeight};
    const std::optional<cFoundWindow> first = runAndClose(fRoot + "/logs1", centred, log);
    ASSERT_TRUE(first.has_value()) << log;
    EXPECT_NE(std::string::npos, log.find("closeButtonPressed quit!!!")) << log;
    EXPECT_EQ(centred.fX, first->fX);
    EXPECT_EQ(centred.fY, first->fY);
    EXPECT_EQ(kWidth, first->fWidth);
    EXPECT_EQ(kHeight, first->fHeight);

    const juce::File file = settingsFile();
    ASSERT_TRUE(file.existsAsFile());
    {
        auto settings = openSettings(file);
        EXPECT_EQ(first->fX, settings->getIntValue("windowX", -1));
        EXPECT_EQ(first->fY, settings->getIntValue("windowY", -1));
        EXPECT_EQ("TAVR", decodedState(*settings).substr(0, 4));
        // Where the user left the window; the state stays as saved.
        settings->setValue("windowX", 150);
        settings->setValue("windowY", 90);
        ASSERT_TRUE(settings->save());
    }

    const std::optional<cFoundWindow> second = runAndClose(fRoot + "/logs2", {0, 150, 90, kWidth, kHeight}, log);
    ASSERT_TRUE(second.has_value()) << log;
    EXPECT_EQ(150, second->fX);
    EXPECT_EQ(90, second->fY);
    EXPECT_EQ(first->fWidth, second->fWidth);
    EXPECT_EQ(std::string::npos, log.find("JuceWrapFilter::setStateInformation")) << "a saved state was restored";
    // The teardown is not logged (the log closes first); the file shows what it saved.
    auto settings = openSettings(file);
    EXPECT_EQ(150, settings->getIntValue("windowX", -1));
    EXPECT_EQ(90, settings->getIntValue("windowY", -1));
    EXPECT_EQ("TAVR", decodedState(*settings).substr(0, 4));
}
