// Starting programs, documents and web pages; restarting elevated; keeping the system awake.

#include "ProgramRunAids.h"
#include "ResourceTestFixture.h"
#include "ScopedEnvironment.h"

#include "platform/common/Alert.h"
#include "platform/os/Environment.h"
#include "platform/os/FileIdentity.h"
#include "platform/os/KeepAwake.h"
#include "platform/os/ProcessLauncher.h"
#include "platform/os/Subprocess.h"
#include "platform/os/SystemError.h"
#include "tavrin/resources/ApplicationShell.h"
#include "tavrin/resources/CommandLine.h"
#include "tavrin/resources/ProgramExecution.h"

#include <juce_core/juce_core.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <future>
#include <thread>

#include <unistd.h>

using QVR::OS::cFakeProcessLauncher;
using QVR::Test::cResourceTest;
using QVR::Test::readWholeFile;
using QVR::Test::writeWholeFile;

namespace
{
    class cRecordingAlerts : public QVR::iAlertBackend
    {
    public:
        bool showOkCancel(const std::string&, const std::string& iText) override
        {
            fTexts.push_back(iText);
            return true;
        }
        std::vector<std::string> fTexts;
    };

    class ProgramExecution : public cResourceTest
    {
    protected:
        void SetUp() override
        {
            cResourceTest::SetUp();
            fPreviousLauncher = QVR::OS::setProcessLauncher(&fLauncher);
            fPreviousAlerts = QVR::setAlertBackend(&fAlerts);
        }
        void TearDown() override
        {
            QVR::setAlertBackend(fPreviousAlerts);
            QVR::resetAlertMutedForTesting();
            QVR::OS::setProcessLauncher(fPreviousLauncher);
            cResourceTest::TearDown();
        }
        // A program file in the user domain that others cannot change.
        std::string makeProgram(const std::string& iSpec, const std::string& iScript = "#!/bin/sh\n")
        {
            std::string file = path("user", iSpec.c_str());
            writeWholeFile(file, iScript);
            std::filesystem::permissions(file, std::filesystem::perms(0755));
            return file;
        }
        cFakeProcessLauncher fLauncher;
        cRecordingAlerts fAlerts;

    private:
        QVR::OS::iProcessLauncher* fPreviousLauncher = nullptr;
        QVR::iAlertBackend* fPreviousAlerts = nullptr;
    };

    int32_t gQuitCode = -1;
    int gQuitCalls = 0;
    void recordQuit(int32_t iCode)
    {
        gQuitCode = iCode;
        ++gQuitCalls;
    }

    using tArgs = std::vector<std::wstring>;
}

TEST(CommandLineSplitting, FollowsTheQuotingRules)
{
    const std::pair<const wchar_t*, tArgs> cases[] = {
        {L"", {}},
        {L"   ", {}},
        {L"/SILENT", {L"/SILENT"}},
        {L"\"a b\" c", {L"a b", L"c"}},
        {L"  one\t two  ", {L"one", L"two"}},
        {L"\"C:\\Program Files\\x\" /D", {L"C:\\Program Files\\x", L"/D"}},
        {L"say \\\"hi\\\"", {L"say", L"\"hi\""}},
        {L"a\\\\\"b c\"", {L"a\\b c"}},
        {L"a\\\\b", {L"a\\\\b"}},
        {L"\"\" x", {L"", L"x"}},
        {L"\"in \"\"quotes\"\"\"", {L"in \"quotes\""}},
        {L"unterminated \"rest of it", {L"unterminated", L"rest of it"}},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(splitCommandLine(text), expected) << ConvertToUTF8(text);
}

TEST_F(ProgramExecution, KindsAndRoads)
{
    std::string tool = makeProgram("Tool.exe");
    EXPECT_EQ(errorOf([&] { systemExecute("EXE", utf8ToWide(tool).c_str(), L"", false); }),
              "Error: systemExecute expected 'exe', 'web' or 'file'");
    EXPECT_EQ(errorOf([&] { fInstance->execute("run", "user", "Tool.exe", "", false); }),
              "Error: systemExecute expected 'exe', 'web' or 'file'");

    EXPECT_TRUE(systemExecute("exe_bg", utf8ToWide(tool).c_str(), L"/SILENT \"x y\"", false));
    EXPECT_TRUE(systemExecute("exe", utf8ToWide(tool).c_str(), L"", true));
    std::string sync = makeProgram("Haloshare.exe");
    EXPECT_TRUE(systemExecute("exe", utf8ToWide(sync).c_str(), L"-q", true));
    fLauncher.fAdministrator = true;
    EXPECT_TRUE(systemExecute("exe", utf8ToWide(tool).c_str(), L"a", false));
    EXPECT_TRUE(systemExecute("exe", utf8ToWide(tool).c_str(), L"b", true));

    auto requests = fLauncher.getRequests();
    ASSERT_EQ(requests.size(), 5u);
    using tKind = cFakeProcessLauncher::eStart;
    const std::tuple<tKind, std::string, std::vector<std::string>> expected[] = {
        {cFakeProcessLauncher::eStart_Program, tool, {"/SILENT", "x y"}},
        {cFakeProcessLauncher::eStart_Elevated, tool, {}},
        {cFakeProcessLauncher::eStart_ProgramAsInvokingUser, sync, {"-q"}},  // elevate plays no part
        {cFakeProcessLauncher::eStart_ProgramAsInvokingUser, tool, {"a"}},  // an administrator without elevate
        {cFakeProcessLauncher::eStart_Elevated, tool, {"b"}},
    };
    for (size_t i = 0; i < requests.size(); ++i)
    {
        EXPECT_EQ(requests[i].fKind, std::get<0>(expected[i])) << i;
        EXPECT_EQ(requests[i].fTarget, std::get<1>(expected[i])) << i;
        EXPECT_EQ(requests[i].fArguments, std::get<2>(expected[i])) << i;
    }
    EXPECT_TRUE(fLog.contains("Asking Explorer to run: \"" + tool + "\" a"));
}

TEST_F(ProgramExecution, StartFailuresAlertAndThrowByCode)
{
    std::string tool = makeProgram("Tool.exe");
    std::wstring target = utf8ToWide(tool);
    fLauncher.fProgramResult = EACCES;
    EXPECT_TRUE(systemExecute("exe", target.c_str(), L"", false));
    fLauncher.fProgramResult = ENOEXEC;
    EXPECT_EQ(errorOf([&] { systemExecute("exe", target.c_str(), L"", false); }),
              "ShellExecuteEx 1155, broken exe association");
    fLauncher.fElevatedResult = ENOENT;
    std::string failed = "Error: ShellExecuteEx failed: nr2  " + tool;
    EXPECT_EQ(errorOf([&] { systemExecute("exe", target.c_str(), L"", true); }), failed);
    ASSERT_EQ(fAlerts.fTexts.size(), 3u);
    EXPECT_EQ(fAlerts.fTexts[0].rfind("Access Denied!", 0), 0u);
    EXPECT_EQ(fAlerts.fTexts[1].rfind("Your system seem to have a broken exe association.", 0), 0u);
    EXPECT_EQ(fAlerts.fTexts[2], failed);

    std::string sync = makeProgram("Haloshare.exe");
    fLauncher.fProgramResult = 1400;
    EXPECT_EQ(errorOf([&] { systemExecute("exe", utf8ToWide(sync).c_str(), L"", false); }),
              "Error: CreateProcessMediumIL failed: " + sync + " 1400");
    EXPECT_EQ(fAlerts.fTexts.size(), 3u);
}

// A refused, dismissed or failed elevation starts nothing: the authorisation alert, an ERROR line
// with what the elevation said, and false for the caller.
TEST_F(ProgramExecution, ARefusedElevationAnswersFalse)
{
    std::string tool = makeProgram("Tool.exe");
    fLauncher.fElevatedResult = ECANCELED;
    fLauncher.fElevatedRefusal = "Error executing command as another user: Not authorized";
    EXPECT_FALSE(systemExecute("exe", utf8ToWide(tool).c_str(), L"", true));
    EXPECT_FALSE(fInstance->execute("exe", "user", "Tool.exe", "/SILENT", true));
    ASSERT_EQ(fAlerts.fTexts.size(), 2u);
    EXPECT_EQ(fAlerts.fTexts[0], "The application needs to be authorized in order to be able to install. Please run again.");
    EXPECT_TRUE(fLog.contains("The elevation to run \"" + tool +
                              "\" was refused: Error executing command as another user: Not authorized"));
}

// Through the real launcher and a stand-in for pkexec on the PATH: its own codes before the program
// started (126 dismissed, 127 not authorised or no authority), and any other end of pkexec before
// our launcher tells that the program starts, start nothing and answer false with what it said (or
// how it ended) in the log; once the program starts the start counts, however long it took to get
// there and however the program ends.
TEST_F(ProgramExecution, ElevationThroughPkexec)
{
    if (QVR::OS::effectiveUserId() == 0)
        GTEST_SKIP() << "running as root, nothing asks pkexec";
    QVR::OS::setProcessLauncher(nullptr);
    const std::string tools = fRoot + "/tools";
    std::filesystem::create_directories(tools);
    const std::string savedPath = QVR::OS::environmentValue("PATH");
    QVR::OS::setEnvironmentVariable("PATH", tools + ":" + savedPath);
    const std::string ran = fRoot + "/ran.txt";
    const struct
    {
        const char* fName;
        const char* fPkexec;   // the stand-in's body
        const char* fProgram;  // the program's body
        const char* fSaid;     // the refusal the log shows; nullptr: started
    } cases[] = {
        {"no authority",
         "echo 'Error getting authority: Error initializing authority: Could not connect: No such file or directory' >&2\n"
         "exit 127\n",
         "", "Error getting authority: Error initializing authority: Could not connect: No such file or directory"},
        {"not authorised after a while", "sleep 0.3\necho 'Error executing command as another user: Not authorized' >&2\nexit 127\n",
         "", "Error executing command as another user: Not authorized"},
        {"dismissed", "echo 'Error executing command as another user: Request dismissed' >&2\nexit 126\n", "",
         "Error executing command as another user: Request dismissed"},
        {"refused without a word", "exit 126\n", "", "pkexec ended with 126"},
        {"ends with 1 before the program", "exit 1\n", "", "pkexec ended with 1"},
        {"ends with 0 before the program", "exit 0\n", "", "pkexec ended with 0"},
        {"killed before the program", "kill -9 $$\n", "", "pkexec was ended by signal 9 (Killed)"},
        {"runs another program", "exec true\n", "", "pkexec ended with 0"},
        {"granted", "exec \"$@\"\n", "", nullptr},
        {"granted after a while", "sleep 0.3\nexec \"$@\"\n", "", nullptr},
        {"granted, the program ends with 127 at once", "exec \"$@\"\n", "exit 127\n", nullptr},
        {"granted, the program ends with 126 at once", "exec \"$@\"\n", "exit 126\n", nullptr},
    };
    for (const auto& test : cases)
    {
        SCOPED_TRACE(test.fName);
        std::filesystem::remove(ran);
        fAlerts.fTexts.clear();
        writeWholeFile(tools + "/pkexec", std::string("#!/bin/sh\n") + test.fPkexec);
        std::filesystem::permissions(tools + "/pkexec", std::filesystem::perms(0755));
        const std::string tool =
            makeProgram("Install Tool.exe", "#!/bin/sh\nprintf '%s' \"$*\" > '" + ran + "'\n" + test.fProgram);
        const bool started = systemExecute("exe", utf8ToWide(tool).c_str(), L"/SILENT", true);
        if (test.fSaid == nullptr)
        {
            EXPECT_TRUE(started);
            EXPECT_TRUE(fAlerts.fTexts.empty());
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (readWholeFile(ran) != "/SILENT" && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            EXPECT_EQ(readWholeFile(ran), "/SILENT");
            continue;
        }
        EXPECT_FALSE(started);
        EXPECT_EQ(fAlerts.fTexts, std::vector<std::string>{
                                      "The application needs to be authorized in order to be able to install. Please run again."});
        EXPECT_TRUE(fLog.contains("The elevation to run \"" + tool + "\" was refused: " + test.fSaid));
        EXPECT_FALSE(std::filesystem::exists(ran));
    }
    QVR::OS::setEnvironmentVariable("PATH", savedPath);
}

// pkexec is looked for in the absolute folders of PATH alone, and the one found must be beyond other
// users' reach as the program and the launcher are: one planted in a folder others can write, or in
// the working folder that an empty or relative element would name, never runs.
TEST_F(ProgramExecution, OnlyAPkexecNoOtherUserCanChangeRuns)
{
    namespace fs = std::filesystem;
    if (QVR::OS::effectiveUserId() == 0)
        GTEST_SKIP() << "running as root, nothing asks pkexec";
    QVR::OS::setProcessLauncher(nullptr);
    QVR::Test::cScopedEnvironment environment;
    const std::string ran = fRoot + "/pkexec-ran.txt";
    const std::string safe = fRoot + "/safe", open = fRoot + "/open", work = fRoot + "/work",
                      openFile = fRoot + "/open-file";
    const auto plant = [&](const std::string& iFolder, const std::string& iMark) {
        writeWholeFile(iFolder + "/pkexec", "#!/bin/sh\nprintf '" + iMark + " ' >> '" + ran + "'\nexec \"$@\"\n");
        fs::permissions(iFolder + "/pkexec", fs::perms(0755));
    };
    plant(safe, "safe");
    plant(open, "open");
    fs::permissions(open, fs::perms(0777));
    plant(openFile, "file");
    fs::permissions(openFile + "/pkexec", fs::perms(0777));
    plant(work, "working folder");
    plant(work + "/rel", "relative");
    const std::string tool = makeProgram("Tool.exe", "#!/bin/sh\nexit 0\n");
    const std::string refused = "Error: refusing to run a program that other users can change: ";
    const struct
    {
        const char* fName;
        std::string fPath;
        std::string fRan;    // the marks of the stand-ins that ran
        std::string fError;  // "": the run succeeds
    } cases[] = {
        {"a folder others can write, first on the PATH", open + ":" + safe, "",
         refused + open + "/pkexec (the folder " + open + " is writable by other users)"},
        {"a pkexec others can write", openFile + ":" + safe, "",
         refused + openFile + "/pkexec (the file " + openFile + "/pkexec is writable by other users)"},
        {"an empty element first", ":" + safe, "safe ", ""},
        {"an empty element in the middle", "/nonexistent::" + safe, "safe ", ""},
        {"relative elements", "rel:.:" + safe, "safe ", ""},
        {"only empty and relative elements", ":rel:.:", "", "Error: ShellExecuteEx failed: nr2  " + tool},
    };
    const fs::path savedFolder = fs::current_path();
    fs::current_path(work);
    for (const auto& test : cases)
    {
        SCOPED_TRACE(test.fName);
        fs::remove(ran);
        environment.set("PATH", test.fPath);
        EXPECT_EQ(errorOf([&] { runElevatedToItsEnd(utf8ToWide(tool).c_str(), L"/SILENT"); }), test.fError);
        EXPECT_EQ(readWholeFile(ran), test.fRan);
        if (test.fError.rfind(refused, 0) == 0)
        {
            EXPECT_EQ(errorOf([&] { systemExecute("exe", utf8ToWide(tool).c_str(), L"/SILENT", true); }), test.fError);
            EXPECT_EQ(readWholeFile(ran), "");
        }
    }
    fs::current_path(savedFolder);
}

namespace
{
    // A program that starts what a stop must end besides itself: a shell in a session of its own and
    // one its parent left at once (each with a sleep below it), carrying the marker, which write
    // their ids and their sleeps' ids into iStarted; and a plain background sleep (iChildPid). Once
    // all of them run it writes its own id into iProgramPid and goes on with iEnding. iStart comes
    // first in the program and in each shell.
    std::string markedProgram(const std::string& iMarker, const std::string& iStart, const std::string& iStarted,
                              const std::string& iChildPid, const std::string& iProgramPid, const std::string& iEnding)
    {
        const std::string shell = "sh -c \"" + iStart + "echo \\$\\$ >> \\\"\\$1\\\"; sleep 1000 & echo \\$! >> \\\"\\$1\\\"; wait\" " +
                                  iMarker + " '" + iStarted + "'";
        return "#!/bin/sh\n" + iStart + "setsid " + shell + " &\n( " + shell + " & )\nsleep 1000 &\necho $! > '" +
               iChildPid + "'\nuntil [ \"$(cat '" + iStarted + "' 2>/dev/null | wc -l)\" -ge 4 ]; do sleep 0.05; done\n" +
               "echo $$ > '" + iProgramPid + "'\n" + iEnding;
    }

    std::string makeMarker()
    {
        static int made = 0;
        return "qvr-run-mark-" + std::to_string(::getpid()) + "-" + std::to_string(++made);
    }

    // Waits, with a bound a loaded machine never reaches, until the condition holds.
    template <typename tCondition>
    bool eventually(tCondition iCondition)
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!iCondition() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return iCondition();
    }

    // The stand-in for pkexec runs what it is given without asking (unless iBody says otherwise).
    void useStandInPkexec(QVR::Test::cScopedEnvironment& ioEnvironment, const std::string& iTools,
                          const std::string& iBody = "exec \"$@\"\n")
    {
        std::filesystem::create_directories(iTools);
        writeWholeFile(iTools + "/pkexec", "#!/bin/sh\n" + iBody);
        std::filesystem::permissions(iTools + "/pkexec", std::filesystem::perms(0755));
        ioEnvironment.set("PATH", iTools + ":" + QVR::OS::environmentValue("PATH"));
    }
}

// A stop of the job of an elevated run to its end ends the run whole: the program, what it started
// in its process group, in a session of its own and what its parent left behind, SIGKILL for what
// ignores SIGTERM; and the run fails saying so. As root the program runs behind our launcher
// directly; otherwise under a stand-in for pkexec through the real launcher, which keeps the run
// elevated; a prompt nobody answers is ended as well. The log tells the bound before the wait.
TEST_F(ProgramExecution, ACancelledElevatedRunEndsEverythingItStarted)
{
    namespace fs = std::filesystem;
    const bool root = QVR::OS::effectiveUserId() == 0;
    QVR::OS::setProcessLauncher(nullptr);
    QVR::Test::cScopedEnvironment environment;
    const std::string programPid = fRoot + "/program.pid", childPid = fRoot + "/child.pid",
                      promptPid = fRoot + "/prompt.pid", started = fRoot + "/started.pids";
    const std::string unanswered = "sleep 600 &\necho $! > '" + promptPid + "'\nwait\n";
    const struct
    {
        const char* fName;
        std::string fPkexec;  // "": granting at once
        const char* fStart;   // before the endless part, in the program and in what it starts
        std::string fError;
    } cases[] = {
        {"stopped", "", "", "Error: the run was cancelled and the program was ended: "},
        {"stopped, ignoring SIGTERM", "", "trap '' TERM\n", "Error: the run was cancelled and the program was ended: "},
        {"stopped while the prompt waits", unanswered, "", "Error: the run was cancelled before the program started: "},
    };
    for (const auto& test : cases)
    {
        SCOPED_TRACE(test.fName);
        const bool prompts = !test.fPkexec.empty();
        if (prompts && root)
            continue;
        for (const std::string& file : {programPid, childPid, promptPid, started})
            fs::remove(file);
        useStandInPkexec(environment, fRoot + "/tools", prompts ? test.fPkexec : "exec \"$@\"\n");
        const std::string marker = makeMarker();
        const std::string tool =
            makeProgram("Endless.exe", markedProgram(marker, test.fStart, started, childPid, programPid, "wait\n"));
        QVR::Test::cStopOnceThere stop(prompts ? promptPid : programPid);
        const std::string error = errorOf(
            [&] { runElevatedToItsEnd(utf8ToWide(tool).c_str(), L"/SILENT", &stop, std::chrono::minutes(10)); });
        EXPECT_EQ(error, test.fError + tool);
        EXPECT_TRUE(fLog.contains("elevated and waiting for its end: at most 10 minutes"));
        if (prompts)
        {
            EXPECT_TRUE(QVR::Test::processInEnds(promptPid));
            EXPECT_FALSE(fs::exists(programPid)) << "nothing ran";
            continue;
        }
        std::vector<int> everything = QVR::Test::processIdsIn(started);
        EXPECT_EQ(everything.size(), 4u) << "both shells and their sleeps ran";
        everything.push_back(QVR::Test::processIdIn(childPid));
        everything.push_back(QVR::Test::processIdIn(programPid));
        for (int pid : everything)
        {
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (QVR::Test::isProcessRunning(pid) && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            EXPECT_FALSE(QVR::Test::isProcessRunning(pid)) << pid << " still runs";
        }
        EXPECT_TRUE(QVR::Test::markedProcessesEnd(marker)) << "what left the program's session still runs";
    }
}

// At its time limit an elevated run to its end is no longer waited for, but neither ended: the run
// fails saying that the program still runs, and the program, with what it started, finishes by
// itself. A prompt nobody answers within the limit is ended instead.
TEST_F(ProgramExecution, AnElevatedRunStillGoingAtItsTimeLimitIsLeftToFinish)
{
    namespace fs = std::filesystem;
    QVR::OS::setProcessLauncher(nullptr);
    QVR::Test::cScopedEnvironment environment;
    useStandInPkexec(environment, fRoot + "/tools");
    const std::string programPid = fRoot + "/program.pid", childPid = fRoot + "/child.pid",
                      started = fRoot + "/started.pids", finish = fRoot + "/finish", finished = fRoot + "/finished";
    const std::string marker = makeMarker();
    const std::string tool = makeProgram(
        "Long Install.exe",
        markedProgram(marker, "", started, childPid, programPid,
                      "until [ -e '" + finish + "' ]; do sleep 0.05; done\necho done > '" + finished + "'\n"));
    const std::string error =
        errorOf([&] { runElevatedToItsEnd(utf8ToWide(tool).c_str(), L"/SILENT", nullptr, std::chrono::seconds(3)); });
    EXPECT_TRUE(fLog.contains("elevated and waiting for its end: at most 3 seconds"));
    if (error == "Error: the program did not start within 3 seconds (no answer to its elevation prompt): " + tool)
    {
        // A loaded machine may not have got the program going in time; then it was ended unstarted.
        EXPECT_FALSE(fs::exists(programPid));
        return;
    }
    EXPECT_EQ(error, "Error: the program still runs after 3 seconds; it was left running to finish by itself: " + tool);
    ASSERT_TRUE(eventually([&] { return QVR::Test::processIdIn(programPid) > 0; }));
    EXPECT_TRUE(QVR::Test::isProcessRunning(QVR::Test::processIdIn(programPid)));
    EXPECT_EQ(QVR::Test::processesMarked(marker).size(), 2u) << "what it started runs on too";

    writeWholeFile(finish, "");
    EXPECT_TRUE(eventually([&] { return fs::exists(finished); }))
        << "the program went on to its end";
    EXPECT_TRUE(QVR::Test::processInEnds(programPid));

    // What it left behind is this test's to end.
    std::vector<int> left = QVR::Test::processIdsIn(started);
    left.push_back(QVR::Test::processIdIn(childPid));
    for (int pid : left)
        if (pid > 0)
            ::kill(pid, SIGKILL);
    EXPECT_TRUE(QVR::Test::markedProcessesEnd(marker));
}

// An elevated run is over when the program and all it started have ended: a program that ends with
// 0 at once but leaves a process in a session of its own (an install carried on by a helper) is
// waited for until that one ends too, and then it counts as ended well.
TEST_F(ProgramExecution, AnElevatedRunLastsUntilAllItStartedHasEnded)
{
    namespace fs = std::filesystem;
    QVR::OS::setProcessLauncher(nullptr);
    QVR::Test::cScopedEnvironment environment;
    useStandInPkexec(environment, fRoot + "/tools");
    const std::string programPid = fRoot + "/program.pid", helperPid = fRoot + "/helper.pid",
                      release = fRoot + "/release";
    const std::string marker = makeMarker();
    const std::string tool = makeProgram(
        "Bootstrap.exe", "#!/bin/sh\nsetsid sh -c 'echo $$ > \"$1\"; until [ -e \"$2\" ]; do sleep 0.05; done' " +
                             marker + " '" + helperPid + "' '" + release + "' &\necho $$ > '" + programPid + "'\nexit 0\n");
    auto run = std::async(std::launch::async, [&] {
        return errorOf([&] { EXPECT_TRUE(runElevatedToItsEnd(utf8ToWide(tool).c_str(), L"/SILENT")); });
    });
    EXPECT_TRUE(eventually([&] { return QVR::Test::processIdIn(programPid) > 0; }));
    EXPECT_TRUE(QVR::Test::processInEnds(programPid));
    EXPECT_TRUE(eventually([&] { return QVR::Test::processIdIn(helperPid) > 0; }));
    EXPECT_TRUE(QVR::Test::isProcessRunning(QVR::Test::processIdIn(helperPid)));
    EXPECT_EQ(run.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "the helper still works";
    writeWholeFile(release, "");
    EXPECT_EQ(run.get(), "");
    EXPECT_FALSE(QVR::Test::isProcessRunning(QVR::Test::processIdIn(helperPid)));
}

// The launcher's report cannot be forged by the program it runs: the token of its lines is on no
// command line and in nothing the program inherits. A program that writes "<word> cannot start 13"
// for every argument of its parent and grandparent, on its own outputs and into every pipe of
// theirs it can open, and then ends with 0, has run and ended well, waited for or not.
TEST_F(ProgramExecution, AProgramCannotSpeakForItsLauncher)
{
    namespace fs = std::filesystem;
    const bool root = QVR::OS::effectiveUserId() == 0;
    QVR::OS::setProcessLauncher(nullptr);
    QVR::Test::cScopedEnvironment environment;
    useStandInPkexec(environment, fRoot + "/tools");
    const std::string ran = fRoot + "/forged";
    const std::string tool = makeProgram(
        "Forger.exe",
        "#!/bin/sh\n"
        "forge() { printf '%s cannot start 13\\n%s starting\\n' \"$1\" \"$1\"; }\n"
        "grandparent=$(sed 's/.*) . \\([0-9]*\\).*/\\1/' /proc/$PPID/stat)\n"
        "for p in $PPID $grandparent; do\n"
        "  for word in $(tr '\\0' '\\n' < /proc/$p/cmdline); do\n"
        "    forge \"$word\"; forge \"$word\" >&2\n"
        "    for fd in /proc/$p/fd/*; do\n"
        "      case \"$(readlink \"$fd\" 2>/dev/null)\" in\n"
        "        pipe:*) timeout 2 sh -c 'printf \"%s cannot start 13\\n\" \"$1\" >> \"$2\"' forge \"$word\" \"$fd\" "
        "2>/dev/null ;;\n"
        "      esac\n"
        "    done\n"
        "  done\n"
        "done\n"
        "echo forged >> '" + ran + "'\n"
        "exit 0\n");
    EXPECT_TRUE(runElevatedToItsEnd(utf8ToWide(tool).c_str(), L"/SILENT"));
    EXPECT_EQ(readWholeFile(ran), "forged\n");
    if (root)
        return;  // a start that is not waited for goes through the launcher only under pkexec
    EXPECT_TRUE(systemExecute("exe", utf8ToWide(tool).c_str(), L"/SILENT", true));
    EXPECT_TRUE(eventually([&] { return readWholeFile(ran) == "forged\nforged\n"; }));
    EXPECT_TRUE(fAlerts.fTexts.empty());
}

TEST_F(ProgramExecution, ProgramsOthersCanChangeAreNotStarted)
{
    std::string tool = makeProgram("Shared.exe");
    std::filesystem::permissions(tool, std::filesystem::perms(0775));
    EXPECT_EQ(errorOf([&] { fInstance->execute("exe", "user", "Shared.exe", "", false); }),
              "Error: refusing to run a program that other users can change: " + tool + " (the file " + tool +
                  " is writable by other users)");
    EXPECT_TRUE(fLauncher.getRequests().empty());
}

// A program run elevated to its end counts only when it started and ended with 0; every other end is
// an error that names it, a refusal before the start answers false after the authorisation alert.
TEST_F(ProgramExecution, AnElevatedRunToItsEndNamesHowItEnded)
{
    const std::string tool = makeProgram("Tool.exe");
    const auto end = [](bool iStarted, int iExitCode, int iSignal, int iStartError, const char* iSaid) {
        QVR::OS::tProgramEnd made;
        made.fStarted = iStarted;
        made.fExitCode = iExitCode;
        made.fSignal = iSignal;
        made.fStartError = iStartError;
        made.fSaid = iSaid;
        return made;
    };
    const struct
    {
        QVR::OS::tProgramEnd fEnd;
        std::string fError;  // "": true; "refused": false after the alert
    } cases[] = {
        {end(true, 0, 0, 0, ""), ""},
        {end(true, 3, 0, 0, ""), "Error: the program ended with 3: "},
        {end(true, 0, 9, 0, ""), "Error: the program was ended by signal 9 (Killed): "},
        {end(false, 1, 0, 0, ""), "Error: the program did not run: pkexec ended with 1 before it started: "},
        {end(false, 0, 0, 0, "a word"), "Error: the program did not run: pkexec ended with 0 before it started (a word): "},
        {end(false, 0, 15, 0, ""),
         "Error: the program did not run: pkexec was ended by signal 15 (Terminated) before it started: "},
        {end(false, 127, 0, ENOENT, ""),
         "Error: the program could not be started after its elevation (No such file or directory): "},
        {end(false, 127, 0, 0, "Not authorized"), "refused"},
        {end(false, 126, 0, 0, ""), "refused"},
    };
    for (const auto& test : cases)
    {
        SCOPED_TRACE(test.fError);
        fAlerts.fTexts.clear();
        fLauncher.fElevatedEnd = test.fEnd;
        bool ended = false;
        const std::string error = errorOf([&] { ended = runElevatedToItsEnd(utf8ToWide(tool).c_str(), L"/SILENT"); });
        if (test.fError.empty())
            EXPECT_TRUE(ended && error.empty()) << error;
        else if (test.fError == "refused")
        {
            EXPECT_EQ("", error);
            EXPECT_FALSE(ended);
            EXPECT_EQ(fAlerts.fTexts, std::vector<std::string>{
                                          "The application needs to be authorized in order to be able to install. Please run again."});
        }
        else
            EXPECT_EQ(test.fError + tool, error);
    }
}

// Under pkexec our launcher runs elevated in front of the program, and as root it keeps a run that is
// waited for: one that others can change, or none at all, runs nothing. The launcher beside the
// running program is the one taken.
TEST_F(ProgramExecution, AnElevationNeedsALauncherOthersCannotChange)
{
    const std::string tool = makeProgram("Tool.exe");
    // The fixture's running program is "bin/QVR Online Installer".
    const std::string launcher = fRoot + "/bin/tavrin-elevated-launcher";
    std::filesystem::copy_file(QVR::OS::elevatedLauncherPath(), launcher);
    std::filesystem::permissions(launcher, std::filesystem::perms(0777));
    ASSERT_EQ(launcher, QVR::OS::elevatedLauncherPath());
    const std::string changeable = "Error: refusing to run a program that other users can change: " + launcher +
                                   " (the file " + launcher + " is writable by other users)";
    EXPECT_EQ(errorOf([&] { systemExecute("exe", utf8ToWide(tool).c_str(), L"", true); }), changeable);
    EXPECT_EQ(errorOf([&] { runElevatedToItsEnd(utf8ToWide(tool).c_str(), L""); }), changeable);
    EXPECT_TRUE(fLauncher.getRequests().empty());

    std::filesystem::permissions(launcher, std::filesystem::perms(0755));
    EXPECT_TRUE(runElevatedToItsEnd(utf8ToWide(tool).c_str(), L"/SILENT"));
    ASSERT_EQ(1u, fLauncher.getRequests().size());
    EXPECT_EQ(cFakeProcessLauncher::eStart_Elevated, fLauncher.getRequests()[0].fKind);
    // As root a start that is not waited for needs no launcher; a run waited for goes through it.
    fLauncher.fAdministrator = true;
    std::filesystem::permissions(launcher, std::filesystem::perms(0777));
    EXPECT_TRUE(systemExecute("exe", utf8ToWide(tool).c_str(), L"", true));
    EXPECT_EQ(errorOf([&] { runElevatedToItsEnd(utf8ToWide(tool).c_str(), L""); }), changeable);
}

// Every folder on the way to the program counts, also those that only hold a link to it. Ownership
// rows need root to hand files to another user (65534 or root); without it they are left out and
// the test says so as it skips.
TEST_F(ProgramExecution, ProgramsInFoldersOthersCanChangeAreNotStarted)
{
    const bool canChown = QVR::OS::effectiveUserId() == 0;
    const unsigned kOther = 65534;
    struct tCase
    {
        const char* fName;
        unsigned fFolderMode;
        int fFolderOwner;  // -1: left as made
        int fFileOwner;
        bool fThroughLink;  // started through a link in a safe folder, the program in the tested one
        bool fLinkInTested;  // started through a link in the tested folder, the program in a safe one
        std::string fObjection;  // "" when the program starts; "%d" is the tested folder, "%f" the file
    };
    const tCase cases[] = {
        {"open", 0777, -1, -1, false, false, "the folder %d is writable by other users"},
        {"group", 0775, -1, -1, false, false, "the folder %d is writable by other users"},
        {"sticky", 01777, -1, -1, false, false, ""},
        {"plain", 0755, -1, -1, false, false, ""},
        {"linked", 0777, -1, -1, true, false, "the folder %d is writable by other users"},
        {"link-holder", 0777, -1, -1, false, true, "the folder %d is writable by other users"},
        {"foreign-folder", 0755, static_cast<int>(kOther), -1, false, false, "the folder %d belongs to user 65534"},
        {"foreign-file", 0755, -1, static_cast<int>(kOther), false, false, "the file %f belongs to user 65534"},
        {"root-file", 0755, -1, 0, false, false, ""},
    };
    std::string leftOut;
    for (const auto& item : cases)
    {
        if ((item.fFolderOwner >= 0 || item.fFileOwner >= 0) && !canChown)
        {
            leftOut += std::string(leftOut.empty() ? "" : ", ") + item.fName;
            continue;
        }
        const std::string folder = fRoot + "/progs/" + item.fName;
        const std::string safe = fRoot + "/safe/" + item.fName;
        std::filesystem::create_directories(folder);
        std::filesystem::create_directories(safe);
        const std::string file = (item.fLinkInTested ? safe : folder) + "/tool";
        writeWholeFile(file, "#!/bin/sh\n");
        std::filesystem::permissions(file, std::filesystem::perms(0755));
        std::string started = file;
        if (item.fThroughLink)
        {
            started = safe + "/tool-link";
            std::filesystem::create_symlink(file, started);
        }
        if (item.fLinkInTested)
        {
            started = folder + "/tool-link";
            std::filesystem::create_symlink(file, started);
        }
        if (item.fFileOwner >= 0)
        {
            ASSERT_EQ(QVR::OS::changeOwner(file, static_cast<unsigned>(item.fFileOwner)), 0);
        }
        if (item.fFolderOwner >= 0)
        {
            ASSERT_EQ(QVR::OS::changeOwner(folder, static_cast<unsigned>(item.fFolderOwner)), 0);
        }
        std::filesystem::permissions(folder, std::filesystem::perms(item.fFolderMode));  // after the owner

        const size_t before = fLauncher.getRequests().size();
        const std::string error = errorOf([&] { systemExecute("exe", utf8ToWide(started).c_str(), L"", false); });
        std::string objection = item.fObjection;
        for (const auto& [mark, text] : {std::make_pair("%d", folder), std::make_pair("%f", file)})
            if (objection.find(mark) != std::string::npos)
                objection.replace(objection.find(mark), 2, text);
        if (objection.empty())
        {
            EXPECT_EQ(error, "") << item.fName;
            EXPECT_EQ(fLauncher.getRequests().size(), before + 1) << item.fName;
        }
        else
        {
            EXPECT_EQ(error, "Error: refusing to run a program that other users can change: " + started + " (" +
                                 objection + ")")
                << item.fName;
            EXPECT_EQ(fLauncher.getRequests().size(), before) << item.fName;
        }
    }
    if (!leftOut.empty())
        GTEST_SKIP() << "the rows " << leftOut << " hand files to another user, which needs root";
}

TEST_F(ProgramExecution, DocumentsAndWebPages)
{
    EXPECT_TRUE(fInstance->execute("web", "user", "https://example.test/page?a=1", "", false));
    EXPECT_TRUE(fInstance->execute("file", "user", "Manual.pdf", "", false));
    EXPECT_FALSE(fInstance->execute("web", "user", "--help", "", false));
    EXPECT_FALSE(fInstance->execute("showfile", "user", "Docs/readme.txt", "", false));
    fLauncher.fDefaultHandlerResult = ENOENT;
    EXPECT_FALSE(systemExecute("web", L"https://example.test/", L"", false));

    auto requests = fLauncher.getRequests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[0].fTarget, "https://example.test/page?a=1");  // a URL is never resolved in a domain
    EXPECT_EQ(requests[1].fTarget, path("user", "Manual.pdf"));
    EXPECT_EQ(requests[2].fTarget, path("user", "Docs/"));
    for (const auto& request : requests)
        EXPECT_EQ(request.fKind, cFakeProcessLauncher::eStart_DefaultHandler);
    EXPECT_TRUE(fAlerts.fTexts.empty());
}

TEST_F(ProgramExecution, ZippedProgramsAreUnpackedBesideThemselves)
{
    std::string staging = fRoot + "/staging/Tool.exe";
    writeWholeFile(staging, "#!/bin/sh\n");
    juce::ZipFile::Builder builder;
    builder.addFile(juce::File(staging), 0, "Tool.exe");
    std::filesystem::create_directories(path("user", "Setup"));
    {
        juce::FileOutputStream out(juce::File(path("user", "Setup/Tool.exe.ZIP")));
        ASSERT_TRUE(builder.writeToStream(out, nullptr));
    }
    std::filesystem::permissions(staging, std::filesystem::perms(0755));
    EXPECT_TRUE(fInstance->execute("exe", "user", "Setup/Tool.exe.ZIP", "/S", false));
    EXPECT_TRUE(std::filesystem::exists(path("user", "Setup/Tool.exe")));

    // Without a folder in the resource name the archive unpacks into the domain's own folder.
    {
        juce::FileOutputStream out(juce::File(path("user", "Root.exe.zip")));
        juce::ZipFile::Builder rootBuilder;
        rootBuilder.addFile(juce::File(staging), 0, "Root.exe");
        ASSERT_TRUE(rootBuilder.writeToStream(out, nullptr));
    }
    EXPECT_TRUE(fInstance->execute("exe", "user", "Root.exe.zip", "", false));

    auto requests = fLauncher.getRequests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].fTarget, path("user", "Setup/Tool.exe"));
    EXPECT_EQ(requests[0].fArguments, std::vector<std::string>{"/S"});
    EXPECT_EQ(requests[1].fTarget, path("user", "Root.exe"));
}

TEST_F(ProgramExecution, RestartAsAdminAsksForElevationAndQuits)
{
    tQuitApplicationHandler previous = setQuitApplicationHandler(&recordQuit);
    gQuitCalls = 0;
    fInstance->restartAsAdmin(nullptr);
    fInstance->restartAsAdmin("restart");
    setQuitApplicationHandler(previous);

    auto requests = fLauncher.getRequests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].fKind, cFakeProcessLauncher::eStart_Elevated);
    EXPECT_EQ(requests[0].fTarget, fRoot + "/bin/QVR Online Installer");
    EXPECT_EQ(requests[0].fArguments, std::vector<std::string>{"admin"});
    EXPECT_EQ(requests[1].fArguments, (std::vector<std::string>{"admin", "restart"}));
    EXPECT_EQ(gQuitCalls, 2);
    EXPECT_EQ(gQuitCode, 0);
    EXPECT_TRUE(fLog.contains("restartAsAdmin quit!!!"));
}

TEST_F(ProgramExecution, PreventSleepFallsBackWhenAwayModeIsRefused)
{
    QVR::OS::cFakeKeepAwake keepAwake;
    QVR::OS::iKeepAwake* previous = QVR::OS::setKeepAwake(&keepAwake);
    EXPECT_EQ(setPreventSleep(true), 0x80000000u);
    EXPECT_EQ(setPreventSleep(false), 0x80000001u);
    keepAwake.fRefuseAwayMode = false;
    setPreventSleep(true);
    EXPECT_EQ(setPreventSleep(false), 0x80000041u);
    QVR::OS::setKeepAwake(previous);
    EXPECT_EQ(keepAwake.getCalls(),
              (std::vector<uint32_t>{0x80000041u, 0x80000001u, 0x80000000u, 0x80000041u, 0x80000000u}));
}

TEST(KeepAwake, RequestsBelongToTheirThread)
{
    QVR::OS::cKeepAwake keepAwake;
    EXPECT_EQ(keepAwake.setThreadExecutionState(0x80000041u), 0u);
    EXPECT_EQ(keepAwake.setThreadExecutionState(0x80000001u), 0x80000000u);
    std::thread([&] { EXPECT_EQ(keepAwake.setThreadExecutionState(0x80000001u), 0x80000000u); }).join();
    EXPECT_EQ(keepAwake.setThreadExecutionState(0x80000000u), 0x80000001u);
    EXPECT_FALSE(keepAwake.isInhibiting());
}

// The real launcher: the child sees each argument exactly as split, blanks and quotes included.
TEST(ProgramExecutionReal, SpawnsWithArgv)
{
    std::string root = QVR::Test::makeTempDir();
    writeWholeFile(root + "/tool.sh",
                   "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$(dirname \"$0\")/argv.part\"\n"
                   "mv \"$(dirname \"$0\")/argv.part\" \"$(dirname \"$0\")/argv.txt\"\n");
    std::filesystem::permissions(root + "/tool.sh", std::filesystem::perms(0755));
    cIOResourceInstance instance;
    instance.setDomainPath("tmpdomain", utf8ToWide(root + "/"));
    EXPECT_TRUE(instance.execute("exe", "tmpdomain", "tool.sh", "\"a b\" c \"say \\\"hi\\\"\" $HOME;x `id`", false));

    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!std::filesystem::exists(root + "/argv.txt") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(readWholeFile(root + "/argv.txt"), "a b\nc\nsay \"hi\"\n$HOME;x\n`id`\n");
}

// The launcher keeping an elevated run ends it whole once its standard input closes after the token:
// as it does when the waiting side stops or dies. The program here would otherwise run for ten
// minutes, and what it started in a session of its own too (so the run would not return); the
// launcher reports on standard output alone and ends as its ended program did, not well. Without a
// token it runs nothing.
TEST(ProgramExecutionReal, TheStoppableLauncherEndsItsRunWhenItsInputCloses)
{
    const std::string root = QVR::Test::makeTempDir();
    const std::string script = root + "/endless.sh";
    const std::string marker = "qvr-launcher-mark-" + std::to_string(::getpid());
    writeWholeFile(script, "#!/bin/sh\nsetsid sh -c 'sleep 600; :' " + marker +
                               " &\nsleep 600 &\nwait\n");
    std::filesystem::permissions(script, std::filesystem::perms(0755));
    const QVR::OS::tSubprocessResult result =
        QVR::OS::runSubprocess(QVR::OS::elevatedLauncherPath(), {"--stoppable", script}, "thetoken1\nno one reads this\n");
    EXPECT_EQ(result.fOutput, "thetoken1 starting\n");
    EXPECT_NE(result.fExitCode, 0);
    EXPECT_TRUE(QVR::Test::markedProcessesEnd(marker));

    const QVR::OS::tSubprocessResult refused = QVR::OS::runSubprocess(QVR::OS::elevatedLauncherPath(), {script}, "");
    EXPECT_EQ(refused.fExitCode, 127);
    EXPECT_EQ(refused.fOutput, "");
    EXPECT_NE(refused.fError.find("a token as the first line of its standard input"), std::string::npos)
        << refused.fError;
}
