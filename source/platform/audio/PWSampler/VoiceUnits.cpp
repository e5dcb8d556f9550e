#include "VoiceUnits.h"

#include "CatmullRomTable.h"
#include "VoiceEQLanes.h"
#include "VoiceSignalGroups.h"

#include "platform/common/VectorUnits.h"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cmath>
#include <cstddef>
#include <cstring>

// The 32-byte kernels inline completely into their avx2 functions; GCC still notes the ABI of
// 32-byte vector values in the instantiations it builds at the end of the file.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace Block
{
    namespace
    {
        // The widest vectors the processor has: 64 bytes with AVX-512 (which also brings 32 vector
        // registers), 32 with AVX2 and FMA (the 32-byte chain fuses its multiply-adds), else 16.
        int widestVoiceVectorBytes()
        {
            if (QVR::processorHasAvx512())
                return 64;
            return QVR::processorHasAvx2() && QVR::processorHasFma() ? 32 : 16;
        }
        // The vector width the kernels use (tests may keep them narrower).
        std::atomic<int> sVectorBytes{widestVoiceVectorBytes()};
        bool narrowVectors() { return sVectorBytes.load(std::memory_order_relaxed) < 32; }
        bool wholeGroupVectors() { return sVectorBytes.load(std::memory_order_relaxed) >= 64; }
        // The 32-byte form, whose chain fuses its multiply-adds.
        bool fusedVectors() { return sVectorBytes.load(std::memory_order_relaxed) == 32; }
        // Whether voices may run their chains side by side (tests compare with voice by voice).
        std::atomic<bool> sVoiceGroups{true};
        std::atomic<uint64_t> sVoicesSideBySide{0};
        // The EQ runs this batch: on, with a coefficient set.
        bool eqRuns(const cAEVoiceUnitControls& iControls) { return iControls.fEQOn && iControls.fEQ != nullptr; }

        constexpr float kTailFloor = 1e-6f;
        constexpr float kSnap = 1e-4f;
        // Added on the first frame of every group of 4 so the band limit's states never settle
        // into denormals.
        constexpr float kBandLimitEpsilon = 1e-9f;

        // The EQ, drive and filter of one unit's lanes (a quad's four or the mono unit's one). With
        // one vector the recursions of a band wait on each other, so two bands run interleaved.
        template <typename T>
        void runSignal(T* ioLanes, cAEFilterState<T>& ioState, const cAEVoiceUnitControls& iControls, bool iEQ)
        {
            // The 32-byte form's arithmetic for every unit, alone or with others.
            if (fusedVectors())
            {
                runUnitSignal8(ioLanes, ioState, iControls, iEQ);
                return;
            }
            if (iEQ)
                runVoiceEQ<eAEEQSchedule::eBandPairs>(ioLanes, ioState, *iControls.fEQ, iControls.fEQEnvelope);
            if (iControls.fFilterOn)
            {
                // A silent stream's lanes are 0, which the drive keeps at 0.
                runVoiceDrive(ioLanes, iControls.fDrive);
                runVoiceFilter(ioLanes, ioState, iControls.fFilterType, iControls.fSvfPoints, iControls.fOnePolePoints,
                               iControls.fFramesPerPoint);
            }
        }

        // Where the 4 frames of a group read: supplier frame and table row of each.
        struct cGroupReads
        {
            int32_t fIndex[4];
            int32_t fRow[4];
        };

        // Steps through the 16 groups of a batch from a stream's position and fraction.
        class cReadCursor
        {
        public:
            cReadCursor() = default;
            cReadCursor(const cAEVoiceStream& iStream, double iRate, const float* iPitch)
                : fPosition(iStream.fPosition), fFraction(iStream.fFraction), fPitch(iPitch)
            {
                fBase = iRate * static_cast<double>(iStream.fSupplier->GetSampleRate()) *
                        static_cast<double>(iStream.fRateScale);
            }

            void group(int iGroup, cGroupReads& oReads)
            {
                const float step = static_cast<float>(
                    std::min(fBase * static_cast<double>(fPitch[iGroup >> 1]), static_cast<double>(16.0)));
                for (int j = 0; j < 4; ++j)
                {
                    const int32_t p = static_cast<int32_t>(fFraction + step * static_cast<float>(256 * j));
                    oReads.fIndex[j] = fPosition + (p >> 8);
                    oReads.fRow[j] = p & 255;
                }
                fFraction += step * 1024.0f;
            }

            void finish(cAEVoiceStream& ioStream) const
            {
                const int32_t k = static_cast<int32_t>(fFraction) >> 8;
                ioStream.fPosition = fPosition + k;
                ioStream.fFraction = fFraction - 256.0f * static_cast<float>(k);
            }

        private:
            int32_t fPosition = 0;
            float fFraction = 0.0f;
            const float* fPitch = nullptr;
            double fBase = 0.0;
        };

        inline float interpolate(const float* iRing, int32_t iOffset, const float* iWeights)
        {
            const float* s = iRing + iOffset - 1;
            return iWeights[0] * s[0] + iWeights[1] * s[1] + iWeights[2] * s[2] + iWeights[3] * s[3];
        }

        inline tAEFloat4 load4(const float* iValues)
        {
            tAEFloat4 result;
            std::memcpy(&result, iValues, sizeof(result));
            return result;
        }

        inline void store4(float* oValues, const tAEFloat4& iValue) { std::memcpy(oValues, &iValue, sizeof(iValue)); }

        // Rows to columns: lane j of io[i] and lane i of io[j] change places.
        inline void transpose4(tAEFloat4* io)
        {
            const tAEFloat4 low01 = __builtin_shufflevector(io[0], io[1], 0, 4, 1, 5);
            const tAEFloat4 low23 = __builtin_shufflevector(io[2], io[3], 0, 4, 1, 5);
            const tAEFloat4 high01 = __builtin_shufflevector(io[0], io[1], 2, 6, 3, 7);
            const tAEFloat4 high23 = __builtin_shufflevector(io[2], io[3], 2, 6, 3, 7);
            io[0] = __builtin_shufflevector(low01, low23, 0, 1, 4, 5);
            io[1] = __builtin_shufflevector(low01, low23, 2, 3, 6, 7);
            io[2] = __builtin_shufflevector(high01, high23, 0, 1, 4, 5);
            io[3] = __builtin_shufflevector(high01, high23, 2, 3, 6, 7);
        }

        // Four interpolations as the lanes of one vector: each channel's four taps times its weights
        // in one product, then a transpose so the sums add the taps in the same order as
        // interpolate.
        inline tAEFloat4 interpolate4(const float* iChannel0, const float* iChannel1, const float* iChannel2,
                                      const float* iChannel3, const tAEFloat4& iWeights0, const tAEFloat4& iWeights1,
                                      const tAEFloat4& iWeights2, const tAEFloat4& iWeights3)
        {
            tAEFloat4 taps[4] = {load4(iChannel0 - 1) * iWeights0, load4(iChannel1 - 1) * iWeights1,
                                 load4(iChannel2 - 1) * iWeights2, load4(iChannel3 - 1) * iWeights3};
            transpose4(taps);
            return ((taps[0] + taps[1]) + taps[2]) + taps[3];
        }
        inline tAEFloat4 interpolate4(const float* iChannel0, const float* iChannel1, const float* iChannel2,
                                      const float* iChannel3, const tAEFloat4& iWeights)
        {
            return interpolate4(iChannel0, iChannel1, iChannel2, iChannel3, iWeights, iWeights, iWeights, iWeights);
        }

        // Left and right of frames iFrame and iFrame + 1 of a group.
        inline tAEFloat4 interpolatePair(const cAEVoiceStream& iStream, const cGroupReads& iReads,
                                         const tCatmullRomRow* iTable, int iFrame)
        {
            const int32_t first = iReads.fIndex[iFrame] - iStream.fWindowStart;
            const int32_t second = iReads.fIndex[iFrame + 1] - iStream.fWindowStart;
            const tAEFloat4 w1 = load4(iTable[iReads.fRow[iFrame]]), w2 = load4(iTable[iReads.fRow[iFrame + 1]]);
            return interpolate4(iStream.fLeft + first, iStream.fRight + first, iStream.fLeft + second,
                                iStream.fRight + second, w1, w1, w2, w2);
        }

        // iIndex: the supplier frames of a group's 4 frames.
        inline void coverGroup(cAEVoiceStream& ioStream, const int32_t* iIndex)
        {
            ioStream.cover(iIndex[0] - 1, iIndex[3] + 2);
            __builtin_prefetch(ioStream.fLeft + (iIndex[3] - ioStream.fWindowStart) + 16);
            __builtin_prefetch(ioStream.fRight + (iIndex[3] - ioStream.fWindowStart) + 16);
        }
        inline void coverGroup(cAEVoiceStream& ioStream, const cGroupReads& iReads)
        {
            coverGroup(ioStream, iReads.fIndex);
        }

        inline void smoothTowards(cAEGainMatrix& ioCurrent, const cAEGainMatrix& iTarget, float iK)
        {
            const float keep = 1.0f - iK;
            ioCurrent.fLL = ioCurrent.fLL * keep + iTarget.fLL * iK;
            ioCurrent.fLR = ioCurrent.fLR * keep + iTarget.fLR * iK;
            ioCurrent.fRL = ioCurrent.fRL * keep + iTarget.fRL * iK;
            ioCurrent.fRR = ioCurrent.fRR * keep + iTarget.fRR * iK;
        }

        inline void snapTo(float& ioValue, float iTarget)
        {
            if (std::fabs(ioValue - iTarget) < kSnap)
                ioValue = iTarget;
        }

        inline void snapTo(cAEGainMatrix& ioCurrent, const cAEGainMatrix& iTarget)
        {
            snapTo(ioCurrent.fLL, iTarget.fLL);
            snapTo(ioCurrent.fLR, iTarget.fLR);
            snapTo(ioCurrent.fRL, iTarget.fRL);
            snapTo(ioCurrent.fRR, iTarget.fRR);
        }

        inline float amplitudeAt(const float* iAmp, int iFrame) { return iAmp[iFrame >> 1]; }

        inline void addMatrix(const tAEFloat4& iValue, const cAEGainMatrix& iM1, const cAEGainMatrix& iM2,
                              float* const* oColumns, int iFrame)
        {
            oColumns[0][iFrame] += iM1.fLL * iValue[0] + iM1.fLR * iValue[1];
            oColumns[1][iFrame] += iM1.fRL * iValue[0] + iM1.fRR * iValue[1];
            oColumns[2][iFrame] += iM2.fLL * iValue[2] + iM2.fLR * iValue[3];
            oColumns[3][iFrame] += iM2.fRL * iValue[2] + iM2.fRR * iValue[3];
        }

        inline void addDiagonal(const tAEFloat4& iValue, const cAEGainMatrix& iM1, const cAEGainMatrix& iM2,
                                float* const* oColumns, int iFrame)
        {
            oColumns[0][iFrame] += iValue[0] * iM1.fLL;
            oColumns[1][iFrame] += iValue[1] * iM1.fRR;
            oColumns[2][iFrame] += iValue[2] * iM2.fLL;
            oColumns[3][iFrame] += iValue[3] * iM2.fRR;
        }

        inline tAEFloat4 bandLimit(const tAEFloat4& iInput, int iFrame, float iUpper, float iLower,
                                   tAEFloat4& ioUpper, tAEFloat4& ioLower)
        {
            const float epsilon = (iFrame & 3) == 0 ? kBandLimitEpsilon : 0.0f;
            ioUpper += (iInput + epsilon - ioUpper) * iUpper;
            ioLower += (ioUpper - ioLower) * iLower;
            return ioUpper - ioLower;
        }
    }

    namespace
    {
        // The reads of a batch's 16 groups from a stream's position, fraction, rate and pitch, as
        // cReadCursor gives them group after group, with the lowest and the highest frame read.
        class cBatchPositions
        {
        public:
            // What the reads follow from.
            struct cKey
            {
                int32_t fPosition;
                float fFraction;
                double fBase;
                float fPitch[8];
            };

            void compute(const cAEVoiceStream& iStream, double iRate, const float* iPitch)
            {
                fCursor = cReadCursor(iStream, iRate, iPitch);
                fLowest = INT32_MAX;
                fHighest = INT32_MIN;
                for (int g = 0; g < 16; ++g)
                {
                    fCursor.group(g, fGroups[g]);
                    for (int j = 0; j < 4; ++j)
                    {
                        fLowest = std::min(fLowest, fGroups[g].fIndex[j]);
                        fHighest = std::max(fHighest, fGroups[g].fIndex[j]);
                    }
                }
            }

            // The window holds every group's taps; then the lines past those the voice's
            // prefetch asked for are asked for, as the groups would have.
            bool held(const cAEVoiceStream& iStream) const
            {
                if (fLowest - 1 < iStream.fWindowStart || iStream.fWindowStart + iStream.fWindowLength <= fHighest + 2)
                    return false;
                const int32_t end = std::min(fHighest - iStream.fWindowStart + 17, cAEVoiceStream::kRingFrames);
                for (int32_t offset = fGroups[0].fIndex[0] - iStream.fWindowStart + 95; offset < end; offset += 16)
                {
                    __builtin_prefetch(iStream.fLeft + offset);
                    __builtin_prefetch(iStream.fRight + offset);
                }
                return true;
            }

            const cGroupReads& group(int iGroup) const { return fGroups[iGroup]; }
            void finish(cAEVoiceStream& ioStream) const { fCursor.finish(ioStream); }

        private:
            cGroupReads fGroups[16];
            cReadCursor fCursor;
            int32_t fLowest = 0;
            int32_t fHighest = 0;
        };

        // The units of a voice mostly read at the same position and rate: the last batch's reads
        // are kept (per thread) and serve again where their inputs are the same, bit for bit.
        const cBatchPositions& batchPositions(const cAEVoiceStream& iStream, double iRate, const float* iPitch)
        {
            struct cLast
            {
                cBatchPositions fPositions;
                cBatchPositions::cKey fKey;
                bool fValid;
            };
            thread_local cLast tLast;
            cBatchPositions::cKey key;
            std::memset(&key, 0, sizeof(key));
            key.fPosition = iStream.fPosition;
            key.fFraction = iStream.fFraction;
            key.fBase = iRate * static_cast<double>(iStream.fSupplier->GetSampleRate()) *
                        static_cast<double>(iStream.fRateScale);
            std::memcpy(key.fPitch, iPitch, sizeof(key.fPitch));
            if (!tLast.fValid || std::memcmp(&key, &tLast.fKey, sizeof(key)) != 0)
            {
                tLast.fPositions.compute(iStream, iRate, iPitch);
                tLast.fKey = key;
                tLast.fValid = true;
            }
            return tLast.fPositions;
        }

        // The 16 groups of a batch of one stream from its position: iGroup(g, reads) once the
        // window holds group g's taps.
        template <typename tGroup>
        void readGroups(cAEVoiceStream& ioStream, double iRate, const float* iPitch, tGroup iGroup)
        {
            const cBatchPositions& batch = batchPositions(ioStream, iRate, iPitch);
            const bool held = batch.held(ioStream);
            for (int g = 0; g < 16; ++g)
            {
                if (!held)
                    coverGroup(ioStream, batch.group(g));
                iGroup(g, batch.group(g));
            }
            batch.finish(ioStream);
        }

        // The mono mix of a group's left and right values, the gain and balance ramps inside the
        // group at j / 4 of their steps for frame j.
        inline void mixMonoGroup(const tAEFloat4& iLeft, const tAEFloat4& iRight, float& ioGain, float& ioBalance,
                                 float iTargetGain, float iTargetBalance, float iSmoothing, float* oValues)
        {
            const float dg = (iTargetGain - ioGain) * iSmoothing;
            const float db = (iTargetBalance - ioBalance) * iSmoothing;
            const tAEFloat4 frame = {0.0f, 1.0f, 2.0f, 3.0f};
            const tAEFloat4 gain = ioGain + dg * frame / 4.0f;
            const tAEFloat4 balance = ioBalance + db * frame / 4.0f;
            store4(oValues, gain * ((1.0f - balance) * iLeft + balance * iRight));
            ioGain += dg;
            ioBalance += db;
        }

        __attribute__((target("avx512f"))) void readMonoWhole(cAEVoiceStream& ioStream, double iRate,
                                                              const float* iPitch, float& ioGain, float& ioBalance,
                                                              float iTargetGain, float iTargetBalance,
                                                              float iSmoothing, float* oValues);
    }

    void readMono(cAEVoiceStream& ioStream, double iRate, const float* iPitch, float& ioGain, float& ioBalance,
                  float iTargetGain, float iTargetBalance, float iSmoothing, float* oValues)
    {
        if (std::fabs(ioGain - iTargetGain) < kSnap)
            ioGain = iTargetGain;
        if (std::fabs(ioBalance - iTargetBalance) < kSnap)
            ioBalance = iTargetBalance;
        // The ramps run in locals: oValues could alias the references.
        float gain = ioGain, balance = ioBalance;
        if (wholeGroupVectors())
            readMonoWhole(ioStream, iRate, iPitch, gain, balance, iTargetGain, iTargetBalance, iSmoothing, oValues);
        else
        {
            const tCatmullRomRow* table = catmullRomTable();
            readGroups(ioStream, iRate, iPitch, [&](int iGroup, const cGroupReads& iReads) {
                const tAEFloat4 first = interpolatePair(ioStream, iReads, table, 0);
                const tAEFloat4 second = interpolatePair(ioStream, iReads, table, 2);
                const tAEFloat4 left = __builtin_shufflevector(first, second, 0, 2, 4, 6);
                const tAEFloat4 right = __builtin_shufflevector(first, second, 1, 3, 5, 7);
                mixMonoGroup(left, right, gain, balance, iTargetGain, iTargetBalance, iSmoothing,
                             oValues + 4 * iGroup);
            });
        }
        ioGain = gain;
        ioBalance = balance;
    }

    namespace
    {
        __attribute__((target("avx512f"))) void readPairWhole(cAEVoiceStream& ioStream, double iRate,
                                                              const float* iPitch, tAEFloat4* oLanes, int iFirstLane);
    }

    void readPair(cAEVoiceStream& ioStream, double iRate, const float* iPitch, tAEFloat4* oLanes, int iFirstLane)
    {
        if (wholeGroupVectors())
        {
            readPairWhole(ioStream, iRate, iPitch, oLanes, iFirstLane);
            return;
        }
        const tCatmullRomRow* table = catmullRomTable();
        readGroups(ioStream, iRate, iPitch, [&](int iGroup, const cGroupReads& iReads) {
            for (int j = 0; j < 4; j += 2)
            {
                const tAEFloat4 pair = interpolatePair(ioStream, iReads, table, j);
                oLanes[4 * iGroup + j][iFirstLane] = pair[0];
                oLanes[4 * iGroup + j][iFirstLane + 1] = pair[1];
                oLanes[4 * iGroup + j + 1][iFirstLane] = pair[2];
                oLanes[4 * iGroup + j + 1][iFirstLane + 1] = pair[3];
            }
        });
    }

    namespace
    {
        // readQuad two frames per 32-byte vector: the frames' taps in its halves, the same products,
        // transpose and sums in each half.
        __attribute__((target("avx2"))) void readQuadWide(cAEVoiceStream& ioStream1, cAEVoiceStream& ioStream2,
                                                          double iRate, const float* iPitch, tAEFloat4* oLanes)
        {
            const tCatmullRomRow* table = catmullRomTable();
            const cBatchPositions& batch = batchPositions(ioStream1, iRate, iPitch);
            // Both checked, so both prefetch.
            const bool held1 = batch.held(ioStream1), held2 = batch.held(ioStream2);
            const bool held = held1 && held2;
            for (int g = 0; g < 16; ++g)
            {
                const cGroupReads& reads = batch.group(g);
                if (!held)
                {
                    coverGroup(ioStream1, reads);
                    coverGroup(ioStream2, reads);
                }
                for (int j = 0; j < 4; j += 2)
                {
                    const int32_t first1 = reads.fIndex[j] - ioStream1.fWindowStart - 1;
                    const int32_t second1 = reads.fIndex[j + 1] - ioStream1.fWindowStart - 1;
                    const int32_t first2 = reads.fIndex[j] - ioStream2.fWindowStart - 1;
                    const int32_t second2 = reads.fIndex[j + 1] - ioStream2.fWindowStart - 1;
                    const __m256 w = _mm256_loadu2_m128(table[reads.fRow[j + 1]], table[reads.fRow[j]]);
                    const __m256 p0 =
                        _mm256_mul_ps(_mm256_loadu2_m128(ioStream1.fLeft + second1, ioStream1.fLeft + first1), w);
                    const __m256 p1 =
                        _mm256_mul_ps(_mm256_loadu2_m128(ioStream1.fRight + second1, ioStream1.fRight + first1), w);
                    const __m256 p2 =
                        _mm256_mul_ps(_mm256_loadu2_m128(ioStream2.fLeft + second2, ioStream2.fLeft + first2), w);
                    const __m256 p3 =
                        _mm256_mul_ps(_mm256_loadu2_m128(ioStream2.fRight + second2, ioStream2.fRight + first2), w);
                    const __m256 low01 = _mm256_unpacklo_ps(p0, p1), low23 = _mm256_unpacklo_ps(p2, p3);
                    const __m256 high01 = _mm256_unpackhi_ps(p0, p1), high23 = _mm256_unpackhi_ps(p2, p3);
                    const __m256 tap0 = _mm256_shuffle_ps(low01, low23, _MM_SHUFFLE(1, 0, 1, 0));
                    const __m256 tap1 = _mm256_shuffle_ps(low01, low23, _MM_SHUFFLE(3, 2, 3, 2));
                    const __m256 tap2 = _mm256_shuffle_ps(high01, high23, _MM_SHUFFLE(1, 0, 1, 0));
                    const __m256 tap3 = _mm256_shuffle_ps(high01, high23, _MM_SHUFFLE(3, 2, 3, 2));
                    const __m256 sum = _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(tap0, tap1), tap2), tap3);
                    _mm256_storeu_ps(reinterpret_cast<float*>(&oLanes[4 * g + j]), sum);
                }
            }
            batch.finish(ioStream1);
            ioStream2.fPosition = ioStream1.fPosition;
            ioStream2.fFraction = ioStream1.fFraction;
        }
    }

    // GCC 12 reports the undefined start values of some AVX-512 intrinsics as uninitialized.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
    namespace
    {
        // Four 16-byte rows as the quarters of one 64-byte vector.
        __attribute__((target("avx512f"), always_inline)) inline __m512 quarters(const float* i0, const float* i1,
                                                                                  const float* i2, const float* i3)
        {
            const __m512 low = _mm512_insertf32x4(_mm512_broadcast_f32x4(_mm_loadu_ps(i0)), _mm_loadu_ps(i1), 1);
            return _mm512_insertf32x4(_mm512_insertf32x4(low, _mm_loadu_ps(i2), 2), _mm_loadu_ps(i3), 3);
        }

        // Where a group's frames read in a channel: frame j's four taps go to quarter j of a vector.
        // Where the taps lie within 16 floats of the ring, they are one load whose floats one
        // permutation (iAt) puts in place.
        class cGroupTaps
        {
        public:
            // iIndex: the supplier frames of the group's 4 frames.
            __attribute__((target("avx512f"), always_inline)) cGroupTaps(const int32_t* iIndex, const __m512i& iAt,
                                                                         bool iNear)
                : fIndex(iIndex), fAt(iAt), fNear(iNear)
            {
            }

            // iFirst: the ring offset of frame 0's first tap.
            __attribute__((target("avx512f"), always_inline)) bool oneLoad(int32_t iFirst) const
            {
                return fNear && iFirst <= cAEVoiceStream::kRingFrames - 16;
            }
            __attribute__((target("avx512f"), always_inline)) __m512 taps(const float* iRing, int32_t iFirst,
                                                                          bool iOneLoad) const
            {
                const float* first = iRing + iFirst;
                if (iOneLoad)
                    return _mm512_permutexvar_ps(fAt, _mm512_loadu_ps(first));
                return quarters(first, first + (fIndex[1] - fIndex[0]), first + (fIndex[2] - fIndex[0]),
                                first + (fIndex[3] - fIndex[0]));
            }

        private:
            const int32_t* fIndex;
            __m512i fAt;
            bool fNear;
        };

        // The reads of a batch's 16 groups at once, with 64-byte vectors: the values cReadCursor
        // gives group after group. Where the stream's window already holds them all, the groups
        // need not check it one by one.
        class cBatchReads
        {
        public:
            // What the reads follow from.
            struct cKey
            {
                int32_t fPosition;
                float fFraction;
                double fBase;
                float fPitch[8];
            };

            __attribute__((target("avx512f"))) void compute(const cKey& iKey)
            {
                fPosition = iKey.fPosition;
                // min(16, x) keeps x where std::min(x, 16) does, a NaN included.
                const __m512d scaled =
                    _mm512_mul_pd(_mm512_set1_pd(iKey.fBase), _mm512_cvtps_pd(_mm256_loadu_ps(iKey.fPitch)));
                const __m256 stepVector = _mm512_cvtpd_ps(_mm512_min_pd(_mm512_set1_pd(16.0), scaled));
                alignas(32) float steps[8];
                _mm256_store_ps(steps, stepVector);
                // Group g's start fraction in float g, kept in a register.
                __m512 fractions = _mm512_setzero_ps();
                float fraction = iKey.fFraction;
                for (int g = 0; g < 16; ++g)
                {
                    fractions = _mm512_mask_broadcastss_ps(fractions, static_cast<__mmask16>(1u << g), _mm_set_ss(fraction));
                    fraction += steps[g >> 1] * 1024.0f;
                }
                fEnd = fraction;
                const __m512 allSteps = _mm512_zextps256_ps512(stepVector);
                const __m512 tapOffsets = _mm512_set_ps(768.0f, 512.0f, 256.0f, 0.0f, 768.0f, 512.0f, 256.0f, 0.0f,
                                                        768.0f, 512.0f, 256.0f, 0.0f, 768.0f, 512.0f, 256.0f, 0.0f);
                const tCatmullRomRow* table = catmullRomTable();
                const __m512i groupOfQuarter = _mm512_set_epi32(3, 3, 3, 3, 2, 2, 2, 2, 1, 1, 1, 1, 0, 0, 0, 0);
                const __m512i frameOfQuarter = groupOfQuarter;
                const __m512i tapOfQuarter = _mm512_set_epi32(3, 2, 1, 0, 3, 2, 1, 0, 3, 2, 1, 0, 3, 2, 1, 0);
                const __m512i firstOfQuarter =
                    _mm512_set_epi32(12, 12, 12, 12, 8, 8, 8, 8, 4, 4, 4, 4, 0, 0, 0, 0);
                const __m512i stepOfQuarter = _mm512_set_epi32(1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0);
                const __m512i four = _mm512_set1_epi32(4), two = _mm512_set1_epi32(2);
                const __m512i position = _mm512_set1_epi32(fPosition);
                __m512i low = _mm512_set1_epi32(INT32_MAX), high = _mm512_set1_epi32(INT32_MIN);
                for (int q = 0; q < 4; ++q)
                {
                    // Groups 4q to 4q + 3, one per quarter.
                    const __m512 start = _mm512_permutexvar_ps(
                        _mm512_add_epi32(groupOfQuarter, _mm512_mullo_epi32(four, _mm512_set1_epi32(q))), fractions);
                    const __m512 step = _mm512_permutexvar_ps(
                        _mm512_add_epi32(stepOfQuarter, _mm512_mullo_epi32(two, _mm512_set1_epi32(q))), allSteps);
                    const __m512i p = _mm512_cvttps_epi32(_mm512_add_ps(start, _mm512_mul_ps(step, tapOffsets)));
                    const __m512i index = _mm512_add_epi32(position, _mm512_srai_epi32(p, 8));
                    _mm512_store_si512(fIndex + 16 * q, index);
                    alignas(64) int32_t rows[16];
                    _mm512_store_si512(rows, _mm512_and_si512(p, _mm512_set1_epi32(255)));
                    low = _mm512_min_epi32(low, index);
                    high = _mm512_max_epi32(high, index);
                    // Each frame's index from its group's first, and the taps' places from there.
                    const __m512i later = _mm512_sub_epi32(index, _mm512_permutexvar_epi32(firstOfQuarter, index));
                    const __mmask16 near = _mm512_cmple_epi32_mask(later, _mm512_set1_epi32(12));
                    for (int i = 0; i < 4; ++i)
                    {
                        const int g = 4 * q + i;
                        const int32_t* row = rows + 4 * i;
                        _mm512_store_ps(fWeights[g], quarters(table[row[0]], table[row[1]], table[row[2]], table[row[3]]));
                        const __m512i frames = _mm512_add_epi32(frameOfQuarter, _mm512_set1_epi32(4 * i));
                        _mm512_store_si512(fAt[g], _mm512_add_epi32(_mm512_permutexvar_epi32(frames, later), tapOfQuarter));
                        fNear[g] = ((near >> (4 * i + 3)) & 1) != 0;
                    }
                }
                fLowest = _mm512_reduce_min_epi32(low);
                fHighest = _mm512_reduce_max_epi32(high);
            }

            // The window holds every group's taps; the lines past those the voice's prefetch asked
            // for are asked for.
            __attribute__((target("avx512f"))) bool held(const cAEVoiceStream& iStream) const
            {
                if (fLowest - 1 < iStream.fWindowStart || iStream.fWindowStart + iStream.fWindowLength <= fHighest + 2)
                    return false;
                const int32_t end = std::min(fHighest - iStream.fWindowStart + 17, cAEVoiceStream::kRingFrames);
                for (int32_t offset = fPosition - iStream.fWindowStart + 95; offset < end; offset += 16)
                {
                    __builtin_prefetch(iStream.fLeft + offset);
                    __builtin_prefetch(iStream.fRight + offset);
                }
                return true;
            }

            __attribute__((target("avx512f"))) void finish(cAEVoiceStream& ioStream) const
            {
                const int32_t k = static_cast<int32_t>(fEnd) >> 8;
                ioStream.fPosition = fPosition + k;
                ioStream.fFraction = fEnd - 256.0f * static_cast<float>(k);
            }

            __attribute__((target("avx512f"), always_inline)) __m512 weights(int iGroup) const
            {
                return _mm512_load_ps(fWeights[iGroup]);
            }
            __attribute__((target("avx512f"), always_inline)) cGroupTaps taps(int iGroup) const
            {
                return cGroupTaps(fIndex + 4 * iGroup, _mm512_load_si512(fAt[iGroup]), fNear[iGroup]);
            }

            // Group g's 4 frames from 4g on.
            alignas(64) int32_t fIndex[kVoiceBatchFrames];

        private:
            // Per group: the table rows of its frames as quarters, the permutation of a one-load
            // read and whether the taps lie near enough for one.
            alignas(64) float fWeights[16][16];
            alignas(64) int32_t fAt[16][16];
            bool fNear[16];
            int32_t fPosition;
            float fEnd;
            int32_t fLowest;
            int32_t fHighest;
        };

        // The quads of a voice mostly read at the same position and rate: the last reads are kept
        // (per thread) and serve again where their inputs are the same, bit for bit.
        __attribute__((target("avx512f"))) const cBatchReads& batchReads(const cAEVoiceStream& iStream,
                                                                         double iRate, const float* iPitch)
        {
            struct cLast
            {
                cBatchReads fReads;
                cBatchReads::cKey fKey;
                bool fValid;
            };
            thread_local cLast tLast;
            cBatchReads::cKey key;
            key.fPosition = iStream.fPosition;
            key.fFraction = iStream.fFraction;
            key.fBase = iRate * static_cast<double>(iStream.fSupplier->GetSampleRate()) *
                        static_cast<double>(iStream.fRateScale);
            std::memcpy(key.fPitch, iPitch, sizeof(key.fPitch));
            if (!tLast.fValid || std::memcmp(&key, &tLast.fKey, sizeof(key)) != 0)
            {
                tLast.fReads.compute(key);
                tLast.fKey = key;
                tLast.fValid = true;
            }
            return tLast.fReads;
        }

        // Of two vectors a and b (b's floats from 16 on) with four values in each quarter: the first,
        // or the third, of every quarter of a, then of b; then the second, or the fourth.
        __attribute__((target("avx512f"), always_inline)) inline __m512i evenOfQuarters()
        {
            return _mm512_set_epi32(29, 25, 21, 17, 13, 9, 5, 1, 28, 24, 20, 16, 12, 8, 4, 0);
        }
        __attribute__((target("avx512f"), always_inline)) inline __m512i oddOfQuarters()
        {
            return _mm512_set_epi32(31, 27, 23, 19, 15, 11, 7, 3, 30, 26, 22, 18, 14, 10, 6, 2);
        }

        // The left and the right values of group iGroup of one stream, a whole group per 64-byte
        // vector for each channel: the same products, and the taps summed in the same order as
        // interpolate. Floats 0 to 3 hold the left values, 4 to 7 the right.
        __attribute__((target("avx512f"), always_inline)) inline __m512
        pairValues(const cBatchReads& iBatch, int iGroup, cAEVoiceStream& ioStream, bool iHeld)
        {
            const int32_t* index = iBatch.fIndex + 4 * iGroup;
            if (!iHeld)
                coverGroup(ioStream, index);
            const __m512 w = iBatch.weights(iGroup);
            const cGroupTaps where = iBatch.taps(iGroup);
            const int32_t first = index[0] - ioStream.fWindowStart - 1;
            const bool oneLoad = where.oneLoad(first);
            const __m512 left = _mm512_mul_ps(where.taps(ioStream.fLeft, first, oneLoad), w);
            const __m512 right = _mm512_mul_ps(where.taps(ioStream.fRight, first, oneLoad), w);
            // Taps 0 and 1, and 2 and 3, of the four left then the four right values.
            const __m512 low = _mm512_permutex2var_ps(left, evenOfQuarters(), right);
            const __m512 high = _mm512_permutex2var_ps(left, oddOfQuarters(), right);
            return _mm512_add_ps(
                _mm512_add_ps(_mm512_add_ps(low, _mm512_shuffle_f32x4(low, low, _MM_SHUFFLE(3, 2, 3, 2))), high),
                _mm512_shuffle_f32x4(high, high, _MM_SHUFFLE(3, 2, 3, 2)));
        }

        __attribute__((target("avx512f"))) void readMonoWhole(cAEVoiceStream& ioStream, double iRate,
                                                              const float* iPitch, float& ioGain, float& ioBalance,
                                                              float iTargetGain, float iTargetBalance,
                                                              float iSmoothing, float* oValues)
        {
            float gain = ioGain, balance = ioBalance;
            const cBatchReads& batch = batchReads(ioStream, iRate, iPitch);
            const bool held = batch.held(ioStream);
            for (int g = 0; g < 16; ++g)
            {
                const __m512 sum = pairValues(batch, g, ioStream, held);
                tAEFloat4 leftValues, rightValues;
                const __m128 leftSum = _mm512_castps512_ps128(sum), rightSum = _mm512_extractf32x4_ps(sum, 1);
                std::memcpy(&leftValues, &leftSum, sizeof(leftValues));
                std::memcpy(&rightValues, &rightSum, sizeof(rightValues));
                mixMonoGroup(leftValues, rightValues, gain, balance, iTargetGain, iTargetBalance, iSmoothing,
                             oValues + 4 * g);
            }
            batch.finish(ioStream);
            ioGain = gain;
            ioBalance = balance;
        }

        // readPair a whole group per 64-byte vector: each frame's left and right value into its
        // lanes, the other lanes kept.
        __attribute__((target("avx512f"))) void readPairWhole(cAEVoiceStream& ioStream, double iRate,
                                                              const float* iPitch, tAEFloat4* oLanes, int iFirstLane)
        {
            const cBatchReads& batch = batchReads(ioStream, iRate, iPitch);
            const bool held = batch.held(ioStream);
            // Frame j's left value to lanes 0 and 2 of quarter j, its right value to lanes 1 and 3.
            const __m512i toLanes = _mm512_set_epi32(7, 3, 7, 3, 6, 2, 6, 2, 5, 1, 5, 1, 4, 0, 4, 0);
            const __mmask16 lanes = iFirstLane == 0 ? 0x3333 : 0xCCCC;
            for (int g = 0; g < 16; ++g)
                _mm512_mask_storeu_ps(reinterpret_cast<float*>(&oLanes[4 * g]), lanes,
                                      _mm512_permutexvar_ps(toLanes, pairValues(batch, g, ioStream, held)));
            batch.finish(ioStream);
        }

        // readQuad a whole group per 64-byte vector: frame j's taps in quarter j, the same products,
        // transpose and sums in each quarter.
        __attribute__((target("avx512f"))) void readQuadWhole(cAEVoiceStream& ioStream1, cAEVoiceStream& ioStream2,
                                                              double iRate, const float* iPitch, tAEFloat4* oLanes)
        {
            const cBatchReads& batch = batchReads(ioStream1, iRate, iPitch);
            // Both checked, so both prefetch.
            const bool held1 = batch.held(ioStream1), held2 = batch.held(ioStream2);
            const bool held = held1 && held2;
            for (int g = 0; g < 16; ++g)
            {
                const int32_t* index = batch.fIndex + 4 * g;
                if (!held)
                {
                    coverGroup(ioStream1, index);
                    coverGroup(ioStream2, index);
                }
                const __m512 w = batch.weights(g);
                const cGroupTaps where = batch.taps(g);
                const int32_t first1 = index[0] - ioStream1.fWindowStart - 1;
                const int32_t first2 = index[0] - ioStream2.fWindowStart - 1;
                const bool oneLoad1 = where.oneLoad(first1), oneLoad2 = where.oneLoad(first2);
                const __m512 p0 = _mm512_mul_ps(where.taps(ioStream1.fLeft, first1, oneLoad1), w);
                const __m512 p1 = _mm512_mul_ps(where.taps(ioStream1.fRight, first1, oneLoad1), w);
                const __m512 p2 = _mm512_mul_ps(where.taps(ioStream2.fLeft, first2, oneLoad2), w);
                const __m512 p3 = _mm512_mul_ps(where.taps(ioStream2.fRight, first2, oneLoad2), w);
                const __m512 low01 = _mm512_unpacklo_ps(p0, p1), low23 = _mm512_unpacklo_ps(p2, p3);
                const __m512 high01 = _mm512_unpackhi_ps(p0, p1), high23 = _mm512_unpackhi_ps(p2, p3);
                const __m512 tap0 = _mm512_shuffle_ps(low01, low23, _MM_SHUFFLE(1, 0, 1, 0));
                const __m512 tap1 = _mm512_shuffle_ps(low01, low23, _MM_SHUFFLE(3, 2, 3, 2));
                const __m512 tap2 = _mm512_shuffle_ps(high01, high23, _MM_SHUFFLE(1, 0, 1, 0));
                const __m512 tap3 = _mm512_shuffle_ps(high01, high23, _MM_SHUFFLE(3, 2, 3, 2));
                const __m512 sum = _mm512_add_ps(_mm512_add_ps(_mm512_add_ps(tap0, tap1), tap2), tap3);
                _mm512_storeu_ps(reinterpret_cast<float*>(&oLanes[4 * g]), sum);
            }
            batch.finish(ioStream1);
            ioStream2.fPosition = ioStream1.fPosition;
            ioStream2.fFraction = ioStream1.fFraction;
        }
    }
#pragma GCC diagnostic pop

    void readQuad(cAEVoiceStream& ioStream1, cAEVoiceStream& ioStream2, double iRate, const float* iPitch,
                  tAEFloat4* oLanes)
    {
        if (wholeGroupVectors())
        {
            readQuadWhole(ioStream1, ioStream2, iRate, iPitch, oLanes);
            return;
        }
        if (!narrowVectors())
        {
            readQuadWide(ioStream1, ioStream2, iRate, iPitch, oLanes);
            return;
        }
        const tCatmullRomRow* table = catmullRomTable();
        // The second stream reads at the first one's positions.
        readGroups(ioStream1, iRate, iPitch, [&](int iGroup, const cGroupReads& iReads) {
            coverGroup(ioStream2, iReads);
            for (int j = 0; j < 4; ++j)
            {
                const int32_t offset1 = iReads.fIndex[j] - ioStream1.fWindowStart;
                const int32_t offset2 = iReads.fIndex[j] - ioStream2.fWindowStart;
                oLanes[4 * iGroup + j] = interpolate4(ioStream1.fLeft + offset1, ioStream1.fRight + offset1,
                                                      ioStream2.fLeft + offset2, ioStream2.fRight + offset2,
                                                      load4(table[iReads.fRow[j]]));
            }
        });
        ioStream2.fPosition = ioStream1.fPosition;
        ioStream2.fFraction = ioStream1.fFraction;
    }

    // The mixes keep their states and gains in locals: the output columns could alias them.
    void mixBandLimitedRamped(const tAEFloat4* iLanes, const float* iAmp, float iUpper, float iLower,
                              tAEFloat4& ioUpperState, tAEFloat4& ioLowerState, cAEGainMatrix& ioM1,
                              cAEGainMatrix& ioM2, const cAEGainMatrix& iTarget1, const cAEGainMatrix& iTarget2,
                              float iSmoothing, float* const* oColumns)
    {
        tAEFloat4 upperState = ioUpperState, lowerState = ioLowerState;
        cAEGainMatrix m1 = ioM1, m2 = ioM2;
        for (int n = 0; n < kVoiceBatchFrames; ++n)
        {
            if ((n & 3) == 0)
            {
                smoothTowards(m1, iTarget1, iSmoothing);
                smoothTowards(m2, iTarget2, iSmoothing);
            }
            const tAEFloat4 value =
                bandLimit(iLanes[n] * amplitudeAt(iAmp, n), n, iUpper, iLower, upperState, lowerState);
            addMatrix(value, m1, m2, oColumns, n);
        }
        snapTo(m1, iTarget1);
        snapTo(m2, iTarget2);
        ioUpperState = upperState;
        ioLowerState = lowerState;
        ioM1 = m1;
        ioM2 = m2;
    }

    void mixBandLimited(const tAEFloat4* iLanes, const float* iAmp, float iUpper, float iLower,
                        tAEFloat4& ioUpperState, tAEFloat4& ioLowerState, const cAEGainMatrix& iM1,
                        const cAEGainMatrix& iM2, float* const* oColumns)
    {
        tAEFloat4 upperState = ioUpperState, lowerState = ioLowerState;
        const cAEGainMatrix m1 = iM1, m2 = iM2;
        for (int n = 0; n < kVoiceBatchFrames; ++n)
        {
            const tAEFloat4 value =
                bandLimit(iLanes[n] * amplitudeAt(iAmp, n), n, iUpper, iLower, upperState, lowerState);
            addDiagonal(value, m1, m2, oColumns, n);
        }
        ioUpperState = upperState;
        ioLowerState = lowerState;
    }

    void mixRamped(const tAEFloat4* iLanes, const float* iAmp, cAEGainMatrix& ioM1, cAEGainMatrix& ioM2,
                   const cAEGainMatrix& iTarget1, const cAEGainMatrix& iTarget2, float iSmoothing,
                   float* const* oColumns)
    {
        cAEGainMatrix m1 = ioM1, m2 = ioM2;
        for (int n = 0; n < kVoiceBatchFrames; ++n)
        {
            if ((n & 3) == 0)
            {
                smoothTowards(m1, iTarget1, iSmoothing);
                smoothTowards(m2, iTarget2, iSmoothing);
            }
            addMatrix(iLanes[n] * amplitudeAt(iAmp, n), m1, m2, oColumns, n);
        }
        snapTo(m1, iTarget1);
        snapTo(m2, iTarget2);
        ioM1 = m1;
        ioM2 = m2;
    }

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
    namespace
    {
        // mixPlain 16 frames at a time: four groups' lane vectors turned into four 16-frame column
        // vectors, each times the amplitudes and its gain, then added into its column.
        __attribute__((target("avx512f"))) void mixPlainWhole(const tAEFloat4* iLanes, const float* iAmp,
                                                              const float* iGains, float* const* oColumns)
        {
            // Of two groups' vectors: columns 0 and 1, or 2 and 3, of their 8 frames.
            const __m512i even = evenOfQuarters(), odd = oddOfQuarters();
            const __m512i pairs = _mm512_set_epi32(7, 7, 6, 6, 5, 5, 4, 4, 3, 3, 2, 2, 1, 1, 0, 0);
            for (int n = 0; n < kVoiceBatchFrames; n += 16)
            {
                const float* lanes = reinterpret_cast<const float*>(iLanes + n);
                const __m512 v0 = _mm512_loadu_ps(lanes), v1 = _mm512_loadu_ps(lanes + 16);
                const __m512 v2 = _mm512_loadu_ps(lanes + 32), v3 = _mm512_loadu_ps(lanes + 48);
                const __m512 low01 = _mm512_permutex2var_ps(v0, even, v1), low23 = _mm512_permutex2var_ps(v2, even, v3);
                const __m512 high01 = _mm512_permutex2var_ps(v0, odd, v1), high23 = _mm512_permutex2var_ps(v2, odd, v3);
                const __m512 amp = _mm512_permutexvar_ps(pairs, _mm512_maskz_loadu_ps(0xFF, iAmp + n / 2));
                // Column by column, so columns that share a buffer add in column order.
                auto add = [&](int iColumn, __m512 iValues) __attribute__((target("avx512f"), always_inline)) {
                    float* out = oColumns[iColumn] + n;
                    const __m512 value = _mm512_mul_ps(_mm512_mul_ps(iValues, amp), _mm512_set1_ps(iGains[iColumn]));
                    _mm512_storeu_ps(out, _mm512_add_ps(_mm512_loadu_ps(out), value));
                };
                add(0, _mm512_shuffle_f32x4(low01, low23, _MM_SHUFFLE(1, 0, 1, 0)));
                add(1, _mm512_shuffle_f32x4(low01, low23, _MM_SHUFFLE(3, 2, 3, 2)));
                add(2, _mm512_shuffle_f32x4(high01, high23, _MM_SHUFFLE(1, 0, 1, 0)));
                add(3, _mm512_shuffle_f32x4(high01, high23, _MM_SHUFFLE(3, 2, 3, 2)));
            }
        }
    }
#pragma GCC diagnostic pop

    namespace
    {
        // mixPlain 8 frames at a time: two frames' lanes per 32-byte vector, each times its
        // frame's amplitude and the diagonal gains (the products of the 16-byte form), then turned
        // into four 8-frame column vectors and added column by column.
        __attribute__((target("avx2"))) void mixPlainWide(const tAEFloat4* iLanes, const float* iAmp,
                                                          const float* iGains, float* const* oColumns)
        {
            const __m128 diagonal = _mm_loadu_ps(iGains);
            const __m256 gains = _mm256_set_m128(diagonal, diagonal);
            for (int n = 0; n < kVoiceBatchFrames; n += 8)
            {
                const float* lanes = reinterpret_cast<const float*>(iLanes + n);
                // Frames n + 2k and n + 2k + 1 share amplitude n / 2 + k.
                auto row = [&](int iPair) __attribute__((target("avx2"), always_inline)) {
                    const __m256 amp = _mm256_set1_ps(iAmp[n / 2 + iPair]);
                    return _mm256_mul_ps(_mm256_mul_ps(_mm256_loadu_ps(lanes + 8 * iPair), amp), gains);
                };
                const __m256 v0 = row(0), v1 = row(1), v2 = row(2), v3 = row(3);
                // Frames 0 and 4, 2 and 6, 1 and 5, 3 and 7 of the eight in the two halves.
                const __m256 w0 = _mm256_permute2f128_ps(v0, v2, 0x20), w1 = _mm256_permute2f128_ps(v1, v3, 0x20);
                const __m256 w2 = _mm256_permute2f128_ps(v0, v2, 0x31), w3 = _mm256_permute2f128_ps(v1, v3, 0x31);
                const __m256 t0 = _mm256_unpacklo_ps(w0, w2), t1 = _mm256_unpackhi_ps(w0, w2);
                const __m256 t2 = _mm256_unpacklo_ps(w1, w3), t3 = _mm256_unpackhi_ps(w1, w3);
                const __m256 columns[4] = {_mm256_shuffle_ps(t0, t2, 0x44), _mm256_shuffle_ps(t0, t2, 0xEE),
                                           _mm256_shuffle_ps(t1, t3, 0x44), _mm256_shuffle_ps(t1, t3, 0xEE)};
                // Column by column, so columns that share a buffer add in column order.
                for (int column = 0; column < 4; ++column)
                {
                    float* out = oColumns[column] + n;
                    _mm256_storeu_ps(out, _mm256_add_ps(_mm256_loadu_ps(out), columns[column]));
                }
            }
        }
    }

    void mixPlain(const tAEFloat4* iLanes, const float* iAmp, const cAEGainMatrix& iM1, const cAEGainMatrix& iM2,
                  float* const* oColumns)
    {
        if (wholeGroupVectors())
        {
            const float gains[4] = {iM1.fLL, iM1.fRR, iM2.fLL, iM2.fRR};
            mixPlainWhole(iLanes, iAmp, gains, oColumns);
            return;
        }
        if (!narrowVectors())
        {
            const float gains[4] = {iM1.fLL, iM1.fRR, iM2.fLL, iM2.fRR};
            mixPlainWide(iLanes, iAmp, gains, oColumns);
            return;
        }
        // Four frames at a time, turned into four column vectors; columns that share a buffer still
        // add in column order, frame by frame.
        const tAEFloat4 diagonal = {iM1.fLL, iM1.fRR, iM2.fLL, iM2.fRR};
        for (int n = 0; n < kVoiceBatchFrames; n += 4)
        {
            tAEFloat4 values[4];
            for (int j = 0; j < 4; ++j)
                values[j] = (iLanes[n + j] * amplitudeAt(iAmp, n + j)) * diagonal;
            transpose4(values);
            for (int column = 0; column < 4; ++column)
                store4(oColumns[column] + n, load4(oColumns[column] + n) + values[column]);
        }
    }

    void cAEVoiceMonoUnit::start(iAESampleDataSupplier* iSupplier, double iRate, int32_t iOffset, float iGain,
                                 float iBalance)
    {
        fFilter.clear();
        fUpperState = 0.0f;
        fLowerState = 0.0f;
        fGain = iGain;
        fBalance = iBalance;
        fStream.start(iSupplier, iRate, iOffset);
    }

    eAEUnitLanes cAEVoiceMonoUnit::readValues(const cAEVoiceUnitControls& iControls, float iTargetGain,
                                              float iTargetBalance, float* oValues)
    {
        bool hadData = false;
        if (!iControls.fAlive)
            fStream.drop();
        else if (fStream.hasFramesLeft())
        {
            readMono(fStream, iControls.fRate, iControls.fPitch, fGain, fBalance, iTargetGain, iTargetBalance,
                     fSmoothing, oValues);
            hadData = true;
        }
        if (fStream.fSupplier != nullptr && !fStream.hasFramesLeft())
            fStream.drop();
        if (hadData)
            return eAEUnitLanes_Data;
        if (std::fabs(fLowerState) < kTailFloor)
        {
            fUpperState = 0.0f;
            fLowerState = 0.0f;
            return eAEUnitLanes_Ended;
        }
        std::fill(oValues, oValues + kVoiceBatchFrames, 0.0f);
        return eAEUnitLanes_Tail;
    }

    void cAEVoiceMonoUnit::runSignal(float* ioValues, const cAEVoiceUnitControls& iControls)
    {
        Block::runSignal(ioValues, fFilter, iControls, eqRuns(iControls));
    }

    void cAEVoiceMonoUnit::mixValues(const cAEVoiceUnitControls& iControls, const float* iValues, float* oOutput)
    {
        const float upper = iControls.fUpperCorner, lower = iControls.fLowerCorner;
        if (upper != 1.0f || lower != 0.0f)
        {
            // The states run in locals: oOutput could alias the members.
            float upperState = fUpperState, lowerState = fLowerState;
            for (int n = 0; n < kVoiceBatchFrames; ++n)
            {
                const float epsilon = (n & 3) == 0 ? kBandLimitEpsilon : 0.0f;
                upperState += (iValues[n] * amplitudeAt(iControls.fAmp, n) + epsilon - upperState) * upper;
                lowerState += (upperState - lowerState) * lower;
                oOutput[n] += upperState - lowerState;
            }
            fUpperState = upperState;
            fLowerState = lowerState;
        }
        else
        {
            if (iControls.fAmpFlat)
                for (int n = 0; n < kVoiceBatchFrames; ++n)
                    oOutput[n] += iValues[n];
            else
                for (int n = 0; n < kVoiceBatchFrames; n += 4)
                {
                    // Frames n and n + 1 share one amplitude, n + 2 and n + 3 the next.
                    const float first = iControls.fAmp[n / 2], second = iControls.fAmp[n / 2 + 1];
                    const tAEFloat4 pairs = {first, first, second, second};
                    store4(oOutput + n, load4(oOutput + n) + load4(iValues + n) * pairs);
                }
            fUpperState = 0.0f;
            fLowerState = 0.0f;
        }
    }

    bool cAEVoiceMonoUnit::process(const cAEVoiceUnitControls& iControls, float iTargetGain, float iTargetBalance,
                                   float* oOutput)
    {
        alignas(16) float work[kVoiceBatchFrames];
        if (readValues(iControls, iTargetGain, iTargetBalance, work) == eAEUnitLanes_Ended)
            return false;
        runSignal(work, iControls);
        mixValues(iControls, work, oOutput);
        return true;
    }

    void cAEVoiceMonoUnit::reset(float iSampleRate)
    {
        fStream.reset(iSampleRate);
        fUpperState = 0.0f;
        fLowerState = 0.0f;
        fSmoothing = onePoleSmoothingCoefficient(40.0f, iSampleRate);
    }

    void cAEVoiceQuadUnit::start(iAESampleDataSupplier* iSupplier1, iAESampleDataSupplier* iSupplier2, double iRate,
                                 int32_t iOffset, const cAEGainMatrix& iM1, const cAEGainMatrix& iM2)
    {
        fFilter.clear();
        fUpperState = tAEFloat4{};
        fLowerState = tAEFloat4{};
        fStream1.start(iSupplier1, iRate, iOffset);
        fStream2.start(iSupplier2, iRate, iOffset);
        fM1 = iM1;
        fM2 = iM2;
    }

    bool cAEVoiceQuadUnit::isSounding() const
    {
        if (fStream1.hasFramesLeft() || fStream2.hasFramesLeft())
            return true;
        for (int lane = 0; lane < 4; ++lane)
            if (std::fabs(fLowerState[lane]) >= kTailFloor)
                return true;
        return false;
    }

    cAEVoiceQuadUnit::eLanes cAEVoiceQuadUnit::readLanes(const cAEVoiceUnitControls& iControls, tAEFloat4* lanes)
    {
        if (!iControls.fAlive)
        {
            fStream1.drop();
            fStream2.drop();
        }
        bool had1 = false, had2 = false;
        if (fStream1.hasFramesLeft() && fStream2.hasFramesLeft())
        {
            readQuad(fStream1, fStream2, iControls.fRate, iControls.fPitch, lanes);
            had1 = had2 = true;
        }
        else
        {
            if (fStream1.hasFramesLeft())
            {
                readPair(fStream1, iControls.fRate, iControls.fPitch, lanes, 0);
                had1 = true;
            }
            if (fStream2.hasFramesLeft())
            {
                readPair(fStream2, iControls.fRate, iControls.fPitch, lanes, 2);
                had2 = true;
            }
        }
        if (fStream1.fSupplier != nullptr && !fStream1.hasFramesLeft())
            fStream1.drop();
        if (fStream2.fSupplier != nullptr && !fStream2.hasFramesLeft())
            fStream2.drop();
        if (!had1)
        {
            bool tail = false;
            for (int lane = 0; lane < 4; ++lane)
                tail = tail || std::fabs(fLowerState[lane]) >= kTailFloor;
            if (!had2 && !tail)
            {
                fUpperState = tAEFloat4{};
                fLowerState = tAEFloat4{};
                return eLanes_Ended;
            }
            for (int n = 0; n < kVoiceBatchFrames; ++n)
                lanes[n][0] = lanes[n][1] = 0.0f;
        }
        if (!had2)
            for (int n = 0; n < kVoiceBatchFrames; ++n)
                lanes[n][2] = lanes[n][3] = 0.0f;
        return had1 || had2 ? eLanes_Data : eLanes_Tail;
    }

    namespace
    {
        void followWholeBatch(cAEVoiceEQSet& ioSet, const float* iEnvelope, cAEEQBatchCoefficients& oTable)
        {
            // A gain that equals the last one leaves the coefficients: blocks 1..7 of a flat
            // envelope would change nothing.
            oTable.fFlat = std::memcmp(iEnvelope, iEnvelope + 1, sizeof(float) * 7) == 0;
            const int blocks = oTable.fFlat ? 1 : 8;
            for (int band = 0; band < cAEVoiceEQSet::kBands; ++band)
                if (ioSet.fEnabled[band])
                    for (int block = 0; block < blocks; ++block)
                    {
                        followEQGain(ioSet, band, iEnvelope, block);
                        const cBiquadCoefficients& c = ioSet.fCoefficients[band];
                        oTable.fBlock[block][band] = {c.fB0, c.fB1, c.fB2, c.fA1, c.fA2};
                    }
        }
        bool sameBatchCoefficients(const cAEEQBatchCoefficients& iA, const cAEEQBatchCoefficients& iB,
                                   const uint8_t* iEnabled)
        {
            const int blocks = iA.fFlat && iB.fFlat ? 1 : 8;
            for (int block = 0; block < blocks; ++block)
                for (int band = 0; band < cAEVoiceEQSet::kBands; ++band)
                    if (iEnabled[band] &&
                        std::memcmp(&iA.at(block, band), &iB.at(block, band), sizeof(iA.fBlock[0][0])) != 0)
                        return false;
            return true;
        }

        // The points a batch uses: 64 / frames per point, or point 0 alone.
        int usedFilterPoints(int32_t iFramesPerPoint)
        {
            const int32_t shift = filterPointShift(iFramesPerPoint);
            return shift < 0 ? 1 : kVoiceBatchFrames >> shift;
        }

        // True when every voice of the group has the first voice's filter coefficients.
        bool sameFilterPoints(const cAESignalGroup& iGroup)
        {
            const cAEVoiceUnitControls& first = *iGroup.fControls[0];
            const int count = usedFilterPoints(first.fFramesPerPoint);
            const bool onePole = filterKindOfType(first.fFilterType) == eAEFilterKind_OnePole;
            for (int v = 1; v < iGroup.fVoices; ++v)
            {
                const cAEVoiceUnitControls& other = *iGroup.fControls[v];
                for (int p = 0; p < count; ++p)
                {
                    const bool same =
                        onePole ? std::memcmp(&first.fOnePolePoints[p], &other.fOnePolePoints[p], sizeof(cOnePoleFilter)) == 0
                                : first.fSvfPoints[p].fF == other.fSvfPoints[p].fF &&
                                      first.fSvfPoints[p].fEffectiveDamping == other.fSvfPoints[p].fEffectiveDamping;
                    if (!same)
                        return false;
                }
            }
            return true;
        }

        // One voice's units as a group.
        cAESignalGroup groupOfOneVoice(cAEVoiceQuadUnit* const* ioUnits, tAEFloat4* const* ioLanes, int iCount,
                                       const cAEVoiceUnitControls& iControls, const cAEVoiceQuadUnit::cMonoSignal* iMono)
        {
            cAESignalGroup group;
            group.fVoices = 1;
            group.fControls[0] = &iControls;
            for (int u = 0; u < iCount; ++u)
            {
                group.fUnits[u] = ioUnits[u];
                group.fLanes[u] = ioLanes[u];
            }
            group.fQuads = iCount;
            if (iMono != nullptr)
                group.fMono[group.fMonos++] = iMono;
            return group;
        }

        // Four units per 64-byte vector where the processor has them; with 32 vector registers the

        // N slots of one voice.
        template <int N>
        void runWideSignals(const cAESignalGroup& iGroup, bool iEQ)
        {
            const int bytes = sVectorBytes.load(std::memory_order_relaxed);
            if (bytes >= 64)
                runGroupSignals16((N + 3) / 4, iGroup, iEQ);
            else if (bytes >= 32)
                runGroupSignals8((N + 1) / 2, iGroup, iEQ);
            else
                runGroupSignals4(N, iGroup, iEQ);
        }
    }

    namespace
    {
        // The mono unit's chain on its own. With 64-byte vectors its EQ runs with the bands as the
        // lanes of one vector: band after band, one lane's recursions would wait on each other.
        void runMonoAlone(const cAEVoiceQuadUnit::cMonoSignal& iMono, const cAEVoiceUnitControls& iControls)
        {
            if (iControls.fEQOn && iControls.fEQ != nullptr && sVectorBytes.load(std::memory_order_relaxed) >= 64)
            {
                runVoiceEQBandLanes(iMono.fValues, iMono.fUnit->fFilter, *iControls.fEQ, iControls.fEQEnvelope);
                cAEVoiceUnitControls filterOnly = iControls;
                filterOnly.fEQOn = false;
                iMono.fUnit->runSignal(iMono.fValues, filterOnly);
                return;
            }
            iMono.fUnit->runSignal(iMono.fValues, iControls);
        }


        // A mono unit whose EQ set enables other bands than the quads' runs on its own; the mono
        // unit that is left to join the quads' chain, or none.
        const cAEVoiceQuadUnit::cMonoSignal* runOddMonoAlone(const cAEVoiceUnitControls& iControls,
                                                             const cAEVoiceQuadUnit::cMonoSignal* iMono)
        {
            if (iMono == nullptr || !eqRuns(iControls) ||
                (iMono->fEQ != nullptr &&
                 std::memcmp(iMono->fEQ->fEnabled, iControls.fEQ->fEnabled, sizeof(iMono->fEQ->fEnabled)) == 0))
                return iMono;
            cAEVoiceUnitControls monoControls = iControls;
            monoControls.fEQ = iMono->fEQ;
            runMonoAlone(*iMono, monoControls);
            return nullptr;
        }
    }

    int useVoiceVectorBytes(int iBytes)
    {
        const int bytes = std::min(iBytes >= 64 ? 64 : iBytes >= 32 ? 32 : 16, widestVoiceVectorBytes());
        sVectorBytes.store(bytes, std::memory_order_relaxed);
        return bytes;
    }

    void cAEVoiceQuadUnit::runSignals(cAEVoiceQuadUnit* const* ioUnits, tAEFloat4* const* ioLanes, int iCount,
                                      const cAEVoiceUnitControls& iControls, const cMonoSignal* iMono)
    {
        const bool eq = eqRuns(iControls);
        if (!eq && !iControls.fFilterOn)
            return;
        iMono = runOddMonoAlone(iControls, iMono);
        // The recursions are bound by latency, so the units' lanes go side by side into one wide
        // vector whose parts run interleaved.
        switch (iCount + (iMono != nullptr ? 1 : 0))
        {
        case 0: break;
        case 1:
            if (iMono != nullptr)
            {
                cAEVoiceUnitControls monoControls = iControls;
                monoControls.fEQ = iMono->fEQ;
                runMonoAlone(*iMono, monoControls);
            }
            else
                runSignal(ioLanes[0], ioUnits[0]->fFilter, iControls, eq);
            break;
        case 2: runWideSignals<2>(groupOfOneVoice(ioUnits, ioLanes, iCount, iControls, iMono), eq); break;
        case 3: runWideSignals<3>(groupOfOneVoice(ioUnits, ioLanes, iCount, iControls, iMono), eq); break;
        case 4: runWideSignals<4>(groupOfOneVoice(ioUnits, ioLanes, iCount, iControls, iMono), eq); break;
        default: runWideSignals<5>(groupOfOneVoice(ioUnits, ioLanes, iCount, iControls, iMono), eq); break;
        }
    }

    bool cAEVoiceQuadUnit::shareSignalSettings(const cAEVoiceUnitControls& iA, const cAEVoiceUnitControls& iB)
    {
        const bool eqA = eqRuns(iA), eqB = eqRuns(iB);
        if (eqA != eqB || iA.fFilterOn != iB.fFilterOn)
            return false;
        if (iA.fFilterOn &&
            (iA.fFilterType != iB.fFilterType || iA.fDrive != iB.fDrive ||
             filterPointShift(iA.fFramesPerPoint) != filterPointShift(iB.fFramesPerPoint)))
            return false;
        return !eqA || std::memcmp(iA.fEQ->fEnabled, iB.fEQ->fEnabled, sizeof(iA.fEQ->fEnabled)) == 0;
    }

    void cAEVoiceQuadUnit::runVoiceSignals(const cVoiceSignals* iVoices, int iCount)
    {
        if (iCount <= 1 || narrowVectors() || !sVoiceGroups.load())
        {
            for (int v = 0; v < iCount; ++v)
                runSignals(iVoices[v].fUnits, iVoices[v].fLanes, iVoices[v].fCount, *iVoices[v].fControls,
                           iVoices[v].fMono);
            return;
        }
        cAESignalGroup group;
        // The voices that take part, their mono units left out where those ran on their own.
        cVoiceSignals members[kAEVoiceGroupSize];
        assert(iCount <= kAEVoiceGroupSize);
        for (int v = 0; v < iCount; ++v)
        {
            cVoiceSignals voice = iVoices[v];
            const cAEVoiceUnitControls& controls = *voice.fControls;
            if (!eqRuns(controls) && !controls.fFilterOn)
                continue;
            voice.fMono = runOddMonoAlone(controls, voice.fMono);
            if (voice.fCount == 0 && voice.fMono == nullptr)
                continue;
            const int index = group.fVoices++;
            members[index] = voice;
            group.fControls[index] = &controls;
            for (int u = 0; u < voice.fCount; ++u)
            {
                group.fUnits[group.fQuads] = voice.fUnits[u];
                group.fLanes[group.fQuads] = voice.fLanes[u];
                ++group.fQuads;
            }
            if (voice.fMono != nullptr)
                group.fMono[group.fMonos++] = voice.fMono;
        }
        const cAEVoiceUnitControls* shared = group.fControls[0];
        const bool eq = shared != nullptr && eqRuns(*shared);
        // Voices run together only where every lane would get the same coefficients: the same
        // filter points, and sets whose envelopes bring the same values (following a set ahead
        // of its cascade changes nothing, as its coefficients depend on the gain alone).
        bool together = group.fVoices > 1 && (!shared->fFilterOn || sameFilterPoints(group));
        cAEEQBatchCoefficients table, other;
        // Voices whose EQ envelopes differ are not followed ahead only to find their values differ.
        for (int v = 1; v < group.fVoices && together && eq; ++v)
            together = std::memcmp(group.fControls[v]->fEQEnvelope, shared->fEQEnvelope, sizeof(float) * 8) == 0;
        if (together && eq)
        {
            bool first = true;
            for (int v = 0; v < group.fVoices && together; ++v)
            {
                // Only the sets the units use follow (a voice without quads leaves its quads' set).
                cAEVoiceEQSet* const quadSet = members[v].fCount > 0 ? members[v].fControls->fEQ : nullptr;
                cAEVoiceEQSet* const monoSet = members[v].fMono != nullptr ? members[v].fMono->fEQ : nullptr;
                for (cAEVoiceEQSet* set : {quadSet, monoSet == quadSet ? nullptr : monoSet})
                {
                    if (set == nullptr || !together)
                        continue;
                    followWholeBatch(*set, members[v].fControls->fEQEnvelope, first ? table : other);
                    together = first || sameBatchCoefficients(table, other, shared->fEQ->fEnabled);
                    first = false;
                }
            }
            group.fEQ = &table;
        }
        if (!together)
        {
            for (int v = 0; v < group.fVoices; ++v)
                runSignals(members[v].fUnits, members[v].fLanes, members[v].fCount, *members[v].fControls,
                           members[v].fMono);
        }
        else
        {
            sVoicesSideBySide.fetch_add(uint64_t(group.fVoices), std::memory_order_relaxed);
            if (wholeGroupVectors())
                runGroupSignals16(std::min((group.slots() + 3) / 4, 4), group, eq);
            else
                runGroupSignals8((group.slots() + 1) / 2, group, eq);
        }
    }

    int voiceGroupSize() { return wholeGroupVectors() ? kAEVoiceGroupSize : 2; }
    void useVoiceGroups(bool iOn) { sVoiceGroups.store(iOn); }
    uint64_t voicesRunSideBySide() { return sVoicesSideBySide.load(std::memory_order_relaxed); }

    bool cAEVoiceQuadUnit::mixLanes(const cAEVoiceUnitControls& iControls, const tAEFloat4* lanes,
                                    const cAEGainMatrix& iTarget1, const cAEGainMatrix& iTarget2, float iSmoothing,
                                    float* const* oColumns)
    {
        const float upper = iControls.fUpperCorner, lower = iControls.fLowerCorner;
        const bool bandLimited = upper != 1.0f || lower != 0.0f;
        const bool constant =
            iTarget1.isDiagonal() && iTarget2.isDiagonal() && fM1 == iTarget1 && fM2 == iTarget2;
        if (bandLimited)
        {
            if (constant)
                mixBandLimited(lanes, iControls.fAmp, upper, lower, fUpperState, fLowerState, fM1, fM2, oColumns);
            else
                mixBandLimitedRamped(lanes, iControls.fAmp, upper, lower, fUpperState, fLowerState, fM1, fM2,
                                     iTarget1, iTarget2, iSmoothing, oColumns);
        }
        else
        {
            if (constant)
                mixPlain(lanes, iControls.fAmp, fM1, fM2, oColumns);
            else
                mixRamped(lanes, iControls.fAmp, fM1, fM2, iTarget1, iTarget2, iSmoothing, oColumns);
            fUpperState = tAEFloat4{};
            fLowerState = tAEFloat4{};
        }
        return true;
    }

    bool cAEVoiceQuadUnit::process(const cAEVoiceUnitControls& iControls, const cAEGainMatrix& iTarget1,
                                   const cAEGainMatrix& iTarget2, float iSmoothing, float* const* oColumns)
    {
        alignas(16) tAEFloat4 lanes[kVoiceBatchFrames];
        const eLanes state = readLanes(iControls, lanes);
        if (state == eLanes_Ended)
            return false;
        if (state == eLanes_Data)
        {
            cAEVoiceQuadUnit* unit = this;
            tAEFloat4* pointer = lanes;
            runSignals(&unit, &pointer, 1, iControls);
        }
        return mixLanes(iControls, lanes, iTarget1, iTarget2, iSmoothing, oColumns);
    }

    void cAEVoiceQuadUnit::reset(float iSampleRate)
    {
        fStream1.reset(iSampleRate);
        fStream2.reset(iSampleRate);
        fUpperState = tAEFloat4{};
        fLowerState = tAEFloat4{};
        fM1 = cAEGainMatrix();
        fM2 = cAEGainMatrix();
    }

    float onePoleSmoothingCoefficient(float iHertz, float iSampleRate)
    {
        const float rate = iSampleRate == 0.0f ? 44100.0f : iSampleRate;
        return 1.0f - std::exp(-6.2831855f * std::min(iHertz / rate, 0.49999f));
    }
}
