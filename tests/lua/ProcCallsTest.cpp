// cpp:proc: the call reaches the connection's listener with the whole argument list.

#include "LuaTestSupport.h"

using namespace LuaTest;
using Lua::LuaValue;

namespace
{
    class ProcCalls : public cConnectionTest
    {
    };
}

TEST_F(ProcCalls, NameAndArgumentsReachTheListenerAndResultsComeBackInOrder)
{
    fListener.fHandler = [](const std::string&, const Lua::LuaValueList&, Lua::LuaValueList& oResults) {
        oResults = {LuaValue("one"), LuaValue(2), LuaValue::newTable()};
        oResults[2]["three"] = true;
    };
    const Lua::LuaValueList results = run("return cpp:proc('getThree', 1, 'x', {k = 'v'}, nil, false)");
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[0], LuaValue("one"));
    EXPECT_EQ(results[1], LuaValue(2));
    EXPECT_EQ(results[2]["three"], LuaValue(true));
    ASSERT_EQ(fListener.fNames, std::vector<std::string>{"getThree"});
    const Lua::LuaValueList& arguments = fListener.fArguments[0];
    ASSERT_EQ(arguments.size(), 6u);
    EXPECT_EQ(arguments[0], LuaValue("getThree"));
    EXPECT_EQ(arguments[3]["k"], LuaValue("v"));
    EXPECT_TRUE(arguments[4].isNil());
    EXPECT_EQ(arguments[5], LuaValue(false));
}

TEST_F(ProcCalls, ATableAsksForRunProcAndStaysElementZero)
{
    fListener.fHandler = [](const std::string& iName, const Lua::LuaValueList& iArguments, Lua::LuaValueList& oResults) {
        // What the window's runProc does with async false: runs the named procedure with the same list.
        if (iName == "runProc")
            oResults.push_back(iArguments[0]["proc"].asString() + " ran with " +
                               std::to_string(iArguments.size()) + " arguments");
    };
    EXPECT_EQ(first("return cpp:proc({proc = 'scan', async = false, modelPrefix = 'Job'}, 'arg')"),
              LuaValue("scan ran with 2 arguments"));
    ASSERT_EQ(fListener.fNames, std::vector<std::string>{"runProc"});
    EXPECT_EQ(fListener.fArguments[0][0]["modelPrefix"], LuaValue("Job"));
}

TEST_F(ProcCalls, MistakesAreReportedAndNoResultsLeak)
{
    EXPECT_EQ(errorOf("cpp:proc()"), "Error found when calling 'proc': proc() Bad parameters!");
    EXPECT_EQ(errorOf("cpp:proc(5)"), "Error found when calling 'proc': proc() Bad parameters!");
    EXPECT_EQ(errorOf("cpp:proc(true)"), "Error found when calling 'proc': proc() Bad parameters!");
    fListener.fHandler = [](const std::string& iName, const Lua::LuaValueList&, Lua::LuaValueList& oResults) {
        oResults.push_back(LuaValue("partial"));
        throw std::runtime_error("No such proc: " + iName);
    };
    EXPECT_EQ(first("local ok, message = pcall(cpp.proc, cpp, 'nothing') return message"),
              LuaValue("Error found when calling 'proc': No such proc: nothing"));
    EXPECT_EQ(first("return select('#', pcall(cpp.proc, cpp, 'nothing'))"), LuaValue(2));

    auto noListener = createLuaWithModelConnection(fStore, fServices, nullptr, false, true);
    Lua::LuaValueList results;
    noListener->doString(results, "return pcall(function() return cpp:proc('quit') end)", "", "");
    EXPECT_EQ(results.at(1), LuaValue("Error found when calling 'proc': Expected hardCodedListener!"));
}

TEST_F(ProcCalls, VerboseTracingWrapsEachCallInItsScope)
{
    fListener.fHandler = [](const std::string& iName, const Lua::LuaValueList&, Lua::LuaValueList&) {
        if (iName == "fails")
            throw std::runtime_error("failed");
    };
    connect();
    setTraceEnabled(true, false);
    QVR::Test::cCapturedLog log;
    run("cpp:proc('works') pcall(cpp.proc, cpp, 'fails')");
    setTraceEnabled(false, false);
    const std::string text = log.text();
    const size_t works = text.find("lua proc(works)");
    const size_t fails = text.find("lua proc(fails)");
    ASSERT_NE(works, std::string::npos);
    ASSERT_NE(fails, std::string::npos);
    EXPECT_NE(text.find("}", fails), std::string::npos);
}
