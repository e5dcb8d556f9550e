#pragma once
// The arithmetic of the 32-byte form of the chain (AVX2 with FMA): the recursions of the EQ and
// the filters as fused multiply-adds. The processors that have 32-byte and no 64-byte vectors
// multiply and add in units of their own, and the recursions keep the adding units busy while
// the multiplying ones wait; fused, each product and its sum take one multiplying step, and a
// peaking band's two products of the same coefficient become one.
//
// The results differ from the portable arithmetic (cAESeparateArithmetic) by rounding alone:
// each fused step rounds once where the portable one rounds its product and its sum, the terms
// are summed in another order, and a peaking band multiplies a1 by y1 - x1. The recursions carry
// those differences on, as they carry any rounding: the bound is kAEFusedChainBound
// (VoiceUnits.h), every value and memory of a batch within 1e-4 x (1 + the largest value of the
// batch's input and results) of the portable form's, checked by the tests on random EQ sets,
// envelopes and inputs and every filter type with dampings down to 0.065 (the tuned filters'
// least); the largest seen is about 5e-5. A filter left without damping rings on and keeps any
// difference. Within the 32-byte form every grouping of units and voices gives the same bits.
//
// Only for files built for AVX2 and FMA: every function here must inline into one of them.

#include "VoiceSignal.h"

#include <cstring>
#include <type_traits>

namespace Block
{
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"
// The helpers have no target of their own: the chain's templates, built without one, inline them
// (a function built for a target cannot inline into those). With GCC the vector step is written as
// the instruction itself (GCC makes poor code of it lane by lane); the functions built for AVX2
// and FMA inline it, and a 32-byte vector outside one would not build at all.
#define QVR_AE_FUSED_INLINE QVR_AE_LANE_INLINE

    struct cAEFusedArithmetic
    {
        // iA x iB + iC, rounded once.
        static QVR_AE_FUSED_INLINE float fused(float iA, float iB, float iC) { return __builtin_fmaf(iA, iB, iC); }
        template <typename V>
        static QVR_AE_FUSED_INLINE V fused(const V& iA, const V& iB, const V& iC)
        {
#if defined(__clang__)
            // Clang checks the instruction's operands where it is written, outside the target;
            // lane by lane, its vectorizer makes the one instruction of it.
            V result;
            for (size_t lane = 0; lane < sizeof(V) / sizeof(float); ++lane)
                result[lane] = __builtin_fmaf(iA[lane], iB[lane], iC[lane]);
            return result;
#else
            V result = iC;
            asm("vfmadd231ps %2, %1, %0" : "+x"(result) : "x"(iA), "xm"(iB));
            return result;
#endif
        }
        template <typename V, int N>
        static QVR_AE_FUSED_INLINE tAEVectorParts<V, N> fused(const tAEVectorParts<V, N>& iA,
                                                              const tAEVectorParts<V, N>& iB,
                                                              const tAEVectorParts<V, N>& iC)
        {
            return mapParts<V, N>(
                [&](size_t iP) QVR_AE_LAMBDA_INLINE { return fused(iA.fPart[iP], iB.fPart[iP], iC.fPart[iP]); });
        }

        template <typename V>
        static QVR_AE_FUSED_INLINE V negated(const V& iValue)
        {
            return -iValue;
        }
        template <typename V, int N>
        static QVR_AE_FUSED_INLINE tAEVectorParts<V, N> negated(const tAEVectorParts<V, N>& iValue)
        {
            return mapParts<V, N>([&](size_t iP) QVR_AE_LAMBDA_INLINE { return -iValue.fPart[iP]; });
        }

        template <typename T>
        struct tOnePart : std::false_type
        {
        };
        template <typename V>
        struct tOnePart<tAEVectorParts<V, 1>> : std::true_type
        {
            using tPart = V;
        };

        // A coefficient (one float, or one per lane) as a value of the lanes' type. x - 0 is x for
        // every x, -0 included. With GCC a value of one part is broadcast by the instruction: of
        // x - 0 it builds the lanes one by one, again in every frame of the loops.
        template <typename T, typename C>
        static QVR_AE_FUSED_INLINE T spread(const C& iValue)
        {
            if constexpr (std::is_same<C, T>::value)
                return iValue;
#if !defined(__clang__)
            else if constexpr (tOnePart<T>::value && std::is_same<C, float>::value)
            {
                typename tOnePart<T>::tPart part;
                asm("vbroadcastss %1, %0" : "=x"(part) : "xm"(iValue));
                return T{{part}};
            }
#endif
            else
                return iValue - T{};
        }

        static constexpr float kFlush = 1e-4f;

        // iValue, which the compiler then no longer knows: x - 1e-4 stays a subtraction of the
        // register that x + 1e-4 adds.
        static QVR_AE_FUSED_INLINE float opaque(float iValue)
        {
            asm("" : "+x"(iValue));
            return iValue;
        }

        // Band after band, each frame reads the band's input and its output two frames back
        // from the batch: kept in registers beside the recursions of five vectors, they would
        // spill, a store and a load more per value.
        static QVR_AE_FUSED_INLINE void beginFrame() { asm volatile("" ::: "memory"); }

        // One EQ band's frame: b2 x2 + b0 x + b1 x1 - a2 y2, + 1e-4, - a1 y1, - 1e-4, each product
        // fused with its sum. y1 comes last, so its recursion waits for one step and the flush
        // alone. Where b1 is a1 bit for bit (as a peaking band's are), b1 x1 - a1 y1 is one product,
        // -a1 (y1 - x1): the multiplying units are what the cascade waits for.
        template <typename T, typename C>
        static QVR_AE_FUSED_INLINE T biquad(const C& iB0, const C& iB1, const C& iB2, const C& iA1, const C& iA2,
                                            const T& iX, const T& iX1, const T& iX2, const T& iY1, const T& iY2)
        {
            // One register for + 1e-4 and - 1e-4: the recursions of five vectors want every other.
            const T flush = spread<T>(opaque(kFlush));
            T sum = spread<T>(iB2) * iX2;
            sum = fused(spread<T>(iB0), iX, sum);
            if (std::memcmp(&iB1, &iA1, sizeof(C)) == 0)
            {
                sum = fused(negated(spread<T>(iA2)), iY2, sum) + flush;
                return fused(negated(spread<T>(iA1)), iY1 - iX1, sum) - flush;
            }
            sum = fused(spread<T>(iB1), iX1, sum);
            sum = fused(negated(spread<T>(iA2)), iY2, sum) + flush;
            return fused(negated(spread<T>(iA1)), iY1, sum) - flush;
        }

        // One state-variable step: low += f band; notch = x - q band; high = notch - low;
        // band = (f high + (band + 1e-4)) - 1e-4. Without tOutputs high and notch stay out of the
        // memories.
        template <bool tOutputs = true, typename T>
        static QVR_AE_FUSED_INLINE void svfStep(cAESvfState<T>& ioState, float iF, float iQ, const T& iInput)
        {
            const T f = spread<T>(iF);
            ioState.fLow = fused(f, ioState.fBand, ioState.fLow);
            const T notch = fused(negated(spread<T>(iQ)), ioState.fBand, iInput);
            const T high = notch - ioState.fLow;
            const T flush = spread<T>(opaque(kFlush));
            ioState.fBand = fused(f, high, ioState.fBand + flush) - flush;
            if constexpr (tOutputs)
            {
                ioState.fNotch = notch;
                ioState.fHigh = high;
            }
        }

        template <typename T>
        static QVR_AE_FUSED_INLINE T onePoleLow(float iA, const T& iX, float iPole, const T& iY1)
        {
            return fused(spread<T>(iPole), iY1, fused(spread<T>(iA), iX, spread<T>(kFlush))) - kFlush;
        }
        template <typename T>
        static QVR_AE_FUSED_INLINE T onePoleHigh(float iA, const T& iX, const T& iX1, float iPole, const T& iY1)
        {
            return fused(spread<T>(iPole), iY1, fused(iX - iX1, spread<T>(iA), spread<T>(kFlush))) - kFlush;
        }
    };

#undef QVR_AE_FUSED_INLINE
#pragma GCC diagnostic pop
}
