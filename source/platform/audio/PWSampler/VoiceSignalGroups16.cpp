// The signal group's chain with 64-byte vectors: four units per vector; with 32 vector registers
// the recursions of two EQ bands interleave without spilling.

#include "VoiceSignalGroupKernel.h"

namespace Block
{
    namespace
    {
        template <int M>
        using tParts = tAEVectorParts<tAEFloat16, M>;

        template <int M>
        __attribute__((target("avx512f"), noinline, flatten)) void filterParts16(const tParts<M>* iValues,
                                     const cAESignalGroup& iGroup, cAEFilterState<tParts<M>>& ioState)
        {
            runGroupFilterAs<cAESeparateArithmetic>(iValues, iGroup, ioState);
        }

        template <int M>
        __attribute__((target("avx512f"), flatten)) void runParts16(const cAESignalGroup& iGroup, bool iEQ)
        {
            runGroupSignalsAs<tParts<M>, eAEEQSchedule::eBandPairs, cAESeparateArithmetic, &filterParts16<M>>(iGroup, iEQ);
        }
    }

    void runGroupSignals16(int iParts, const cAESignalGroup& iGroup, bool iEQ)
    {
        switch (iParts)
        {
        case 1: runParts16<1>(iGroup, iEQ); break;
        case 2: runParts16<2>(iGroup, iEQ); break;
        case 3: runParts16<3>(iGroup, iEQ); break;
        default: runParts16<4>(iGroup, iEQ); break;
        }
    }
}
