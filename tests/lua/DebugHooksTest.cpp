// The developer aids of cpp: call trace, tracked call stack, profiler report, script log lines,
// script errors, assertion hooks and the alert box.

#include "LuaTestSupport.h"
#include "platform/common/Alert.h"
#include "platform/common/DebugAids.h"
#include "tavrin/lua/LuaDebugHooks.h"

#include <sstream>

using namespace LuaTest;
using Lua::LuaValue;

namespace
{
    // Runs Lua snippets on a script connection and checks what the developer functions leave
    // behind: a report file, captured log lines, a tracked call stack, error texts, a thread's
    // assertion hook and alert answers. The first argument of luaDebugHookEnable picks the aid: 1
    // is the call trace, 2 call stack tracking and 3 the profiler, whose report is written when it
    // is switched off. Reports are read back from the fixture's services and split into rows by
    // name. TearDown switches tracing off so that it does not carry over into the next test.
    class ScriptObjectDebug : public cConnectionTest
    {
    protected:
        void TearDown() override { setTraceEnabled(false, false); }

        // The report's rows by name: the tab-separated fields after the name.
        std::map<std::string, std::vector<std::string>> reportRows()
        {
            std::map<std::string, std::vector<std::string>> rows;
            std::istringstream report(fServices->read("user", "Settings/lua_profile_report.txt"));
            std::string line;
            while (std::getline(report, line))
            {
                std::vector<std::string> fields;
                std::istringstream split(line);
                std::string field;
                while (std::getline(split, field, '\t'))
                    fields.push_back(field);
                // The report has a blank line after its heading, which gives no fields and is
                // skipped. The heading itself becomes a row named NAME.
                if (!fields.empty())
                {
                    const std::string name = fields[0];
                    // With the name gone the indices are 0 CALLS, 1 MYCLOCKS%, 2 MYCLOCKS, 3
                    // ALLCLOCKS%, 4 ALLCLOCKS and 5 INSIDE.
                    fields.erase(fields.begin());
                    rows[name] = fields;
                }
            }
            return rows;
        }
    };
}

TEST_F(ScriptObjectDebug, AReportWithoutProfilingHasOnlyTheFixedRows)
{
    // Switching off a profiler that was never on still writes a report. TOTAL shows 100 percent
    // even though it counted 0 clocks.
    run("cpp:luaDebugHookEnable(3, false)");
    const std::string report = fServices->read("user", "Settings/lua_profile_report.txt");
    EXPECT_EQ(report, "NAME\tCALLS\tMYCLOCKS%\tMYCLOCKS\tALLCLOCKS%\tALLCLOCKS\tINSIDE\n"
                      "\nTOTAL\t0\t100.000000\t0\t100.000000\t0"
                      "\nGlobalScope\t0\t0.000000\t0\t0.000000\t0");
}

TEST_F(ScriptObjectDebug, TheProfilerCountsInstructionsPerFunction)
{
    run("function leaf() local s = 0 for i = 1, 10 do s = s + i end return s end\n"
        "function recurse(n) if n > 0 then return recurse(n - 1) + 1 end return leaf() end");
    // recurse(1) calls recurse(0), which calls leaf, and then leaf is called directly: two calls
    // for each function.
    run("cpp:luaDebugHookEnable(3, true) recurse(1) leaf() cpp:luaDebugHookEnable(3, false)");
    auto rows = reportRows();
    // Checked before indexing, since operator[] would insert an empty row for a missing name and
    // reading its field 2 would run past the end.
    ASSERT_TRUE(rows.count("TOTAL"));
    const int total = std::stoi(rows["TOTAL"][2]);
    EXPECT_GT(total, 0);
    ASSERT_TRUE(rows.count("leaf_1")) << fServices->read("user", "Settings/lua_profile_report.txt");
    EXPECT_EQ(rows["leaf_1"][0], "2");  // CALLS
    EXPECT_GT(std::stoi(rows["leaf_1"][2]), 0);
    EXPECT_EQ(rows["leaf_1"][5], "0");  // INSIDE once every call has returned
    // recurse is active twice while its inner call runs: it gains MYCLOCKS there but no ALLCLOCKS,
    // so its ALLCLOCKS (counted only while it is on the stack once) stay below what ran inside it.
    const auto recurse = std::find_if(rows.begin(), rows.end(),
                                      [](const auto& iRow) { return iRow.first.rfind("recurse_", 0) == 0; });
    ASSERT_NE(recurse, rows.end());
    EXPECT_EQ(recurse->second[0], "2");
    const int recurseMine = std::stoi(recurse->second[2]);
    const int recurseAll = std::stoi(recurse->second[4]);
    EXPECT_GT(recurseMine, 0);
    EXPECT_LT(recurseAll, recurseMine + std::stoi(rows["leaf_1"][2]));

    // A second period starts its records again but keeps counting the totals.
    run("cpp:luaDebugHookEnable(3, true) leaf() cpp:luaDebugHookEnable(3, false)");
    auto second = reportRows();
    EXPECT_GT(std::stoi(second["TOTAL"][2]), total);
    EXPECT_EQ(second["leaf_1"][0], "1");
    // The iterator points into rows, the first report, which is still alive; recurse did not run
    // in the second period and so has no row there.
    EXPECT_EQ(second.count(recurse->first), 0u);
}

TEST_F(ScriptObjectDebug, ACallTraceLogsCallsLinesAndReturnsWithIndentation)
{
    run("function traced()\n  return 1\nend");
    setTraceEnabled(true, false);
    QVR::Test::cCapturedLog log;
    run("cpp:luaDebugHookEnable(1, true) traced() cpp:luaDebugHookEnable(1, false)");
    EXPECT_TRUE(log.contains("LuaDebugCall")) << log.text();
    EXPECT_TRUE(log.contains("{ traced"));
    EXPECT_TRUE(log.contains(" LuaDebugLine 2"));
    EXPECT_TRUE(log.contains("LuaDebugCalR"));
    EXPECT_TRUE(log.contains("} traced"));

    // With call stack tracking on as well, calls are tracked but not logged.
    run("cpp:luaDebugHookEnable(1, true) cpp:luaDebugHookEnable(2, true)");
    // The chunk above ran for a moment with only the call trace on, so whatever it logged is
    // dropped before the check.
    log.clear();
    run("traced()");
    EXPECT_FALSE(log.contains("LuaDebugCall"));
    run("cpp:luaDebugHookEnable(1, false) cpp:luaDebugHookEnable(2, false)");
}

TEST_F(ScriptObjectDebug, CallsUnwoundByAnErrorKeepTheirEntries)
{
    run("function failing() error('unwound') end cpp:luaDebugHookEnable(2, true)");
    lua_State* state = fConnection->getRawState();
    // Tracking began in the middle of a chunk, so the size is measured here and compared by
    // difference, not against zero.
    const size_t before = LuaDebugHooks::getCallStack(state).size();
    run("pcall(function() failing() end)");
    const std::vector<LuaDebugHooks::cCallEntry> after = LuaDebugHooks::getCallStack(state);
    // Five calls entered (chunk, pcall, the function, failing, error); only pcall and the chunk
    // returned, and each return removes the last entry.
    EXPECT_EQ(after.size(), before + 3);
    run("cpp:luaDebugHookEnable(2, false) cpp:luaDebugHookEnable(1, true)");
    const std::string indentBefore = LuaDebugHooks::getIndentation(state);
    run("pcall(function() failing() end)");
    // The trace's indentation follows the same rule at one character a call: five entered and two
    // returned leave it 3 characters deeper.
    EXPECT_EQ(LuaDebugHooks::getIndentation(state).size(), indentBefore.size() + 3);
}

TEST_F(ScriptObjectDebug, AFailingReportSaveReachesTheScript)
{
    // Only switching off saves the report, so the second call is the one that raises the error.
    // The profiler must be off afterwards even though the save failed.
    fServices->fFailSaves = true;
    EXPECT_EQ(errorOf("cpp:luaDebugHookEnable(3, true) cpp:luaDebugHookEnable(3, false)"),
              "Error found when calling 'luaDebugHookEnable': disk full");
    EXPECT_FALSE(fConnection->fProfilerHook);
}

TEST_F(ScriptObjectDebug, ScriptsWriteLogLinesAtTheirLevels)
{
    connect();
    QVR::Test::cCapturedLog log;
    run("cpp:trace('info line') cpp:traceV('debug line') cpp:traceE('error line') cpp:traceAlways('told line')");
    // With tracing off, trace and traceV write nothing, while traceE and traceAlways still get
    // through.
    EXPECT_FALSE(log.contains("info line"));
    EXPECT_FALSE(log.contains("debug line"));
    EXPECT_TRUE(log.contains("error line"));
    EXPECT_TRUE(log.contains("[lua] told line"));

    log.clear();
    run("cpp:traceEnable(true) cpp:trace('info line') cpp:traceV('debug line')");
    EXPECT_TRUE(isTraceEnabled());
    // The call logs a line before and after it changes the switch, and both lines obey the switch.
    // Turning it on therefore shows only "post", and turning it off shows only "pre".
    EXPECT_FALSE(log.contains("lua traceEnable(1) pre"));
    EXPECT_TRUE(log.contains("lua traceEnable(1) post"));
    EXPECT_TRUE(log.contains("[lua] info line"));
    EXPECT_TRUE(log.contains("debug line"));
    run("cpp:traceEnable(false)");
    EXPECT_TRUE(log.contains("lua traceEnable(0) pre"));
    EXPECT_FALSE(log.contains("lua traceEnable(0) post"));
}

TEST_F(ScriptObjectDebug, LuaThrowRaisesTheScriptsOwnMessage)
{
    EXPECT_EQ(errorOf("cpp:luaThrow('stop here')"), "Error found when calling 'luaThrow': stop here");
}

TEST_F(ScriptObjectDebug, SetAssertThrowsRegistersAThrowingHookForTheThread)
{
    run("cpp:setAssertThrows(true)");
    // The hook belongs to the calling thread, and the script ran on this one, so it can be fetched
    // and called directly here.
    tThreadDebugHook hook = getThreadDebugHook();
    ASSERT_NE(hook, nullptr);
    try
    {
        hook("index < size");
        FAIL();
    }
    catch (const std::runtime_error& error)
    {
        EXPECT_STREQ(error.what(), "index < size");
    }
    // Removed again because later tests may run on this same thread and would inherit the throwing
    // hook.
    run("cpp:setAssertThrows(false)");
    EXPECT_EQ(getThreadDebugHook(), nullptr);
}

TEST_F(ScriptObjectDebug, AlertAnswersWithTheUsersChoice)
{
    // Answers OK only to the text "ok?" and records each text it is shown, so the list's size
    // tells how many boxes really appeared.
    class cAnswer : public QVR::iAlertBackend
    {
    public:
        bool showOkCancel(const std::string&, const std::string& iText) override
        {
            fTexts.push_back(iText);
            return iText == "ok?";
        }
        std::vector<std::string> fTexts;
    } answer;
    // The backend is a local object, so the previous one must be put back before the test returns.
    // The checks in between are EXPECT ones, which carry on after a failure and so still reach
    // that step.
    QVR::iAlertBackend* previous = QVR::setAlertBackend(&answer);
    // The muting that follows a Cancel outlives a single call, so it is cleared before the first
    // alert and again at the end.
    QVR::resetAlertMutedForTesting();
    EXPECT_EQ(first("return cpp:alert('ok?')"), LuaValue(true));
    EXPECT_EQ(first("return cpp:alert('cancel?')"), LuaValue(false));
    // After a Cancel every later alert answers false without showing anything.
    EXPECT_EQ(first("return cpp:alert('ok?')"), LuaValue(false));
    // Three alerts were asked for but only the first two were shown; the third was answered by the
    // muting.
    EXPECT_EQ(answer.fTexts.size(), 2u);
    QVR::resetAlertMutedForTesting();
    QVR::setAlertBackend(previous);
}
