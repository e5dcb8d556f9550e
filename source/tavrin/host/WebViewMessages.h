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

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace QVR::WebView
{
    // A larger frame is a broken stream, not a page.
    constexpr uint32_t kMaxFrameBytes = 256u << 20;

    // One message: its fields' bytes one after another and where each ends, so a message holds
    // about as many bytes as its frame, however many (empty) fields it has.
    class cMessage
    {
    public:
        cMessage() = default;
        cMessage(std::initializer_list<std::string_view> iFields)
        {
            for (std::string_view field : iFields)
                append(field);
        }

        size_t size() const { return fEnds.size(); }
        bool empty() const { return fEnds.empty(); }
        // Valid while the message lives unchanged.
        std::string_view operator[](size_t iField) const
        {
            const uint32_t begin = iField == 0 ? 0 : fEnds[iField - 1];
            return std::string_view(fBytes.data() + begin, fEnds[iField] - begin);
        }

        void append(std::string_view iField)
        {
            beginField();
            appendToLastField(iField.data(), iField.size());
        }
        // A new, empty last field, to which appendToLastField adds bytes.
        void beginField() { fEnds.push_back(static_cast<uint32_t>(fBytes.size())); }
        void appendToLastField(const char* iBytes, size_t iCount)
        {
            if (iCount > std::numeric_limits<uint32_t>::max() - fBytes.size())
                throw std::length_error("a web view message of 4 GiB or more");
            fBytes.append(iBytes, iCount);
            fEnds.back() = static_cast<uint32_t>(fBytes.size());
        }

        // The bytes the message has taken from the heap for its fields.
        size_t heldBytes() const { return fBytes.capacity() + fEnds.capacity() * sizeof(uint32_t); }

        bool operator==(const cMessage& iOther) const { return fEnds == iOther.fEnds && fBytes == iOther.fBytes; }
        bool operator!=(const cMessage& iOther) const { return !(*this == iOther); }

    private:
        std::string fBytes;
        std::vector<uint32_t> fEnds;
    };

    inline void appendCount(std::string& ioBytes, uint32_t iCount)
    {
        char bytes[sizeof iCount];
        std::memcpy(bytes, &iCount, sizeof iCount);
        ioBytes.append(bytes, sizeof iCount);
    }

    inline std::string encodeMessage(const cMessage& iMessage)
    {
        std::string bytes;
        appendCount(bytes, static_cast<uint32_t>(iMessage.size()));
        for (size_t field = 0; field < iMessage.size(); ++field)
        {
            appendCount(bytes, static_cast<uint32_t>(iMessage[field].size()));
            bytes += iMessage[field];
        }
        return bytes;
    }

    // Collects the bytes as they arrive and hands out the complete messages. Each byte is read
    // once and moves into the message as soon as it comes: a frame that arrives in many pieces is
    // taken in as its bytes come, not parsed again from its start on every call, and what the
    // reader holds stays within about twice the frame's bytes and the bytes not yet taken.
    class cMessageReader
    {
    public:
        void add(const char* iBytes, size_t iCount) { fPending.append(iBytes, iCount); }

        // The next complete message; false when none is complete yet, or when the stream is
        // broken (then isBroken() is true and nothing more comes out).
        bool next(cMessage& oMessage)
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
                    if (!readCount(fFieldBytesLeft))
                        return false;
                    fHaveFieldLength = true;
                    fFrameBytes += sizeof fFieldBytesLeft + static_cast<uint64_t>(fFieldBytesLeft);
                    if (fFrameBytes > kMaxFrameBytes)
                    {
                        fBroken = true;
                        return false;
                    }
                    fMessage.beginField();
                }
                const size_t taken = std::min<size_t>(fFieldBytesLeft, fPending.size() - fRead);
                fMessage.appendToLastField(fPending.data() + fRead, taken);
                fRead += taken;
                fFieldBytesLeft -= static_cast<uint32_t>(taken);
                dropReadBytes();
                if (fFieldBytesLeft > 0)
                    return false;
                fHaveFieldLength = false;
                --fFieldsLeft;
            }
            fHaveFieldCount = false;
            oMessage = std::move(fMessage);
            fMessage = cMessage();
            return true;
        }

        bool isBroken() const { return fBroken; }

        // The bytes held that no message has taken yet.
        size_t unreadBytes() const { return fPending.size() - fRead; }

        // The bytes the reader has taken from the heap: those not yet taken and the message in progress.
        size_t heldBytes() const { return fPending.capacity() + fMessage.heldBytes(); }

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
        uint32_t fFieldBytesLeft = 0;
        uint64_t fFrameBytes = 0;
        cMessage fMessage;
        bool fBroken = false;
    };
}
