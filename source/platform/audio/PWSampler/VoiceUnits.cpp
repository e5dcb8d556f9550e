#include "VoiceUnits.h"

#include "CatmullRomTable.h"
#include "VoiceEQLanes.h"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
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
        // registers), 32 with AVX2, else 16.
        int widestVoiceVectorBytes()
        {
            if (__builtin_cpu_supports("avx512f"))
                return 64;
            return __builtin_cpu_supports("avx2") ? 32 : 16;
        }
        // The vector width the kernels use (tests may keep them narrower).
        std::atomic<int> sVectorBytes{widestVoiceVectorBytes()};
        bool narrowVectors() { return sVectorBytes.load(std::memory_order_relaxed) < 32; }
        // Whether voices may run their chains side by side (tests compare with voice by voice).
        std::atomic<bool> sVoiceGroups{true};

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
            int32_t fPosition;
            float fFraction;
            const float* fPitch;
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
            typedef int32_t tIndex4 __attribute__((vector_size(16)));
            const tAEFloat4 low01 = __builtin_shuffle(io[0], io[1], tIndex4{0, 4, 1, 5});
            const tAEFloat4 low23 = __builtin_shuffle(io[2], io[3], tIndex4{0, 4, 1, 5});
            const tAEFloat4 high01 = __builtin_shuffle(io[0], io[1], tIndex4{2, 6, 3, 7});
            const tAEFloat4 high23 = __builtin_shuffle(io[2], io[3], tIndex4{2, 6, 3, 7});
            io[0] = __builtin_shuffle(low01, low23, tIndex4{0, 1, 4, 5});
            io[1] = __builtin_shuffle(low01, low23, tIndex4{2, 3, 6, 7});
            io[2] = __builtin_shuffle(high01, high23, tIndex4{0, 1, 4, 5});
            io[3] = __builtin_shuffle(high01, high23, tIndex4{2, 3, 6, 7});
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

        inline void coverGroup(cAEVoiceStream& ioStream, const cGroupReads& iReads)
        {
            ioStream.cover(iReads.fIndex[0] - 1, iReads.fIndex[3] + 2);
            __builtin_prefetch(ioStream.fLeft + (iReads.fIndex[3] - ioStream.fWindowStart) + 16);
            __builtin_prefetch(ioStream.fRight + (iReads.fIndex[3] - ioStream.fWindowStart) + 16);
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

    void readMono(cAEVoiceStream& ioStream, double iRate, const float* iPitch, float& ioGain, float& ioBalance,
                  float iTargetGain, float iTargetBalance, float iSmoothing, float* oValues)
    {
        const tCatmullRomRow* table = catmullRomTable();
        if (std::fabs(ioGain - iTargetGain) < kSnap)
            ioGain = iTargetGain;
        if (std::fabs(ioBalance - iTargetBalance) < kSnap)
            ioBalance = iTargetBalance;
        cReadCursor cursor(ioStream, iRate, iPitch);
        cGroupReads reads;
        for (int g = 0; g < 16; ++g)
        {
            cursor.group(g, reads);
            coverGroup(ioStream, reads);
            const float dg = (iTargetGain - ioGain) * iSmoothing;
            const float db = (iTargetBalance - ioBalance) * iSmoothing;
            typedef int32_t tIndex4 __attribute__((vector_size(16)));
            const tAEFloat4 first = interpolatePair(ioStream, reads, table, 0);
            const tAEFloat4 second = interpolatePair(ioStream, reads, table, 2);
            const tAEFloat4 left = __builtin_shuffle(first, second, tIndex4{0, 2, 4, 6});
            const tAEFloat4 right = __builtin_shuffle(first, second, tIndex4{1, 3, 5, 7});
            // The ramps inside the group, frame j at j / 4 of the step.
            const tAEFloat4 frame = {0.0f, 1.0f, 2.0f, 3.0f};
            const tAEFloat4 gain = ioGain + dg * frame / 4.0f;
            const tAEFloat4 balance = ioBalance + db * frame / 4.0f;
            store4(oValues + 4 * g, gain * ((1.0f - balance) * left + balance * right));
            ioGain += dg;
            ioBalance += db;
        }
        cursor.finish(ioStream);
    }

    void readPair(cAEVoiceStream& ioStream, double iRate, const float* iPitch, tAEFloat4* oLanes, int iFirstLane)
    {
        const tCatmullRomRow* table = catmullRomTable();
        cReadCursor cursor(ioStream, iRate, iPitch);
        cGroupReads reads;
        for (int g = 0; g < 16; ++g)
        {
            cursor.group(g, reads);
            coverGroup(ioStream, reads);
            for (int j = 0; j < 4; j += 2)
            {
                const tAEFloat4 pair = interpolatePair(ioStream, reads, table, j);
                oLanes[4 * g + j][iFirstLane] = pair[0];
                oLanes[4 * g + j][iFirstLane + 1] = pair[1];
                oLanes[4 * g + j + 1][iFirstLane] = pair[2];
                oLanes[4 * g + j + 1][iFirstLane + 1] = pair[3];
            }
        }
        cursor.finish(ioStream);
    }

    namespace
    {
        // readQuad two frames per 32-byte vector: the frames' taps in its halves, the same products,
        // transpose and sums in each half.
        __attribute__((target("avx2"))) void readQuadWide(cAEVoiceStream& ioStream1, cAEVoiceStream& ioStream2,
                                                          double iRate, const float* iPitch, tAEFloat4* oLanes)
        {
            const tCatmullRomRow* table = catmullRomTable();
            cReadCursor cursor(ioStream1, iRate, iPitch);
            cGroupReads reads;
            for (int g = 0; g < 16; ++g)
            {
                cursor.group(g, reads);
                coverGroup(ioStream1, reads);
                coverGroup(ioStream2, reads);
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
            cursor.finish(ioStream1);
            ioStream2.fPosition = ioStream1.fPosition;
            ioStream2.fFraction = ioStream1.fFraction;
        }
    }

    void readQuad(cAEVoiceStream& ioStream1, cAEVoiceStream& ioStream2, double iRate, const float* iPitch,
                  tAEFloat4* oLanes)
    {
        if (!narrowVectors())
        {
            readQuadWide(ioStream1, ioStream2, iRate, iPitch, oLanes);
            return;
        }
        const tCatmullRomRow* table = catmullRomTable();
        cReadCursor cursor(ioStream1, iRate, iPitch);
        cGroupReads reads;
        for (int g = 0; g < 16; ++g)
        {
            cursor.group(g, reads);
            coverGroup(ioStream1, reads);
            coverGroup(ioStream2, reads);
            for (int j = 0; j < 4; ++j)
            {
                const int32_t offset1 = reads.fIndex[j] - ioStream1.fWindowStart;
                const int32_t offset2 = reads.fIndex[j] - ioStream2.fWindowStart;
                oLanes[4 * g + j] = interpolate4(ioStream1.fLeft + offset1, ioStream1.fRight + offset1,
                                                 ioStream2.fLeft + offset2, ioStream2.fRight + offset2,
                                                 load4(table[reads.fRow[j]]));
            }
        }
        cursor.finish(ioStream1);
        ioStream2.fPosition = ioStream1.fPosition;
        ioStream2.fFraction = ioStream1.fFraction;
    }

    void mixBandLimitedRamped(const tAEFloat4* iLanes, const float* iAmp, float iUpper, float iLower,
                              tAEFloat4& ioUpperState, tAEFloat4& ioLowerState, cAEGainMatrix& ioM1,
                              cAEGainMatrix& ioM2, const cAEGainMatrix& iTarget1, const cAEGainMatrix& iTarget2,
                              float iSmoothing, float* const* oColumns)
    {
        for (int n = 0; n < kVoiceBatchFrames; ++n)
        {
            if ((n & 3) == 0)
            {
                smoothTowards(ioM1, iTarget1, iSmoothing);
                smoothTowards(ioM2, iTarget2, iSmoothing);
            }
            const tAEFloat4 value =
                bandLimit(iLanes[n] * amplitudeAt(iAmp, n), n, iUpper, iLower, ioUpperState, ioLowerState);
            addMatrix(value, ioM1, ioM2, oColumns, n);
        }
        snapTo(ioM1, iTarget1);
        snapTo(ioM2, iTarget2);
    }

    void mixBandLimited(const tAEFloat4* iLanes, const float* iAmp, float iUpper, float iLower,
                        tAEFloat4& ioUpperState, tAEFloat4& ioLowerState, const cAEGainMatrix& iM1,
                        const cAEGainMatrix& iM2, float* const* oColumns)
    {
        for (int n = 0; n < kVoiceBatchFrames; ++n)
        {
            const tAEFloat4 value =
                bandLimit(iLanes[n] * amplitudeAt(iAmp, n), n, iUpper, iLower, ioUpperState, ioLowerState);
            addDiagonal(value, iM1, iM2, oColumns, n);
        }
    }

    void mixRamped(const tAEFloat4* iLanes, const float* iAmp, cAEGainMatrix& ioM1, cAEGainMatrix& ioM2,
                   const cAEGainMatrix& iTarget1, const cAEGainMatrix& iTarget2, float iSmoothing,
                   float* const* oColumns)
    {
        for (int n = 0; n < kVoiceBatchFrames; ++n)
        {
            if ((n & 3) == 0)
            {
                smoothTowards(ioM1, iTarget1, iSmoothing);
                smoothTowards(ioM2, iTarget2, iSmoothing);
            }
            addMatrix(iLanes[n] * amplitudeAt(iAmp, n), ioM1, ioM2, oColumns, n);
        }
        snapTo(ioM1, iTarget1);
        snapTo(ioM2, iTarget2);
    }

    void mixPlain(const tAEFloat4* iLanes, const float* iAmp, const cAEGainMatrix& iM1, const cAEGainMatrix& iM2,
                  float* const* oColumns)
    {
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
        Block::runSignal(ioValues, fFilter, iControls, iControls.fEQOn && iControls.fEQ != nullptr);
    }

    void cAEVoiceMonoUnit::mixValues(const cAEVoiceUnitControls& iControls, const float* iValues, float* oOutput)
    {
        const float upper = iControls.fUpperCorner, lower = iControls.fLowerCorner;
        if (upper != 1.0f || lower != 0.0f)
        {
            for (int n = 0; n < kVoiceBatchFrames; ++n)
            {
                const float epsilon = (n & 3) == 0 ? kBandLimitEpsilon : 0.0f;
                fUpperState += (iValues[n] * amplitudeAt(iControls.fAmp, n) + epsilon - fUpperState) * upper;
                fLowerState += (fUpperState - fLowerState) * lower;
                oOutput[n] += fUpperState - fLowerState;
            }
        }
        else
        {
            if (iControls.fAmpFlat)
                for (int n = 0; n < kVoiceBatchFrames; ++n)
                    oOutput[n] += iValues[n];
            else
                for (int n = 0; n < kVoiceBatchFrames; ++n)
                    oOutput[n] += iValues[n] * amplitudeAt(iControls.fAmp, n);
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
        // The memories of a unit are whole vectors (the mono unit's single floats), value by value in
        // the order of cAEFilterState; a wide memory holds each value once per part.
        constexpr size_t kPartBytes = sizeof(tAEFloat4);
        constexpr size_t kStateValues = sizeof(cAEFilterState<tAEFloat4>) / kPartBytes;
        static_assert(sizeof(cAEFilterState<tAEFloat4>) % kPartBytes == 0, "filter memories are whole vectors");
        static_assert(sizeof(cAEFilterState<float>) == kStateValues * sizeof(float), "mono memories match");
        // The filters' memories come first, the EQ bands' after them.
        constexpr size_t kFirstEQValue = offsetof(cAEFilterState<tAEFloat4>, fEQ) / kPartBytes;
        static_assert(offsetof(cAEFilterState<float>, fEQ) == kFirstEQValue * sizeof(float), "mono EQ memories match");

        // A cascade's batch joined in by fLoad and carried on by fFinish (see cAEValuesInPlace).
        template <typename tLoad, typename tFinish>
        struct cAEValuesThrough
        {
            const tLoad& fLoad;
            const tFinish& fFinish;
            template <typename T>
            QVR_AE_LANE_INLINE void load(T* oValues) const
            {
                fLoad(oValues);
            }
            template <typename T>
            QVR_AE_LANE_INLINE void finish(const T* iValues) const
            {
                fFinish(iValues);
            }
        };

        // The coefficients every block of a batch brings to one set, band after band, as the cascade
        // would bring them.
        struct cAEEQBatchCoefficients
        {
            cAEEQBlockCoefficients<float> fBlock[8][cAEVoiceEQSet::kBands];
        };
        void followWholeBatch(cAEVoiceEQSet& ioSet, const float* iEnvelope, cAEEQBatchCoefficients& oTable)
        {
            for (int band = 0; band < cAEVoiceEQSet::kBands; ++band)
                if (ioSet.fEnabled[band])
                    for (int block = 0; block < 8; ++block)
                    {
                        followEQGain(ioSet, band, iEnvelope, block);
                        const cBiquadCoefficients& c = ioSet.fCoefficients[band];
                        oTable.fBlock[block][band] = {c.fB0, c.fB1, c.fB2, c.fA1, c.fA2};
                    }
        }
        bool sameBatchCoefficients(const cAEEQBatchCoefficients& iA, const cAEEQBatchCoefficients& iB,
                                   const uint8_t* iEnabled)
        {
            for (int block = 0; block < 8; ++block)
                for (int band = 0; band < cAEVoiceEQSet::kBands; ++band)
                    if (iEnabled[band] &&
                        std::memcmp(&iA.fBlock[block][band], &iB.fBlock[block][band], sizeof(iA.fBlock[0][0])) != 0)
                        return false;
            return true;
        }

        // The units of one or more voices whose chains run side by side in one wide value T: the
        // quads' lanes in 16-byte slots 0..fQuads-1 and the mono units' values in lane 0 of the
        // slots after them; every other lane carries zeros through zero memories, which stay zero.
        // The voices share their filter type, filter point spacing, drive and EQ bands.
        struct cAESignalGroup
        {
            int fVoices = 0;
            const cAEVoiceUnitControls* fControls[kAEVoiceGroupSize] = {};
            int fQuads = 0;
            cAEVoiceQuadUnit* fUnits[4 * kAEVoiceGroupSize] = {};
            tAEFloat4* fLanes[4 * kAEVoiceGroupSize] = {};
            int fQuadVoice[4 * kAEVoiceGroupSize] = {};
            int fMonos = 0;
            const cAEVoiceQuadUnit::cMonoSignal* fMono[kAEVoiceGroupSize] = {};
            int fMonoVoice[kAEVoiceGroupSize] = {};
            // Several voices run together only with one filter point table and one EQ coefficient
            // table between them: the first voice's points and the batch's EQ coefficients.
            const cAEEQBatchCoefficients* fEQ = nullptr;

            int slots() const { return fQuads + fMonos; }
            // The voice of a slot; slots beyond the units count as the first voice's.
            int voiceOfSlot(int iSlot) const
            {
                return iSlot < fQuads ? fQuadVoice[iSlot] : iSlot < slots() ? fMonoVoice[iSlot - fQuads] : 0;
            }
        };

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

        template <typename T, eAEEQSchedule tSchedule>
        QVR_AE_LANE_INLINE void runGroupSignalsAs(const cAESignalGroup& iGroup, bool iEQ)
        {
            constexpr int kSlots = int(sizeof(T) / kPartBytes);
            static_assert(sizeof(cAEFilterState<T>) == kStateValues * sizeof(T), "wide filter memories match");
            const cAEVoiceUnitControls& shared = *iGroup.fControls[0];
            const int quads = iGroup.fQuads;
            const int monoEnd = quads + iGroup.fMonos;
            cAEFilterState<T> state;
            char* wideState = reinterpret_cast<char*>(&state);
            auto stateSlot = [wideState](size_t iValue, int iSlot) {
                return wideState + iValue * sizeof(T) + size_t(iSlot) * kPartBytes;
            };
            auto monoMemories = [&iGroup](int iMono) {
                return reinterpret_cast<float*>(&iGroup.fMono[iMono]->fUnit->fFilter);
            };
            // Only the memories this batch runs move.
            const size_t first = shared.fFilterOn ? 0 : kFirstEQValue;
            const size_t end = iEQ ? kStateValues : kFirstEQValue;
            // Each wide value is put together in registers and stored whole: a whole-vector load
            // right after part-sized stores to the same place would wait for them to drain.
            for (size_t value = first; value < end; ++value)
                storeLanes(*reinterpret_cast<T*>(wideState + value * sizeof(T)),
                           joinSlots<T>([&](int iSlot) QVR_AE_LAMBDA_INLINE {
                               if (iSlot < quads)
                               {
                                   tAEFloat4 lanes;
                                   std::memcpy(&lanes,
                                               reinterpret_cast<const char*>(&iGroup.fUnits[iSlot]->fFilter) +
                                                   value * kPartBytes,
                                               kPartBytes);
                                   return lanes;
                               }
                               return iSlot < monoEnd ? tAEFloat4{monoMemories(iSlot - quads)[value], 0.0f, 0.0f, 0.0f}
                                                      : tAEFloat4{};
                           }));
            // The frames go straight from the units' lanes into the first stage and from the last
            // stage back into the lanes. Slots beyond the units (the wide type's last part) stay
            // silent.
            auto joinFrame = [&](int iFrame) QVR_AE_LAMBDA_INLINE {
                return joinSlots<T>([&](int iSlot) QVR_AE_LAMBDA_INLINE {
                    if (iSlot < quads)
                        return iGroup.fLanes[iSlot][iFrame];
                    return iSlot < monoEnd ? tAEFloat4{iGroup.fMono[iSlot - quads]->fValues[iFrame], 0.0f, 0.0f, 0.0f}
                                           : tAEFloat4{};
                });
            };
            auto scatterFrame = [&](int iFrame, const T& iValue) QVR_AE_LAMBDA_INLINE {
                const char* bytes = reinterpret_cast<const char*>(&iValue);
                for (int u = 0; u < quads; ++u)
                    std::memcpy(&iGroup.fLanes[u][iFrame], bytes + size_t(u) * kPartBytes, kPartBytes);
                for (int m = quads; m < monoEnd; ++m)
                    std::memcpy(&iGroup.fMono[m - quads]->fValues[iFrame], bytes + size_t(m) * kPartBytes,
                                sizeof(float));
            };
            auto runFilterWith = [&](const auto& iSource, const auto& iPoints) QVR_AE_LAMBDA_INLINE {
                float j = 0.0f, gain = 1.0f;
                driveConstants(shared.fDrive, j, gain);
                const cAEDrive drive{j, gain};
                if (j == 0.0f)
                    runVoiceFilterWith(iSource, scatterFrame, state, shared.fFilterType, iPoints,
                                       shared.fFramesPerPoint);
                else
                    runVoiceFilterWith([&](int iFrame) QVR_AE_LAMBDA_INLINE { return drive(iSource(iFrame)); },
                                       scatterFrame, state, shared.fFilterType, iPoints, shared.fFramesPerPoint);
            };
            auto runFilterFrom = [&](const auto& iSource) QVR_AE_LAMBDA_INLINE {
                runFilterWith(iSource, cAEFilterPoints{shared.fSvfPoints, shared.fOnePolePoints});
            };
            if (iEQ)
            {
                auto load = [&](T* oValues) QVR_AE_LAMBDA_INLINE {
                    for (int n = 0; n < kVoiceBatchFrames; ++n)
                        storeLanes(oValues[n], joinFrame(n));
                };
                auto finish = [&](const T* iValues) QVR_AE_LAMBDA_INLINE {
                    if (shared.fFilterOn)
                        runFilterFrom([iValues](int iFrame) QVR_AE_LAMBDA_INLINE { return iValues[iFrame]; });
                    else
                        for (int n = 0; n < kVoiceBatchFrames; ++n)
                            scatterFrame(n, iValues[n]);
                };
                const cAEValuesThrough<decltype(load), decltype(finish)> through{load, finish};
                if (iGroup.fEQ != nullptr)
                {
                    // The voices' sets have followed their envelopes already, all to the same values.
                    const cAEEQBatchCoefficients& table = *iGroup.fEQ;
                    runScheduledEQ<tSchedule, T, float>(
                        through, state, shared.fEQ->fEnabled,
                        [&table](int iBand, int iBlock, cAEEQBlockCoefficients<float>& oK) {
                            oK = table.fBlock[iBlock][iBand];
                            return iBlock == 0 || std::memcmp(&table.fBlock[iBlock][iBand], &table.fBlock[iBlock - 1][iBand],
                                                              sizeof(oK)) != 0;
                        });
                }
                else if (iGroup.fMonos == 0 || iGroup.fMono[0]->fEQ == shared.fEQ)
                    runVoiceEQWith<tSchedule>(through, state, *shared.fEQ, shared.fEQEnvelope);
                else
                {
                    cAEVoiceEQSet* const sets[2] = {shared.fEQ, iGroup.fMono[0]->fEQ};
                    int slotSet[kSlots];
                    for (int slot = 0; slot < kSlots; ++slot)
                        slotSet[slot] = slot == quads ? 1 : 0;
                    runVoiceEQWith<tSchedule>(through, state, sets, slotSet, shared.fEQEnvelope);
                }
            }
            else
                runFilterFrom(joinFrame);
            for (int u = 0; u < quads; ++u)
            {
                char* unitState = reinterpret_cast<char*>(&iGroup.fUnits[u]->fFilter);
                for (size_t value = first; value < end; ++value)
                    std::memcpy(unitState + value * kPartBytes, stateSlot(value, u), kPartBytes);
            }
            for (int m = quads; m < monoEnd; ++m)
            {
                float* monoState = monoMemories(m - quads);
                for (size_t value = first; value < end; ++value)
                    std::memcpy(&monoState[value], stateSlot(value, m), sizeof(float));
            }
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
        // recursions of two EQ bands interleave without spilling.
        template <int M>
        __attribute__((target("avx512f"), flatten)) void runGroupSignals16(const cAESignalGroup& iGroup, bool iEQ)
        {
            runGroupSignalsAs<tAEVectorParts<tAEFloat16, M>, eAEEQSchedule::eBandPairs>(iGroup, iEQ);
        }

        // Two units per 32-byte vector where the processor has them: the same operations on the
        // same lanes, so the same results, in half the instructions.
        template <int M>
        __attribute__((target("avx2"), flatten)) void runGroupSignals8(const cAESignalGroup& iGroup, bool iEQ)
        {
            runGroupSignalsAs<tAEVectorParts<tAEFloat8, M>, eAEEQSchedule::eBandByBand>(iGroup, iEQ);
        }

        template <int N>
        __attribute__((flatten)) void runGroupSignals4(const cAESignalGroup& iGroup, bool iEQ)
        {
            runGroupSignalsAs<tAEFloatParts<N>, eAEEQSchedule::eBandByBand>(iGroup, iEQ);
        }

        // N slots of one voice.
        template <int N>
        void runWideSignals(const cAESignalGroup& iGroup, bool iEQ)
        {
            const int bytes = sVectorBytes.load(std::memory_order_relaxed);
            if (bytes >= 64)
                runGroupSignals16<(N + 3) / 4>(iGroup, iEQ);
            else if (bytes >= 32)
                runGroupSignals8<(N + 1) / 2>(iGroup, iEQ);
            else
                runGroupSignals4<N>(iGroup, iEQ);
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
        const bool eq = iControls.fEQOn && iControls.fEQ != nullptr;
        if (!eq && !iControls.fFilterOn)
            return;
        // A mono unit whose EQ set enables other bands than the quads' runs on its own.
        if (iMono != nullptr && eq &&
            (iMono->fEQ == nullptr ||
             std::memcmp(iMono->fEQ->fEnabled, iControls.fEQ->fEnabled, sizeof(iMono->fEQ->fEnabled)) != 0))
        {
            cAEVoiceUnitControls monoControls = iControls;
            monoControls.fEQ = iMono->fEQ;
            runMonoAlone(*iMono, monoControls);
            iMono = nullptr;
        }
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
        const bool eqA = iA.fEQOn && iA.fEQ != nullptr, eqB = iB.fEQOn && iB.fEQ != nullptr;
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
        if (iCount <= 1 || sVectorBytes.load(std::memory_order_relaxed) < 64 || !sVoiceGroups.load())
        {
            for (int v = 0; v < iCount; ++v)
                runSignals(iVoices[v].fUnits, iVoices[v].fLanes, iVoices[v].fCount, *iVoices[v].fControls,
                           iVoices[v].fMono);
            return;
        }
        cAESignalGroup group;
        // The voices that take part, their mono units left out where those ran on their own.
        cVoiceSignals members[kAEVoiceGroupSize];
        for (int v = 0; v < iCount && v < kAEVoiceGroupSize; ++v)
        {
            cVoiceSignals voice = iVoices[v];
            const cAEVoiceUnitControls& controls = *voice.fControls;
            const bool eq = controls.fEQOn && controls.fEQ != nullptr;
            if (!eq && !controls.fFilterOn)
                continue;
            // A mono unit whose EQ set enables other bands than the quads' runs on its own.
            if (voice.fMono != nullptr && eq &&
                (voice.fMono->fEQ == nullptr ||
                 std::memcmp(voice.fMono->fEQ->fEnabled, controls.fEQ->fEnabled, sizeof(controls.fEQ->fEnabled)) != 0))
            {
                cAEVoiceUnitControls monoControls = controls;
                monoControls.fEQ = voice.fMono->fEQ;
                runMonoAlone(*voice.fMono, monoControls);
                voice.fMono = nullptr;
            }
            if (voice.fCount == 0 && voice.fMono == nullptr)
                continue;
            const int index = group.fVoices++;
            members[index] = voice;
            group.fControls[index] = &controls;
            for (int u = 0; u < voice.fCount; ++u)
            {
                group.fUnits[group.fQuads] = voice.fUnits[u];
                group.fLanes[group.fQuads] = voice.fLanes[u];
                group.fQuadVoice[group.fQuads++] = index;
            }
            if (voice.fMono != nullptr)
            {
                group.fMono[group.fMonos] = voice.fMono;
                group.fMonoVoice[group.fMonos++] = index;
            }
        }
        const cAEVoiceUnitControls* shared = group.fControls[0];
        const bool eq = shared != nullptr && shared->fEQOn && shared->fEQ != nullptr;
        // Voices run together only where every lane would get the same coefficients: the same
        // filter points, and sets whose envelopes bring the same values (following a set ahead
        // of its cascade changes nothing, as its coefficients depend on the gain alone).
        bool together = group.fVoices > 1 && (!shared->fFilterOn || sameFilterPoints(group));
        cAEEQBatchCoefficients table, other;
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
            switch ((group.slots() + 3) / 4)
            {
            case 1: runGroupSignals16<1>(group, eq); break;
            case 2: runGroupSignals16<2>(group, eq); break;
            case 3: runGroupSignals16<3>(group, eq); break;
            default: runGroupSignals16<4>(group, eq); break;
            }
        for (int v = kAEVoiceGroupSize; v < iCount; ++v)
            runSignals(iVoices[v].fUnits, iVoices[v].fLanes, iVoices[v].fCount, *iVoices[v].fControls,
                       iVoices[v].fMono);
    }

    void useVoiceGroups(bool iOn) { sVoiceGroups.store(iOn); }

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
