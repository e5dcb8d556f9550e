// The signal group's chain with 32-byte vectors: two units per vector, the same operations on the
// same lanes as with 16-byte ones, fused (VoiceFusedArithmetic.h); and the chain of a unit alone
// with the same arithmetic, so a unit gives the same bits with others as alone.

#include "VoiceFusedArithmetic.h"
#include "VoiceSignalGroupKernel.h"

namespace Block
{
    namespace
    {
        template <int M>
        using tParts = tAEVectorParts<tAEFloat8, M>;

        template <int M>
        __attribute__((target("avx2,fma"), noinline, flatten)) void filterParts8(const tParts<M>* iValues,
                                     const cAESignalGroup& iGroup, cAEFilterState<tParts<M>>& ioState)
        {
            runGroupFilterAs<cAEFusedArithmetic>(iValues, iGroup, ioState);
        }

        // With one or two parts a band's recursions leave the units waiting on them, so two bands
        // run interleaved, as for a unit alone; from three parts on the two bands' memories would
        // spill.
        template <int M>
        constexpr eAEEQSchedule kGroupSchedule = M <= 2 ? eAEEQSchedule::eBandPairs : eAEEQSchedule::eBandByBand;

        template <int M>
        __attribute__((target("avx2,fma"), flatten)) void runParts8(const cAESignalGroup& iGroup, bool iEQ)
        {
            runGroupSignalsAs<tParts<M>, kGroupSchedule<M>, cAEFusedArithmetic, &filterParts8<M>>(iGroup, iEQ);
        }

        // One unit's lanes (or the mono unit's values): with one vector the recursions of a band
        // wait on each other, so two bands run interleaved.
        template <typename T>
        __attribute__((target("avx2,fma"), flatten)) void runUnit8(T* ioValues, cAEFilterState<T>& ioState,
                                                                    const cAEVoiceUnitControls& iControls, bool iEQ)
        {
            if (iEQ)
                runVoiceEQ<eAEEQSchedule::eBandPairs, cAEFusedArithmetic>(ioValues, ioState, *iControls.fEQ,
                                                                          iControls.fEQEnvelope);
            if (iControls.fFilterOn)
            {
                // A silent stream's lanes are 0, which the drive keeps at 0.
                runVoiceDrive(ioValues, iControls.fDrive);
                runVoiceFilter<cAEFusedArithmetic>(ioValues, ioState, iControls.fFilterType, iControls.fSvfPoints,
                                                   iControls.fOnePolePoints, iControls.fFramesPerPoint);
            }
        }
    }

    void runGroupSignals8(int iParts, const cAESignalGroup& iGroup, bool iEQ)
    {
        switch (iParts)
        {
        case 1: runParts8<1>(iGroup, iEQ); break;
        case 2: runParts8<2>(iGroup, iEQ); break;
        case 3: runParts8<3>(iGroup, iEQ); break;
        case 4: runParts8<4>(iGroup, iEQ); break;
        case 5: runParts8<5>(iGroup, iEQ); break;
        case 6: runParts8<6>(iGroup, iEQ); break;
        case 7: runParts8<7>(iGroup, iEQ); break;
        default: runParts8<8>(iGroup, iEQ); break;
        }
    }

    void runUnitSignal8(tAEFloat4* ioLanes, cAEFilterState<tAEFloat4>& ioState, const cAEVoiceUnitControls& iControls,
                        bool iEQ)
    {
        runUnit8(ioLanes, ioState, iControls, iEQ);
    }

    void runUnitSignal8(float* ioValues, cAEFilterState<float>& ioState, const cAEVoiceUnitControls& iControls,
                        bool iEQ)
    {
        runUnit8(ioValues, ioState, iControls, iEQ);
    }
}
