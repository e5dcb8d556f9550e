// The scripts' curl bridge: options by name, the TLS and protocol guard, send and save targets
// with digests, against the network tests' server on 127.0.0.1.

#include "tavrin/net/CurlBridge.h"

#include "FakeTavrinGlobals.h"
#include "LocalHttpServer.h"
#include "TestSupport.h"
#include "tavrin/net/TavrinHTTP.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <stdexcept>

using namespace QVR::Test;
using nlohmann::json;

namespace
{
    // The network tests' services object with resource domains as folders under one root.
    class cBridgeGlobals : public cFakeTavrinGlobals
    {
    public:
        explicit cBridgeGlobals(std::string iRoot) : cFakeTavrinGlobals(iRoot + "/app"), fRoot(std::move(iRoot)) {}

        std::string getFullPath(const char* iDomain, const char* iPath, bool iFlat) override
        {
            if (std::string(iDomain) == "app")
                return cFakeTavrinGlobals::getFullPath(iDomain, iPath, iFlat);
            return fRoot + "/" + iDomain + "/" + iPath;
        }

        std::vector<uint8_t>& getRawResource(const char* iDomain, const char* iPath, bool,
                                             std::vector<uint8_t>& oData) override
        {
            const std::string path = getFullPath(iDomain, iPath, false);
            if (!std::filesystem::exists(path))
                throw std::runtime_error("no resource " + path);
            const std::string content = readWholeFile(path);
            oData.assign(content.begin(), content.end());
            return oData;
        }

        void saveRawResource(const char* iDomain, const char* iPath, bool, const void* iData, uint64_t iByteCount,
                             bool) override
        {
            writeWholeFile(getFullPath(iDomain, iPath, false),
                           std::string(static_cast<const char*>(iData), iByteCount));
        }

    private:
        std::string fRoot;
    };

    class CurlBridge : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            fRoot = makeTempDir();
            fGlobals = std::make_shared<cBridgeGlobals>(fRoot);
            fScoped = std::make_unique<cScopedTavrinGlobals>(fGlobals);
            fServer.addFile("data.bin", kBody);
        }

        std::string resourceFile(const std::string& iDomain, const std::string& iPath) const
        {
            return fRoot + "/" + iDomain + "/" + iPath;
        }

        // Runs iCall and gives the text it threw ("" when it did not throw).
        static std::string thrownBy(const std::function<void()>& iCall)
        {
            try
            {
                iCall();
            }
            catch (const std::exception& e)
            {
                return e.what();
            }
            return {};
        }

        const std::string kBody = std::string("payload\0with zero\xff bytes", 25);
        std::string fRoot;
        std::shared_ptr<cBridgeGlobals> fGlobals;
        std::unique_ptr<cScopedTavrinGlobals> fScoped;
        cLocalHttpServer fServer;
    };
}

TEST(CurlBridgeDigest, StandardBase64OfSha256)
{
    EXPECT_EQ("47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=", QVR::sha256Base64("", 0));
    EXPECT_EQ("ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=", QVR::sha256Base64("abc", 3));
}

TEST_F(CurlBridge, SaveHashMismatch)
{
    auto bridge = createCurlBridge();
    bridge->setOptionString("URL", fServer.url("/files/data.bin"));
    bridge->setSaveTarget("user", "Downloads/data.bin");
    bridge->setSaveHash(QVR::sha256Base64("something else", 14));
    std::vector<uint8_t> body;
    EXPECT_EQ("hash mismatch on downloaded file", thrownBy([&] { bridge->perform(body); }));
    EXPECT_FALSE(std::filesystem::exists(resourceFile("user", "Downloads/data.bin")));
    EXPECT_EQ(kBody, std::string(body.begin(), body.end()));  // the body is still handed back
}

// What a save target receives: the body whenever no digest is given or it matches, also for an
// HTTP error (which is no failure).
TEST_F(CurlBridge, SaveTargetReceivesBody)
{
    struct tCase
    {
        const char* fRoute;
        bool fWithDigest;
        int32_t fCode;
    };
    const tCase kCases[] = {{"/files/data.bin", true, 200}, {"/files/data.bin", false, 200}, {"/status/404", false, 404}};
    int index = 0;
    for (const tCase& c : kCases)
    {
        SCOPED_TRACE(c.fRoute);
        const std::string path = "Saved/" + std::to_string(index++) + ".bin";
        auto bridge = createCurlBridge();
        bridge->setOptionString("URL", fServer.url(c.fRoute));
        bridge->setSaveTarget("user", path);
        if (c.fWithDigest)
            bridge->setSaveHash(QVR::sha256Base64(kBody.data(), kBody.size()));
        std::vector<uint8_t> body = {1, 2, 3};
        EXPECT_EQ(c.fCode, bridge->perform(body));
        ASSERT_TRUE(std::filesystem::exists(resourceFile("user", path)));
        EXPECT_EQ(std::string(body.begin(), body.end()), readWholeFile(resourceFile("user", path)));
        if (c.fCode == 200)
        {
            EXPECT_EQ(kBody, std::string(body.begin(), body.end()));
        }
    }
}

TEST_F(CurlBridge, FileProtocolRefused)
{
    const std::string targets[] = {"file:///etc/passwd", fServer.url("/redirect?to=file%3A%2F%2F%2Fetc%2Fpasswd"),
                                   "ftp://127.0.0.1:" + std::to_string(fServer.port()) + "/"};
    for (const std::string& target : targets)
    {
        SCOPED_TRACE(target);
        auto bridge = createCurlBridge();
        bridge->setOptionString("URL", target);
        bridge->setOptionLong("FOLLOWLOCATION", 1);
        bridge->setSaveTarget("user", "stolen.txt");
        std::vector<uint8_t> body;
        const std::string error = thrownBy([&] { bridge->perform(body); });
        EXPECT_EQ(0u, error.find("curl_easy_perform error code: ")) << error;
        EXPECT_NE(std::string::npos, error.find(std::string(curl_easy_strerror(CURLE_UNSUPPORTED_PROTOCOL)) +
                                                " with message "))
            << error;
        EXPECT_TRUE(body.empty());
        EXPECT_FALSE(std::filesystem::exists(resourceFile("user", "stolen.txt")));
    }
}

TEST_F(CurlBridge, OptionsThatWeakenTlsAreRefused)
{
    struct tCase
    {
        const char* fName;
        bool fIsLong;
        int32_t fLong;
        const char* fText;
        bool fRefused;
    };
    const tCase kCases[] = {
        {"SSL_VERIFYPEER", true, 0, "", true},        {"ssl_verifypeer", true, 0, "", true},
        {"SSL_VERIFYHOST", true, 0, "", true},        {"PROXY_SSL_VERIFYPEER", true, 0, "", true},
        {"PROXY_SSL_VERIFYHOST", true, 0, "", true},  {"CAINFO", false, 0, "/tmp/other.pem", true},
        {"CAPATH", false, 0, "/tmp", true},           {"PROTOCOLS_STR", false, 0, "file,http,https", true},
        {"REDIR_PROTOCOLS_STR", false, 0, "all", true}, {"PROTOCOLS", true, -1, "", true},
        {"SSL_VERIFYPEER", true, 1, "", false},       {"SSL_VERIFYHOST", true, 2, "", false},
        {"TIMEOUT", true, 30, "", false},             {"USERAGENT", false, 0, "script/1.0", false},
    };
    for (bool switchFile : {false, true})
    {
        if (switchFile)
            writeWholeFile(resourceFile("user", QVR::kCurlBridgeInsecureSwitchFile), "");
        for (const tCase& c : kCases)
        {
            SCOPED_TRACE(std::string(c.fName) + (switchFile ? " with the switch file" : ""));
            auto bridge = createCurlBridge();
            const std::string error = thrownBy([&] {
                if (c.fIsLong)
                    EXPECT_EQ(0, bridge->setOptionLong(c.fName, c.fLong));
                else
                    EXPECT_EQ(0, bridge->setOptionString(c.fName, c.fText));
            });
            if (c.fRefused && !switchFile)
            {
                EXPECT_EQ(0u, error.find("Refused curl option ")) << error;
                EXPECT_NE(std::string::npos, error.find(QVR::kCurlBridgeInsecureSwitchFile)) << error;
            }
            else
                EXPECT_EQ("", error);
        }
    }
}

TEST_F(CurlBridge, RefusedVerificationStaysOn)
{
    cLocalHttpServer tlsServer(true);  // signed by a CA this bridge does not trust
    auto bridge = createCurlBridge();
    bridge->setOptionString("URL", tlsServer.url("/echo"));
    EXPECT_NE("", thrownBy([&] { bridge->setOptionLong("SSL_VERIFYPEER", 0); }));
    std::vector<uint8_t> body;
    EXPECT_EQ(0u, thrownBy([&] { bridge->perform(body); }).find("curl_easy_perform error code: "));
    EXPECT_TRUE(tlsServer.requestsTo("/echo").empty());
}

TEST_F(CurlBridge, WrongOptions)
{
    auto bridge = createCurlBridge();
    EXPECT_EQ("Invalid type for curl option URL", thrownBy([&] { bridge->setOptionLong("URL", 1); }));
    EXPECT_EQ("Invalid type for curl option VERBOSE", thrownBy([&] { bridge->setOptionString("VERBOSE", "1"); }));
    EXPECT_EQ("Invalid type for curl option HTTP_VERSION", thrownBy([&] { bridge->setOptionLong("HTTP_VERSION", 2); }));
    EXPECT_EQ("Invalid type for curl option POSTFIELDS", thrownBy([&] { bridge->setOptionString("POSTFIELDS", "x"); }));
    EXPECT_EQ("Unknown curl option NO_SUCH_OPTION", thrownBy([&] { bridge->setOptionLong("NO_SUCH_OPTION", 1); }));
    EXPECT_EQ("Unknown curl option ", thrownBy([&] { bridge->setOptionString("", "x"); }));
    EXPECT_EQ(std::string("curl returned error ") + curl_easy_strerror(CURLE_BAD_FUNCTION_ARGUMENT),
              thrownBy([&] { bridge->setOptionLong("MAXREDIRS", -2); }));
}

TEST_F(CurlBridge, VerboseForcedOnWhileTracing)
{
    setTraceEnabled(true);
    cCapturedLog log;
    {
        auto bridge = createCurlBridge();
        bridge->setOptionString("URL", fServer.url("/echo"));
        EXPECT_EQ(0, bridge->setOptionLong("VERBOSE", 0));
        bridge->appendHeader("Authorization: Bearer secret-token");
        // Header lines of the script's own that carry secrets are masked in the trace too.
        bridge->appendHeader("X-Api-Key: secret-key-1");
        bridge->appendHeader("x-auth-token:secret-token-2");
        bridge->appendHeader("X-Session: secret-session-3");
        bridge->appendHeader("X-Trace: visible-4");
        std::vector<uint8_t> body;
        EXPECT_EQ(200, bridge->perform(body));
        const json echo = json::parse(body.begin(), body.end());
        EXPECT_EQ("secret-key-1", echo.at("headers").at("x-api-key"));  // sent unchanged
    }
    setTraceEnabled(false);
    EXPECT_TRUE(log.contains("> GET /echo")) << log.text();
    EXPECT_FALSE(log.contains("secret-")) << log.text();
    EXPECT_TRUE(log.contains("X-Api-Key: <removed>")) << log.text();
    EXPECT_TRUE(log.contains("X-Trace: visible-4")) << log.text();
}

TEST_F(CurlBridge, CopyPostFieldsSendsEveryByte)
{
    const std::string text("first\0second\0", 13);
    auto bridge = createCurlBridge();
    bridge->setOptionString("URL", fServer.url("/echo"));
    EXPECT_EQ(0, bridge->setOptionString("COPYPOSTFIELDS", text));
    std::vector<uint8_t> body;
    ASSERT_EQ(200, bridge->perform(body));
    const json echo = json::parse(body.begin(), body.end());
    EXPECT_EQ("POST", echo.at("method"));
    EXPECT_EQ("13", echo.at("headers").at("content-length"));
    EXPECT_EQ(text, echo.at("body").get<std::string>());
}

TEST_F(CurlBridge, SendSourceWithHeaders)
{
    writeWholeFile(resourceFile("user", "Upload/part.bin"), kBody);
    struct tCase
    {
        std::string fDigest;
        bool fSent;
    };
    const tCase kCases[] = {{"", true}, {QVR::sha256Base64(kBody.data(), kBody.size()), true}, {"AAAA", false}};
    for (const tCase& c : kCases)
    {
        SCOPED_TRACE(c.fDigest);
        const size_t before = fServer.requestsTo("/echo").size();
        auto bridge = createCurlBridge();
        bridge->setOptionString("URL", fServer.url("/echo"));
        bridge->setSendSource("user", "Upload/part.bin");
        bridge->setSendHash(c.fDigest);
        bridge->appendHeader("X-Script: one");
        bridge->appendHeader("Content-Type: application/octet-stream");
        std::vector<uint8_t> body;
        const std::string error = thrownBy([&] { bridge->perform(body); });
        const std::vector<tRecordedRequest> requests = fServer.requestsTo("/echo");
        if (!c.fSent)
        {
            EXPECT_EQ("fSendHash does not match actual hash", error);
            EXPECT_EQ(before, requests.size());
            continue;
        }
        ASSERT_EQ("", error);
        ASSERT_EQ(before + 1, requests.size());
        EXPECT_EQ("POST", requests.back().fMethod);
        EXPECT_EQ(kBody, requests.back().fBody);
        EXPECT_EQ("one", requests.back().header("x-script"));
        EXPECT_EQ("application/octet-stream", requests.back().header("content-type"));
    }
}

TEST_F(CurlBridge, HandleGoesBackToThePool)
{
    std::shared_ptr<iTavrinHTTPGlobalState> state = fGlobals->getHTTPGlobalState();
    CURL* handle = state->acquireHandle();
    state->releaseHandle(handle);
    {
        auto bridge = createCurlBridge(state);
        bridge->setOptionString("URL", fServer.url("/echo"));
        bridge->appendHeader("X-Script: one");
    }  // never performed
    CURL* again = state->acquireHandle();
    EXPECT_EQ(handle, again);
    state->releaseHandle(again);
}

TEST_F(CurlBridge, HttpStateMakesBridgesOnItsOwnHandles)
{
    auto state = fGlobals->getHTTPGlobalState();
    ASSERT_TRUE(state);
    auto bridge = state->createCurlBridge();
    bridge->setOptionString("URL", fServer.url("/files/data.bin"));
    std::vector<uint8_t> body;
    EXPECT_EQ(200, bridge->perform(body));
    EXPECT_EQ(kBody, std::string(body.begin(), body.end()));
}

// The bridge follows the HTTP layer's redirect rules: an https transfer stays on https, and a body
// (posted fields or a sent resource) stays at its origin on the redirects that would resend it.
TEST_F(CurlBridge, RedirectsStayOnHttpsAndABodyStaysAtItsOrigin)
{
    writeWholeFile(fRoot + "/app/cacert.pem", testCertificates().fCaCertificatePem);
    cLocalHttpServer tlsServer(true);
    cLocalHttpServer otherTlsServer(true);
    auto redirect = [](const cLocalHttpServer& iFrom, const std::string& iTo, int iCode) {
        return iFrom.url("/redirect?code=" + std::to_string(iCode) + "&to=" + percentEncode(iTo));
    };
    std::vector<uint8_t> body;
    {
        auto bridge = createCurlBridge();
        bridge->setOptionString("URL", redirect(tlsServer, fServer.url("/echo"), 302));
        bridge->setOptionLong("FOLLOWLOCATION", 1);
        const std::string error = thrownBy([&] { bridge->perform(body); });
        EXPECT_NE(std::string::npos, error.find(curl_easy_strerror(CURLE_UNSUPPORTED_PROTOCOL))) << error;
        EXPECT_TRUE(fServer.requests().empty());
    }

    writeWholeFile(resourceFile("user", "form.txt"), "password=hunter2");
    const struct
    {
        const char* fName;
        int fCode;
        bool fSendResource;
    } cases[] = {
        {"posted fields, 307", 307, false},
        {"a sent resource, 308", 308, true},
    };
    for (const auto& test : cases)
    {
        SCOPED_TRACE(test.fName);
        auto send = [&](const std::string& iUrl) {
            auto bridge = createCurlBridge();
            bridge->setOptionString("URL", iUrl);
            bridge->setOptionLong("FOLLOWLOCATION", 1);
            if (test.fSendResource)
                bridge->setSendSource("user", "form.txt");
            else
                bridge->setOptionString("COPYPOSTFIELDS", "password=hunter2");
            body.clear();
            return thrownBy([&] { bridge->perform(body); });
        };
        const std::string target = otherTlsServer.url("/echo");
        EXPECT_EQ("redirect to " + target + " not followed: the request's body is not sent to another host",
                  send(redirect(tlsServer, target, test.fCode)));
        EXPECT_TRUE(otherTlsServer.requests().empty());

        EXPECT_EQ("", send(redirect(tlsServer, "/echo", test.fCode)));
        const json echo = json::parse(body.begin(), body.end());
        EXPECT_EQ("password=hunter2", echo.at("body").get<std::string>()) << "same origin: followed with its body";
    }
}
