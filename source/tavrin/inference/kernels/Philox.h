#pragma once
// The Philox 4x32-10 counter-based generator (Salmon, Moraes, Dror and Shaw, "Parallel random
// numbers: as easy as 1, 2, 3", 2011): ten rounds of two 32x32->64-bit multiplications over a
// 128-bit counter, keyed by a 64-bit key that the Weyl constants bump between rounds. Each draw is
// the block of four 32-bit words at the counter, which then steps by one. Seeded as the random
// operators of model files are: the seed is the key, the second seed the high half of the counter.
// And the transforms of its words to uniform floats and doubles and to standard normal floats.

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace Inference
{
    class cPhilox
    {
    public:
        using cBlock = std::array<uint32_t, 4>;
        using cKey = std::array<uint32_t, 2>;

        cPhilox(uint64_t iSeed, uint64_t iSeed2)
            : fCounter{0u, 0u, uint32_t(iSeed2), uint32_t(iSeed2 >> 32)}, fKey{uint32_t(iSeed), uint32_t(iSeed >> 32)}
        {
        }

        // The block at the counter; the counter then steps by one (carrying across its words).
        cBlock next()
        {
            const cBlock result = block(fCounter, fKey);
            for (uint32_t& word : fCounter)
                if (++word != 0)
                    break;
            return result;
        }

        // Steps the counter past iBlocks blocks.
        void skip(uint64_t iBlocks)
        {
            uint64_t low = (uint64_t(fCounter[1]) << 32 | fCounter[0]) + iBlocks;
            const bool carry = low < iBlocks;
            fCounter[0] = uint32_t(low);
            fCounter[1] = uint32_t(low >> 32);
            if (carry && ++fCounter[2] == 0)
                ++fCounter[3];
        }

        // The ten rounds on one counter with one key.
        static cBlock block(cBlock iCounter, cKey iKey)
        {
            constexpr uint64_t kMultiplier0 = 0xD2511F53u, kMultiplier1 = 0xCD9E8D57u;
            constexpr uint32_t kWeyl0 = 0x9E3779B9u, kWeyl1 = 0xBB67AE85u;
            for (int round = 0; round < 10; ++round)
            {
                const uint64_t product0 = kMultiplier0 * iCounter[0];
                const uint64_t product1 = kMultiplier1 * iCounter[2];
                iCounter = {uint32_t(product1 >> 32) ^ iCounter[1] ^ iKey[0], uint32_t(product1),
                            uint32_t(product0 >> 32) ^ iCounter[3] ^ iKey[1], uint32_t(product0)};
                iKey[0] += kWeyl0;
                iKey[1] += kWeyl1;
            }
            return iCounter;
        }

    private:
        cBlock fCounter;
        cKey fKey;
    };

    // [0, 1) from the 23 low bits of a word: the float 1.m less one.
    inline float uniformFloat(uint32_t iWord)
    {
        const uint32_t bits = (127u << 23) | (iWord & 0x7fffffu);
        float value;
        std::memcpy(&value, &bits, sizeof value);
        return value - 1.0f;
    }

    // Two standard normal values from two words (the Box-Muller transform), the first from the sine.
    // The angle is worked out in double and rounded to float; its sine and cosine are taken in double
    // and rounded, which gives the float nearest the true value.
    inline void boxMuller(uint32_t iWord0, uint32_t iWord1, float& oFirst, float& oSecond)
    {
        constexpr double kTwoPi = 6.283185307179586476925286766559;
        const float u = std::max(uniformFloat(iWord0), 1.0e-7f);
        const float angle = float(kTwoPi * double(uniformFloat(iWord1)));
        const float radius = std::sqrt(-2.0f * std::log(u));
        oFirst = float(std::sin(double(angle))) * radius;
        oSecond = float(std::cos(double(angle))) * radius;
    }
}
