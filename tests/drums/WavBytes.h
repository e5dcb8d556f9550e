#pragma once
// Hand-made RIFF/WAVE images for the reader's tests: chunks in any order, any sizes, any fields.

#include "platform/audio/drums/WavReader.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace DrumsTest
{
    typedef std::vector<uint8_t> tBytes;

    inline void put16(tBytes& ioBytes, uint32_t iValue)
    {
        ioBytes.push_back(static_cast<uint8_t>(iValue));
        ioBytes.push_back(static_cast<uint8_t>(iValue >> 8));
    }
    inline void put32(tBytes& ioBytes, uint32_t iValue)
    {
        put16(ioBytes, iValue & 0xFFFF);
        put16(ioBytes, iValue >> 16);
    }

    // A chunk with its head; the size field is the payload's unless given, and an odd payload is padded.
    inline tBytes chunk(const char* iId, const tBytes& iPayload, int64_t iSizeField = -1)
    {
        tBytes bytes(iId, iId + 4);
        put32(bytes, static_cast<uint32_t>(iSizeField >= 0 ? iSizeField : static_cast<int64_t>(iPayload.size())));
        bytes.insert(bytes.end(), iPayload.begin(), iPayload.end());
        if (iPayload.size() % 2 == 1)
            bytes.push_back(0);
        return bytes;
    }
    // A negative size field, written as its two's complement.
    inline tBytes chunkWithSize(const char* iId, const tBytes& iPayload, int32_t iSizeField)
    {
        tBytes bytes(iId, iId + 4);
        put32(bytes, static_cast<uint32_t>(iSizeField));
        bytes.insert(bytes.end(), iPayload.begin(), iPayload.end());
        return bytes;
    }

    struct cFormat
    {
        uint16_t fTag = 1;
        uint16_t fChannels = 1;
        uint32_t fRate = 44100;
        int32_t fBlockAlign = -1;  // computed from bits and channels unless set
        uint16_t fBits = 16;
        // Extensible: the extension size, and the sub-format identifier's first byte and tail.
        uint16_t fExtensionSize = 22;
        uint8_t fSubFormat = 1;
        bool fBadGuid = false;
        int fPayloadSize = -1;  // 16, or 40 for the extensible tag, unless set
    };

    inline tBytes formatPayload(const cFormat& iFormat)
    {
        const uint16_t align = static_cast<uint16_t>(
            iFormat.fBlockAlign >= 0 ? iFormat.fBlockAlign : ((iFormat.fBits + 7) / 8) * iFormat.fChannels);
        tBytes bytes;
        put16(bytes, iFormat.fTag);
        put16(bytes, iFormat.fChannels);
        put32(bytes, iFormat.fRate);
        put32(bytes, iFormat.fRate * align);
        put16(bytes, align);
        put16(bytes, iFormat.fBits);
        put16(bytes, iFormat.fExtensionSize);
        put16(bytes, iFormat.fBits);
        put32(bytes, 0);
        static const uint8_t kTail[15] = {0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                          0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
        bytes.push_back(iFormat.fSubFormat);
        bytes.insert(bytes.end(), kTail, kTail + 15);
        if (iFormat.fBadGuid)
            bytes[bytes.size() - 1] ^= 0x01;
        const int size = iFormat.fPayloadSize >= 0 ? iFormat.fPayloadSize : (iFormat.fTag == 0xFFFE ? 40 : 16);
        bytes.resize(static_cast<size_t>(size), 0);
        return bytes;
    }

    inline tBytes fmtChunk(const cFormat& iFormat) { return chunk("fmt ", formatPayload(iFormat)); }
    inline tBytes dataChunk(const tBytes& iPayload) { return chunk("data", iPayload); }

    // "RIFF", the size (the chunks' bytes + 4 unless given), "WAVE", the chunks.
    inline tBytes riff(const std::vector<tBytes>& iChunks, int64_t iRiffSize = -1)
    {
        tBytes body;
        for (const tBytes& c : iChunks)
            body.insert(body.end(), c.begin(), c.end());
        tBytes bytes = {'R', 'I', 'F', 'F'};
        put32(bytes, static_cast<uint32_t>(iRiffSize >= 0 ? iRiffSize : static_cast<int64_t>(body.size()) + 4));
        bytes.insert(bytes.end(), {'W', 'A', 'V', 'E'});
        bytes.insert(bytes.end(), body.begin(), body.end());
        return bytes;
    }

    // A byte source over memory that does not tell its size (as the reader's own sources may not).
    class cMemoryBytes : public TeqAudioFiles::ByteReader
    {
    public:
        explicit cMemoryBytes(tBytes iBytes, bool iKnowsSize = true) : fBytes(std::move(iBytes)), fKnowsSize(iKnowsSize)
        {
        }
        int64_t read(int64_t iPosition, int32_t iSize, void* oDestination) override
        {
            ++fReads;
            auto* out = static_cast<uint8_t*>(oDestination);
            std::memset(out, 0, static_cast<size_t>(std::max(iSize, 0)));
            if (iPosition < 0 || iPosition >= static_cast<int64_t>(fBytes.size()) || iSize <= 0)
                return 0;
            const int64_t count = std::min<int64_t>(iSize, static_cast<int64_t>(fBytes.size()) - iPosition);
            std::memcpy(out, fBytes.data() + iPosition, static_cast<size_t>(count));
            return count;
        }
        int64_t getSize() override { return fKnowsSize ? static_cast<int64_t>(fBytes.size()) : -1; }

        tBytes fBytes;
        bool fKnowsSize;
        int fReads = 0;
    };
}
