#pragma once
// The chain of a signal group (VoiceSignalGroups.h) for one wide value type, to be instantiated
// by the file of each vector width only.

#include "VoiceSignalGroups.h"

#include <cstring>

// The wide kernels inline completely into their target functions; GCC still notes the ABI of
// 32- and 64-byte vector values.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace Block
{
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

    // Frame iFrame of a group's wide value back into its units' lanes; slots beyond the units (the
    // wide type's last part) are dropped.
    template <typename T>
    QVR_AE_LANE_INLINE void scatterGroupFrame(const cAESignalGroup& iGroup, int iFrame, const T& iValue)
    {
        const char* bytes = reinterpret_cast<const char*>(&iValue);
        const int quads = iGroup.fQuads;
        const int monoEnd = quads + iGroup.fMonos;
        for (int u = 0; u < quads; ++u)
            std::memcpy(&iGroup.fLanes[u][iFrame], bytes + size_t(u) * kPartBytes, kPartBytes);
        for (int m = quads; m < monoEnd; ++m)
            std::memcpy(&iGroup.fMono[m - quads]->fValues[iFrame], bytes + size_t(m) * kPartBytes, sizeof(float));
    }

    // The drive and the filter of a group's batch, from iValues into the units' lanes. The voices
    // share their filter points (and the drive), so the first voice's serve all.
    template <typename tArith, typename T>
    QVR_AE_LANE_INLINE void runGroupFilterAs(const T* iValues, const cAESignalGroup& iGroup, cAEFilterState<T>& ioState)
    {
        const cAEVoiceUnitControls& shared = *iGroup.fControls[0];
        auto sink = [&iGroup](int iFrame, const T& iValue) QVR_AE_LAMBDA_INLINE {
            scatterGroupFrame(iGroup, iFrame, iValue);
        };
        float j = 0.0f, gain = 1.0f;
        driveConstants(shared.fDrive, j, gain);
        const cAEDrive drive{j, gain};
        if (j == 0.0f)
            runVoiceFilterWith<tArith>([iValues](int iFrame) QVR_AE_LAMBDA_INLINE { return iValues[iFrame]; }, sink, ioState,
                               shared.fFilterType, shared.fSvfPoints, shared.fOnePolePoints, shared.fFramesPerPoint);
        else
            runVoiceFilterWith<tArith>([iValues, &drive](int iFrame) QVR_AE_LAMBDA_INLINE { return drive(iValues[iFrame]); },
                               sink, ioState, shared.fFilterType, shared.fSvfPoints, shared.fOnePolePoints,
                               shared.fFramesPerPoint);
    }

    // A width's runGroupFilterAs, built once out of line: each of the chain's EQ forms and its
    // form without EQ end in the same filter stage, whose thirteen types would otherwise be built
    // into every one of them.
    template <typename T>
    using tAEGroupFilter = void (*)(const T* iValues, const cAESignalGroup& iGroup, cAEFilterState<T>& ioState);

    template <typename T, eAEEQSchedule tSchedule, typename tArith, tAEGroupFilter<T> tFilter>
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
        // The wide type's slots past a group's largest unit count hold no quad; saying so lets
        // the unrolled slots drop the test.
        auto isQuadSlot = [quads](int iSlot) QVR_AE_LAMBDA_INLINE {
            return iSlot < 4 * kAEVoiceGroupSize && iSlot < quads;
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
                           if (isQuadSlot(iSlot))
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
                if (isQuadSlot(iSlot))
                    return iGroup.fLanes[iSlot][iFrame];
                return iSlot < monoEnd ? tAEFloat4{iGroup.fMono[iSlot - quads]->fValues[iFrame], 0.0f, 0.0f, 0.0f}
                                       : tAEFloat4{};
            });
        };
        if (iEQ)
        {
            auto load = [&](T* oValues) QVR_AE_LAMBDA_INLINE {
                for (int n = 0; n < kVoiceBatchFrames; ++n)
                    storeLanes(oValues[n], joinFrame(n));
            };
            auto finish = [&](const T* iValues) QVR_AE_LAMBDA_INLINE {
                if (shared.fFilterOn)
                    tFilter(iValues, iGroup, state);
                else
                    for (int n = 0; n < kVoiceBatchFrames; ++n)
                        scatterGroupFrame(iGroup, n, iValues[n]);
            };
            const cAEValuesThrough<decltype(load), decltype(finish)> through{load, finish};
            if (iGroup.fEQ != nullptr)
            {
                // The voices' sets have followed their envelopes already, all to the same values.
                const cAEEQBatchCoefficients& table = *iGroup.fEQ;
                runScheduledEQ<tSchedule, T, float, tArith>(
                    through, state, shared.fEQ->fEnabled,
                    [&table](int iBand, int iBlock, cAEEQBlockCoefficients<float>& oK) {
                        oK = table.at(iBlock, iBand);
                        return iBlock == 0 ||
                               std::memcmp(&table.at(iBlock, iBand), &table.at(iBlock - 1, iBand), sizeof(oK)) != 0;
                    });
            }
            else if (iGroup.fMonos == 0 || iGroup.fMono[0]->fEQ == shared.fEQ)
                runVoiceEQWith<tSchedule, tArith>(through, state, *shared.fEQ, shared.fEQEnvelope);
            else
            {
                cAEVoiceEQSet* const sets[2] = {shared.fEQ, iGroup.fMono[0]->fEQ};
                int slotSet[kSlots];
                for (int slot = 0; slot < kSlots; ++slot)
                    slotSet[slot] = slot == quads ? 1 : 0;
                runVoiceEQWith<tSchedule, tArith>(through, state, sets, slotSet, shared.fEQEnvelope);
            }
        }
        else
        {
            alignas(64) T joined[kVoiceBatchFrames];
            for (int n = 0; n < kVoiceBatchFrames; ++n)
                storeLanes(joined[n], joinFrame(n));
            tFilter(joined, iGroup, state);
        }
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
}
