#pragma once
// Deterministic contents for the storage tests and their child program, and the message of a
// failing call.

#include "tavrin/storage/IOBackend.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <vector>

namespace StorageTest
{
    // Bytes that differ with position and seed, so a misplaced or reordered range shows.
    inline std::vector<uint8_t> makeBytes(uint64_t iCount, uint32_t iSeed = 1)
    {
        std::vector<uint8_t> bytes(iCount);
        uint32_t state = iSeed * 2654435761u + 12345u;
        for (uint64_t i = 0; i < iCount; ++i)
        {
            state = state * 1103515245u + 12345u;
            bytes[i] = static_cast<uint8_t>(state >> 23);
        }
        return bytes;
    }

    inline std::vector<uint8_t> concat(std::vector<uint8_t> iFirst, const std::vector<uint8_t>& iSecond)
    {
        iFirst.insert(iFirst.end(), iSecond.begin(), iSecond.end());
        return iFirst;
    }

    // Sizes of the crash test's items: several chunks each, so a kill lands inside a write.
    inline uint64_t crashItemSize(uint32_t iItem) { return 1048576 * (2 + iItem % 3) + 1234 * iItem; }

    // Reads the whole item through a stream in pieces of iPiece bytes.
    inline std::vector<uint8_t> readThroughStream(iIOStream& ioStream, uint64_t iPiece)
    {
        std::vector<uint8_t> bytes;
        while (ioStream.read(iPiece, bytes) != 0)
        {
        }
        return bytes;
    }

    // The message of what iCall throws, or "<no exception>".
    inline std::string whatOf(const std::function<void()>& iCall)
    {
        try
        {
            iCall();
        }
        catch (const std::exception& e)
        {
            return e.what();
        }
        return "<no exception>";
    }
}
