// The kernel is built for AVX-512 alone and never passes its vectors across a call.
#pragma GCC diagnostic ignored "-Wpsabi"

#include "VoiceEQLanes.h"

#include "platform/common/VectorUnits.h"

#include <cstdint>
#include <cstring>

namespace Block
{
    namespace
    {
        // Written with plain vector operations, which are quick only where built for AVX-512.
        class cAEEQBandLanes
        {
        public:
            static constexpr int kLanes = 16;
            static constexpr int kFrames = 64;
            static constexpr int kBlocks = 8;
            static_assert(cAEVoiceEQSet::kBands <= kLanes, "one band per lane");

            // Brings the coefficients of every block (as band after band would) and takes the
            // memories of the enabled bands; ioValues and ioState must stay until the steps end.
            QVR_AE_LANE_INLINE void begin(float* ioValues, cAEFilterState<float>& ioState, cAEVoiceEQSet& ioSet,
                                          const float* iEnvelope)
            {
                fValues = ioValues;
                fState = &ioState;
                fCount = 0;
                for (int band = 0; band < cAEVoiceEQSet::kBands; ++band)
                    if (ioSet.fEnabled[band])
                        fBands[fCount++] = band;
                fStep = 0;
                fEnd = fCount == 0 ? 0 : kFrames + fCount - 1;
                // Lanes beyond the enabled bands keep coefficients and memories of 0, so they stay 0.
                for (int block = 0; block < kBlocks; ++block)
                    fB0[block] = fB1[block] = fB2[block] = fA1[block] = fA2[block] = tAEFloat16{};
                fX1 = fX2 = fY1 = fY2 = tAEFloat16{};
                fBandLanes = tLaneMask{};
                for (int lane = 0; lane < fCount; ++lane)
                {
                    fBandLanes[lane] = -1;
                    const int band = fBands[lane];
                    for (int block = 0; block < kBlocks; ++block)
                    {
                        followEQGain(ioSet, band, iEnvelope, block);
                        const cBiquadCoefficients& c = ioSet.fCoefficients[band];
                        fB0[block][lane] = c.fB0;
                        fB1[block][lane] = c.fB1;
                        fB2[block][lane] = c.fB2;
                        fA1[block][lane] = c.fA1;
                        fA2[block][lane] = c.fA2;
                    }
                    const cAEEQBandState<float>& state = ioState.fEQ[band];
                    fX1[lane] = state.fX1;
                    fX2[lane] = state.fX2;
                    fY1[lane] = state.fY1;
                    fY2[lane] = state.fY2;
                }
            }

            // One vector step: lane j works on frame t - j with the coefficients of that frame's
            // block; a lane outside its 64 frames keeps its memories. False once every frame is out
            // (the values and memories then hold the results).
            QVR_AE_LANE_INLINE bool step()
            {
                if (fStep >= fEnd)
                    return false;
                const int t = fStep++;
                const int last = fCount - 1;
                const int block = t >> 3;
                // Lanes 0..t & 7 are in block `block`, the next 8 one block behind, the rest two.
                const tLaneMask current = lanesFrom(kLowLanes, 15 - (t & 7));
                const tLaneMask previous = lanesFrom(kLowLanes, 7 - (t & 7));
                const tAEFloat16 input = tAEFloat16{} + (t < kFrames ? fValues[t] : 0.0f);
                const tAEFloat16 x =
                    __builtin_shufflevector(fY1, input, 16, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14);
                // The expression of runEQCascade, lane by lane.
                const tAEFloat16 y =
                    flushTiny(pick(fB0, block, current, previous) * x + pick(fB1, block, current, previous) * fX1 +
                              pick(fB2, block, current, previous) * fX2 - pick(fA1, block, current, previous) * fY1 -
                              pick(fA2, block, current, previous) * fY2);
                const tLaneMask active = lanesFrom(kFrameLanes, kFrames + 16 - t) & fBandLanes;
                fX2 = blend(active, fX2, fX1);
                fX1 = blend(active, fX1, x);
                fY2 = blend(active, fY2, fY1);
                fY1 = blend(active, fY1, y);
                if (t >= last)
                    fOut[t - last] = y[last];
                if (fStep < fEnd)
                    return true;
                for (int n = 0; n < kFrames; ++n)
                    fValues[n] = fOut[n];
                for (int lane = 0; lane < fCount; ++lane)
                {
                    cAEEQBandState<float>& state = fState->fEQ[fBands[lane]];
                    state.fX1 = fX1[lane];
                    state.fX2 = fX2[lane];
                    state.fY1 = fY1[lane];
                    state.fY2 = fY2[lane];
                }
                return false;
            }

            QVR_AE_LANE_INLINE void finish()
            {
                while (step())
                {
                }
            }

        private:
            typedef int32_t tLaneMask __attribute__((vector_size(64)));

            // iB in the lanes of iMask (all bits set), iA in the others.
            static QVR_AE_LANE_INLINE tAEFloat16 blend(const tLaneMask& iMask, const tAEFloat16& iA,
                                                       const tAEFloat16& iB)
            {
                tLaneMask a, b;
                std::memcpy(&a, &iA, sizeof(a));
                std::memcpy(&b, &iB, sizeof(b));
                const tLaneMask bits = (a & ~iMask) | (b & iMask);
                tAEFloat16 result;
                std::memcpy(&result, &bits, sizeof(result));
                return result;
            }
            static QVR_AE_LANE_INLINE int clampBlock(int iBlock)
            {
                return iBlock < 0 ? 0 : iBlock >= kBlocks ? kBlocks - 1 : iBlock;
            }
            // Per lane the coefficient of block iBlock (lanes iCurrent), one block behind (lanes
            // iPrevious but not iCurrent) or two behind (the others).
            static QVR_AE_LANE_INLINE tAEFloat16 pick(const tAEFloat16* iTable, int iBlock, const tLaneMask& iCurrent,
                                                      const tLaneMask& iPrevious)
            {
                const tAEFloat16 older =
                    blend(iPrevious, iTable[clampBlock(iBlock - 2)], iTable[clampBlock(iBlock - 1)]);
                return blend(iCurrent, older, iTable[clampBlock(iBlock)]);
            }

            // Masks are read from tables (comparisons of lane indices would need more than AVX-512F to
            // stay in vectors): from kLowLanes at 15 - r, the lanes 0..r; from kFrameLanes at 80 - t,
            // the lanes j with 0 <= t - j < 64.
            static QVR_AE_LANE_INLINE tLaneMask lanesFrom(const int32_t* iTable, int iOffset)
            {
                tLaneMask mask;
                std::memcpy(&mask, iTable + iOffset, sizeof(mask));
                return mask;
            }
            static constexpr int32_t kLowLanes[32] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
            static constexpr int32_t kFrameLanes[96] = {
                0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  -1, -1, -1, -1, -1, -1, -1,
                -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                -1, -1, -1, -1, -1, -1, -1, -1, -1, 0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0};
            tLaneMask fBandLanes;
            tAEFloat16 fB0[kBlocks], fB1[kBlocks], fB2[kBlocks], fA1[kBlocks], fA2[kBlocks];
            tAEFloat16 fX1, fX2, fY1, fY2;
            float* fValues = nullptr;
            cAEFilterState<float>* fState = nullptr;
            int fBands[kLanes];
            int fCount = 0;
            int fStep = 0;
            int fEnd = 0;
            alignas(64) float fOut[kFrames];
        };
    }

    bool voiceEQBandLanesAvailable() { return QVR::processorHasAvx512(); }

    __attribute__((target("avx512f"))) void runVoiceEQBandLanes(float* ioValues, cAEFilterState<float>& ioState,
                                                                cAEVoiceEQSet& ioSet, const float* iEnvelope)
    {
        cAEEQBandLanes lanes;
        lanes.begin(ioValues, ioState, ioSet, iEnvelope);
        lanes.finish();
    }
}
