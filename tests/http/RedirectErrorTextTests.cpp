// The text of a request that ends in too many redirects names the redirects, even when the
// transfer met a connection the server had dropped on its way there.

#include "FakeTavrinGlobals.h"
#include "LoopbackListener.h"
#include "TestSupport.h"
#include "tavrin/net/TavrinHTTP.h"

#include <gtest/gtest.h>

#include <atomic>

using namespace QVR::Test;

namespace
{
    // Answers every request with a redirect to itself that keeps the connection open. The first
    // connections are dropped with a reset once a second request arrives on them: the client
    // meets the reset and sends that request again on a new connection (a few times; more would
    // end the transfer with the reset).
    void redirectAndReset(boost::asio::ip::tcp::socket& ioSocket, std::atomic<int>& ioConnections,
                          std::atomic<int>& ioAnswered)
    {
        const bool reset = ioConnections++ < 3;
        boost::system::error_code error;
        boost::asio::streambuf request;
        for (int served = 0;; ++served)
        {
            const size_t length = boost::asio::read_until(ioSocket, request, "\r\n\r\n", error);
            if (error)
                return;
            request.consume(length);
            if (reset && served > 0)
                break;
            const std::string answer = "HTTP/1.1 302 Found\r\nLocation: /loop\r\nContent-Length: 0\r\n\r\n";
            boost::asio::write(ioSocket, boost::asio::buffer(answer), error);
            ++ioAnswered;
            if (error)
                return;
        }
        ioSocket.set_option(boost::asio::socket_base::linger(true, 0), error);
        ioSocket.close(error);
    }
}

TEST(HttpRedirectErrorText, TooManyRedirectsIsNamedAsSuch)
{
    const std::string appFolder = makeTempDir();
    const std::shared_ptr<cFakeTavrinGlobals> globals = cFakeTavrinGlobals::trustingTestCa(appFolder);
    const cScopedTavrinGlobals scope(globals);
    std::atomic<int> connections{0};
    std::atomic<int> answered{0};
    cLoopbackListener server(
        0, [&](boost::asio::ip::tcp::socket& ioSocket) { redirectAndReset(ioSocket, connections, answered); });
    std::string response;
    const int32_t code = doHttpRequest(
        response, cHTTPRequest("http://127.0.0.1:" + std::to_string(server.port()) + "/loop"), 10);
    server.stop();
    EXPECT_EQ(302, code);
    EXPECT_EQ(21, answered.load());
    EXPECT_GT(connections.load(), 1);
    EXPECT_EQ("ConnectionFailed: Maximum (20) redirects followed", response);
}
