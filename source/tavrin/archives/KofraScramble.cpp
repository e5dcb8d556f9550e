#include "KofraScramble.h"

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
        while (done < iCount)
        {
            uint32_t key = scrambleState(position >> 2);
            for (unsigned lane = position & 3; lane < 4 && done < iCount; ++lane, ++position, ++done)
                ioBytes[done] ^= static_cast<uint8_t>(key >> (8 * lane));
        }
    }
}
