// Starts on machines that lack what the window needs, and the system's quit request, through the
// real program: a start that cannot take its single-instance lock, or has no display to open a
// window on, ends with a non-zero status and one line on standard error that says why (never by a
// signal); on an X server without GLX the window is drawn on the CPU and the log says so once;
// SIGTERM and SIGHUP end the program as its close button does, its settings written. The lock
// folder keeps only what live processes hold: what a program made there goes when it ends, and
// what an ended one left goes at the next start.

#include "InstallerSession.h"
#include "OwnXServer.h"
#include "../FuseDisk.h"
#include "../ProgramRunAids.h"

#include "platform/os/InterProcessLock.h"
#include "platform/os/LocalBroadcast.h"
#include "platform/os/LocalMessageSocket.h"
#include "tavrin/services/InstanceLock.h"

#include <set>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace QVR::Test;

namespace
{
    constexpr uint32_t kHeader = 0x1E2430;

    std::string readIfThere(const std::string& iPath)
    {
        return std::filesystem::exists(iPath) ? readWholeFile(iPath) : std::string();
    }

    // The names of the files in a folder (folders, which stay, left out).
    std::set<std::string> namesIn(const std::string& iFolder)
    {
        std::set<std::string> names;
        if (std::filesystem::exists(iFolder))
            for (const auto& entry : std::filesystem::directory_iterator(iFolder))
                if (!entry.is_directory())
                    names.insert(entry.path().filename().string());
        return names;
    }

    // A Unix socket file whose socket is closed, as a process that was killed leaves it.
    bool leaveDeadSocket(const std::string& iPath, int iType)
    {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (iPath.size() >= sizeof(address.sun_path))
            return false;
        std::memcpy(address.sun_path, iPath.c_str(), iPath.size() + 1);
        const int descriptor = ::socket(AF_UNIX, iType, 0);
        const bool bound =
            descriptor >= 0 && ::bind(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
        if (bound && iType == SOCK_STREAM)
            ::listen(descriptor, 1);
        if (descriptor >= 0)
            ::close(descriptor);
        return bound;
    }
}

class StartEndToEnd : public InstallerEndToEnd
{
protected:
    struct tEnded
    {
        // The shell's $? : 128 + n for a program that a signal ended.
        int fStatus = -1;
        std::string fError;
    };

    // The program with the environment changed (an empty value unsets the variable), through a
    // shell that writes the program's status once it has ended; standard error goes to a file of
    // its own.
    juce::ChildProcess& startRecorded(const std::map<std::string, std::string>& iEnvironment,
                                      const std::vector<std::string>& iArguments = {})
    {
        const std::string run = fRoot + "/run" + std::to_string(fRuns.size());
        std::filesystem::create_directories(run + "/logs");
        fLogFolders.push_back(run + "/logs");
        fRunFolders.push_back(run);
        // env takes its options before the first setting.
        std::string command = "env";
        for (const auto& [name, value] : iEnvironment)
            if (value.empty())
                command += " -u '" + name + "'";
        for (const auto& [name, value] : iEnvironment)
            if (!value.empty())
                command += " '" + name + "=" + value + "'";
        command += std::string(" '") + PROGRAM_FILE + "' '" + userDirArgument() + "' 'logsDir=" + run +
                   "/logs_!QVR!_' 'server=" + fServer->url() + "'";
        for (const std::string& argument : iArguments)
            command += " '" + argument + "'";
        command += " > '" + run + "/output.txt' 2> '" + run +
                   "/error.txt'; echo $? > '" + run + "/status.txt'";
        fRuns.push_back(std::make_unique<juce::ChildProcess>());
        EXPECT_TRUE(fRuns.back()->start(juce::StringArray{"/bin/sh", "-c", command.c_str()}, 0));
        return *fRuns.back();
    }

    // The last run's status and standard error, once it has ended (within a generous bound).
    tEnded waitForEnd(int iSeconds = 120)
    {
        tEnded ended;
        const std::string run = fRunFolders.back();
        if (!fRuns.back()->waitForProcessToFinish(iSeconds * 1000))
        {
            ADD_FAILURE() << "the program did not end\n" << programLog();
            return ended;
        }
        const std::string status = readIfThere(run + "/status.txt");
        ended.fStatus = status.empty() ? -1 : std::stoi(status);
        ended.fError = readIfThere(run + "/error.txt");
        return ended;
    }

    // The marker the program's command line carries, by which its process is found.
    std::string userDirArgument() const { return "userDir=" + fUserDir + "_!QVR!_"; }

    int programProcess()
    {
        std::vector<int> found;
        waitFor([&] { return !(found = processesMarked(userDirArgument())).empty(); }, 30);
        return found.empty() ? 0 : found.front();
    }

    // The settings file the window writes when it closes.
    std::string settingsText() const
    {
        std::string text;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(fRoot + "/CONFIG"))
            if (entry.path().extension() == ".devicestate")
                text += readWholeFile(entry.path().string());
        return text;
    }

    void TearDown() override
    {
        for (auto& run : fRuns)
            if (run->isRunning())
                run->kill();
        for (int pid : processesMarked(userDirArgument()))
            ::kill(pid, SIGKILL);
        InstallerEndToEnd::TearDown();
    }

    std::vector<std::unique_ptr<juce::ChildProcess>> fRuns;
    std::vector<std::string> fRunFolders;
};

// Without a lock folder of its own (a cache folder an earlier run as root left, a home folder that
// cannot hold one) the program cannot know whether another copy runs: it says so and ends, and
// never takes the failure for another copy to hand its command line to.
TEST_F(StartEndToEnd, AStartThatCannotTakeItsLockSaysWhyAndEndsWithAnError)
{
    const bool root = ::geteuid() == 0;
    struct tCase
    {
        const char* fName;
        std::function<std::string(const std::string& iHome)> fPrepare;  // answers the folder named
        const char* fCause;
    } cases[] = {
        {"home is a file",
         [](const std::string& iHome) {
             std::ofstream(iHome) << "not a folder";
             return iHome + "/.cache";
         },
         "Not a directory"},
        {root ? "cache folder of another user" : "cache folder without write permission",
         [root](const std::string& iHome) {
             std::filesystem::create_directories(iHome + "/.cache");
             if (root)
             {
                 EXPECT_EQ(::chown((iHome + "/.cache").c_str(), 65534, 65534), 0);
                 return iHome + "/.cache";
             }
             std::filesystem::permissions(iHome + "/.cache", std::filesystem::perms(0500));
             return iHome + "/.cache/qvr-locks";
         },
         root ? "not this user's alone" : "Permission denied"},
    };
    int index = 0;
    for (const tCase& c : cases)
    {
        SCOPED_TRACE(c.fName);
        const std::string home = fRoot + "/home-" + std::to_string(index++);
        const std::string folder = c.fPrepare(home);
        startRecorded({{"HOME", home}, {"QVR_FOLDER_LOCKS", ""}, {"XDG_RUNTIME_DIR", ""}, {"XDG_CACHE_HOME", ""}});
        const tEnded ended = waitForEnd();
        EXPECT_EQ(ended.fStatus, 1) << ended.fError << programLog();
        EXPECT_EQ(countOf(ended.fError, "\n"), 1u) << ended.fError;
        EXPECT_NE(ended.fError.find(folder), std::string::npos) << ended.fError;
        EXPECT_NE(ended.fError.find(c.fCause), std::string::npos) << ended.fError;
        EXPECT_EQ(programLog().find("Another instance is running"), std::string::npos);
        // The test's folder can be removed again.
        if (!root && std::filesystem::is_directory(home))
            std::filesystem::permissions(home + "/.cache", std::filesystem::perms::owner_all);
    }
}

// Only a live start that holds the single-instance lock is handed the command line: one that takes
// it leaves the new start to end with 0 and nothing said; one that holds the lock but takes nothing
// leaves it to end with an error that says so.
TEST_F(StartEndToEnd, OnlyALiveHolderOfTheLockIsHandedTheCommandLine)
{
    const std::string appName = "QVR Online Installer";
    const std::string lockName = makeInstanceLockName(appName, std::filesystem::canonical(PROGRAM_FILE).string());
    for (const bool listens : {true, false})
    {
        SCOPED_TRACE(listens ? "a holder that listens" : "a holder that does not listen");
        std::mutex mutex;
        std::vector<std::string> received;
        cInstanceLock listening(lockName, appName, [](std::function<void()> iTask) { iTask(); });
        QVR::OS::cInterProcessLock silent(lockName);
        if (listens)
        {
            ASSERT_TRUE(listening.take(0));
            listening.setReceiver([&](const std::string& iText) {
                std::lock_guard<std::mutex> lock(mutex);
                received.push_back(iText);
            });
        }
        else
            ASSERT_TRUE(silent.enter(0));
        startRecorded({});
        const tEnded ended = waitForEnd();
        if (listens)
        {
            EXPECT_EQ(ended.fStatus, 0) << ended.fError << programLog();
            EXPECT_EQ(ended.fError, "");
            // The holder reads the text to its end after the sender has gone.
            waitFor([&] {
                std::lock_guard<std::mutex> lock(mutex);
                return !received.empty();
            }, 30);
            std::lock_guard<std::mutex> lock(mutex);
            ASSERT_EQ(received.size(), 1u);
            EXPECT_TRUE(startsWith(received[0], appName + "/")) << received[0];
            EXPECT_NE(received[0].find(userDirArgument()), std::string::npos) << received[0];
        }
        else
        {
            EXPECT_EQ(ended.fStatus, 1) << ended.fError << programLog();
            EXPECT_EQ(countOf(ended.fError, "\n"), 1u) << ended.fError;
            EXPECT_NE(ended.fError.find("did not take the command line"), std::string::npos) << ended.fError;
        }
    }
}

// No display to open a window on (DISPLAY unset, as over ssh without forwarding), or a server that
// turns the program away: one line says so, and the status is an error, not a signal's.
TEST_F(StartEndToEnd, AStartWithoutADisplaySaysSoAndEndsWithAnError)
{
    cOwnXServer refusing(fRoot + "/refusing", cOwnXServer::eKind_RefusingStrangers);
    ASSERT_TRUE(refusing.isUp()) << refusing.log();
    // No cookie for any display: the server with one turns the program away.
    writeFile(fRoot + "/no-cookies", "");
    const struct
    {
        const char* fName;
        std::map<std::string, std::string> fEnvironment;
        std::string fReason;
    } cases[] = {
        {"DISPLAY unset", {{"DISPLAY", ""}}, "DISPLAY is not set"},
        {"server that refuses",
         {{"DISPLAY", refusing.name()}, {"XAUTHORITY", fRoot + "/no-cookies"}},
         "the X server of DISPLAY=" + refusing.name() + " refused the connection"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.fName);
        startRecorded(c.fEnvironment);
        const tEnded ended = waitForEnd();
        EXPECT_EQ(ended.fStatus, 1) << ended.fError << programLog();
        EXPECT_EQ(countOf(ended.fError, "\n"), 1u) << ended.fError;
        EXPECT_NE(ended.fError.find("no display: " + c.fReason), std::string::npos) << ended.fError;
    }
}

// An X server without GLX: the window opens and is drawn on the CPU, by the program's own choice
// (no switch file written, so a later start on a display with OpenGL uses it), told once in the log.
TEST_F(StartEndToEnd, OnAServerWithoutGLXTheWindowIsDrawnOnTheCPU)
{
    cOwnXServer server(fRoot + "/without-glx", cOwnXServer::eKind_WithoutGLX);
    ASSERT_TRUE(server.isUp()) << server.log();
    ASSERT_EQ(std::system(("DISPLAY=" + server.name() + " '" PREPARE_DISPLAY_FILE "'").c_str()), 0);
    std::filesystem::remove(fUserFolder + "Settings/no_opengl.txt");
    juce::ChildProcess& program = startRecorded({{"DISPLAY", server.name()}});

    cX11Display display(server.name());
    ASSERT_TRUE(display.isOpen());
    std::optional<cFoundWindow> window;
    cScreenImage image;
    const bool drawn = waitFor(
        [&] {
            if (!program.isRunning())
                return true;
            window = display.findViewable(kWindowTitle);
            return window && display.capture(window->fX, window->fY, window->fWidth, window->fHeight, image) &&
                   countNear(image, {0, 0, 720, 56}, kHeader, 3) > 1000;
        },
        60);
    ASSERT_TRUE(drawn && program.isRunning()) << programLog();
    const std::string log = programLog(false);
    EXPECT_EQ(countOf(log, "WARNING: no OpenGL for the window (the X server of DISPLAY=" + server.name() +
                               " has no GLX extension): it is drawn on the CPU"),
              1u)
        << log;
    EXPECT_FALSE(std::filesystem::exists(fUserFolder + "Settings/no_opengl.txt"));
    EXPECT_FALSE(std::filesystem::exists(fUserFolder + "Settings/startup_failed.txt"));

    display.requestClose(window->fId);
    EXPECT_EQ(waitForEnd().fStatus, 0) << programLog();
}

// The system's quit request (SIGTERM at a session's end, SIGHUP when the terminal closes) takes
// the close button's way: the window writes its settings and the program ends with 0.
TEST_F(StartEndToEnd, SIGTERMAndSIGHUPQuitAsTheCloseButtonDoes)
{
    const std::pair<int, const char*> signals[] = {{SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}};
    for (const auto& [signal, name] : signals)
    {
        SCOPED_TRACE(name);
        std::filesystem::remove_all(fRoot + "/CONFIG");
        std::filesystem::create_directories(fRoot + "/CONFIG");
        juce::ChildProcess& program = startRecorded({});
        ASSERT_TRUE(waitForWindow(program));
        const int pid = programProcess();
        ASSERT_GT(pid, 0);
        ASSERT_EQ(::kill(pid, signal), 0);
        EXPECT_EQ(waitForEnd().fStatus, 0) << programLog();
        EXPECT_NE(settingsText().find("windowX"), std::string::npos) << "settings: " << settingsText();
        EXPECT_EQ(countOf(programLog(false), std::string("The system asked the program to quit (") + name + ")"), 1u)
            << programLog();
    }
}

// What ended processes left in the lock folder (lock files nobody holds, sockets nobody listens on)
// is cleared when the program starts, what live processes hold stays, and what the program made
// there itself goes when it ends.
TEST_F(StartEndToEnd, TheLockFolderKeepsOnlyWhatLiveProcessesHold)
{
    const std::string locks = fRoot + "/LOCKS";
    // Left by ended processes.
    std::ofstream(locks + "/juceAppLock_QVR Online Installer_12345.lock");
    std::ofstream(locks + "/QVR%2flogs__QVR Online Installer 2026-01-01 10-00-00 Log.txt.lock");
    std::filesystem::create_directories(locks + "/broadcast");
    ASSERT_TRUE(leaveDeadSocket(locks + "/msg-00000000000000aa.sock", SOCK_STREAM));
    ASSERT_TRUE(leaveDeadSocket(locks + "/broadcast/1-00000000000000aa.sock", SOCK_DGRAM));
    // Held by this live process.
    QVR::OS::cInterProcessLock held("held by a live process");
    ASSERT_TRUE(held.enter(0));
    QVR::OS::cLocalMessageServer listening("a channel of a live process", [](const std::string&) {});
    std::string error;
    ASSERT_TRUE(listening.start(error)) << error;
    QVR::OS::cLocalBroadcastListener broadcasts([](const std::string&) {});
    ASSERT_TRUE(broadcasts.start(error)) << error;
    const std::set<std::string> live = namesIn(locks), liveBroadcasts = namesIn(locks + "/broadcast");

    juce::ChildProcess& program = startRecorded({});
    ASSERT_TRUE(waitForWindow(program));
    for (const char* stale : {"juceAppLock_QVR Online Installer_12345.lock",
                              "QVR%2flogs__QVR Online Installer 2026-01-01 10-00-00 Log.txt.lock",
                              "msg-00000000000000aa.sock"})
        EXPECT_EQ(namesIn(locks).count(stale), 0u) << stale;
    EXPECT_EQ(namesIn(locks + "/broadcast").count("1-00000000000000aa.sock"), 0u);
    EXPECT_EQ(namesIn(locks).count(QVR::OS::cInterProcessLock::fileNameFor("held by a live process")), 1u);
    for (const std::string& name : liveBroadcasts)
    {
        if (name != "1-00000000000000aa.sock")
        {
            EXPECT_EQ(namesIn(locks + "/broadcast").count(name), 1u) << name;
        }
    }
    // The live process's message socket still takes texts.
    EXPECT_EQ(QVR::OS::sendLocalMessage("a channel of a live process", "still there"), 0);

    fDisplay.requestClose(fWindow->fId);
    ASSERT_EQ(waitForEnd().fStatus, 0) << programLog();
    std::set<std::string> expected = live;
    expected.erase("juceAppLock_QVR Online Installer_12345.lock");
    expected.erase("QVR%2flogs__QVR Online Installer 2026-01-01 10-00-00 Log.txt.lock");
    expected.erase("msg-00000000000000aa.sock");
    std::set<std::string> expectedBroadcasts = liveBroadcasts;
    expectedBroadcasts.erase("1-00000000000000aa.sock");
    const std::set<std::string> after = namesIn(locks);
    EXPECT_EQ(after, expected) << "the program's own lock files and sockets go when it ends";
    EXPECT_EQ(namesIn(locks + "/broadcast"), expectedBroadcasts);
}

// A lock folder on a file system that holds no socket files (bind answers EPERM, as sshfs does):
// the sockets go to a folder of this user's own that can (the cache folder's), the log says so
// once, and a start with a link hands it to the running program, which frames its row. Where no
// folder of this user's can hold them, the start that cannot hand over names the cause.
TEST_F(StartEndToEnd, ALockFolderThatHoldsNoSocketsStillHandsOverALink)
{
    tFuseDiskOptions options;
    options.fNoSockets = true;
    cFuseDisk disk(options);
    if (!disk.available())
        GTEST_SKIP() << disk.whyNot();
    ASSERT_TRUE(fDisplay.isOpen() && fInput.isOpen());
    const std::string locks = disk.makeFolder("locks");
    std::filesystem::permissions(locks, std::filesystem::perms(0700));
    writeFile(fUserFolder + "Settings/no_opengl.txt", "test");
    ASSERT_TRUE(fServer->start({"--offer", "aurora-keys=1"})) << fServer->log();

    const std::string cache = fRoot + "/cache";
    const std::map<std::string, std::string> environment = {
        {"QVR_FOLDER_LOCKS", locks}, {"XDG_RUNTIME_DIR", ""}, {"XDG_CACHE_HOME", cache}};
    juce::ChildProcess& first = startRecorded(environment);
    ASSERT_TRUE(waitForWindow(first)) << programLog();
    signInIfAsked();
    ASSERT_TRUE(waitForColour(primaryButton(1), kAccent)) << programLog();
    EXPECT_FALSE(namesIn(cache + "/qvr-sockets").empty());

    startRecorded(environment, {"qvr-onlineinstall-product=aurora-keys"});
    const tEnded handedOver = waitForEnd();
    EXPECT_EQ(handedOver.fStatus, 0) << handedOver.fError << programLog();
    EXPECT_TRUE(waitFor([&] { return countNear(windowImage(), rowFrame(1), kAccent, 3) > 600; }, 10)) << programLog();
    const std::string log = programLog(false);
    EXPECT_EQ(countOf(log, "WARNING: the sockets go to another folder than the lock folder: socket files cannot be "
                           "made in " + locks + " (bind: Operation not permitted)"),
              1u)
        << log;
    EXPECT_EQ(log.find("Forwarded command lines cannot be received"), std::string::npos) << log;
    fDisplay.requestClose(fWindow->fId);
    ASSERT_TRUE(first.waitForProcessToFinish(20000)) << programLog();

    // No folder of this user's holds sockets: the cache folders and the shared one are on the disk too.
    const std::map<std::string, std::string> nowhere = {{"QVR_FOLDER_LOCKS", locks},
                                                        {"XDG_RUNTIME_DIR", ""},
                                                        {"XDG_CACHE_HOME", disk.makeFolder("cache")},
                                                        {"HOME", disk.makeFolder("home")},
                                                        {"TMPDIR", disk.makeFolder("shared")}};
    // The running program's lock, taken here in the same lock folder.
    QVR::OS::setEnvironmentVariable("QVR_FOLDER_LOCKS", locks);
    QVR::OS::cInterProcessLock running(
        makeInstanceLockName("QVR Online Installer", std::filesystem::canonical(PROGRAM_FILE).string()));
    ASSERT_TRUE(running.enter(0));
    startRecorded(nowhere, {"qvr-onlineinstall-product=aurora-keys"});
    const tEnded refused = waitForEnd();
    EXPECT_EQ(refused.fStatus, 1) << refused.fError << programLog();
    EXPECT_EQ(countOf(refused.fError, "\n"), 1u) << refused.fError;
    EXPECT_NE(refused.fError.find("did not take the command line: no socket folder of this user ("),
              std::string::npos)
        << refused.fError;
    EXPECT_NE(refused.fError.find("(bind: Operation not permitted)"), std::string::npos) << refused.fError;
    EXPECT_EQ(refused.fError.find("No such file or directory"), std::string::npos) << refused.fError;
}
