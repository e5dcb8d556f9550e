/*
 * Turns packed residual codes into left and right floats with SSE2, using a separate kernel for
 * each of the 100 pairs of kinds. The two public functions check the kinds, answer the pair 0/0
 * with zeros and otherwise pick a kernel from a table. A single block travels through unpackGroup,
 * residualGroup and integrate, 16 frames at a time; a cluster's blocks go four abreast through
 * unpackQuad and cQuadChannel when a kind has running sums, and the remainder one by one. Both
 * routes must round alike, so a change to the arithmetic belongs in both.
 */
#include "TQACBlockDecoder.h"

#include "TQACFormat.h"
#include "TQACTables.h"

#include <cstring>
#include <utility>

#if !defined(__SSE2__)
#error "The TQAC block kernels use SSE2 vectors"
#endif
#include <emmintrin.h>

// The fixed-count loops below must be unrolled so that their vector arrays stay in registers.
#define TQAC_UNROLL _Pragma("GCC unroll 16")

namespace
{
    // Makes width and order compile-time constants for the kernels. Kind 5, for instance, has
    // width 4 + 2 * (4 % 3) = 6, order 4 / 3 = 1 and 3 bytes a group. Kind 0 has 0 bytes a group,
    // so its cursor steps add nothing.
    template <int tKind>
    struct cKind
    {
        static constexpr bool kPresent = tKind != 0;
        static constexpr int kWidth = tqacCodeWidth(tKind);
        static constexpr int kOrder = tqacIntegrationOrder(tKind);
        static constexpr int kGroupBytes = tqacGroupBytes(tKind);
        // -(2^w - 1) / 2: adding it to a converted code is exact.
        static constexpr float kNegativeBias = tKind == 0 ? 0.0f : -static_cast<float>((1 << kWidth) - 1) * 0.5f;
    };

    // memcpy permits any alignment. The first byte lands in the lowest 8 bits, which the 8-bit
    // unpackers rely on.
    inline uint32_t load32(const uint8_t* iBytes)
    {
        uint32_t word;
        std::memcpy(&word, iBytes, sizeof(word));
        return word;
    }

    // ---- one block, one lane per frame -------------------------------------------------------

    // The 4 codes of one channel in one group, frame n in lane n.
    template <int tWidth>
    inline __m128i unpackGroup(const uint8_t* iBytes);

    template <>
    inline __m128i unpackGroup<4>(const uint8_t* iBytes)
    {
        // _mm_set_epi32 takes the highest lane first, so frame 0 comes last in the list. The
        // earlier frame of a byte sits in its high nibble: bytes 0x12 0x34 give lanes 1, 2, 3, 4.
        const int b0 = iBytes[0], b1 = iBytes[1];
        return _mm_set_epi32(b1 & 15, b1 >> 4, b0 & 15, b0 >> 4);
    }

    template <>
    inline __m128i unpackGroup<6>(const uint8_t* iBytes)
    {
        // Three bytes joined big-endian put the first frame on top: 0x04 0x20 0xC4 gives 1, 2, 3,
        // 4. word >> 18 needs no mask because nothing lies above bit 23.
        const int word = (iBytes[0] << 16) | (iBytes[1] << 8) | iBytes[2];
        return _mm_set_epi32(word & 63, (word >> 6) & 63, (word >> 12) & 63, word >> 18);
    }

    template <>
    inline __m128i unpackGroup<8>(const uint8_t* iBytes)
    {
        // Interleaving with zero twice widens each byte to 32 bits without a sign, so code 255
        // stays 255.
        const __m128i zero = _mm_setzero_si128();
        const __m128i bytes = _mm_cvtsi32_si128(static_cast<int>(load32(iBytes)));
        return _mm_unpacklo_epi16(_mm_unpacklo_epi8(bytes, zero), zero);
    }

    // Residuals (code - bias) x step of one channel's group.
    template <int tKind>
    inline __m128 residualGroup(const uint8_t* iBytes, __m128 iStep)
    {
        const __m128 codes = _mm_cvtepi32_ps(unpackGroup<cKind<tKind>::kWidth>(iBytes));
        // For width 4 the bias is -7.5, so codes 0 to 15 become -7.5 to 7.5 before scaling:
        // symmetric about zero, with no code for zero itself.
        return _mm_mul_ps(_mm_add_ps(codes, _mm_set1_ps(cKind<tKind>::kNegativeBias)), iStep);
    }

    // Turns 16 residuals of one channel into values; the running sums go frame by frame.
    template <int tOrder>
    inline void integrate(__m128 (&ioValues)[4], __m128 iBase, float& ioValue, float& ioSlope)
    {
        // Order 0 has no dependence between frames, so whole vectors can be added and the running
        // sums stay untouched.
        if constexpr (tOrder == 0)
        {
            TQAC_UNROLL
            for (__m128& values : ioValues)
                values = _mm_add_ps(values, iBase);
        }
        else
        {
            // Each sum needs the one before it, so the vectors are spilled to an array and added
            // in frame order; another grouping would round differently. The aligned stores and
            // loads demand the 16-byte alignment.
            alignas(16) float frames[16];
            TQAC_UNROLL
            for (int g = 0; g < 4; ++g)
                _mm_store_ps(frames + 4 * g, ioValues[g]);
            float value = ioValue, slope = ioSlope;
            TQAC_UNROLL
            for (float& frame : frames)
            {
                if constexpr (tOrder == 1)
                {
                    value = value + frame;
                }
                else
                {
                    // The slope moves first and the value takes the new slope. From value 10 and
                    // slope 0, residuals 1 and 1 give slopes 1 and 2 and values 11 and 13.
                    slope = slope + frame;
                    value = value + slope;
                }
                frame = value;
            }
            ioValue = value;
            ioSlope = slope;
            TQAC_UNROLL
            for (int g = 0; g < 4; ++g)
                ioValues[g] = _mm_load_ps(frames + 4 * g);
        }
    }

    // Decodes four passes of four groups of four frames. The channels' groups alternate in the
    // data, so one cursor serves both: with kinds 5 and 1 it moves 3 and then 2 bytes a group, 80
    // in all.
    template <int tFirst, int tSecond>
    const uint8_t* decodeBlockPair(const uint8_t* iData, float iFirstStep, float iSecondStep, float iFirstBase,
                                   float iSecondBase, float iFirstStartSlope, float iSecondStartSlope,
                                   float* oLeft, float* oRight)
    {
        using tM = cKind<tFirst>;
        using tS = cKind<tSecond>;
        const __m128 zero = _mm_setzero_ps();
        const __m128 firstStep = _mm_set1_ps(iFirstStep), secondStep = _mm_set1_ps(iSecondStep);
        const __m128 firstBase = _mm_set1_ps(iFirstBase), secondBase = _mm_set1_ps(iSecondBase);
        // The sums start at the base, so under order 1 frame 0 is already the base plus the first
        // residual. Order 0 uses the vector copy of the base and ignores the slope.
        float firstValue = iFirstBase, firstSlope = iFirstStartSlope;
        float secondValue = iSecondBase, secondSlope = iSecondStartSlope;
        const uint8_t* cursor = iData;
        for (int pass = 0; pass < 4; ++pass)
        {
            __m128 mid[4], side[4];
            TQAC_UNROLL
            for (int g = 0; g < 4; ++g)
            {
                // An absent channel counts as zero: without the second, both outputs equal M;
                // without the first, left is S and right is -S.
                if constexpr (tM::kPresent)
                    mid[g] = residualGroup<tFirst>(cursor, firstStep);
                else
                    mid[g] = zero;
                cursor += tM::kGroupBytes;
                if constexpr (tS::kPresent)
                    side[g] = residualGroup<tSecond>(cursor, secondStep);
                else
                    side[g] = zero;
                cursor += tS::kGroupBytes;
            }
            // The sums persist from pass to pass, so the passes must run in order.
            if constexpr (tM::kPresent)
                integrate<tM::kOrder>(mid, firstBase, firstValue, firstSlope);
            if constexpr (tS::kPresent)
                integrate<tS::kOrder>(side, secondBase, secondValue, secondSlope);
            TQAC_UNROLL
            for (int g = 0; g < 4; ++g)
            {
                const int frame = 16 * pass + 4 * g;
                _mm_storeu_ps(oLeft + frame, _mm_add_ps(mid[g], side[g]));
                _mm_storeu_ps(oRight + frame, _mm_sub_ps(mid[g], side[g]));
            }
        }
        return cursor;
    }

    // ---- four blocks, one lane per block -----------------------------------------------------

    // The codes of frames 4g .. 4g + 3 of one channel in four blocks iStride apart: oCodes[i]
    // holds frame 4g + i, block j in lane j.
    template <int tWidth>
    inline void unpackQuad(const uint8_t* iBytes, int iStride, __m128i (&oCodes)[4]);

    template <>
    inline void unpackQuad<8>(const uint8_t* iBytes, int iStride, __m128i (&oCodes)[4])
    {
        // Lane j receives the word of block j, so each shift below extracts the same frame from
        // all four blocks at once. The last shift is logical and leaves just 8 bits, hence no
        // mask.
        const __m128i words = _mm_set_epi32(static_cast<int>(load32(iBytes + 3 * iStride)),
                                            static_cast<int>(load32(iBytes + 2 * iStride)),
                                            static_cast<int>(load32(iBytes + iStride)), static_cast<int>(load32(iBytes)));
        const __m128i mask = _mm_set1_epi32(255);
        oCodes[0] = _mm_and_si128(words, mask);
        oCodes[1] = _mm_and_si128(_mm_srli_epi32(words, 8), mask);
        oCodes[2] = _mm_and_si128(_mm_srli_epi32(words, 16), mask);
        oCodes[3] = _mm_srli_epi32(words, 24);
    }

    template <>
    inline void unpackQuad<4>(const uint8_t* iBytes, int iStride, __m128i (&oCodes)[4])
    {
        // The first byte goes in the low half, so frames 0 to 3 lie at bits 4, 0, 12 and 8. Bytes
        // 0x12 0x34 make 0x3412, which yields 1, 2, 3, 4 as in unpackGroup<4>.
        auto pair = [&](int iBlock) {
            const uint8_t* bytes = iBytes + iBlock * iStride;
            return bytes[0] | (bytes[1] << 8);
        };
        const __m128i words = _mm_set_epi32(pair(3), pair(2), pair(1), pair(0));
        const __m128i mask = _mm_set1_epi32(15);
        oCodes[0] = _mm_and_si128(_mm_srli_epi32(words, 4), mask);
        oCodes[1] = _mm_and_si128(words, mask);
        oCodes[2] = _mm_srli_epi32(words, 12);
        oCodes[3] = _mm_and_si128(_mm_srli_epi32(words, 8), mask);
    }

    template <>
    inline void unpackQuad<6>(const uint8_t* iBytes, int iStride, __m128i (&oCodes)[4])
    {
        // Joined big-endian as in unpackGroup<6>, so frame 0 sits at bits 18 to 23 and frame 3 at
        // bits 0 to 5.
        auto triple = [&](int iBlock) {
            const uint8_t* bytes = iBytes + iBlock * iStride;
            return (bytes[0] << 16) | (bytes[1] << 8) | bytes[2];
        };
        const __m128i words = _mm_set_epi32(triple(3), triple(2), triple(1), triple(0));
        const __m128i mask = _mm_set1_epi32(63);
        oCodes[0] = _mm_srli_epi32(words, 18);
        oCodes[1] = _mm_and_si128(_mm_srli_epi32(words, 12), mask);
        oCodes[2] = _mm_and_si128(_mm_srli_epi32(words, 6), mask);
        oCodes[3] = _mm_and_si128(words, mask);
    }

    // One channel of four blocks: its per-lane step and base, and its running sums.
    template <int tKind>
    struct cQuadChannel
    {
        // Members are initialised in this order and fValue copies fBase, so fBase must be declared
        // before it.
        __m128 fStep, fBase, fValue, fSlope;

        cQuadChannel(const float (&iSteps)[4], const float (&iBases)[4])
            : fStep(_mm_loadu_ps(iSteps)), fBase(_mm_loadu_ps(iBases)), fValue(fBase), fSlope(_mm_setzero_ps())
        {
        }

        // Values of frames 4g .. 4g + 3 from the channel's group bytes, in frame order.
        inline void decodeGroup(const uint8_t* iBytes, int iStride, __m128 (&oValues)[4])
        {
            // Must run once for each group in ascending order, because fValue and fSlope carry the
            // sums over from the previous call.
            __m128i codes[4];
            unpackQuad<cKind<tKind>::kWidth>(iBytes, iStride, codes);
            const __m128 negativeBias = _mm_set1_ps(cKind<tKind>::kNegativeBias);
            TQAC_UNROLL
            for (int i = 0; i < 4; ++i)
            {
                // The same operations in the same order as residualGroup and integrate, which
                // keeps the results equal to the bit. Each lane belongs to a different block, so
                // no sum waits on a neighbouring lane.
                const __m128 residual = _mm_mul_ps(_mm_add_ps(_mm_cvtepi32_ps(codes[i]), negativeBias), fStep);
                if constexpr (cKind<tKind>::kOrder == 0)
                {
                    oValues[i] = _mm_add_ps(residual, fBase);
                }
                else if constexpr (cKind<tKind>::kOrder == 1)
                {
                    fValue = _mm_add_ps(fValue, residual);
                    oValues[i] = fValue;
                }
                else
                {
                    fSlope = _mm_add_ps(fSlope, residual);
                    fValue = _mm_add_ps(fValue, fSlope);
                    oValues[i] = fValue;
                }
            }
        }
    };

    // Rows arrive as one frame of four blocks and leave as four frames of one block. Row j goes to
    // block j of the output: for group frame 8, block 3 is written at 3 * 64 + 8 = 200.
    inline void transposeAndStore(__m128 (&ioRows)[4], float* oBlock0, int iGroupFrame)
    {
        _MM_TRANSPOSE4_PS(ioRows[0], ioRows[1], ioRows[2], ioRows[3]);
        TQAC_UNROLL
        for (int j = 0; j < 4; ++j)
            _mm_storeu_ps(oBlock0 + j * kTQACFramesPerBlock + iGroupFrame, ioRows[j]);
    }

    template <int tFirst, int tSecond>
    const uint8_t* decodeFourBlocks(const uint8_t* iData, float* oLeft, float* oRight)
    {
        using tM = cKind<tFirst>;
        using tS = cKind<tSecond>;
        // A block is its headers followed by 16 pairs of groups. Kinds 5 and 1 give 4 + 16 * (3 +
        // 2) = 84 bytes, which equals kStride.
        constexpr int kStride = tqacBlockStride(tFirst, tSecond);
        constexpr int kHeaderBytes = (tM::kPresent ? 2 : 0) + (tS::kPresent ? 2 : 0);
        constexpr int kGroupBytes = tM::kGroupBytes + tS::kGroupBytes;
        const float* stepTable = kTQACStepTable().data();
        const float* baseTable = kTQACBaseTable().data();

        float steps[2][4] = {}, bases[2][4] = {};
        TQAC_UNROLL
        for (int j = 0; j < 4; ++j)
        {
            // The second channel's header pair moves to offset 0 when the first channel is absent.
            // The arrays of an absent channel keep their zeros.
            const uint8_t* header = iData + j * kStride;
            if constexpr (tM::kPresent)
            {
                steps[0][j] = stepTable[header[0]] * kTQACKindStepFactor[tFirst];
                bases[0][j] = baseTable[header[1]];
                header += 2;
            }
            if constexpr (tS::kPresent)
            {
                steps[1][j] = stepTable[header[0]] * kTQACKindStepFactor[tSecond];
                bases[1][j] = baseTable[header[1]];
            }
        }
        cQuadChannel<tFirst> mid(steps[0], bases[0]);
        cQuadChannel<tSecond> side(steps[1], bases[1]);
        const __m128 zero = _mm_setzero_ps();
        for (int g = 0; g < 16; ++g)
        {
            const uint8_t* group = iData + kHeaderBytes + g * kGroupBytes;
            __m128 m[4] = {zero, zero, zero, zero}, s[4] = {zero, zero, zero, zero};
            if constexpr (tM::kPresent)
                mid.decodeGroup(group, kStride, m);
            if constexpr (tS::kPresent)
                side.decodeGroup(group + tM::kGroupBytes, kStride, s);
            __m128 left[4], right[4];
            TQAC_UNROLL
            for (int i = 0; i < 4; ++i)
            {
                left[i] = _mm_add_ps(m[i], s[i]);
                right[i] = _mm_sub_ps(m[i], s[i]);
            }
            transposeAndStore(left, oLeft, 4 * g);
            transposeAndStore(right, oRight, 4 * g);
        }
        return iData + 4 * kStride;
    }

    // Blocks one at a time, headers included, for the ones left over after groups of four.
    template <int tFirst, int tSecond>
    const uint8_t* decodeOneBlock(const uint8_t* iData, float* oLeft, float* oRight)
    {
        // Uses the same header look-ups as decodeFourBlocks, and start slopes of 0 to match the
        // initial fSlope of cQuadChannel.
        const uint8_t* cursor = iData;
        float steps[2] = {}, bases[2] = {};
        if constexpr (tFirst != 0)
        {
            steps[0] = kTQACStepTable()[cursor[0]] * kTQACKindStepFactor[tFirst];
            bases[0] = kTQACBaseTable()[cursor[1]];
            cursor += 2;
        }
        if constexpr (tSecond != 0)
        {
            steps[1] = kTQACStepTable()[cursor[0]] * kTQACKindStepFactor[tSecond];
            bases[1] = kTQACBaseTable()[cursor[1]];
            cursor += 2;
        }
        return decodeBlockPair<tFirst, tSecond>(cursor, steps[0], steps[1], bases[0], bases[1], 0.0f, 0.0f, oLeft,
                                                oRight);
    }

    template <int tFirst, int tSecond>
    const uint8_t* decodeClusterBlocks(const uint8_t* iData, int iBlockCount, float* oLeft, float* oRight)
    {
        const uint8_t* cursor = iData;
        int block = 0;
        // Without running sums one block fills the lanes with its own frames just as well.
        constexpr bool kSideBySide = tqacIntegrationOrder(tFirst) > 0 || tqacIntegrationOrder(tSecond) > 0;
        // With 10 blocks this takes 0 to 3 and 4 to 7, and the loop below takes 8 and 9. If
        // neither kind has running sums, the loop below takes them all.
        for (; kSideBySide && block + 4 <= iBlockCount; block += 4)
            cursor = decodeFourBlocks<tFirst, tSecond>(cursor, oLeft + block * kTQACFramesPerBlock,
                                                       oRight + block * kTQACFramesPerBlock);
        for (; block < iBlockCount; ++block)
            cursor = decodeOneBlock<tFirst, tSecond>(cursor, oLeft + block * kTQACFramesPerBlock,
                                                     oRight + block * kTQACFramesPerBlock);
        return cursor;
    }

    // ---- dispatch: a 10 x 10 table of the members ------------------------------------------

    using tBlockKernel = const uint8_t* (*)(const uint8_t*, float, float, float, float, float, float, float*,
                                            float*);
    using tClusterKernel = const uint8_t* (*)(const uint8_t*, int, float*, float*);

    // Entry n holds the kernel for kinds n / 10 and n % 10, so entry 51 is the pair 5/1. The
    // look-ups in the public functions must compute their index to match.
    template <size_t... tPairs>
    constexpr std::array<tBlockKernel, kTQACKindCount * kTQACKindCount> makeBlockKernels(
        std::index_sequence<tPairs...>)
    {
        return {&decodeBlockPair<tPairs / kTQACKindCount, tPairs % kTQACKindCount>...};
    }

    template <size_t... tPairs>
    constexpr std::array<tClusterKernel, kTQACKindCount * kTQACKindCount> makeClusterKernels(
        std::index_sequence<tPairs...>)
    {
        return {&decodeClusterBlocks<tPairs / kTQACKindCount, tPairs % kTQACKindCount>...};
    }

    constexpr auto kBlockKernels = makeBlockKernels(std::make_index_sequence<kTQACKindCount * kTQACKindCount>());
    constexpr auto kClusterKernels =
        makeClusterKernels(std::make_index_sequence<kTQACKindCount * kTQACKindCount>());

    void writeSilence(int iFrames, float* oLeft, float* oRight)
    {
        std::memset(oLeft, 0, sizeof(float) * static_cast<size_t>(iFrames));
        std::memset(oRight, 0, sizeof(float) * static_cast<size_t>(iFrames));
    }
}

const uint8_t* decodeTQACBlock(const uint8_t* iData, int iFrames, int iFirstKind, int iSecondKind, float iFirstStep,
                               float iSecondStep, float iFirstBase, float iSecondBase, float iFirstStartSlope,
                               float iSecondStartSlope, float* oLeft, float* oRight)
{
    (void)iFrames;  // always one block
    // Has to come before the table look-up, whose index is in range just for kinds 0 to 9; 9/9 is
    // the last entry, 99.
    if (!isValidTQACKind(iFirstKind) || !isValidTQACKind(iSecondKind))
        return nullptr;
    if (iFirstKind == 0 && iSecondKind == 0)
    {
        writeSilence(kTQACFramesPerBlock, oLeft, oRight);
        return iData;
    }
    return kBlockKernels[iFirstKind * kTQACKindCount + iSecondKind](iData, iFirstStep, iSecondStep, iFirstBase,
                                                                    iSecondBase, iFirstStartSlope,
                                                                    iSecondStartSlope, oLeft, oRight);
}

const uint8_t* decodeTQACBlocks(const uint8_t* iData, int iBlockCount, int iFirstKind, int iSecondKind,
                                float* oLeft, float* oRight)
{
    // Kinds are checked before the count, so an invalid kind answers null even when there is
    // nothing to decode.
    if (!isValidTQACKind(iFirstKind) || !isValidTQACKind(iSecondKind))
        return nullptr;
    if (iBlockCount <= 0)
        return iData;
    if (iFirstKind == 0 && iSecondKind == 0)
    {
        writeSilence(iBlockCount * kTQACFramesPerBlock, oLeft, oRight);
        return iData;
    }
    return kClusterKernels[iFirstKind * kTQACKindCount + iSecondKind](iData, iBlockCount, oLeft, oRight);
}
