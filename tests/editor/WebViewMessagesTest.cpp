// The messages between the editor and its browser program: whatever way the socket cuts the bytes,
// each message comes out whole and in order; a frame past the size limit ends the stream.

#include "tavrin/host/WebViewMessages.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

using QVR::WebView::cMessageReader;
using QVR::WebView::encodeMessage;
using QVR::WebView::cMessage;

TEST(WebViewMessages, MessagesComeOutWholeHoweverTheBytesArrive)
{
    const std::vector<cMessage> sent = {
        {"pageText", "7", std::string("line one\nline two\0with a zero byte", 34)},
        {"window", "12345"},
        {"pageFinishedLoading", ""},
        {"pageText", "8", std::string(200000, 'x')},
    };
    std::string bytes;
    for (const cMessage& message : sent)
        bytes += encodeMessage(message);

    for (size_t piece : {size_t(1), size_t(3), size_t(4096), bytes.size()})
    {
        cMessageReader reader;
        std::vector<cMessage> received;
        for (size_t at = 0; at < bytes.size(); at += piece)
        {
            reader.add(bytes.data() + at, std::min(piece, bytes.size() - at));
            cMessage message;
            while (reader.next(message))
                received.push_back(message);
        }
        EXPECT_FALSE(reader.isBroken()) << piece;
        EXPECT_EQ(sent, received) << "pieces of " << piece << " bytes";
    }
}

TEST(WebViewMessages, AFramePastTheLimitEndsTheStream)
{
    std::string bytes = encodeMessage({"pageText", "1"});
    QVR::WebView::appendCount(bytes, 2);
    QVR::WebView::appendCount(bytes, QVR::WebView::kMaxFrameBytes);
    bytes += encodeMessage({"window", "1"});
    cMessageReader reader;
    reader.add(bytes.data(), bytes.size());
    cMessage message;
    ASSERT_TRUE(reader.next(message));
    EXPECT_EQ((cMessage{"pageText", "1"}), message);
    EXPECT_FALSE(reader.next(message));
    EXPECT_TRUE(reader.isBroken());
    EXPECT_FALSE(reader.next(message)) << "nothing more comes out";
}

// A frame of 2^20 empty fields in 1 KiB pieces: the reader takes each piece in as it comes (it used
// to parse the whole frame again from its start for every piece, hours for a frame near the limit).
TEST(WebViewMessages, AFrameInManyPiecesIsTakenInOnce)
{
    const uint32_t kFields = 1u << 20;
    std::string frame;
    QVR::WebView::appendCount(frame, kFields);
    for (uint32_t i = 0; i < kFields; ++i)
        QVR::WebView::appendCount(frame, 0);
    frame += encodeMessage({"window", "1"});

    struct tResult
    {
        std::mutex fLock;
        std::condition_variable fDone;
        bool fFinished = false;
        size_t fMostUnread = 0;
        std::vector<cMessage> fMessages;
    };
    auto result = std::make_shared<tResult>();
    // Its own thread, so a reader that never gets through fails the test instead of holding it.
    std::thread([result, frame] {
        cMessageReader reader;
        std::vector<cMessage> messages;
        size_t mostUnread = 0;
        const size_t kPiece = 1024;
        for (size_t at = 0; at < frame.size(); at += kPiece)
        {
            reader.add(frame.data() + at, std::min(kPiece, frame.size() - at));
            cMessage message;
            while (reader.next(message))
                messages.push_back(std::move(message));
            mostUnread = std::max(mostUnread, reader.unreadBytes());
        }
        std::lock_guard<std::mutex> hold(result->fLock);
        result->fMessages = std::move(messages);
        result->fMostUnread = mostUnread;
        result->fFinished = true;
        result->fDone.notify_all();
    }).detach();

    std::unique_lock<std::mutex> hold(result->fLock);
    ASSERT_TRUE(result->fDone.wait_for(hold, std::chrono::minutes(2), [&] { return result->fFinished; }))
        << "the reader did not get through the frame";
    ASSERT_EQ(2u, result->fMessages.size());
    EXPECT_EQ(kFields, result->fMessages[0].size());
    EXPECT_EQ((cMessage{"window", "1"}), result->fMessages[1]);
    EXPECT_LE(result->fMostUnread, 1024u) << "only the piece not yet taken in is held";
}

// A message holds about the bytes of its frame, however many empty fields it has: each used to be a
// text of its own (32 bytes for the 4 of its length, 2 GB for one frame near the limit). The reader
// keeps no more while the frame arrives in pieces.
TEST(WebViewMessages, AFrameOfEmptyFieldsIsHeldInAboutItsOwnBytes)
{
    const uint32_t kFields = 1u << 18;
    std::string frame;
    QVR::WebView::appendCount(frame, kFields + 1);
    for (uint32_t i = 0; i < kFields; ++i)
        QVR::WebView::appendCount(frame, 0);
    const std::string last(100000, 'x');
    QVR::WebView::appendCount(frame, static_cast<uint32_t>(last.size()));
    frame += last;

    for (size_t piece : {size_t(4096), frame.size()})
    {
        SCOPED_TRACE(piece);
        cMessageReader reader;
        cMessage message;
        size_t mostHeld = 0;
        bool complete = false;
        for (size_t at = 0; at < frame.size(); at += piece)
        {
            reader.add(frame.data() + at, std::min(piece, frame.size() - at));
            mostHeld = std::max(mostHeld, reader.heldBytes());
            complete = reader.next(message) || complete;
            mostHeld = std::max(mostHeld, reader.heldBytes() + message.heldBytes());
        }
        ASSERT_TRUE(complete);
        ASSERT_EQ(kFields + 1, message.size());
        EXPECT_EQ("", message[kFields - 1]);
        EXPECT_EQ(last, message[kFields]);
        EXPECT_LE(message.heldBytes(), 2 * frame.size());
        EXPECT_LE(mostHeld, 2 * frame.size() + piece) << "the reader held more than twice the frame and a piece";
    }
}
