#include "FloatVectorLoops.h"

#include <cmath>

#if defined(__GNUC__) && defined(__x86_64__)
#include "platform/common/VectorUnits.h"

#include <immintrin.h>
#define TAVRIN_HAS_FMA_LOOPS 1
#define TAVRIN_FMA __attribute__((target("avx2,fma")))
// The loops over a block's cells and vectors unrolled early, so that its sums stay in registers.
#define TAVRIN_UNROLL _Pragma("GCC unroll 4")
#else
#define TAVRIN_HAS_FMA_LOOPS 0
#endif

namespace Inference
{
    namespace
    {
        // The portable loop over channels [iFirst, iChannels).
        void convolveFrom(float* ioAcc, const float* const* x, const float* const* w, int32_t iCells, int32_t iDepth,
                          int32_t iChannels, int32_t iFirst)
        {
            for (int32_t c = 0; c < iCells; ++c)
                for (int32_t d = 0; d < iDepth; ++d)
                {
                    const float value = x[c][d];
                    const float* row = w[c] + int64_t(d) * iChannels;
                    for (int32_t oc = iFirst; oc < iChannels; ++oc)
                        ioAcc[oc] += value * row[oc];
                }
        }

        void depthwiseFrom(float* ioAcc, const float* const* x, const float* const* w, int32_t iCells, int32_t iChannels,
                           int32_t iFirst)
        {
            for (int32_t c = 0; c < iCells; ++c)
                for (int32_t ch = iFirst; ch < iChannels; ++ch)
                    ioAcc[ch] += x[c][ch] * w[c][ch];
        }

#if TAVRIN_HAS_FMA_LOOPS
        // Asked on the first call rather than while statics are made, which may come before the
        // processor's features have been read.
        bool useFma()
        {
            static const bool sHasFma = QVR::processorHasAvx2() && QVR::processorHasFma();
            return sHasFma;
        }

        // Output channels [iFirst, iFirst + 8 kVectors) of kCells output cells, their sums in
        // registers over all the filter cells.
        template <int kCells, int kVectors>
        TAVRIN_FMA inline void convolveBlock(float* const* ioAcc, const float* const* const* x, const float* const* w,
                                             int32_t iCells, int32_t iDepth, int32_t iChannels, int32_t iFirst)
        {
            __m256 a[kCells][kVectors];
            TAVRIN_UNROLL
            for (int k = 0; k < kCells; ++k)
            {
                TAVRIN_UNROLL
                for (int v = 0; v < kVectors; ++v)
                    a[k][v] = _mm256_loadu_ps(ioAcc[k] + iFirst + 8 * v);
            }
            for (int32_t c = 0; c < iCells; ++c)
            {
                const float* row = w[c] + iFirst;
                const float* in[kCells];
                TAVRIN_UNROLL
                for (int k = 0; k < kCells; ++k)
                    in[k] = x[k][c];
                for (int32_t d = 0; d < iDepth; ++d, row += iChannels)
                {
                    __m256 weights[kVectors];
                    TAVRIN_UNROLL
                    for (int v = 0; v < kVectors; ++v)
                        weights[v] = _mm256_loadu_ps(row + 8 * v);
                    TAVRIN_UNROLL
                    for (int k = 0; k < kCells; ++k)
                    {
                        const __m256 value = _mm256_broadcast_ss(in[k] + d);
                        TAVRIN_UNROLL
                        for (int v = 0; v < kVectors; ++v)
                            a[k][v] = _mm256_fmadd_ps(value, weights[v], a[k][v]);
                    }
                }
            }
            TAVRIN_UNROLL
            for (int k = 0; k < kCells; ++k)
            {
                TAVRIN_UNROLL
                for (int v = 0; v < kVectors; ++v)
                    _mm256_storeu_ps(ioAcc[k] + iFirst + 8 * v, a[k][v]);
            }
        }

        // kCells output cells at once: blocks of output channels as wide as the registers hold
        // (enough independent sums to keep the multiply-add units busy), then of 8, then the
        // channels left over one by one, fused as well.
        template <int kCells>
        TAVRIN_FMA void convolveFma(float* const* ioAcc, const float* const* const* x, const float* const* w,
                                    int32_t iCells, int32_t iDepth, int32_t iChannels)
        {
            constexpr int kWide = kCells <= 2 ? 4 : 2;
            int32_t first = 0;
            for (; first + 8 * kWide <= iChannels; first += 8 * kWide)
                convolveBlock<kCells, kWide>(ioAcc, x, w, iCells, iDepth, iChannels, first);
            if (kWide > 2 && first + 16 <= iChannels)
            {
                convolveBlock<kCells, 2>(ioAcc, x, w, iCells, iDepth, iChannels, first);
                first += 16;
            }
            for (; first + 8 <= iChannels; first += 8)
                convolveBlock<kCells, 1>(ioAcc, x, w, iCells, iDepth, iChannels, first);
            if (first == iChannels)
                return;
            for (int k = 0; k < kCells; ++k)
                for (int32_t c = 0; c < iCells; ++c)
                    for (int32_t d = 0; d < iDepth; ++d)
                    {
                        const float value = x[k][c][d];
                        const float* row = w[c] + int64_t(d) * iChannels;
                        for (int32_t oc = first; oc < iChannels; ++oc)
                            ioAcc[k][oc] = std::fma(value, row[oc], ioAcc[k][oc]);
                    }
        }

        TAVRIN_FMA void convolveCellsFma(float* const* ioAcc, const float* const* const* x, const float* const* w,
                                         int32_t iTogether, int32_t iCells, int32_t iDepth, int32_t iChannels)
        {
            switch (iTogether)
            {
            case 1: return convolveFma<1>(ioAcc, x, w, iCells, iDepth, iChannels);
            case 2: return convolveFma<2>(ioAcc, x, w, iCells, iDepth, iChannels);
            case 3: return convolveFma<3>(ioAcc, x, w, iCells, iDepth, iChannels);
            default: return convolveFma<4>(ioAcc, x, w, iCells, iDepth, iChannels);
            }
        }

        // Channels in blocks of 32 and then of 8, their sums in registers over all the cells.
        TAVRIN_FMA void depthwiseFma(float* ioAcc, const float* const* x, const float* const* w, int32_t iCells,
                                     int32_t iChannels)
        {
            int32_t first = 0;
            for (; first + 32 <= iChannels; first += 32)
            {
                __m256 a0 = _mm256_loadu_ps(ioAcc + first), a1 = _mm256_loadu_ps(ioAcc + first + 8);
                __m256 a2 = _mm256_loadu_ps(ioAcc + first + 16), a3 = _mm256_loadu_ps(ioAcc + first + 24);
                for (int32_t c = 0; c < iCells; ++c)
                {
                    const float* in = x[c] + first;
                    const float* row = w[c] + first;
                    a0 = _mm256_fmadd_ps(_mm256_loadu_ps(in), _mm256_loadu_ps(row), a0);
                    a1 = _mm256_fmadd_ps(_mm256_loadu_ps(in + 8), _mm256_loadu_ps(row + 8), a1);
                    a2 = _mm256_fmadd_ps(_mm256_loadu_ps(in + 16), _mm256_loadu_ps(row + 16), a2);
                    a3 = _mm256_fmadd_ps(_mm256_loadu_ps(in + 24), _mm256_loadu_ps(row + 24), a3);
                }
                _mm256_storeu_ps(ioAcc + first, a0);
                _mm256_storeu_ps(ioAcc + first + 8, a1);
                _mm256_storeu_ps(ioAcc + first + 16, a2);
                _mm256_storeu_ps(ioAcc + first + 24, a3);
            }
            for (; first + 8 <= iChannels; first += 8)
            {
                __m256 a0 = _mm256_loadu_ps(ioAcc + first);
                for (int32_t c = 0; c < iCells; ++c)
                    a0 = _mm256_fmadd_ps(_mm256_loadu_ps(x[c] + first), _mm256_loadu_ps(w[c] + first), a0);
                _mm256_storeu_ps(ioAcc + first, a0);
            }
            for (int32_t c = 0; c < iCells && first < iChannels; ++c)
                for (int32_t ch = first; ch < iChannels; ++ch)
                    ioAcc[ch] = std::fma(x[c][ch], w[c][ch], ioAcc[ch]);
        }
#endif
    }

    namespace Portable
    {
        void depthwiseCell(float* ioAcc, const float* const* x, const float* const* w, int32_t iCells, int32_t iChannels)
        {
            depthwiseFrom(ioAcc, x, w, iCells, iChannels, 0);
        }
        void convolveCells(float* const* ioAcc, const float* const* const* x, const float* const* w, int32_t iTogether,
                           int32_t iCells, int32_t iDepth, int32_t iChannels)
        {
            for (int32_t k = 0; k < iTogether; ++k)
                convolveFrom(ioAcc[k], x[k], w, iCells, iDepth, iChannels, 0);
        }
    }

    void convolveCells(float* const* ioAcc, const float* const* const* x, const float* const* w, int32_t iTogether,
                       int32_t iCells, int32_t iDepth, int32_t iChannels)
    {
#if TAVRIN_HAS_FMA_LOOPS
        if (useFma())
            return convolveCellsFma(ioAcc, x, w, iTogether, iCells, iDepth, iChannels);
#endif
        Portable::convolveCells(ioAcc, x, w, iTogether, iCells, iDepth, iChannels);
    }

    void convolveCell(float* ioAcc, const float* const* x, const float* const* w, int32_t iCells, int32_t iDepth,
                      int32_t iChannels)
    {
        float* const acc[1] = {ioAcc};
        const float* const* const inputs[1] = {x};
        convolveCells(acc, inputs, w, 1, iCells, iDepth, iChannels);
    }

    void depthwiseCell(float* ioAcc, const float* const* x, const float* const* w, int32_t iCells, int32_t iChannels)
    {
#if TAVRIN_HAS_FMA_LOOPS
        if (useFma())
            return depthwiseFma(ioAcc, x, w, iCells, iChannels);
#endif
        Portable::depthwiseCell(ioAcc, x, w, iCells, iChannels);
    }
}
