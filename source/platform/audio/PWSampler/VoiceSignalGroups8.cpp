// The signal group's chain with 32-byte vectors: two units per vector, the same operations on the
// same lanes as with 16-byte ones, so the same results, in half the instructions.

#include "VoiceSignalGroupKernel.h"

namespace Block
{
    namespace
    {
        template <int M>
        using tParts = tAEVectorParts<tAEFloat8, M>;

        template <int M>
        __attribute__((target("avx2"), noinline, flatten)) void filterParts8(const tParts<M>* iValues,
                                     const cAESignalGroup& iGroup, cAEFilterState<tParts<M>>& ioState)
        {
            runGroupFilterAs(iValues, iGroup, ioState);
        }

        template <int M>
        __attribute__((target("avx2"), flatten)) void runParts8(const cAESignalGroup& iGroup, bool iEQ)
        {
            runGroupSignalsAs<tParts<M>, eAEEQSchedule::eBandByBand, &filterParts8<M>>(iGroup, iEQ);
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
}
