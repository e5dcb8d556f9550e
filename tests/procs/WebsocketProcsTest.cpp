// Websocket connections from scripts against an echo server of the test on 127.0.0.1: the events a
// script polls, refused ids and arguments, and an upgrade request whose target cannot add fields.

#include "ProcsTestSupport.h"
#include "WebsocketEchoServer.h"

#include <chrono>
#include <thread>

using namespace ProcsTest;
using QVR::Test::cEchoServer;

namespace
{
    class WebsocketProcs : public cProcsTest
    {
    protected:
        // "type|payload" of the next event, "nil" when none is waiting.
        std::string nextEvent(const std::string& iId)
        {
            return text("local e = cpp:proc('websocketGetEvent', " + iId +
                        ") if e == nil then return 'nil' end return e.type .. '|' .. e.payload");
        }

        // The events up to and including the first of that type (or five seconds of polling).
        std::vector<std::string> eventsUntil(const std::string& iId, const std::string& iType)
        {
            std::vector<std::string> events;
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (std::chrono::steady_clock::now() < deadline)
            {
                const std::string event = nextEvent(iId);
                if (event == "nil")
                {
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                    continue;
                }
                events.push_back(event);
                if (event.rfind(iType + "|", 0) == 0)
                    break;
            }
            return events;
        }

        std::string connect(const std::string& iPort, const std::string& iTarget = "/")
        {
            return text("ws = cpp:proc('websocketConnect', '127.0.0.1', " + luaQuoted(iPort) + ", " +
                        luaQuoted(iTarget) + ") return ws");
        }

        static std::string closedPort()
        {
            boost::asio::io_context context;
            boost::asio::ip::tcp::acceptor probe(
                context, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
            return std::to_string(probe.local_endpoint().port());
        }

        cEchoServer fServer;
    };
}

TEST_F(WebsocketProcs, EchoGivesOpenSentAndMessage)
{
    const std::string id = connect(fServer.port());
    EXPECT_EQ(id, "1");
    // Sent before the handshake is done: it waits and goes once the connection is open.
    lua("cpp:proc('websocketSend', ws, 'hello')");
    const std::vector<std::string> events = eventsUntil("ws", "Message");
    EXPECT_EQ(events, (std::vector<std::string>{"Open|connection opened", "MessageSent|", "Message|hello"}));
    // No event waiting is nil itself, not an empty table.
    EXPECT_EQ(text("return type(cpp:proc('websocketGetEvent', ws))"), "nil");
    lua("cpp:proc('websocketDisconnect', ws)");
    EXPECT_NE(procError("'websocketGetEvent', ws").find("invalid unordered_map<K, T> key"), std::string::npos);
}

TEST_F(WebsocketProcs, UnreachablePortGivesAnErrorEvent)
{
    const std::string id = connect(closedPort());
    EXPECT_EQ(id, "1");
    const std::vector<std::string> events = eventsUntil("ws", "Error");
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().rfind("Error|", 0), 0u) << events.back();
    EXPECT_GT(events.back().size(), std::string("Error|").size());
}

TEST_F(WebsocketProcs, RefusedIdsAndArguments)
{
    struct tCase
    {
        const char* fArguments;
        const char* fError;
    };
    const tCase cases[] = {
        {"'websocketSend', 99, 'x'", "invalid unordered_map<K, T> key"},
        {"'websocketGetEvent', 99", "invalid unordered_map<K, T> key"},
        {"'websocketDisconnect', 99", "invalid unordered_map<K, T> key"},
        {"'websocketConnect', '127.0.0.1', 80, '/'", "'string' was expected but 'number'"},
        {"'websocketConnect', '127.0.0.1', '80'", "'string' was expected but 'nil'"},
        {"'websocketGetEvent', 'one'", "'number' was expected"},
    };
    for (const tCase& c : cases)
        EXPECT_NE(procError(c.fArguments).find(c.fError), std::string::npos) << c.fArguments << ": "
                                                                              << procError(c.fArguments);

    // The refused connects took no id; curl handles and connections count in one sequence.
    EXPECT_EQ(text("return cpp:proc('curlCreateHandle')"), "1");
    const std::string id = connect(fServer.port());
    EXPECT_EQ(id, "2");
    lua("cpp:proc('websocketDisconnect', ws)");
    EXPECT_NE(procError("'websocketDisconnect', ws").find("invalid unordered_map<K, T> key"), std::string::npos);
    EXPECT_EQ(text("return cpp:proc('websocketConnect', '127.0.0.1', '1', '/')"), "3");
}

TEST_F(WebsocketProcs, TargetCannotAddRequestFields)
{
    connect(fServer.port(), "/chat room\r\nX-Injected: 1\r\n\r\n");
    lua("cpp:proc('websocketSend', ws, 'still works')");
    EXPECT_EQ(eventsUntil("ws", "Message").back(), "Message|still works");
    const auto upgrades = fServer.upgrades();
    ASSERT_EQ(upgrades.size(), 1u);
    EXPECT_EQ(upgrades[0].fTarget, "/chat%20room%0D%0AX-Injected:%201%0D%0A%0D%0A");
    for (const std::string& name : upgrades[0].fFieldNames)
        EXPECT_NE(name, "X-Injected");
}
