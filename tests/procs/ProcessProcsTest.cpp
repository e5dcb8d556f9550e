// Programs run by scripts: subprocesses with their output and exit codes, argument vectors that no
// shell sees, large outputs on both streams, starts through the launcher, the thread priority and
// the keep-awake requests.

#include "ProcsTestSupport.h"

#include "platform/os/KeepAwake.h"
#include "platform/os/ProcessInfo.h"
#include "platform/os/ProcessLauncher.h"
#include "platform/os/ThreadSystem.h"

#include <future>

using namespace ProcsTest;
namespace fs = std::filesystem;

namespace
{
    // Runs script procedures that start programs or change system settings. Subprocess tests use
    // the real child program and compare what comes back through Lua, while the launcher and
    // keep-awake tests install a fake that records requests. Each fake is a local object set
    // through a global setter, so the previous one must be put back before the test function
    // returns.
    class ProcessProcs : public cProcsTest
    {
    protected:
        // runSubprocess of the child program with the Lua argument table text; "out|err" or the error.
        std::string run(const std::string& iArgs, const std::string& iMore = "")
        {
            // pcall turns a raised error into ordinary text, so success and failure can be
            // compared as strings. iMore is pasted right after the argument table and therefore
            // has to begin with a comma.
            return text("local ok, out, err = pcall(cpp.proc, cpp, 'runSubprocess', {command = " +
                        luaQuoted(PROCS_CHILD) + ", searchPath = false, args = " + iArgs + iMore +
                        "}) if not ok then return 'error: ' .. tostring(out) end return out .. '|' .. err");
        }
    };
}

TEST_F(ProcessProcs, OutputsAndExitCodes)
{
    // All the children run while this array is being built; the loop below only compares. The
    // stdin case gives its length, 8 + 1 + 8 + 1 + 3 = 21, because a plain literal would stop at
    // the embedded null.
    const std::pair<std::string, std::string> cases[] = {
        {run("{'exit', '0', 'word', ''}"), "word|"},
        {run("{'exit', '0', 'out', 'err'}"), "out|err"},
        {run("{'exit', '3', 'out', 'trouble'}", ", checkExitCode = false"), "out|trouble"},
        // Each value is one argument, spaces and shell characters included; keys after a gap are not read.
        {run("{'args', 'a', 'b c', '$(touch pwned)', '*', ';'}"), "a\nb c\n$(touch pwned)\n*\n;\n|"},
        {run("{[1] = 'args', [2] = 'first', [4] = 'after a gap'}"), "first\n|"},
        {run("{'cat'}", ", stdin = 'line one\\nline two\\0end'"), std::string("line one\nline two\0end", 21) + "|"},
    };
    for (const auto& [result, expected] : cases)
        EXPECT_EQ(result, expected);
    // A shell would have run the touch command and left this file in the current directory.
    EXPECT_FALSE(fs::exists("pwned"));

    // Without checkExitCode = false a non-zero exit raises an error, which carries the code and
    // the stderr text.
    const std::string failed = run("{'exit', '3', 'out', 'trouble'}");
    EXPECT_NE(failed.find("Subprocess returned exit code 3, with stderr: trouble"), std::string::npos) << failed;
}

TEST_F(ProcessProcs, CommandLookupAndBadOptions)
{
    // searchPath is left out, so the bare name is looked up. The inner parentheses keep only the
    // first result, the standard output.
    EXPECT_EQ(text("return (cpp:proc('runSubprocess', {command = 'echo', args = {'from', 'PATH'}}))"), "from PATH\n");
    const std::pair<std::string, std::string> refused[] = {
        {"'runSubprocess', {args = {'x'}}", "runSubprocess: missing command"},
        {"'runSubprocess', {command = 'qvr-no-such-program-anywhere'}", "qvr-no-such-program-anywhere"},
        {"'runSubprocess', {command = '/no/such/program', searchPath = false}", ""},
        {"'runSubprocess', {command = 'echo', args = 'x'}", "'table' was expected"},
        {"'runSubprocess', {command = 'echo', searchPath = 'yes'}", "'boolean' was expected"},
        {"'runSubprocess', 'echo'", "'table' was expected"},
        {"'setPriority', 'High'", "setPriority() No such priority High"},
        {"'execute', 'open', 'user', 'x.txt'", "Error: systemExecute expected 'exe', 'web' or 'file'"},
    };
    for (const auto& [call, message] : refused)
    {
        // procError returns "(no error)" when the call succeeds, so that is ruled out before the
        // message is compared.
        const std::string error = procError(call);
        EXPECT_NE(error, "(no error)") << call;
        EXPECT_NE(error.find(message), std::string::npos) << call << ": " << error;
    }
}

TEST_F(ProcessProcs, LargeStderrNoDeadlock)
{
    const auto start = std::chrono::steady_clock::now();
    // One MiB on each stream is far more than a pipe usually buffers, so both must be drained
    // together: reading one to its end first would leave the child stuck writing the other. The
    // two find calls prove that no byte landed in the wrong stream. Counting inside Lua keeps the
    // returned text short.
    const std::string sizes = text("local out, err = cpp:proc('runSubprocess', {command = " + luaQuoted(PROCS_CHILD) +
                                   ", searchPath = false, args = {'spew', '1048576', '1048576'}}) "
                                   "return #out .. ' ' .. #err .. ' ' .. tostring(out:find('[^o]') == nil) .. ' ' .. "
                                   "tostring(err:find('[^e]') == nil)");
    EXPECT_EQ(sizes, "1048576 1048576 true true");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));

    // A large input is written while the outputs are read.
    const std::string echoed =
        text("local input = string.rep('0123456789abcdef', 65536) local out = cpp:proc('runSubprocess', {command = " +
             luaQuoted(PROCS_CHILD) + ", searchPath = false, args = {'cat'}, stdin = input}) return tostring(out == input)");
    // The input is 16 * 65536 = 1048576 bytes, and the comparison is made in Lua so that only
    // "true" or "false" comes back.
    EXPECT_EQ(echoed, "true");

    // A child that does not read its input: the unread rest is no failure of ours.
    EXPECT_EQ(text("return (cpp:proc('runSubprocess', {command = " + luaQuoted(PROCS_CHILD) +
                   ", searchPath = false, args = {'exit', '0', 'early', ''}, stdin = string.rep('x', 4194304)}))"),
              "early");
}

TEST_F(ProcessProcs, RunsAsAJob)
{
    // With async = true the call returns a job id instead of the output; 'get' on that id then
    // delivers the result.
    const std::string result = text("local id = cpp:proc({proc = 'runSubprocess', async = true, modelPrefix = 'P'}, "
                                    "{command = " + luaQuoted(PROCS_CHILD) + ", searchPath = false, "
                                    "args = {'exit', '0', 'from the job', ''}}) return cpp:proc('runProcHandle', id, 'get')");
    EXPECT_EQ(result, "from the job");
}

TEST_F(ProcessProcs, ExecuteGoesThroughTheLauncher)
{
    QVR::OS::cFakeProcessLauncher launcher;
    // The setter hands back the launcher that was active, which is needed to restore it.
    QVR::OS::iProcessLauncher* previous = QVR::OS::setProcessLauncher(&launcher);
    // For 'web' the domain argument plays no part: an unknown one is accepted and the address
    // reaches the launcher unchanged.
    EXPECT_EQ(text("return cpp:proc('execute', 'web', 'no-such-domain', 'https://example.invalid/page?a=1')"), "true");
    writeFile(domainFolder("user") + "Docs/readme.txt", "read me");
    EXPECT_EQ(text("return cpp:proc('execute', 'file', 'user', 'Docs/readme.txt')"), "true");
    const std::string program = domainFolder("user") + "Tools/tool";
    writeFile(program, "#!/bin/sh\n");
    fs::permissions(program, fs::perms::owner_all);
    EXPECT_EQ(text("return cpp:proc('execute', 'exe', 'user', 'Tools/tool', '--name \"two words\" $(id)')"), "true");
    // Restored before the assertions, because a failing ASSERT returns at once and would leave the
    // global pointer aimed at a destroyed local.
    QVR::OS::setProcessLauncher(previous);

    const auto requests = launcher.getRequests();
    // Stops here on a wrong count, since the indexed reads below would otherwise run past the end.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].fKind, QVR::OS::cFakeProcessLauncher::eStart_DefaultHandler);
    EXPECT_EQ(requests[0].fTarget, "https://example.invalid/page?a=1");
    // Domain and relative path have been resolved to a full file path.
    EXPECT_EQ(requests[1].fTarget, domainFolder("user") + "Docs/readme.txt");
    EXPECT_EQ(requests[2].fKind, QVR::OS::cFakeProcessLauncher::eStart_Program);
    EXPECT_EQ(requests[2].fTarget, program);
    // The single argument string is split into a vector: quotes group "two words" and are dropped,
    // and $(id) stays literal text.
    EXPECT_EQ(requests[2].fArguments, (std::vector<std::string>{"--name", "two words", "$(id)"}));
}

TEST_F(ProcessProcs, PriorityOfTheCallingThreadAndKeepAwake)
{
    // On a thread of its own: an ordinary user cannot raise a lowered priority again.
    const int base = QVR::OS::processNiceValue();
    // Starts as a value that matches neither outcome, so the later check passes only if the
    // realtime call really returned.
    std::string realtimeError = "?";
    // launch::async forces a new thread, and get() waits for it, so the locals captured by
    // reference are complete when they are read.
    const int lowered = std::async(std::launch::async, [&] {
                            Lua::LuaValueList results;
                            // The argument list begins with the procedure's own name; the real
                            // arguments follow it.
                            fWindow->proc("setPriority", {Lua::LuaValue("setPriority"), Lua::LuaValue("low")}, results);
                            int nice = 0;
                            QVR::OS::getThreadNiceValue(QVR::OS::currentThreadId(), nice);
                            try
                            {
                                fWindow->proc("setPriority", {Lua::LuaValue("setPriority"), Lua::LuaValue("realtime")},
                                              results);
                                realtimeError = "";
                            }
                            catch (const std::exception& error)
                            {
                                realtimeError = error.what();
                            }
                            return nice;
                        }).get();
    // Low adds 5 to the nice value, capped at 19: a base of 0 gives 5, a base of 16 gives 19 and
    // not 21.
    EXPECT_EQ(lowered, std::min(base + 5, 19));
    EXPECT_EQ(realtimeError, "");  // refused by the system: logged, not raised

    QVR::OS::cFakeKeepAwake keepAwake;
    QVR::OS::iKeepAwake* previous = QVR::OS::setKeepAwake(&keepAwake);
    lua("cpp:proc('setPreventSleep', true) cpp:proc('setPreventSleep', false)");
    // A number is not accepted as a boolean. The call is made while the fake is still installed,
    // so any request it caused would appear in the list below.
    const std::string error = procError("'setPreventSleep', 1");
    QVR::OS::setKeepAwake(previous);
    using namespace QVR::OS;
    // The order matters as well as the flags: the final request is Continuous alone, with no
    // sleep-blocking flag left in it.
    EXPECT_EQ(keepAwake.getCalls(),
              (std::vector<uint32_t>{kExecutionState_Continuous | kExecutionState_SystemRequired |
                                         kExecutionState_AwayModeRequired,
                                     kExecutionState_Continuous | kExecutionState_SystemRequired,
                                     kExecutionState_Continuous}));
    EXPECT_NE(error.find("'boolean' was expected"), std::string::npos);
}
