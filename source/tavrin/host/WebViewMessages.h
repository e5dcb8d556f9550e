#pragma once
// The messages between the editor's web page and the browser program that shows it
// ("tavrin-web-view"). A message is a list of text fields, the first naming it. On the socket it is
// a 32-bit count of fields, then each field as a 32-bit byte count and its bytes, in this machine's
// byte order (both ends run here). Page texts and URLs may hold any bytes, new lines included.
//
// To the browser program:
//   "goToURL" url                     load the page
//   "decision" id "1"|"0"             let the navigation the program asked about go ahead, or not
//   "pageText" id                     answer the inner text of the page's body
// From it:
//   "window" id                       the X window of its plug, to embed (always the first message)
//   "pageAboutToLoad" id url          a navigation waits for a decision with that id
//   "pageFinishedLoading" url         the page has finished loading
//   "pageText" id text                the answer ("" while a page loads or when there is no body)
// Kept free of JUCE and GTK: the editor and the browser program both include it.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace QVR::WebView
{
    using tMessage = std::vector<std::string>;

    // A larger frame is a broken stream, not a page.
    constexpr uint32_t kMaxFrameBytes = 256u << 20;

    inline void appendCount(std::string& ioBytes, uint32_t iCount)
    {
        char bytes[sizeof iCount];
        std::memcpy(bytes, &iCount, sizeof iCount);
        ioBytes.append(bytes, sizeof iCount);
    }

    inline std::string encodeMessage(const tMessage& iMessage)
    {
        std::string bytes;
        appendCount(bytes, static_cast<uint32_t>(iMessage.size()));
        for (const std::string& field : iMessage)
        {
            appendCount(bytes, static_cast<uint32_t>(field.size()));
            bytes += field;
        }
        return bytes;
    }

    // Collects the bytes as they arrive and hands out the complete messages. Each byte is read
    // once: a frame that arrives in many pieces is taken in field by field as its bytes come, not
    // parsed again from its start on every call.
    class cMessageReader
    {
    public:
        void add(const char* iBytes, size_t iCount) { fPending.append(iBytes, iCount); }

        // The next complete message; false when none is complete yet, or when the stream is
        // broken (then isBroken() is true and nothing more comes out).
        bool next(tMessage& oMessage)
        {
            if (fBroken)
                return false;
            if (!fHaveFieldCount)
            {
                if (!readCount(fFieldsLeft))
                    return false;
                fHaveFieldCount = true;
                fFrameBytes = sizeof fFieldsLeft;
            }
            while (fFieldsLeft > 0)
            {
                if (!fHaveFieldLength)
                {
                    if (!readCount(fFieldLength))
                        return false;
                    fHaveFieldLength = true;
                    fFrameBytes += sizeof fFieldLength + static_cast<uint64_t>(fFieldLength);
                    if (fFrameBytes > kMaxFrameBytes)
                    {
                        fBroken = true;
                        return false;
                    }
                }
                if (fPending.size() - fRead < fFieldLength)
                    return false;
                fMessage.emplace_back(fPending, fRead, fFieldLength);
                fRead += fFieldLength;
                fHaveFieldLength = false;
                --fFieldsLeft;
            }
            fHaveFieldCount = false;
            oMessage = std::move(fMessage);
            fMessage.clear();
            dropReadBytes();
            return true;
        }

        bool isBroken() const { return fBroken; }

        // The bytes held that no message has taken yet.
        size_t unreadBytes() const { return fPending.size() - fRead; }

    private:
        bool readCount(uint32_t& oCount)
        {
            if (fPending.size() - fRead < sizeof oCount)
                return false;
            std::memcpy(&oCount, fPending.data() + fRead, sizeof oCount);
            fRead += sizeof oCount;
            dropReadBytes();
            if (oCount > kMaxFrameBytes)
            {
                fBroken = true;
                return false;
            }
            return true;
        }

        // Read bytes go once they are half of what is held, so moving the rest costs no more than
        // reading it did.
        void dropReadBytes()
        {
            if (fRead > 0 && fRead >= fPending.size() / 2)
            {
                fPending.erase(0, fRead);
                fRead = 0;
            }
        }

        std::string fPending;
        size_t fRead = 0;  // where the unread bytes of fPending begin
        // The frame in progress.
        bool fHaveFieldCount = false;
        uint32_t fFieldsLeft = 0;
        bool fHaveFieldLength = false;
        uint32_t fFieldLength = 0;
        uint64_t fFrameBytes = 0;
        tMessage fMessage;
        bool fBroken = false;
    };
}
