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

    // EQ of a batch: the band gains follow the EQ envelope once per 8-frame block.
    template <typename T>
    void runVoiceEQ(T* ioValues, cAEFilterState<T>& ioState, cAEVoiceEQSet& ioSet, const float* iEnvelope)
    {
        for (int block = 0; block < 8; ++block)
        {
            for (int band = 0; band < cAEVoiceEQSet::kBands; ++band)
            {
                if (!ioSet.fEnabled[band])
                    continue;
                const float gain = -ioSet.fGain[band] * iEnvelope[block];
                if (gain != ioSet.fLastGain[band])
                {
                    ioSet.fCoefficients[band].setGain(cBiquadCoefficients::eKind_PeakingDb, gain);
                    ioSet.fLastGain[band] = gain;
                }
            }
            for (int n = block * 8; n < block * 8 + 8; ++n)
            {
                T x = ioValues[n];
                for (int band = 0; band < cAEVoiceEQSet::kBands; ++band)
                {
                    if (!ioSet.fEnabled[band])
                        continue;
                    const cBiquadCoefficients& c = ioSet.fCoefficients[band];
                    cAEEQBandState<T>& s = ioState.fEQ[band];
                    T y = c.fB0 * x + c.fB1 * s.fX1 + c.fB2 * s.fX2 - c.fA1 * s.fY1 - c.fA2 * s.fY2;
                    y = flushTiny(y);
                    s.fX2 = s.fX1;
                    s.fX1 = x;
                    s.fY2 = s.fY1;
                    s.fY1 = y;
                    x = y;
                }
                ioValues[n] = x;
            }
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

    // The filter of Filter_Type over a batch; a type without a filter leaves the values.
    template <typename T>
    void runVoiceFilter(T* ioValues, cAEFilterState<T>& ioState, int32_t iType, const cStateVariableFilter* iSvf,
                        const cOnePoleFilter* iOnePole, int32_t iFramesPerPoint)
    {
        const int32_t shift = filterPointShift(iFramesPerPoint);
        cAESvfState<T>& a = ioState.fSvf[0];
        cAESvfState<T>& b = ioState.fSvf[1];
        for (int n = 0; n < 64; ++n)
        {
            const int point = shift < 0 ? 0 : n >> shift;
            const T x = ioValues[n];
            T y = x;
            switch (iType)
            {
            case 0: y = stepStateVariableFilter(a, iSvf[point], x); break;
            case 1: y = stepStateVariableFilter(b, iSvf[point], stepStateVariableFilter(a, iSvf[point], x)); break;
            case 2: stepStateVariableFilter(a, iSvf[point], x); y = a.fHigh; break;
            case 3: stepStateVariableFilter(a, iSvf[point], x); y = a.fBand; break;
            case 4: stepStateVariableFilter(a, iSvf[point], x); y = a.fNotch; break;
            case 20:
            case 22:
            case 23:
            case 24:
                svfStep(a, iSvf[point].fF, iSvf[point].fEffectiveDamping, x);
                y = iType == 20 ? a.fLow : iType == 22 ? a.fHigh : iType == 23 ? a.fBand : a.fNotch;
                break;
            case 21:
                svfStep(a, iSvf[point].fF, iSvf[point].fEffectiveDamping, x);
                svfStep(b, iSvf[point].fF, iSvf[point].fEffectiveDamping, a.fLow);
                y = b.fLow;
                break;
            case 25:
                svfStep(a, iSvf[point].fF, iSvf[point].fEffectiveDamping, x);
                svfStep(b, iSvf[point].fF, iSvf[point].fEffectiveDamping, a.fHigh);
                y = b.fHigh;
                break;
            case 30:
                y = flushTiny(iOnePole[point].fLowGain * x + iOnePole[point].fPole * ioState.fOnePoleOut);
                ioState.fOnePoleOut = y;
                break;
            case 31:
                y = flushTiny((x - ioState.fOnePoleIn) * iOnePole[point].fHighGain +
                              iOnePole[point].fPole * ioState.fOnePoleOut);
                ioState.fOnePoleIn = x;
                ioState.fOnePoleOut = y;
                break;
            default: break;
            }
            ioValues[n] = y;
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
