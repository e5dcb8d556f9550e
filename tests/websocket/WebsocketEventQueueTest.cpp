// The bounded event queue of a connection: what a flood that the script does not poll leaves. The
// notice of a loss stands where the lost messages stood.

#include "tavrin/websocket/WebsocketEventQueue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
    const cWebsocketEvent kOpen{eWebsocketEventType_Open, "connection opened"};
    const cWebsocketEvent kClose{eWebsocketEventType_Close, "connection closed"};
    const cWebsocketEvent kSent{eWebsocketEventType_MessageSent, ""};

    cWebsocketEvent message(const std::string& iPayload) { return {eWebsocketEventType_Message, iPayload}; }

    // Each event as "Type" or "Type:payload" (messages), the drop notice as "Dropped".
    std::vector<std::string> drain(cWebsocketEventQueue& ioQueue)
    {
        std::vector<std::string> shown;
        while (auto event = ioQueue.pop())
        {
            // The notice is itself an Error event, so it has to be recognised by its payload
            // before the general branch, which would print it as "Error:" and its whole text.
            if (event->fType == eWebsocketEventType_Error && event->fPayload == cWebsocketEventQueue::kDroppedMessagesPayload)
                shown.push_back("Dropped");
            else if (event->fType == eWebsocketEventType_Message || event->fType == eWebsocketEventType_Error)
                shown.push_back(websocketEventTypeToString(event->fType) + ":" + event->fPayload);
            else
                shown.push_back(websocketEventTypeToString(event->fType));
        }
        // An emptied queue must also have given back its byte count, or a later flood would lose
        // messages too early.
        EXPECT_EQ(0u, ioQueue.size());
        EXPECT_EQ(0u, ioQueue.messageBytes());
        return shown;
    }

    using tShown = std::vector<std::string>;
}

TEST(WebsocketEventQueue, FloodsLoseTheOldestMessagesOnly)
{
    // The notice takes a place of its own: at a bound of 5, Open and messages 0 to 6 end as Open,
    // Dropped, 4, 5, 6. With 10 bytes, "cccc" would make 12, so "aaaa" goes, and "dd" then fills
    // the bound exactly. In "close and errors stay" four events remain at a bound of 3, since none
    // of those left may be dropped. In the last case both messages go, and then one of the three
    // MessageSent.
    struct tCase
    {
        const char* fWhat;
        size_t fMaxEvents;
        size_t fMaxBytes;
        std::vector<cWebsocketEvent> fPushed;
        tShown fExpected;
    } cases[] = {
        {"within bounds", 8, 100, {kOpen, message("a"), kSent, message("b"), kClose},
         {"Open", "Message:a", "MessageSent", "Message:b", "Close"}},
        {"count bound", 5, 100,
         {kOpen, message("0"), message("1"), message("2"), message("3"), message("4"), message("5"), message("6")},
         {"Open", "Dropped", "Message:4", "Message:5", "Message:6"}},
        {"byte bound", 100, 10, {kOpen, message("aaaa"), message("bbbb"), message("cccc"), message("dd")},
         {"Open", "Dropped", "Message:bbbb", "Message:cccc", "Message:dd"}},
        {"close and errors stay", 3, 100,
         {kOpen, message("0"), message("1"), {eWebsocketEventType_Error, "e"}, kClose},
         {"Open", "Dropped", "Error:e", "Close"}},
        {"messages before sent", 4, 100, {kOpen, kSent, message("0"), kSent, message("1"), kSent},
         {"Open", "Dropped", "MessageSent", "MessageSent"}},
    };
    for (auto& c : cases)
    {
        cWebsocketEventQueue queue(c.fMaxEvents, c.fMaxBytes);
        for (auto& event : c.fPushed)
        {
            queue.push(event);
            // Checked after each push, since a look at the end alone would miss a queue that
            // outgrew its bound in between.
            EXPECT_LE(queue.messageBytes(), c.fMaxBytes) << c.fWhat;
        }
        EXPECT_EQ(c.fExpected, drain(queue)) << c.fWhat;
    }
}

TEST(WebsocketEventQueue, EveryLossAfterTheScriptTookTheNoticeGetsANewOne)
{
    cWebsocketEventQueue queue(3, 1000);
    // Message 3 exceeds the bound of 3 and costs two messages, 0 and 1, because the notice needs a
    // place as well.
    for (const char* payload : {"0", "1", "2", "3"})
        queue.push(message(payload));
    EXPECT_EQ((tShown{"Dropped", "Message:2", "Message:3"}), drain(queue));

    // While a notice waits, further losses add none.
    for (const char* payload : {"4", "5", "6", "7", "8"})
        queue.push(message(payload));
    EXPECT_EQ((tShown{"Dropped", "Message:7", "Message:8"}), drain(queue));
}
