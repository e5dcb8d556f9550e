// HTTP from scripts against a server of the test on 127.0.0.1: tries with a delay, a server that
// fails twice before it answers, methods and fields, and raw curl handles with their digest checks.

#include "ProcsTestSupport.h"

#include "tavrin/net/CurlBridge.h"

using namespace ProcsTest;
using QVR::Test::cLocalHttpServer;

namespace
{
    // Sends requests from Lua to servers on the local machine and compares what the script
    // receives with what the server recorded. The httpRequest tests go through request(), which
    // joins status code and body into one text; a code of 0 means that no HTTP answer came. The
    // curl tests work with numbered handles that are created, given options and then performed,
    // which uses them up. The log is captured where the number of tries or the hiding of secrets
    // matters.
    class HttpProcs : public cProcsTest
    {
    protected:
        void SetUp() override
        {
            cProcsTest::SetUp();
            setInfoTraceEnabled(true);
            fServer.addFile("answer.txt", "the answer");
        }
        void TearDown() override
        {
            setInfoTraceEnabled(false);
            // Switched off here too, so a test that turned it on leaves nothing behind for the
            // next one.
            setTraceEnabled(false);
            cProcsTest::TearDown();
        }

        // "code|text" of an httpRequest with the Lua argument text after the url.
        std::string request(const std::string& iUrl, const std::string& iRest)
        {
            // The address is quoted, but iRest is pasted in as Lua source and must be a valid
            // argument list: method, fields, bearer token, JSON flag, number of tries and delay in
            // milliseconds, of which the later ones may be left out.
            return text("local code, body = cpp:proc('httpRequest', " + luaQuoted(iUrl) + ", " + iRest +
                        ") return code .. '|' .. body");
        }

        // A port nobody listens on: that of a server that has gone.
        static uint16_t closedPort()
        {
            // The port is read before the local server is destroyed on return, after which nothing
            // of the test listens there.
            cLocalHttpServer gone;
            return gone.port();
        }

        static size_t countOf(const QVR::Test::cCapturedLog& iLog, const std::string& iPart)
        {
            size_t count = 0;
            // Adds 1 for a line that contains the part and 0 otherwise, so a line that contains it
            // twice still counts once.
            for (const std::string& line : iLog.lines())
                count += line.find(iPart) != std::string::npos;
            return count;
        }

        cLocalHttpServer fServer;
    };
}

TEST_F(HttpProcs, RetriesUntilTheServerAnswers)
{
    QVR::Test::cCapturedLog log;
    // The server fails the first two requests and answers the third, which is the last of the
    // three tries allowed.
    const std::string answer =
        request(fServer.url("/flaky/answer.txt?fail=2"), "'GET', {b = '2', a = 'x y', token = 'abc'}, '', false, 3, 100");
    EXPECT_EQ(answer, "200|the answer");
    const auto tries = fServer.requestsTo("/flaky/");
    // Two failures and one answer. The address already has a query, so the fields are joined to it
    // with & and not with ?, and the space in 'x y' is sent as %20.
    ASSERT_EQ(tries.size(), 3u);
    // Every try sends the same address; the fields in the byte order of their names.
    for (const auto& sent : tries)
        EXPECT_EQ(sent.fTarget, "/flaky/answer.txt?fail=2&a=x%20y&b=2&token=abc");
    // Only failed tries write this line, so three requests leave two of them. The second is
    // numbered 2/3 and has the code 0 because no HTTP answer arrived.
    EXPECT_EQ(countOf(log, "doHttpRequest failed: try ("), 2u);
    EXPECT_EQ(countOf(log, "doHttpRequest failed: try (2/3), rc: 0, r: ConnectionFailed: "), 1u);
    // The query, which may carry secrets, stays out of the log.
    EXPECT_FALSE(log.contains("token=abc")) << log.text();
}

TEST_F(HttpProcs, UnreachableServerUsesEveryTry)
{
    const std::string url = "http://127.0.0.1:" + std::to_string(closedPort()) + "/nothing";
    QVR::Test::cCapturedLog log;
    // A steady clock is used because a change of the system time would distort the measured waits.
    auto start = std::chrono::steady_clock::now();
    const std::string failed = request(url, "'GET', {}, '', false, 3, 200");
    const auto took = std::chrono::steady_clock::now() - start;
    // When all tries fail, the script gets the code 0 and the reason in place of the body, not a
    // Lua error.
    EXPECT_EQ(failed.rfind("0|ConnectionFailed: ", 0), 0u) << failed;
    EXPECT_EQ(countOf(log, "doHttpRequest failed: try ("), 3u);
    EXPECT_GE(took, std::chrono::milliseconds(400));  // two waits between three tries

    start = std::chrono::steady_clock::now();
    // One try with a delay of 60 s: a wait after the failure would go well past the 30 s allowed.
    EXPECT_EQ(request(url, "'GET', {}, '', false, 1, 60000").rfind("0|ConnectionFailed: ", 0), 0u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));  // no wait after the last
    // With zero tries nothing is sent, so there is no failure to report either and the text stays
    // empty.
    EXPECT_EQ(request(url, "'GET', {}, '', false, 0"), "0|");
}

TEST_F(HttpProcs, AnswerCodesMethodsAndFields)
{
    EXPECT_EQ(request(fServer.url("/status/404"), "'GET', {}, '', false, 3, 1000"),
              "404|<html><body><h1>404</h1>Nothing here.</body></html>");
    // A 404 is an answer, not a failed try, so one request is made although three were allowed.
    EXPECT_EQ(fServer.requestsTo("/status/404").size(), 1u);

    // POST and PUT are recognised in any mix of cases; other names, among them delete and the
    // empty string, are sent as GET.
    const std::pair<std::string, std::string> methods[] = {
        {"POST", "POST"}, {"Put", "PUT"}, {"get", "GET"}, {"delete", "GET"}, {"", "GET"}};
    for (const auto& [given, sent] : methods)
    {
        const std::string answer = request(fServer.url("/echo"), "'" + given + "', {name = 'value'}");
        EXPECT_NE(answer.find("\"method\":\"" + sent + "\""), std::string::npos) << given << ": " << answer;
    }
    // Field names and values must both be strings. A number as name or a boolean as value is
    // refused before anything goes out, so this count must not change.
    const size_t before = fServer.requests().size();
    EXPECT_NE(procError("'httpRequest', " + luaQuoted(fServer.url("/echo")) + ", 'GET', {[1] = 'x'}")
                  .find("'string' was expected but 'number'"),
              std::string::npos);
    EXPECT_NE(procError("'httpRequest', " + luaQuoted(fServer.url("/echo")) + ", 'GET', {a = true}")
                  .find("'string' was expected but 'boolean'"),
              std::string::npos);
    EXPECT_EQ(fServer.requests().size(), before);
}

TEST_F(HttpProcs, BearerAndJsonOverTlsAndAsAJob)
{
    cLocalHttpServer secure(true);
    // The job's get returns code and body as two results, just as the direct call does.
    const std::string answer = text("local id = cpp:proc({proc = 'httpRequest', async = true, modelPrefix = 'H'}, " +
                                    luaQuoted(secure.url("/echo")) +
                                    ", 'GET', {}, 'tok', true) local code, body = cpp:proc('runProcHandle', id, 'get') "
                                    "return code .. '|' .. body");
    EXPECT_EQ(answer.rfind("200|", 0), 0u) << answer;
    const auto sent = secure.requestsTo("/echo");
    ASSERT_EQ(sent.size(), 1u);
    // The token argument becomes the Authorization header, and the flag after it asks for JSON
    // through Accept.
    EXPECT_EQ(sent[0].header("authorization"), "Bearer tok");
    EXPECT_EQ(sent[0].header("accept"), "application/json");
}

TEST_F(HttpProcs, StopEndsTheTriesOfAJob)
{
    const std::string url = "http://127.0.0.1:" + std::to_string(closedPort()) + "/nothing";
    const auto start = std::chrono::steady_clock::now();
    // A hundred tries have 99 waits between them, 495 s in all, far more than the 120 s allowed
    // below.
    const std::string stopped =
        text("local id = cpp:proc({proc = 'httpRequest', async = true, modelPrefix = 'S'}, " + luaQuoted(url) +
             ", 'GET', {}, '', false, 100, 5000) return tostring(cpp:proc('runProcHandle', id, 'stop', 60000))");
    EXPECT_EQ(stopped, "true");
    // A hundred tries 5 s apart would take minutes: the stop ends the waits between them.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(120));
}

TEST_F(HttpProcs, CurlHandlesArePerformedOnce)
{
    // Handles are numbered from 1 upwards. The first is performed here; the second stays open for
    // the refused calls.
    EXPECT_EQ(text("return cpp:proc('curlCreateHandle')"), "1");
    EXPECT_EQ(text("return cpp:proc('curlCreateHandle')"), "2");
    lua("cpp:proc('curlSetOption', 1, 'URL', " + luaQuoted(fServer.url("/files/answer.txt")) + ")");
    lua("cpp:proc('curlSetOption', 1, 'FOLLOWLOCATION', 1)");
    EXPECT_EQ(text("local code, body = cpp:proc('curlPerform', 1, {}) return code .. '|' .. body"), "200|the answer");

    // The order matters: handle 1 is already used up, while handle 2 must survive each refused
    // call so that the next row reaches its own error. The perform call without a table therefore
    // fails before it takes the handle away.
    const std::pair<std::string, std::string> refused[] = {
        {"'curlPerform', 1, {}", "unknown curl handle"},
        {"'curlSetOption', 1, 'URL', 'x'", "invalid unordered_map<K, T> key"},
        {"'curlSetOption', 2, 'URL'", "invalid vector subscript"},
        {"'curlPerform', 2", "invalid vector subscript"},
        {"'curlSetOption', 2, 'NO_SUCH_OPTION', 1", "NO_SUCH_OPTION"},
        {"'curlSetOption', 2, 'URL', 5", "Invalid type for curl option URL"},
        {"'curlSetOption', 2, 'TIMEOUT', true", "'number' was expected"},
    };
    for (const auto& [call, message] : refused)
        EXPECT_NE(procError(call).find(message), std::string::npos) << call << ": " << procError(call);

    // A bad perform table is found after the handle has left the table.
    EXPECT_NE(procError("'curlPerform', 2, {headers = 'x'}").find("'table' was expected"), std::string::npos);
    EXPECT_NE(procError("'curlPerform', 2, {}").find("unknown curl handle"), std::string::npos);
    EXPECT_EQ(text("return cpp:proc('curlCreateHandle')"), "3");  // ids are never reused
}

TEST_F(HttpProcs, CurlDigestsHeadersAndTargets)
{
    const std::string user = domainFolder("user");
    const std::string body = "the answer";
    // The digests given to curlPerform are the SHA-256 of the bytes, written in Base64.
    const std::string digest = QVR::sha256Base64(body.data(), body.size());
    // Each call makes a handle of its own, since performing uses it up. pcall turns a failure into
    // text; its second result is then the error message, which is why the variable code is printed
    // in that case.
    auto perform = [&](const std::string& iTarget, const std::string& iTable) {
        return text("local id = cpp:proc('curlCreateHandle') cpp:proc('curlSetOption', id, 'URL', " +
                    luaQuoted(fServer.url(iTarget)) + ") local ok, code, body = pcall(cpp.proc, cpp, 'curlPerform', id, " +
                    iTable + ") if not ok then return 'error: ' .. tostring(code) end return code .. '|' .. body");
    };

    // The old file is there to show that a download with the wrong digest does not overwrite it.
    writeFile(user + "Saved/kept.txt", "old content");
    EXPECT_NE(perform("/files/answer.txt", "{saveDomain = 'user', savePath = 'Saved/kept.txt', saveHash = 'AAAA'}")
                  .find("hash mismatch on downloaded file"),
              std::string::npos);
    EXPECT_EQ(readFile(user + "Saved/kept.txt"), "old content");
    // The same call with the right digest replaces the file and still returns the body to the
    // script.
    EXPECT_EQ(perform("/files/answer.txt", "{saveDomain = 'user', savePath = 'Saved/kept.txt', saveHash = " +
                                              luaQuoted(digest) + "}"),
              "200|the answer");
    EXPECT_EQ(readFile(user + "Saved/kept.txt"), body);
    EXPECT_EQ(perform("/files/answer.txt", "{saveDomain = 'user'}"), "200|the answer");  // nothing saved

    writeFile(user + "Upload/part.bin", "upload me");
    const size_t before = fServer.requestsTo("/echo").size();
    EXPECT_NE(perform("/echo", "{sendDomain = 'user', sendPath = 'Upload/part.bin', sendHash = 'wrong'}")
                  .find("fSendHash does not match actual hash"),
              std::string::npos);
    // The file's digest is compared before sending, so a mismatch produces no request at all.
    EXPECT_EQ(fServer.requestsTo("/echo").size(), before);
    // Without sendHash the file goes out unchecked against any digest.
    const std::string sent = perform("/echo", "{sendDomain = 'user', sendPath = 'Upload/part.bin', headers = "
                                              "{'X-One: 1', 'X-Two: 2', [4] = 'X-Four: 4'}}");
    EXPECT_NE(sent.find("\"body\":\"upload me\""), std::string::npos) << sent;
    const auto echoed = fServer.requestsTo("/echo");
    ASSERT_EQ(echoed.size(), before + 1);
    EXPECT_EQ(echoed.back().header("x-one"), "1");
    EXPECT_EQ(echoed.back().header("x-two"), "2");
    // The headers are read as a list from 1 up to the first gap. Entry 3 is missing, so reading
    // ends after 2 and the entry at 4 is not sent.
    EXPECT_FALSE(echoed.back().hasHeader("x-four"));
}

TEST_F(HttpProcs, VerboseRedactsBearer)
{
    QVR::Test::cCapturedLog log;
    setTraceEnabled(true);
    // Both headers carry the same secret, so one search of the log covers the token and the
    // cookie.
    const std::string answer = text(
        "local id = cpp:proc('curlCreateHandle') cpp:proc('curlSetOption', id, 'URL', " +
        luaQuoted(fServer.url("/files/answer.txt")) + ") cpp:proc('curlSetOption', id, 'VERBOSE', 1) "
        "local code, body = cpp:proc('curlPerform', id, {headers = {'Authorization: Bearer secret123', "
        "'Cookie: session=secret123'}}) return code .. '|' .. body");
    setTraceEnabled(false);
    EXPECT_EQ(answer, "200|the answer");
    // The hiding applies to the log only: the server must receive the real token.
    EXPECT_EQ(fServer.requestsTo("/files/answer.txt").back().header("authorization"), "Bearer secret123");
    // Without this check an empty log would pass the next one and prove nothing.
    EXPECT_TRUE(log.contains("Authorization")) << "no verbose header trace was logged";
    EXPECT_FALSE(log.contains("secret123")) << log.text();
}
