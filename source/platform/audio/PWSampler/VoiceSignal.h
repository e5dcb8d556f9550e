#pragma once
// The per-channel processing of a drum sampler voice, written once for one lane (float) and for
// four lanes (tAEFloat4, one 16-byte vector): the 12-band peaking EQ, the drive, the thirteen filter
// types and the band limit. Lanes never mix, so four lanes give exactly the four scalar results.

#include "platform/audio/dsp/FilterCoefficients.h"

#include <cmath>
#include <cstdint>
#include <cstring>

namespace Block
{
    typedef float tAEFloat4 __attribute__((vector_size(16)));
    // Four units' lanes side by side: each operation is four independent vector operations, so the
    // units' recursions interleave instead of waiting on one another.
    struct tAEFloat16
    {
        tAEFloat4 fPart[4];
    };
#define QVR_AE_WIDE_OP(op)                                                                                     \
    inline tAEFloat16 operator op(const tAEFloat16& iA, const tAEFloat16& iB)                                  \
    {                                                                                                          \
        return {{iA.fPart[0] op iB.fPart[0], iA.fPart[1] op iB.fPart[1], iA.fPart[2] op iB.fPart[2],           \
                 iA.fPart[3] op iB.fPart[3]}};                                                                 \
    }                                                                                                          \
    inline tAEFloat16 operator op(const tAEFloat16& iA, float iB)                                              \
    {                                                                                                          \
        return {{iA.fPart[0] op iB, iA.fPart[1] op iB, iA.fPart[2] op iB, iA.fPart[3] op iB}};                 \
    }                                                                                                          \
    inline tAEFloat16 operator op(float iA, const tAEFloat16& iB)                                              \
    {                                                                                                          \
        return {{iA op iB.fPart[0], iA op iB.fPart[1], iA op iB.fPart[2], iA op iB.fPart[3]}};                 \
    }
    QVR_AE_WIDE_OP(+)
    QVR_AE_WIDE_OP(-)
    QVR_AE_WIDE_OP(*)
    QVR_AE_WIDE_OP(/)
#undef QVR_AE_WIDE_OP
    inline tAEFloat16& operator+=(tAEFloat16& ioA, const tAEFloat16& iB) { return ioA = ioA + iB; }

    inline float laneAbs(float iValue) { return std::fabs(iValue); }
    inline tAEFloat4 laneAbs(tAEFloat4 iValue)
    {
        typedef int32_t tInt4 __attribute__((vector_size(16)));
        tInt4 bits;
        std::memcpy(&bits, &iValue, sizeof(bits));
        bits &= 0x7FFFFFFF;
        tAEFloat4 result;
        std::memcpy(&result, &bits, sizeof(result));
        return result;
    }
    inline tAEFloat16 laneAbs(const tAEFloat16& iValue)
    {
        return {{laneAbs(iValue.fPart[0]), laneAbs(iValue.fPart[1]), laneAbs(iValue.fPart[2]),
                 laneAbs(iValue.fPart[3])}};
    }
    // Values too small to matter become 0, keeping denormals out of the recursions.
    template <typename T>
    inline T flushTiny(T iValue)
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
    inline void svfStep(cAESvfState<T>& ioState, float iF, float iQ, T iInput)
    {
        ioState.fLow += iF * ioState.fBand;
        ioState.fNotch = iInput - iQ * ioState.fBand;
        ioState.fHigh = ioState.fNotch - ioState.fLow;
        ioState.fBand += iF * ioState.fHigh;
        ioState.fBand = flushTiny(ioState.fBand);
    }

    // Two steps with the same input; the low-pass value after the second.
    template <typename T>
    inline T stepStateVariableFilter(cAESvfState<T>& ioState, const cStateVariableFilter& iRecord, T iInput)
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

    // EQ of a batch: the band gains follow the EQ envelope once per 8-frame block. Bands run one
    // after another over the whole batch: a band's coefficients depend only on its gain, so the
    // results equal a frame-by-frame cascade, while the coefficients and memories stay in registers.
    template <typename T>
    void runVoiceEQ(T* ioValues, cAEFilterState<T>& ioState, cAEVoiceEQSet& ioSet, const float* iEnvelope)
    {
        for (int band = 0; band < cAEVoiceEQSet::kBands; ++band)
        {
            if (!ioSet.fEnabled[band])
                continue;
            cBiquadCoefficients& coefficients = ioSet.fCoefficients[band];
            cAEEQBandState<T>& state = ioState.fEQ[band];
            T x1 = state.fX1, x2 = state.fX2, y1 = state.fY1, y2 = state.fY2;
            for (int block = 0; block < 8; ++block)
            {
                const float gain = -ioSet.fGain[band] * iEnvelope[block];
                if (gain != ioSet.fLastGain[band])
                {
                    coefficients.setGain(cBiquadCoefficients::eKind_PeakingDb, gain);
                    ioSet.fLastGain[band] = gain;
                }
                const float b0 = coefficients.fB0, b1 = coefficients.fB1, b2 = coefficients.fB2;
                const float a1 = coefficients.fA1, a2 = coefficients.fA2;
                T* values = ioValues + block * 8;
                for (int n = 0; n < 8; ++n)
                {
                    const T x = values[n];
                    const T y = flushTiny(b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2);
                    x2 = x1;
                    x1 = x;
                    y2 = y1;
                    y1 = y;
                    values[n] = y;
                }
            }
            state.fX1 = x1;
            state.fX2 = x2;
            state.fY1 = y1;
            state.fY2 = y2;
        }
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
            ioValues[n] = (1.0f + j) * x / (laneAbs(x) * j + 1.0f) * gain;
        }
    }

    // One filter type over a batch: the type is fixed per batch, so each type gets its own loop
    // without a per-frame switch.
    template <typename T, typename tStep>
    inline void runFilterFrames(T* ioValues, int32_t iShift, tStep iStep)
    {
        if (iShift < 0)
            for (int n = 0; n < 64; ++n)
                ioValues[n] = iStep(0, ioValues[n]);
        else
            for (int n = 0; n < 64; ++n)
                ioValues[n] = iStep(n >> iShift, ioValues[n]);
    }

    // The filter of Filter_Type over a batch; a type without a filter leaves the values.
    template <typename T>
    void runVoiceFilter(T* ioValues, cAEFilterState<T>& ioState, int32_t iType, const cStateVariableFilter* iSvf,
                        const cOnePoleFilter* iOnePole, int32_t iFramesPerPoint)
    {
        const int32_t shift = filterPointShift(iFramesPerPoint);
        cAESvfState<T>& a = ioState.fSvf[0];
        cAESvfState<T>& b = ioState.fSvf[1];
        switch (iType)
        {
        case 0:
            runFilterFrames(ioValues, shift, [&](int p, T x) { return stepStateVariableFilter(a, iSvf[p], x); });
            break;
        case 1:
            runFilterFrames(ioValues, shift, [&](int p, T x) {
                return stepStateVariableFilter(b, iSvf[p], stepStateVariableFilter(a, iSvf[p], x));
            });
            break;
        case 2:
            runFilterFrames(ioValues, shift, [&](int p, T x) { stepStateVariableFilter(a, iSvf[p], x); return a.fHigh; });
            break;
        case 3:
            runFilterFrames(ioValues, shift, [&](int p, T x) { stepStateVariableFilter(a, iSvf[p], x); return a.fBand; });
            break;
        case 4:
            runFilterFrames(ioValues, shift, [&](int p, T x) { stepStateVariableFilter(a, iSvf[p], x); return a.fNotch; });
            break;
        case 20:
            runFilterFrames(ioValues, shift, [&](int p, T x) {
                svfStep(a, iSvf[p].fF, iSvf[p].fEffectiveDamping, x);
                return a.fLow;
            });
            break;
        case 22:
            runFilterFrames(ioValues, shift, [&](int p, T x) {
                svfStep(a, iSvf[p].fF, iSvf[p].fEffectiveDamping, x);
                return a.fHigh;
            });
            break;
        case 23:
            runFilterFrames(ioValues, shift, [&](int p, T x) {
                svfStep(a, iSvf[p].fF, iSvf[p].fEffectiveDamping, x);
                return a.fBand;
            });
            break;
        case 24:
            runFilterFrames(ioValues, shift, [&](int p, T x) {
                svfStep(a, iSvf[p].fF, iSvf[p].fEffectiveDamping, x);
                return a.fNotch;
            });
            break;
        case 21:
            runFilterFrames(ioValues, shift, [&](int p, T x) {
                svfStep(a, iSvf[p].fF, iSvf[p].fEffectiveDamping, x);
                svfStep(b, iSvf[p].fF, iSvf[p].fEffectiveDamping, a.fLow);
                return b.fLow;
            });
            break;
        case 25:
            runFilterFrames(ioValues, shift, [&](int p, T x) {
                svfStep(a, iSvf[p].fF, iSvf[p].fEffectiveDamping, x);
                svfStep(b, iSvf[p].fF, iSvf[p].fEffectiveDamping, a.fHigh);
                return b.fHigh;
            });
            break;
        case 30:
            runFilterFrames(ioValues, shift, [&](int p, T x) {
                const T y = flushTiny(iOnePole[p].fLowGain * x + iOnePole[p].fPole * ioState.fOnePoleOut);
                ioState.fOnePoleOut = y;
                return y;
            });
            break;
        case 31:
            runFilterFrames(ioValues, shift, [&](int p, T x) {
                const T y =
                    flushTiny((x - ioState.fOnePoleIn) * iOnePole[p].fHighGain + iOnePole[p].fPole * ioState.fOnePoleOut);
                ioState.fOnePoleIn = x;
                ioState.fOnePoleOut = y;
                return y;
            });
            break;
        default: break;
        }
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
