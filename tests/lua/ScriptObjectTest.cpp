// The script object cpp: its class export, the call path and the argument errors of every method.

#include "LuaTestSupport.h"
#include "tavrin/lua/LuaErrors.h"
#include "tavrin/lua/ScriptObject.h"

using namespace LuaTest;
using Lua::LuaValue;

namespace
{
    // Adds nothing of its own; fStore, fListener, fServices and the id fGain come from
    // cConnectionTest.
    class ScriptObjectCalls : public cConnectionTest
    {
    };
}

// Besides wrong counts and types, the rows cover values of the right type that name nothing: ids
// out of range such as -1 and 1e9, and the unknown object NoSuchObject. The hook methods report an
// unknown object with a message of its own, while the raw data methods use the general one.
// Spellings differ between methods, with or without parentheses, and are compared exactly.
TEST_F(ScriptObjectCalls, EveryCheckingMethodRaisesItsArgumentError)
{
    struct
    {
        const char* fCall;
        const char* fMessage;
    } cases[] = {
        {"cpp:alert(1)", "alert() Bad parameters!"},
        {"cpp:alert()", "alert() Bad parameters!"},
        {"cpp:create()", "setOrCreate Bad parameters!"},
        {"cpp:create(1, 2)", "setOrCreate Bad parameters!"},
        {"cpp:create('a', 1, 2)", "setOrCreate Bad parameters!"},
        {"cpp:createMeta('a', 'b')", "createMeta Bad parameters 1!"},
        {"cpp:getName('Gain')", "getName() Bad parameters!"},
        {"cpp:getName(-1)", "getName() Bad parameters!"},
        {"cpp:getName(1e9)", "getName() Bad parameters!"},
        {"cpp:getParamSet()", "getParamSet() Bad parameters!"},
        {"cpp:getParamSet('Set_State', 1)", "getParamSet() Bad parameters!"},
        {"cpp:getParamSet('Set_State', true, true)", "getParamSet() Bad parameters!"},
        {"cpp:getRawDataState(5)", "getRawDataState Bad parameters!"},
        {"cpp:getRawDataState('NoSuchObject')", "getRawDataState Bad parameters!"},
        {"cpp:luaDebugHookEnable(1)", "luaDebugHookEnable() Bad parameters!"},
        {"cpp:luaDebugHookEnable(true, 1)", "luaDebugHookEnable() Bad parameters!"},
        {"cpp:luaThrow()", "luaThrow() Bad parameters!"},
        {"cpp:luaThrow(5)", "luaThrow() Bad parameters!"},
        {"cpp:nameToId()", "nameToId() Bad parameters!"},
        {"cpp:nameToId('a', 'b')", "nameToId() Bad parameters!"},
        {"cpp:nameToId(1)", "nameToId() Bad parameters!"},
        {"cpp:objectExists({})", "objectExists() Bad parameters!"},
        {"cpp:onChangeHook('Gain', 1)", "onChangeHook() Bad parameters!"},
        {"cpp:onChangeHook('Gain', '1', true)", "onChangeHook() Bad parameters!"},
        {"cpp:onChangeHook('Gain', 1, 0)", "onChangeHook() Bad parameters!"},
        {"cpp:onChangeHook('NoSuchObject', 1, false)", "onChangeHook() no such param NoSuchObject"},
        {"cpp:onChangeUnhook('Gain')", "onChangeUnhook() Bad parameters!"},
        {"cpp:onChangeUnhook('Gain', true)", "onChangeUnhook() Bad parameters!"},
        {"cpp:onChangeUnhook('NoSuchObject', 1)", "onChangeUnhook() no such param NoSuchObject"},
        {"cpp:proc()", "proc() Bad parameters!"},
        {"cpp:proc(5)", "proc() Bad parameters!"},
        {"cpp:setAssertThrows(1)", "setAssertThrows() Bad parameters!"},
        {"cpp:setRawDataState('Title')", "setRawDataState Bad parameters!"},
        {"cpp:setRawDataState('Title', 1)", "setRawDataState Bad parameters!"},
        {"cpp:setRawDataState('NoSuchObject', '')", "setRawDataState Bad parameters!"},
        {"cpp:trace()", "trace() Bad parameters!"},
        {"cpp:trace(1)", "trace() Bad parameters!"},
        {"cpp:traceE(nil)", "traceE() Bad parameters!"},
        {"cpp:traceAlways(nil)", "traceAlways() Bad parameters!"},
        {"cpp:traceEnable('yes')", "traceEnable() Bad parameters!"},
        {"cpp:traceV('a', 'b')", "traceV() Bad parameters!"},
        {"cpp:truncToFloat('1')", "truncToFloat() Bad parameters!"},
        {"cpp:truncToFloat()", "truncToFloat() Bad parameters!"},
    };
    for (const auto& testCase : cases)
    {
        const std::string call = testCase.fCall;
        // The prefix must carry the name the script called, even where the message uses another:
        // cpp:create() is reported as 'create', followed by "setOrCreate Bad parameters!".
        const std::string name = call.substr(4, call.find('(') - 4);
        EXPECT_EQ(errorOf(call), "Error found when calling '" + name + "': " + testCase.fMessage) << call;
    }
    // None of them left anything behind.
    EXPECT_LT(fStore->find("a"), 0);
    // The refused proc calls must not have reached the listener, which would have recorded their
    // names.
    EXPECT_TRUE(fListener.fNames.empty());
}

TEST_F(ScriptObjectCalls, MethodsWithoutArgumentsIgnoreExtraOnes)
{
    EXPECT_EQ(first("return cpp:getModelObjectCount(1, 2, 3)"), LuaValue(fStore->getNumObjects()));
    // An empty string from errorOf means that the script ran to its end without an error.
    EXPECT_EQ(errorOf("cpp:debug({}, 'anything') cpp:flushCustomObserver(1)"), "");
}

TEST_F(ScriptObjectCalls, AnArgumentErrorLogsTheTrackedCallStackFirst)
{
    run("cpp:luaDebugHookEnable(2, true)\n"
        "function inner()\n"
        "  return cpp:nameToId()\n"
        "end\n"
        "function outer()\n"
        "  local x = 1\n"
        "  return inner()\n"
        "end");
    // The capture has to exist before outer() runs, because the stack is logged while the error is
    // being raised.
    QVR::Test::cCapturedLog log;
    EXPECT_EQ(errorOf("outer()"), "Error found when calling 'nameToId': nameToId() Bad parameters!");
    const std::vector<std::string> lines = log.lines();
    std::vector<std::string> stack;
    // Keeps the lines of the stack and cuts off whatever the log puts in front of them, so the
    // checks don't depend on the log's line prefix.
    for (const std::string& line : lines)
        if (line.find("Lua Callstack") != std::string::npos)
            stack.push_back(line.substr(line.find("Lua Callstack")));
    // One heading and three frames are the least that the indexes 0 to 3 need. Fewer lines end the
    // test here and print the log.
    ASSERT_GE(stack.size(), 4u) << log.text();
    EXPECT_EQ(stack[0].substr(0, 13), "Lua Callstack");
    // Innermost first: the method itself, then inner at its line 3, then outer at line 7.
    EXPECT_NE(stack[1].find(": nameToId:"), std::string::npos) << stack[1];
    EXPECT_NE(stack[2].find("3: inner:"), std::string::npos) << stack[2];
    EXPECT_NE(stack[3].find("7: outer:"), std::string::npos) << stack[3];
    EXPECT_TRUE(log.contains("nameToId() Bad parameters!"));
    EXPECT_TRUE(log.contains("thrown at"));
}

TEST_F(ScriptObjectCalls, TheClassExportFollowsItsConvention)
{
    // The metatable of cpp is the class table itself, reachable both as a global of the class name
    // and through the registry table __Diluculum__Class_Metatables.
    EXPECT_EQ(first("return getmetatable(cpp).classname"), LuaValue("cLuaWithModelConnection"));
    EXPECT_TRUE(first("return __Diluculum__Class_Metatables.cLuaWithModelConnection == getmetatable(cpp) and "
                      "cLuaWithModelConnection == getmetatable(cpp)")
                    .asBoolean());
    // delete and __gc are one function, so an explicit delete and a later collection take the same
    // path, and that path has to bear being run twice on one object. The methods are found through
    // __index, which holds the same functions as the class table.
    EXPECT_TRUE(first("local m = getmetatable(cpp) return type(m.new) == 'function' and m.delete == m.__gc and "
                      "m.__index.nameToId == m.nameToId and m.__index.classname == 'cLuaWithModelConnection'")
                    .asBoolean());
    // cpp is the program's: deleting or collecting it ends nothing.
    run("cpp:delete() collectgarbage()");
    EXPECT_EQ(first("return cpp:nameToId('Gain')"), LuaValue(fGain));
    const std::vector<std::string> names = ::ScriptObject::getMethodNames();
    // The order of the names is part of what getMethodNames promises here; is_sorted accepts equal
    // neighbours, so duplicates would not show.
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
}

TEST_F(ScriptObjectCalls, WrongSelvesAreRefusedBeforeTheMethodRuns)
{
    // With a dot instead of a colon, 'x' takes the place of the object. The object is checked
    // before the arguments, so the error is about the type and not about bad parameters.
    EXPECT_EQ(errorOf("cpp.nameToId('x')"),
              "Error found when calling 'nameToId': Type mismatch: 'userdata' was expected but 'string' was found.");
    EXPECT_EQ(errorOf("cpp.nameToId()"),
              "Error found when calling 'nameToId': Type mismatch: 'userdata' was expected but 'nil' was found.");
    // A userdata of another kind, even one dressed in the class table, is no connection.
    EXPECT_EQ(errorOf("cpp.nameToId(io.stdout, 'Gain')"),
              "Error found when calling 'nameToId': Type mismatch: 'cLuaWithModelConnection' was expected but "
              "'userdata' was found.");
    // newproxy makes a userdata without any contents, and debug.setmetatable is needed because the
    // plain setmetatable accepts only tables. A method that took the metatable as proof of the
    // class would read memory this object doesn't have.
    EXPECT_EQ(errorOf("local fake = newproxy(true) debug.setmetatable(fake, getmetatable(cpp)) fake:nameToId('Gain')"),
              "Error found when calling 'nameToId': Type mismatch: 'cLuaWithModelConnection' was expected but "
              "'userdata' was found.");
    // Called without a name Lua knows, the error names the method.
    EXPECT_EQ(errorOf("local ok, m = pcall(cpp.nameToId, 'x') error(m, 0)"),
              "Error found when calling 'nameToId': Type mismatch: 'userdata' was expected but 'string' was found.");
}

// The methods know cpp by itself: kept anywhere, reached through any copy of a method, it works
// after its global is gone; whatever else wears the class table is still refused.
TEST_F(ScriptObjectCalls, CppIsKnownWhereverItIsKept)
{
    // Two full collections are run because Lua finalizes a userdata in one cycle and frees it in a
    // later one. The local kept still refers to the object, so both calls return fGain and the sum
    // is 2 * fGain. The global is put back for the checks that follow.
    EXPECT_EQ(first("local kept, method = cpp, cLuaWithModelConnection.nameToId cpp = nil collectgarbage() "
                    "collectgarbage() local sum = method(kept, 'Gain') + kept:nameToId('Gain') cpp = kept "
                    "return sum"),
              LuaValue(2 * fGain));
    // The class metatable lets the table find the method, but the object must be a userdata, so it
    // fails one step earlier than a foreign userdata does.
    EXPECT_EQ(errorOf("setmetatable({}, getmetatable(cpp)):nameToId('Gain')"),
              "Error found when calling 'nameToId': Type mismatch: 'userdata' was expected but 'table' was found.");
    EXPECT_EQ(errorOf("cLuaWithModelConnection.nameToId(getmetatable(cpp), 'Gain')"),
              "Error found when calling 'nameToId': Type mismatch: 'userdata' was expected but 'table' was found.");
}

// cpp stays alive with the methods that know it by its address, so nothing made after its global is
// dropped can take that address and pass for it.
TEST_F(ScriptObjectCalls, NothingMadeAfterCppIsDroppedPassesForIt)
{
    // The method is saved in a global of its own, so the script can still call it once cpp has
    // been dropped and collected.
    run("nameToId = cLuaWithModelConnection.nameToId cpp = nil collectgarbage() collectgarbage()");
    // pcall holds the error back until the temporary file is closed. Level 0 in error() then
    // raises the text again without adding a position to it.
    const std::string files =
        errorOf("for i = 1, 200 do local file = io.tmpfile() local ok, m = pcall(nameToId, file, 'Gain') "
                "file:close() if not ok then error(m, 0) end end");
    EXPECT_NE(files.find("Type mismatch: 'cLuaWithModelConnection' was expected but 'userdata' was found."),
              std::string::npos)
        << files;
    // Objects from new() have the right class and get past the type check, so they are refused
    // with a different message than the files above: they have no Model.
    const std::string objects = errorOf("for i = 1, 200 do nameToId(cLuaWithModelConnection.new(), 'Gain') end");
    EXPECT_NE(objects.find("nameToId() called on an object bound to no Model"), std::string::npos) << objects;
}

// An object from new() has no Model behind it, so each method tried here must stop before using
// one. The error names the method that was called.
TEST_F(ScriptObjectCalls, ObjectsMadeByNewRaiseInsteadOfReachingNothing)
{
    EXPECT_EQ(errorOf("local o = cLuaWithModelConnection.new() o:nameToId('Gain')"),
              "Error found when calling 'nameToId': nameToId() called on an object bound to no Model");
    EXPECT_EQ(errorOf("local o = cLuaWithModelConnection.new() o:proc('x')"),
              "Error found when calling 'proc': proc() called on an object bound to no Model");
    // Deleting a script-owned object twice, or collecting it afterwards, is harmless.
    EXPECT_EQ(errorOf("local o = cLuaWithModelConnection.new() o:delete() o:delete() o = nil collectgarbage()"), "");
}

TEST_F(ScriptObjectCalls, ExceptionsOfMethodsBecomeLuaErrorsWithTheirText)
{
    // The handler throws once something derived from std::exception and once a plain int. Both
    // must be caught before they reach Lua's C code, which C++ exceptions are not meant to pass
    // through.
    fListener.fHandler = [](const std::string& iName, const Lua::LuaValueList&, Lua::LuaValueList&) {
        if (iName == "std")
            throw std::runtime_error("No such proc: std");
        throw 42;
    };
    EXPECT_EQ(errorOf("cpp:proc('std')"), "Error found when calling 'proc': No such proc: std");
    // Something thrown that is not a std::exception has no text to pass on, so the script gets a
    // fixed message.
    EXPECT_EQ(errorOf("cpp:proc('odd')"), "Error found when calling 'proc': Unknown exception caught by wrapper.");
    // A store limit inside create reaches the script with the store's message.
    auto small = Model::makeStore(3);
    // A separate connection on a small store lets the limit be reached without filling the
    // fixture's fStore.
    auto connection = createLuaWithModelConnection(small, fServices, nullptr, false, true);
    Lua::LuaValueList results;
    // pcall inside the script turns the error into two ordinary results, false and the message, so
    // doString itself returns normally.
    connection->doString(results, "return pcall(function() cpp:create('One', 1) cpp:create('Two', 2) end)", "", "");
    EXPECT_FALSE(results.at(0).asBoolean());
    // Only the prefix is compared, so the test depends neither on the store's wording nor on which
    // of the two create calls meets the limit.
    EXPECT_EQ(results.at(1).asString().rfind("Error found when calling 'create': ", 0), 0u) << results.at(1).asString();
}
