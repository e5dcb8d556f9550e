/*
 * Serves a fixed byte vector through the resource stream interface. Sequential and positional
 * reads go through one bounds-checked copy; a sequential read then moves the cursor, while a
 * positional read leaves it alone and is counted. The counter is atomic, but the cursor and the
 * read limit are plain, so seeking, sequential reading and changing the limit must not overlap
 * with other threads' use.
 */
#pragma once
// A resource stream over bytes in memory, with the file stream's bounds rules, that counts its
// positional reads and can be told to deliver fewer bytes than asked.

#include "platform/common/Exceptions.h"
#include "tavrin/archives/ResourceCatalog.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

namespace TQACTest
{
    class cMemoryStream : public iQZResourceInputStream
    {
    public:
        explicit cMemoryStream(std::vector<uint8_t> iBytes, std::wstring iName = L"memory.tqac")
            : fBytes(std::move(iBytes)), fName(std::move(iName))
        {
        }

        int64_t getSize() override { return static_cast<int64_t>(fBytes.size()); }
        void seek(int64_t iPosition) override
        {
            // The position just past the last byte is allowed; a refused seek leaves the cursor
            // where it was.
            if (iPosition < 0 || iPosition > getSize())
                THROW(xQZEOFException("Seek error (file position unreachable)"));
            fPosition = iPosition;
        }
        int64_t read(int64_t iCount, void* oBuffer) override
        {
            const int64_t done = copyOut(fPosition, iCount, oBuffer);
            fPosition += done;
            return done;
        }
        int64_t readAt(int64_t iPosition, int64_t iCount, void* oBuffer) override
        {
            // Counted before the bounds check, so a read that throws counts too.
            fPositionalReads.fetch_add(1);
            return copyOut(iPosition, iCount, oBuffer);
        }
        int64_t getLocation(int iMaximum, wchar_t* oBuffer) override
        {
            Kofra::copyWideName(fName, iMaximum, oBuffer);
            return 0;
        }

        int positionalReads() const { return fPositionalReads.load(); }
        // Every later read delivers at most this many bytes (a stream whose file shrank).
        void limitReads(int64_t iMaximum) { fReadLimit = iMaximum; }

    private:
        int64_t copyOut(int64_t iPosition, int64_t iCount, void* oBuffer)
        {
            // Subtracting keeps a huge count from overflowing: with 100 bytes, position 90 and
            // count 11, 11 > 10 throws.
            if (iPosition < 0 || iCount < 0 || iPosition > getSize() || iCount > getSize() - iPosition)
                THROW(xQZEOFException("End of file error (trying to read beyond end of file)"));
            // The limit applies after the bounds check, so it shortens a valid read without an
            // exception.
            const int64_t count = std::min(iCount, fReadLimit);
            if (count > 0)
                std::memcpy(oBuffer, fBytes.data() + iPosition, static_cast<size_t>(count));
            return count;
        }

        std::vector<uint8_t> fBytes;
        std::wstring fName;
        int64_t fPosition = 0;
        int64_t fReadLimit = INT64_MAX;
        std::atomic<int> fPositionalReads{0};
    };
}
