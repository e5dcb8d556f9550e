#include "KofraScramble.h"

#include <algorithm>
#include <cstring>

namespace
{
    // The key as it must lie in memory so that byte k of the word is bits 8k.. of the key.
    inline uint32_t littleEndianKey(uint32_t iKey)
    {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
        return __builtin_bswap32(iKey);
#else
        return iKey;
#endif
    }
}

namespace Kofra
{
    uint32_t scrambleState(uint64_t iWordIndex)
    {
        // A mixing function of the word index (full avalanche, no stored state to keep in step).
        uint32_t state = static_cast<uint32_t>(iWordIndex) * 0x9E3779B1u ^ static_cast<uint32_t>(iWordIndex >> 32) ^
                         0x5D1C4E27u;
        state ^= state >> 16;
        state *= 0x85EBCA6Bu;
        state ^= state >> 13;
        state *= 0xC2B2AE35u;
        state ^= state >> 16;
        return state;
    }

    void scramble(int64_t iPosition, uint8_t* ioBytes, size_t iCount)
    {
        uint64_t position = static_cast<uint64_t>(iPosition);
        size_t done = 0;
        // The bytes before the first word boundary, then whole words, then the tail: byte lane k
        // of a word takes bits 8k.. of its key, which on a little-endian word is the word itself.
        const auto scrambleBytes = [&](size_t iUntil) {
            while (done < iUntil)
            {
                const uint32_t key = scrambleState(position >> 2);
                for (unsigned lane = position & 3; lane < 4 && done < iUntil; ++lane, ++position, ++done)
                    ioBytes[done] ^= static_cast<uint8_t>(key >> (8 * lane));
            }
        };
        scrambleBytes(std::min<size_t>(iCount, (4 - (position & 3)) & 3));
        const size_t words = (iCount - done) / 4;
        uint64_t wordIndex = position >> 2;
        uint8_t* bytes = ioBytes + done;
        for (size_t k = 0; k < words; ++k)
        {
            uint32_t word;
            std::memcpy(&word, bytes + 4 * k, 4);
            word ^= littleEndianKey(scrambleState(wordIndex + k));
            std::memcpy(bytes + 4 * k, &word, 4);
        }
        done += 4 * words;
        position += 4 * words;
        scrambleBytes(iCount);
    }
}
