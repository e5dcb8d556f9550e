#include "RealFFT.h"
#include "platform/common/MathConstants.h"
#include "platform/common/VectorUnits.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

// The four-lane kernels take 32-byte vectors for the later stages where the processor has them;
// every lane does the same arithmetic either way, so the results are the same to the bit.
#pragma GCC diagnostic ignored "-Wpsabi"

#define QVR_FFT_INLINE inline __attribute__((always_inline))

namespace
{
    using QVR::Math::kPi;

    // The compiler's generic vectors: SSE2 or AVX on x86-64, NEON on ARM, plain code elsewhere.
    typedef float tFloat4 __attribute__((vector_size(16)));
    typedef float tFloat8 __attribute__((vector_size(32)));

    std::atomic<bool> sNarrowVectors{!QVR::processorHasAvx2()};

    template <typename tVector>
    QVR_FFT_INLINE tVector load(const float* iFrom)
    {
        tVector v;
        std::memcpy(&v, iFrom, sizeof v);
        return v;
    }

    template <typename tVector>
    QVR_FFT_INLINE void store(float* oTo, tVector iValue)
    {
        std::memcpy(oTo, &iValue, sizeof iValue);
    }

    QVR_FFT_INLINE tFloat4 load4(const float* iFrom) { return load<tFloat4>(iFrom); }
    QVR_FFT_INLINE void store4(float* oTo, tFloat4 iValue) { store(oTo, iValue); }
    QVR_FFT_INLINE tFloat4 reversed4(tFloat4 iValue) { return __builtin_shufflevector(iValue, iValue, 3, 2, 1, 0); }

    // Four lanes repeated to the width of tVector.
    template <typename tVector>
    QVR_FFT_INLINE tVector repeated(tFloat4 iValue);
    template <>
    QVR_FFT_INLINE tFloat4 repeated<tFloat4>(tFloat4 iValue)
    {
        return iValue;
    }
    template <>
    QVR_FFT_INLINE tFloat8 repeated<tFloat8>(tFloat4 iValue)
    {
        return __builtin_shufflevector(iValue, iValue, 0, 1, 2, 3, 0, 1, 2, 3);
    }

    // Complex values, one per lane, as their real and their imaginary parts.
    template <typename tVector>
    struct tComplex
    {
        tVector fRe;
        tVector fIm;
    };
    typedef tComplex<tFloat4> tComplex4;

    template <typename tVector>
    QVR_FFT_INLINE tComplex<tVector> operator+(tComplex<tVector> iA, tComplex<tVector> iB)
    {
        return {iA.fRe + iB.fRe, iA.fIm + iB.fIm};
    }
    template <typename tVector>
    QVR_FFT_INLINE tComplex<tVector> operator-(tComplex<tVector> iA, tComplex<tVector> iB)
    {
        return {iA.fRe - iB.fRe, iA.fIm - iB.fIm};
    }
    template <typename tVector>
    QVR_FFT_INLINE tComplex<tVector> operator*(tComplex<tVector> iA, tComplex<tVector> iB)
    {
        return {iA.fRe * iB.fRe - iA.fIm * iB.fIm, iA.fRe * iB.fIm + iA.fIm * iB.fRe};
    }

    template <typename tVector = tFloat4>
    QVR_FFT_INLINE tComplex<tVector> loadSplit(const float* iRe, const float* iIm, int32_t iAt)
    {
        return {load<tVector>(iRe + iAt), load<tVector>(iIm + iAt)};
    }

    template <typename tVector>
    QVR_FFT_INLINE void storeSplit(float* oRe, float* oIm, int32_t iAt, tComplex<tVector> iValue)
    {
        store(oRe + iAt, iValue.fRe);
        store(oIm + iAt, iValue.fIm);
    }

    // Twiddles are kept as three complex four-lane vectors (w, w^2, w^3) side by side: 24 floats.
    constexpr int32_t kTwiddleFloats = 24;

    template <typename tVector = tFloat4>
    QVR_FFT_INLINE tComplex<tVector> twiddle(const float* iTable, int iPower)
    {
        return {repeated<tVector>(load4(iTable + 8 * (iPower - 1))), repeated<tVector>(load4(iTable + 8 * (iPower - 1) + 4))};
    }

    // One forward radix-4 butterfly of the self-sorting (decimation in frequency) transform: the
    // outputs before their twiddles.
    template <typename tVector>
    struct tRadix4
    {
        tComplex<tVector> fOut[4];
    };

    template <typename tVector>
    QVR_FFT_INLINE tRadix4<tVector> butterfly4(tComplex<tVector> iA, tComplex<tVector> iB, tComplex<tVector> iC,
                                               tComplex<tVector> iD)
    {
        const tComplex<tVector> apc = iA + iC;
        const tComplex<tVector> amc = iA - iC;
        const tComplex<tVector> bpd = iB + iD;
        const tComplex<tVector> bmd = iB - iD;
        // amc -/+ i (b - d)
        const tComplex<tVector> minusJ = {amc.fRe + bmd.fIm, amc.fIm - bmd.fRe};
        const tComplex<tVector> plusJ = {amc.fRe - bmd.fIm, amc.fIm + bmd.fRe};
        return {{apc + bpd, minusJ, apc - bpd, plusJ}};
    }

    // Stores lane l of the four rows at 4 l .. 4 l + 3: rows become columns.
    QVR_FFT_INLINE void storeTransposed(float* oTo, tFloat4 iRow0, tFloat4 iRow1, tFloat4 iRow2, tFloat4 iRow3)
    {
        const tFloat4 t0 = __builtin_shufflevector(iRow0, iRow1, 0, 4, 1, 5);
        const tFloat4 t1 = __builtin_shufflevector(iRow2, iRow3, 0, 4, 1, 5);
        const tFloat4 t2 = __builtin_shufflevector(iRow0, iRow1, 2, 6, 3, 7);
        const tFloat4 t3 = __builtin_shufflevector(iRow2, iRow3, 2, 6, 3, 7);
        store4(oTo, __builtin_shufflevector(t0, t1, 0, 1, 4, 5));
        store4(oTo + 4, __builtin_shufflevector(t0, t1, 2, 3, 6, 7));
        store4(oTo + 8, __builtin_shufflevector(t2, t3, 0, 1, 4, 5));
        store4(oTo + 12, __builtin_shufflevector(t2, t3, 2, 3, 6, 7));
    }

    // The complex values z_i = x_2i + i x_2i+1 of a real signal.
    struct tInterleavedInput
    {
        const float* fSignal;
        QVR_FFT_INLINE tComplex4 operator()(int32_t iAt) const
        {
            const tFloat4 low = load4(fSignal + 2 * iAt);
            const tFloat4 high = load4(fSignal + 2 * iAt + 4);
            return {__builtin_shufflevector(low, high, 0, 2, 4, 6), __builtin_shufflevector(low, high, 1, 3, 5, 7)};
        }
    };

    struct tSplitInput
    {
        const float* fRe;
        const float* fIm;
        QVR_FFT_INLINE tComplex4 operator()(int32_t iAt) const { return loadSplit(fRe, fIm, iAt); }
    };

    // The first stage (stride 1) over all iSize values: four neighbouring butterflies side by side,
    // each with twiddles of its own, their outputs transposed into place.
    template <typename tInput>
    QVR_FFT_INLINE void firstStage(const tInput& iInput, float* oRe, float* oIm, const float* iTwiddles, int32_t iSize)
    {
        const int32_t quarter = iSize / 4;
        for (int32_t p = 0; p < quarter; p += 4, iTwiddles += kTwiddleFloats)
        {
            const tRadix4<tFloat4> r =
                butterfly4(iInput(p), iInput(p + quarter), iInput(p + 2 * quarter), iInput(p + 3 * quarter));
            const tComplex4 y1 = r.fOut[1] * twiddle(iTwiddles, 1);
            const tComplex4 y2 = r.fOut[2] * twiddle(iTwiddles, 2);
            const tComplex4 y3 = r.fOut[3] * twiddle(iTwiddles, 3);
            storeTransposed(oRe + 4 * p, r.fOut[0].fRe, y1.fRe, y2.fRe, y3.fRe);
            storeTransposed(oIm + 4 * p, r.fOut[0].fIm, y1.fIm, y2.fIm, y3.fIm);
        }
    }

    template <typename tVector, bool tTwiddled>
    QVR_FFT_INLINE void butterflyColumn(const float* iRe, const float* iIm, float* oRe, float* oIm, int32_t iFrom,
                                        int32_t iQuarter, int32_t iTo, int32_t iStride,
                                        const tComplex<tVector>* iTwiddles)
    {
        const tRadix4<tVector> r =
            butterfly4(loadSplit<tVector>(iRe, iIm, iFrom), loadSplit<tVector>(iRe, iIm, iFrom + iQuarter),
                       loadSplit<tVector>(iRe, iIm, iFrom + 2 * iQuarter), loadSplit<tVector>(iRe, iIm, iFrom + 3 * iQuarter));
        storeSplit(oRe, oIm, iTo, r.fOut[0]);
        for (int j = 1; j < 4; ++j)
            storeSplit(oRe, oIm, iTo + j * iStride, tTwiddled ? r.fOut[j] * iTwiddles[j - 1] : r.fOut[j]);
    }

    // A later radix-4 stage: sub-transforms of iLength values, iStride (4 or more) of them side by
    // side, so the vectors run along the stride and each butterfly group p shares one twiddle (none
    // for group 0). Answers the twiddles after this stage's.
    template <typename tVector>
    QVR_FFT_INLINE const float* laterStage(const float* iRe, const float* iIm, float* oRe, float* oIm,
                                           int32_t iLength, int32_t iStride, const float* iTwiddles)
    {
        constexpr int32_t lanes = static_cast<int32_t>(sizeof(tVector) / sizeof(float));
        const int32_t groups = iLength / 4;
        const int32_t quarter = iStride * groups;
        for (int32_t q = 0; q < iStride; q += lanes)
            butterflyColumn<tVector, false>(iRe, iIm, oRe, oIm, q, quarter, q, iStride, nullptr);
        for (int32_t p = 1; p < groups; ++p, iTwiddles += kTwiddleFloats)
        {
            const tComplex<tVector> w[3] = {twiddle<tVector>(iTwiddles, 1), twiddle<tVector>(iTwiddles, 2),
                                            twiddle<tVector>(iTwiddles, 3)};
            for (int32_t q = 0; q < iStride; q += lanes)
                butterflyColumn<tVector, true>(iRe, iIm, oRe, oIm, iStride * p + q, quarter, 4 * iStride * p + q, iStride, w);
        }
        return iTwiddles;
    }

    // The stage of stride 4, one four-lane vector per butterfly group.
    QVR_FFT_INLINE const float* strideFourStage(const float* iRe, const float* iIm, float* oRe, float* oIm,
                                                int32_t iLength, const float* iTwiddles)
    {
        const int32_t groups = iLength / 4;
        const int32_t quarter = 4 * groups;
        butterflyColumn<tFloat4, false>(iRe, iIm, oRe, oIm, 0, quarter, 0, 4, nullptr);
        for (int32_t p = 1; p < groups; ++p, iTwiddles += kTwiddleFloats)
        {
            const tComplex4 w[3] = {twiddle(iTwiddles, 1), twiddle(iTwiddles, 2), twiddle(iTwiddles, 3)};
            butterflyColumn<tFloat4, true>(iRe, iIm, oRe, oIm, 4 * p, quarter, 16 * p, 4, w);
        }
        return iTwiddles;
    }

    // The complex transform's result Z as the real passes read it: four values Z_k .. Z_k+3, their
    // mirrors Z_M-k .. Z_M-k-3 (in that order), or one value. tFinal reads Z itself; tHalves reads
    // the result before a last radix-2 step (sizes twice a power of four) and does that step on the
    // fly: Z_j = A_j + A_j+M/2 below M/2, A_j-M/2 - A_j from there.
    struct tFinal
    {
        const float* fRe;
        const float* fIm;
        int32_t fSize;
        QVR_FFT_INLINE tComplex4 at(int32_t iK) const { return loadSplit(fRe, fIm, iK); }
        QVR_FFT_INLINE tComplex4 mirrored(int32_t iK) const
        {
            return {reversed4(load4(fRe + fSize - iK - 3)), reversed4(load4(fIm + fSize - iK - 3))};
        }
        QVR_FFT_INLINE void one(int32_t iJ, float& oRe, float& oIm) const
        {
            oRe = fRe[iJ];
            oIm = fIm[iJ];
        }
    };

    struct tHalves
    {
        const float* fRe;
        const float* fIm;
        int32_t fSize;
        QVR_FFT_INLINE tComplex4 at(int32_t iK) const { return loadSplit(fRe, fIm, iK) + loadSplit(fRe, fIm, iK + fSize / 2); }
        QVR_FFT_INLINE tComplex4 mirrored(int32_t iK) const
        {
            const int32_t half = fSize / 2;
            return {reversed4(load4(fRe + half - iK - 3)) - reversed4(load4(fRe + fSize - iK - 3)),
                    reversed4(load4(fIm + half - iK - 3)) - reversed4(load4(fIm + fSize - iK - 3))};
        }
        QVR_FFT_INLINE void one(int32_t iJ, float& oRe, float& oIm) const
        {
            const int32_t half = fSize / 2;
            oRe = iJ < half ? fRe[iJ] + fRe[iJ + half] : fRe[iJ - half] - fRe[iJ];
            oIm = iJ < half ? fIm[iJ] + fIm[iJ + half] : fIm[iJ - half] - fIm[iJ];
        }
    };

    // Bins k and M - k of the real signal from Z_k = a and Z_M-k = b: with E = (a + conj b) / 2 and
    // O = -i (a - conj b) / 2, bin k is E + W^k O and bin M - k is conj(E) - conj(W^k) conj(O)
    // (W^M-k = -conj(W^k)), so one product serves both. tValue is float or tFloat4.
    template <typename tValue>
    struct tBinPair
    {
        tValue fRe;
        tValue fIm;
        tValue fMirrorRe;
        tValue fMirrorIm;
    };

    template <typename tValue>
    QVR_FFT_INLINE tBinPair<tValue> binPair(tValue iAr, tValue iAi, tValue iBr, tValue iBi, tValue iCos, tValue iSin)
    {
        const tValue half = tValue{} + 0.5f;
        const tValue er = half * (iAr + iBr);
        const tValue ei = half * (iAi - iBi);
        const tValue orr = half * (iAi + iBi);
        const tValue oi = -half * (iAr - iBr);
        const tValue t1 = iCos * orr + iSin * oi;
        const tValue t2 = iCos * oi - iSin * orr;
        return {er + t1, ei + t2, er - t1, t2 - ei};
    }

    // The other way: Z'_k and Z'_M-k from bins x = k and y = M - k, as conj(Z') for the forward
    // complex transform: Z'_k = (x + conj y) + i W^-k (x - conj y), and Z'_M-k alike.
    template <typename tValue>
    QVR_FFT_INLINE tBinPair<tValue> zPair(tValue iXr, tValue iXi, tValue iYr, tValue iYi, tValue iCos, tValue iSin)
    {
        const tValue ar = iXr + iYr;
        const tValue ai = iXi - iYi;
        const tValue dr = iXr - iYr;
        const tValue di = iXi + iYi;
        const tValue br = iCos * dr - iSin * di;
        const tValue bi = iCos * di + iSin * dr;
        return {ar - bi, -(ai + br), ar + bi, ai - br};
    }

    // Appends w, w^2, w^3 of w = e^(-2 pi i iPower / iLength), each as four lanes or one per lane
    // for the four powers iPower .. iPower + 3.
    void appendTwiddles(std::vector<float>& ioTable, int32_t iPower, int32_t iLength, bool iFourPowers)
    {
        for (int j = 1; j <= 3; ++j)
        {
            float re[4];
            float im[4];
            for (int lane = 0; lane < 4; ++lane)
            {
                const int32_t power = iFourPowers ? iPower + lane : iPower;
                const double angle = 2.0 * kPi * j * power / iLength;
                re[lane] = static_cast<float>(std::cos(angle));
                im[lane] = static_cast<float>(-std::sin(angle));
            }
            ioTable.insert(ioTable.end(), re, re + 4);
            ioTable.insert(ioTable.end(), im, im + 4);
        }
    }
}

void complexFFT(float* ioBuffer, int32_t iSize, int iSign)
{
    // Bit-reversal permutation; 0 and iSize - 1 stay where they are.
    for (int32_t i = 0, j = 0; i < iSize - 1; ++i)
    {
        if (i < j)
        {
            std::swap(ioBuffer[2 * i], ioBuffer[2 * j]);
            std::swap(ioBuffer[2 * i + 1], ioBuffer[2 * j + 1]);
        }
        int32_t m = iSize >> 1;
        while (m >= 1 && j >= m)
        {
            j -= m;
            m >>= 1;
        }
        j += m;
    }
    const int32_t stages = static_cast<int32_t>(std::log(static_cast<double>(iSize)) / std::log(2.0) + 0.5);
    for (int32_t stage = 0, span = 2; stage < stages; ++stage)
    {
        span <<= 1;
        const int32_t half = span >> 1;
        float ur = 1.0f;
        float ui = 0.0f;
        const double arg = kPi / (half >> 1);
        const float wr = static_cast<float>(std::cos(arg));
        const float wi = static_cast<float>(iSign * std::sin(arg));
        for (int32_t j = 0; j < half; j += 2)
        {
            for (int32_t i = j; i < 2 * iSize; i += span)
            {
                float* a = ioBuffer + i;
                float* b = ioBuffer + i + half;
                const float tr = b[0] * ur - b[1] * ui;
                const float ti = b[0] * ui + b[1] * ur;
                b[0] = a[0] - tr;
                b[1] = a[1] - ti;
                a[0] += tr;
                a[1] += ti;
            }
            const float next = ur * wr - ui * wi;
            ui = ur * wi + ui * wr;
            ur = next;
        }
    }
}


cRealFFT::cRealFFT(int32_t iSize) : fSize(iSize), fHalf(iSize / 2)
{
    if (iSize < 2 || (iSize & (iSize - 1)) != 0)
        throw std::invalid_argument("cRealFFT: size " + std::to_string(iSize) + " is not a power of two of at least 2");
    fCos.resize(static_cast<size_t>(fHalf));
    fSin.resize(static_cast<size_t>(fHalf));
    for (int32_t k = 0; k < fHalf; ++k)
    {
        const double angle = 2.0 * kPi * k / fSize;
        fCos[static_cast<size_t>(k)] = static_cast<float>(std::cos(angle));
        fSin[static_cast<size_t>(k)] = static_cast<float>(std::sin(angle));
    }
    if (!isVectorised())
    {
        fWork.resize(static_cast<size_t>(fSize));
        return;
    }
    fWork.resize(4 * static_cast<size_t>(fHalf));
    fHalvesLeft = (__builtin_ctz(static_cast<unsigned>(fHalf)) & 1) != 0;
    // The first stage reads one twiddle per lane for four neighbouring butterflies; the later
    // radix-4 stages one twiddle per butterfly group, spread over the lanes, none for group 0.
    for (int32_t p = 0; p < fHalf / 4; p += 4)
        appendTwiddles(fTwiddles, p, fHalf, true);
    for (int32_t length = fHalf / 4; length >= 4; length /= 4)
        for (int32_t p = 1; p < length / 4; ++p)
            appendTwiddles(fTwiddles, p, length, false);
}

namespace
{
    // The real spectrum from the complex transform's result, bins k and M - k at a time.
    template <typename tResult>
    QVR_FFT_INLINE void realSpectrum(const tResult& iZ, const float* iCos, const float* iSin, float* oSpectrum)
    {
        const int32_t m = iZ.fSize;
        const int32_t half = m / 2;
        float zr;
        float zi;
        iZ.one(0, zr, zi);
        const float dc = zr + zi;
        const float nyquist = zr - zi;
        for (const int32_t k : {1, 2, 3, half})
        {
            float ar, ai, br, bi;
            iZ.one(k, ar, ai);
            iZ.one(m - k, br, bi);
            const tBinPair<float> bins = binPair(ar, ai, br, bi, iCos[k], iSin[k]);
            oSpectrum[m - k] = bins.fMirrorRe;
            oSpectrum[2 * m - k] = bins.fMirrorIm;
            oSpectrum[k] = bins.fRe;
            oSpectrum[m + k] = bins.fIm;
        }
        for (int32_t k = 4; k < half; k += 4)
        {
            const tComplex4 a = iZ.at(k);
            const tComplex4 b = iZ.mirrored(k);
            const tBinPair<tFloat4> bins = binPair(a.fRe, a.fIm, b.fRe, b.fIm, load4(iCos + k), load4(iSin + k));
            store4(oSpectrum + k, bins.fRe);
            store4(oSpectrum + m + k, bins.fIm);
            store4(oSpectrum + m - k - 3, reversed4(bins.fMirrorRe));
            store4(oSpectrum + 2 * m - k - 3, reversed4(bins.fMirrorIm));
        }
        oSpectrum[0] = dc;
        oSpectrum[m] = nyquist;
    }

    // The signal's even samples from the real parts of the result, its odd ones from the imaginary
    // parts negated (the transform ran on conj(Z')).
    QVR_FFT_INLINE void storeSignal(float* oSignal, tComplex4 iZ)
    {
        const tFloat4 im = -iZ.fIm;
        store4(oSignal, __builtin_shufflevector(iZ.fRe, im, 0, 4, 1, 5));
        store4(oSignal + 4, __builtin_shufflevector(iZ.fRe, im, 2, 6, 3, 7));
    }

    // What the vector passes need of a transform.
    struct tPlan
    {
        int32_t fHalf;
        bool fHalvesLeft;
        float* fWork;
        const float* fTwiddles;
        const float* fCos;
        const float* fSin;
    };

    // The radix-4 stages after the first from ioFrom; answers the array that holds the result.
    template <typename tVector>
    QVR_FFT_INLINE float* runLaterStages(const tPlan& iPlan, float* ioFrom, float* ioOther)
    {
        const int32_t m = iPlan.fHalf;
        const float* twiddles = iPlan.fTwiddles + static_cast<size_t>(m / 16) * kTwiddleFloats;
        twiddles = strideFourStage(ioFrom, ioFrom + m, ioOther, ioOther + m, m / 4, twiddles);
        std::swap(ioFrom, ioOther);
        for (int32_t length = m / 16, stride = 16; length >= 4; length /= 4, stride *= 4)
        {
            twiddles = laterStage<tVector>(ioFrom, ioFrom + m, ioOther, ioOther + m, length, stride, twiddles);
            std::swap(ioFrom, ioOther);
        }
        return ioFrom;
    }

    // The even samples go to the real parts and the odd ones to the imaginary parts of a half-size
    // complex transform Z; bin k of the signal is E_k + W^k O_k with E and O the spectra of the even
    // and odd samples, both read off Z_k and conj(Z_(M-k)).
    template <typename tVector>
    QVR_FFT_INLINE void forwardVectorised(const tPlan& iPlan, const float* iSignal, float* oSpectrum)
    {
        const int32_t m = iPlan.fHalf;
        float* first = iPlan.fWork;
        firstStage(tInterleavedInput{iSignal}, first, first + m, iPlan.fTwiddles, m);
        const float* z = runLaterStages<tVector>(iPlan, first, first + 2 * m);
        if (iPlan.fHalvesLeft)
            realSpectrum(tHalves{z, z + m, m}, iPlan.fCos, iPlan.fSin, oSpectrum);
        else
            realSpectrum(tFinal{z, z + m, m}, iPlan.fCos, iPlan.fSin, oSpectrum);
    }

    // Z'_k = (X_k + X_(k+M)) + i e^(+2 pi i k / N) (X_k - X_(k+M)), with X_(k+M) = conj(X_(M-k)); its
    // inverse half-size transform holds the even output samples in the real and the odd ones in the
    // imaginary parts. It runs as the forward transform of conj(Z'), whose result is conjugated back.
    template <typename tVector>
    QVR_FFT_INLINE void inverseVectorised(const tPlan& iPlan, const float* iSpectrum, float* oSignal)
    {
        const int32_t m = iPlan.fHalf;
        const int32_t half = m / 2;
        float* first = iPlan.fWork;
        float* second = first + 2 * m;
        float* zr = first;
        float* zi = first + m;
        {
            // Bin 0 pairs with the Nyquist bin, neither with an imaginary part.
            const tBinPair<float> z = zPair(iSpectrum[0], 0.0f, iSpectrum[m], 0.0f, 1.0f, 0.0f);
            zr[0] = z.fRe;
            zi[0] = z.fIm;
        }
        for (const int32_t k : {1, 2, 3, half})
        {
            const tBinPair<float> z =
                zPair(iSpectrum[k], iSpectrum[m + k], iSpectrum[m - k], iSpectrum[2 * m - k], iPlan.fCos[k], iPlan.fSin[k]);
            zr[m - k] = z.fMirrorRe;
            zi[m - k] = z.fMirrorIm;
            zr[k] = z.fRe;
            zi[k] = z.fIm;
        }
        for (int32_t k = 4; k < half; k += 4)
        {
            const tBinPair<tFloat4> z =
                zPair(load4(iSpectrum + k), load4(iSpectrum + m + k), reversed4(load4(iSpectrum + m - k - 3)),
                      reversed4(load4(iSpectrum + 2 * m - k - 3)), load4(iPlan.fCos + k), load4(iPlan.fSin + k));
            store4(zr + k, z.fRe);
            store4(zi + k, z.fIm);
            store4(zr + m - k - 3, reversed4(z.fMirrorRe));
            store4(zi + m - k - 3, reversed4(z.fMirrorIm));
        }
        firstStage(tSplitInput{zr, zi}, second, second + m, iPlan.fTwiddles, m);
        const float* outRe = runLaterStages<tVector>(iPlan, second, first);
        const float* outIm = outRe + m;
        if (iPlan.fHalvesLeft)
        {
            for (int32_t i = 0; i < half; i += 4)
            {
                const tComplex4 a = loadSplit(outRe, outIm, i);
                const tComplex4 b = loadSplit(outRe, outIm, i + half);
                storeSignal(oSignal + 2 * i, a + b);
                storeSignal(oSignal + 2 * (i + half), a - b);
            }
            return;
        }
        for (int32_t i = 0; i < m; i += 4)
            storeSignal(oSignal + 2 * i, loadSplit(outRe, outIm, i));
    }

    void forwardNarrow(const tPlan& iPlan, const float* iSignal, float* oSpectrum)
    {
        forwardVectorised<tFloat4>(iPlan, iSignal, oSpectrum);
    }

    void inverseNarrow(const tPlan& iPlan, const float* iSpectrum, float* oSignal)
    {
        inverseVectorised<tFloat4>(iPlan, iSpectrum, oSignal);
    }

    __attribute__((target("avx2"))) void forwardWide(const tPlan& iPlan, const float* iSignal, float* oSpectrum)
    {
        forwardVectorised<tFloat8>(iPlan, iSignal, oSpectrum);
    }

    __attribute__((target("avx2"))) void inverseWide(const tPlan& iPlan, const float* iSpectrum, float* oSignal)
    {
        inverseVectorised<tFloat8>(iPlan, iSpectrum, oSignal);
    }
}

void useNarrowFFTVectors(bool iNarrow)
{
    sNarrowVectors.store(iNarrow || !QVR::processorHasAvx2(), std::memory_order_relaxed);
}

void cRealFFT::forward(const float* iSignal, float* oSpectrum)
{
    if (!isVectorised())
    {
        forwardSmall(iSignal, oSpectrum);
        return;
    }
    const tPlan plan{fHalf, fHalvesLeft, fWork.data(), fTwiddles.data(), fCos.data(), fSin.data()};
    if (sNarrowVectors.load(std::memory_order_relaxed))
        forwardNarrow(plan, iSignal, oSpectrum);
    else
        forwardWide(plan, iSignal, oSpectrum);
}

void cRealFFT::inverse(const float* iSpectrum, float* oSignal)
{
    if (!isVectorised())
    {
        inverseSmall(iSpectrum, oSignal);
        return;
    }
    const tPlan plan{fHalf, fHalvesLeft, fWork.data(), fTwiddles.data(), fCos.data(), fSin.data()};
    if (sNarrowVectors.load(std::memory_order_relaxed))
        inverseNarrow(plan, iSpectrum, oSignal);
    else
        inverseWide(plan, iSpectrum, oSignal);
}

// As forward, on interleaved values through complexFFT.
void cRealFFT::forwardSmall(const float* iSignal, float* oSpectrum)
{
    const int32_t m = fHalf;
    float* z = fWork.data();
    for (int32_t i = 0; i < fSize; ++i)
        z[i] = iSignal[i];
    complexFFT(z, m, -1);
    const float dc = z[0] + z[1];
    const float nyquist = z[0] - z[1];
    for (int32_t k = 1; k < m; ++k)
    {
        const float ar = z[2 * k];
        const float ai = z[2 * k + 1];
        const float br = z[2 * (m - k)];
        const float bi = z[2 * (m - k) + 1];
        const float er = 0.5f * (ar + br);
        const float ei = 0.5f * (ai - bi);
        const float orr = 0.5f * (ai + bi);
        const float oi = -0.5f * (ar - br);
        const float c = fCos[static_cast<size_t>(k)];
        const float s = fSin[static_cast<size_t>(k)];
        oSpectrum[k] = er + (c * orr + s * oi);
        oSpectrum[m + k] = ei + (c * oi - s * orr);
    }
    oSpectrum[0] = dc;
    oSpectrum[m] = nyquist;
}

// As inverse, on interleaved values through complexFFT.
void cRealFFT::inverseSmall(const float* iSpectrum, float* oSignal)
{
    const int32_t m = fHalf;
    float* z = fWork.data();
    for (int32_t k = 0; k < m; ++k)
    {
        const float xr = iSpectrum[k];
        const float xi = k == 0 ? 0.0f : iSpectrum[m + k];
        const float yr = iSpectrum[m - k];
        const float yi = k == 0 ? 0.0f : iSpectrum[2 * m - k];
        const float ar = xr + yr;
        const float ai = xi - yi;
        const float dr = xr - yr;
        const float di = xi + yi;
        const float c = fCos[static_cast<size_t>(k)];
        const float s = fSin[static_cast<size_t>(k)];
        const float br = c * dr - s * di;
        const float bi = c * di + s * dr;
        z[2 * k] = ar - bi;
        z[2 * k + 1] = ai + br;
    }
    complexFFT(z, m, 1);
    for (int32_t i = 0; i < fSize; ++i)
        oSignal[i] = z[i];
}
