// The product server as a child process on 127.0.0.1 against requests that must not end it or
// wear it out: undecodable paths and ranges, idle and slow connections, big bodies, log forgery,
// and links in a products folder that lead out of it.

#include "ProductServerProcess.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>
#include <tuple>

using QVR::Test::cProductServer;
using QVR::Test::makeTempDir;
using QVR::Test::waitFor;

namespace
{
    class ProductServerRobustness : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            // A write to a connection the server closed must fail, not end the test program.
            std::signal(SIGPIPE, SIG_IGN);
            fRoot = makeTempDir();
            fServer = std::make_unique<cProductServer>(fRoot + "/server.log", fRoot + "/server.port", "");
        }

        std::unique_ptr<juce::StreamingSocket> connect()
        {
            auto socket = std::make_unique<juce::StreamingSocket>();
            EXPECT_TRUE(socket->connect("127.0.0.1", fServer->port(), 5000));
            return socket;
        }

        static bool sendText(juce::StreamingSocket& ioSocket, const std::string& iText)
        {
            return ioSocket.write(iText.data(), static_cast<int>(iText.size())) == static_cast<int>(iText.size());
        }

        // What arrives until the server closes the connection (or iSeconds pass).
        static std::string readToEnd(juce::StreamingSocket& ioSocket, int iSeconds = 20)
        {
            std::string text;
            char buffer[4096];
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(iSeconds);
            while (std::chrono::steady_clock::now() < end)
            {
                if (ioSocket.waitUntilReady(true, 100) != 1)
                    continue;
                const int got = ioSocket.read(buffer, sizeof buffer, false);
                if (got <= 0)
                    break;
                text.append(buffer, static_cast<size_t>(got));
            }
            return text;
        }

        // True when the server closes the connection within iSeconds.
        static bool closedByServer(juce::StreamingSocket& ioSocket, int iSeconds)
        {
            char buffer[256];
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(iSeconds);
            while (std::chrono::steady_clock::now() < end)
            {
                if (ioSocket.waitUntilReady(true, 100) != 1)
                    continue;
                if (ioSocket.read(buffer, sizeof buffer, false) <= 0)
                    return true;
            }
            return false;
        }

        // Whether the server closes one of the connections within iSeconds.
        static bool oneClosedByServer(std::vector<std::unique_ptr<juce::StreamingSocket>>& ioSockets, int iSeconds)
        {
            char buffer[256];
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(iSeconds);
            while (std::chrono::steady_clock::now() < end)
            {
                for (auto& socket : ioSockets)
                    if (socket->waitUntilReady(true, 0) == 1 && socket->read(buffer, sizeof buffer, false) <= 0)
                        return true;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            return false;
        }

        // Sends the head of an upload that declares iLength bytes and its first byte.
        static bool startUpload(juce::StreamingSocket& ioSocket, const std::string& iLength)
        {
            return sendText(ioSocket, "POST /sw-web-test/index.php HTTP/1.1\r\nHost: x\r\n"
                                      "Content-Type: application/x-www-form-urlencoded\r\n"
                                      "Content-Length: " + iLength + "\r\n\r\nr");
        }

        // An upload that declares 10 GB, and the server's refusal read, after which the server
        // reads and drops what follows of the body.
        static bool startHugeUpload(juce::StreamingSocket& ioSocket)
        {
            if (!startUpload(ioSocket, "10000000000"))
                return false;
            std::string answer;
            char buffer[4096];
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (answer.find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < end)
            {
                if (ioSocket.waitUntilReady(true, 100) != 1)
                    continue;
                const int got = ioSocket.read(buffer, sizeof buffer, false);
                if (got <= 0)
                    break;
                answer.append(buffer, static_cast<size_t>(got));
            }
            return statusLine(answer) == "HTTP/1.1 413 Payload Too Large";
        }

        std::string exchange(const std::string& iRequest)
        {
            auto socket = connect();
            sendText(*socket, iRequest);
            return readToEnd(*socket);
        }

        static std::string statusLine(const std::string& iAnswer) { return iAnswer.substr(0, iAnswer.find("\r\n")); }

        int serverThreads() const
        {
            std::ifstream status("/proc/" + fServer->pid() + "/status");
            std::string line;
            while (std::getline(status, line))
                if (line.rfind("Threads:", 0) == 0)
                    return std::stoi(line.substr(8));
            return -1;
        }

        std::string fRoot;
        std::unique_ptr<cProductServer> fServer;
    };

    const std::string kCatalogueRequest = "GET /catalogue.json HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
}

TEST_F(ProductServerRobustness, EveryBadRequestGetsAnErrorAnswer)
{
    ASSERT_TRUE(fServer->start({})) << fServer->log();
    const std::pair<std::string, std::string> cases[] = {
        {"GET /%ff HTTP/1.1\r\n", "HTTP/1.1 404"},
        {"GET /files/%c3%28/%ff%fe HTTP/1.1\r\n", "HTTP/1.1 404"},
        {"GET /archives/aurora-keys-1.zip HTTP/1.1\r\nRange: bytes=\xff-\r\n", "HTTP/1.1 400"},
        {"GET /archives/aurora-keys-1.zip HTTP/1.1\r\nRange: bytes=x\xfe-2\r\n", "HTTP/1.1 400"},
        {"GET /archives/aurora-keys-1.zip HTTP/1.1\r\nRange: bytes=99999999999999999999999-\r\n", "HTTP/1.1 400"},
        {"GET /sw-web-test2/p/%ff/%fe HTTP/1.1\r\n", "HTTP/1.1 404"},
    };
    for (const auto& [head, status] : cases)
    {
        const std::string answer = exchange(head + "Host: x\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(statusLine(answer), status + (status.back() == '4' ? " Not Found" : " Bad Request")) << head;
        ASSERT_TRUE(fServer->isRunning()) << head << fServer->log();
    }
    EXPECT_EQ(statusLine(exchange(kCatalogueRequest)), "HTTP/1.1 401 Unauthorized");
}

TEST_F(ProductServerRobustness, IdleAndSlowConnectionsAreClosed)
{
    ASSERT_TRUE(fServer->start({"--idle-time-out", "1"})) << fServer->log();
    auto silent = connect();
    auto halfRequest = connect();
    ASSERT_TRUE(sendText(*halfRequest, "GET /catalogue.json HTTP/1.1\r\nHost: x\r\n"));
    auto answered = connect();
    ASSERT_TRUE(sendText(*answered, "GET /catalogue.json HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_TRUE(closedByServer(*silent, 30));
    EXPECT_TRUE(closedByServer(*halfRequest, 30));
    // A kept-alive connection is closed once it has waited for its next request too long.
    EXPECT_TRUE(closedByServer(*answered, 30));
    EXPECT_EQ(statusLine(exchange(kCatalogueRequest)), "HTTP/1.1 401 Unauthorized");
}

TEST_F(ProductServerRobustness, ManyIdleConnectionsHoldFewThreads)
{
    ASSERT_TRUE(fServer->start({})) << fServer->log();
    std::vector<std::unique_ptr<juce::StreamingSocket>> idle;
    for (int i = 0; i < 300; ++i)
        idle.push_back(connect());
    // Accepted after the idle ones: once it is answered, they have all been taken in.
    EXPECT_EQ(statusLine(exchange(kCatalogueRequest)), "HTTP/1.1 401 Unauthorized");
    EXPECT_TRUE(waitFor([&] { return serverThreads() > 0 && serverThreads() <= 64 + 16; }, 20))
        << serverThreads() << " threads for " << idle.size() << " idle connections";
    // The ones idle longest made room: the first is closed, the last still open.
    EXPECT_TRUE(closedByServer(*idle.front(), 20));
    EXPECT_TRUE(sendText(*idle.back(), kCatalogueRequest));
    EXPECT_EQ(statusLine(readToEnd(*idle.back())), "HTTP/1.1 401 Unauthorized");
}

TEST_F(ProductServerRobustness, ABodyAboveTheLimitGetsA413)
{
    ASSERT_TRUE(fServer->start({})) << fServer->log();
    const std::string body = "resourcetype=kit&data=" + std::string(2 * 1024 * 1024, 'a');
    auto socket = connect();
    ASSERT_TRUE(sendText(*socket, "POST /sw-web-test/index.php HTTP/1.1\r\nHost: x\r\n"
                                  "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                                      std::to_string(body.size()) + "\r\n\r\n"));
    sendText(*socket, body);
    const std::string answer = readToEnd(*socket);
    EXPECT_EQ(statusLine(answer), "HTTP/1.1 413 Payload Too Large") << answer.size() << " bytes of answer";
    EXPECT_NE(answer.find("the request body is larger than 1048576 bytes"), std::string::npos);
    EXPECT_EQ(statusLine(exchange(kCatalogueRequest)), "HTTP/1.1 401 Unauthorized");
}

TEST_F(ProductServerRobustness, ATrickledBodyHasOneTimeOutInAll)
{
    // One byte every 200 ms, each within the time-out of the one before, into a body the server
    // takes and into one it refused and drops.
    ASSERT_TRUE(fServer->start({"--idle-time-out", "1"})) << fServer->log();
    for (const bool refused : {false, true})
    {
        SCOPED_TRACE(refused ? "a refused body" : "a body within the limit");
        auto upload = connect();
        ASSERT_TRUE(refused ? startHugeUpload(*upload) : startUpload(*upload, "100000")) << fServer->log();
        bool closed = false;
        char buffer[256];
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!closed && std::chrono::steady_clock::now() < end)
        {
            sendText(*upload, "a");
            // What is left of the refusal's body is read on the way.
            if (upload->waitUntilReady(true, 200) == 1)
                closed = upload->read(buffer, sizeof buffer, false) <= 0;
        }
        EXPECT_TRUE(closed) << fServer->log();
    }
}

TEST_F(ProductServerRobustness, TrickledUploadsMakeRoomForNewcomers)
{
    ASSERT_TRUE(fServer->start({})) << fServer->log();
    std::vector<std::unique_ptr<juce::StreamingSocket>> uploads;
    for (int i = 0; i < 64; ++i)
    {
        uploads.push_back(connect());
        ASSERT_TRUE(startHugeUpload(*uploads.back())) << i << "\n" << fServer->log();
    }
    // Each upload goes on bringing a byte now and then while the newcomer asks.
    std::atomic<bool> stop{false};
    std::thread trickle([&] {
        while (!stop.load())
        {
            for (auto& upload : uploads)
                sendText(*upload, "a");
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    });
    const std::string answer = exchange(kCatalogueRequest);
    stop.store(true);
    trickle.join();
    EXPECT_EQ(statusLine(answer), "HTTP/1.1 401 Unauthorized") << fServer->log();
    // The upload that waited longest made room: whichever the server's threads reached first, not
    // necessarily the first connected.
    EXPECT_TRUE(oneClosedByServer(uploads, 30));
}

TEST_F(ProductServerRobustness, AClientsTextCannotMakeALogLineOfItsOwn)
{
    ASSERT_TRUE(fServer->start({})) << fServer->log();
    const std::string events = R"({"events":[{"event":{"schema":"iglu:x/y\nsigned in demo\r"}}]})";
    const std::string answer = exchange("POST /events HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " +
                                        std::to_string(events.size()) + "\r\n\r\n" + events);
    EXPECT_EQ(statusLine(answer), "HTTP/1.1 200 OK");
    EXPECT_TRUE(waitFor([&] { return fServer->log().find("analytics event 1") != std::string::npos; }, 20));
    std::istringstream lines(fServer->log());
    for (std::string line; std::getline(lines, line);)
        EXPECT_NE(line, "signed in demo") << fServer->log();
    EXPECT_NE(fServer->log().find("analytics event 1: iglu:x/y\\x0asigned in demo\\x0d"), std::string::npos)
        << fServer->log();
}

namespace
{
    // A product whose version folder holds a plain file, a link to a file elsewhere in the product
    // and a link to a file outside it.
    std::string makeProductWithLinks(const std::string& iRoot)
    {
        namespace fs = std::filesystem;
        const std::string products = iRoot + "/products";
        fs::create_directories(products + "/linked/1");
        fs::create_directories(products + "/linked/shared");
        QVR::Test::writeWholeFile(products + "/linked/product.json", R"({"name": "Linked"})");
        QVR::Test::writeWholeFile(products + "/linked/1/plain.txt", "plain bytes of the product\n");
        QVR::Test::writeWholeFile(products + "/linked/shared/common.txt", "shared bytes inside the product\n");
        QVR::Test::writeWholeFile(iRoot + "/secret.txt", "secret bytes outside the product\n");
        fs::create_symlink("../shared/common.txt", products + "/linked/1/inside.txt");
        fs::create_symlink(fs::path(iRoot) / "secret.txt", products + "/linked/1/outside.txt");
        return products;
    }
}

// A link is served as the file it names only inside the product, under its own name in the version
// (never as a path that climbs out); one leading out of the product is refused with a line naming it.
TEST_F(ProductServerRobustness, LinksServeFilesInsideTheProductOnly)
{
    fServer->setProducts(makeProductWithLinks(fRoot));
    ASSERT_TRUE(fServer->start({})) << fServer->log();

    const std::string signIn = R"({"user": "demo", "password": "demo"})";
    const std::string signedIn = exchange("POST /signin HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " +
                                          std::to_string(signIn.size()) + "\r\n\r\n" + signIn);
    ASSERT_EQ(statusLine(signedIn), "HTTP/1.1 200 OK");
    const nlohmann::json account = nlohmann::json::parse(signedIn.substr(signedIn.find("\r\n\r\n") + 4));
    const std::string catalogue = exchange("GET /catalogue.json HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                                           "Authorization: Bearer " + account.at("token").get<std::string>() +
                                           "\r\n\r\n");
    ASSERT_EQ(statusLine(catalogue), "HTTP/1.1 200 OK");
    const nlohmann::json files =
        nlohmann::json::parse(catalogue.substr(catalogue.find("\r\n\r\n") + 4)).at("products").at(0).at("versions").at(0).at("files");
    std::vector<std::string> paths;
    for (const auto& file : files)
        paths.push_back(file.at("path").get<std::string>());
    EXPECT_EQ(paths, (std::vector<std::string>{"inside.txt", "plain.txt"}));

    const std::string archive = exchange("GET /archives/linked-1.zip HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(statusLine(archive), "HTTP/1.1 200 OK");
    EXPECT_NE(archive.find("inside.txt"), std::string::npos);
    EXPECT_NE(archive.find("shared bytes inside the product"), std::string::npos);
    EXPECT_EQ(archive.find("secret bytes"), std::string::npos);
    EXPECT_EQ(archive.find("secret.txt"), std::string::npos);

    const std::string inside = exchange("GET /files/linked/1/inside.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(statusLine(inside), "HTTP/1.1 200 OK");
    EXPECT_EQ(inside.substr(inside.find("\r\n\r\n") + 4), "shared bytes inside the product\n");
    EXPECT_EQ(statusLine(exchange("GET /files/linked/1/outside.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")),
              "HTTP/1.1 404 Not Found");
    EXPECT_NE(fServer->log().find("refused " + fRoot + "/products/linked/1/outside.txt: it leads to " + fRoot +
                                  "/secret.txt, outside the product folder"),
              std::string::npos)
        << fServer->log();
}

// A last byte past the body, up to the largest 64-bit number, asks for the rest of it.
TEST_F(ProductServerRobustness, ARangeEndingPastTheBodyGivesTheRestOfIt)
{
    fServer->setProducts(makeProductWithLinks(fRoot));
    ASSERT_TRUE(fServer->start({})) << fServer->log();
    const std::string body = "plain bytes of the product\n";
    const std::string size = std::to_string(body.size());
    const std::tuple<std::string, std::string, std::string> cases[] = {
        {"bytes=0-18446744073709551615", body, "bytes 0-" + std::to_string(body.size() - 1) + "/" + size},
        {"bytes=6-18446744073709551614", body.substr(6), "bytes 6-" + std::to_string(body.size() - 1) + "/" + size},
        {"bytes=6-" + std::to_string(body.size()), body.substr(6), "bytes 6-" + std::to_string(body.size() - 1) + "/" + size},
        {"bytes=0-4", body.substr(0, 5), "bytes 0-4/" + size},
    };
    for (const auto& [range, bytes, contentRange] : cases)
    {
        SCOPED_TRACE(range);
        const std::string answer = exchange("GET /files/linked/1/plain.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                                            "Range: " + range + "\r\n\r\n");
        EXPECT_EQ(statusLine(answer), "HTTP/1.1 206 Partial Content");
        EXPECT_NE(answer.find("Content-Range: " + contentRange + "\r\n"), std::string::npos) << answer;
        EXPECT_EQ(answer.substr(answer.find("\r\n\r\n") + 4), bytes);
    }
}
