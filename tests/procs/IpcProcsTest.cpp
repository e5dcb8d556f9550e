// The named-pipe and shared-memory procedures from Lua, between this process's window (the main
// process) and a helper process's window.

#include "ProcsTestSupport.h"

#include "platform/os/SharedMemory.h"
#include "tavrin/gui/ipc/PipeSendRetry.h"

#include <gtest/gtest.h>

#include <atomic>

#include <unistd.h>

using namespace ProcsTest;
using namespace QVR::GUI::PipeSend;

namespace
{
    // The process id keeps test processes running side by side apart, and the counter keeps names
    // within one process apart. The counter is shared by all stems, so "pipe" and then "shm" in
    // process 4711 give pipe-4711-0 and shm-4711-1.
    std::string uniqueName(const std::string& iStem)
    {
        static std::atomic<int> sCounter{0};
        return iStem + "-" + std::to_string(::getpid()) + "-" + std::to_string(sCounter++);
    }

    // The helper's answer line (log lines skipped).
    std::string answer(juce::ChildProcess& ioChild)
    {
        for (;;)
        {
            const std::string line = QVR::Test::readChildLine(ioChild, 30);
            // An empty read ends the loop too, so a helper that says nothing gives "" and the
            // caller's comparison fails instead of looping on. Otherwise the "> " marker is cut
            // off.
            if (line.empty() || line.rfind("> ", 0) == 0)
                return line.empty() ? line : line.substr(2);
        }
    }

    class cIpcProcsTest : public cProcsTest
    {
    protected:
        void TearDown() override
        {
            // The wait step outlives a single test, so a replacement left in place would change
            // the timing of the sends in later tests.
            setWaitStepForTesting(nullptr);
            cProcsTest::TearDown();
            for (const std::string& name : fBlocks)
                QVR::OS::cSharedMemoryObject::remove(name);
        }

        std::string block(const std::string& iStem)
        {
            // The name is noted before the block exists, so TearDown removes the block even when
            // the test stops early at a failed assertion.
            fBlocks.push_back(uniqueName(iStem));
            return fBlocks.back();
        }

        // Starts a helper process whose window runs the Lua code.
        void startHelper(juce::ChildProcess& oChild, const std::string& iCode)
        {
            // A failed ASSERT returns from this function only; the calling test carries on without
            // a helper.
            ASSERT_TRUE(oChild.start(juce::StringArray{IPC_CHILD, "lua", juce::String::fromUTF8(iCode.c_str())}));
        }

        std::vector<std::string> fBlocks;
    };

    class PipeProcs : public cIpcProcsTest
    {
    };

    class ShmProcs : public cIpcProcsTest
    {
    };

    // A send whose every attempt fails, on a clock that only the waits move.
    struct cFakeSend
    {
        // Milliseconds on the fake clock. Only fWaitStep advances it, so the events carry exact
        // times and no real time passes.
        int fNow = 0;
        // Clock time from which a stop is requested; a negative value means never.
        int fStopAt = -1;
        int fSucceedAt = 0;  // attempt number that goes out, 0 = none
        std::vector<std::string> fEvents;

        eOutcome run()
        {
            cSteps steps;
            steps.fAttempt = [this] {
                fEvents.push_back("send@" + std::to_string(fNow));
                return int(fEvents.size()) == fSucceedAt;
            };
            steps.fDropConnection = [this] { fEvents.push_back("drop@" + std::to_string(fNow)); };
            steps.fWaitStep = [this] { fNow += kStepMs; };
            steps.fShouldStop = [this] { return fStopAt >= 0 && fNow >= fStopAt; };
            return sendWithRetries(steps);
        }
    };
}

TEST(PipeProcsRetry, RetryScheduleWithFakeClock)
{
    // The gaps between sends are 50, 800, 0, 12800 and 31250 ms, which add up to 44900. The
    // connection is dropped once, after the third failure, and the fourth send follows at the same
    // clock time.
    cFakeSend send;
    EXPECT_EQ(send.run(), eOutcome::failed);
    EXPECT_EQ(send.fEvents, (std::vector<std::string>{"send@0", "send@50", "send@850", "drop@850", "send@850",
                                                      "send@13650", "send@44900"}));

    // The stop falls inside the long wait from 850 to 13650. The clock ends at exactly 1000, which
    // shows that the stop is checked between the small steps and not only before the next send.
    cFakeSend stopped;
    stopped.fStopAt = 1000;
    EXPECT_EQ(stopped.run(), eOutcome::stopped);
    EXPECT_EQ(stopped.fEvents, (std::vector<std::string>{"send@0", "send@50", "send@850", "drop@850", "send@850"}));
    EXPECT_EQ(stopped.fNow, 1000);

    // A successful second attempt ends the run at once, with no drop and no further send.
    cFakeSend second;
    second.fSucceedAt = 2;
    EXPECT_EQ(second.run(), eOutcome::sent);
    EXPECT_EQ(second.fEvents, (std::vector<std::string>{"send@0", "send@50"}));
}

TEST_F(PipeProcs, MainAndHelperExchangeTexts)
{
    const std::string pipe = uniqueName("pipe");
    lua("cpp:proc('createNamedPipe', '" + pipe + "')");
    {
        QVR::Test::cCapturedLog log;
        setTraceEnabled(true);
        // Creating the same pipe again must not raise an error. The only sign of it is a trace
        // line, so tracing is on just for this call.
        lua("cpp:proc('createNamedPipe', '" + pipe + "')");
        setTraceEnabled(false);
        EXPECT_TRUE(log.contains("procCreateNamedPipe: pipe already exists: " + pipe));
    }
    EXPECT_EQ(text("return cpp:proc('receiveMessage', '" + pipe + "')"), "nil");

    juce::ChildProcess helper;
    QVR::Test::cKillOnExit guard{helper};
    // The helper first keeps the refusal of its own createNamedPipe, then sends three texts and
    // polls up to about 20 seconds for a reply. The second text holds a Lua closing bracket and a
    // quote, which would come out damaged if texts were pasted into code unescaped.
    startHelper(helper, "local ok, refused = pcall(cpp.proc, cpp, 'createNamedPipe', 'other')\n"
                        "for _, t in ipairs({'one', 'two ]] \"', 'three'}) do cpp:proc('sendToNamedPipe', '" +
                            pipe + "', t) end\n"
                        "local stop = os.time() + 20\n"
                        "repeat\n"
                        "  local reply = cpp:proc('receiveMessage', '" + pipe + "')\n"
                        "  if reply then return tostring(refused) .. '|' .. reply end\n"
                        "until os.time() > stop\n"
                        "return 'no reply'");
    std::vector<std::string> received;
    // The condition itself takes the messages: each call receives at most one and keeps it, so the
    // order of arrival is tested as well. A nil only means that nothing has come yet.
    ASSERT_TRUE(QVR::Test::waitFor([&] {
        const std::string message = text("return cpp:proc('receiveMessage', '" + pipe + "')");
        if (message != "nil")
            received.push_back(message);
        return received.size() == 3;
    }, 30));
    EXPECT_EQ(received, (std::vector<std::string>{"one", "two ]] \"", "three"}));
    EXPECT_EQ(text("return cpp:proc('receiveMessage', '" + pipe + "')"), "nil");

    lua("cpp:proc('sendToNamedPipe', '" + pipe + "', 'back')");
    const std::string reply = answer(helper);
    EXPECT_NE(reply.find("Helper process is not allowed to create named pipes"), std::string::npos) << reply;
    // The search runs from the end because the error text before the separator could contain a bar
    // itself.
    EXPECT_EQ(reply.substr(reply.rfind('|') + 1), "back");
    helper.waitForProcessToFinish(10000);

    lua("cpp:proc('disconnectNamedPipe', '" + pipe + "')");
    // Disconnecting a name that was never created must pass without an error.
    lua("cpp:proc('disconnectNamedPipe', 'never made')");
}

TEST_F(PipeProcs, SendWithNobodyListeningFailsAfterItsTries)
{
    // With a wait step that does nothing, the retries run through without the nearly 45 seconds of
    // waiting in the full schedule.
    setWaitStepForTesting([] {});
    lua("cpp:proc('createNamedPipe', 'alone')");
    EXPECT_NE(procError("'sendToNamedPipe', 'alone', 'hello?'").find("sendToNamedPipe failed"), std::string::npos);
}

TEST_F(PipeProcs, StoppingASendJobDuringItsWaitEndsItQuietly)
{
    lua("cpp:proc('createNamedPipe', 'quiet')");
    const int id = static_cast<int>(
        luaValue("return cpp:proc({proc = 'sendToNamedPipe', async = true, modelPrefix = 'Send'}, 'quiet', 'x')")
            .asNumber());
    // The first attempt waits for a reader that never comes; then the job is in its waits.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    lua("cpp:proc('runProcHandle', " + std::to_string(id) + ", 'stop', -1)");
    EXPECT_EQ(stringOf("SendError"), "");
    // A stopped send returns no values and raises nothing, unlike a send that runs out of tries,
    // which raises "sendToNamedPipe failed".
    EXPECT_TRUE(lua("return cpp:proc('runProcHandle', " + std::to_string(id) + ", 'get')").empty());
}

TEST_F(ShmProcs, TextsAreReadAndRewrittenUnderTheBlockLock)
{
    const std::string name = block("shm");
    auto call = [&](const std::string& iProc, const std::string& iMore = "") {
        return "return cpp:proc('" + iProc + "', '" + name + "'" + iMore + ")";
    };
    // The function travels as Lua source text: either the name of a global, such as appendA, or a
    // whole function expression. Quoting it keeps its own quotes and brackets intact.
    auto set = [&](const std::string& iFunction) {
        return "return cpp:proc('setSharedMemory', nil, '" + name + "', " + luaQuoted(iFunction) + ")";
    };
    // This must come before getOrCreateSharedMemory: a block that does not exist reads as nil, a
    // new one as an empty text.
    EXPECT_EQ(text(call("getSharedMemory")), "nil");
    EXPECT_EQ(text(call("getOrCreateSharedMemory")), "");
    lua("cpp:proc('clearSharedMemory', '" + name + "')");
    lua("function appendA(t) return t .. 'a' end");
    EXPECT_EQ(text(set("appendA")), "true");
    EXPECT_EQ(text(set("function(t) return t .. 'a' end")), "true");
    EXPECT_EQ(text(call("getSharedMemory")), "aa");

    // Texts reach the function as they are.
    EXPECT_EQ(text(set("function() return 'x]]\"\\'' end")), "true");
    // The global keeps what the function was handed, so the text is checked on its way into the
    // function as well as out of it.
    EXPECT_EQ(text(set("function(t) seen = t return t end")), "true");
    EXPECT_EQ(text("return seen"), "x]]\"'");

    // Too long, not a string, an error, no value: the block keeps its text.
    EXPECT_EQ(text(set("function() return string.rep('z', 20000) end")), "nil");
    EXPECT_NE(procError("'setSharedMemory', nil, '" + name + "', 'function() return 5 end'").find("string"),
              std::string::npos);
    EXPECT_NE(procError("'setSharedMemory', nil, '" + name + "', 'function() error(\"boom\") end'").find("boom"),
              std::string::npos);
    EXPECT_EQ(text(set("function() end")), "nil");
    // Together with the refused 20000 above, this pins the limit: 19999 characters is the longest
    // text taken.
    EXPECT_EQ(text(set("function() return string.rep('y', 19999) end")), "true");
    EXPECT_EQ(text(call("getOrCreateSharedMemory")), std::string(19999, 'y'));
    lua("cpp:proc('clearSharedMemory', '" + name + "')");
    EXPECT_EQ(text(call("getSharedMemory")), "");
}

TEST_F(ShmProcs, BlockLockedElsewhereGivesNothing)
{
    const std::string name = block("shm-locked");
    // The block is created first, so the nil results below come from the lock and not from a
    // missing block.
    EXPECT_EQ(text("return cpp:proc('getOrCreateSharedMemory', '" + name + "')"), "");
    const std::string stop = fRoot + "/stop";
    juce::ChildProcess holder;
    QVR::Test::cKillOnExit guard{holder};
    ASSERT_TRUE(holder.start(juce::StringArray{PROCS_CHILD, "hold", "Haloshare/app", name.c_str(), stop.c_str()}));
    // Waiting for this line makes sure the other process has the lock before the reads below try
    // for it.
    ASSERT_EQ(QVR::Test::readChildLine(holder), "held");
    EXPECT_EQ(text("return cpp:proc('getOrCreateSharedMemory', '" + name + "')"), "nil");
    EXPECT_EQ(text("return cpp:proc('getSharedMemory', '" + name + "')"), "nil");
    writeFile(stop, "");
    holder.waitForProcessToFinish(10000);
}

TEST_F(ShmProcs, HelperAndMainShareABlock)
{
    const std::string name = block("shm-both");
    // No getOrCreateSharedMemory is called here; clearing and then setting is enough to bring a
    // new block into use.
    lua("cpp:proc('clearSharedMemory', '" + name + "')");
    lua("cpp:proc('setSharedMemory', nil, '" + name + "', 'function() return \"from main\" end')");
    juce::ChildProcess helper;
    QVR::Test::cKillOnExit guard{helper};
    // The helper reads before it rewrites, so its answer is the main process's text alone, while
    // the block ends up with both parts.
    startHelper(helper, "local seen = cpp:proc('getSharedMemory', '" + name + "')\n"
                        "cpp:proc('setSharedMemory', nil, '" + name + "', 'function(t) return t .. \" and helper\" end')\n"
                        "return seen");
    EXPECT_EQ(answer(helper), "from main");
    helper.waitForProcessToFinish(10000);
    // Read after the helper has finished, so its change must outlast the process that made it.
    EXPECT_EQ(text("return cpp:proc('getSharedMemory', '" + name + "')"), "from main and helper");
}
