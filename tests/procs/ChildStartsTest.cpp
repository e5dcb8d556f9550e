// What every child of the program starts with, whoever starts it: no descriptor of ours it was not
// handed (so no child holds another's pipe open past that one's end), and no signal disposition of
// the process changed by a run.

#include "ProcsTestSupport.h"

#include "platform/os/Environment.h"
#include "platform/os/ProcessLauncher.h"
#include "platform/os/SocketChild.h"
#include "platform/os/Subprocess.h"

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace ProcsTest;
namespace fs = std::filesystem;

namespace
{
    class ChildStarts : public cProcsTest
    {
    protected:
        // runSubprocess of the child program through the script procedure; "out|err" or the error.
        std::string runChild(const std::string& iArgs)
        {
            return text("local ok, out, err = pcall(cpp.proc, cpp, 'runSubprocess', {command = " +
                        luaQuoted(PROCS_CHILD) + ", searchPath = false, args = " + iArgs +
                        "}) if not ok then return 'error: ' .. tostring(out) end return out .. '|' .. err");
        }

        // What a child wrote into a file once it is there whole ("(never written)" without it).
        static std::string awaitWritten(const std::string& iPath)
        {
            if (!QVR::Test::waitFor([&] { return fs::exists(iPath); }, 120))
                return "(never written)";
            return readFile(iPath);
        }
    };

    // A descriptor that is inherited by whatever is started while it is open, as a library's pipe
    // made without close-on-exec is.
    class cLeakedPipe
    {
    public:
        cLeakedPipe() { fOpen = ::pipe(fEnds) == 0; }
        ~cLeakedPipe()
        {
            if (fOpen)
            {
                ::close(fEnds[0]);
                ::close(fEnds[1]);
            }
        }
        bool isOpen() const { return fOpen; }

    private:
        int fEnds[2] = {-1, -1};
        bool fOpen = false;
    };

    struct tDisposition
    {
        void (*fHandler)(int) = SIG_DFL;
        int fFlags = 0;
    };

    tDisposition dispositionOf(int iSignal)
    {
        struct sigaction now{};
        ::sigaction(iSignal, nullptr, &now);
        // The flags the kernel adds on its own (SA_RESTORER) are not the caller's to compare.
        return {now.sa_handler, static_cast<int>(now.sa_flags & (SA_RESTART | SA_NOCLDSTOP | SA_NOCLDWAIT | SA_SIGINFO | SA_NODEFER |
                                                SA_RESETHAND | SA_ONSTACK))};
    }

    std::atomic<int> gChildSignals{0};
    void countChildSignal(int) { ++gChildSignals; }
}

TEST_F(ChildStarts, NoChildGetsADescriptorItWasNotHanded)
{
    cLeakedPipe leaked;
    ASSERT_TRUE(leaked.isOpen());
    QVR::OS::cProcessLauncher launcher;

    // runSubprocess: the child's standard streams are its pipes, and nothing else is open.
    EXPECT_EQ(runChild("{'fds'}"), "|");
    const QVR::OS::tSubprocessResult direct = QVR::OS::runSubprocess(PROCS_CHILD, {"fds"}, "");
    EXPECT_EQ(direct.fExitCode, 0);
    EXPECT_EQ(direct.fOutput, "");

    // A started program, and one run to its end behind our launcher.
    const std::string started = fRoot + "/started-fds";
    ASSERT_EQ(launcher.startProgram(PROCS_CHILD, {"fds", started}, QVR::OS::tStartOptions()), 0);
    EXPECT_EQ(awaitWritten(started), "");
    const std::string runToEnd = fRoot + "/run-fds";
    QVR::OS::tProgramEnd end;
    ASSERT_EQ(launcher.runToItsEnd(PROCS_CHILD, {"fds", runToEnd}, QVR::OS::tWaitBounds(), end), 0);
    EXPECT_TRUE(end.fStarted);
    EXPECT_EQ(end.fExitCode, 0);
    EXPECT_EQ(awaitWritten(runToEnd), "");

    // The helper on a socket: that socket, on its number, and nothing more.
    const std::string socketChild = fRoot + "/socket-fds";
    {
        QVR::OS::cSocketChild child(PROCS_CHILD, {"fds", socketChild});
        ASSERT_EQ(child.startError(), 0);
        const std::string listing = awaitWritten(socketChild);
        EXPECT_EQ(listing.substr(0, 10), "3 socket:[") << listing;
        EXPECT_EQ(std::count(listing.begin(), listing.end(), '\n'), 1) << listing;
    }
}

TEST_F(ChildStarts, AProgramStartedAsTheInvokingUserGetsNoneOfOurDescriptors)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "only a process run as root starts programs as the user that elevated it";
    const char* name = std::getenv("QVR_TEST_USER");
    const passwd* user = ::getpwnam(name != nullptr && *name != '\0' ? name : "qvr-test");
    if (user == nullptr)
        GTEST_SKIP() << "no ordinary user to start the program as (scripts/test makes qvr-test)";
    cLeakedPipe leaked;
    ASSERT_TRUE(leaked.isOpen());
    // A folder the user may write the listing into.
    const std::string shared = fRoot + "/shared";
    fs::create_directories(shared);
    fs::permissions(shared, fs::perms::all);
    const std::string listing = shared + "/fds";

    // The user that elevated us, as sudo names it.
    const char* kNames[] = {"SUDO_UID", "SUDO_GID", "PKEXEC_UID"};
    std::vector<std::pair<std::string, const char*>> before;
    for (const char* variable : kNames)
        if (const char* value = std::getenv(variable))
            before.emplace_back(value, variable);
    QVR::OS::unsetEnvironmentVariable("PKEXEC_UID");
    QVR::OS::setEnvironmentVariable("SUDO_UID", std::to_string(user->pw_uid));
    QVR::OS::setEnvironmentVariable("SUDO_GID", std::to_string(user->pw_gid));
    QVR::OS::tStartOptions asUser;
    asUser.fAsInvokingUser = true;
    const int started = QVR::OS::cProcessLauncher().startProgram(PROCS_CHILD, {"fds", listing}, asUser);
    for (const char* variable : kNames)
        QVR::OS::unsetEnvironmentVariable(variable);
    for (const auto& [value, variable] : before)
        QVR::OS::setEnvironmentVariable(variable, value);
    if (started == EACCES)
        GTEST_SKIP() << "the user may not run the build's programs (scripts/test-user lets it)";
    ASSERT_EQ(started, 0);
    EXPECT_EQ(awaitWritten(listing), "");
    struct stat written{};
    ASSERT_EQ(::stat(listing.c_str(), &written), 0);
    EXPECT_EQ(written.st_uid, user->pw_uid);
}

TEST_F(ChildStarts, EachRunEndsWithItsProgramWhileLongLivedOnesStartBesideIt)
{
    // Every round another thread starts long-lived programs through the launcher: one as the run
    // begins, two more while the run's program runs, its input not yet all written (it reads it
    // only once they have started). The run must return when its program ends, while the
    // long-lived ones still run; had they inherited one of its pipes (our end of its input
    // included), it would wait for their end, which comes only when the stop file appears.
    constexpr int kRounds = 20;
    const std::string stop = fRoot + "/stop";
    const auto roundFile = [&](const char* iWhat, int iRound) {
        return fRoot + "/" + iWhat + "-" + std::to_string(iRound);
    };
    int begun = -1;
    std::mutex mutex;
    std::condition_variable changed;
    bool over = false;
    std::vector<int> startResults;
    std::thread starter([&] {
        const auto startLongLived = [&] {
            const int result =
                QVR::OS::getProcessLauncher().startProgram(PROCS_CHILD, {"linger", stop}, QVR::OS::tStartOptions());
            std::lock_guard<std::mutex> lock(mutex);
            startResults.push_back(result);
        };
        for (int round = 0; round < kRounds; ++round)
        {
            {
                std::unique_lock<std::mutex> lock(mutex);
                changed.wait(lock, [&] { return begun >= round || over; });
                if (over)
                    return;
            }
            startLongLived();
            if (!QVR::Test::waitFor([&] { return fs::exists(roundFile("running", round)) || fs::exists(stop); }, 120))
                return;
            startLongLived();
            startLongLived();
            writeFile(roundFile("go", round), "");
        }
    });
    // Should a run wait for the long-lived programs, they are stopped once a round has gone on for
    // long, so that the test ends and tells which rounds waited. The bound is a round's, so that a
    // loaded machine, slow over all rounds, does not reach it.
    std::thread watchdog([&] {
        std::unique_lock<std::mutex> lock(mutex);
        for (int seen = begun; !over; seen = begun)
            if (!changed.wait_for(lock, std::chrono::seconds(90), [&] { return over || begun != seen; }))
            {
                writeFile(stop, "");
                return;
            }
    });

    for (int round = 0; round < kRounds; ++round)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            begun = round;
        }
        changed.notify_all();
        const std::string text = "round " + std::to_string(round);
        EXPECT_EQ(runChild("{'after', " + luaQuoted(roundFile("running", round)) + ", " +
                           luaQuoted(roundFile("go", round)) + ", '" + text + "'}, stdin = string.rep('x', 1048576)"),
                  text + "|");
        EXPECT_FALSE(fs::exists(stop)) << text << " returned only once the long-lived programs were stopped";
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        over = true;
    }
    changed.notify_all();
    watchdog.join();
    writeFile(stop, "");
    starter.join();
    EXPECT_EQ(startResults, std::vector<int>(kRounds * 3, 0));
    // They hold our standard streams: the test ends once they have left.
    const auto leftCount = [&] {
        size_t count = 0;
        for (const auto& entry : fs::directory_iterator(fRoot))
            count += entry.path().filename().string().rfind("left-", 0) == 0 && entry.path().extension() != ".part";
        return count;
    };
    EXPECT_TRUE(QVR::Test::waitFor([&] { return leftCount() == startResults.size(); }, 120)) << leftCount();
}

TEST_F(ChildStarts, RunsLeaveSignalDispositionsAsTheyWere)
{
    const tDisposition initialChild = dispositionOf(SIGCHLD);
    const tDisposition initialPipe = dispositionOf(SIGPIPE);
    // As the process has them, and as another part of it may have set them.
    const tDisposition cases[] = {
        {SIG_DFL, 0},
        {countChildSignal, SA_RESTART},
        {countChildSignal, SA_RESTART | SA_NOCLDSTOP},
    };
    for (const tDisposition& wanted : cases)
    {
        struct sigaction set{};
        set.sa_handler = wanted.fHandler;
        set.sa_flags = wanted.fFlags;
        sigemptyset(&set.sa_mask);
        ASSERT_EQ(::sigaction(SIGCHLD, &set, nullptr), 0);
        const std::string running = fRoot + "/running";
        const std::string go = fRoot + "/go";
        fs::remove(running);
        fs::remove(go);

        // Seen while the run waits for its program, and after it.
        std::future<QVR::OS::tSubprocessResult> run = std::async(std::launch::async, [&] {
            return QVR::OS::runSubprocess(PROCS_CHILD, {"after", running, go, "done"}, "");
        });
        const bool wasRunning = QVR::Test::waitFor([&] { return fs::exists(running); }, 120);
        const tDisposition during = dispositionOf(SIGCHLD);
        writeFile(go, "");
        const QVR::OS::tSubprocessResult result = run.get();
        ASSERT_TRUE(wasRunning);
        EXPECT_EQ(result.fOutput, "done");
        EXPECT_EQ(runChild("{'exit', '0', 'again', ''}"), "again|");
        for (const tDisposition& seen : {during, dispositionOf(SIGCHLD)})
        {
            EXPECT_EQ(seen.fHandler, wanted.fHandler) << "flags " << wanted.fFlags;
            EXPECT_EQ(seen.fFlags, wanted.fFlags);
        }
        EXPECT_EQ(dispositionOf(SIGPIPE).fHandler, initialPipe.fHandler);
        EXPECT_EQ(dispositionOf(SIGPIPE).fFlags, initialPipe.fFlags);
    }
    struct sigaction restore{};
    restore.sa_handler = initialChild.fHandler;
    restore.sa_flags = initialChild.fFlags;
    sigemptyset(&restore.sa_mask);
    ::sigaction(SIGCHLD, &restore, nullptr);
}
