// Resource methods of cpp through real scripts, over folder domains.

#include "LuaTestSupport.h"

using namespace LuaTest;
using Lua::LuaValue;

namespace
{
    // An empty subclass puts these tests in a suite of their own; what they use, such as
    // fServices, is inherited from cConnectionTest.
    class ResourceMethods : public cConnectionTest
    {
    };
}

// Each row breaks one signature through a missing argument, a surplus one or a wrong type. Lua's
// usual conversions don't help: 0, nil and 'true' are refused where a boolean is needed, and 5
// where a path is. The saveTableResource and saveTextResource messages carry no method name, so
// the expected text is written out in full for each row.
TEST_F(ResourceMethods, ArgumentsAreCheckedBeforeTheServicesAreAsked)
{
    struct
    {
        const char* fCall;
        const char* fMessage;
    } cases[] = {
        {"cpp:getFlatFileList('app')", "getFlatFileList() Bad parameters!"},
        {"cpp:getFlatFileList('app', 'lua', 1)", "getFlatFileList() Bad parameters!"},
        {"cpp:getFlatFileList('app', 'lua', true, false, false, true)", "getFlatFileList() Bad parameters!"},
        {"cpp:getFullPath('app', 'a')", "getFullPath() Bad parameters!"},
        {"cpp:getFullPath('app', 'a', true, 1)", "getFullPath() Bad parameters!"},
        {"cpp:getFullPath('app', 'a', nil)", "getFullPath() Bad parameters!"},
        {"cpp:getRawResource('app', 5, true)", "getRawResource() Bad parameters!"},
        {"cpp:getRawResource('app', 'a', true, true, true)", "getRawResource() Bad parameters!"},
        {"cpp:getTextResource('app', 'a', 'true')", "getTextResource() Bad parameters!"},
        {"cpp:getResourceHash('app', 'a', true, true)", "getResourceHash() Bad parameters!"},
        {"cpp:getResourceModifiedTime('app', 'a')", "getResourceModifiedTime() Bad parameters!"},
        {"cpp:getResourceSize(1, 'a', true)", "getResourceSize() Bad parameters!"},
        {"cpp:removeResource('user', 'a', 0)", "removeResource() Bad parameters!"},
        {"cpp:resourceExists('app', 'a')", "resourceExists() Bad parameters!"},
        {"cpp:saveTableResource('user', 'a', false)", "Bad parameters!"},
        {"cpp:saveTableResource('user', 'a', false, {})", "Bad parameters!"},
        {"cpp:saveTextResource('user', 'a', false)", "Bad parameters!"},
        {"cpp:saveTextResource('user', 'a', false, 'x', 'append')", "Bad parameters!"},
        {"cpp:scanDomain()", "scanDomain() Bad parameters!"},
        {"cpp:scanDomain('app', 1)", "scanDomain() Bad parameters!"},
        {"cpp:scanDomain('app', true, false, true)", "scanDomain() Bad parameters!"},
    };
    for (const auto& testCase : cases)
    {
        const std::string call = testCase.fCall;
        // Cuts the method name out of the call: "cpp:" takes four characters, so in
        // "cpp:scanDomain()" the parenthesis is at 14 and 14 - 4 = 10 characters give
        // "scanDomain". A new row must therefore start with "cpp:" and contain a parenthesis.
        const std::string name = call.substr(4, call.find('(') - 4);
        EXPECT_EQ(errorOf(call), "Error found when calling '" + name + "': " + testCase.fMessage) << call;
    }
    // A refused call that still got through would show here, as the file 'a' that the save rows
    // name, as a recorded scan or as a recorded list request.
    EXPECT_FALSE(fServices->exists("user", "a"));
    EXPECT_TRUE(fServices->fScans.empty());
    EXPECT_TRUE(fServices->fListRequests.empty());
}

TEST_F(ResourceMethods, ReadsRaiseButQueriesAnswerForMissingResources)
{
    fServices->write("app", "data/empty.bin", "");
    // The length 3 is passed because a string built from the bare literal would end at the zero
    // byte. The reads below must return all three bytes.
    fServices->write("app", "data/bytes.bin", std::string("a\0b", 3));
    // With true as the third argument the bare name finds data/bytes.bin. With false the path is
    // taken as given, which is why 'data/empty.bin' exists further down and 'empty.bin' doesn't.
    EXPECT_EQ(first("return cpp:getRawResource('app', 'bytes.bin', true)"), LuaValue(std::string("a\0b", 3)));
    EXPECT_EQ(first("return cpp:getTextResource('app', 'data/bytes.bin', false, true)"),
              LuaValue(std::string("a\0b", 3)));
    EXPECT_EQ(first("return cpp:getResourceSize('app', 'bytes.bin', true)"), LuaValue(3));
    // This is the MD5 digest of empty input, so an empty resource gets a real hash and isn't
    // treated as missing.
    EXPECT_EQ(first("return cpp:getResourceHash('app', 'empty.bin', true)"), LuaValue("d41d8cd98f00b204e9800998ecf8427e"));
    // The expected time is a constant, so the services behind the fixture have to report one that
    // doesn't follow the clock.
    EXPECT_EQ(first("return cpp:getResourceModifiedTime('app', 'empty.bin', true)"), LuaValue("2026-12-15 - 07-30-00"));
    EXPECT_EQ(first("return cpp:resourceExists('app', 'data/empty.bin', false)"), LuaValue(true));
    EXPECT_EQ(first("return cpp:resourceExists('app', 'empty.bin', false)"), LuaValue(false));

    // For a missing resource a query returns two values: a placeholder of its own (0 for the size,
    // nil for the hash, an empty string for the time) and the message. The size is asserted first
    // because indexing a shorter list would be undefined.
    const Lua::LuaValueList size = run("return cpp:getResourceSize('app', 'gone.bin', true)");
    ASSERT_EQ(size.size(), 2u);
    EXPECT_EQ(size[0], LuaValue(0));
    EXPECT_EQ(size[1], LuaValue("getResourceSize() no such resource: app gone.bin"));
    const Lua::LuaValueList hash = run("return cpp:getResourceHash('app', 'gone.bin', true)");
    ASSERT_EQ(hash.size(), 2u);
    EXPECT_TRUE(hash[0].isNil());
    EXPECT_EQ(hash[1], LuaValue("getResourceHash() no such resource: app gone.bin"));
    const Lua::LuaValueList time = run("return cpp:getResourceModifiedTime('app', 'gone.bin', true)");
    EXPECT_EQ(time.at(0), LuaValue(""));
    EXPECT_EQ(time.at(1), LuaValue("getResourceModifiedTime() no such resource: app gone.bin"));

    // Reads have no placeholder to return, so the same message arrives as a Lua error, with the
    // wrapper's prefix in front.
    EXPECT_EQ(errorOf("cpp:getRawResource('app', 'gone.bin', true)"),
              "Error found when calling 'getRawResource': getRawResource() no such resource: app gone.bin");
    EXPECT_EQ(errorOf("cpp:getTextResource('app', 'gone.bin', true)"),
              "Error found when calling 'getTextResource': getTextResource() no such resource: app gone.bin");
}

TEST_F(ResourceMethods, SavesListsScansAndRemovals)
{
    // The doubled backslash leaves \0 for Lua to turn into a zero byte. The fifth argument true
    // makes the second save append, so 4 bytes plus 3 give the 7 compared below; the sixth
    // argument is accepted without effect.
    run("cpp:saveTextResource('user', 'notes/a.txt', false, 'one\\0') "
        "cpp:saveTextResource('user', 'notes/a.txt', false, 'two', true, 'ignored') "
        "cpp:saveTextResource('user', 'notes/b.txt', false, 'b')");
    EXPECT_EQ(fServices->read("user", "notes/a.txt"), std::string("one\0two", 7));
    EXPECT_EQ(first("return cpp:getFullPath('user', 'notes/a.txt', false, true, false)"),
              LuaValue(fServices->folder("user") + "/notes/a.txt"));

    // The list is not a return value: the call returns nothing and leaves the names in the global
    // _getFlatFileListReturn, which the next script reads.
    EXPECT_TRUE(run("return cpp:getFlatFileList('user', 'txt')").empty());
    EXPECT_EQ(first("return table.concat(_getFlatFileListReturn, ',')"), LuaValue("a.txt,b.txt"));
    // With these flags the entries keep their folder, and the request is recorded as "force"
    // instead of "flat".
    run("cpp:getFlatFileList('user', 'txt', false, true, true)");
    EXPECT_EQ(first("return table.concat(_getFlatFileListReturn, ',')"), LuaValue("notes/a.txt,notes/b.txt"));
    // A search without matches must replace the global with an empty table; otherwise the script
    // would still see the two names of the previous call. next() would raise if the global were
    // nil.
    run("cpp:getFlatFileList('user', 'none')");
    EXPECT_EQ(first("return next(_getFlatFileListReturn) == nil"), LuaValue(true));
    EXPECT_EQ(fServices->fListRequests,
              (std::vector<std::string>{"user txt flat", "user txt force", "user none flat"}));

    // Flags left out count as false, so the first scan is recorded with the domain alone.
    run("cpp:scanDomain('app') cpp:scanDomain('app', true) cpp:scanDomain('luasystem', false, true)");
    EXPECT_EQ(fServices->fScans, (std::vector<std::string>{"app", "app force", "luasystem further"}));

    run("cpp:removeResource('user', 'notes/b.txt', false)");
    EXPECT_FALSE(fServices->exists("user", "notes/b.txt"));
    fServices->fRestarted = true;
    EXPECT_EQ(first("return cpp:hasRestarted('ignored')"), LuaValue(true));
}

TEST_F(ResourceMethods, SaveTableResourceStoresAChunkThatGivesTheTableBack)
{
    // The table is passed as the source text of a Lua expression, not as a Lua table; the method
    // compiles it and stores the compiled chunk.
    run("cpp:saveTableResource('user', 't.bin', false, '{a=1, nested={\"x\", true}, [\"k e y\"]=2.5}')");
    const std::string chunk = fServices->read("user", "t.bin");
    // The explicit length keeps the zero bytes in the string. The header of a precompiled chunk
    // depends on type sizes and byte order, so this expectation ties the test to builds that share
    // them.
    const std::string header("\x1b\x4c\x75\x61\x51\x00\x01\x04\x08\x04\x08\x00", 12);
    ASSERT_GE(chunk.size(), header.size());
    EXPECT_EQ(chunk.substr(0, 12), header);
    // The chunk name is in the file only because debug information is kept; a stripped chunk
    // carries no source name.
    EXPECT_NE(chunk.find("Diluculum Lua chunk"), std::string::npos);
    const std::string path = fServices->folder("user") + "/t.bin";
    EXPECT_EQ(first("local t = dofile('" + path + "') return t.a == 1 and t.nested[1] == 'x' and t.nested[2] and "
                    "t['k e y'] == 2.5"),
              LuaValue(true));
    // Not run at save time: a call in the expression happens only when the chunk runs.
    run("calls = 0 function count() calls = calls + 1 return calls end "
        "cpp:saveTableResource('user', 'c.bin', false, '{count()}')");
    EXPECT_EQ(first("return calls"), LuaValue(0));

    const std::string message = errorOf("cpp:saveTableResource('user', 'bad.bin', false, '{a=')");
    EXPECT_EQ(message.rfind("Error found when calling 'saveTableResource': [string \"Diluculum Lua chunk\"]:1:", 0), 0u)
        << message;
    // Compiling comes before saving, so a syntax error leaves no file.
    EXPECT_FALSE(fServices->exists("user", "bad.bin"));
}

TEST_F(ResourceMethods, FailuresOfTheServicesReachTheScript)
{
    // Both calls have valid arguments and '{}' compiles, so the only thing left to fail is the
    // save. Its text reaches the script unchanged after the prefix.
    fServices->fFailSaves = true;
    EXPECT_EQ(errorOf("cpp:saveTextResource('user', 'x.txt', false, 'x')"),
              "Error found when calling 'saveTextResource': disk full");
    EXPECT_EQ(errorOf("cpp:saveTableResource('user', 'x.bin', false, '{}')"),
              "Error found when calling 'saveTableResource': disk full");
}
