// Procedures run as jobs on the window's thread pool: ids, status values, results and errors, stop
// requests with and without a stop point reached in time, and freeing a job.

#include "GuiTestSupport.h"

#include "platform/common/JobPool.h"

using namespace GuiTest;
using Lua::LuaValue;

namespace
{
    class ProcJobs : public cGuiWindowTest
    {
    protected:
        void SetUp() override
        {
            cGuiWindowTest::SetUp();
            writeApp("GUIBoot.lua", "");
            makeWindow();
        }

        // Starts a job through the script's table form and returns its id.
        int start(const std::string& iProc, const std::string& iPrefix, const std::string& iArguments = "")
        {
            return static_cast<int>(luaValue("return cpp:proc({proc = '" + iProc + "', async = true, modelPrefix = '" +
                                             iPrefix + "'}" + iArguments + ")")
                                        .asNumber());
        }

        Lua::LuaValueList handle(int iId, const std::string& iOperation, int iTimeout = 0)
        {
            Lua::LuaValueList arguments = {LuaValue("runProcHandle"), LuaValue(iId), LuaValue(iOperation),
                                           LuaValue(iTimeout)};
            Lua::LuaValueList results;
            fWindow->proc("runProcHandle", arguments, results);
            return results;
        }

        std::string handleError(int iId, const std::string& iOperation)
        {
            try
            {
                handle(iId, iOperation);
            }
            catch (const std::exception& error)
            {
                return error.what();
            }
            return "(no error)";
        }
    };
}

TEST_F(ProcJobs, StatusSequence)
{
    // The status object exists before the job, so the recorder sees every write.
    Model::findOrCreateFloat(fStore, "AStatus", -5.0f, false);
    cChangeRecorder status(fStore, fStore->find("AStatus"));
    const int id = start("testProc", "A", ", 100, 'AOut', 'hello'");
    EXPECT_EQ(handle(id, "get"), (Lua::LuaValueList{LuaValue("hello")}));
    EXPECT_EQ(status.floats(), (std::vector<float>{0.0f, 0.5f, 1.0f}));
    EXPECT_EQ(handle(id, "status"), (Lua::LuaValueList{LuaValue(1.0)}));
    EXPECT_EQ(stringOf("AOut"), "hello");
    EXPECT_FLOAT_EQ(floatOf("AItemProgress"), 0.5f);
    EXPECT_EQ(stringOf("AItemDescription"), "working");

    const int failing = start("testProc", "B", ", -1, 'BOut', 'written', 'extra'");
    EXPECT_EQ(handleError(failing, "get"), "testProc error");
    EXPECT_EQ(handleError(failing, "get"), "testProc error");  // every time
    EXPECT_EQ(handle(failing, "status"), (Lua::LuaValueList{LuaValue(-1.0), LuaValue("testProc error")}));
    EXPECT_EQ(stringOf("BError"), "testProc error");
    EXPECT_EQ(stringOf("BOut"), "written");  // the write came before the failure
}

TEST_F(ProcJobs, IdsCountFromZeroAndOnlyJobFlaggedProceduresStart)
{
    EXPECT_EQ(start("testProc", "P0", ", -1, 'X', 'x'"), 0);
    const Lua::LuaValueList refused =
        lua("return pcall(cpp.proc, cpp, {proc = 'idle', async = true, modelPrefix = 'I'})");
    EXPECT_FALSE(refused.at(0).asBoolean());
    EXPECT_NE(refused.at(1).asString().find("procRunProc can not run in thread!!"), std::string::npos);
    const Lua::LuaValueList unknown =
        lua("return pcall(cpp.proc, cpp, {proc = 'unknownProc', async = true, modelPrefix = 'I'})");
    EXPECT_NE(unknown.at(1).asString().find("procRunProc can not run in thread!!"), std::string::npos);
    EXPECT_EQ(start("testProc", "P1", ", -1, 'X', 'x'"), 1);  // no id was used up by the refusals
    EXPECT_EQ(start("testProc", "P2", ", -1, 'X', 'x'"), 2);

    // The same table with async false runs it now and returns its results.
    lua("ticks = 0 function idle() ticks = ticks + 1 end");
    lua("cpp:proc({proc = 'idle', async = false, modelPrefix = 'I'})");
    EXPECT_EQ(luaValue("return ticks").asNumber(), 1.0);
    EXPECT_EQ(luaValue("return cpp:proc({proc = 'testProc', async = false, modelPrefix = 'S'}, -1, 'Y', 'now')")
                  .asString(),
              "now");

    // A table naming runProc itself would call itself forever.
    const Lua::LuaValueList itself =
        lua("return pcall(cpp.proc, cpp, {proc = 'runProc', async = false, modelPrefix = 'R'})");
    EXPECT_NE(itself.at(1).asString().find("procRunProc: runProc cannot run itself"), std::string::npos);

    // Bad option tables fail with the type-mismatch error and start nothing.
    EXPECT_FALSE(lua("return pcall(cpp.proc, cpp, {proc = 'testProc', async = 'yes', modelPrefix = 'Q'})")
                     .at(0)
                     .asBoolean());
    EXPECT_FALSE(lua("return pcall(cpp.proc, cpp, {proc = 'testProc', async = true, modelPrefix = 'Q', priority = "
                     "'high'})")
                     .at(0)
                     .asBoolean());
    EXPECT_EQ(fWindow->getJobCount(), 3u);
}

TEST_F(ProcJobs, AStoppedJobReportsStoppedNotFinished)
{
    const int id = start("testStoppingProc", "Stop");
    EXPECT_TRUE(handle(id, "get").empty());
    EXPECT_EQ(handle(id, "status"), (Lua::LuaValueList{LuaValue(2.0)}));
    EXPECT_EQ(stringOf("StopError"), "");
}

TEST_F(ProcJobs, StopWaitsPastTheTimeoutAndTheJobStopsAtItsNextProgressReport)
{
    // The job's report is held (on its pool thread, by a direct listener) until the stop has given
    // up waiting, so the job cannot reach its stop point within the timeout.
    QVR::Test::cCapturedLog log;
    Model::findOrCreateFloat(fStore, "LateItemProgress", 0.0f, false);
    cHeldWrite held(fStore, fStore->find("LateItemProgress"), [&] { return log.contains("did not stop within 0 ms."); });
    const int id = start("testProc", "Late", ", -1, 'LateOut', 'never'");
    ASSERT_TRUE(QVR::Test::waitFor([&] { return held.entered(); }));
    EXPECT_EQ(handle(id, "stop", 0), (Lua::LuaValueList{LuaValue(false)}));
    EXPECT_TRUE(log.contains("Thread pool job with name testProc and id " + std::to_string(id) +
                             " did not stop within 0 ms."));
    EXPECT_FLOAT_EQ(floatOf("LateStatus"), 2.0f);
    // The report that ended it was written; the work after it was not done.
    EXPECT_FLOAT_EQ(floatOf("LateItemProgress"), 0.5f);
    EXPECT_EQ(fStore->find("LateOut"), -1);

    const int quick = start("testProc", "Quick", ", -1, 'QuickOut', 'done'");
    EXPECT_EQ(handle(quick, "stop", -1).size(), 1u);
}

TEST_F(ProcJobs, AStopEndsTheDelayOfAJobAtOnce)
{
    // Delays far beyond any wait: the stop request ends them, and the report after the delay ends
    // the job, so neither "stop" nor "get" waits for the delay.
    for (const std::string delay : {"3600000", "9007199254740991"})
    {
        SCOPED_TRACE(delay);
        const std::string prefix = "Long" + std::to_string(delay.size());
        const int id = start("testProc", prefix, ", " + delay + ", '" + prefix + "Out', 'never'");
        ASSERT_TRUE(QVR::Test::waitFor([&] { return floatOf((prefix + "Status").c_str()) == 0.5f; }, 30));
        EXPECT_EQ(handle(id, "stop", 30000), (Lua::LuaValueList{LuaValue(true)}));
        EXPECT_FLOAT_EQ(floatOf((prefix + "Status").c_str()), 2.0f);
        EXPECT_FLOAT_EQ(floatOf((prefix + "ItemProgress").c_str()), 0.5f);  // the report after the delay ended it
        EXPECT_TRUE(handle(id, "get").empty());
        EXPECT_EQ(fStore->find((prefix + "Out").c_str()), -1);
        handle(id, "delete");
    }
}

// "askToStop" only asks: it returns while the job still runs (here one that sleeps until it is
// stopped), and "status" tells the stop once the job has come to its point of stopping.
TEST_F(ProcJobs, AskToStopReturnsAtOnceAndStatusTellsTheStop)
{
    const int id = start("testProc", "Ask", ", 3600000, 'AskOut', 'x'");
    ASSERT_TRUE(QVR::Test::waitFor([&] { return floatOf("AskStatus") == 0.5f; }, 30));
    EXPECT_TRUE(handle(id, "askToStop").empty());
    EXPECT_EQ(fWindow->getJobCount(), 1u);
    EXPECT_TRUE(QVR::Test::waitFor([&] { return handle(id, "status") == Lua::LuaValueList{LuaValue(2.0)}; }, 30));
    EXPECT_TRUE(handle(id, "get").empty());
    EXPECT_EQ(fStore->find("AskOut"), -1);
    handle(id, "delete");
}

TEST_F(ProcJobs, DeleteWaitsForARunningJobAndFreesItOnce)
{
    const int id = start("testProc", "Del", ", 3600000, 'DelOut', 'x'");  // still running when deleted
    ASSERT_TRUE(QVR::Test::waitFor([&] { return floatOf("DelStatus") == 0.5f; }));
    EXPECT_TRUE(handle(id, "delete").empty());
    EXPECT_EQ(fWindow->getJobCount(), 0u);
    EXPECT_FLOAT_EQ(floatOf("DelStatus"), 2.0f);  // ended before it was freed
    EXPECT_EQ(handleError(id, "delete"), "Cannot find job with id: " + std::to_string(id));
    EXPECT_EQ(handleError(id, "status"), "Cannot find job with id: " + std::to_string(id));

    const int other = start("testProc", "Op", ", -1, 'OpOut', 'x'");
    EXPECT_EQ(handleError(other, "Status"), "procRunProcHandle: Unrecognized op: Status");
}

TEST_F(ProcJobs, QueuedJobsWaitWithStatusZeroAndDeleteTakesThemOutOfTheQueue)
{
    // Fill every pool thread with a job sleeping until it is stopped, then queue one more.
    const int threads = fWindow->getJobPool().getNumThreads();
    std::vector<int> busy;
    for (int i = 0; i < threads; ++i)
        busy.push_back(start("testProc", "Busy" + std::to_string(i), ", 3600000, 'BusyOut', 'x'"));
    const int queued = start("testProc", "Queued", ", -1, 'QueuedOut', 'ran'");
    EXPECT_EQ(handle(queued, "status"), (Lua::LuaValueList{LuaValue(0.0)}));
    handle(queued, "delete");
    for (const int id : busy)
        EXPECT_EQ(handle(id, "stop", -1), (Lua::LuaValueList{LuaValue(true)}));
    EXPECT_EQ(fStore->find("QueuedOut"), -1);  // never ran
}
