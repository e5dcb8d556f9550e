// The single-instance lock between real processes: a second start forwards its command line to the
// holder and ends; the program itself does the same under the display.

#include "ServicesTestSupport.h"

#include "platform/os/LocalMessageSocket.h"
#include "platform/os/SystemError.h"
#include "tavrin/services/InstanceLock.h"

#include <juce_core/juce_core.h>

using namespace QVR::Test;

namespace
{
    // Fixture for tests that start real child processes. The children of one test get the same
    // fReceived path, so the test can read from that file what a lock holder took in, and the
    // file's name plus ".stop" serves as the request to end.
    class ServicesInstance : public cHermeticFolders
    {
    protected:
        // The order is fixed: child program, mode word, application name, lock name, receive file,
        // then the words to forward. With iWords empty the list ends after the file. The words go
        // through fromUTF8 because juce::String built from a plain char pointer expects ASCII.
        juce::StringArray childArguments(const std::string& iLockName, const std::vector<std::string>& iWords)
        {
            juce::StringArray arguments{SERVICES_CHILD, "instance", "QVR Online Installer", iLockName.c_str(),
                                        fReceived.c_str()};
            for (const std::string& word : iWords)
                arguments.add(juce::String::fromUTF8(word.c_str()));
            return arguments;
        }
        std::string received() { return readWholeFile(fReceived); }

        void SetUp() override
        {
            // The base must run first, since it fills fRoot. Before that fRoot is empty and the
            // path would come out as "/received.txt".
            cHermeticFolders::SetUp();
            fReceived = fRoot + "/received.txt";
        }
        std::string fReceived;
    };
}

TEST_F(ServicesInstance, SecondStartForwardsItsCommandLineAndEnds)
{
    const std::string lockName = makeInstanceLockName("QVR Online Installer", fRoot + "/bin/program");
    juce::ChildProcess first;
    // A failing ASSERT returns from the test at once, and the guard then still ends the process.
    // It is declared after its child, so it is destroyed first and its reference stays valid.
    cKillOnExit firstGuard{first};
    ASSERT_TRUE(first.start(childArguments(lockName, {}), juce::ChildProcess::wantStdOut));
    // Waiting for this word settles who owns the lock. Without it the second process could get
    // there first and become the holder itself.
    ASSERT_EQ("holder", readChildLine(first));

    juce::ChildProcess second;
    cKillOnExit secondGuard{second};
    // The second word holds a space. The words are joined with single spaces and no quotes are
    // added, so the space arrives exactly as given.
    ASSERT_TRUE(second.start(childArguments(lockName, {"qvr://product/open", "userDir=/x y_!QVR!_"}),
                             juce::ChildProcess::wantStdOut));
    EXPECT_EQ("forwarded", readChildLine(second));
    ASSERT_TRUE(second.waitForProcessToFinish(5000));
    EXPECT_EQ(0u, second.getExitCode());

    // Polled, because the second process may end before the holder has written the text to the
    // file.
    EXPECT_TRUE(waitFor([&] { return !received().empty(); }));
    // Application name, slash, the words and a newline. Comparing the whole file also shows that
    // nothing else was received.
    EXPECT_EQ("QVR Online Installer/qvr://product/open userDir=/x y_!QVR!_\n", received());
    EXPECT_TRUE(first.isRunning());

    // Texts that do not carry the application's prefix are not taken.
    EXPECT_EQ(0, QVR::OS::sendLocalMessage(lockName, "Other Program/qvr://evil"));
    // This start gives the check for "evil" its meaning: it sends an accepted text after the
    // refused one and waits for it, so the holder has had its chance to record both.
    juce::ChildProcess third;
    cKillOnExit thirdGuard{third};
    ASSERT_TRUE(third.start(childArguments(lockName, {"third"}), juce::ChildProcess::wantStdOut));
    EXPECT_EQ("forwarded", readChildLine(third));
    EXPECT_TRUE(waitFor([&] { return received().find("third") != std::string::npos; }));
    EXPECT_EQ(std::string::npos, received().find("evil"));

    // The holder has to end by itself once the stop file exists; the guard's kill is just for a
    // test that leaves early.
    writeFile(fReceived + ".stop", "");
    EXPECT_TRUE(first.waitForProcessToFinish(10000));
}

TEST_F(ServicesInstance, AnotherProgramPathTakesItsOwnLock)
{
    // The application name is the same for both children and just the program path differs, so two
    // "holder" answers show that the path is part of the lock name.
    juce::ChildProcess first;
    cKillOnExit firstGuard{first};
    ASSERT_TRUE(first.start(childArguments(makeInstanceLockName("QVR Online Installer", "/a/program"), {}),
                            juce::ChildProcess::wantStdOut));
    ASSERT_EQ("holder", readChildLine(first));
    juce::ChildProcess copy;
    cKillOnExit copyGuard{copy};
    ASSERT_TRUE(copy.start(childArguments(makeInstanceLockName("QVR Online Installer", "/b/program"), {}),
                           juce::ChildProcess::wantStdOut));
    EXPECT_EQ("holder", readChildLine(copy));
    // One stop file ends both children, since both were given the same fReceived.
    writeFile(fReceived + ".stop", "");
    EXPECT_TRUE(first.waitForProcessToFinish(10000));
    EXPECT_TRUE(copy.waitForProcessToFinish(10000));
}

TEST_F(ServicesInstance, ForwardedTextsWaitForTheReceiver)
{
    // Stands in for an event loop: the lock hands its tasks to the callback and the test decides
    // when they run. The vector and its mutex are declared before the lock, so they outlive it.
    std::vector<std::function<void()>> posted;
    std::mutex postedMutex;
    cInstanceLock lock("juceAppLock_T_1", "T", [&](std::function<void()> iTask) {
        std::lock_guard<std::mutex> hold(postedMutex);
        posted.push_back(std::move(iTask));
    });
    ASSERT_TRUE(lock.take(0));
    // Swaps the tasks out under the mutex but runs them without it. A task that posts another one
    // would otherwise block on a mutex its own thread already holds. Returns how many tasks ran.
    auto runPosted = [&] {
        std::vector<std::function<void()>> tasks;
        {
            std::lock_guard<std::mutex> hold(postedMutex);
            tasks.swap(posted);
        }
        for (auto& task : tasks)
            task();
        return tasks.size();
    };
    ASSERT_TRUE(forwardCommandLine("juceAppLock_T_1", "T", "early"));
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard<std::mutex> hold(postedMutex);
        return !posted.empty();
    }));
    // Runs the task for "early" while no receiver is set. The text must be kept at this point, not
    // dropped.
    runPosted();

    std::vector<std::string> got;
    lock.setReceiver([&](const std::string& iText) { got.push_back(iText); });
    ASSERT_TRUE(forwardCommandLine("juceAppLock_T_1", "T", "late"));
    // Each poll runs what was posted since the last one. The result is not checked here, because
    // the comparison below fails anyway if a text is lost, doubled or out of order.
    waitFor([&] { return runPosted() > 0 && got.size() == 2; });
    EXPECT_EQ((std::vector<std::string>{"T/early", "T/late"}), got);
}

// The program itself: the second start of the same file forwards and exits with 0 within 5 s.
TEST_F(ServicesInstance, ProgramSecondStartExits)
{
    const std::string userDir = fRoot + "/qu", logsDir = fRoot + "/ql";
    std::filesystem::create_directories(userDir);
    std::filesystem::create_directories(logsDir);
    // The override lasts just long enough to make domainFolder("user") resolve inside the folder
    // the program gets as userDir=, so the trace switch is written there. It changes this process
    // alone; the children learn the folder from their arguments.
    overrideSystemPath("user", utf8ToWide(userDir + "/"));
    writeFile(domainFolder("user") + "Settings/do_trace.txt", "");
    clearSystemPathOverrides();
    std::filesystem::create_directories(fRoot + "/home");
    QVR::OS::setEnvironmentVariable("HOME", fRoot + "/home");
    // The filter does not start without a bus layout.
    writeFile(domainFolder("app") + "BusesLayout.lua",
              "return { { [\"in\"] = {}, out = { {\"Main Out\", \"stereo\", true, false} } } }");
    const juce::StringArray arguments{SERVICES_PROGRAM, ("userDir=" + userDir + "_!QVR!_").c_str(),
                                      ("logsDir=" + logsDir + "_!QVR!_").c_str(), "runinbackground"};

    juce::ChildProcess first;
    cKillOnExit firstGuard{first};
    // No output stream is requested, so the test follows the program's progress through its log
    // files.
    ASSERT_TRUE(first.start(arguments, 0));
    // Joins every matching log below logsDir and reads them anew on each call, so a poll sees
    // lines added since the last one.
    auto logText = [&] {
        std::string text;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(logsDir))
            if (entry.path().filename().string().find(" Standalone Log.txt") != std::string::npos)
                text += readWholeFile(entry.path().string());
        return text;
    };
    // The first program must have come this far before the second one starts, or the two could
    // race for the lock.
    ASSERT_TRUE(waitFor([&] { return logText().find("before filterWindow") != std::string::npos; }, 30))
        << logText();
    // With tracing on, the curl log may appear beside the program's log at any moment of the start.
    std::vector<std::string> logNames;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(logsDir))
        if (entry.is_regular_file() && entry.path().filename().string().find(" Curl Log") == std::string::npos)
            logNames.push_back(entry.path().filename().string());
    // One log is expected, and its name must be a date and time followed by "Standalone Log.txt".
    ASSERT_EQ(1u, logNames.size()) << ::testing::PrintToString(logNames);
    EXPECT_TRUE(std::regex_match(logNames[0], std::regex(R"(\d{4}-\d\d-\d\d - \d\d-\d\d-\d\d Standalone Log\.txt)")))
        << logNames[0];

    juce::ChildProcess second;
    cKillOnExit secondGuard{second};
    // Same arguments plus a link, so the forwarded line begins with userDir= and ends with the
    // link. Both parts are looked for in the log below.
    juce::StringArray secondArguments = arguments;
    secondArguments.add("qvr://deep/link");
    ASSERT_TRUE(second.start(secondArguments, 0));
    // The second start hands its line over and ends instead of waiting for the lock.
    ASSERT_TRUE(second.waitForProcessToFinish(60000));
    EXPECT_EQ(0u, second.getExitCode());
    EXPECT_TRUE(first.isRunning());
    EXPECT_TRUE(waitFor([&] { return logText().find("forwarded command line: QVR Online Installer/userDir=") !=
                                     std::string::npos; }))
        << logText();
    EXPECT_NE(std::string::npos, logText().find("qvr://deep/link"));
    // No stop file is used with the program, so it is ended by force.
    first.kill();
}

// A filter that cannot be made (no bus layout in the app domain): its error alert is answered with
// Cancel, which mutes every later alert, and still the window's "Error" box tells the user, and the
// program ends.
TEST_F(ServicesInstance, ProgramThatCannotStartShowsTheErrorBoxAndEnds)
{
    const std::string userDir = fRoot + "/qu", logsDir = fRoot + "/ql";
    std::filesystem::create_directories(userDir);
    std::filesystem::create_directories(logsDir);
    std::filesystem::create_directories(fRoot + "/home");
    QVR::OS::setEnvironmentVariable("HOME", fRoot + "/home");
    // Puts QVR_ALERT back on every way out of the test, including a failed ASSERT. The environment
    // belongs to the whole process, so children of later tests would inherit "cancel". The old
    // value is read when policyScope is created, before the line that changes it.
    struct tAlertPolicyScope
    {
        std::string fSaved = QVR::OS::environmentValue("QVR_ALERT");
        ~tAlertPolicyScope() { QVR::OS::setEnvironmentVariable("QVR_ALERT", fSaved); }
    } policyScope;
    QVR::OS::setEnvironmentVariable("QVR_ALERT", "cancel");
    const juce::StringArray arguments{SERVICES_PROGRAM, ("userDir=" + userDir + "_!QVR!_").c_str(),
                                      ("logsDir=" + logsDir + "_!QVR!_").c_str(), "runinbackground"};
    juce::ChildProcess program;
    cKillOnExit guard{program};
    ASSERT_TRUE(program.start(arguments, 0));
    // EXPECT rather than ASSERT, so after a timeout the log is still read and printed with the
    // failures below.
    EXPECT_TRUE(program.waitForProcessToFinish(60000));
    std::string log;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(logsDir))
        if (entry.path().filename().string().find(" Standalone Log.txt") != std::string::npos)
            log += readWholeFile(entry.path().string());
    EXPECT_NE(std::string::npos, log.find("Could not find BusLayouts specification file!")) << log;
    EXPECT_NE(std::string::npos,
              log.find("Was not able to start. Run the Online Installer and make sure everything is up to date."))
        << log;
}

// A start whose command line nobody takes says where it was sent and why it was not taken.
TEST_F(ServicesInstance, AForwardThatNobodyTakesNamesTheSocketAndWhy)
{
    // The name is made but no process takes the lock, so no socket exists under it.
    const std::string lockName = makeInstanceLockName("QVR Online Installer", fRoot + "/bin/nobody");
    std::string error;
    EXPECT_FALSE(forwardCommandLine(lockName, "QVR Online Installer", "qvr://product/open", &error));
    // The path is asked for separately, so the message is compared with the real location. It must
    // not be empty, or the comparison would say nothing about the place.
    const std::string socket = QVR::OS::localMessageSocketPath(lockName);
    ASSERT_FALSE(socket.empty());
    // "No such file or directory" is the system's text for connecting to a socket path that does
    // not exist. A socket file left behind without a listener would give a different reason.
    EXPECT_NE(error.find("nothing takes command lines at " + socket + " (No such file or directory)"),
              std::string::npos)
        << error;
}
