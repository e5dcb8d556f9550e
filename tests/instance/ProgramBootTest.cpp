// The program boots its engine instance at start: with tracing switched on in the user folder the
// boot text, with the session id and the idle rate, heads the program's log.

#include "../services/ServicesTestSupport.h"

#include "platform/os/Environment.h"

#include <juce_core/juce_core.h>

#include <regex>

using namespace QVR::Test;

namespace
{
    class ProgramBoot : public cHermeticFolders
    {
    protected:
        // The program's filter builds its buses from the app domain's layout file.
        void SetUp() override
        {
            cHermeticFolders::SetUp();
            // "in" is a reserved word in Lua, so as a table key it needs the bracketed form, while
            // "out" can stand bare.
            writeFile(domainFolder("app") + "BusesLayout.lua",
                      "return { { [\"in\"] = {}, out = { {\"Main Out\", \"stereo\", true, false} } } }");
        }
    };
}

TEST_F(ProgramBoot, LogShowsTheSessionIdAndTheIdleRate)
{
    const struct
    {
        bool fIdleRate30;
        const char* fExpected;
    } cases[] = {{false, "TavrinIdleRate: 60"}, {true, "TavrinIdleRate: 30"}};
    std::filesystem::create_directories(fRoot + "/home");
    // Set in the test process before the start, so that the child inherits a home inside the
    // temporary tree.
    QVR::OS::setEnvironmentVariable("HOME", fRoot + "/home");
    int run = 0;
    for (const auto& test : cases)
    {
        // Each run gets folders of its own; otherwise the first run's log could satisfy the second
        // run's search.
        const std::string userDir = fRoot + "/user" + std::to_string(run);
        const std::string logsDir = fRoot + "/logs" + std::to_string(run);
        ++run;
        std::filesystem::create_directories(userDir);
        // The override is in force just long enough to ask where the user domain lies below this
        // folder. The child gets the folder through its command line instead.
        overrideSystemPath("user", utf8ToWide(userDir + "/"));
        const std::string userFolder = domainFolder("user");
        clearSystemPathOverrides();
        // An empty file is enough, since its presence is the switch, but it has to exist before
        // the program starts and looks for it.
        writeFile(userFolder + "Settings/do_trace.txt", "");
        if (test.fIdleRate30)
            writeFile(userFolder + "Settings/idlerate30.txt", "");
        std::filesystem::create_directories(logsDir);

        juce::ChildProcess program;
        // A failed ASSERT leaves the test at once, and the guard then ends the child. It is
        // declared after program and so destroyed before it.
        cKillOnExit guard{program};
        // The final 0 asks for no output streams: the log files are the only source the test
        // reads.
        ASSERT_TRUE(program.start(juce::StringArray{PROGRAM_FILE, ("userDir=" + userDir + "_!QVR!_").c_str(),
                                                    ("logsDir=" + logsDir + "_!QVR!_").c_str(), "runinbackground"},
                                  0));
        // Reads all matching logs afresh at each poll, because the files appear and grow while the
        // program runs.
        auto logText = [&] {
            std::string text;
            for (const auto& entry : std::filesystem::recursive_directory_iterator(logsDir))
                if (entry.path().filename().string().find(" Log.txt") != std::string::npos)
                    text += readWholeFile(entry.path().string());
            return text;
        };
        EXPECT_TRUE(waitFor([&] { return logText().find(test.fExpected) != std::string::npos; }, 30)) << logText();
        // Checked once without waiting, so the session id has to be in the log by the time the
        // idle rate is.
        EXPECT_TRUE(std::regex_search(logText(), std::regex("SessionUUID: [0-9a-f]{32}")));
        program.kill();
        // The process should be gone before the next run starts or the temporary tree is removed.
        program.waitForProcessToFinish(5000);
    }
}

TEST_F(ProgramBoot, AHelperProcessPublishesItsModeAndRunsItsOwnBootScript)
{
    std::filesystem::create_directories(fRoot + "/home");
    QVR::OS::setEnvironmentVariable("HOME", fRoot + "/home");
    const std::string userDir = fRoot + "/user", logsDir = fRoot + "/logs";
    std::filesystem::create_directories(userDir);
    std::filesystem::create_directories(logsDir);
    overrideSystemPath("user", utf8ToWide(userDir + "/"));
    writeFile(domainFolder("user") + "Settings/do_trace.txt", "");
    clearSystemPathOverrides();
    // Hands the error text on unchanged, so the message reaches the log as the boot script raised
    // it.
    writeFile(domainFolder("app") + "BaseSystem.lua", "function luaErrorFunc(iError) return iError end");
    // Raising an error is how the script leaves a trace in the log. Level 0 keeps Lua from putting
    // a file and line position in front of the text.
    writeFile(domainFolder("app") + "Boot Helper.lua", "error('the helper boot script ran', 0)");

    juce::ChildProcess program;
    cKillOnExit guard{program};
    ASSERT_TRUE(program.start(juce::StringArray{PROGRAM_FILE, ("userDir=" + userDir + "_!QVR!_").c_str(),
                                                ("logsDir=" + logsDir + "_!QVR!_").c_str(), "appMode=Helper",
                                                "runinbackground"},
                              0));
    auto logText = [&] {
        std::string text;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(logsDir))
            if (entry.path().filename().string().find(" Log.txt") != std::string::npos)
                text += readWholeFile(entry.path().string());
        return text;
    };
    EXPECT_TRUE(waitFor([&] { return logText().find("the helper boot script ran") != std::string::npos; }, 30))
        << logText();
    // The script's text was waited for, but these two lines are not, so the mode has to be logged
    // no later than the script's error.
    EXPECT_NE(std::string::npos, logText().find("AppMode: Helper"));
    EXPECT_NE(std::string::npos, logText().find("IsHelperProcess: Yes"));
    program.kill();
    program.waitForProcessToFinish(5000);
}
