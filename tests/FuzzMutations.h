#pragma once
// Deterministic damage for the corpus tests of the fuzz bodies: each seed is run as it is and
// then with a few edits of the kinds that reach a reader's error paths (flipped bits, bytes set to
// edge values, cut ends, removed and repeated pieces, 32-bit size fields set to edge values).

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace QVR::Test
{
    using tFuzzBytes = std::vector<uint8_t>;

    inline tFuzzBytes mutateFuzzInput(tFuzzBytes iBytes, std::mt19937& ioRandom)
    {
        static const uint32_t kEdges[] = {0, 1, 2, 3, 4, 0x7F, 0x80, 0xFF, 0xFFFF, 0x10000,
                                          0x7FFFFFFF, 0x80000000, 0xFFFFFFFE, 0xFFFFFFFF};
        const int edits = 1 + int(ioRandom() % 3);
        for (int edit = 0; edit < edits && !iBytes.empty(); ++edit)
        {
            const size_t at = ioRandom() % iBytes.size();
            switch (ioRandom() % 6)
            {
            case 0: iBytes[at] ^= uint8_t(1u << (ioRandom() % 8)); break;
            case 1: iBytes[at] = uint8_t(kEdges[ioRandom() % (sizeof kEdges / sizeof kEdges[0])]); break;
            case 2: iBytes.resize(at); break;
            case 3:
            {
                const size_t count = 1 + ioRandom() % 16;
                iBytes.erase(iBytes.begin() + ptrdiff_t(at),
                             iBytes.begin() + ptrdiff_t(at + count < iBytes.size() ? at + count : iBytes.size()));
                break;
            }
            case 4:
            {
                const size_t from = ioRandom() % iBytes.size();
                const size_t count = 1 + ioRandom() % 32;
                const tFuzzBytes piece(iBytes.begin() + ptrdiff_t(from),
                                       iBytes.begin() + ptrdiff_t(from + count < iBytes.size() ? from + count
                                                                                                 : iBytes.size()));
                iBytes.insert(iBytes.begin() + ptrdiff_t(at), piece.begin(), piece.end());
                break;
            }
            default:
            {
                // A 32-bit field on a 4-byte boundary, in either byte order.
                const size_t field = at & ~size_t(3);
                const uint32_t value = kEdges[ioRandom() % (sizeof kEdges / sizeof kEdges[0])];
                const bool bigEndian = ioRandom() % 2 == 1;
                for (size_t i = 0; i < 4 && field + i < iBytes.size(); ++i)
                    iBytes[field + i] = uint8_t(value >> (8 * (bigEndian ? 3 - i : i)));
                break;
            }
            }
        }
        return iBytes;
    }

    // Runs the body over every seed and iRounds damaged copies of each.
    template <typename tBody>
    void runFuzzCorpus(const std::vector<tFuzzBytes>& iSeeds, int iRounds, uint32_t iRandomSeed, tBody iBody)
    {
        std::mt19937 random(iRandomSeed);
        for (const tFuzzBytes& seed : iSeeds)
        {
            iBody(seed.data(), seed.size());
            for (int round = 0; round < iRounds; ++round)
            {
                const tFuzzBytes input = mutateFuzzInput(seed, random);
                iBody(input.data(), input.size());
            }
        }
    }
}
