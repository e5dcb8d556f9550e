// The kernel is built for AVX-512 alone and never passes its vectors across a call.
#pragma GCC diagnostic ignored "-Wpsabi"

#include "VoiceEQLanes.h"

#include <immintrin.h>

#include <cstdint>

namespace Block
{
    namespace
    {
        constexpr int kLanes = 16;
        constexpr int kFrames = 64;
        constexpr int kBlocks = 8;
        static_assert(cAEVoiceEQSet::kBands <= kLanes, "one band per lane");

        inline int clampBlock(int iBlock) { return iBlock < 0 ? 0 : iBlock >= kBlocks ? kBlocks - 1 : iBlock; }

        // The lanes from iFirst to iLast.
        inline __mmask16 laneRange(int iFirst, int iLast)
        {
            const uint32_t upTo = iLast < 0 ? 0u : iLast >= kLanes - 1 ? 0xFFFFu : (2u << iLast) - 1u;
            const uint32_t below = iFirst <= 0 ? 0u : iFirst >= kLanes ? 0xFFFFu : (1u << iFirst) - 1u;
            return static_cast<__mmask16>(upTo & ~below);
        }

        // Per lane the coefficient of block iBlock (lanes iCurrent), one block behind (lanes
        // iPrevious but not iCurrent) or two behind (the others).
        __attribute__((target("avx512f"), always_inline)) inline tAEFloat16
        pickBlocks(const tAEFloat16* iTable, int iBlock, __mmask16 iCurrent, __mmask16 iPrevious)
        {
            const __m512 older = _mm512_mask_blend_ps(iPrevious, iTable[clampBlock(iBlock - 2)],
                                                      iTable[clampBlock(iBlock - 1)]);
            return _mm512_mask_blend_ps(iCurrent, older, iTable[clampBlock(iBlock)]);
        }
    }

    bool voiceEQBandLanesAvailable() { return __builtin_cpu_supports("avx512f"); }

    __attribute__((target("avx512f"))) void runVoiceEQBandLanes(float* ioValues, cAEFilterState<float>& ioState,
                                                                cAEVoiceEQSet& ioSet, const float* iEnvelope)
    {
        int bands[kLanes];
        int count = 0;
        for (int band = 0; band < cAEVoiceEQSet::kBands; ++band)
            if (ioSet.fEnabled[band])
                bands[count++] = band;
        if (count == 0)
            return;
        // Per block, lane j holds the coefficients of the j-th enabled band; the lanes beyond stay 0
        // and so do their values.
        tAEFloat16 b0[kBlocks] = {}, b1[kBlocks] = {}, b2[kBlocks] = {}, a1[kBlocks] = {}, a2[kBlocks] = {};
        tAEFloat16 x1{}, x2{}, y1{}, y2{};
        for (int lane = 0; lane < count; ++lane)
        {
            const int band = bands[lane];
            for (int block = 0; block < kBlocks; ++block)
            {
                followEQGain(ioSet, band, iEnvelope, block);
                const cBiquadCoefficients& c = ioSet.fCoefficients[band];
                b0[block][lane] = c.fB0;
                b1[block][lane] = c.fB1;
                b2[block][lane] = c.fB2;
                a1[block][lane] = c.fA1;
                a2[block][lane] = c.fA2;
            }
            const cAEEQBandState<float>& state = ioState.fEQ[band];
            x1[lane] = state.fX1;
            x2[lane] = state.fX2;
            y1[lane] = state.fY1;
            y2[lane] = state.fY2;
        }
        const int last = count - 1;
        alignas(64) float out[kFrames];
        // Step t: lane j works on frame t - j, with the coefficients of that frame's block; a lane
        // outside its 64 frames keeps its memories.
        for (int t = 0; t < kFrames + last; ++t)
        {
            const int block = t >> 3, first = t & 7;
            // Lanes 0..first are in block `block`, the next 8 one block behind, the rest two.
            const __mmask16 current = laneRange(0, first), previous = laneRange(0, first + 8);
            const tAEFloat16 input = tAEFloat16{} + (t < kFrames ? ioValues[t] : 0.0f);
            const tAEFloat16 x = __builtin_shufflevector(y1, input, 16, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12,
                                                         13, 14);
            const tAEFloat16 y = flushTiny(pickBlocks(b0, block, current, previous) * x + pickBlocks(b1, block, current, previous) * x1 + pickBlocks(b2, block, current, previous) * x2 - pickBlocks(a1, block, current, previous) * y1 -
                                           pickBlocks(a2, block, current, previous) * y2);
            const __mmask16 active = laneRange(t - kFrames + 1, t < last ? t : last);
            x2 = _mm512_mask_blend_ps(active, x2, x1);
            x1 = _mm512_mask_blend_ps(active, x1, x);
            y2 = _mm512_mask_blend_ps(active, y2, y1);
            y1 = _mm512_mask_blend_ps(active, y1, y);
            if (t >= last)
                out[t - last] = y[last];
        }
        for (int n = 0; n < kFrames; ++n)
            ioValues[n] = out[n];
        for (int lane = 0; lane < count; ++lane)
        {
            cAEEQBandState<float>& state = ioState.fEQ[bands[lane]];
            state.fX1 = x1[lane];
            state.fX2 = x2[lane];
            state.fY1 = y1[lane];
            state.fY2 = y2[lane];
        }
    }
}
