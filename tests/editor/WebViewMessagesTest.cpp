// The messages between the editor and its browser program: whatever way the socket cuts the bytes,
// each message comes out whole and in order; a frame past the size limit ends the stream.

#include "tavrin/host/WebViewMessages.h"

#include <gtest/gtest.h>

using QVR::WebView::cMessageReader;
using QVR::WebView::encodeMessage;
using QVR::WebView::tMessage;

TEST(WebViewMessages, MessagesComeOutWholeHoweverTheBytesArrive)
{
    const std::vector<tMessage> sent = {
        {"pageText", "7", std::string("line one\nline two\0with a zero byte", 34)},
        {"window", "12345"},
        {"pageFinishedLoading", ""},
        {"pageText", "8", std::string(200000, 'x')},
    };
    std::string bytes;
    for (const tMessage& message : sent)
        bytes += encodeMessage(message);

    for (size_t piece : {size_t(1), size_t(3), size_t(4096), bytes.size()})
    {
        cMessageReader reader;
        std::vector<tMessage> received;
        for (size_t at = 0; at < bytes.size(); at += piece)
        {
            reader.add(bytes.data() + at, std::min(piece, bytes.size() - at));
            tMessage message;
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
    tMessage message;
    ASSERT_TRUE(reader.next(message));
    EXPECT_EQ((tMessage{"pageText", "1"}), message);
    EXPECT_FALSE(reader.next(message));
    EXPECT_TRUE(reader.isBroken());
    EXPECT_FALSE(reader.next(message)) << "nothing more comes out";
}
