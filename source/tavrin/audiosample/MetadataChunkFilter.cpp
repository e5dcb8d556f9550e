#include "MetadataChunkFilter.h"

#include <algorithm>
#include <cstring>

namespace QVR
{
    namespace
    {
        constexpr size_t kIdBytes = 4;
        const char kHiddenId[kIdBytes] = {' ', ' ', ' ', ' '};

        uint32_t bigEndianAt(const unsigned char* iBytes)
        {
            return uint32_t(iBytes[0]) << 24 | uint32_t(iBytes[1]) << 16 | uint32_t(iBytes[2]) << 8 | uint32_t(iBytes[3]);
        }

        uint32_t littleEndianAt(const unsigned char* iBytes)
        {
            return uint32_t(iBytes[0]) | uint32_t(iBytes[1]) << 8 | uint32_t(iBytes[2]) << 16 | uint32_t(iBytes[3]) << 24;
        }

        uint64_t littleEndian64At(const unsigned char* iBytes)
        {
            return uint64_t(littleEndianAt(iBytes)) | uint64_t(littleEndianAt(iBytes + 4)) << 32;
        }

        bool isId(const unsigned char* iBytes, const char* iId) { return std::memcmp(iBytes, iId, kIdBytes) == 0; }
    }

    std::vector<size_t> aiffChunksToHide(const void* iData, size_t iSize)
    {
        std::vector<size_t> hidden;
        const auto* bytes = static_cast<const unsigned char*>(iData);
        if (bytes == nullptr || iSize < 12 || !isId(bytes, "FORM") || !(isId(bytes + 8, "AIFF") || isId(bytes + 8, "AIFC")))
            return hidden;
        // The reader's walk: from after the form type to the form's stated end, each chunk's
        // header, then the next chunk at its end rounded up to an even offset.
        const int64_t formEnd = 8 + int64_t(int32_t(bigEndianAt(bytes + 4)));
        int64_t at = 12;
        while (at < formEnd && at + 8 <= int64_t(iSize))
        {
            const unsigned char* chunk = bytes + at;
            if (!isId(chunk, "FVER") && !isId(chunk, "COMM") && !isId(chunk, "SSND"))
                hidden.push_back(size_t(at));
            const int64_t end = at + 8 + int64_t(bigEndianAt(chunk + 4));
            at = end + (end & 1);
        }
        return hidden;
    }

    std::vector<size_t> wavChunksToHide(const void* iData, size_t iSize)
    {
        std::vector<size_t> hidden;
        const auto* bytes = static_cast<const unsigned char*>(iData);
        if (bytes == nullptr || iSize < 12 || !isId(bytes + 8, "WAVE"))
            return hidden;
        const int64_t size = int64_t(iSize);
        const bool rf64 = isId(bytes, "RF64");
        // The reader walks from after the form type (RIFF), or after the ds64 chunk that must
        // follow it (RF64), to the stated end of the form.
        uint64_t formEnd = 0;
        int64_t at = 12;
        int64_t rf64DataBytes = 0;
        if (isId(bytes, "RIFF"))
            formEnd = 8 + uint64_t(littleEndianAt(bytes + 4));
        else if (rf64)
        {
            // The 64-bit sizes; a file too short for them has no chunk after them either.
            if (iSize < 36 || !isId(bytes + 12, "ds64") || littleEndianAt(bytes + 16) < 28)
                return hidden;
            const uint32_t ds64Bytes = littleEndianAt(bytes + 16);
            at = std::min<int64_t>(20 + int64_t(ds64Bytes) + (ds64Bytes & 1), size);
            formEnd = littleEndian64At(bytes + 20) + 8;
            rf64DataBytes = int64_t(littleEndian64At(bytes + 28));
        }
        else
            return hidden;
        // Each chunk's header, then the next chunk at its end rounded up to an even offset, the
        // reader's position never past the bytes; a header cut short ends the walk with nothing
        // more to read.
        while (uint64_t(at) < formEnd && at + 8 <= size)
        {
            const unsigned char* chunk = bytes + at;
            const uint32_t length = littleEndianAt(chunk + 4);
            int64_t end = at + 8 + int64_t(length) + (length & 1);
            if (isId(chunk, "data"))
            {
                // An RF64 data chunk's size is the one in ds64, when that names one.
                if (rf64 && rf64DataBytes > 0)
                    end = rf64DataBytes >= size ? size : at + 8 + rf64DataBytes + (rf64DataBytes & 1);
            }
            else if (!isId(chunk, "fmt ") && length > 0)
                hidden.push_back(size_t(at));
            at = std::min(end, size);
        }
        return hidden;
    }

    cChunkHidingInputStream::cChunkHidingInputStream(const void* iData, size_t iSize, std::vector<size_t> iHiddenIds)
        : juce::MemoryInputStream(iData, iSize, false), fHiddenIds(std::move(iHiddenIds))
    {
    }

    int cChunkHidingInputStream::read(void* oBuffer, int iBytes)
    {
        const int64_t from = getPosition();
        const int got = juce::MemoryInputStream::read(oBuffer, iBytes);
        if (got <= 0)
            return got;
        const int64_t to = from + got;
        auto* out = static_cast<char*>(oBuffer);
        // The first id that may reach into the bytes read: its start is at most kIdBytes - 1 before them.
        auto id = std::lower_bound(fHiddenIds.begin(), fHiddenIds.end(),
                                   size_t(std::max<int64_t>(from - int64_t(kIdBytes) + 1, 0)));
        for (; id != fHiddenIds.end() && int64_t(*id) < to; ++id)
            for (size_t i = 0; i < kIdBytes; ++i)
            {
                const int64_t at = int64_t(*id + i);
                if (at >= from && at < to)
                    out[at - from] = kHiddenId[i];
            }
        return got;
    }

    std::unique_ptr<juce::InputStream> makeAudioInputStream(const void* iData, size_t iSize)
    {
        std::vector<size_t> hidden = aiffChunksToHide(iData, iSize);
        if (hidden.empty())
            hidden = wavChunksToHide(iData, iSize);
        if (hidden.empty())
            return std::make_unique<juce::MemoryInputStream>(iData, iSize, false);
        return std::make_unique<cChunkHidingInputStream>(iData, iSize, std::move(hidden));
    }
}
