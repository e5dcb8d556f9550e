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

    // Collects the bytes as they arrive and hands out the complete messages.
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
            size_t position = 0;
            uint32_t fields = 0;
            if (!readCount(position, fields))
                return false;
            tMessage message;
            uint64_t frameBytes = sizeof fields;
            for (uint32_t i = 0; i < fields; ++i)
            {
                uint32_t length = 0;
                if (!readCount(position, length))
                    return false;
                frameBytes += sizeof length + static_cast<uint64_t>(length);
                if (frameBytes > kMaxFrameBytes)
                {
                    fBroken = true;
                    return false;
                }
                if (fPending.size() - position < length)
                    return false;
                message.emplace_back(fPending, position, length);
                position += length;
            }
            fPending.erase(0, position);
            oMessage = std::move(message);
            return true;
        }

        bool isBroken() const { return fBroken; }

    private:
        bool readCount(size_t& ioPosition, uint32_t& oCount)
        {
            if (fPending.size() - ioPosition < sizeof oCount)
                return false;
            std::memcpy(&oCount, fPending.data() + ioPosition, sizeof oCount);
            ioPosition += sizeof oCount;
            if (oCount > kMaxFrameBytes)
            {
                fBroken = true;
                return false;
            }
            return true;
        }

        std::string fPending;
        bool fBroken = false;
    };
}
