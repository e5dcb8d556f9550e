// cpp:proc: the call reaches the connection's listener with the whole argument list.

#include "LuaTestSupport.h"

#include <lua.hpp>

#include <random>

using namespace LuaTest;
using Lua::LuaValue;

namespace
{
    // Sends cpp:proc calls from scripts to the connection's listener and checks both directions:
    // the argument list that arrives and the results that go back. A test first installs fHandler,
    // which plays the procedure, while the listener records names and argument lists for later
    // checks. A procedure named by a string finds that name as element 0, with the script's
    // arguments after it. An exception from the handler reaches the script as a Lua error. Varied
    // lengths, refused calls and nested calls show that no list takes over values from another.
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
    // The name and five arguments make six. The nil keeps its place at index 4, so the false after
    // it stays at index 5.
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
    // The listener is called with the name runProc, but that name is not put into the list: the
    // table itself is element 0, so the table and 'arg' make 2.
    EXPECT_EQ(first("return cpp:proc({proc = 'scan', async = false, modelPrefix = 'Job'}, 'arg')"),
              LuaValue("scan ran with 2 arguments"));
    ASSERT_EQ(fListener.fNames, std::vector<std::string>{"runProc"});
    EXPECT_EQ(fListener.fArguments[0][0]["modelPrefix"], LuaValue("Job"));
}

TEST_F(ProcCalls, MistakesAreReportedAndNoResultsLeak)
{
    EXPECT_EQ(errorOf("cpp:proc()"), "Error found when calling 'proc': proc() Bad parameters!");
    // Lua would convert a number to a string where one is expected; here the first argument has to
    // be a real string or a table.
    EXPECT_EQ(errorOf("cpp:proc(5)"), "Error found when calling 'proc': proc() Bad parameters!");
    EXPECT_EQ(errorOf("cpp:proc(true)"), "Error found when calling 'proc': proc() Bad parameters!");
    fListener.fHandler = [](const std::string& iName, const Lua::LuaValueList&, Lua::LuaValueList& oResults) {
        oResults.push_back(LuaValue("partial"));
        throw std::runtime_error("No such proc: " + iName);
    };
    // The dot form fetches the function without calling it, so cpp has to be passed as its first
    // argument by hand.
    EXPECT_EQ(first("local ok, message = pcall(cpp.proc, cpp, 'nothing') return message"),
              LuaValue("Error found when calling 'proc': No such proc: nothing"));
    // pcall returns false and the message, which makes 2. The "partial" result pushed before the
    // throw would make it 3.
    EXPECT_EQ(first("return select('#', pcall(cpp.proc, cpp, 'nothing'))"), LuaValue(2));

    // A connection can be made without a listener; only the call fails. The pcall results are
    // false at index 0 and the message at index 1.
    auto noListener = createLuaWithModelConnection(fStore, fServices, nullptr, false, true);
    Lua::LuaValueList results;
    noListener->doString(results, "return pcall(function() return cpp:proc('quit') end)", "", "");
    EXPECT_EQ(results.at(1), LuaValue("Error found when calling 'proc': Expected hardCodedListener!"));
}

// A call refused while its arguments are read leaves none of them to the next call at that depth.
TEST_F(ProcCalls, ACallRefusedWhileReadingItsArgumentsLeavesNothingBehind)
{
    // The name, the long string and the number come before the table that contains itself, so a
    // reader going from left to right has taken them in by the time the call is refused.
    EXPECT_EQ(errorOf("local t = {} t.t = t cpp:proc('first', string.rep('x', 40), 2, t)"),
              "Error found when calling 'proc': Cannot convert a table that contains itself");
    run("cpp:proc('next', true)");
    // Only "next" is recorded: the refused call never got as far as the listener.
    ASSERT_EQ(fListener.fNames, std::vector<std::string>{"next"});
    EXPECT_EQ(fListener.fArguments[0], (Lua::LuaValueList{LuaValue("next"), LuaValue(true)}));
}

// Results of every length come back whole beside arguments of every length, also from a procedure
// that leaves values of its own on the Lua stack.
TEST_F(ProcCalls, ResultListsOfEveryLengthComeBackWhole)
{
    int leftOnStack = 0;
    fListener.fHandler = [&](const std::string&, const Lua::LuaValueList& iArguments, Lua::LuaValueList& oResults) {
        // The extra values go onto the stack of the connection that is running the call. They are
        // -1 while real results start at 0, so a stray one changes the length or the sum.
        lua_State* state = connect()->getRawState();
        for (int value = 0; value < leftOnStack; ++value)
            lua_pushinteger(state, -1);
        // Element 1 is the number of results asked for; the handler returns 0, 1, 2 and so on up
        // to one less than it.
        for (double value = 0; value < iArguments.at(1).asNumber(); ++value)
            oResults.push_back(value);
    };
    // Lua promises a C function 20 free stack slots. The lengths lie below, around and far above
    // that, where room has to be requested.
    for (const int left : {0, 1, 25})
        for (const int arguments : {0, 3, 19, 30})
            for (const int results : {0, 1, 17, 18, 19, 20, 21, 45, 400})
            {
                SCOPED_TRACE(std::to_string(left) + " left, " + std::to_string(arguments) + " arguments, " +
                             std::to_string(results) + " results");
                leftOnStack = left;
                std::string call = "cpp:proc('fill', " + std::to_string(results);
                for (int argument = 0; argument < arguments; ++argument)
                    call += ", 'x'";
                // The call text was left open so that arguments could be appended; its closing
                // parenthesis is added here.
                const Lua::LuaValueList back =
                    run("local r = {" + call + ")} local sum = 0 for i, v in ipairs(r) do sum = sum + v end "
                        "return #r, sum");
                ASSERT_EQ(back.size(), 2u);
                EXPECT_EQ(back[0], LuaValue(results));
                // The sum of 0 to n - 1 is n(n - 1)/2, for example 210 for 21 results. A lost,
                // doubled or foreign value would show here or in the count.
                EXPECT_EQ(back[1], LuaValue(results * (results - 1) / 2));
            }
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
    // pcall keeps the error of the second call from ending the script.
    run("cpp:proc('works') pcall(cpp.proc, cpp, 'fails')");
    setTraceEnabled(false, false);
    const std::string text = log.text();
    const size_t works = text.find("lua proc(works)");
    const size_t fails = text.find("lua proc(fails)");
    ASSERT_NE(works, std::string::npos);
    ASSERT_NE(fails, std::string::npos);
    // A closing brace after the second entry shows that the scope is also closed when the
    // procedure throws.
    EXPECT_NE(text.find("}", fails), std::string::npos);
}

namespace
{
    // A random argument: nil, boolean, number, short or long string (past the inline size of
    // std::string) or a small table.
    LuaValue randomArgument(std::mt19937& ioRandom)
    {
        switch (ioRandom() % 6)
        {
        case 0: return LuaValue();
        case 1: return LuaValue(ioRandom() % 2 == 0);
        // The signed cast gives negative numbers too, and dividing by 7 mostly gives endless
        // fractions, so the comparison needs every digit to survive the way through source text.
        case 2: return LuaValue(static_cast<double>(static_cast<int32_t>(ioRandom())) / 7.0);
        case 3: return LuaValue(std::string(ioRandom() % 8, static_cast<char>('a' + ioRandom() % 26)));
        // Lengths run from 16 to 55 here, and from 0 to 7 in the case above, which includes the
        // empty string.
        case 4: return LuaValue(std::string(16 + ioRandom() % 40, static_cast<char>('A' + ioRandom() % 26)));
        default:
        {
            LuaValue table = LuaValue::newTable();
            table["k"] = static_cast<double>(ioRandom() % 100);
            table[1.0] = "v";
            return table;
        }
        }
    }

    Lua::LuaValueList randomArguments(std::mt19937& ioRandom)
    {
        // Gives 0 to 11 arguments, each nil until the loop fills it.
        Lua::LuaValueList arguments(ioRandom() % 12);
        for (LuaValue& argument : arguments)
            argument = randomArgument(ioRandom);
        return arguments;
    }

    std::string procCall(const std::string& iName, const Lua::LuaValueList& iArguments)
    {
        // The name goes between single quotes as it is, so it must not contain a quote or a
        // backslash; the arguments are written by toLuaSource.
        std::string code = "return cpp:proc('" + iName + "'";
        for (const LuaValue& argument : iArguments)
            code += ", " + Lua::toLuaSource(argument);
        return code + ")";
    }
}

// Calls of every length after one another, and calls made from inside a procedure, each see their
// own arguments only: nothing of an earlier or an enclosing call's list.
TEST_F(ProcCalls, RandomArgumentListsArriveWholeInSuccessiveAndNestedCalls)
{
    // A fixed seed repeats the same lists on each run of a build, so a failure can be reproduced.
    std::mt19937 random(20261216);
    Lua::LuaValueList innerArguments;
    Lua::LuaValueList innerResults;
    fListener.fHandler = [&](const std::string& iName, const Lua::LuaValueList& iArguments, Lua::LuaValueList& oResults) {
        // The inner call enters this same handler as "echo" and so goes no deeper. The outer
        // iArguments are copied to the results only after it returns, so they must have survived
        // it.
        if (iName == "nest")
            connect()->doString(innerResults, procCall("echo", innerArguments), "", "");
        // The arguments after the name, back as they came.
        oResults.assign(iArguments.begin() + 1, iArguments.end());
    };
    for (int call = 0; call < 300; ++call)
    {
        SCOPED_TRACE(call);
        // Calls 0, 3, 6 and so on are nested, 100 of the 300, so plain and nested calls alternate
        // on one connection.
        const bool nested = call % 3 == 0;
        const Lua::LuaValueList arguments = randomArguments(random);
        innerArguments = randomArguments(random);
        fListener.fArguments.clear();
        const Lua::LuaValueList results = run(procCall(nested ? "nest" : "echo", arguments));
        // Trailing nils count as well: a list that ends in nil must come back at its full length.
        ASSERT_EQ(results.size(), arguments.size());
        for (size_t i = 0; i < arguments.size(); ++i)
            EXPECT_EQ(results[i], arguments[i]) << "argument " << i;
        // A nested call leaves two records. The outer one is first, because the inner call is made
        // while the outer one is being handled.
        ASSERT_EQ(fListener.fArguments.size(), nested ? 2u : 1u);
        const Lua::LuaValueList& outer = fListener.fArguments[0];
        ASSERT_EQ(outer.size(), arguments.size() + 1);
        if (nested)
        {
            // innerResults is not cleared between calls, so this also shows that doString replaces
            // the old contents instead of appending.
            ASSERT_EQ(innerResults.size(), innerArguments.size());
            for (size_t i = 0; i < innerArguments.size(); ++i)
                EXPECT_EQ(innerResults[i], innerArguments[i]) << "inner argument " << i;
        }
    }
}
