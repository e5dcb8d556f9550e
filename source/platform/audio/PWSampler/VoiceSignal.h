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
#include <utility>

// The lane kernels are small and called per frame: they must inline into the batch loops.
#define QVR_AE_LANE_INLINE inline __attribute__((always_inline))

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
// The part kernels always inline into functions built for the vectors they use, so passing 32-byte
// vectors by value never meets a call boundary whose ABI could differ.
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
        return mapParts<V, N>([&](size_t iP) { return iA.fPart[iP] op iB.fPart[iP]; });                        \
    }                                                                                                          \
    template <typename V, int N>                                                                               \
    QVR_AE_LANE_INLINE tAEVectorParts<V, N> operator op(const tAEVectorParts<V, N>& iA, float iB)              \
    {                                                                                                          \
        return mapParts<V, N>([&](size_t iP) { return iA.fPart[iP] op iB; });                                  \
    }                                                                                                          \
    template <typename V, int N>                                                                               \
    QVR_AE_LANE_INLINE tAEVectorParts<V, N> operator op(float iA, const tAEVectorParts<V, N>& iB)              \
    {                                                                                                          \
        return mapParts<V, N>([&](size_t iP) { return iA op iB.fPart[iP]; });                                  \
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
        return mapParts<V, N>([&](size_t iP) { return laneAbs(iValue.fPart[iP]); });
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
#pragma GCC diagnostic pop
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

    // One state-variable step.
    template <typename T>
    QVR_AE_LANE_INLINE void svfStep(cAESvfState<T>& ioState, float iF, float iQ, T iInput)
    {
        ioState.fLow += iF * ioState.fBand;
        ioState.fNotch = iInput - iQ * ioState.fBand;
        ioState.fHigh = ioState.fNotch - ioState.fLow;
        ioState.fBand += iF * ioState.fHigh;
        ioState.fBand = flushTiny(ioState.fBand);
    }

    // Two steps with the same input; the low-pass value after the second.
    template <typename T>
    QVR_AE_LANE_INLINE T stepStateVariableFilter(cAESvfState<T>& ioState, const cStateVariableFilter& iRecord, T iInput)
    {
        svfStep(ioState, iRecord.fF, iRecord.fEffectiveDamping, iInput);
        svfStep(ioState, iRecord.fF, iRecord.fEffectiveDamping, iInput);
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

    // The 12-band cascade over a batch, band after band: a band's coefficients depend only on its
    // gain, so the results equal a frame-by-frame cascade. Each band reads its input from one buffer
    // and writes the next, whose first two frames hold the memories: only y[n-1] is carried in
    // registers, so several lane sets side by side do not spill their recursions.
    // iCoefficients(band, block, coefficients) brings the coefficients, which hold the previous
    // block's (any values for block 0), to that block's gain, and is true when they changed; blocks
    // without a change run on as one stretch of frames.
    template <typename T, typename C, typename tCoefficients>
    void runEQCascade(T* ioValues, cAEFilterState<T>& ioState, const uint8_t* iEnabled, tCoefficients iCoefficients)
    {
        constexpr int kFrames = 64;
        alignas(64) T buffers[2][kFrames + 2];
        T* in = buffers[0] + 2;
        T* out = buffers[1] + 2;
        std::memcpy(static_cast<void*>(in), ioValues, sizeof(T) * kFrames);
        bool ran = false;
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
                    const T y = flushTiny(b0 * in[n] + b1 * in[n - 1] + b2 * in[n - 2] - a1 * y1 - a2 * out[n - 2]);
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
            ran = true;
        }
        if (ran)
            std::memcpy(static_cast<void*>(ioValues), in, sizeof(T) * kFrames);
    }

    // One group of a staggered cascade: up to four bands, band b working on frame t - b at step t,
    // so the recursions of the group run interleaved instead of one after another. ioBuffers[b] is
    // band b's input and ioBuffers[b + 1] its output, each with the memories x[n-2], x[n-1] in the
    // two frames before frame 0. Each band's y[n-1] and y[n-2] are named values (an array would
    // stay in memory) and live in registers. The coefficients of every block are brought before
    // the frames run, so no call interrupts the recursions.
    template <int tBands, typename T, typename C, typename tCoefficients>
    QVR_AE_LANE_INLINE void runStaggeredGroup(T* const* ioBuffers, cAEFilterState<T>& ioState, const int* iBands,
                                              tCoefficients& iCoefficients)
    {
        static_assert(tBands >= 1 && tBands <= 4, "groups of one to four bands");
        constexpr int kFrames = 64;
        // A band's input frame was made two steps before: the result of a band step is ready only
        // some cycles after the next step starts, so with one step the bands would wait on each other.
        constexpr int kLag = 2;
        constexpr int kBlocks = kFrames / 8;
        cAEEQBlockCoefficients<C> k[tBands][kBlocks];
        for (int b = 0; b < tBands; ++b)
        {
            iCoefficients(iBands[b], 0, k[b][0]);
            for (int block = 1; block < kBlocks; ++block)
            {
                k[b][block] = k[b][block - 1];
                iCoefficients(iBands[b], block, k[b][block]);
            }
            const cAEEQBandState<T>& state = ioState.fEQ[iBands[b]];
            storeLanes(ioBuffers[b][-2], state.fX2);
            storeLanes(ioBuffers[b][-1], state.fX1);
        }
        T y1A = ioState.fEQ[iBands[0]].fY1, y2A = ioState.fEQ[iBands[0]].fY2;
        T y1B{}, y2B{}, y1C{}, y2C{}, y1D{}, y2D{};
        if constexpr (tBands > 1)
            y1B = ioState.fEQ[iBands[1]].fY1, y2B = ioState.fEQ[iBands[1]].fY2;
        if constexpr (tBands > 2)
            y1C = ioState.fEQ[iBands[2]].fY1, y2C = ioState.fEQ[iBands[2]].fY2;
        if constexpr (tBands > 3)
            y1D = ioState.fEQ[iBands[3]].fY1, y2D = ioState.fEQ[iBands[3]].fY2;
        auto step = [&](int iBand, int iStep, T& ioY1, T& ioY2) {
            const int n = iStep - kLag * iBand;
            if (n < 0 || n >= kFrames)
                return;
            const cAEEQBlockCoefficients<C>& c = k[iBand][n >> 3];
            const T* in = ioBuffers[iBand];
            const T y = flushTiny(c.fB0 * in[n] + c.fB1 * in[n - 1] + c.fB2 * in[n - 2] - c.fA1 * ioY1 -
                                  c.fA2 * ioY2);
            storeLanes(ioBuffers[iBand + 1][n], y);
            ioY2 = ioY1;
            ioY1 = y;
        };
        for (int t = 0; t < kFrames + kLag * (tBands - 1); ++t)
        {
            step(0, t, y1A, y2A);
            if constexpr (tBands > 1)
                step(1, t, y1B, y2B);
            if constexpr (tBands > 2)
                step(2, t, y1C, y2C);
            if constexpr (tBands > 3)
                step(3, t, y1D, y2D);
        }
        auto finish = [&](int iBand, const T& iY1, const T& iY2) {
            cAEEQBandState<T>& state = ioState.fEQ[iBands[iBand]];
            state.fX1 = ioBuffers[iBand][kFrames - 1];
            state.fX2 = ioBuffers[iBand][kFrames - 2];
            state.fY1 = iY1;
            state.fY2 = iY2;
        };
        finish(0, y1A, y2A);
        if constexpr (tBands > 1)
            finish(1, y1B, y2B);
        if constexpr (tBands > 2)
            finish(2, y1C, y2C);
        if constexpr (tBands > 3)
            finish(3, y1D, y2D);
    }

    // A group of iSize bands (1 to tBands) by the kernel of that size.
    template <int tBands, typename T, typename C, typename tCoefficients>
    QVR_AE_LANE_INLINE void runStaggeredGroups(int iSize, T* const* ioBuffers, cAEFilterState<T>& ioState,
                                               const int* iBands, tCoefficients& iCoefficients)
    {
        if constexpr (tBands > 1)
        {
            if (iSize < tBands)
            {
                runStaggeredGroups<tBands - 1, T, C>(iSize, ioBuffers, ioState, iBands, iCoefficients);
                return;
            }
        }
        runStaggeredGroup<tBands, T, C>(ioBuffers, ioState, iBands, iCoefficients);
    }

    // The cascade tBands bands at a time (the last group takes the bands left). Every value is
    // computed by the same expression from the same inputs as in runEQCascade, so the results are
    // identical.
    template <int tBands, typename T, typename C, typename tCoefficients>
    void runEQCascadeStaggered(T* ioValues, cAEFilterState<T>& ioState, const uint8_t* iEnabled,
                               tCoefficients iCoefficients)
    {
        constexpr int kFrames = 64;
        int bands[cAEVoiceEQSet::kBands];
        int count = 0;
        for (int band = 0; band < cAEVoiceEQSet::kBands; ++band)
            if (iEnabled[band])
                bands[count++] = band;
        if (count == 0)
            return;
        alignas(64) T buffers[tBands + 1][kFrames + 2];
        T* pointers[tBands + 1];
        for (int b = 0; b <= tBands; ++b)
            pointers[b] = buffers[b] + 2;
        std::memcpy(static_cast<void*>(pointers[0]), ioValues, sizeof(T) * kFrames);
        for (int next = 0; next < count;)
        {
            const int size = count - next < tBands ? count - next : tBands;
            runStaggeredGroups<tBands, T, C>(size, pointers, ioState, bands + next, iCoefficients);
            // The group's output is the next group's input.
            std::swap(pointers[0], pointers[size]);
            next += size;
        }
        std::memcpy(static_cast<void*>(ioValues), pointers[0], sizeof(T) * kFrames);
    }

    // How a batch's EQ cascade is scheduled: band after band, or 2 or 4 bands interleaved.
    enum class eAEEQSchedule
    {
        eBandByBand,
        eBandPairs,
        eBandFours,
    };
    template <eAEEQSchedule tSchedule, typename T, typename C, typename tCoefficients>
    QVR_AE_LANE_INLINE void runScheduledEQ(T* ioValues, cAEFilterState<T>& ioState, const uint8_t* iEnabled,
                                           tCoefficients iCoefficients)
    {
        if (tSchedule == eAEEQSchedule::eBandFours)
            runEQCascadeStaggered<4, T, C>(ioValues, ioState, iEnabled, iCoefficients);
        else if (tSchedule == eAEEQSchedule::eBandPairs)
            runEQCascadeStaggered<2, T, C>(ioValues, ioState, iEnabled, iCoefficients);
        else
            runEQCascade<T, C>(ioValues, ioState, iEnabled, iCoefficients);
    }

    // EQ of a batch with one coefficient set: the band gains follow the EQ envelope once per
    // 8-frame block.
    template <eAEEQSchedule tSchedule = eAEEQSchedule::eBandByBand, typename T>
    void runVoiceEQ(T* ioValues, cAEFilterState<T>& ioState, cAEVoiceEQSet& ioSet, const float* iEnvelope)
    {
        runScheduledEQ<tSchedule, T, float>(ioValues, ioState, ioSet.fEnabled,
                               [&](int iBand, int iBlock, cAEEQBlockCoefficients<float>& oK) {
                                   const bool changed = followEQGain(ioSet, iBand, iEnvelope, iBlock);
                                   const cBiquadCoefficients& c = ioSet.fCoefficients[iBand];
                                   oK = {c.fB0, c.fB1, c.fB2, c.fA1, c.fA2};
                                   return changed;
                               });
    }

    // EQ of lane sets side by side where the 4 lanes of slot s (of sizeof(T) / 16) follow the set
    // iSets[iSlotSet[s]] (of two); both sets enable the same bands. Each set follows the envelope
    // once per block.
    template <eAEEQSchedule tSchedule = eAEEQSchedule::eBandByBand, typename T>
    void runVoiceEQ(T* ioValues, cAEFilterState<T>& ioState, cAEVoiceEQSet* const* iSets, const int* iSlotSet,
                    const float* iEnvelope)
    {
        constexpr int kSlots = int(sizeof(T) / sizeof(tAEFloat4));
        runScheduledEQ<tSchedule, T, T>(ioValues, ioState, iSets[0]->fEnabled,
                           [&](int iBand, int iBlock, cAEEQBlockCoefficients<T>& oK) {
                               const bool changed0 = followEQGain(*iSets[0], iBand, iEnvelope, iBlock);
                               const bool changed1 = followEQGain(*iSets[1], iBand, iEnvelope, iBlock);
                               if (iBlock > 0 && !changed0 && !changed1)
                                   return false;
                               auto slot = [](T& oValue, int iSlot, float iCoefficient) {
                                   const tAEFloat4 lanes = tAEFloat4{} + iCoefficient;
                                   std::memcpy(reinterpret_cast<char*>(&oValue) + size_t(iSlot) * sizeof(tAEFloat4),
                                               &lanes, sizeof(lanes));
                               };
                               for (int s = 0; s < kSlots; ++s)
                               {
                                   const cBiquadCoefficients& c = iSets[iSlotSet[s]]->fCoefficients[iBand];
                                   slot(oK.fB0, s, c.fB0);
                                   slot(oK.fB1, s, c.fB1);
                                   slot(oK.fB2, s, c.fB2);
                                   slot(oK.fA1, s, c.fA1);
                                   slot(oK.fA2, s, c.fA2);
                               }
                               return true;
                           });
    }

    // The drive's two constants for Filter_Drive g: J (0 means no drive) and the output gain I.
    void driveConstants(float iDrive, float& oJ, float& oI);

    template <typename T>
    void runVoiceDrive(T* ioValues, float iDrive)
    {
        float j = 0.0f, gain = 1.0f;
        driveConstants(iDrive, j, gain);
        if (j == 0.0f)
            return;
        for (int n = 0; n < 64; ++n)
        {
            const T x = ioValues[n];
            storeLanes(ioValues[n], (1.0f + j) * x / (laneAbs(x) * j + 1.0f) * gain);
        }
    }

    // One filter type over a batch: the type is fixed per batch, so each type gets its own loop
    // without a per-frame switch.
    template <typename T, typename tStep>
    __attribute__((flatten)) inline void runFilterFrames(T* ioValues, int32_t iShift, tStep iStep)
    {
        if (iShift < 0)
            for (int n = 0; n < 64; ++n)
                storeLanes(ioValues[n], iStep(0, ioValues[n]));
        else
            for (int n = 0; n < 64; ++n)
                storeLanes(ioValues[n], iStep(n >> iShift, ioValues[n]));
    }

    // The filter memories of one lane set as values of their own (they stay in registers), with
    // one step of each filter type.
    template <typename T>
    struct cAEFilterSteps
    {
        cAESvfState<T> fA;
        cAESvfState<T> fB;
        T fOnePoleIn;
        T fOnePoleOut;
        const cStateVariableFilter* fSvf;
        const cOnePoleFilter* fOnePole;

        QVR_AE_LANE_INLINE cAEFilterSteps(const cAEFilterState<T>& iState, const cStateVariableFilter* iSvf,
                                          const cOnePoleFilter* iOnePole)
            : fA(iState.fSvf[0]), fB(iState.fSvf[1]), fOnePoleIn(iState.fOnePoleIn),
              fOnePoleOut(iState.fOnePoleOut), fSvf(iSvf), fOnePole(iOnePole)
        {
        }
        QVR_AE_LANE_INLINE void save(cAEFilterState<T>& oState) const
        {
            oState.fSvf[0] = fA;
            oState.fSvf[1] = fB;
            oState.fOnePoleIn = fOnePoleIn;
            oState.fOnePoleOut = fOnePoleOut;
        }

        // One frame of filter type tType at coefficient point p.
        template <int32_t tType>
        QVR_AE_LANE_INLINE T step(int p, T x)
        {
            const cStateVariableFilter& r = fSvf[p];
            switch (tType)
            {
            case 0: return stepStateVariableFilter(fA, r, x);
            case 1: return stepStateVariableFilter(fB, r, stepStateVariableFilter(fA, r, x));
            case 2: stepStateVariableFilter(fA, r, x); return fA.fHigh;
            case 3: stepStateVariableFilter(fA, r, x); return fA.fBand;
            case 4: stepStateVariableFilter(fA, r, x); return fA.fNotch;
            case 20: svfStep(fA, r.fF, r.fEffectiveDamping, x); return fA.fLow;
            case 21:
                svfStep(fA, r.fF, r.fEffectiveDamping, x);
                svfStep(fB, r.fF, r.fEffectiveDamping, fA.fLow);
                return fB.fLow;
            case 22: svfStep(fA, r.fF, r.fEffectiveDamping, x); return fA.fHigh;
            case 23: svfStep(fA, r.fF, r.fEffectiveDamping, x); return fA.fBand;
            case 24: svfStep(fA, r.fF, r.fEffectiveDamping, x); return fA.fNotch;
            case 25:
                svfStep(fA, r.fF, r.fEffectiveDamping, x);
                svfStep(fB, r.fF, r.fEffectiveDamping, fA.fHigh);
                return fB.fHigh;
            case 30:
            {
                const T y = flushTiny(fOnePole[p].fLowGain * x + fOnePole[p].fPole * fOnePoleOut);
                fOnePoleOut = y;
                return y;
            }
            case 31:
            {
                const T y = flushTiny((x - fOnePoleIn) * fOnePole[p].fHighGain + fOnePole[p].fPole * fOnePoleOut);
                fOnePoleIn = x;
                fOnePoleOut = y;
                return y;
            }
            default: return x;
            }
        }
    };

    // Calls iRun with the step of filter type iType (a generic lambda taking (point, value)); false
    // for a type without a filter.
    template <typename T, typename tRun>
    QVR_AE_LANE_INLINE bool withFilterStep(int32_t iType, cAEFilterSteps<T>& ioSteps, const tRun& iRun)
    {
        switch (iType)
        {
#define QVR_AE_FILTER_TYPE(type)                                                                               \
    case type: iRun([&](int p, T x) { return ioSteps.template step<type>(p, x); }); return true;
            QVR_AE_FILTER_TYPE(0)
            QVR_AE_FILTER_TYPE(1)
            QVR_AE_FILTER_TYPE(2)
            QVR_AE_FILTER_TYPE(3)
            QVR_AE_FILTER_TYPE(4)
            QVR_AE_FILTER_TYPE(20)
            QVR_AE_FILTER_TYPE(21)
            QVR_AE_FILTER_TYPE(22)
            QVR_AE_FILTER_TYPE(23)
            QVR_AE_FILTER_TYPE(24)
            QVR_AE_FILTER_TYPE(25)
            QVR_AE_FILTER_TYPE(30)
            QVR_AE_FILTER_TYPE(31)
#undef QVR_AE_FILTER_TYPE
        default: return false;
        }
    }

    // The filter of Filter_Type over a batch; a type without a filter leaves the values.
    template <typename T>
    void runVoiceFilter(T* ioValues, cAEFilterState<T>& ioState, int32_t iType, const cStateVariableFilter* iSvf,
                        const cOnePoleFilter* iOnePole, int32_t iFramesPerPoint)
    {
        const int32_t shift = filterPointShift(iFramesPerPoint);
        // The memories as locals: the values written each frame cannot alias them, so they stay in
        // registers. The type is fixed per batch, so each type gets its own loop.
        cAEFilterSteps<T> steps(ioState, iSvf, iOnePole);
        if (withFilterStep(iType, steps, [&](const auto& iStep) { runFilterFrames(ioValues, shift, iStep); }))
            steps.save(ioState);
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
}
