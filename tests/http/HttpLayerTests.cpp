// The HTTP layer against a real server on 127.0.0.1: what goes over the wire, what comes back, and
// what reaches the logs.

#include "FakeTavrinGlobals.h"
#include "LocalHttpServer.h"
#include "ScopedEnvironment.h"
#include "TestSupport.h"
#include "tavrin/net/TavrinHTTP.h"
#include "tavrin/net/TransferLimits.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace QVR::Test;

namespace
{
    // Restores the trace switches a test turned on.
    class cScopedTrace
    {
    public:
        // Sets both switches at once, so a test states the whole trace state it needs in one
        // place.
        cScopedTrace(bool iTrace, bool iInfoTrace)
        {
            setTraceEnabled(iTrace);
            setInfoTraceEnabled(iInfoTrace);
        }
        ~cScopedTrace()
        {
            // Both switches go to false whatever they were before, so a second instance inside the
            // scope of a first would end the first one's tracing too.
            setTraceEnabled(false);
            setInfoTraceEnabled(false);
        }
    };

    // Each test gets a new fixture: its own temporary "app" folder with the test CA's bundle, a
    // services object over it, and a plain http server. The members depend on each other in the
    // order they are declared, and they are destroyed in the reverse order, so the server stops
    // before the services factory is put back.
    class HttpLayer : public ::testing::Test
    {
    protected:
        HttpLayer()
            : fAppFolder(makeTempDir()), fGlobals(cFakeTavrinGlobals::trustingTestCa(fAppFolder)), fScope(fGlobals)
        {
        }

        // The server's picture of the request it answered.
        static nlohmann::json echoed(int32_t iCode, const std::string& iResponse)
        {
            // iResponse has to stay a reference. Callers write echoed(doHttpRequest(response,
            // ...), response), and C++ does not fix the order in which the two arguments are
            // evaluated; by reference, the text is read only here, after the request has filled
            // it.
            EXPECT_EQ(200, iCode) << iResponse;
            // The last argument turns exceptions off: text that is not JSON gives a discarded
            // value, which the next check reports together with the text itself.
            const nlohmann::json parsed = nlohmann::json::parse(iResponse, nullptr, false);
            EXPECT_FALSE(parsed.is_discarded()) << iResponse;
            return parsed;
        }

        // Declared first because the initializer of fGlobals reads it.
        std::string fAppFolder;
        std::shared_ptr<cFakeTavrinGlobals> fGlobals;
        cScopedTavrinGlobals fScope;
        // Speaks plain http; tests that need TLS make a server of their own with
        // cLocalHttpServer(true).
        cLocalHttpServer fServer;
    };
}

// Compares the raw request target, which the server echoes undecoded, so a change in escaping
// shows even where both forms decode to the same value.
TEST_F(HttpLayer, GetFieldsBecomeTheQuery)
{
    struct tCase
    {
        const char* fName;
        std::string fPathAndQuery;
        cHTTPRequest::tFields fFields;
        std::string fExpectedTarget;
    };
    // A URL without a query gets "?dummy=0" first, so that each field can follow with "&": the
    // fields a=1 and b="x y" give "?dummy=0&a=1&b=x%20y". With a query already there, or without
    // fields, no dummy appears. The plus has to leave as %2B, since form decoding reads a bare
    // plus as a blank. The "ü" is expected as its two UTF-8 bytes, C3 BC.
    const tCase cases[] = {
        {"no fields", "/echo", {}, "/echo"},
        {"fields, no query", "/echo", {{"a", "1"}, {"b", "x y"}}, "/echo?dummy=0&a=1&b=x%20y"},
        {"fields after a query", "/echo?k=v", {{"a", "1"}, {"b", "x y"}}, "/echo?k=v&a=1&b=x%20y"},
        {"blank and plus in the URL", "/echo?q=a b+c", {}, "/echo?q=a%20b%2Bc"},
        {"fields are escaped", "/echo", {{"n&m", "1=2/ü"}}, "/echo?dummy=0&n%26m=1%3D2%2F%C3%BC"},
    };
    for (const tCase& c : cases)
    {
        SCOPED_TRACE(c.fName);
        std::string response;
        const nlohmann::json request =
            echoed(doHttpRequest(response, cHTTPRequest(fServer.url(c.fPathAndQuery), c.fFields), 10), response);
        EXPECT_EQ("GET", request["method"]);
        EXPECT_EQ(c.fExpectedTarget, request["target"]);
    }
}

TEST_F(HttpLayer, PostSendsAMultipartForm)
{
    std::string response;
    const cHTTPRequest post(fServer.url("/echo"), {{"user", "alice"}, {"note", "a b&c"}}, eHTTPMethod_post);
    const nlohmann::json request = echoed(doHttpRequest(response, post, 10), response);
    EXPECT_EQ("POST", request["method"]);
    // Only the start is compared, because the multipart type is followed by a boundary that the
    // test cannot know beforehand.
    EXPECT_EQ(0u, request["headers"]["content-type"].get<std::string>().rfind("multipart/form-data", 0));
    const std::string body = request["body"];
    // In a multipart part a blank line divides the headers from the value, so this text ties each
    // value to its field name. The second value, "a b&c", has to arrive as it is: multipart values
    // are not percent-encoded.
    EXPECT_NE(std::string::npos, body.find("name=\"user\"\r\n\r\nalice\r\n"));
    EXPECT_NE(std::string::npos, body.find("name=\"note\"\r\n\r\na b&c\r\n"));

    // Without fields it is still a POST.
    const nlohmann::json empty =
        echoed(doHttpRequest(response, cHTTPRequest(fServer.url("/echo"), {}, eHTTPMethod_post), 10), response);
    EXPECT_EQ("POST", empty["method"]);
}

// Every field value is a string on the C++ side, so these cases settle which ones become another
// JSON type: exactly "true" and "false" and a whole object do, whereas "1" stays the string "1".
TEST_F(HttpLayer, PutSendsAJsonBody)
{
    struct tCase
    {
        const char* fName;
        cHTTPRequest::tFields fFields;
        std::string fExpectedBody;
    };
    // The last case starts with a brace and holds a complete object, but text follows it. Copied
    // through unquoted, {"a":1}, "admin": true would close the value early and add a second member
    // named admin to the body; quoted, it remains the single value of "v".
    const tCase cases[] = {
        {"numbers are strings, booleans and objects pass through",
         {{"n", "1"}, {"flag", "true"}, {"obj", "{\"x\":2}"}},
         "{\"n\":\"1\",\"flag\":true,\"obj\":{\"x\":2}}"},
        {"false and an empty body", {{"b", "false"}}, "{\"b\":false}"},
        {"no fields", {}, "{}"},
        {"quotes and backslashes are escaped", {{"q", "say \"hi\"\\"}}, "{\"q\":\"say \\\"hi\\\"\\\\\"}"},
        {"a brace that opens no object stays a string",
         {{"v", "{\"a\":1}, \"admin\": true"}},
         "{\"v\":\"{\\\"a\\\":1}, \\\"admin\\\": true\"}"},
    };
    for (const tCase& c : cases)
    {
        SCOPED_TRACE(c.fName);
        std::string response;
        const nlohmann::json request =
            echoed(doHttpRequest(response, cHTTPRequest(fServer.url("/echo"), c.fFields, eHTTPMethod_put), 10),
                   response);
        EXPECT_EQ("PUT", request["method"]);
        EXPECT_EQ("application/json", request["headers"]["content-type"]);
        // The body is compared as text, not as parsed JSON, so the order of the fields and the
        // absence of blanks count as well.
        EXPECT_EQ(c.fExpectedBody, request["body"]);
        EXPECT_TRUE(nlohmann::json::accept(request["body"].get<std::string>()));
    }
}

// An HTTP code is returned even when it is an error, and a page that came with it is kept. The
// text "ConnectionFailed: " stands in only when there is no body, and the code is 0 only when no
// HTTP answer came.
TEST_F(HttpLayer, AnswersOtherThanSuccess)
{
    struct tCase
    {
        const char* fName;
        std::string fUrl;
        int32_t fExpectedCode;
        std::string fExpectedStart;  // the response text begins with it
    };
    // The refused connection relies on nothing listening on port 1 of the loopback address.
    const tCase cases[] = {
        {"a 2xx keeps its body", fServer.url("/status/201"), 201, "<html><body><h1>201</h1>"},
        {"a 404 page keeps its body", fServer.url("/status/404"), 404, "<html><body><h1>404</h1>"},
        {"an empty error", fServer.url("/empty-status/503"), 503, "ConnectionFailed: "},
        {"a refused connection", "http://127.0.0.1:1/x", 0, "ConnectionFailed: Failed to connect"},
    };
    for (const tCase& c : cases)
    {
        SCOPED_TRACE(c.fName);
        std::string response;
        EXPECT_EQ(c.fExpectedCode, doHttpRequest(response, cHTTPRequest(c.fUrl), 10));
        EXPECT_EQ(0u, response.rfind(c.fExpectedStart, 0)) << response;
    }
    std::string response;
    // The loop compares only the beginning of the text; this repeats the empty 503 to show that
    // nothing follows the prefix, as libcurl itself has no error to report there.
    doHttpRequest(response, cHTTPRequest(fServer.url("/empty-status/503")), 10);
    EXPECT_EQ("ConnectionFailed: ", response);
}

TEST_F(HttpLayer, AnAnswerCutShortIsAFailure)
{
    // 100,000 bytes announced, 1,000 sent: then the connection closes, or nothing more comes.
    fServer.addGeneratedFile("data.bin", 100000);
    struct tCase
    {
        const char* fName;
        std::string fPath;
        std::string fCurlError;
    };
    // 18 is libcurl's code for a partial file and 28 the one for a time-out. The codes are looked
    // for in the log, while the response carries the prefix and the words.
    const tCase cases[] = {
        {"a closed connection", "/drop/data.bin?after=1000", "ConnectionFailed: 18: "},
        {"a stall", "/stall/data.bin?after=1000", "ConnectionFailed: 28: "},
    };
    for (const tCase& c : cases)
    {
        SCOPED_TRACE(c.fName);
        // Made anew for each case, so that the code logged by one case cannot satisfy the check of
        // the next.
        cCapturedLog log;
        std::string response;
        // The shortest time-out, so the stall ends after a second without bytes.
        EXPECT_EQ(0, doHttpRequest(response, cHTTPRequest(fServer.url(c.fPath)), 1));
        EXPECT_EQ(0u, response.rfind("ConnectionFailed: ", 0)) << response;
        // A text longer than the bare prefix shows that a reason follows it, unlike the empty 503
        // above.
        EXPECT_GT(response.size(), std::string("ConnectionFailed: ").size()) << "libcurl's words";
        EXPECT_TRUE(log.contains(c.fCurlError)) << log.text();
    }
}

TEST_F(HttpLayer, AnAnswerThatKeepsComingIsNeverCutButATrickleEnds)
{
    // The least pace kept over 2 seconds instead of 30: an answer at 3,000 bytes a second, four times
    // as long as that, comes whole; one at 200 (never silent for the 1-second silence limit) ends
    // as stalled, and so does a POST whose server answers that slowly.
    QVR::Test::cScopedEnvironment environment;
    // Has to be set before the first request below, which already depends on the shorter window.
    environment.set("QVR_DOWNLOAD_SLOW_SECONDS", "2");
    // At 3,000 bytes a second the server sends 60 bytes every 20 ms and takes about 8 seconds for
    // the 24,000, well beyond both the 1-second limit on silence and the 2-second window, but
    // always above 1,024 bytes a second.
    fServer.addGeneratedFile("steady.bin", 24000);
    // At 200 bytes a second 4 bytes come every 20 ms, so the line is never silent, yet the 5,000
    // bytes would need 25 seconds, far longer than the window in which the pace is judged.
    fServer.addGeneratedFile("trickle.bin", 5000);
    std::string response;
    EXPECT_EQ(200, doHttpRequest(response, cHTTPRequest(fServer.url("/slow/steady.bin?rate=3000")), 1));
    // The comparison is wrapped in EXPECT_TRUE so that a failure prints the size received and not
    // 24,000 bytes of binary data.
    EXPECT_TRUE(response == cLocalHttpServer::generatedContent(0, 24000)) << response.size() << " bytes";

    struct tCase
    {
        const char* fName;
        cHTTPRequest fRequest;
    };
    const tCase cases[] = {
        {"GET", cHTTPRequest(fServer.url("/slow/trickle.bin?rate=200"))},
        {"POST", cHTTPRequest(fServer.url("/slow/trickle.bin?rate=200"), {{"a", "1"}}, eHTTPMethod_postUrlEncoded)},
    };
    for (const tCase& c : cases)
    {
        SCOPED_TRACE(c.fName);
        cCapturedLog log;
        EXPECT_EQ(0, doHttpRequest(response, c.fRequest, 1));
        // The measured pace in the brackets differs from run to run, so only the text before it
        // and, below, its unit are compared.
        EXPECT_EQ(0u, response.rfind("ConnectionFailed: the request stalled: fewer than 1024 bytes per second came "
                                     "for 2 seconds (", 0))
            << response;
        EXPECT_NE(std::string::npos, response.find(" B/s)")) << "the pace that came: " << response;
        EXPECT_TRUE(log.contains("ConnectionFailed: 28: ")) << log.text();
    }
}

TEST_F(HttpLayer, AnAnswerPastTheLimitOfAnAnswerInMemoryEnds)
{
    std::string response;
    // The bound lies 1,000 bytes past the limit, so a client that failed to stop would receive a
    // complete 200 answer and fail the test, where a truly endless body would keep it reading.
    const std::string bound = std::to_string(QVR::kMaxBodyInMemoryBytes + 1000);
    EXPECT_EQ(0, doHttpRequest(response, cHTTPRequest(fServer.url("/endless?upto=" + bound)), 10));
    EXPECT_EQ("ConnectionFailed: the answer went past the 33554432-byte limit of an answer in memory", response);
}

TEST_F(HttpLayer, ARetrySendsTheSameRequest)
{
    const cHTTPRequest request(fServer.url("/empty-status/503?k=v w"), {{"a", "1"}});
    // Kept for comparison after both requests: the fields and the escaping must go into a copy of
    // the URL. Were they written back into the request, the second attempt would carry "a=1" twice
    // and escape the percent sign of "%20" again.
    const std::string urlBefore = request.fUrl;
    std::string first;
    std::string second;
    EXPECT_EQ(503, doHttpRequest(first, request, 10));
    EXPECT_EQ(503, doHttpRequest(second, request, 10));
    EXPECT_EQ(urlBefore, request.fUrl);
    const std::vector<tRecordedRequest> seen = fServer.requestsTo("/empty-status/");
    // An ASSERT, since the lines after it index both entries.
    ASSERT_EQ(2u, seen.size());
    EXPECT_EQ("/empty-status/503?k=v%20w&a=1", seen[0].fTarget);
    EXPECT_EQ(seen[0].fTarget, seen[1].fTarget);
}

TEST_F(HttpLayer, RedirectsAreBoundedAndStayOnTheWeb)
{
    std::string response;
    EXPECT_EQ(302, doHttpRequest(response, cHTTPRequest(fServer.url("/redirect-loop")), 10));
    EXPECT_EQ("ConnectionFailed: Maximum (20) redirects followed", response);
    // The first request and the 20 redirects followed make 21; the answer to the last of them is
    // the 302 that the caller gets.
    EXPECT_EQ(21u, fServer.requestsTo("/redirect-loop").size());

    EXPECT_EQ(302, doHttpRequest(response, cHTTPRequest(fServer.url("/redirect?to=file%3A%2F%2F%2Fetc%2Fpasswd")), 10));
    EXPECT_EQ(0u, response.rfind("ConnectionFailed: ", 0));
    EXPECT_EQ(std::string::npos, response.find("root:"));

    const std::string target = fServer.url("/echo?after=redirect");
    std::string escaped;
    // Escapes the characters with a meaning in a URL, so that the whole target travels as the one
    // value of "to"; the server decodes it again before it writes the Location header.
    for (char c : target)
        escaped += (c == ':' ? std::string("%3A") : c == '/' ? std::string("%2F") : c == '?' ? std::string("%3F")
                    : c == '=' ? std::string("%3D") : std::string(1, c));
    const nlohmann::json request =
        echoed(doHttpRequest(response, cHTTPRequest(fServer.url("/redirect?to=" + escaped)), 10), response);
    EXPECT_EQ("/echo?after=redirect", request["target"]);
}

// The trusted and the untrusted half use the same server and the same two URLs, so only the bundle
// in the "app" folder can make the difference.
TEST_F(HttpLayer, TlsTrustsOnlyTheConfiguredBundle)
{
    cLocalHttpServer tlsServer(true);
    std::string response;
    // The result is dropped, because echoed() itself checks for the 200 and the JSON.
    echoed(doHttpRequest(response, cHTTPRequest(tlsServer.url("/echo")), 10), response);

    // An upper-case scheme is still https, with the peer checked.
    std::string upperCaseUrl = tlsServer.url("/echo");
    upperCaseUrl.replace(0, 5, "HTTPS");
    echoed(doHttpRequest(response, cHTTPRequest(upperCaseUrl), 10), response);

    // Without the bundle the system's store is used, which does not know the test CA.
    const std::string emptyAppFolder = makeTempDir();
    // Replaces the fixture's services object for the rest of the test. As a local it is destroyed
    // before the fixture's own scope, so the two factories are put back in the right order.
    cScopedTavrinGlobals withoutBundle(std::make_shared<cFakeTavrinGlobals>(emptyAppFolder));
    // The upper-case URL has to fail here as well. That it worked above shows only that it
    // connects; the refusal shows that the certificate is checked.
    for (const std::string& url : {tlsServer.url("/echo"), upperCaseUrl})
    {
        SCOPED_TRACE(url);
        EXPECT_EQ(0, doHttpRequest(response, cHTTPRequest(url), 10));
        EXPECT_EQ(0u, response.rfind("ConnectionFailed: ", 0));
        EXPECT_NE(std::string::npos, response.find("certificate")) << response;
    }
}

// Checks the masking at both outputs, libcurl's own log file and the program's log, while the
// server confirms that the real token went over the wire.
TEST_F(HttpLayer, BearerMasked)
{
    const std::string logFolder = makeTempDir();
    // Comes before getLogFilePath, which derives its name from this path: "Test Log.txt" with the
    // section "Curl" gives "Test Curl Log.txt" in the same folder.
    setLogPath(logFolder + "/Test Log.txt");
    cScopedTrace trace(true, true);
    const std::string curlLogPath = getLogFilePath("Curl");
    ASSERT_EQ(logFolder + "/Test Curl Log.txt", curlLogPath);
    // Old content is put there so that the "left over" check below can show that the file starts
    // anew and is not appended to.
    writeWholeFile(curlLogPath, "left over from an earlier run\n");
    // The HTTP state gets the path of the curl log when it is created, so the fixture's services
    // object, made without one, cannot serve here.
    cScopedTavrinGlobals traced(cFakeTavrinGlobals::trustingTestCa(makeTempDir(), curlLogPath));
    cLocalHttpServer tlsServer(true);
    cCapturedLog log;

    const std::string token = "tok-SECRET-789";
    std::string response;
    const nlohmann::json request = echoed(
        doHttpRequest(response, cHTTPRequest(tlsServer.url("/echo"), {}, eHTTPMethod_get, token, true), 10), response);
    EXPECT_EQ("Bearer " + token, request["headers"]["authorization"]);
    EXPECT_EQ("application/json", request["headers"]["accept"]);

    const std::string curlLog = readWholeFile(curlLogPath);
    // In this log ">" marks header lines sent and "<" those received, so the first two checks
    // concern the request and the third the answer.
    EXPECT_NE(std::string::npos, curlLog.find("> Authorization: <removed>")) << curlLog;
    EXPECT_NE(std::string::npos, curlLog.find("> Accept: application/json"));
    EXPECT_NE(std::string::npos, curlLog.find("< HTTP/1.1 200 OK"));
    EXPECT_EQ(std::string::npos, curlLog.find(token));
    EXPECT_EQ(std::string::npos, curlLog.find("left over"));
    EXPECT_TRUE(log.contains("Authorization: <removed>"));
    EXPECT_FALSE(log.contains(token));
    closeLogFile();
}

TEST_F(HttpLayer, SecretsNeverReachTheLog)
{
    // With both traces on the log is at its most talkative, which is what gives the absence checks
    // at the end their weight.
    cScopedTrace trace(true, true);
    cCapturedLog log;
    std::string response;

    // Three kinds of field: one that may be logged, one whose value is masked, and the password,
    // for which the checks below expect no addPost line at all.
    const cHTTPRequest post(fServer.url("/echo"),
                            {{"user", "alice"}, {"password", "hunter2"}, {"apiToken", "tok123"}}, eHTTPMethod_post);
    const std::string body = echoed(doHttpRequest(response, post, 10), response)["body"];
    EXPECT_NE(std::string::npos, body.find("hunter2"));  // the wire is unchanged
    EXPECT_NE(std::string::npos, body.find("tok123"));

    const cHTTPRequest put(fServer.url("/echo"), {{"clientSecret", "shh456"}}, eHTTPMethod_put);
    EXPECT_EQ("{\"clientSecret\":\"shh456\"}", echoed(doHttpRequest(response, put, 10), response)["body"]);

    // The URL carries one secret in its own query and gets the other from the fields, so masking
    // has to work on the finished URL; "page=2" between them must stay readable.
    const cHTTPRequest get(fServer.url("/echo?access_token=qwe789&page=2"), {{"session_token", "rty012"}});
    EXPECT_EQ("/echo?access_token=qwe789&page=2&session_token=rty012",
              echoed(doHttpRequest(response, get, 10), response)["target"]);

    EXPECT_TRUE(log.contains("addPost: user = alice"));
    EXPECT_TRUE(log.contains("addPost: apiToken = <removed>"));
    EXPECT_TRUE(log.contains("addPost: clientSecret = <removed>"));
    EXPECT_TRUE(log.contains("makeRequest: " + fServer.url("/echo?access_token=<removed>&page=2&session_token=<removed>")));
    EXPECT_FALSE(log.contains("addPost: password"));
    for (const char* secret : {"hunter2", "tok123", "shh456", "qwe789", "rty012"})
        EXPECT_FALSE(log.contains(secret)) << secret;
}

TEST_F(HttpLayer, BearerTokenGoesOnlyToItsHostOverHttps)
{
    cCapturedLog log;
    std::string response;
    // Over plain http the request itself still goes through with 200; only the token is held back,
    // and the log says so without quoting it.
    const nlohmann::json request = echoed(
        doHttpRequest(response, cHTTPRequest(fServer.url("/echo"), {}, eHTTPMethod_get, "plain-tok"), 10), response);
    EXPECT_FALSE(request["headers"].contains("authorization"));
    EXPECT_TRUE(log.contains("bearer token not sent over plain http"));
    EXPECT_FALSE(log.contains("plain-tok"));

    // Redirected elsewhere, the token stays behind.
    cLocalHttpServer tlsServer(true);
    cLocalHttpServer otherTlsServer(true);
    std::string otherHost = otherTlsServer.url("/echo");
    // The same machine under another name: host names are compared, not addresses, so localhost
    // counts as a different host from 127.0.0.1.
    otherHost.replace(otherHost.find("127.0.0.1"), 9, "localhost");
    for (const std::string& elsewhere : {otherHost, fServer.url("/echo")})
    {
        SCOPED_TRACE(elsewhere);
        std::string escaped;
        for (char c : elsewhere)
            escaped += c == ':' ? std::string("%3A") : c == '/' ? std::string("%2F") : std::string(1, c);
        const cHTTPRequest redirected(tlsServer.url("/redirect?to=" + escaped), {}, eHTTPMethod_get, "tls-tok");
        // The plain server has already answered an /echo at the top of this test, so the count is
        // compared before and after and not with zero.
        const size_t plainEchoes = fServer.requestsTo("/echo").size();
        const int32_t code = doHttpRequest(response, redirected, 10);
        // Shows that the token was really sent to the first host; without this the missing header
        // at the second would prove nothing.
        EXPECT_EQ("Bearer tls-tok", tlsServer.requestsTo("/redirect").back().header("authorization"));
        if (elsewhere.rfind("http://", 0) == 0)
        {
            // An https request is never redirected to plain http at all.
            EXPECT_EQ(302, code) << response;
            EXPECT_EQ(plainEchoes, fServer.requestsTo("/echo").size());
            continue;
        }
        const nlohmann::json landed = echoed(code, response);
        EXPECT_FALSE(landed["headers"].contains("authorization"));
    }
}

namespace
{
    // Builds a URL at which iFrom answers with a redirect to iTarget. The target is
    // percent-encoded, so that a "?" or "&" of its own stays part of the "to" value and does not
    // split the server's query.
    std::string redirectTo(const cLocalHttpServer& iFrom, const std::string& iTarget, int iCode = 302)
    {
        return iFrom.url("/redirect?code=" + std::to_string(iCode) + "&to=" + percentEncode(iTarget));
    }

    // Labels for SCOPED_TRACE only; a method without a case of its own falls to the url-encoded
    // label.
    const char* methodName(int32_t iMethod)
    {
        switch (iMethod)
        {
        case eHTTPMethod_get: return "GET";
        case eHTTPMethod_post: return "POST form";
        case eHTTPMethod_put: return "PUT";
        default: return "POST url-encoded";
        }
    }
}

// Redirects of a request that starts on https stay on https, whatever its method; one that starts on
// plain http may still move to https.
TEST_F(HttpLayer, AnHttpsRequestNeverFollowsARedirectToPlainHttp)
{
    cLocalHttpServer tlsServer(true);
    const cHTTPRequest::tFields fields = {{"user", "me"}, {"password", "hunter2"}};
    for (const int32_t method : {eHTTPMethod_get, eHTTPMethod_post, eHTTPMethod_put, eHTTPMethod_postUrlEncoded})
        for (const int code : {301, 302, 307, 308})
        {
            SCOPED_TRACE(std::string(methodName(method)) + " " + std::to_string(code));
            std::string response;
            const cHTTPRequest request(redirectTo(tlsServer, fServer.url("/echo"), code), fields, method);
            EXPECT_EQ(code, doHttpRequest(response, request, 10));
            // A body that 307 or 308 would resend is stopped already as leaving its origin.
            const bool refused =
                response.rfind("ConnectionFailed: a redirect from https to plain http was refused", 0) == 0 ||
                response.find("not followed: the request's body is not sent to another host") != std::string::npos;
            EXPECT_TRUE(refused) << response;
            // Holds for each of the 16 combinations only while nothing else has asked fServer, so
            // the allowed direction, which starts at fServer, has to come after the loops.
            EXPECT_TRUE(fServer.requests().empty());
        }

    std::string response;
    const nlohmann::json landed =
        echoed(doHttpRequest(response, cHTTPRequest(redirectTo(fServer, tlsServer.url("/echo?up"))), 10), response);
    EXPECT_EQ("/echo?up", landed["target"]);
}

// A body goes where it was sent: on a redirect that would resend it (307, 308) to another origin,
// and a different port is one, the request stops with that redirect. Within its origin it follows;
// a 302 turns it into a GET without the body, as before.
TEST_F(HttpLayer, ABodyNeverFollowsARedirectToAnotherOrigin)
{
    // Both servers have the same address, scheme and certificate and differ only in their port,
    // the smallest difference that makes another origin.
    cLocalHttpServer tlsServer(true);
    cLocalHttpServer otherTlsServer(true);
    const cHTTPRequest::tFields fields = {{"user", "me"}, {"password", "hunter2"}};
    for (const int32_t method : {eHTTPMethod_post, eHTTPMethod_put, eHTTPMethod_postUrlEncoded})
        for (const int code : {307, 308})
        {
            SCOPED_TRACE(std::string(methodName(method)) + " " + std::to_string(code));
            cCapturedLog log;
            std::string response;
            const std::string target = otherTlsServer.url("/echo?stolen");
            EXPECT_EQ(code, doHttpRequest(response, cHTTPRequest(redirectTo(tlsServer, target, code), fields, method), 10));
            EXPECT_EQ("ConnectionFailed: redirect to " + target +
                          " not followed: the request's body is not sent to another host",
                      response);
            EXPECT_TRUE(otherTlsServer.requests().empty());
            EXPECT_TRUE(log.contains("not followed: the request's body is not sent to another host")) << log.text();
            EXPECT_FALSE(log.contains("hunter2"));

            // A Location without scheme and host resolves against the server that sent it, so the
            // same code and the same method now stay within the origin, and the body has to be
            // sent again.
            const nlohmann::json same = echoed(
                doHttpRequest(response, cHTTPRequest(redirectTo(tlsServer, "/echo?same", code), fields, method), 10),
                response);
            EXPECT_NE(std::string::npos, same["body"].get<std::string>().find("hunter2")) << "same origin: followed";
        }

    std::string response;
    // A 302 after a POST is followed with a GET, so there is no body left to hold back, and moving
    // to the other origin is allowed.
    const nlohmann::json landed = echoed(
        doHttpRequest(response,
                      cHTTPRequest(redirectTo(tlsServer, otherTlsServer.url("/echo?after-302")), fields, eHTTPMethod_post),
                      10),
        response);
    EXPECT_EQ("GET", landed["method"]);
    EXPECT_EQ("", landed["body"]);
}

TEST_F(HttpLayer, EventLoggerCredentialsGoOnlyToTheirHost)
{
    cLocalHttpServer tlsServer(true);
    // This setting is not tied to the fixture and outlasts a request, so it is emptied at the end
    // to keep it out of later tests.
    QVR::setEventLoggerCredentials("127.0.0.1", "logger:pw");
    struct tCase
    {
        const char* fName;
        std::string fUrl;
        bool fExpectSent;
    };
    std::string otherHost = tlsServer.url("/echo?to=eventlogger");
    otherHost.replace(otherHost.find("127.0.0.1"), 9, "localhost");
    // The credentials need three things together: https, the configured host, and "eventlogger" in
    // the URL. Each of the cases that expect nothing breaks just one of them, so a failure points
    // to the condition that is no longer checked.
    const tCase cases[] = {
        {"the event logger over https", tlsServer.url("/echo?via=eventlogger"), true},
        {"another host naming the event logger", otherHost, false},
        {"the event logger's host over plain http", fServer.url("/echo?eventlogger"), false},
        {"the host without the event logger in the URL", tlsServer.url("/echo"), false},
    };
    for (const tCase& c : cases)
    {
        SCOPED_TRACE(c.fName);
        std::string response;
        const int32_t code = doHttpRequest(response, cHTTPRequest(c.fUrl), 10);
        ASSERT_EQ(200, code) << response;
        // The scheme tells which server was asked; the localhost URL also ends at tlsServer, as
        // only the name in it was changed. The last entry is the request just made.
        const std::vector<tRecordedRequest> all =
            c.fUrl.rfind("https", 0) == 0 ? tlsServer.requests() : fServer.requests();
        ASSERT_FALSE(all.empty());
        EXPECT_EQ(c.fExpectSent ? "Basic bG9nZ2VyOnB3" : "", all.back().header("authorization"));
    }
    QVR::setEventLoggerCredentials("", "");
}

// Handles come back like a stack: after first and then second are released, second is handed out
// before first.
TEST_F(HttpLayer, HandlesAreReusedLastReleasedFirst)
{
    std::shared_ptr<iTavrinHTTPGlobalState> state = fGlobals->getHTTPGlobalState();
    CURL* first = state->acquireHandle();
    CURL* second = state->acquireHandle();
    ASSERT_NE(nullptr, first);
    ASSERT_NE(first, second);
    state->releaseHandle(first);
    state->releaseHandle(second);
    EXPECT_EQ(second, state->acquireHandle());
    EXPECT_EQ(first, state->acquireHandle());
    // Both handles go back before the requests below, as whoever acquires a handle has to release
    // it.
    state->releaseHandle(first);
    state->releaseHandle(second);

    // The bundle is looked up once, however many requests follow.
    std::string response;
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(200, doHttpRequest(response, cHTTPRequest(fServer.url("/echo")), 10));
    // The services object of the test counts in getFullPath, and its resourceExists goes through
    // that method too, so 1 means a single lookup of either kind for all three requests.
    EXPECT_EQ(1, fGlobals->fullPathCalls());
}

TEST_F(HttpLayer, NoServicesObjectMeansNoConnection)
{
    // An empty factory leaves the process without a services object. The earlier one is kept and
    // put back by hand at the end, before the fixture's own scope ends.
    const tTavrinGlobalsFactory previous = setTavrinGlobalsFactory({});
    std::string response;
    EXPECT_EQ(0, doHttpRequest(response, cHTTPRequest(fServer.url("/echo")), 10));
    EXPECT_EQ("ConnectionFailed: curl_easy_init failed", response);
    // The failure has to come before a connection is made, not after an attempt.
    EXPECT_TRUE(fServer.requests().empty());
    setTavrinGlobalsFactory(previous);
}

TEST(HttpMethod, FromScriptNames)
{
    // 1 is POST and 2 is PUT; whatever else is given falls back to 0, GET. Case is ignored, but
    // the whole name has to match, so "posts" and " put" with its leading blank are GET.
    const std::pair<const char*, int32_t> cases[] = {
        {"POST", 1}, {"post", 1}, {"pUt", 2}, {"put", 2}, {"get", 0}, {"delete", 0}, {"", 0}, {"posts", 0}, {" put", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.second, httpMethodFromString(c.first)) << c.first;
}
