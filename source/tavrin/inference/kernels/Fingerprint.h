/*
 * Hashes a byte string to 64 bits by a route chosen from its length. Inputs up to 16, 32 or 64
 * bytes each have their own routine, which reads words from both ends and lets them overlap, so no
 * tail loop is needed; longer ones pass through 64-byte rounds carrying seven words of state,
 * which mix16 folds into one. The functions keep nothing between calls, and their unsigned
 * arithmetic wraps modulo 2^64 as part of the result. Changing a constant, a shift or the order of
 * steps changes the fingerprints.
 */
#pragma once
// The 64-bit fingerprint of a byte string from the FarmHash family (its "na" variant, which the
// family publishes as Fingerprint64, fixed for all time and the same on every machine): LSH_PROJECTION
// hashes with it, so its projections are TensorFlow Lite's for the same file.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

namespace Inference::Fingerprint
{
    constexpr uint64_t kK0 = 0xc3a5c85c97cb3127ull;
    constexpr uint64_t kK1 = 0xb492b66fbe98f273ull;
    constexpr uint64_t kK2 = 0x9ae16a3b2f90404full;

    // Little-endian loads, whatever the machine.
    inline uint64_t load64(const uint8_t* p)
    {
        // Starting from the highest byte leaves p[0] lowest: bytes 01 02 and six zeros load as
        // 0x0201.
        uint64_t value = 0;
        for (int i = 7; i >= 0; --i)
            value = value << 8 | p[i];
        return value;
    }
    inline uint32_t load32(const uint8_t* p)
    {
        // The bytes are widened before shifting, since a plain uint8_t would promote to a signed
        // int and p[3] << 24 could reach its sign bit.
        return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    }

    inline uint64_t rotate(uint64_t iValue, int iShift)
    {
        // A shift of 0 is handled apart because the left shift would then be by 64, which is
        // undefined.
        return iShift == 0 ? iValue : (iValue >> iShift) | (iValue << (64 - iShift));
    }
    inline uint64_t shiftMix(uint64_t iValue) { return iValue ^ (iValue >> 47); }

    inline uint64_t mix16(uint64_t u, uint64_t v, uint64_t iMul)
    {
        uint64_t a = (u ^ v) * iMul;
        a ^= a >> 47;
        uint64_t b = (v ^ a) * iMul;
        b ^= b >> 47;
        return b * iMul;
    }

    inline uint64_t upTo16(const uint8_t* s, size_t n)
    {
        if (n >= 8)
        {
            // The two loads overlap below 16 bytes: n = 10 reads bytes 0-7 and 2-9.
            const uint64_t mul = kK2 + n * 2;
            const uint64_t a = load64(s) + kK2;
            const uint64_t b = load64(s + n - 8);
            const uint64_t c = rotate(b, 37) * mul + a;
            const uint64_t d = (rotate(a, 25) + b) * mul;
            return mix16(c, d, mul);
        }
        if (n >= 4)
        {
            const uint64_t mul = kK2 + n * 2;
            const uint64_t a = load32(s);
            return mix16(n + (a << 3), load32(s + n - 4), mul);
        }
        if (n > 0)
        {
            // The three indices reach each byte of a 1 to 3 byte input: n = 1 reads byte 0 three
            // times, n = 2 reads 0, 1, 1 and n = 3 reads 0, 1, 2.
            const uint32_t y = uint32_t(s[0]) + (uint32_t(s[n >> 1]) << 8);
            const uint32_t z = uint32_t(n) + (uint32_t(s[n - 1]) << 2);
            return shiftMix(y * kK2 ^ z * kK0) * kK2;
        }
        // Empty input gives this constant without touching the pointer.
        return kK2;
    }

    inline uint64_t upTo32(const uint8_t* s, size_t n)
    {
        // Needs n of at least 16, or the load at s + n - 16 would start before the input; n = 20
        // reads bytes 0-15 and 4-19.
        const uint64_t mul = kK2 + n * 2;
        const uint64_t a = load64(s) * kK1;
        const uint64_t b = load64(s + 8);
        const uint64_t c = load64(s + n - 8) * mul;
        const uint64_t d = load64(s + n - 16) * kK2;
        return mix16(rotate(a + b, 43) + rotate(c, 30) + d, a + rotate(b + kK2, 18) + c, mul);
    }

    inline uint64_t upTo64(const uint8_t* s, size_t n)
    {
        // Takes the first and last 32 bytes, so n must be at least 32; n = 40 reads 0-31 and 8-39.
        const uint64_t mul = kK2 + n * 2;
        const uint64_t a = load64(s) * kK2;
        const uint64_t b = load64(s + 8);
        const uint64_t c = load64(s + n - 8) * mul;
        const uint64_t d = load64(s + n - 16) * kK2;
        const uint64_t y = rotate(a + b, 43) + rotate(c, 30) + d;
        const uint64_t z = mix16(y, a + rotate(b + kK2, 18) + c, mul);
        const uint64_t e = load64(s + 16) * mul;
        const uint64_t f = load64(s + 24);
        const uint64_t g = (y + load64(s + n - 32)) * mul;
        const uint64_t h = (z + load64(s + n - 24)) * mul;
        return mix16(rotate(e + f, 43) + rotate(g, 30) + h, e + rotate(f + a, 18) + g, mul);
    }

    // Two 64-bit lanes from 32 bytes and two seeds.
    inline std::pair<uint64_t, uint64_t> lanes(const uint8_t* s, uint64_t a, uint64_t b)
    {
        const uint64_t w = load64(s), x = load64(s + 8), y = load64(s + 16), z = load64(s + 24);
        a += w;
        b = rotate(b + a + z, 21);
        const uint64_t c = a;
        a += x + y;
        b += rotate(a, 44);
        return {a + z, b + c};
    }

    inline uint64_t fingerprint64(const void* iData, size_t n)
    {
        const uint8_t* s = static_cast<const uint8_t*>(iData);
        if (n <= 16)
            return upTo16(s, n);
        if (n <= 32)
            return upTo32(s, n);
        if (n <= 64)
            return upTo64(s, n);
        // 64 bytes a round, then the last 64 bytes (overlapping the rounds' when the length is no
        // multiple of 64).
        constexpr uint64_t kSeed = 81;
        uint64_t x = kSeed * kK2 + load64(s);
        uint64_t y = kSeed * kK1 + 113;
        uint64_t z = shiftMix(y * kK2 + 113) * kK2;
        std::pair<uint64_t, uint64_t> v{0, 0}, w{0, 0};
        // Dividing n - 1 rather than n keeps a final block back even when n is a multiple of 64. n
        // = 128 gives one round and last64 at 64; n = 100 gives one round and last64 at 36,
        // covering bytes 36-99. As n is above 64 here, end lies past s and the do loop terminates.
        const uint8_t* end = s + ((n - 1) / 64) * 64;
        const uint8_t* last64 = end + ((n - 1) & 63) - 63;
        do
        {
            x = rotate(x + y + v.first + load64(s + 8), 37) * kK1;
            y = rotate(y + v.second + load64(s + 48), 42) * kK1;
            x ^= w.second;
            y += v.first + load64(s + 40);
            z = rotate(z + w.first, 33) * kK1;
            // The order matters: v takes the x just computed, and w takes z and y before the swap.
            v = lanes(s, v.second * kK1, x + w.first);
            w = lanes(s + 32, z + w.second, y + load64(s + 16));
            std::swap(z, x);
            s += 64;
        } while (s != end);
        // The added part is even and kK1 odd, so the multiplier stays odd and multiplying by it
        // loses no bits.
        const uint64_t mul = kK1 + ((z & 0xff) << 1);
        s = last64;
        // Brings the length into the state, as the last block alone doesn't show how far it
        // overlaps the rounds; n = 100 adds 35.
        w.first += (n - 1) & 63;
        v.first += w.first;
        w.first += v.first;
        x = rotate(x + y + v.first + load64(s + 8), 37) * mul;
        y = rotate(y + v.second + load64(s + 48), 42) * mul;
        x ^= w.second * 9;
        y += v.first * 9 + load64(s + 40);
        z = rotate(z + w.first, 33) * mul;
        v = lanes(s, v.second * mul, x + w.first);
        w = lanes(s + 32, z + w.second, y + load64(s + 16));
        std::swap(z, x);
        return mix16(mix16(v.first, w.first, mul) + shiftMix(y) * kK0 + z, mix16(v.second, w.second, mul) + x, mul);
    }
}
