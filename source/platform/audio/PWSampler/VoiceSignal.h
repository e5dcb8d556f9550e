#pragma once
// The per-channel processing of a drum sampler voice, written once for one lane (float), for four
// lanes (tAEFloat4, one 16-byte vector) and for several units' lanes side by side: the 12-band
// peaking EQ, the drive, the thirteen filter types and the band limit. Lanes never mix, so four
// lanes give exactly the four scalar results.

#include "platform/audio/dsp/FilterCoefficients.h"

#include <cmath>
#include <cstdint>
#include <cstddef>
#include <cstring>
#include <type_traits>
#include <utility>

// The lane kernels are small and called per frame: they must inline into the batch loops.
#define QVR_AE_LANE_INLINE inline __attribute__((always_inline))
// The same for lambdas, whose vector arguments and results must not cross a call either.
#define QVR_AE_LAMBDA_INLINE __attribute__((always_inline))

namespace Block
{
    typedef float tAEFloat4 __attribute__((vector_size(16)));
    // Two units' lanes in one 32-byte vector, for the kernels built for processors that have them.
    typedef float tAEFloat8 __attribute__((vector_size(32)));
    // Four units' lanes in one 64-byte vector, for processors that have them.
    typedef float tAEFloat16 __attribute__((vector_size(64)));
    // Several units' lanes side by side: each operation is N independent vector operations, so the
    // units' recursions interleave instead of waiting on one another.
    template <typename tVector, int N>
    struct tAEVectorParts
    {
        tVector fPart[N];
    };
    template <int N>
    using tAEFloatParts = tAEVectorParts<tAEFloat4, N>;
// The kernels always inline into functions built for the vectors they use, so passing 32- or
// 64-byte vectors by value never meets a call boundary whose ABI could differ.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"
    // A part-wise result written out part by part (not as a loop), so the parts stay in registers.
    template <typename V, int N, typename tPart, size_t... tIndex>
    QVR_AE_LANE_INLINE tAEVectorParts<V, N> mapParts(const tPart& iPart, std::index_sequence<tIndex...>)
    {
        return {{iPart(tIndex)...}};
    }
    template <typename V, int N, typename tPart>
    QVR_AE_LANE_INLINE tAEVectorParts<V, N> mapParts(const tPart& iPart)
    {
        return mapParts<V, N>(iPart, std::make_index_sequence<size_t(N)>());
    }
#define QVR_AE_WIDE_OP(op)                                                                                     \
    template <typename V, int N>                                                                               \
    QVR_AE_LANE_INLINE tAEVectorParts<V, N> operator op(const tAEVectorParts<V, N>& iA,                        \
                                                        const tAEVectorParts<V, N>& iB)                        \
    {                                                                                                          \
        return mapParts<V, N>([&](size_t iP) QVR_AE_LAMBDA_INLINE { return iA.fPart[iP] op iB.fPart[iP]; }); \
    }                                                                                                          \
    template <typename V, int N>                                                                               \
    QVR_AE_LANE_INLINE tAEVectorParts<V, N> operator op(const tAEVectorParts<V, N>& iA, float iB)              \
    {                                                                                                          \
        return mapParts<V, N>([&](size_t iP) QVR_AE_LAMBDA_INLINE { return iA.fPart[iP] op iB; }); \
    }                                                                                                          \
    template <typename V, int N>                                                                               \
    QVR_AE_LANE_INLINE tAEVectorParts<V, N> operator op(float iA, const tAEVectorParts<V, N>& iB)              \
    {                                                                                                          \
        return mapParts<V, N>([&](size_t iP) QVR_AE_LAMBDA_INLINE { return iA op iB.fPart[iP]; }); \
    }
    QVR_AE_WIDE_OP(+)
    QVR_AE_WIDE_OP(-)
    QVR_AE_WIDE_OP(*)
    QVR_AE_WIDE_OP(/)
#undef QVR_AE_WIDE_OP
    template <typename V, int N>
    QVR_AE_LANE_INLINE tAEVectorParts<V, N>& operator+=(tAEVectorParts<V, N>& ioA, const tAEVectorParts<V, N>& iB)
    {
        return ioA = ioA + iB;
    }

    inline float laneAbs(float iValue) { return std::fabs(iValue); }
    // |x| of each lane of a 16- or 32-byte vector, by clearing the sign bits.
    template <typename V>
    QVR_AE_LANE_INLINE V laneAbs(V iValue)
    {
        typedef int32_t tBits __attribute__((vector_size(sizeof(V))));
        tBits bits;
        std::memcpy(&bits, &iValue, sizeof(bits));
        bits &= 0x7FFFFFFF;
        V result;
        std::memcpy(&result, &bits, sizeof(result));
        return result;
    }
    template <typename V, int N>
    QVR_AE_LANE_INLINE tAEVectorParts<V, N> laneAbs(const tAEVectorParts<V, N>& iValue)
    {
        return mapParts<V, N>([&](size_t iP) QVR_AE_LAMBDA_INLINE { return laneAbs(iValue.fPart[iP]); });
    }
    // Stores a value into a batch: parts one by one, as a whole-struct copy of 32-byte parts may be
    // split into pieces that defeat store forwarding.
    template <typename T>
    QVR_AE_LANE_INLINE void storeLanes(T& oTo, const T& iValue)
    {
        oTo = iValue;
    }
    template <typename V, int N, size_t... tIndex>
    QVR_AE_LANE_INLINE void storeParts(tAEVectorParts<V, N>& oTo, const tAEVectorParts<V, N>& iValue,
                                       std::index_sequence<tIndex...>)
    {
        ((oTo.fPart[tIndex] = iValue.fPart[tIndex]), ...);
    }
    template <typename V, int N>
    QVR_AE_LANE_INLINE void storeLanes(tAEVectorParts<V, N>& oTo, const tAEVectorParts<V, N>& iValue)
    {
        storeParts(oTo, iValue, std::make_index_sequence<size_t(N)>());
    }
    // Values too small to matter become 0, keeping denormals out of the recursions.
    template <typename T>
    QVR_AE_LANE_INLINE T flushTiny(T iValue)
    {
        return (iValue + 1e-4f) - 1e-4f;
    }

    // The EQ coefficients of a voice: a voice has one set, or two when its mono mix and its pairs
    // play at different pitch ratios.
    struct cAEVoiceEQSet
    {
        static constexpr int kBands = 12;
        uint8_t fEnabled[kBands] = {};
        cBiquadCoefficients fCoefficients[kBands];
        float fGain[kBands] = {};
        float fLastGain[kBands] = {};
    };

    template <typename T>
    struct cAEEQBandState
    {
        T fX1{}, fX2{}, fY1{}, fY2{};
    };

    template <typename T>
    struct cAESvfState
    {
        T fLow{}, fBand{}, fHigh{}, fNotch{};
    };

    // The filter memories of one lane set: two state-variable filters and a one-pole.
    template <typename T>
    struct cAEFilterState
    {
        cAESvfState<T> fSvf[2];
        T fOnePoleIn{};
        T fOnePoleOut{};
        cAEEQBandState<T> fEQ[cAEVoiceEQSet::kBands];

        void clear() { *this = cAEFilterState(); }
    };

    // How a form of the chain rounds the recursions of the EQ and the filters. The portable
    // arithmetic rounds every product and every sum, in the order the formulas are written; the
    // 16- and 64-byte forms use it, so their results are equal bit for bit. (The 32-byte form
    // fuses them, VoiceFusedArithmetic.h.)
    struct cAESeparateArithmetic
    {
        // Where a cascade's frame begins.
        static QVR_AE_LANE_INLINE void beginFrame() {}

        // One EQ band's frame: b0 x + b1 x1 + b2 x2 - a1 y1 - a2 y2, flushed.
        template <typename T, typename C>
        static QVR_AE_LANE_INLINE T biquad(const C& iB0, const C& iB1, const C& iB2, const C& iA1, const C& iA2,
                                           const T& iX, const T& iX1, const T& iX2, const T& iY1, const T& iY2)
        {
            return flushTiny(iB0 * iX + iB1 * iX1 + iB2 * iX2 - iA1 * iY1 - iA2 * iY2);
        }

        // One state-variable step; without tOutputs the high and notch values are left out of the
        // memories (low and band alone carry the recursion).
        template <bool tOutputs = true, typename T>
        static QVR_AE_LANE_INLINE void svfStep(cAESvfState<T>& ioState, float iF, float iQ, const T& iInput)
        {
            ioState.fLow += iF * ioState.fBand;
            const T notch = iInput - iQ * ioState.fBand;
            const T high = notch - ioState.fLow;
            ioState.fBand += iF * high;
            ioState.fBand = flushTiny(ioState.fBand);
            if constexpr (tOutputs)
            {
                ioState.fNotch = notch;
                ioState.fHigh = high;
            }
        }

        // The one-pole steps, flushed: iA x + iPole y1 (low-pass, iA = 1 - d) and
        // (x - x1) iA + iPole y1 (high-pass, iA = (1 + d) / 2).
        template <typename T>
        static QVR_AE_LANE_INLINE T onePoleLow(float iA, const T& iX, float iPole, const T& iY1)
        {
            return flushTiny(iA * iX + iPole * iY1);
        }
        template <typename T>
        static QVR_AE_LANE_INLINE T onePoleHigh(float iA, const T& iX, const T& iX1, float iPole, const T& iY1)
        {
            return flushTiny((iX - iX1) * iA + iPole * iY1);
        }
    };

    // One state-variable step.
    template <typename tArith = cAESeparateArithmetic, bool tOutputs = true, typename T>
    QVR_AE_LANE_INLINE void svfStep(cAESvfState<T>& ioState, float iF, float iQ, T iInput)
    {
        tArith::template svfStep<tOutputs>(ioState, iF, iQ, iInput);
    }

    // Two steps with the same input; the low-pass value after the second.
    template <typename tArith = cAESeparateArithmetic, bool tOutputs = true, typename T>
    QVR_AE_LANE_INLINE T stepStateVariableFilter(cAESvfState<T>& ioState, const cStateVariableFilter& iRecord, T iInput)
    {
        svfStep<tArith, false>(ioState, iRecord.fF, iRecord.fEffectiveDamping, iInput);
        svfStep<tArith, tOutputs>(ioState, iRecord.fF, iRecord.fEffectiveDamping, iInput);
        return ioState.fLow;
    }

    // The point of frame iFrame: iFrame >> shift for 2, 4, ..., 64 frames per point, else point 0.
    inline int32_t filterPointShift(int32_t iFramesPerPoint)
    {
        switch (iFramesPerPoint)
        {
        case 2: return 1;
        case 4: return 2;
        case 8: return 3;
        case 16: return 4;
        case 32: return 5;
        case 64: return 6;
        default: return -1;
        }
    }
    // One frame per point would need 64 points of the 32 a voice holds: it is served as two.
    inline int32_t effectiveFramesPerPoint(int32_t iFramesPerPoint)
    {
        return iFramesPerPoint <= 1 ? 2 : iFramesPerPoint;
    }

    // Follows the EQ envelope of block iBlock for one band of a set: true when the coefficients
    // changed.
    inline bool followEQGain(cAEVoiceEQSet& ioSet, int iBand, const float* iEnvelope, int iBlock)
    {
        const float gain = -ioSet.fGain[iBand] * iEnvelope[iBlock];
        if (gain == ioSet.fLastGain[iBand])
            return false;
        ioSet.fCoefficients[iBand].setGain(cBiquadCoefficients::eKind_PeakingDb, gain);
        ioSet.fLastGain[iBand] = gain;
        return true;
    }

    // The EQ coefficients of one band for one 8-frame block.
    template <typename C>
    struct cAEEQBlockCoefficients
    {
        C fB0, fB1, fB2, fA1, fA2;
    };

    // Where a cascade takes its batch and what it does with the result: by default the values are
    // read from and written back to one array; a caller can instead join its values into the
    // cascade's first buffer and carry on from its last (`load` fills 64 values, `finish` gets the
    // 64 results).
    template <typename T>
    struct cAEValuesInPlace
    {
        T* fValues;
        QVR_AE_LANE_INLINE void load(T* oValues) const
        {
            std::memcpy(static_cast<void*>(oValues), fValues, sizeof(T) * 64);
        }
        QVR_AE_LANE_INLINE void finish(const T* iValues) const
        {
            if (iValues != fValues)
                std::memcpy(static_cast<void*>(fValues), iValues, sizeof(T) * 64);
        }
    };

    // The 12-band cascade over a batch, band after band: a band's coefficients depend only on its
    // gain, so the results equal a frame-by-frame cascade. Each band reads its input from one buffer
    // and writes the next, whose first two frames hold the memories: only y[n-1] is carried in
    // registers, so several lane sets side by side do not spill their recursions.
    // iCoefficients(band, block, coefficients) brings the coefficients, which hold the previous
    // block's (any values for block 0), to that block's gain, and is true when they changed; blocks
    // without a change run on as one stretch of frames.
    template <typename T, typename C, typename tArith = cAESeparateArithmetic, typename tCoefficients, typename tIO>
    void runEQCascade(const tIO& ioIO, cAEFilterState<T>& ioState, const uint8_t* iEnabled,
                      tCoefficients iCoefficients)
    {
        constexpr int kFrames = 64;
        alignas(64) T buffers[2][kFrames + 2];
        T* in = buffers[0] + 2;
        T* out = buffers[1] + 2;
        ioIO.load(in);
        cAEEQBlockCoefficients<C> k;
        for (int band = 0; band < cAEVoiceEQSet::kBands; ++band)
        {
            if (!iEnabled[band])
                continue;
            cAEEQBandState<T>& state = ioState.fEQ[band];
            in[-2] = state.fX2;
            in[-1] = state.fX1;
            out[-2] = state.fY2;
            out[-1] = state.fY1;
            T y1 = state.fY1;
            iCoefficients(band, 0, k);
            for (int block = 0; block < 8;)
            {
                cAEEQBlockCoefficients<C> next = k;
                int end = block + 1;
                while (end < 8 && !iCoefficients(band, end, next))
                    ++end;
                const C b0 = k.fB0, b1 = k.fB1, b2 = k.fB2, a1 = k.fA1, a2 = k.fA2;
                for (int n = block * 8; n < end * 8; ++n)
                {
                    tArith::beginFrame();
                    const T y = tArith::biquad(b0, b1, b2, a1, a2, in[n], in[n - 1], in[n - 2], y1, out[n - 2]);
                    storeLanes(out[n], y);
                    y1 = y;
                }
                k = next;
                block = end;
            }
            state.fX1 = in[kFrames - 1];
            state.fX2 = in[kFrames - 2];
            state.fY1 = out[kFrames - 1];
            state.fY2 = out[kFrames - 2];
            std::swap(in, out);
        }
        ioIO.finish(in);
    }

    // The same cascade two bands at a time, the second band one frame behind the first: the two
    // recursions run interleaved instead of one after the other. Every value is computed by the
    // same expression from the same inputs as in runEQCascade, so the results are identical. Both
    // bands carry y[n-1] and y[n-2] in registers, which wants a processor with many of them.
    template <typename T, typename C, typename tArith = cAESeparateArithmetic, typename tCoefficients, typename tIO>
    void runEQCascadePaired(const tIO& ioIO, cAEFilterState<T>& ioState, const uint8_t* iEnabled,
                            tCoefficients iCoefficients)
    {
        constexpr int kFrames = 64;
        int bands[cAEVoiceEQSet::kBands];
        int count = 0;
        for (int band = 0; band < cAEVoiceEQSet::kBands; ++band)
            if (iEnabled[band])
                bands[count++] = band;
        alignas(64) T buffers[3][kFrames + 2];
        T* in = buffers[0] + 2;
        T* mid = buffers[1] + 2;
        T* out = buffers[2] + 2;
        ioIO.load(in);
        auto step = [](const T* iIn, int iN, const cAEEQBlockCoefficients<C>& iK, T& ioY1, T& ioY2)
            QVR_AE_LAMBDA_INLINE {
            const T y = tArith::biquad(iK.fB0, iK.fB1, iK.fB2, iK.fA1, iK.fA2, iIn[iN], iIn[iN - 1], iIn[iN - 2], ioY1,
                                       ioY2);
            ioY2 = ioY1;
            ioY1 = y;
            return y;
        };
        int next = 0;
        for (; next + 1 < count; next += 2)
        {
            const int bandA = bands[next], bandB = bands[next + 1];
            cAEEQBandState<T>& stateA = ioState.fEQ[bandA];
            cAEEQBandState<T>& stateB = ioState.fEQ[bandB];
            in[-2] = stateA.fX2;
            in[-1] = stateA.fX1;
            mid[-2] = stateB.fX2;
            mid[-1] = stateB.fX1;
            T yA1 = stateA.fY1, yA2 = stateA.fY2, yB1 = stateB.fY1, yB2 = stateB.fY2;
            cAEEQBlockCoefficients<C> kA, kB;
            iCoefficients(bandA, 0, kA);
            iCoefficients(bandB, 0, kB);
            storeLanes(mid[0], step(in, 0, kA, yA1, yA2));
            for (int n = 1; n < 8; ++n)
            {
                storeLanes(mid[n], step(in, n, kA, yA1, yA2));
                storeLanes(out[n - 1], step(mid, n - 1, kB, yB1, yB2));
            }
            for (int block = 1; block < 8; ++block)
            {
                // The first frame of a block: band A already on the block's coefficients, band B
                // still on the last frame of the previous block.
                iCoefficients(bandA, block, kA);
                const int first = block * 8;
                storeLanes(mid[first], step(in, first, kA, yA1, yA2));
                storeLanes(out[first - 1], step(mid, first - 1, kB, yB1, yB2));
                iCoefficients(bandB, block, kB);
                for (int n = first + 1; n < first + 8; ++n)
                {
                    storeLanes(mid[n], step(in, n, kA, yA1, yA2));
                    storeLanes(out[n - 1], step(mid, n - 1, kB, yB1, yB2));
                }
            }
            storeLanes(out[kFrames - 1], step(mid, kFrames - 1, kB, yB1, yB2));
            stateA.fX1 = in[kFrames - 1];
            stateA.fX2 = in[kFrames - 2];
            stateA.fY1 = yA1;
            stateA.fY2 = yA2;
            stateB.fX1 = mid[kFrames - 1];
            stateB.fX2 = mid[kFrames - 2];
            stateB.fY1 = yB1;
            stateB.fY2 = yB2;
            std::swap(in, out);
        }
        if (next < count)
        {
            // An odd band out runs alone.
            const int band = bands[next];
            cAEEQBandState<T>& state = ioState.fEQ[band];
            in[-2] = state.fX2;
            in[-1] = state.fX1;
            T y1 = state.fY1, y2 = state.fY2;
            cAEEQBlockCoefficients<C> k;
            for (int block = 0; block < 8; ++block)
            {
                iCoefficients(band, block, k);
                for (int n = block * 8; n < block * 8 + 8; ++n)
                    storeLanes(out[n], step(in, n, k, y1, y2));
            }
            state.fX1 = in[kFrames - 1];
            state.fX2 = in[kFrames - 2];
            state.fY1 = y1;
            state.fY2 = y2;
            std::swap(in, out);
        }
        ioIO.finish(in);
    }

    // How a batch's EQ cascade is scheduled: band after band, or two bands interleaved.
    enum class eAEEQSchedule
    {
        eBandByBand,
        eBandPairs,
    };
    template <eAEEQSchedule tSchedule, typename T, typename C, typename tArith = cAESeparateArithmetic,
              typename tCoefficients, typename tIO>
    QVR_AE_LANE_INLINE void runScheduledEQ(const tIO& ioIO, cAEFilterState<T>& ioState, const uint8_t* iEnabled,
                                           tCoefficients iCoefficients)
    {
        if (tSchedule == eAEEQSchedule::eBandPairs)
            runEQCascadePaired<T, C, tArith>(ioIO, ioState, iEnabled, iCoefficients);
        else
            runEQCascade<T, C, tArith>(ioIO, ioState, iEnabled, iCoefficients);
    }

    // EQ of a batch with one coefficient set: the band gains follow the EQ envelope once per
    // 8-frame block.
    template <eAEEQSchedule tSchedule = eAEEQSchedule::eBandByBand, typename tArith = cAESeparateArithmetic,
              typename T, typename tIO>
    void runVoiceEQWith(const tIO& ioIO, cAEFilterState<T>& ioState, cAEVoiceEQSet& ioSet, const float* iEnvelope)
    {
        runScheduledEQ<tSchedule, T, float, tArith>(ioIO, ioState, ioSet.fEnabled,
                               [&](int iBand, int iBlock, cAEEQBlockCoefficients<float>& oK) {
                                   const bool changed = followEQGain(ioSet, iBand, iEnvelope, iBlock);
                                   const cBiquadCoefficients& c = ioSet.fCoefficients[iBand];
                                   oK = {c.fB0, c.fB1, c.fB2, c.fA1, c.fA2};
                                   return changed;
                               });
    }

    // A wide value whose 16-byte slot s is iSlot(s), put together in registers (defined below for
    // each vector type).
    template <typename T>
    struct cAESlotJoin;
    template <typename T, typename tSlot>
    QVR_AE_LANE_INLINE T joinSlots(const tSlot& iSlot)
    {
        return cAESlotJoin<T>::join(iSlot);
    }

    template <>
    struct cAESlotJoin<tAEFloat4>
    {
        template <typename tSlot>
        static QVR_AE_LANE_INLINE tAEFloat4 join(const tSlot& iSlot, int iFirst = 0)
        {
            return iSlot(iFirst);
        }
    };
    template <>
    struct cAESlotJoin<tAEFloat8>
    {
        template <typename tSlot>
        static QVR_AE_LANE_INLINE tAEFloat8 join(const tSlot& iSlot, int iFirst = 0)
        {
            return __builtin_shufflevector(iSlot(iFirst), iSlot(iFirst + 1), 0, 1, 2, 3, 4, 5, 6, 7);
        }
    };
    template <>
    struct cAESlotJoin<tAEFloat16>
    {
        template <typename tSlot>
        static QVR_AE_LANE_INLINE tAEFloat16 join(const tSlot& iSlot, int iFirst = 0)
        {
            const tAEFloat8 low = cAESlotJoin<tAEFloat8>::join(iSlot, iFirst);
            const tAEFloat8 high = cAESlotJoin<tAEFloat8>::join(iSlot, iFirst + 2);
            return __builtin_shufflevector(low, high, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
        }
    };
    template <typename V, int M>
    struct cAESlotJoin<tAEVectorParts<V, M>>
    {
        template <typename tSlot>
        static QVR_AE_LANE_INLINE tAEVectorParts<V, M> join(const tSlot& iSlot)
        {
            constexpr int kSlotsPerPart = int(sizeof(V) / sizeof(tAEFloat4));
            return mapParts<V, M>([&](size_t iPart) QVR_AE_LAMBDA_INLINE {
                return cAESlotJoin<V>::join(iSlot, int(iPart) * kSlotsPerPart);
            });
        }
    };

    // EQ of lane sets side by side where the 4 lanes of slot s (of sizeof(T) / 16) follow the set
    // iSets[iSlotSet[s]] (of two); both sets enable the same bands. Each set follows the envelope
    // once per block.
    template <eAEEQSchedule tSchedule = eAEEQSchedule::eBandByBand, typename tArith = cAESeparateArithmetic,
              typename T, typename tIO>
    void runVoiceEQWith(const tIO& ioIO, cAEFilterState<T>& ioState, cAEVoiceEQSet* const* iSets, const int* iSlotSet,
                        const float* iEnvelope)
    {
        runScheduledEQ<tSchedule, T, T, tArith>(ioIO, ioState, iSets[0]->fEnabled,
                                        [&](int iBand, int iBlock, cAEEQBlockCoefficients<T>& oK) {
                                            const bool changed0 = followEQGain(*iSets[0], iBand, iEnvelope, iBlock);
                                            const bool changed1 = followEQGain(*iSets[1], iBand, iEnvelope, iBlock);
                                            if (iBlock > 0 && !changed0 && !changed1)
                                                return false;
                                            auto join = [&](float cBiquadCoefficients::*iMember) {
                                                return joinSlots<T>([&](int iSlot) QVR_AE_LAMBDA_INLINE {
                                                    return tAEFloat4{} +
                                                           iSets[iSlotSet[iSlot]]->fCoefficients[iBand].*iMember;
                                                });
                                            };
                                            storeLanes(oK.fB0, join(&cBiquadCoefficients::fB0));
                                            storeLanes(oK.fB1, join(&cBiquadCoefficients::fB1));
                                            storeLanes(oK.fB2, join(&cBiquadCoefficients::fB2));
                                            storeLanes(oK.fA1, join(&cBiquadCoefficients::fA1));
                                            storeLanes(oK.fA2, join(&cBiquadCoefficients::fA2));
                                            return true;
                                        });
    }

    template <eAEEQSchedule tSchedule = eAEEQSchedule::eBandByBand, typename tArith = cAESeparateArithmetic,
              typename T>
    void runVoiceEQ(T* ioValues, cAEFilterState<T>& ioState, cAEVoiceEQSet& ioSet, const float* iEnvelope)
    {
        runVoiceEQWith<tSchedule, tArith>(cAEValuesInPlace<T>{ioValues}, ioState, ioSet, iEnvelope);
    }
    template <eAEEQSchedule tSchedule = eAEEQSchedule::eBandByBand, typename tArith = cAESeparateArithmetic,
              typename T>
    void runVoiceEQ(T* ioValues, cAEFilterState<T>& ioState, cAEVoiceEQSet* const* iSets, const int* iSlotSet,
                    const float* iEnvelope)
    {
        runVoiceEQWith<tSchedule, tArith>(cAEValuesInPlace<T>{ioValues}, ioState, iSets, iSlotSet, iEnvelope);
    }

    // The drive's two constants for Filter_Drive g: J (0 means no drive) and the output gain I.
    void driveConstants(float iDrive, float& oJ, float& oI);

    // The drive of one value, J not 0.
    struct cAEDrive
    {
        float fJ;
        float fGain;
        template <typename T>
        QVR_AE_LANE_INLINE T operator()(const T& iValue) const
        {
            return (1.0f + fJ) * iValue / (laneAbs(iValue) * fJ + 1.0f) * fGain;
        }
    };

    template <typename T>
    void runVoiceDrive(T* ioValues, float iDrive)
    {
        float j = 0.0f, gain = 1.0f;
        driveConstants(iDrive, j, gain);
        if (j == 0.0f)
            return;
        const cAEDrive drive{j, gain};
        for (int n = 0; n < 64; ++n)
            storeLanes(ioValues[n], drive(ioValues[n]));
    }

    // A batch's frames read from and written back to one array: iFrames(n) reads frame n and
    // iFrames(n, value) writes it.
    template <typename T>
    struct cAEFramesInPlace
    {
        T* fValues;
        QVR_AE_LANE_INLINE T operator()(int iFrame) const { return fValues[iFrame]; }
        QVR_AE_LANE_INLINE void operator()(int iFrame, const T& iValue) const { storeLanes(fValues[iFrame], iValue); }
    };

    // One filter type over a batch: the type is fixed per batch, so each type gets its own loop
    // without a per-frame switch. Frames come from iSource(n) and go to iSink(n, value).
    template <typename tSource, typename tSink, typename tStep>
    QVR_AE_LANE_INLINE void runFilterFrames(const tSource& iSource, const tSink& iSink, int32_t iShift, tStep iStep)
    {
        if (iShift < 0)
            for (int n = 0; n < 64; ++n)
                iSink(n, iStep(0, iSource(n)));
        else
            for (int n = 0; n < 64; ++n)
                iSink(n, iStep(n >> iShift, iSource(n)));
    }

    // runFilterFrames for the low-pass types, whose high and notch values only the memories keep:
    // iStep(point, x, outputs) leaves them out (outputs a std::false_type) but on the last frame,
    // so they are not carried through the loop beside the recursions' own memories.
    template <typename tSource, typename tSink, typename tStep>
    QVR_AE_LANE_INLINE void runLowPassFrames(const tSource& iSource, const tSink& iSink, int32_t iShift, tStep iStep)
    {
        auto point = [iShift](int iFrame) QVR_AE_LAMBDA_INLINE { return iShift < 0 ? 0 : iFrame >> iShift; };
        for (int n = 0; n < 63; ++n)
            iSink(n, iStep(point(n), iSource(n), std::false_type()));
        iSink(63, iStep(point(63), iSource(63), std::true_type()));
    }

    // The filter of Filter_Type over a batch from iSource to iSink; a type without a filter passes
    // the values on unchanged.
    template <typename tArith = cAESeparateArithmetic, typename T, typename tSource, typename tSink>
    void runVoiceFilterWith(const tSource& iSource, const tSink& iSink, cAEFilterState<T>& ioState, int32_t iType,
                            const cStateVariableFilter* iSvf, const cOnePoleFilter* iOnePole,
                            int32_t iFramesPerPoint)
    {
        const int32_t shift = filterPointShift(iFramesPerPoint);
        // The memories as locals: the values written each frame cannot alias them, so they stay in
        // registers.
        cAESvfState<T> a = ioState.fSvf[0];
        cAESvfState<T> b = ioState.fSvf[1];
        T onePoleIn = ioState.fOnePoleIn;
        T onePoleOut = ioState.fOnePoleOut;
        switch (iType)
        {
        case 0:
            runLowPassFrames(iSource, iSink, shift, [&](int p, T x, auto outputs) QVR_AE_LAMBDA_INLINE {
                return stepStateVariableFilter<tArith, decltype(outputs)::value>(a, iSvf[p], x);
            });
            break;
        case 1:
            runLowPassFrames(iSource, iSink, shift, [&](int p, T x, auto outputs) QVR_AE_LAMBDA_INLINE {
                return stepStateVariableFilter<tArith, decltype(outputs)::value>(
                    b, iSvf[p], stepStateVariableFilter<tArith, decltype(outputs)::value>(a, iSvf[p], x));
            });
            break;
        case 2:
            runFilterFrames(iSource, iSink, shift, [&](int p, T x) QVR_AE_LAMBDA_INLINE { stepStateVariableFilter<tArith>(a, iSvf[p], x); return a.fHigh; });
            break;
        case 3:
            runFilterFrames(iSource, iSink, shift, [&](int p, T x) QVR_AE_LAMBDA_INLINE { stepStateVariableFilter<tArith>(a, iSvf[p], x); return a.fBand; });
            break;
        case 4:
            runFilterFrames(iSource, iSink, shift, [&](int p, T x) QVR_AE_LAMBDA_INLINE { stepStateVariableFilter<tArith>(a, iSvf[p], x); return a.fNotch; });
            break;
        case 20:
            runLowPassFrames(iSource, iSink, shift, [&](int p, T x, auto outputs) QVR_AE_LAMBDA_INLINE {
                svfStep<tArith, decltype(outputs)::value>(a, iSvf[p].fF, iSvf[p].fEffectiveDamping, x);
                return a.fLow;
            });
            break;
        case 22:
            runFilterFrames(iSource, iSink, shift, [&](int p, T x) QVR_AE_LAMBDA_INLINE {
                svfStep<tArith>(a, iSvf[p].fF, iSvf[p].fEffectiveDamping, x);
                return a.fHigh;
            });
            break;
        case 23:
            runFilterFrames(iSource, iSink, shift, [&](int p, T x) QVR_AE_LAMBDA_INLINE {
                svfStep<tArith>(a, iSvf[p].fF, iSvf[p].fEffectiveDamping, x);
                return a.fBand;
            });
            break;
        case 24:
            runFilterFrames(iSource, iSink, shift, [&](int p, T x) QVR_AE_LAMBDA_INLINE {
                svfStep<tArith>(a, iSvf[p].fF, iSvf[p].fEffectiveDamping, x);
                return a.fNotch;
            });
            break;
        case 21:
            runLowPassFrames(iSource, iSink, shift, [&](int p, T x, auto outputs) QVR_AE_LAMBDA_INLINE {
                svfStep<tArith, decltype(outputs)::value>(a, iSvf[p].fF, iSvf[p].fEffectiveDamping, x);
                svfStep<tArith, decltype(outputs)::value>(b, iSvf[p].fF, iSvf[p].fEffectiveDamping, a.fLow);
                return b.fLow;
            });
            break;
        case 25:
            runFilterFrames(iSource, iSink, shift, [&](int p, T x) QVR_AE_LAMBDA_INLINE {
                svfStep<tArith>(a, iSvf[p].fF, iSvf[p].fEffectiveDamping, x);
                svfStep<tArith>(b, iSvf[p].fF, iSvf[p].fEffectiveDamping, a.fHigh);
                return b.fHigh;
            });
            break;
        case 30:
            runFilterFrames(iSource, iSink, shift, [&](int p, T x) QVR_AE_LAMBDA_INLINE {
                const T y = tArith::onePoleLow(iOnePole[p].fLowGain, x, iOnePole[p].fPole, onePoleOut);
                onePoleOut = y;
                return y;
            });
            break;
        case 31:
            runFilterFrames(iSource, iSink, shift, [&](int p, T x) QVR_AE_LAMBDA_INLINE {
                const T y = tArith::onePoleHigh(iOnePole[p].fHighGain, x, onePoleIn, iOnePole[p].fPole, onePoleOut);
                onePoleIn = x;
                onePoleOut = y;
                return y;
            });
            break;
        default:
            for (int n = 0; n < 64; ++n)
                iSink(n, iSource(n));
            return;
        }
        ioState.fSvf[0] = a;
        ioState.fSvf[1] = b;
        ioState.fOnePoleIn = onePoleIn;
        ioState.fOnePoleOut = onePoleOut;
    }

    // The filter of Filter_Type over a batch in place; a type without a filter leaves the values.
    template <typename tArith = cAESeparateArithmetic, typename T>
    void runVoiceFilter(T* ioValues, cAEFilterState<T>& ioState, int32_t iType, const cStateVariableFilter* iSvf,
                        const cOnePoleFilter* iOnePole, int32_t iFramesPerPoint)
    {
        const cAEFramesInPlace<T> frames{ioValues};
        runVoiceFilterWith<tArith>(frames, frames, ioState, iType, iSvf, iOnePole, iFramesPerPoint);
    }

    // Types that have coefficient points: 0..4 tuned state-variable, 20..25 state-variable, 30 and
    // 31 one-pole; 0 for every other type.
    enum eAEFilterKind : int32_t
    {
        eAEFilterKind_None = 0,
        eAEFilterKind_TunedSvf = 1,
        eAEFilterKind_Svf = 2,
        eAEFilterKind_OnePole = 3,
    };
    eAEFilterKind filterKindOfType(int32_t iType);
#pragma GCC diagnostic pop
}
