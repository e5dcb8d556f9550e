// Websocket connections against an echo server of the test's own on 127.0.0.1.

#include "tavrin/websocket/Websocket.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "WebsocketEchoServer.h"

namespace net = boost::asio;
using tcp = net::ip::tcp;

using QVR::Test::cEchoServer;

namespace
{
    // Polls until iDone says the events are complete, or five seconds passed.
    template <typename tDone>
    std::vector<cWebsocketEvent> collect(iWebsocket& iSocket, tDone iDone)
    {
        std::vector<cWebsocketEvent> events;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        // The deadline turns a missing event into a failed expectation in the caller instead of a
        // test that hangs; what has arrived by then is still returned.
        while (std::chrono::steady_clock::now() < deadline && !iDone(events))
        {
            // One event is taken per turn and iDone is asked again before the next, so collect
            // stops right at the event that completes the list. Later events stay in the
            // connection for the next call, which the close test relies on.
            if (auto event = iSocket.getEvent())
                events.push_back(*event);
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return events;
    }

    std::vector<int32_t> typesOf(const std::vector<cWebsocketEvent>& iEvents)
    {
        std::vector<int32_t> types;
        for (const auto& event : iEvents)
            types.push_back(event.fType);
        return types;
    }

    size_t countOf(const std::vector<cWebsocketEvent>& iEvents, int32_t iType)
    {
        return static_cast<size_t>(std::count_if(iEvents.begin(), iEvents.end(), [&](auto& e) { return e.fType == iType; }));
    }
}

TEST(Websocket, QueuedBeforeOpen)
{
    cEchoServer server;
    auto loop = createWebsocketEventLoop();
    auto socket = loop->createConnection("127.0.0.1", server.port(), "/echo");
    EXPECT_FALSE(socket->getEvent());  // nothing before the handshake has run
    // Sent without waiting for Open: the connection has to hold these messages and send them in
    // this order once the handshake is done.
    socket->send("one");
    socket->send("two");
    socket->send("three");
    const auto events = collect(*socket, [](auto& e) { return countOf(e, eWebsocketEventType_Message) == 3 && countOf(e, eWebsocketEventType_MessageSent) == 3; });
    // An assertion that ends the test, because events[0] is read next.
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0].fType, eWebsocketEventType_Open);
    EXPECT_EQ(events[0].fPayload, "connection opened");
    std::vector<std::string> echoes;
    size_t sent = 0;
    for (const auto& event : events)
    {
        if (event.fType == eWebsocketEventType_MessageSent)
            ++sent;
        if (event.fType == eWebsocketEventType_Message)
        {
            echoes.push_back(event.fPayload);
            // Holds at each echo, not just at the end: Sent, Message, Sent, Sent, Message, Message
            // passes, while a Message in first place compares 0 with 1 and fails.
            EXPECT_GE(sent, echoes.size()) << "an echo came before its MessageSent";
        }
    }
    EXPECT_EQ(echoes, (std::vector<std::string>{"one", "two", "three"}));
    EXPECT_EQ(countOf(events, eWebsocketEventType_Error), 0u);
    EXPECT_TRUE(socket->isOpen());
}

TEST(Websocket, ClientCloseGivesCloseAndNoError)
{
    cEchoServer server;
    auto loop = createWebsocketEventLoop();
    auto socket = loop->createConnection("127.0.0.1", server.port(), "/");
    // Takes the Open event out, so that the list compared below can be Close alone.
    collect(*socket, [](auto& e) { return !e.empty(); });
    socket->close();
    const auto events = collect(*socket, [](auto& e) { return countOf(e, eWebsocketEventType_Close) > 0; });
    // Comparing the whole list also shows an Error or other event that came before the Close.
    EXPECT_EQ(typesOf(events), (std::vector<int32_t>{eWebsocketEventType_Close}));
    EXPECT_FALSE(socket->isOpen());
    // A send on a closed connection must be dropped without a MessageSent or an Error; the pause
    // gives the loop time to deliver one if it were made.
    socket->send("after close");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(socket->getEvent());
}

TEST(Websocket, ServerCloseGivesCloseAndNoError)
{
    cEchoServer server;
    auto loop = createWebsocketEventLoop();
    auto socket = loop->createConnection("127.0.0.1", server.port(), "/");
    socket->send("close-please");
    const auto events = collect(*socket, [](auto& e) { return countOf(e, eWebsocketEventType_Close) > 0; });
    EXPECT_EQ(countOf(events, eWebsocketEventType_Close), 1u);
    EXPECT_EQ(countOf(events, eWebsocketEventType_Error), 0u);
    // The last event is the Close, since collect stops at the first one it sees.
    EXPECT_EQ(events.back().fPayload, "connection closed");
}

TEST(Websocket, UnreachablePortGivesOneErrorAndNoClose)
{
    // A port that was just free: nothing listens there.
    net::io_context context;
    // Port 0 lets the system choose a free port. Its number has to be read before the acceptor is
    // closed, as a closed one has no endpoint to ask.
    tcp::acceptor probe(context, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
    const std::string port = std::to_string(probe.local_endpoint().port());
    probe.close();

    auto loop = createWebsocketEventLoop();
    auto socket = loop->createConnection("127.0.0.1", port, "/");
    auto events = collect(*socket, [](auto& e) { return !e.empty(); });
    // collect returned at the first event. The pause and the second drain give a Close that
    // wrongly follows the Error time to show up.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    while (auto more = socket->getEvent())
        events.push_back(*more);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].fType, eWebsocketEventType_Error);
    const std::string suffix = " from context async_connect";
    // The text between this beginning and the suffix comes from the system's error and may differ
    // between platforms, so only the two ends are compared. A result of 0 from rfind with position
    // 0 means "starts with".
    EXPECT_EQ(events[0].fPayload.rfind("Boost Beast error ", 0), 0u);
    EXPECT_EQ(events[0].fPayload.substr(events[0].fPayload.size() - suffix.size()), suffix);
    EXPECT_FALSE(socket->isOpen());
}

TEST(Websocket, ConnectionsOutliveTheirLoop)
{
    cEchoServer server;
    // Declared outside the inner block, so that this reference is still held when the loop's own
    // goes at the closing brace.
    std::shared_ptr<iWebsocket> socket;
    {
        auto loop = createWebsocketEventLoop();
        socket = loop->createConnection("127.0.0.1", server.port(), "/");
        collect(*socket, [](auto& e) { return !e.empty(); });
    }
    // The loop has stopped; the script's connection still answers and then goes quietly.
    socket->send("late");
    // Nothing is expected of the results here: the test passes when these calls and the release of
    // the last reference return without a crash or a hang.
    socket->close();
    (void)socket->isOpen();
    socket.reset();
}

// A script that does not poll while a peer floods it: Open, Close and the notice of the loss
// survive, the newest messages are kept in order, and the queued bytes stay bounded.
TEST(Websocket, FloodsKeepOpenCloseAndTheLossNotice)
{
    // The first case overruns the bound on the number of events with messages of requested size 0,
    // the second the bound on bytes with few but large ones: 6 times 15 MiB is 90 MiB. Each has to
    // reach its bound, as exactly one loss notice is expected below.
    struct tCase
    {
        size_t fCount;
        size_t fSize;
    } cases[] = {{QVR::Websocket::kMaxQueuedEvents + 4000, 0}, {6, 15 * 1024 * 1024}};
    for (const tCase& c : cases)
    {
        cEchoServer server;
        auto loop = createWebsocketEventLoop();
        auto socket = loop->createConnection("127.0.0.1", server.port(), "/");
        // The server reads the count and the size from the text; the second case sends "flood 6
        // 15728640".
        socket->send("flood " + std::to_string(c.fCount) + " " + std::to_string(c.fSize));
        // No polling of events until everything has arrived: the flood's close was answered.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // Both conditions are needed: floodsDone speaks for the server's side, while isOpen turns
        // false only once this side has seen the close. Calling getEvent here would empty the
        // queue and spoil the flood.
        while ((server.floodsDone() == 0 || socket->isOpen()) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_EQ(server.floodsDone(), 1) << c.fCount;
        ASSERT_FALSE(socket->isOpen()) << c.fCount;

        std::vector<cWebsocketEvent> events;
        size_t bytes = 0;
        while (auto event = socket->getEvent())
        {
            // Only message payloads count towards the byte bound. The size is added before the
            // event is moved from below.
            if (event->fType == eWebsocketEventType_Message)
                bytes += event->fPayload.size();
            events.push_back(std::move(*event));
        }
        // The least that may be left is Open, the notice, one message and Close.
        ASSERT_GE(events.size(), 4u) << c.fCount;
        EXPECT_LE(events.size(), QVR::Websocket::kMaxQueuedEvents);
        EXPECT_LE(bytes, QVR::Websocket::kMaxQueuedMessageBytes);
        EXPECT_EQ(events.front().fType, eWebsocketEventType_Open) << c.fCount;
        EXPECT_EQ(events.back().fType, eWebsocketEventType_Close) << c.fCount;
        // However many messages were lost, one notice stands for all of them, because none was
        // taken out during the flood.
        ASSERT_EQ(countOf(events, eWebsocketEventType_Error), 1u) << c.fCount;
        // The notice stands where the lost messages were: before every message still queued.
        const auto notice = std::find_if(events.begin(), events.end(),
                                         [](auto& e) { return e.fType == eWebsocketEventType_Error; });
        EXPECT_NE(notice->fPayload.find("dropped"), std::string::npos) << notice->fPayload;
        // The search ends at the notice, so getting the notice back means that no message stands
        // before it.
        EXPECT_EQ(std::find_if(events.begin(), notice, [](auto& e) { return e.fType == eWebsocketEventType_Message; }),
                  notice);

        // The newest messages, in order, up to the last one sent.
        size_t expected = c.fCount - countOf(events, eWebsocketEventType_Message);
        for (const auto& event : events)
        {
            if (event.fType != eWebsocketEventType_Message)
                continue;
            const std::string name = "m" + std::to_string(expected++);
            EXPECT_EQ(event.fPayload.substr(0, name.size()), name);
            // Stops at the first gap, which would otherwise be reported again for each of the
            // thousands of messages after it.
            if (event.fPayload.substr(0, name.size()) != name)
                break;
        }
        EXPECT_EQ(expected, c.fCount);
    }
}

TEST(Websocket, EventTypeNames)
{
    // The numbers are written out instead of the enumerators, so a renumbering fails here. 5 has
    // the name "Unknown" of its own, while values outside 0 to 5 give "Unknown event type".
    const std::pair<int32_t, const char*> cases[] = {{0, "Open"}, {1, "Close"}, {2, "Error"}, {3, "Message"},
                                                     {4, "MessageSent"}, {5, "Unknown"}, {6, "Unknown event type"},
                                                     {-1, "Unknown event type"}};
    for (const auto& [type, name] : cases)
        EXPECT_EQ(websocketEventTypeToString(type), name);
}
